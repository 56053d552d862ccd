"""The S3 part of the fake cloud (fake_aws.py): a REST endpoint backed by a folder.

Each bucket is a sub-folder of the S3 folder; each object is one file in it,
named by its percent-encoded key, so keys such as "a/" (a folder marker) and
"a/b" live side by side. Answers: ListBuckets, ListObjectsV2 (prefix,
delimiter, max-keys, continuation tokens), GetObject (with Range),
HeadObject, PutObject, DeleteObject and multipart uploads (create, upload
part, complete, abort). Addressing is path style ("/bucket/key"). Every
request's signature is checked by the caller's verify(); the body must match
its x-amz-content-sha256.
"""
import base64
import datetime
import hashlib
import os
import secrets
import shutil
import threading
import urllib.parse
from email.utils import formatdate
from xml.sax.saxutils import escape

S3_LOCK = threading.RLock()
ROOT = [None]
UNSIGNED = ("UNSIGNED-PAYLOAD", "STREAMING-UNSIGNED-PAYLOAD-TRAILER")


class S3Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def setup(root, buckets=()):
    ROOT[0] = root
    os.makedirs(os.path.join(root, ".uploads"), exist_ok=True)
    for b in buckets:
        os.makedirs(os.path.join(root, b), exist_ok=True)


def make_bucket(name):
    with S3_LOCK:
        os.makedirs(os.path.join(ROOT[0], name), exist_ok=True)


def is_s3(handler):
    """True when the request is signed for S3 (or is not a POST at all)."""
    if handler.command != "POST":
        return True
    return "/s3/aws4_request" in handler.headers.get("Authorization", "")


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def bucket_dir(bucket):
    if not bucket or bucket.startswith(".") or "/" in bucket:
        raise S3Refusal(400, "InvalidBucketName", "The specified bucket is not valid.")
    d = os.path.join(ROOT[0], bucket)
    if not os.path.isdir(d):
        raise S3Refusal(404, "NoSuchBucket", "The specified bucket does not exist")
    return d


def object_file(bucket, key):
    return os.path.join(bucket_dir(bucket), urllib.parse.quote(key, safe=""))


def keys_of(bucket):
    d = bucket_dir(bucket)
    keys = [urllib.parse.unquote(n) for n in os.listdir(d) if not n.startswith("%%")]
    return sorted(keys, key=lambda k: k.encode())


def meta_file(path):
    # Object files are named by quote(key), which never starts with "%%".
    return os.path.join(os.path.dirname(path), "%%etag-" + os.path.basename(path))


def etag_file(path):
    if os.path.exists(meta_file(path)):
        with open(meta_file(path)) as f:
            return f.read()
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def write_object(bucket, key, data, etag=None):
    path = object_file(bucket, key)
    tmp = os.path.join(os.path.dirname(path), "%%tmp-" + secrets.token_hex(6))
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    meta = meta_file(path)
    if etag:
        with open(meta, "w") as f:
            f.write(etag)
    elif os.path.exists(meta):
        os.remove(meta)


def xml(root, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s xmlns="http://s3.amazonaws.com/doc/2006-03-01/">%s</%s>'
            % (root, inner, root))


def el(name, value):
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def send(handler, status, body=b"", headers=None, head_only=False):
    if isinstance(body, str):
        body = body.encode()
    handler.send_response(status)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    if "Content-Type" not in (headers or {}):
        handler.send_header("Content-Type", "application/xml")
    if "Content-Length" not in (headers or {}):
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if not head_only:
        handler.wfile.write(body)


def split_path(handler):
    parts = urllib.parse.urlsplit(handler.path)
    path = urllib.parse.unquote(parts.path)
    query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
    path = path[1:] if path.startswith("/") else path
    bucket, _, key = path.partition("/")
    return bucket, key, query


# ---------------------------------------------------------------- operations
def list_buckets():
    with S3_LOCK:
        names = sorted(n for n in os.listdir(ROOT[0]) if not n.startswith(".")
                       and os.path.isdir(os.path.join(ROOT[0], n)))
        inner = "".join("<Bucket>%s%s</Bucket>" % (
            el("Name", n), el("CreationDate", iso(datetime.datetime.fromtimestamp(
                os.path.getmtime(os.path.join(ROOT[0], n)), datetime.timezone.utc)))) for n in names)
    return xml("ListAllMyBucketsResult", "<Owner><ID>fake</ID></Owner><Buckets>%s</Buckets>" % inner)


