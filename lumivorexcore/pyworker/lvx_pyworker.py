"""Worker process of the Lumivorex engine.

Runs the user's Python code (custom-code steps, user-defined formula
functions) for the engine, which starts it with /usr/bin/python3 and talks to
it over its standard input and output. Each message is

    u32 header length | header (UTF-8 JSON) | u32 buffer count |
    (u64 buffer length | buffer bytes) per buffer

all little-endian. Frames travel column by column as typed binary buffers with
validity masks (one byte per row, 1 = present) in shared files: the engine
writes the frame it sends into a file that the worker maps (copy-on-write)
and reads with numpy without copying; the worker writes its answer into the
file the request names as "reply", or, when the request gives
"answer_memory_bytes" and the answer is no larger, leaves its buffers where
they lie and says where ("memory"): the engine copies them out of this
process's memory and then says so ({"op": "answer_read"}, not answered), or,
when it may not read them, asks for them in the reply file
({"op": "answer_to_file"}, answered with the "file" and its "buffers").
The engine ends the process when a call runs past its time limit.
"""

import ast
import builtins
import contextlib
import io
import json
import linecache
import mmap
import os
import struct
import sys
import threading
import time
import traceback
import warnings

UDF_FILE = "<udf>"
CODE_FILE = "<code>"
TEST_FILE = "<test>"
MAX_HEADER = 64 * 1024 * 1024

INT_TYPES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
FLOAT_TYPES = ("float32", "float64")

_np = None
_pd = None


def _libs():
    """numpy and pandas, imported on first use so that checks of code start fast."""
    global _np, _pd
    if _pd is None:
        _keep_freed_arrays()
        import numpy
        import pandas
        _np, _pd = numpy, pandas
    return _np, _pd


def _keep_freed_arrays():
    """Has the C allocator keep the memory of freed arrays of up to 32 MiB
    (and up to 128 MiB of free memory at the top of its heap) for the next
    ones: each call's columns are made anew, and pages got from the system
    again cost several times what reused ones do."""
    try:
        import ctypes
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
        libc.mallopt(-1, 128 << 20)  # M_TRIM_THRESHOLD
    except (OSError, AttributeError):
        pass  # not glibc: its own way


class UserCodeError(Exception):
    """A failure of the user's code, with Python's error text."""

    def __init__(self, text, error_type, line=None):
        super().__init__(text)
        self.text = text
        self.error_type = error_type
        self.line = line


# --- messages ---------------------------------------------------------------

