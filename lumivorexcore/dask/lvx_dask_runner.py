"""The node's Dask engine: runs a worksheet as Dask DataFrame code.

The node worker starts /usr/bin/python3 with this text. Requests come on
standard input and answers go to standard output, one JSON object a line;
what anything prints goes to standard error. The worksheet's code is the
library module the code generator writes for Dask: the runner executes it
and calls its build(), keeps the resulting frame persisted on the cluster and
answers with its row count and a sample of its first rows.

Requests ("op"):
  start  {"scheduler": address or "", "n_workers", "threads_per_worker",
          "memory_limit"}: connects to the scheduler, or starts a
          LocalCluster on loopback (every socket; no HTTP server; mutual
          TLS with credentials only this process holds).
  run    {"code", "first_step", "from_current", "blocksize", "sample_rows",
          "reply"}: builds and persists the frame; the current frame is
          replaced only when the whole run succeeded; a run from a current
          frame that came back whole in its sample and is no bigger than
          one partition starts from it in one partition. Answers its
          "rows", "npartitions" and "frame": its first sample_rows rows,
          written into the engine's file "reply" column by column (see
          encode()).
  stats  {"column", "bins"}: statistics and a histogram of a column of the
          current frame.
  export {"path", "format" ("csv", "json" or "parquet"), "method", "size"}:
          writes the rows the sampling picks ("ALL", "TOP", "BOTTOM",
          "RANDOM"; a size below 0 or none: every row) to one file, a
          partition at a time, through a file beside it.
  info   {}: the scheduler and its workers, with the keys each holds.
  close  {}: closes the client and the LocalCluster, then exits.
  stop   {}: read while a request runs, not answered: an export stops
          before its next partition (the one being computed is cancelled),
          removes the file it was writing and answers "stopped".
Answers: {"ok": true, ...} or {"ok": false, "message": text}.
"""

import json
import logging
import math
import os
import queue
import signal
import sys
import threading
import time
import traceback

LOST_AFTER_SECS = 15.0
DEFAULT_BLOCKSIZE = 16 * 1024 * 1024

_out = None
_client = None
_cluster = None
_current = None  # the persisted frame of the last good run
# The lengths of its partitions when the whole frame is no bigger than one
# partition, else None: the next run starts from it in one partition.
_current_lengths = None
_address = ''

# A preload (module text) that stops a scheduler's or worker's HTTP server.
_NO_HTTP_SERVER = 'def dask_setup(server):\n    server.http_server.stop()\n'


class RunnerError(Exception):
    """An error said to the user as it is. `lost`: the cluster is gone, the
    runner answers and ends (its frame went with the cluster)."""

    def __init__(self, message, lost=False):
        super().__init__(message)
        self.lost = lost


def answer(obj):
    _out.write(json.dumps(obj, allow_nan=False) + '\n')
    _out.flush()