def list_objects(bucket, q):
    if q.get("list-type") != "2":
        raise S3Refusal(400, "NotImplemented", "Only ListObjectsV2 is answered")
    prefix, delimiter = q.get("prefix", ""), q.get("delimiter", "")
    max_keys = int(q.get("max-keys", "1000"))
    max_keys = max(1, min(max_keys, 1000))
    after_key, after_prefix = q.get("start-after", ""), ""
    token = q.get("continuation-token")
    if token is not None:
        try:
            resume = base64.urlsafe_b64decode(token.encode()).decode()
        except (ValueError, UnicodeDecodeError):
            resume = ""
        if resume[:1] not in ("k", "p"):
            raise S3Refusal(400, "InvalidArgument", "The continuation token provided is incorrect")
        if resume[0] == "k":
            after_key = resume[1:]
        else:
            after_prefix = resume[1:]
    with S3_LOCK:
        keys = keys_of(bucket)
        entries = []  # ("k", key) or ("p", common prefix)
        truncated = False
        for k in keys:
            if not k.startswith(prefix):
                continue
            if after_key and k.encode() <= after_key.encode():
                continue
            if after_prefix and (k.startswith(after_prefix) or k.encode() <= after_prefix.encode()):
                continue
            entry = ("k", k)
            if delimiter:
                rest = k[len(prefix):]
                i = rest.find(delimiter)
                if i >= 0:
                    entry = ("p", prefix + rest[:i + len(delimiter)])
            if entries and entries[-1] == entry:
                continue
            if len(entries) >= max_keys:
                truncated = True
                break
            entries.append(entry)
        inner = [el("Name", bucket), el("Prefix", prefix), el("MaxKeys", max_keys), el("KeyCount", len(entries)),
                 el("IsTruncated", "true" if truncated else "false")]
        if delimiter:
            inner.append(el("Delimiter", delimiter))
        if token is not None:
            inner.append(el("ContinuationToken", token))
        if truncated:
            # The last entry: a following page starts after it (after every
            # key below it when it is a common prefix).
            kind, v = entries[-1]
            inner.append(el("NextContinuationToken", base64.urlsafe_b64encode((kind + v).encode()).decode()))
        for kind, v in entries:
            if kind == "k":
                path = object_file(bucket, v)
                st = os.stat(path)
                inner.append("<Contents>%s%s%s%s%s</Contents>" % (
                    el("Key", v), el("LastModified", iso(datetime.datetime.fromtimestamp(st.st_mtime,
                                                                                          datetime.timezone.utc))),
                    el("ETag", '"%s"' % etag_file(path)), el("Size", st.st_size), el("StorageClass", "STANDARD")))
            else:
                inner.append("<CommonPrefixes>%s</CommonPrefixes>" % el("Prefix", v))
    return xml("ListBucketResult", "".join(inner))


