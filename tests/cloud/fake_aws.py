#!/usr/bin/env python3
"""A fake of the cloud's EC2, IAM and STS query APIs on loopback, for the tests.

Every request's Signature V4 is checked independently with botocore; a bad
signature, an unknown key, a stale date or an expired session token is refused
as the cloud refuses it. EC2 machines are node agents (the project's node
binary) started on this host, each with its own home folder and its own
loopback address.

    fake_aws.py --state <file.json> --work-dir <dir> [--node-exe <path>]

prints "FAKE_AWS_PORT <port>" once it listens. State file (JSON):
    {"account_id": "123456789012",
     "users": [{"name": "admin", "access_key": "AKIA...", "secret_key": "...",
                "admin": true, "mfa_serial": "arn:...:mfa/admin", "mfa_code": "123456"}],
     "images": [{"image_id": "ami-1", "name": "...", "creation_date": "2026-01-01T00:00:00.000Z",
                 "tags": {"lvx:template": "public", ...}}],
     "agent_port": 0, "never_ready": false,
     "s3_dir": "<folder>", "s3_buckets": ["bucket", ...]}
POST /_fake/<command> (unsigned, loopback only) controls the fake: "expire-tokens",
"never-ready" (body "off" undoes it), "checks-pending" (status checks of running machines do not pass;
body "off" ends it), "s3-bucket" (body: a bucket name to make), "state" (a JSON
dump of users, keys and machines). S3 (fake_s3.py) keeps its buckets in "s3_dir"
(default <work-dir>/s3). A machine's agent prints on the machine's console
(console.log), which GetConsoleOutput serves; each machine has its own SSH host
key.
"""
import argparse
import base64
import datetime
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

sys.dont_write_bytecode = True  # keep the source folder clean
import fake_s3  # noqa: E402

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LOCK = threading.RLock()
STATE = {}
ARGS = None
MAX_SKEW = datetime.timedelta(minutes=5)


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


# ---------------------------------------------------------------- signatures
def find_secret(access_key):
    """(secret, session token or None, user) of an access key."""
    with LOCK:
        for user in STATE["users"]:
            if user.get("access_key") == access_key:
                return user["secret_key"], None, user
            for k in user.get("keys", []):
                if k["id"] == access_key:
                    return k["secret"], None, user
        tok = STATE["tokens"].get(access_key)
        if tok:
            return tok["secret"], tok, tok["user"]
    return None, None, None