def start(req):
    global _client, _cluster, _address
    import dask
    from distributed import Client, LocalCluster
    dask.config.set({'distributed.comm.timeouts.connect': '10s',
                     'distributed.scheduler.work-stealing': True,
                     'dataframe.shuffle.method': 'tasks'})
    # The client looks for the source of the code that asks for each
    # computation, for the scheduler's pages; this runner's and the
    # worksheet's code have no source file, and the search through every
    # loaded module costs milliseconds each time.
    ignored = dask.config.get('distributed.diagnostics.computations.ignore-modules', [])
    dask.config.set({'distributed.diagnostics.computations.ignore-modules':
                     list(ignored) + ['__main__', 'lvx_dask_worksheet']})
    address = (req.get('scheduler') or '').strip()
    if address:
        try:
            _client = Client(address, timeout='10s', set_as_default=True)
        except Exception as exc:  # noqa: BLE001 - said to the user as it is
            raise RunnerError('The Dask scheduler at %s cannot be reached: %s' % (address, exc or type(exc).__name__))
    else:
        # Every socket of the cluster on loopback, and no web pages: the
        # scheduler and each worker would otherwise serve unauthenticated
        # HTTP (logs, call stacks, local paths) on every interface. The HTTP
        # servers get no routes and a loopback address, and each stops
        # listening as its process starts (the preload; the settings reach
        # the worker processes through their nannies).
        dask.config.set({'distributed.scheduler.http.routes': [],
                         'distributed.worker.http.routes': [],
                         'distributed.scheduler.preload': [_NO_HTTP_SERVER],
                         'distributed.worker.preload': [_NO_HTTP_SERVER]})
        #
        # Every connection is mutual TLS with a key and certificate made here
        # and held in memory only: another process of this computer that
        # reaches the loopback ports has no certificate the cluster accepts
        # and cannot run anything on it.
        security = _cluster_security()
        _cluster = LocalCluster(host='127.0.0.1', protocol='tls://', security=security,
                                n_workers=int(req['n_workers']),
                                threads_per_worker=int(req['threads_per_worker']),
                                memory_limit=int(req['memory_limit']), processes=True,
                                dashboard_address='127.0.0.1:0', worker_dashboard_address='127.0.0.1:0',
                                scheduler_kwargs={'dashboard': False}, silence_logs=logging.ERROR)
        _client = Client(_cluster, security=security, set_as_default=True)
    _address = _client.scheduler.address
    return info({})


def _cluster_security():
    """Temporary TLS credentials for the cluster's scheduler, workers and
    this runner's client (a new self-signed key and certificate each time)."""
    from distributed.security import Security
    try:
        return Security.temporary()
    except ImportError:
        raise RunnerError('The Dask engine cannot start its cluster securely: the node\'s Python has no '
                          'cryptography module (Debian package python3-cryptography)')


_busy = threading.Event()  # a request is being answered
_answer_lock = threading.Lock()
_stop = threading.Event()  # the engine asked to stop the request being answered
STOPPED = 'The export was stopped; no file was written'


def _read_requests(fin, requests):
    """Passes the engine's request lines on to `requests` (None at the
    end); a stop line sets _stop at once, for the request it follows."""
    for line in fin:
        if not line.strip():
            continue
        try:
            is_stop = json.loads(line).get('op') == 'stop'
        except (ValueError, AttributeError):
            is_stop = False  # the main loop says what is wrong with it
        if is_stop:
            _stop.set()
            continue
        _stop.clear()
        requests.put(line)
    requests.put(None)


def _computed(collection):
    """`collection` computed on the cluster; a stop asked for meanwhile
    cancels the computation."""
    from distributed import wait
    future = _client.compute(collection)
    while True:
        if _stop.is_set():
            _client.cancel(future)
            raise RunnerError(STOPPED)
        try:
            wait(future, timeout=0.1)
            return future.result()
        except Exception as exc:  # noqa: BLE001 - the wait's time-out
            if 'Timeout' not in type(exc).__name__:
                raise


def _watch_cluster():
    """Ends the runner with an error when the cluster stays gone while a
    request runs: a computation waiting on a lost scheduler or on no
    workers would otherwise wait for ever."""
    lost_since = None
    while True:
        time.sleep(1.0)
        if not _busy.is_set() or _client is None:
            lost_since = None
            continue
        try:
            gone = _client.status != 'running' or not _workers()
        except Exception:  # noqa: BLE001 - the scheduler does not answer
            gone = True
        if not gone:
            lost_since = None
            continue
        lost_since = lost_since or time.monotonic()
        if time.monotonic() - lost_since > LOST_AFTER_SECS:
            with _answer_lock:
                answer({'ok': False, 'lost': True,
                        'message': 'The Dask cluster at %s stopped while running the steps: its '
                                   'scheduler or all of its workers are gone' % _address})
                # The runner leads its process group: what it started goes too.
                os.killpg(os.getpgid(0), signal.SIGKILL)


def _workers():
    return _client.scheduler_info().get('workers', {})