def _read_exact(f, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = f.readinto(view[got:])
        if not k:
            raise EOFError
        got += k
    return buf


def read_message(f):
    try:
        head = _read_exact(f, 4)
    except EOFError:
        return None, None
    (hlen,) = struct.unpack("<I", head)
    if hlen > MAX_HEADER:
        raise ValueError("message header too long")
    header = json.loads(bytes(_read_exact(f, hlen)).decode("utf-8"))
    (count,) = struct.unpack("<I", _read_exact(f, 4))
    bufs = []
    for _ in range(count):
        (blen,) = struct.unpack("<Q", _read_exact(f, 8))
        bufs.append(_read_exact(f, blen))
    return header, bufs


def write_message(f, header, bufs=()):
    data = json.dumps(header, ensure_ascii=False).encode("utf-8")
    f.write(struct.pack("<I", len(data)))
    f.write(data)
    f.write(struct.pack("<I", len(bufs)))
    for b in bufs:
        mv = memoryview(b).cast("B")
        f.write(struct.pack("<Q", mv.nbytes))
        f.write(mv)
    f.flush()


# --- error texts ------------------------------------------------------------

def error_text(exc, filename):
    """Python's error text with the faulty line of the user's code.

    The first "line " of the text is followed by that line's number and ")":
    "ZeroDivisionError: division by zero (<udf>, line 3)", then the traceback
    from the user's code on.
    """
    etype = type(exc).__name__
    if isinstance(exc, SyntaxError):
        line = exc.lineno
        text = "%s: %s (%s, line %s)" % (etype, exc.msg, exc.filename or filename, line)
        return text, etype, line
    frames = traceback.extract_tb(exc.__traceback__)
    first = None
    line = None
    for i, fr in enumerate(frames):
        if fr.filename == filename:
            if first is None:
                first = i
            line = fr.lineno
    msg = str(exc)
    text = "%s: %s" % (etype, msg) if msg else etype
    if line is not None:
        text += " (%s, line %d)" % (filename, line)
        tb = traceback.format_list(frames[first:])
        text += "\n\nTraceback (most recent call last):\n" + "".join(tb).rstrip("\n")
    return text, etype, line


def run_user(fn, filename, *args):
    try:
        return fn(*args)
    except UserCodeError:
        raise
    except BaseException as exc:  # noqa: B902 - user code may raise anything, SystemExit included
        text, etype, line = error_text(exc, filename)
        raise UserCodeError(text, etype, line) from None


def compile_user(code, filename):
    # Tracebacks then show the user's source lines.
    linecache.cache[filename] = (len(code), None, code.splitlines(True), filename)
    try:
        return compile(code, filename, "exec", dont_inherit=True)
    except (SyntaxError, ValueError) as exc:
        text, etype, line = error_text(exc, filename)
        raise UserCodeError(text, etype, line) from None


def new_namespace():
    return {"__name__": "__lvx_user__", "__builtins__": builtins}


# --- UDF checks and catalogue entries (static, nothing runs) ---------------

def udf_functions(code):
    try:
        tree = ast.parse(code, UDF_FILE)
    except (SyntaxError, ValueError) as exc:
        text, etype, line = error_text(exc, UDF_FILE)
        raise UserCodeError(text, etype, line) from None
    return [n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]


def validate_udf(code):
    """"" for code that defines exactly one top-level udf_ function, else the complaint."""
    funcs = udf_functions(code)
    if not funcs:
        return ("No function found. Define one function whose name starts with udf_, "
                "such as: def udf_my_function(x):")
    if len(funcs) > 1:
        return ("Define exactly one function; found %d: %s"
                % (len(funcs), ", ".join(f.name for f in funcs)))
    f = funcs[0]
    if not f.name.startswith("udf_"):
        return "The function name must start with udf_ (found %s)" % f.name
    if not f.name.isascii() or not f.name[4:] or not f.name.replace("_", "a").isalnum():
        return "The function name may hold only letters, digits and _ after udf_ (found %s)" % f.name
    if isinstance(f, ast.AsyncFunctionDef):
        return "The function %s must not be async" % f.name
    return ""


TYPE_NAMES = {"int": "Integer", "float": "Decimal", "str": "Text", "bool": "Boolean",
              "datetime": "DateTime", "none": "Any"}


def type_name(annotation):
    if annotation is None:
        return "Any"
    if isinstance(annotation, ast.Constant):
        if annotation.value is None:
            return "Any"
        if isinstance(annotation.value, str):
            return TYPE_NAMES.get(annotation.value.split(".")[-1].strip().lower(), "Any")
        return "Any"
    if isinstance(annotation, ast.Name):
        return TYPE_NAMES.get(annotation.id.lower(), "Any")
    if isinstance(annotation, ast.Attribute):
        return TYPE_NAMES.get(annotation.attr.lower(), "Any")
    return "Any"


def udf_info(code):
    funcs = udf_functions(code)
    if len(funcs) != 1:
        raise UserCodeError(validate_udf(code) or "No function found", "ValueError")
    f = funcs[0]
    doc = ast.get_docstring(f) or ""
    param_desc = {}
    desc_lines = []
    for raw in doc.splitlines():
        s = raw.strip()
        if s.startswith(":param "):
            rest = s[len(":param "):]
            name, _, text = rest.partition(":")
            param_desc[name.strip().split(" ")[-1]] = text.strip()
        elif s.startswith(":return") or s.startswith(":rtype") or s.startswith(":type "):
            continue
        else:
            desc_lines.append(s)
    description = "\n".join(desc_lines).strip()
    a = f.args
    positional = list(a.posonlyargs) + list(a.args)
    n_no_default = len(positional) - len(a.defaults)
    params = []
    for i, arg in enumerate(positional):
        mark = "!" if i < n_no_default else ""
        params.append([mark + arg.arg, type_name(arg.annotation), param_desc.get(arg.arg, "")])
    if a.vararg is not None:
        params.append(["*" + a.vararg.arg, type_name(a.vararg.annotation), param_desc.get(a.vararg.arg, "")])
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        mark = "!" if default is None else ""
        params.append([mark + arg.arg, type_name(arg.annotation), param_desc.get(arg.arg, "")])
    return {"name": f.name, "description": description, "return_type": type_name(f.returns),
            "params": params}


# --- frames -----------------------------------------------------------------

def _decode_texts(offsets, data, n, ended=False):
    """The n texts that int64 byte offsets (a numpy array) cut out of UTF-8
    data (bytes). `ended`: each text is followed by a NUL that its offsets
    count; when those are the data's only NULs, the whole is decoded and
    split at once. Without a NUL byte in data that is not ended, a NUL is
    put after each text first; otherwise text by text."""
    np, _ = _libs()
    if n == 0:
        return []
    if ended:
        if offsets[0] == 0 and offsets[n] == len(data) and data.count(b"\0") == n:
            texts = data.decode("utf-8").split("\0")
            texts.pop()  # after the last NUL
            return texts
        starts = offsets[:n].tolist()
        ends = (offsets[1:n + 1] - 1).tolist()
        return list(map(bytes.decode, map(data.__getitem__, map(slice, starts, ends))))
    raw = np.frombuffer(data, dtype=np.uint8)
    if offsets[0] == 0 and offsets[n] == len(raw) and not (raw == 0).any():
        ends = offsets[1:n + 1] + np.arange(n)  # where each text's NUL goes
        joined = np.zeros(len(raw) + n, dtype=np.uint8)
        keep = np.ones(len(joined), dtype=bool)
        keep[ends] = False
        joined[keep] = raw
        texts = joined.tobytes().decode("utf-8").split("\0")
        texts.pop()  # after the last NUL
        return texts
    offsets = offsets.tolist()
    starts = offsets[:n]
    ends = offsets[1:n + 1]
    if data.isascii():
        text = data.decode("ascii")
        return list(map(text.__getitem__, map(slice, starts, ends)))
    raw = bytes(data)
    return list(map(bytes.decode, map(raw.__getitem__, map(slice, starts, ends))))


_mapped = []  # the request files mapped during the current call
_answer_memory_bytes = -1  # the largest answer the engine copies out of our memory (-1: none)
_answer_kept = []  # the buffers of the answer left in memory, until the engine has copied them
_answer_kept_file = None  # the reply file the request named, for that answer
_probe = None  # the engine's probe text, where the engine reads it
_after_answer = []  # arrays of the current call freed once its answer is written
_being_freed = []  # object arrays of calls answered, their values let go while no request waits
FREE_CHUNK = 16384  # values of an object array let go at a time (a millisecond or less)
FREE_BACKLOG = 8000000  # values earlier calls may leave waiting


def free_after_answer(*frames):
    """Keeps the arrays of these pandas frames and Series that lie in memory
    of their own (none over a request's mapping) until the answer has been
    written, for free_while_idle, so that freeing them (a million texts take
    tens of milliseconds) does not delay the answer. A frame's blocks are
    views (two-dimensional) of the arrays holding their memory: those are
    kept."""
    np, pd = _libs()
    for df in frames:
        if isinstance(df, pd.DataFrame):
            arrays = getattr(df._mgr, "arrays", ())
        elif isinstance(df, pd.Series):
            arrays = (df._values,)
        else:
            continue
        for values in arrays:
            while isinstance(values, np.ndarray) and values.base is not None:
                values = values.base
            if isinstance(values, np.ndarray):
                _after_answer.append(values)


def _request_waits(fin):
    import select
    return bool(select.select([fin], [], [], 0)[0])


def free_while_idle(fin):
    """Frees the arrays of the call answered. Numbers and the like go at
    once, their memory then taken again by the next call's arrays. An object
    array that only this holds lets go of its values a chunk at a time while
    no request waits: a million texts take tens of milliseconds to free,
    longer than the engine may take to read an answer and ask again. What a
    request cuts short goes on after its answer; of what earlier calls left,
    the oldest go at once past FREE_BACKLOG values."""
    if not _after_answer and not _being_freed:
        return  # and numpy is not imported for a call that needed none
    np, _ = _libs()
    waiting = sum(map(len, _being_freed))
    while waiting > FREE_BACKLOG:
        waiting -= len(_being_freed.pop(0))
    arrays = _after_answer[:]
    _after_answer.clear()
    while arrays:
        arr = arrays.pop()
        # References: `arr` and getrefcount's own.
        if isinstance(arr, np.ndarray) and arr.dtype.kind == "O" and arr.ndim == 1 \
                and len(arr) > FREE_CHUNK and sys.getrefcount(arr) == 2:
            _being_freed.append(arr)
        del arr
    while _being_freed:
        if _request_waits(fin):
            return
        arr = _being_freed[0]
        arr[:FREE_CHUNK] = None
        # A view, which alone holds the rest of the array.
        _being_freed[0] = arr[FREE_CHUNK:] if len(arr) > FREE_CHUNK else None
        del arr
        if _being_freed[0] is None:
            _being_freed.pop(0)


def _frame_buffers(meta, bufs):
    """The frame's buffers: views of its shared files, each mapped
    copy-on-write so that the user's code may change the arrays without
    touching the files."""
    paths = meta.get("files")
    if paths is None:
        return bufs
    views = []
    for path in paths:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if not size:
                views.append(memoryview(b""))
                continue
            m = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_COPY)
        _mapped.append(m)
        views.append(memoryview(m))
    return [views[i][o:o + k] for o, k, i in meta["buffers"]]