def object_headers(path):
    st = os.stat(path)
    return {"ETag": '"%s"' % etag_file(path), "Last-Modified": formatdate(st.st_mtime, usegmt=True),
            "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}, st.st_size


def get_object(handler, bucket, key, head_only):
    with S3_LOCK:
        path = object_file(bucket, key)
        if not os.path.isfile(path):
            if head_only:
                return send(handler, 404, b"", {"Content-Length": "0"}, head_only=True)
            raise S3Refusal(404, "NoSuchKey", "The specified key does not exist.")
        headers, size = object_headers(path)
        with open(path, "rb") as f:
            data = f.read()
    rng = handler.headers.get("Range")
    status = 200
    if rng and not head_only:
        try:
            unit, _, spec = rng.partition("=")
            first, _, last = spec.partition("-")
            if unit.strip() != "bytes":
                raise ValueError
            if first == "":
                n = int(last)
                first, last = max(0, size - n), size - 1
            else:
                first = int(first)
                last = min(int(last), size - 1) if last else size - 1
        except ValueError:
            raise S3Refusal(400, "InvalidArgument", "Invalid Range header")
        if first >= size or first > last:
            raise S3Refusal(416, "InvalidRange", "The requested range is not satisfiable")
        data = data[first:last + 1]
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
        status = 206
    headers["Content-Length"] = str(size if head_only else len(data))
    send(handler, status, b"" if head_only else data, headers, head_only=head_only)


def check_payload(handler, body):
    declared = handler.headers.get("X-Amz-Content-SHA256")
    if declared is None:
        raise S3Refusal(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
    if declared not in UNSIGNED and declared != hashlib.sha256(body).hexdigest():
        raise S3Refusal(400, "XAmzContentSHA256Mismatch",
                        "The provided 'x-amz-content-sha256' header does not match what was computed.")


def upload_dir(upload_id):
    if not upload_id or not all(c.isalnum() for c in upload_id):
        raise S3Refusal(404, "NoSuchUpload", "The specified upload does not exist.")
    d = os.path.join(ROOT[0], ".uploads", upload_id)
    if not os.path.isdir(d):
        raise S3Refusal(404, "NoSuchUpload", "The specified upload does not exist.")
    return d


def complete_upload(bucket, key, upload_id, body):
    import xml.etree.ElementTree as ET
    d = upload_dir(upload_id)
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise S3Refusal(400, "MalformedXML", "The XML you provided was not well-formed")
    parts = []
    for p in root.iter():
        if p.tag.endswith("Part"):
            num = etag = None
            for c in p:
                if c.tag.endswith("PartNumber"):
                    num = int(c.text)
                elif c.tag.endswith("ETag"):
                    etag = c.text.strip('"')
            parts.append((num, etag))
    if not parts or [n for n, _ in parts] != sorted(n for n, _ in parts):
        raise S3Refusal(400, "InvalidPartOrder", "The list of parts was not in ascending order.")
    data, md5s = b"", b""
    for num, etag in parts:
        pf = os.path.join(d, "%05d" % num)
        if not os.path.isfile(pf):
            raise S3Refusal(400, "InvalidPart", "One or more of the specified parts could not be found.")
        with open(pf, "rb") as f:
            chunk = f.read()
        if hashlib.md5(chunk).hexdigest() != etag:
            raise S3Refusal(400, "InvalidPart", "One or more of the specified parts could not be found.")
        data += chunk
        md5s += hashlib.md5(chunk).digest()
    etag = "%s-%d" % (hashlib.md5(md5s).hexdigest(), len(parts))
    write_object(bucket, key, data, etag)
    shutil.rmtree(d)
    return xml("CompleteMultipartUploadResult", el("Bucket", bucket) + el("Key", key) + el("ETag", '"%s"' % etag))


def dispatch(handler, body):
    method = handler.command
    bucket, key, q = split_path(handler)
    if not bucket:
        if method != "GET":
            raise S3Refusal(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")
        return send(handler, 200, list_buckets())
    with S3_LOCK:
        bucket_dir(bucket)
    if not key:
        if method == "GET":
            return send(handler, 200, list_objects(bucket, q))
        if method == "HEAD":
            return send(handler, 200, b"", head_only=True)
        raise S3Refusal(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")
    if method in ("GET", "HEAD"):
        return get_object(handler, bucket, key, method == "HEAD")
    if method == "PUT" and "partNumber" in q:
        with S3_LOCK:
            d = upload_dir(q.get("uploadId"))
            num = int(q["partNumber"])
            if not 1 <= num <= 10000:
                raise S3Refusal(400, "InvalidArgument", "Part number must be an integer between 1 and 10000")
            with open(os.path.join(d, "%05d" % num), "wb") as f:
                f.write(body)
        return send(handler, 200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
    if method == "PUT":
        if handler.headers.get("x-amz-copy-source"):
            raise S3Refusal(501, "NotImplemented", "Copies are not answered")
        with S3_LOCK:
            write_object(bucket, key, body)
        return send(handler, 200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})
    if method == "POST" and "uploads" in q:
        upload_id = secrets.token_hex(12)
        with S3_LOCK:
            os.makedirs(os.path.join(ROOT[0], ".uploads", upload_id))
        return send(handler, 200, xml("InitiateMultipartUploadResult",
                                      el("Bucket", bucket) + el("Key", key) + el("UploadId", upload_id)))
    if method == "POST" and "uploadId" in q:
        with S3_LOCK:
            answer = complete_upload(bucket, key, q["uploadId"], body)
        return send(handler, 200, answer)
    if method == "DELETE" and "uploadId" in q:
        with S3_LOCK:
            shutil.rmtree(upload_dir(q["uploadId"]))
        return send(handler, 204)
    if method == "DELETE":
        with S3_LOCK:
            path = object_file(bucket, key)
            if os.path.exists(path):
                os.remove(path)
            meta = meta_file(path)
            if os.path.exists(meta):
                os.remove(meta)
        return send(handler, 204)
    raise S3Refusal(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")


def serve(handler, body, verify, lock, log):
    """Answers one S3 request; `verify` checks its signature under `lock`."""
    try:
        with lock:
            try:
                _, _, user, _ = verify(handler, body)
            except Exception as r:  # the caller's refusal: same fields
                raise S3Refusal(getattr(r, "status", 500), getattr(r, "code", "InternalError"),
                                getattr(r, "message", str(r)))
            log.append({"service": "s3", "method": handler.command, "path": handler.path, "user": user["name"]})
        check_payload(handler, body)
        dispatch(handler, body)
    except S3Refusal as r:
        with lock:
            log.append({"service": "s3", "refused": r.code})
        head = handler.command == "HEAD"
        send(handler, r.status, "" if head else xml("Error", el("Code", r.code) + el("Message", r.message)).replace(
            ' xmlns="http://s3.amazonaws.com/doc/2006-03-01/"', ""), head_only=head)