def info(_req):
    has_what = _client.has_what()
    return {'scheduler': _address,
            'workers': {addr: {'keys': len(has_what.get(addr, ())),
                               'memory_limit': w.get('memory_limit', 0)}
                        for addr, w in _workers().items()}}


def _wait(collection):
    """Waits for a persisted collection, failing when the cluster goes."""
    from distributed import futures_of, wait
    futures = futures_of(collection)
    lost_since = None
    while True:
        try:
            wait(futures, timeout=1)
            break
        except Exception as exc:  # noqa: BLE001 - the wait's time-out
            if 'Timeout' not in type(exc).__name__:
                raise
        if _client.status != 'running':
            raise RunnerError('The connection to the Dask scheduler at %s was lost while running the steps'
                              % _address, lost=True)
        try:
            no_workers = not _workers()
        except Exception:  # noqa: BLE001 - the scheduler does not answer
            no_workers = True
        if no_workers:
            lost_since = lost_since or time.monotonic()
            if time.monotonic() - lost_since > LOST_AFTER_SECS:
                _client.cancel(futures)
                raise RunnerError('The Dask cluster at %s has no workers left' % _address, lost=True)
        else:
            lost_since = None
    for f in futures:
        if f.status == 'error':
            f.result()  # raises the task's error
        if f.status == 'cancelled':
            raise RunnerError('The Dask cluster at %s stopped while running the steps' % _address, lost=True)


def _dtype(dt):
    import pandas as pd
    if pd.api.types.is_bool_dtype(dt):
        return 'bool'
    if pd.api.types.is_datetime64_any_dtype(dt):
        return 'datetime64[ns]'
    if pd.api.types.is_timedelta64_dtype(dt):
        return 'timedelta64[ns]'
    if pd.api.types.is_integer_dtype(dt) or pd.api.types.is_float_dtype(dt):
        return str(dt).lower()
    return 'object'


def _holds_bools(s):
    import numpy as np
    known = s.dropna()
    return len(known) > 0 and all(isinstance(v, (bool, np.bool_)) for v in known)


def _utf8(t):
    try:
        return t.encode('utf-8')
    except UnicodeEncodeError:
        # A lone surrogate has no UTF-8 form: it becomes U+FFFD.
        return t.encode('utf-8', 'surrogatepass').decode('utf-8', 'replace').encode('utf-8')