def release_mappings():
    """Unmaps the request files of the call; False when an array over one
    is still alive (the user's code kept it), which keeps that mapping."""
    import gc
    released = True
    for m in _mapped:
        try:
            m.close()
        except BufferError:
            gc.collect(0)  # arrays held only by a young reference cycle
            try:
                m.close()
            except BufferError:
                released = False
    _mapped.clear()
    return released


class SentColumns:
    """The columns of a request as the engine wrote them, for answering with
    {"same": k} a column the user's code left as it was. The arrays the code
    sees lie over a copy-on-write mapping of the request file; a column is
    the same when the answer's array is still that array (same memory) and
    holds the file's bytes: the pages of it that were never written to are
    the file's own (the process's page map says so without reading them),
    the others are compared with the file through a second, read-only
    mapping. A text column is the same while its object array still holds
    the very str objects (or None) it was made with."""

    CHUNK = 65536  # bytes compared at a time, so that no large temporary is made

    def __init__(self, meta):
        self.meta = meta
        self.arrays = {}  # column number -> the array laid over the mapping
        self.texts = {}  # column number -> (the object array made, a copy of it)
        self._files = {}  # file number -> a read-only mapping of it

    def keep_texts(self, k, arr):
        """Learns the object array made for text column k. The copy holds
        the same str objects, so none of them can be freed and its address
        taken by a new object while the call runs."""
        self.texts[k] = (arr, arr.copy())
        _after_answer.extend(self.texts[k])

    def same_texts(self, values):
        """The number of the sent text column whose array `values` still is,
        holding the very objects it was made with, or None."""
        if values.ndim != 1 or not values.flags.c_contiguous:
            return None
        at = values.__array_interface__["data"][0]
        for k, (arr, kept) in self.texts.items():
            if len(values) == len(arr) and at == arr.__array_interface__["data"][0] \
                    and _pointers(values) == _pointers(kept):
                return k
        return None

    def _pristine(self, k):
        o, size, i = self.meta["buffers"][self.meta["columns"][k]["data"]]
        if i not in self._files:
            with open(self.meta["files"][i], "rb") as f:
                n = os.fstat(f.fileno()).st_size
                self._files[i] = memoryview(mmap.mmap(f.fileno(), n, access=mmap.ACCESS_READ)) if n else b""
        return self._files[i][o:o + size]

    @staticmethod
    def _written_pages(at, nbytes):
        """Numbers (from 0) of the pages of [at, at + nbytes) that hold
        anything but the mapped file's own bytes, or None when the page map
        cannot be read."""
        np, _ = _libs()
        page = mmap.PAGESIZE
        first = at // page
        count = (at + nbytes - 1) // page - first + 1
        try:
            with open("/proc/self/pagemap", "rb", buffering=0) as f:
                f.seek(first * 8)
                raw = f.read(count * 8)
        except OSError:
            return None
        if len(raw) != count * 8:
            return None
        e = np.frombuffer(raw, dtype="<u8")
        present = (e >> np.uint64(63)) & np.uint64(1)
        swapped = (e >> np.uint64(62)) & np.uint64(1)
        file_page = (e >> np.uint64(61)) & np.uint64(1)
        # A page never touched reads from the file; a present page is the
        # file's unless it was copied on a write; a swapped page was copied.
        own = np.where(present == 1, file_page == 1, swapped == 0)
        return np.flatnonzero(~own)

    def _equal(self, values, k):
        np, _ = _libs()
        mine = values.view(np.uint8)
        theirs = np.frombuffer(self._pristine(k), dtype=np.uint8)
        if len(mine) != len(theirs):
            return False
        at = values.__array_interface__["data"][0]
        page = mmap.PAGESIZE
        written = self._written_pages(at, len(mine))
        if written is None:
            spans = [(0, len(mine))]
        else:
            base = at - (at // page) * page  # where the array starts in its first page
            spans = [(max(0, p * page - base), min(len(mine), (p + 1) * page - base)) for p in written.tolist()]
        for a, b in spans:
            for i in range(a, b, self.CHUNK):
                j = min(b, i + self.CHUNK)
                if not np.array_equal(mine[i:j], theirs[i:j]):
                    return False
        return True

    def same(self, dtype, values):
        """The number of the sent column holding exactly `values` of type
        `dtype` without missing values, or None."""
        cols = self.meta.get("columns", [])
        if not self.meta.get("files") or values.ndim != 1 or not values.flags.c_contiguous:
            return None
        at = values.__array_interface__["data"][0]
        for k, arr in self.arrays.items():
            if len(values) != len(arr) or at != arr.__array_interface__["data"][0] \
                    or cols[k].get("dtype") != dtype or cols[k].get("mask") is not None:
                continue
            if self._equal(values, k):
                return k
        return None


def _pointers(arr):
    """The object pointers an object array holds, as bytes (no references taken)."""
    import ctypes
    return ctypes.string_at(arr.__array_interface__["data"][0], arr.nbytes) if arr.nbytes else b""


def decode_columns(meta, bufs, sent=None):
    """The columns of the engine's column buffers: their names and a pandas
    Series of each (under its name). `sent`, a SentColumns of `meta`, learns
    the arrays laid over the request file."""
    np, pd = _libs()
    n = int(meta["rows"])
    bufs = _frame_buffers(meta, bufs)
    series = []
    names = []
    for k, c in enumerate(meta["columns"]):
        dt = c["dtype"]
        valid = None
        if c.get("mask") is not None:
            valid = np.frombuffer(bufs[c["mask"]], dtype=np.uint8).view(bool)
            if valid.all():
                valid = None
        data = bufs[c["data"]] if "data" in c else None
        if "codes" in c and dt == "object":
            # Codes into the column's distinct texts: each text made once.
            codes = np.frombuffer(bufs[c["codes"]], dtype="<i4")
            offsets = np.frombuffer(bufs[c["offsets"]], dtype="<i8")
            m = len(offsets) - 1
            texts = np.empty(m + 1, dtype=object)  # code -1, last, is None
            texts[:m] = _decode_texts(offsets, bytes(data), m, c.get("ended", False))
            arr = texts[codes]
            if valid is not None:
                arr[~valid] = None
            col = arr
            if sent is not None:
                sent.keep_texts(k, arr)
        elif "codes" in c:
            codes = np.frombuffer(bufs[c["codes"]], dtype="<i4")
            col = pd.Categorical.from_codes(codes, categories=c["categories"]).remove_unused_categories()
        elif dt in INT_TYPES:
            arr = np.frombuffer(data, dtype="<" + np.dtype(dt).str[1:])
            if valid is not None:
                col = pd.arrays.IntegerArray(arr, ~valid)
            else:
                col = arr
                if sent is not None:
                    sent.arrays[k] = arr
        elif dt in FLOAT_TYPES:
            arr = np.frombuffer(data, dtype=dt)
            if valid is not None:
                arr[~valid] = np.nan
            elif sent is not None:
                sent.arrays[k] = arr
            col = arr
        elif dt == "bool":
            arr = np.frombuffer(data, dtype=np.uint8).view(bool)
            col = pd.arrays.BooleanArray(arr, ~valid) if valid is not None else arr
            if valid is None and sent is not None:
                sent.arrays[k] = arr.view(np.uint8)
        elif dt in ("datetime64[ns]", "timedelta64[ns]"):
            arr = np.frombuffer(data, dtype="<i8") * 1000
            arr = arr.view(dt)
            if valid is not None:
                arr[~valid] = np.datetime64("NaT") if dt.startswith("datetime") else np.timedelta64("NaT")
            col = arr
        elif dt in ("object", "category"):
            offsets = np.frombuffer(bufs[c["offsets"]], dtype="<i8")
            arr = np.fromiter(_decode_texts(offsets, bytes(data), n, c.get("ended", False)), dtype=object, count=n)
            if valid is not None:
                arr[~valid] = None
            col = pd.Categorical(arr) if dt == "category" else arr
            if dt == "object" and sent is not None:
                sent.keep_texts(k, arr)
        else:
            raise ValueError("unknown column type %s" % dt)
        series.append(pd.Series(col, copy=False, name=c["name"]))
        names.append(c["name"])
    return names, series


def decode_frame(meta, bufs, sent=None):
    """A pandas DataFrame from the engine's column buffers. `sent`, a
    SentColumns of `meta`, learns the arrays laid over the request file."""
    _, pd = _libs()
    names, columns = decode_columns(meta, bufs, sent)
    series = dict(enumerate(columns))
    n = int(meta["rows"])
    # The columns stay views of the mapping (copy=False) unless there are so
    # many that pandas would find the frame fragmented (over 100 blocks) and
    # warn on every column the user's code adds: those are copied into blocks
    # of one type each.
    if series:
        df = pd.DataFrame(series, copy=len(series) > 100)
    else:
        df = pd.DataFrame(index=pd.RangeIndex(n))
    df.columns = names if names else df.columns
    return df


def _utf8(t):
    try:
        return t.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate has no UTF-8 form: it becomes U+FFFD.
        return t.encode("utf-8", "surrogatepass").decode("utf-8", "replace").encode("utf-8")


class FrameWriter:
    def __init__(self, sent=None):
        self.bufs = []
        self.columns = []
        self.sent = sent

    def _add(self, b):
        self.bufs.append(b)
        return len(self.bufs) - 1

    def add_fixed(self, name, dtype, values, valid):
        np, _ = _libs()
        col = {"name": name, "dtype": dtype, "data": self._add(np.ascontiguousarray(values))}
        if valid is not None and not valid.all():
            col["mask"] = self._add(np.ascontiguousarray(valid, dtype=np.uint8))
        self.columns.append(col)

    def add_text(self, name, dtype, values, valid=None):
        """`values`: a sequence of str or None, or an object array of str
        where `valid` (a bool array) is true. Texts without a NUL go ended
        by one (their offsets found in the data at once)."""
        np, _ = _libs()
        n = len(values)
        if valid is None:
            valid = np.fromiter((v is not None for v in values), dtype=bool, count=n)
        if isinstance(values, np.ndarray):
            texts = (values if valid.all() else np.where(valid, values, "")).tolist()
        else:
            texts = list(values) if valid.all() else ["" if not ok else v for v, ok in zip(values, valid)]
        texts.append("")  # so that the last text is ended too
        self._add_texts(name, dtype, texts, valid, "\0".join(texts))

    def add_plain_texts(self, name, values):
        """An object array's values as a text column when every one is a
        str; False (nothing added) when one is not."""
        np, _ = _libs()
        texts = values.tolist()
        texts.append("")  # so that the last text is ended too
        try:
            joined = "\0".join(texts)
        except TypeError:  # a value that is not a str
            return False
        self._add_texts(name, "object", texts, np.ones(len(values), dtype=bool), joined)
        return True

    def _add_texts(self, name, dtype, texts, valid, joined):
        """`texts`: the str of each row ("" where `valid` is false) and a
        last "", which `joined` joins with NULs."""
        np, _ = _libs()
        texts.pop()
        n = len(texts)
        try:
            data = joined.encode("utf-8")
        except UnicodeEncodeError:
            data = None  # a lone surrogate: text by text below
        del joined
        if data is not None:
            ends = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == 0)
            if len(ends) == n:  # no text holds a NUL of its own
                offsets = np.zeros(n + 1, dtype=np.int64)
                np.add(ends, 1, out=offsets[1:])
                col = {"name": name, "dtype": dtype, "data": self._add(data), "offsets": self._add(offsets),
                       "ended": True}
                if not valid.all():
                    col["mask"] = self._add(valid.view(np.uint8))
                self.columns.append(col)
                return
        joined = "".join(texts)
        if joined.isascii():
            data = joined.encode("ascii")
            lengths = np.fromiter(map(len, texts), dtype=np.int64, count=n)
        else:
            parts = [_utf8(t) for t in texts]
            data = b"".join(parts)
            lengths = np.fromiter(map(len, parts), dtype=np.int64, count=n)
        offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        col = {"name": name, "dtype": dtype, "data": self._add(data), "offsets": self._add(offsets)}
        if not valid.all():
            col["mask"] = self._add(valid.view(np.uint8))
        self.columns.append(col)

    def add_category(self, name, cat):
        """A categorical as int32 codes into the texts of its categories in
        their order, the one pandas sorts them in (the ones in use, each text
        once), -1 for a missing value."""
        np, _ = _libs()
        codes = np.asarray(cat.codes, dtype=np.int64)
        texts = [_utf8(str(c)).decode("utf-8") for c in cat.categories]
        used = np.zeros(len(texts) + 1, dtype=bool)
        used[codes] = True  # code -1 marks the extra last slot
        order = {}
        remap = np.full(len(texts) + 1, -1, dtype=np.int32)
        for i in np.flatnonzero(used[:-1]).tolist():
            remap[i] = order.setdefault(texts[i], len(order))
        col = {"name": name, "dtype": "category", "codes": self._add(remap[codes]),
               "categories": list(order)}
        self.columns.append(col)

    def add_series(self, name, s):
        np, pd = _libs()
        api = pd.api.types
        dt = s.dtype
        # numpy's own bool and integer columns cannot hold a missing value,
        # and NaN is a missing value to the engine: those columns go as they
        # are, without a mask and without a copy.
        plain = isinstance(dt, np.dtype)
        if plain and dt.kind in "biuf" and (dt.kind != "f" or dt.name in FLOAT_TYPES):
            arr = s.to_numpy()
            wire = arr.view(np.uint8) if dt.kind == "b" else arr
            same = self.sent.same("bool" if dt.kind == "b" else dt.name, wire) if self.sent is not None else None
            if same is not None:
                self.columns.append({"name": name, "dtype": "bool" if dt.kind == "b" else dt.name, "same": same})
            elif dt.kind == "b":
                self.add_fixed(name, "bool", arr.view(np.uint8), None)
            else:
                self.add_fixed(name, dt.name, arr, None)
            return
        if isinstance(dt, pd.CategoricalDtype):
            self.add_category(name, s.array)
            return
        if plain and dt.kind == "O" and self.sent is not None:
            same = self.sent.same_texts(s.to_numpy())
            if same is not None:
                self.columns.append({"name": name, "dtype": "object", "same": same})
                return
        if plain and dt.kind == "O" and self.add_plain_texts(name, s.to_numpy()):
            return  # texts alone, none missing
        valid = ~s.isna().to_numpy(dtype=bool)
        if api.is_bool_dtype(dt):
            self.add_fixed(name, "bool", s.to_numpy(dtype=bool, na_value=False).view(np.uint8), valid)
        elif api.is_integer_dtype(dt):
            npt = dt.numpy_dtype if hasattr(dt, "numpy_dtype") else dt
            self.add_fixed(name, np.dtype(npt).name, s.to_numpy(dtype=npt, na_value=0), valid)
        elif api.is_float_dtype(dt):
            npt = dt.numpy_dtype if hasattr(dt, "numpy_dtype") else dt
            npt = np.dtype(npt)
            if npt.name not in FLOAT_TYPES:
                npt = np.dtype("float64")
            arr = s.to_numpy(dtype=npt, na_value=np.nan)
            self.add_fixed(name, npt.name, arr, valid)
        elif api.is_datetime64_any_dtype(dt):
            if getattr(dt, "tz", None) is not None:
                s = s.dt.tz_convert("UTC").dt.tz_localize(None)
            ns = s.to_numpy(dtype="datetime64[ns]").view("i8")
            self.add_fixed(name, "datetime64[ns]", np.where(valid, ns // 1000, 0), valid)
        elif api.is_timedelta64_dtype(dt):
            ns = s.to_numpy(dtype="timedelta64[ns]").view("i8")
            self.add_fixed(name, "timedelta64[ns]", np.where(valid, ns // 1000, 0), valid)
        else:
            self._add_object(name, s, valid)

    def _add_object(self, name, s, valid):
        np, pd = _libs()
        kind = pd.api.types.infer_dtype(s, skipna=True)
        vals = s.to_numpy(dtype=object)
        if kind in ("integer", "floating", "mixed-integer-float", "decimal", "boolean"):
            try:
                if kind == "integer":
                    arr = pd.array([int(v) if ok else None for v, ok in zip(vals, valid)], dtype="Int64")
                elif kind == "boolean":
                    arr = pd.array([bool(v) if ok else None for v, ok in zip(vals, valid)], dtype="boolean")
                else:
                    arr = pd.array([float(v) if ok else np.nan for v, ok in zip(vals, valid)], dtype="float64")
                self.add_series(name, pd.Series(arr))
                return
            except (OverflowError, TypeError, ValueError):
                pass
        elif kind in ("datetime", "datetime64", "date"):
            try:
                self.add_series(name, pd.Series(pd.to_datetime(s)))
                return
            except (TypeError, ValueError, OverflowError):
                pass
        elif kind in ("timedelta", "timedelta64"):
            try:
                self.add_series(name, pd.Series(pd.to_timedelta(s)))
                return
            except (TypeError, ValueError, OverflowError):
                pass
        if kind in ("string", "empty"):
            self.add_text(name, "object", vals, valid)  # str wherever a value is present
            return
        texts = [None if not ok else (v if isinstance(v, str) else str(v)) for v, ok in zip(vals, valid)]
        self.add_text(name, "object", texts)

    def meta(self, rows):
        return {"rows": int(rows), "columns": self.columns}


def _write_frame_file(path, bufs):
    """Writes the buffers into the file at 64-byte aligned offsets; their
    [offset, size] list."""
    layout = []
    pos = 0
    views = [memoryview(b).cast("B") for b in bufs]
    for v in views:
        layout.append([pos, v.nbytes])
        pos = (pos + v.nbytes + 63) & ~63
    # The engine's file of an earlier call is written over.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    with os.fdopen(fd, "wb", buffering=0) as f:
        for (off, _), v in zip(layout, views):
            f.seek(off)
            f.write(v)
        f.truncate(pos)
    return layout


def encode_frame(df, path, sent=None):
    """The engine's column buffers of a pandas DataFrame, written into the
    file at `path`. Frames have no index: a named index (such as group keys)
    becomes leading columns, any other index is dropped. With `sent` (the
    request's SentColumns), columns left as they were sent are named, not
    written."""
    _, pd = _libs()
    idx = df.index
    if any(n is not None for n in idx.names) and not isinstance(idx, pd.RangeIndex):
        df = df.reset_index()
    columns = ((name if isinstance(name, str) else str(name), df.iloc[:, i]) for i, name in enumerate(df.columns))
    return encode_columns(columns, len(df), path, sent)


def encode_columns(columns, rows, path, sent=None):
    """encode_frame for (name, pandas Series) pairs of `rows` values each."""
    global _answer_kept_file
    if sent is not None and rows != int(sent.meta["rows"]):
        sent = None
    w = FrameWriter(sent)
    for name, s in columns:
        w.add_series(name, s)
    meta = w.meta(rows)
    if w.bufs and 0 <= sum((memoryview(b).nbytes + 63) & ~63 for b in w.bufs) <= _answer_memory_bytes:
        _answer_kept_file = path
        meta["memory"] = _memory_ranges(w.bufs)
    elif w.bufs:
        if not path:
            raise ValueError("the request names no file for the answer")
        meta["file"] = path
        meta["buffers"] = _write_frame_file(path, w.bufs)
    return meta


def _memory_ranges(bufs):
    """[address, size] of each buffer, kept as it is until the engine has
    copied it (the next message)."""
    np, _ = _libs()
    ranges = []
    for b in bufs:
        arr = np.frombuffer(memoryview(b).cast("B"), dtype=np.uint8)  # holds `b`
        _answer_kept.append(arr)
        ranges.append([arr.__array_interface__["data"][0] if arr.nbytes else 0, arr.nbytes])
    return ranges


def answer_to_file():
    """The answer left in memory, written into the reply file its request
    named: the engine could not copy it out of this process's memory."""
    if not _answer_kept or not _answer_kept_file:
        raise ValueError("no answer is left in memory to write")
    return {"file": _answer_kept_file, "buffers": _write_frame_file(_answer_kept_file, _answer_kept)}


# --- operations -------------------------------------------------------------

_udf_cache = {}


def udf_function(name, code):
    key = (name, code)
    fn = _udf_cache.get(key)
    if fn is None:
        err = validate_udf(code)
        if err:
            raise UserCodeError(err, "ValueError")
        ns = new_namespace()
        run_user(lambda: exec(compile_user(code, UDF_FILE), ns), UDF_FILE)
        fn = ns.get(name)
        if not callable(fn):
            raise UserCodeError("The code does not define the function %s" % name, "NameError")
        if len(_udf_cache) > 64:
            _udf_cache.clear()
        _udf_cache[key] = fn
    return fn


def _python_value(v):
    np, pd = _libs()
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, float) and v != v:
        return float("nan")
    if isinstance(v, np.generic):
        return v.item()
    return v


def call_udf(req, bufs):
    if req.get("warnings_as_errors"):
        # For this call only: a warning of the function fails it.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return _call_udf(req, bufs)
    return _call_udf(req, bufs)


def _call_udf(req, bufs):
    np, pd = _libs()
    fn = udf_function(req["name"], req["code"])
    sent = SentColumns(req["frame"])
    _, cols = decode_columns(req["frame"], bufs, sent)
    # Without arguments the function is called once; the engine broadcasts it.
    n = int(req["frame"]["rows"]) if cols else 1
    result = None
    if n > 0 and cols and req.get("vectorise", True):
        placed = None
        try:
            with np.errstate(all="ignore"):
                r = fn(*cols)
            whole = True
        except Exception:  # noqa: BLE001 - the function does not take whole columns: go row by row
            whole = False
        if whole:
            try:
                placed = _lvx_udf_answer(r, n, req["name"], pd, np)
            except ValueError as exc:
                raise UserCodeError(str(exc), "ValueError") from None
        if placed is not None and placed[0] == "scalar":
            # One value for every row: the engine repeats it.
            result = _lvx_udf_column(placed[1], 1, pd)
        elif placed is not None:
            # Its values under the frame's positions, not copied.
            r = placed[1]
            values = r.array if isinstance(r, pd.Series) else np.asarray(r) if isinstance(r, pd.Index) else r
            result = pd.Series(values, copy=False)
    if result is None:
        lists = [[_python_value(v) for v in c.astype(object).tolist()] for c in cols]
        out = [None] * n
        for i in range(n):
            row_args = [lst[i] for lst in lists]
            try:
                out[i] = fn(*row_args)
            except BaseException as exc:  # noqa: B902
                text, etype, line = error_text(exc, UDF_FILE)
                raise UserCodeError("%s\n(row %d)" % (text, i) if n > 1 else text, etype, line) from None
        result = pd.Series(pd.array(out)) if n else pd.Series([], dtype=object)
    frame = encode_columns([("result", result)], len(result), req["frame"].get("reply"), sent)
    free_after_answer(*cols, result)
    return {"frame": frame}, []


class _Tee:
    """Writes to the worker's log as print always does, and keeps the first
    PRINTED_LIMIT characters for the answer."""

    PRINTED_LIMIT = 64 * 1024

    def __init__(self, out):
        self._out = out
        self._kept = io.StringIO()
        self._size = 0
        self.cut = False

    def write(self, text):
        self._out.write(text)
        room = self.PRINTED_LIMIT - self._size
        if room > 0:
            self._kept.write(text[:room])
            self._size += min(len(text), room)
        if len(text) > room:
            self.cut = True
        return len(text)

    def flush(self):
        self._out.flush()

    def getvalue(self):
        text = self._kept.getvalue()
        if self.cut:
            text += "\n[... more in the worker's log]\n"
        return text


def run_code(req, bufs):
    """The user's function over the frame; what the code prints goes to the
    worker's log and, up to _Tee.PRINTED_LIMIT characters, is answered as
    "printed" (and added to the error text when the code fails)."""
    _, pd = _libs()
    code = req["code"]
    method = req["method"]
    ns = new_namespace()
    printed = _Tee(sys.stdout)
    try:
        with contextlib.redirect_stdout(printed):
            run_user(lambda: exec(compile_user(code, CODE_FILE), ns), CODE_FILE)
            fn = ns.get(method)
            if not callable(fn):
                raise UserCodeError("The code does not define the function %s()" % method, "NameError")
            sent = SentColumns(req["frame"])
            df = decode_frame(req["frame"], bufs, sent)
            out = run_user(fn, CODE_FILE, df)
    except UserCodeError as exc:
        if printed.getvalue():
            exc.text += "\n\nPrinted before the error:\n" + printed.getvalue().rstrip("\n")
        raise
    if not isinstance(out, pd.DataFrame):
        got = "None (is a return statement missing?)" if out is None else type(out).__name__
        raise UserCodeError("The function %s() must return a pandas DataFrame, but it returned %s"
                            % (method, got), "TypeError")
    frame = encode_frame(out, req["frame"].get("reply"), sent)
    free_after_answer(df, out)
    return {"frame": frame, "printed": printed.getvalue()}, []


_user_ns = None


def user_namespace():
    """The worker's lasting namespace for the formula builder's UDF tests."""
    global _user_ns
    if _user_ns is None:
        _user_ns = new_namespace()
    return _user_ns


def exec_user(req, _bufs):
    ns = user_namespace()
    code = req["code"]
    run_user(lambda: exec(compile_user(code, UDF_FILE), ns), UDF_FILE)
    return {}, []


def compile_expr(expr):
    linecache.cache[TEST_FILE] = (len(expr), None, expr.splitlines(True), TEST_FILE)
    return compile(expr, TEST_FILE, "eval", dont_inherit=True)


def eval_user(req, _bufs):
    """The value of one expression in the lasting namespace, as Python's str of it."""
    ns = user_namespace()
    try:
        compiled = compile_expr(req["expr"])
    except (SyntaxError, ValueError) as exc:
        text, etype, line = error_text(exc, TEST_FILE)
        raise UserCodeError(text, etype, line) from None
    value = run_user(lambda: eval(compiled, ns), TEST_FILE)
    return {"value": str(value)}, []


_engine_modules = {}


def run_module(req, bufs):
    """An engine module (model building) run with the worker's helpers in scope; kept per source."""
    name = req["module"]
    ns = _engine_modules.get(name)
    if ns is None or ns.get("__lvx_source__") != req["source"]:
        ns = dict(globals())
        exec(compile(req["source"], name + ".py", "exec"), ns)
        ns["__lvx_source__"] = req["source"]
        _engine_modules[name] = ns
    return ns["handle"](req, bufs)


def dispatch(req, bufs):
    global _probe
    op = req.get("op")
    if op == "ping":
        out = {"pid": os.getpid()}
        if "probe" in req:
            # Where the engine may read this process's memory, it reads the
            # text there.
            import ctypes
            _probe = ctypes.create_string_buffer(req["probe"].encode("utf-8"))
            out["probe_address"] = ctypes.addressof(_probe)
        return out, []
    if op == "validate_udf":
        return {"error": validate_udf(req["code"])}, []
    if op == "udf_info":
        out = []
        for code in req["codes"]:
            try:
                out.append(udf_info(code))
            except UserCodeError as exc:
                out.append({"error": exc.text})
        return {"infos": out}, []
    if op == "call_udf":
        return call_udf(req, bufs)
    if op == "run_code":
        return run_code(req, bufs)
    if op == "exec_user":
        return exec_user(req, bufs)
    if op == "eval_user":
        return eval_user(req, bufs)
    if op == "run_module":
        return run_module(req, bufs)
    raise ValueError("unknown operation %r" % (op,))


def _watch_parent(ppid):
    # The engine may end without stopping us while user code runs: leave then.
    while True:
        time.sleep(1.0)
        if os.getppid() != ppid:
            os._exit(3)


def main(fin, fout):
    global _answer_memory_bytes
    sys.path[:] = [p for p in sys.path if p not in ("", ".")]
    threading.Thread(target=_watch_parent, args=(os.getppid(),), daemon=True).start()
    while True:
        req, bufs = read_message(fin)
        if req is None:
            return
        if req.get("op") == "answer_to_file":
            try:
                resp = answer_to_file()
                resp["ok"] = True
            except Exception as exc:  # noqa: BLE001 - reported to the engine
                resp = {"ok": False, "user": False, "error_type": type(exc).__name__,
                        "message": "The Python worker failed: %s: %s" % (type(exc).__name__, exc)}
            _answer_kept.clear()
            write_message(fout, resp)
            continue
        # The engine has copied the answer it was given before this message.
        _answer_kept.clear()
        if req.get("op") == "answer_read":
            free_while_idle(fin)
            continue
        _answer_memory_bytes = int(req.get("answer_memory_bytes", -1))
        try:
            resp, out = dispatch(req, bufs)
            resp["ok"] = True
        except UserCodeError as exc:
            resp, out = {"ok": False, "user": True, "error_type": exc.error_type,
                         "message": exc.text, "line": exc.line}, []
        except Exception as exc:  # noqa: BLE001 - reported to the engine, the worker goes on
            resp, out = {"ok": False, "user": False, "error_type": type(exc).__name__,
                         "message": "The Python worker failed: %s: %s\n%s"
                                    % (type(exc).__name__, exc, traceback.format_exc())}, []
        released = release_mappings()
        if isinstance(resp.get("frame"), dict):
            resp["frame"]["released"] = released
        sys.stdout.flush()
        sys.stderr.flush()
        write_message(fout, resp, out)
        del resp, out
        free_while_idle(fin)
