"""First process of the Lumivorex engine's Python worker.

The engine starts /usr/bin/python3 with this text and the worker's memory
limit in bytes (0 for none) as its argument: standard input carries requests,
standard output answers, standard error goes to the worker's log. This process
forks the worker, which runs the worker module under the memory limit, and
stays behind as its supervisor: it is the subreaper of everything the worker
starts, so a process that detaches itself (setsid, double fork) still ends up
as its child. When the worker ends, or the engine asks with SIGTERM, or the
engine has gone, it ends every process left and exits the way the worker did.
"""

import ctypes
import os
import resource
import signal
import sys

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
WAKE = {signal.SIGCHLD, signal.SIGTERM}


def _prctl(option, value):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(%d) failed" % option)


def run_worker(supervisor, data_limit):
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != supervisor:
        os._exit(3)
    del sys.argv[1:]  # user code sees the command line it always saw
    if data_limit > 0:
        # Heap and anonymous mappings (numpy and pandas arrays included).
        _, hard = resource.getrlimit(resource.RLIMIT_DATA)
        if hard != resource.RLIM_INFINITY:
            data_limit = min(data_limit, hard)
        resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))
    # Read the module from the worker's end of stdin before anything else,
    # move the protocol off fds 0 and 1 (user code that reads stdin gets
    # nothing; its prints go to the log) and run the module.
    fi = os.dup(0)
    fo = os.dup(1)
    nul = os.open(os.devnull, os.O_RDONLY)
    os.dup2(nul, 0)
    os.close(nul)
    os.dup2(2, 1)
    f = os.fdopen(fi, "rb")
    o = os.fdopen(fo, "wb")
    n = int.from_bytes(f.read(4), "little")
    g = {"__name__": "lvx_pyworker"}
    exec(compile(f.read(n).decode("utf-8"), "lvx_pyworker.py", "exec"), g)
    g["main"](f, o)


def children(me):
    """Pids of the processes whose parent is `me` (a single-threaded process)."""
    try:
        with open("/proc/%d/task/%d/children" % (me, me), "rb") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        pass  # a kernel without the list: look through every process
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == me:
            out.append(int(name))
    return out


def reap(worker):
    """Reaps every ended child. Returns the worker's wait status when it was
    one of them (else None) and whether any child is left."""
    status = None
    while True:
        try:
            pid, st = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status, False
        if pid == 0:
            return status, True
        if pid == worker:
            status = st


def end_everything(me):
    # Orphans of what is killed become children here: repeat until none is left.
    while True:
        for pid in children(me):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not reap(None)[1]:
            return
        signal.sigtimedwait({signal.SIGCHLD}, 0.1)


def exit_like(status):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if sig not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        os.kill(os.getpid(), sig)
        os._exit(128 + sig)
    os._exit(os.waitstatus_to_exitcode(status))


def supervise(worker, engine):
    status = None
    while status is None:
        info = signal.sigtimedwait(WAKE, 1.0)
        if (info is not None and info.si_signo == signal.SIGTERM) or os.getppid() != engine:
            os.kill(worker, signal.SIGKILL)  # not reaped yet: the pid is still the worker's
        status = reap(worker)[0]
    return status


def main():
    data_limit = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    engine = os.getppid()
    me = os.getpid()
    signal.pthread_sigmask(signal.SIG_BLOCK, WAKE)
    _prctl(PR_SET_CHILD_SUBREAPER, 1)
    worker = os.fork()
    if worker == 0:
        run_worker(me, data_limit)
        return
    # Only the worker holds the protocol's pipes.
    nul = os.open(os.devnull, os.O_RDWR)
    os.dup2(nul, 0)
    os.dup2(nul, 1)
    os.close(nul)
    status = supervise(worker, engine)
    end_everything(me)
    exit_like(status)


main()