def verify(handler, body):
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        raise Refusal(403, "MissingAuthenticationToken", "Request is missing Authentication Token")
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    try:
        access_key, date, region, service, terminator = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        given = fields["Signature"]
    except (KeyError, ValueError):
        raise Refusal(400, "IncompleteSignature", "The request signature is malformed")
    secret, token, user = find_secret(access_key)
    if secret is None:
        raise Refusal(403, "InvalidClientTokenId", "The security token included in the request is invalid.")
    amz_date = handler.headers.get("X-Amz-Date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        raise Refusal(400, "IncompleteSignature", "X-Amz-Date is missing or malformed")
    if abs(now_utc() - when) > MAX_SKEW or not amz_date.startswith(date):
        raise Refusal(403, "RequestExpired", "Request has expired.")
    session_token = handler.headers.get("X-Amz-Security-Token")
    if token is not None:
        if session_token != token["token"]:
            raise Refusal(403, "InvalidClientTokenId", "The security token included in the request is invalid.")
        if token["expiration"] <= now_utc():
            raise Refusal(403, "ExpiredToken", "The security token included in the request is expired")
    elif session_token:
        raise Refusal(403, "InvalidClientTokenId", "The security token included in the request is invalid.")

    # Rebuild the request from what was signed and let botocore sign it again.
    host = handler.headers.get("Host")
    url = "http://%s%s" % (host, handler.path)
    headers = {}
    for name in signed:
        value = handler.headers.get(name)
        if value is None:
            raise Refusal(403, "SignatureDoesNotMatch", "A signed header is missing: %s" % name)
        headers[name] = value
    req = AWSRequest(method=handler.command, url=url, data=body, headers=headers)
    signer_class = S3SigV4Auth if service == "s3" else SigV4Auth
    signer = signer_class(Credentials(access_key, secret, session_token), service, region)
    req.context["timestamp"] = amz_date
    canonical = signer.canonical_request(req)
    string_to_sign = signer.string_to_sign(req, canonical)
    expected = signer.signature(string_to_sign, req)
    if not hmac.compare_digest(expected, given):
        raise Refusal(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided.")
    return service, region, user, token


# ---------------------------------------------------------------- XML answers
def xml_value(name, value):
    if isinstance(value, list):
        return "<%s>%s</%s>" % (name, "".join(xml_value(ITEM[0], v) for v in value), name)
    if isinstance(value, dict):
        return "<%s>%s</%s>" % (name, "".join(xml_value(k, v) for k, v in value.items()), name)
    if isinstance(value, bool):
        value = "true" if value else "false"
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


ITEM = ["item"]


def ec2_answer(action, content):
    ITEM[0] = "item"
    inner = "".join(xml_value(k, v) for k, v in content.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%sResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
            "<requestId>%s</requestId>%s</%sResponse>" % (action, secrets.token_hex(8), inner, action))


def query_answer(ns, action, content):
    ITEM[0] = "member"
    inner = "".join(xml_value(k, v) for k, v in content.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%sResponse xmlns="%s"><%sResult>%s</%sResult>'
            "<ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata></%sResponse>"
            % (action, ns, action, inner, action, secrets.token_hex(8), action))


def error_xml(service, code, message):
    if service == "ec2":
        return ("<Response><Errors><Error><Code>%s</Code><Message>%s</Message></Error></Errors>"
                "<RequestID>%s</RequestID></Response>" % (code, escape(message), secrets.token_hex(8)))
    return ("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
            "<RequestId>%s</RequestId></ErrorResponse>" % (code, escape(message), secrets.token_hex(8)))


def listed(params, prefix):
    out, i = [], 1
    while "%s.%d" % (prefix, i) in params:
        out.append(params["%s.%d" % (prefix, i)])
        i += 1
    return out


def tag_pairs(params, prefix):
    tags, i = {}, 1
    while "%s.%d.Key" % (prefix, i) in params:
        tags[params["%s.%d.Key" % (prefix, i)]] = params.get("%s.%d.Value" % (prefix, i), "")
        i += 1
    return tags


def tag_set(tags):
    return [{"key": k, "value": v} for k, v in tags.items()]


def user_arn(name):
    return "arn:aws:iam::%s:user/%s" % (STATE["account_id"], name)


def require_admin(user, action):
    if not user.get("admin"):
        raise Refusal(403, "AccessDenied", "User: %s is not authorized to perform: %s"
                      % (user_arn(user["name"]), action))


# ---------------------------------------------------------------- machines
def machine_dir(inst):
    return os.path.join(ARGS.work_dir, "machines", inst["id"])


def start_machine(inst):
    """Starts the machine's node agent, unless the fake was told machines never get ready."""
    if STATE.get("never_ready") or not ARGS.node_exe:
        return
    home = os.path.join(machine_dir(inst), "home")
    state_dir = os.path.join(machine_dir(inst), "agent")
    os.makedirs(home, exist_ok=True)
    os.makedirs(state_dir, exist_ok=True)
    os.chmod(machine_dir(inst), 0o700)
    user_data = os.path.join(machine_dir(inst), "user-data")
    with open(os.open(user_data, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(inst["user_data"])
    ssh_dir = os.path.join(machine_dir(inst), "ssh")
    make_host_key(ssh_dir)
    cmd = [ARGS.node_exe, "agent", "--root", home, "--state-dir", state_dir,
           "--listen", inst["ip"], "--port", str(STATE["agent_port"]), "--parent-pid", str(os.getpid()),
           "--console", os.path.join(machine_dir(inst), "console.log"), "--ssh-host-keys", ssh_dir]
    if inst["user_data"]:
        cmd += ["--user-data", user_data]
    log = open(os.path.join(machine_dir(inst), "agent.log"), "ab")
    # The machine reaches this cloud's services (S3) as a real one reaches the real cloud's.
    env = dict(os.environ, LUMIVOREX_AWS_ENDPOINT_URL=STATE["endpoint"])
    inst["proc"] = subprocess.Popen(cmd, stdout=log, stderr=log, start_new_session=True, env=env)


def make_host_key(ssh_dir):
    """The machine's SSH host key pair, made at its first boot (OpenSSH's public key form)."""
    pub_path = os.path.join(ssh_dir, "ssh_host_ed25519_key.pub")
    if os.path.exists(pub_path):
        return
    os.makedirs(ssh_dir, exist_ok=True)
    key = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=key, capture_output=True,
                         check=True).stdout
    blob = b"".join(len(part).to_bytes(4, "big") + part for part in (b"ssh-ed25519", der[-32:]))
    with open(os.open(os.path.join(ssh_dir, "ssh_host_ed25519_key"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(key)
    with open(pub_path, "w") as f:
        f.write("ssh-ed25519 %s root@fake\n" % base64.b64encode(blob).decode())


def stop_machine(inst):
    proc = inst.pop("proc", None)
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def advance(inst):
    """Moves a machine through its transitional states as time passes."""
    elapsed = time.time() - inst["changed"]
    if inst["state"] == "pending" and elapsed > 0.5:
        inst["state"] = "running"
        start_machine(inst)
    elif inst["state"] == "stopping" and elapsed > 0.5:
        stop_machine(inst)
        inst["state"] = "stopped"
    elif inst["state"] == "shutting-down" and elapsed > 0.5:
        stop_machine(inst)
        inst["state"] = "terminated"
        shutil.rmtree(machine_dir(inst), ignore_errors=True)


def set_state(inst, state):
    inst["state"] = state
    inst["changed"] = time.time()


def instance_xml(inst):
    item = {"instanceId": inst["id"], "imageId": inst["image_id"],
            "instanceState": {"code": {"pending": 0, "running": 16, "shutting-down": 32, "terminated": 48,
                                       "stopping": 64, "stopped": 80}[inst["state"]], "name": inst["state"]},
            "privateDnsName": "", "dnsName": inst["ip"] if inst["state"] == "running" else "",
            "keyName": inst["key_name"], "instanceType": inst["type"], "launchTime": inst["launch_time"],
            "privateIpAddress": inst["ip"]}
    if inst.get("profile"):
        item["iamInstanceProfile"] = {"arn": "arn:aws:iam::%s:instance-profile/%s"
                                             % (STATE["account_id"], inst["profile"]), "id": "AIPA" + inst["id"]}
    item["tagSet"] = tag_set(inst["tags"])
    return item


def visible_instances(params):
    ids = listed(params, "InstanceId")
    filters, i = {}, 1
    while "Filter.%d.Name" % i in params:
        filters[params["Filter.%d.Name" % i]] = listed(params, "Filter.%d.Value" % i)
        i += 1
    out = []
    for inst in STATE["instances"].values():
        advance(inst)
        if ids and inst["id"] not in ids:
            continue
        ok = True
        for name, values in filters.items():
            if name.startswith("tag:"):
                ok = ok and inst["tags"].get(name[4:]) in values
            elif name == "instance-state-name":
                ok = ok and inst["state"] in values
        if ok:
            out.append(inst)
    missing = [i for i in ids if i not in STATE["instances"]]
    if missing:
        raise Refusal(400, "InvalidInstanceID.NotFound", "The instance ID '%s' does not exist" % missing[0])
    return out


def ec2(action, p, user):
    if action == "DescribeInstances":
        reservations = [{"reservationId": "r-" + inst["id"][2:], "ownerId": STATE["account_id"],
                         "instancesSet": [instance_xml(inst)]} for inst in visible_instances(p)]
        return ec2_answer(action, {"reservationSet": reservations})
    if action == "RunInstances":
        image = next((im for im in STATE["images"] if im["image_id"] == p.get("ImageId")), None)
        if image is None:
            raise Refusal(400, "InvalidAMIID.NotFound", "The image id '[%s]' does not exist" % p.get("ImageId"))
        key = p.get("KeyName")
        if key and key not in STATE["key_pairs"]:
            raise Refusal(400, "InvalidKeyPair.NotFound", "The key pair '%s' does not exist" % key)
        STATE["next_ip"] += 1
        n = STATE["next_ip"]
        inst = {"id": "i-%017x" % secrets.randbits(68), "image_id": image["image_id"], "type": p.get("InstanceType"),
                "key_name": key or "", "ip": "127.0.%d.%d" % (n // 250, 2 + n % 250),
                "launch_time": iso(now_utc()), "profile": p.get("IamInstanceProfile.Name", ""),
                "user_data": base64.b64decode(p.get("UserData", "")), "owner": user["name"],
                "tags": tag_pairs(p, "TagSpecification.1.Tag")}
        set_state(inst, "pending")
        STATE["instances"][inst["id"]] = inst
        return ec2_answer(action, {"reservationId": "r-" + inst["id"][2:], "ownerId": STATE["account_id"],
                                   "instancesSet": [instance_xml(inst)]})
    if action in ("StartInstances", "StopInstances", "RebootInstances", "TerminateInstances"):
        changes = []
        for inst in visible_instances({k: v for k, v in p.items() if k.startswith("InstanceId")}):
            before = inst["state"]
            if action == "StartInstances":
                if before not in ("stopped", "running", "pending"):
                    raise Refusal(400, "IncorrectInstanceState", "The instance '%s' is not in a state from which it can be started." % inst["id"])
                if before == "stopped":
                    set_state(inst, "pending")
            elif action == "StopInstances":
                if before in ("running", "pending"):
                    set_state(inst, "stopping")
            elif action == "RebootInstances":
                if before != "running":
                    raise Refusal(400, "IncorrectInstanceState", "The instance '%s' is not running." % inst["id"])
                stop_machine(inst)
                set_state(inst, "pending")
            else:
                if before != "terminated":
                    set_state(inst, "shutting-down")
            changes.append({"instanceId": inst["id"], "currentState": {"name": inst["state"]},
                            "previousState": {"name": before}})
        if action == "RebootInstances":
            return ec2_answer(action, {"return": True})
        tag = {"StartInstances": "instancesSet", "StopInstances": "instancesSet",
               "TerminateInstances": "instancesSet"}[action]
        return ec2_answer(action, {tag: changes})
    if action == "GetConsoleOutput":
        inst = visible_instances({"InstanceId.1": p.get("InstanceId", "")})[0]
        try:
            with open(os.path.join(machine_dir(inst), "console.log"), "rb") as f:
                output = f.read()[-65536:]
        except OSError:
            output = b""
        return ec2_answer(action, {"instanceId": inst["id"], "timestamp": iso(now_utc()),
                                   "output": base64.b64encode(output).decode()})
    if action == "DescribeInstanceStatus":
        checks = "initializing" if STATE.get("checks_pending") else "ok"
        return ec2_answer(action, {"instanceStatusSet": [
            {"instanceId": inst["id"], "instanceState": {"name": inst["state"]},
             "systemStatus": {"status": checks}, "instanceStatus": {"status": checks}}
            for inst in visible_instances(p) if inst["state"] == "running"]})
    if action == "DescribeImages":
        filters, i = {}, 1
        while "Filter.%d.Name" % i in p:
            filters[p["Filter.%d.Name" % i]] = listed(p, "Filter.%d.Value" % i)
            i += 1
        images = []
        for im in STATE["images"]:
            if all((im["tags"].get(n[4:]) in v) if n.startswith("tag:") else (n != "state" or "available" in v)
                   for n, v in filters.items()):
                images.append({"imageId": im["image_id"], "name": im["name"], "imageState": "available",
                               "creationDate": im["creation_date"], "tagSet": tag_set(im["tags"])})
        return ec2_answer(action, {"imagesSet": images})
    if action == "DescribeKeyPairs":
        return ec2_answer(action, {"keySet": [{"keyName": k, "keyFingerprint": v["fingerprint"]}
                                              for k, v in STATE["key_pairs"].items()]})
    if action == "CreateKeyPair":
        name = p.get("KeyName", "")
        if name in STATE["key_pairs"]:
            raise Refusal(400, "InvalidKeyPair.Duplicate", "The keypair '%s' already exists." % name)
        material = make_private_key()
        STATE["key_pairs"][name] = {"fingerprint": secrets.token_hex(20)}
        return ec2_answer(action, {"keyName": name, "keyFingerprint": STATE["key_pairs"][name]["fingerprint"],
                                   "keyMaterial": material})
    if action == "DeleteKeyPair":
        STATE["key_pairs"].pop(p.get("KeyName", ""), None)
        return ec2_answer(action, {"return": True})
    raise Refusal(400, "InvalidAction", "The action %s is not valid for this web service." % action)


def make_private_key():
    out = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], capture_output=True, check=True)
    return out.stdout.decode()


IAM_NS = "https://iam.amazonaws.com/doc/2010-05-08/"
STS_NS = "https://sts.amazonaws.com/doc/2011-06-15/"


def find_user(name):
    for u in STATE["users"]:
        if u["name"] == name:
            return u
    raise Refusal(404, "NoSuchEntity", "The user with name %s cannot be found." % name)


def user_record(u):
    return {"Path": "/", "UserName": u["name"], "UserId": "AIDA" + u["name"].upper(), "Arn": user_arn(u["name"]),
            "CreateDate": u.get("created", iso(now_utc()))}


def iam(action, p, user, token):
    target = p.get("UserName", user["name"])
    if action == "GetUser":
        if target != user["name"]:
            require_admin(user, "iam:GetUser")
        return query_answer(IAM_NS, action, {"User": user_record(find_user(target))})
    if action == "CreateUser":
        require_admin(user, "iam:CreateUser")
        if any(u["name"] == target for u in STATE["users"]):
            raise Refusal(409, "EntityAlreadyExists", "User with name %s already exists." % target)
        new = {"name": target, "admin": False, "keys": [], "policies": [], "tags": tag_pairs(p, "Tags.member"),
               "created": iso(now_utc())}
        STATE["users"].append(new)
        return query_answer(IAM_NS, action, {"User": user_record(new)})
    if action in ("AttachUserPolicy", "DetachUserPolicy"):
        require_admin(user, "iam:" + action)
        u = find_user(target)
        arn = p.get("PolicyArn", "")
        if action == "AttachUserPolicy":
            u.setdefault("policies", []).append(arn)
            if arn.endswith("/AdministratorAccess"):
                u["admin"] = True
        elif arn in u.get("policies", []):
            u["policies"].remove(arn)
        return query_answer(IAM_NS, action, {})
    if action == "ListAttachedUserPolicies":
        require_admin(user, "iam:" + action)
        return query_answer(IAM_NS, action, {"AttachedPolicies": [
            {"PolicyName": a.rsplit("/", 1)[-1], "PolicyArn": a} for a in find_user(target).get("policies", [])]})
    if action == "CreateAccessKey":
        if target != user["name"]:
            require_admin(user, "iam:CreateAccessKey")
        u = find_user(target)
        if STATE.get("fail_create_access_key"):
            raise Refusal(409, "LimitExceeded", "Cannot exceed quota for AccessKeysPerUser: 2")
        key = {"id": "AKIA" + secrets.token_hex(8).upper(), "secret": secrets.token_urlsafe(30)}
        u.setdefault("keys", []).append(key)
        return query_answer(IAM_NS, action, {"AccessKey": {"UserName": target, "AccessKeyId": key["id"],
                                                           "Status": "Active", "SecretAccessKey": key["secret"],
                                                           "CreateDate": iso(now_utc())}})
    if action == "ListAccessKeys":
        if target != user["name"]:
            require_admin(user, "iam:ListAccessKeys")
        return query_answer(IAM_NS, action, {"AccessKeyMetadata": [
            {"UserName": target, "AccessKeyId": k["id"], "Status": "Active"} for k in find_user(target).get("keys", [])],
            "IsTruncated": False})
    if action == "DeleteAccessKey":
        require_admin(user, "iam:DeleteAccessKey")
        u = find_user(target)
        u["keys"] = [k for k in u.get("keys", []) if k["id"] != p.get("AccessKeyId")]
        return query_answer(IAM_NS, action, {})
    if action == "DeleteUser":
        require_admin(user, "iam:DeleteUser")
        u = find_user(target)
        if u.get("keys") or u.get("policies"):
            raise Refusal(409, "DeleteConflict", "Cannot delete entity, must delete access keys and policies first.")
        STATE["users"].remove(u)
        return query_answer(IAM_NS, action, {})
    if action in ("GetInstanceProfile", "CreateInstanceProfile", "AddRoleToInstanceProfile", "CreateRole",
                  "AttachRolePolicy"):
        return iam_roles(action, p, user)
    raise Refusal(400, "InvalidAction", "Could not find operation %s" % action)


def iam_roles(action, p, user):
    """Roles and instance profiles: every call needs the rights of an administrator."""
    require_admin(user, "iam:" + action)
    roles, profiles = STATE.setdefault("roles", {}), STATE.setdefault("instance_profiles", {})
    if action == "CreateRole":
        name = p.get("RoleName", "")
        if name in roles:
            raise Refusal(409, "EntityAlreadyExists", "Role with name %s already exists." % name)
        roles[name] = {"trust": json.loads(p.get("AssumeRolePolicyDocument", "{}")), "policies": []}
        return query_answer(IAM_NS, action, {"Role": {"RoleName": name}})
    if action == "AttachRolePolicy":
        if p.get("RoleName") not in roles:
            raise Refusal(404, "NoSuchEntity", "The role with name %s cannot be found." % p.get("RoleName"))
        roles[p["RoleName"]]["policies"].append(p.get("PolicyArn", ""))
        return query_answer(IAM_NS, action, {})
    name = p.get("InstanceProfileName", "")
    if action == "CreateInstanceProfile":
        if name in profiles:
            raise Refusal(409, "EntityAlreadyExists", "Instance Profile %s already exists." % name)
        profiles[name] = []
        return query_answer(IAM_NS, action, {"InstanceProfile": {"InstanceProfileName": name, "Roles": []}})
    if name not in profiles:
        raise Refusal(404, "NoSuchEntity", "Instance Profile %s cannot be found." % name)
    if action == "AddRoleToInstanceProfile":
        if p.get("RoleName") not in roles:
            raise Refusal(404, "NoSuchEntity", "The role with name %s cannot be found." % p.get("RoleName"))
        profiles[name].append(p["RoleName"])
        return query_answer(IAM_NS, action, {})
    return query_answer(IAM_NS, action, {"InstanceProfile": {
        "InstanceProfileName": name, "Roles": [{"RoleName": r} for r in profiles[name]]}})


def sts(action, p, user, token):
    if action == "GetCallerIdentity":
        return query_answer(STS_NS, action, {"UserId": "AIDA" + user["name"].upper(), "Account": STATE["account_id"],
                                             "Arn": user_arn(user["name"])})
    if action == "GetSessionToken":
        if token is not None:
            raise Refusal(403, "AccessDenied", "Cannot call GetSessionToken with session credentials")
        serial, code = p.get("SerialNumber"), p.get("TokenCode")
        if user.get("mfa_serial"):
            if serial != user["mfa_serial"] or code != user.get("mfa_code"):
                raise Refusal(403, "AccessDenied", "MultiFactorAuthentication failed with invalid MFA one time pass code.")
        duration = int(p.get("DurationSeconds", "43200"))
        tok = {"secret": secrets.token_urlsafe(30), "token": secrets.token_urlsafe(60), "user": user,
               "expiration": now_utc() + datetime.timedelta(seconds=duration)}
        key_id = "ASIA" + secrets.token_hex(8).upper()
        STATE["tokens"][key_id] = tok
        return query_answer(STS_NS, action, {"Credentials": {"AccessKeyId": key_id, "SecretAccessKey": tok["secret"],
                                                             "SessionToken": tok["token"],
                                                             "Expiration": iso(tok["expiration"])}})
    raise Refusal(400, "InvalidAction", "Could not find operation %s" % action)


# ---------------------------------------------------------------- server
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the request log would only be noise
        pass

    def send(self, status, body, ctype="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if self.path.startswith("/_fake/"):
            return self.control(self.path[len("/_fake/"):], body)
        if fake_s3.is_s3(self):
            return self.s3(body)
        service = "ec2"
        try:
            with LOCK:
                service, region, user, token = verify(self, body)
                params = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
                action = params.pop("Action", "")
                STATE["log"].append({"service": service, "action": action, "user": user["name"]})
                handler = {"ec2": lambda: ec2(action, params, user), "iam": lambda: iam(action, params, user, token),
                           "sts": lambda: sts(action, params, user, token)}.get(service)
                if handler is None:
                    raise Refusal(400, "InvalidAction", "Unknown service %s" % service)
                answer = handler()
            self.send(200, answer)
        except Refusal as r:
            STATE["log"].append({"service": service, "refused": r.code})
            self.send(r.status, error_xml(service, r.code, r.message))

    def s3(self, body=None):
        if body is None:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        fake_s3.serve(self, body, verify, LOCK, STATE["log"])

    do_GET = do_PUT = do_DELETE = do_HEAD = s3

    def control(self, command, body):
        with LOCK:
            if command == "expire-tokens":
                for tok in STATE["tokens"].values():
                    tok["expiration"] = now_utc() - datetime.timedelta(seconds=1)
            elif command == "never-ready":
                STATE["never_ready"] = body.decode() != "off"
            elif command == "checks-pending":
                STATE["checks_pending"] = body.decode() != "off"
            elif command == "fail-create-access-key":
                STATE["fail_create_access_key"] = body.decode() != "off"
            elif command == "s3-bucket":
                fake_s3.make_bucket(body.decode())
            elif command != "state":
                return self.send(404, "unknown command", "text/plain")
            dump = {"users": [{k: v for k, v in u.items() if k != "secret_key"} for u in STATE["users"]],
                    "instances": {i: {k: v for k, v in inst.items() if k not in ("proc", "user_data")}
                                  for i, inst in STATE["instances"].items()},
                    "key_pairs": sorted(STATE["key_pairs"]), "log": STATE["log"],
                    "roles": STATE.get("roles", {}), "instance_profiles": STATE.get("instance_profiles", {})}
            for inst in STATE["instances"].values():
                dump["instances"][inst["id"]]["user_data_b64"] = base64.b64encode(inst["user_data"]).decode()
            self.send(200, json.dumps(dump, default=str), "application/json")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--node-exe", default="")
    ARGS = ap.parse_args()
    with open(ARGS.state) as f:
        STATE.update(json.load(f))
    STATE.setdefault("account_id", "123456789012")
    STATE.setdefault("images", [])
    STATE.update({"instances": {}, "tokens": {}, "key_pairs": {}, "log": [], "next_ip": 0})
    if not STATE.get("agent_port"):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            STATE["agent_port"] = s.getsockname()[1]
    for u in STATE["users"]:
        u.setdefault("keys", [])
    os.makedirs(ARGS.work_dir, exist_ok=True)
    fake_s3.setup(STATE.get("s3_dir") or os.path.join(ARGS.work_dir, "s3"), STATE.get("s3_buckets", []))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    STATE["endpoint"] = "http://127.0.0.1:%d/" % server.server_address[1]

    def shut_down(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, shut_down)
    print("FAKE_AWS_PORT %d %d" % (server.server_address[1], STATE["agent_port"]), flush=True)
    try:
        server.serve_forever()
    finally:
        with LOCK:
            for inst in STATE["instances"].values():
                stop_machine(inst)


if __name__ == "__main__":
    main()