def _column_buffers(s, kind, missing):
    """A column's buffers for the engine's frame file: {"data", "mask",
    "offsets"} as bytes-like objects, numbers as they are stored (nothing is
    rounded), dates and durations in microseconds, texts as UTF-8 with n+1
    byte offsets, and a mask (1 = present) when a value is missing."""
    import numpy as np
    out = {}
    present = not missing.any()
    if kind == 'object':
        texts = ['' if m else (v if type(v) is str else str(v))
                 for v, m in zip(s.tolist(), missing.tolist())]
        joined = ''.join(texts)
        if joined.isascii():
            data = joined.encode('ascii')
            lengths = np.fromiter(map(len, texts), dtype=np.int64, count=len(texts))
        else:
            parts = [_utf8(t) for t in texts]
            data = b''.join(parts)
            lengths = np.fromiter(map(len, parts), dtype=np.int64, count=len(parts))
        offsets = np.zeros(len(texts) + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        out['data'], out['offsets'] = data, offsets
    elif kind == 'bool':
        if present and isinstance(s.dtype, np.dtype) and s.dtype.kind == 'b':
            out['data'] = np.ascontiguousarray(s.to_numpy()).view(np.uint8)
        else:
            out['data'] = np.fromiter((not m and bool(v) for v, m in zip(s.tolist(), missing.tolist())),
                                      dtype=np.uint8, count=len(s))
    elif kind in ('datetime64[ns]', 'timedelta64[ns]'):
        if kind == 'datetime64[ns]' and getattr(s.dtype, 'tz', None) is not None:
            s = s.dt.tz_convert('UTC').dt.tz_localize(None)
        ns = s.to_numpy(dtype=kind).view('i8')
        out['data'] = np.where(missing, 0, ns // 1000).astype(np.int64)
    else:
        fill = np.nan if kind.startswith('float') else 0
        values = s.to_numpy(dtype=kind, na_value=fill) if not present or not isinstance(s.dtype, np.dtype) \
            else s.to_numpy(dtype=kind)
        out['data'] = np.ascontiguousarray(values)
    if not present:
        out['mask'] = np.ascontiguousarray(~missing, dtype=np.uint8)
    return out


def _write_buffers(path, bufs):
    """Writes the buffers into the file at `path` (the engine's, written over
    when it exists) at 64-byte aligned offsets; their [offset, size] list."""
    layout = []
    pos = 0
    views = [memoryview(b).cast('B') for b in bufs]
    for v in views:
        layout.append([pos, v.nbytes])
        pos = (pos + v.nbytes + 63) & ~63
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, 'wb', buffering=0) as f:
        for (off, _), v in zip(layout, views):
            f.seek(off)
            f.write(v)
        f.truncate(pos)
    return layout


def encode(pdf, path):
    """A pandas frame written into the engine's frame file at `path`; its
    description {"rows", "columns": [{"name", "dtype", "data", "mask",
    "offsets"}], "file", "buffers"} (see the engine's frame codec). An
    integer column missing values is float64; booleans with missing values
    (held as objects) are bool; any other column that is not a number, a
    boolean, a date or a duration is text."""
    columns = []
    bufs = []
    for i in range(pdf.shape[1]):
        s = pdf.iloc[:, i]
        kind = _dtype(s.dtype)
        missing = s.isna().to_numpy(dtype=bool)
        if kind.startswith('int') and missing.any():
            kind = 'float64'
        elif kind == 'object' and _holds_bools(s):
            kind = 'bool'
        elif kind.startswith('float') and kind not in ('float32', 'float64'):
            kind = 'float64'
        col = {'name': str(pdf.columns[i]), 'dtype': kind}
        for key, buf in _column_buffers(s, kind, missing).items():
            col[key] = len(bufs)
            bufs.append(buf)
        columns.append(col)
    meta = {'rows': int(len(pdf)), 'columns': columns}
    if columns:
        meta['file'] = path
        meta['buffers'] = _write_buffers(path, bufs)
    return meta


def _failed_step(tb):
    """'Step N (kind)' of the innermost generated step function in a traceback."""
    import re
    found = ''
    for frame in traceback.extract_tb(tb):
        m = re.match(r'step_(\d+)_(\w+)$', frame.name)
        if m:
            found = 'Step %s (%s)' % (m.group(1), m.group(2).replace('_', ' '))
    return found


def run(req):
    try:
        return _run(req)
    except RunnerError:
        raise
    except Exception as exc:  # noqa: BLE001 - said with the step it came from
        if _client.status != 'running':
            raise RunnerError('The connection to the Dask scheduler at %s was lost while running the steps'
                              % _address, lost=True) from exc
        step = _failed_step(exc.__traceback__)
        text = '%s: %s' % (type(exc).__name__, exc)
        raise RunnerError('%s failed on Dask: %s' % (step, text) if step else
                          'The worksheet could not run on Dask: %s' % text) from exc


def _run(req):
    global _current, _current_lengths
    ns = {'__name__': 'lvx_dask_worksheet'}
    exec(compile(req['code'], 'worksheet_dask.py', 'exec'), ns)
    blocksize = int(req.get('blocksize') or 0)
    # Unless configured, files are read in blocks of 16 MB, so that a file
    # of a few hundred megabytes keeps every worker thread busy.
    ns['DASK_BLOCKSIZE'] = blocksize if blocksize > 0 else DEFAULT_BLOCKSIZE
    # A frame a step computes figures of (a sort's ranges, a fill's means)
    # is kept on the cluster, so the rows before it are computed once.
    ns['_lvx_persist'] = _client.persist
    base = _current if req.get('from_current') else None
    if req.get('from_current') and base is None:
        raise RunnerError('The Dask engine holds no frame to continue from')
    if base is not None and _current_lengths is not None:
        # A step over many partitions of a few rows each costs tasks and
        # transfers per partition, not per row.
        base = _one_partition(base, _current_lengths)
    df = ns['build'](base, int(req.get('first_step', 1)))
    df = _client.persist(df)
    n = int(req['sample_rows'])
    # The partitions' lengths and first rows are asked for at once: they
    # are computed as the partitions are.
    heads = _client.compute(_head_tasks(df, n))
    _wait((df, heads))
    got = _client.gather(heads)
    rows, sample = _sample(df, n, got)
    _current = df
    _current_lengths = [g[0] for g in got] if _fits_one_partition(df, rows, sample, ns['DASK_BLOCKSIZE']) else None
    return {'rows': rows, 'npartitions': df.npartitions, 'frame': encode(sample, req['reply'])}


def _fits_one_partition(df, rows, sample, partition_bytes):
    """Whether a frame of several partitions is whole in its sample and, in
    memory, no bigger than one partition is read."""
    if df.npartitions < 2 or rows != len(sample):
        return False
    # The quick figure first: the deep one reads every text.
    return sample.memory_usage(index=False).sum() <= partition_bytes and \
        sample.memory_usage(index=False, deep=True).sum() <= partition_bytes


def _one_partition(df, lengths):
    """The frame in one partition, its rows in order and numbered from 0
    (its index no longer orders the partitions: their bounds are dropped).
    Empty partitions are left out: their types are Dask's guess."""
    keep = [i for i, k in enumerate(lengths) if k] or [0]
    if len(keep) < len(lengths):
        df = df.partitions[keep]
    return df.repartition(npartitions=1).map_partitions(_renumbered, meta=df._meta).clear_divisions()


def _renumbered(part):
    return part.reset_index(drop=True)


def _part_head(part, k):
    """A partition's length, its first row and its first k rows."""
    return len(part), part.head(1), part.head(k)


def _head(part, k):
    return part.head(k)


def _head_tasks(df, n):
    """Per partition: its length, its first row and (the first partition)
    its first n rows."""
    import dask
    return [dask.delayed(_part_head, pure=True)(p, n if i == 0 else 1) for i, p in enumerate(df.to_delayed())]


def _sample(df, n, got):
    """The frame's row count and its first n rows, with the types of the
    whole frame, from what _head_tasks gave (`got`) and, when the first
    partition's rows fall short, the rows still wanted from the partitions
    after it, in one more round of tasks.

    Empty partitions are skipped (their types are Dask's guess); a column's
    type is the one pandas gives the partitions together (an integer column
    missing values in a later partition is float64).
    """
    import dask
    import pandas as pd
    lengths = [g[0] for g in got]
    rows = int(sum(lengths))
    firsts = [g[1] for g in got if g[0]]
    if not firsts:
        return rows, df._meta.reset_index(drop=True)
    kinds = pd.concat(firsts).dtypes
    heads = [got[0][2]] if lengths[0] else []
    have = len(heads[0]) if heads else 0
    wanted = []
    parts = df.to_delayed() if have < n else []
    for i in range(1, len(parts)):
        if have >= n:
            break
        if lengths[i]:
            # Only the rows still wanted leave the worker.
            wanted.append(dask.delayed(_head, pure=True)(parts[i], n - have))
            have += min(lengths[i], n - have)
    if wanted:
        heads += _client.compute(wanted, sync=True)
    sample = pd.concat(heads).head(n).reset_index(drop=True)
    changed = {c: kinds[c] for c in sample.columns if sample[c].dtype != kinds[c]}
    return rows, (sample.astype(changed) if changed else sample)


def stats(req):
    import numpy as np
    import pandas as pd
    if _current is None:
        raise RunnerError('The Dask engine holds no frame')
    name = req['column']
    if name not in _current.columns:
        raise RunnerError('The worksheet has no column %r' % (name,))
    s = _current[name]
    kind = _dtype(s.dtype)
    out = {'column': name, 'dtype': kind}
    count, size = _client.compute([s.count(), s.size], sync=True)
    out['count'] = int(count)
    out['missing'] = int(size - count)
    if kind in ('bool', 'object'):
        counts = s.dropna().astype(str).value_counts().nlargest(int(req.get('bins') or 10)).compute()
        out['unique'] = int(s.dropna().nunique().compute())
        out['top'] = [[str(k), int(v)] for k, v in counts.items()]
        return out
    if kind in ('datetime64[ns]', 'timedelta64[ns]'):
        lo, hi = _client.compute([s.min(), s.max()], sync=True)
        out['min'] = None if pd.isna(lo) else str(lo)
        out['max'] = None if pd.isna(hi) else str(hi)
        return out
    if kind in ('int64', 'uint64'):
        # The exact sum, of the upper and the lower 32 bits apart: neither
        # part's sum leaves the column's type.
        import numpy as np
        v = s.dropna().astype(kind)
        unit = np.uint64(1 << 32) if kind == 'uint64' else np.int64(1 << 32)
        upper, lower = _client.compute([(v // unit).sum(), (v % unit).sum()], sync=True)
        out['sum'] = str((int(upper) << 32) + int(lower))
    x = s.astype('float64')
    lo, hi, std = _client.compute([x.min(), x.max(), x.std()], sync=True)
    mean = _pandas_mean(s.astype('float32' if kind == 'float32' else 'float64'), int(count))

    def num(v):
        return _figure(v)

    if not (math.isfinite(float(lo)) and math.isfinite(float(hi))):
        std = float('nan')  # pandas has no spread for a column holding an infinity
    out.update({'min': num(lo), 'max': num(hi), 'mean': num(mean), 'std': num(std)})
    bins = int(req.get('bins') or 10)
    if count and isinstance(num(lo), float) and isinstance(num(hi), float):
        import dask.array as da
        arr = x.dropna().to_dask_array(lengths=True)
        # numpy's range for a single value: half a unit each side.
        span = (float(lo), float(hi)) if hi > lo else (float(lo) - 0.5, float(hi) + 0.5)
        hist, edges = da.histogram(arr, bins=bins, range=span)
        out['histogram'] = {'counts': [int(c) for c in hist.compute()], 'edges': [float(e) for e in edges]}
    if count:
        out['quantiles'] = _quantiles(x.dropna(), int(count), (0.25, 0.5, 0.75))
    return out


# numpy adds a column in blocks of its buffer size, each summed pairwise,
# the blocks' sums one after the other.
_NUMPY_BLOCK = 8192


def _block_pieces(p, start):
    """A partition's values (missing as 0) by numpy block: the sums of the
    blocks it holds whole, and its pieces of the blocks it shares with its
    neighbours; `start` is its first row's position in the frame."""
    import numpy as np
    v = np.ascontiguousarray(p.fillna(0).to_numpy())
    whole, pieces = [], []
    i = 0
    while i < len(v):
        at = start + i
        block = at // _NUMPY_BLOCK
        end = min(len(v), (block + 1) * _NUMPY_BLOCK - start)
        if at % _NUMPY_BLOCK == 0 and end - i == _NUMPY_BLOCK:
            whole.append((block, v[i:end].sum()))
        else:
            pieces.append((block, at, v[i:end]))
        i = end
    return whole, pieces


def _pandas_mean(s, count):
    """Series.mean() as pandas computes it: numpy's sum of the column in
    frame order over the count, float32 for a float32 column."""
    import dask
    import numpy as np
    if count == 0:
        return float('nan')
    lengths = _client.compute(s.map_partitions(len), sync=True).tolist()
    starts = np.cumsum([0] + lengths)
    parts = s.to_delayed()
    got = _client.compute([dask.delayed(_block_pieces, pure=True)(parts[i], int(starts[i]))
                           for i in range(len(parts)) if lengths[i]], sync=True)
    sums = {}
    shared = {}
    for whole, pieces in got:
        sums.update(dict(whole))
        for block, at, values in pieces:
            shared.setdefault(block, []).append((at, values))
    for block, pieces in shared.items():
        sums[block] = np.concatenate([v for _, v in sorted(pieces, key=lambda t: t[0])]).sum()
    kind = s.dtype.type
    total = kind(0)
    for block in sorted(sums):
        total = kind(total + sums[block])
    return float(total / kind(count))


def _quantiles(s, n, qs):
    """Exact quantiles of a numeric series without missing values, as
    pandas computes them (linear between the two nearest ranks): the
    series is sorted across partitions and only the rows at the wanted
    ranks come back."""
    import numpy as np
    name = s.name if s.name is not None else 0
    ranked = s.to_frame(name=name).sort_values(name)
    lengths = _client.compute(ranked.map_partitions(len), sync=True).tolist()
    starts = np.cumsum([0] + lengths)
    wanted = sorted({r for q in qs for r in (int(math.floor(q * (n - 1))), int(math.ceil(q * (n - 1))))})
    values, parts = {}, {}
    for r in wanted:
        i = int(np.searchsorted(starts, r, side='right')) - 1
        parts.setdefault(i, []).append(r)
    for i, ranks in parts.items():
        part = _client.compute(ranked.partitions[i], sync=True).iloc[:, 0]
        for r in ranks:
            values[r] = float(part.iloc[r - int(starts[i])])
    out = {}
    for q in qs:
        pos = q * (n - 1)
        lo_r, hi_r = int(math.floor(pos)), int(math.ceil(pos))
        v = values[lo_r] + (values[hi_r] - values[lo_r]) * (pos - lo_r)
        out['%g%%' % (q * 100)] = _figure(v)
    return out


def _figure(v):
    """A figure for JSON, which has no infinity: finite numbers as they are,
    infinities as the texts 'inf' and '-inf', anything else (NaN) as null."""
    if v is None:
        return None
    v = float(v)
    if math.isfinite(v):
        return v
    if math.isinf(v):
        return 'inf' if v > 0 else '-inf'
    return None


def _picked(df, method, size):
    """The rows the sampling picks, in frame order, a partition at a time."""
    import numpy as np
    method = (method or 'ALL').upper()
    if method == 'ALL' or size is None or int(size) < 0:
        for i in range(df.npartitions):
            yield _computed(df.partitions[i])
        return
    lengths = _computed(df.map_partitions(len)).tolist()
    total = int(sum(lengths))
    n = min(int(size), total)
    if method == 'TOP':
        positions = np.arange(n)
    elif method == 'BOTTOM':
        positions = np.arange(total - n, total)
    elif method == 'RANDOM':
        positions = np.sort(np.random.default_rng().choice(total, n, replace=False))
    else:
        raise RunnerError('Unknown sampling method %r' % (method,))
    starts = np.cumsum([0] + lengths)
    for i in range(len(lengths)):
        lo, hi = np.searchsorted(positions, [starts[i], starts[i + 1]])
        if hi > lo:
            part = _computed(df.partitions[i])
            yield part.iloc[positions[lo:hi] - starts[i]]


def _parquet_schema(meta):
    import pyarrow as pa
    fields = []
    for name in meta.columns:
        kind = _dtype(meta[name].dtype)
        if kind == 'object':
            fields.append(pa.field(str(name), pa.string()))
        else:
            # Whole numbers held in pandas' nullable type (Int64) as their numpy type.
            dt = meta[name].dtype
            fields.append(pa.field(str(name), pa.from_numpy_dtype(getattr(dt, 'numpy_dtype', dt))))
    return pa.schema(fields)


def export(req):
    """Writes the current frame to one file (see the module's text)."""
    import numpy as np
    if _current is None:
        raise RunnerError('The Dask engine holds no frame')
    path, fmt = req['path'], req['format']
    if fmt not in ('csv', 'json', 'parquet'):
        raise RunnerError('Cannot export to %s: use a .csv, .json or .parquet file' % (path,))
    if fmt == 'parquet':
        try:
            import pyarrow  # noqa: F401 - the parquet writer
        except ImportError:
            raise RunnerError('A .parquet export is not available for a worksheet on the Dask engine on this node: '
                              'its Python has no parquet library (pyarrow); export to a .csv or .json file')
    df = _current
    folder = os.path.dirname(os.path.abspath(path))
    partial = os.path.join(folder, '.%s.%d.partial' % (os.path.basename(path), os.getpid()))
    rows = 0
    try:
        if fmt == 'parquet':
            import pyarrow as pa
            import pyarrow.parquet as pq
            schema = _parquet_schema(df._meta)
            with pq.ParquetWriter(partial, schema) as writer:
                for part in _picked(df, req.get('method'), req.get('size')):
                    writer.write_table(pa.Table.from_pandas(part, schema=schema, preserve_index=False))
                    rows += len(part)
        else:
            with open(partial, 'w', encoding='utf-8', newline='') as out:
                if fmt == 'csv':
                    out.write(df._meta.to_csv(index=False, lineterminator='\n'))
                else:
                    out.write('[')
                for part in _picked(df, req.get('method'), req.get('size')):
                    if not len(part):
                        continue
                    if fmt == 'csv':
                        out.write(part.to_csv(index=False, header=False, lineterminator='\n'))
                    else:
                        # JSON has no infinity: as NaN, it is written null.
                        part = part.replace([np.inf, -np.inf], np.nan)
                        text = part.to_json(orient='records', date_format='iso', force_ascii=False)
                        out.write((',' if rows else '') + text[1:-1])
                    rows += len(part)
                if fmt == 'json':
                    out.write(']\n')
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    return {'rows': rows}


def close(_req):
    if _client is not None:
        _client.close()
    if _cluster is not None:
        _cluster.close()
    return {}


OPS = {'start': start, 'run': run, 'stats': stats, 'export': export, 'info': info, 'close': close}


def main():
    global _out
    # The protocol keeps standard output; prints go to standard error.
    # The processes the cluster starts inherit neither end.
    _out = os.fdopen(os.dup(1), 'w', encoding='utf-8')
    fin = os.fdopen(os.dup(0), 'r', encoding='utf-8')
    os.set_inheritable(_out.fileno(), False)
    os.set_inheritable(fin.fileno(), False)
    nul = os.open(os.devnull, os.O_RDONLY)
    os.dup2(nul, 0)
    os.close(nul)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    logging.basicConfig(level=logging.ERROR)
    threading.Thread(target=_watch_cluster, daemon=True).start()
    requests = queue.Queue()
    threading.Thread(target=_read_requests, args=(fin, requests), daemon=True).start()
    for line in iter(requests.get, None):
        req = json.loads(line)
        op = req.get('op')
        try:
            if op not in OPS:
                raise RunnerError('Unknown request %r' % (op,))
            if op != 'start' and op != 'close' and _client is None:
                raise RunnerError('The Dask engine has not started')
            _busy.set()
            try:
                resp = OPS[op](req)
            finally:
                _busy.clear()
            resp['ok'] = True
        except RunnerError as exc:
            resp = {'ok': False, 'message': str(exc)}
            if exc.lost:
                resp['lost'] = True
        except Exception as exc:  # noqa: BLE001 - reported, the runner goes on
            resp = {'ok': False, 'message': '%s: %s' % (type(exc).__name__, exc),
                    'details': traceback.format_exc()}
        with _answer_lock:
            answer(resp)
            if resp.get('lost'):
                # Whatever the cluster left behind goes with the runner.
                os.killpg(os.getpgid(0), signal.SIGKILL)
        if op == 'close':
            break
    try:
        close({})
    except Exception:  # noqa: BLE001 - leaving anyway
        pass


if __name__ == '__main__':
    main()
