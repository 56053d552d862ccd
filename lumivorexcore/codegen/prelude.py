import json
import operator
import os

import numpy as np
%IMPORTS%

def _lvx_here():
    return os.path.dirname(os.path.abspath(__file__)) if '__file__' in globals() else os.getcwd()


def _lvx_read_file(path, fmt):
    if fmt == 'parquet':
        return pd.read_parquet(path)
    if fmt == 'xlsx':
        return pd.read_excel(path, sheet_name=0)
    if fmt in ('json', 'jsonl'):
        # Records (an array of objects, or one a line), the layouts pandas'
        # frame constructor reads (columns, index, values), and split by its
        # keys; column names as the file writes them.
        opts = dict(dtype=False, convert_dates=False, convert_axes=False, precise_float=True)
        df = None
        if fmt == 'json':
            try:
                with open(path, encoding='utf-8') as f:
                    obj = json.load(f)
            except ValueError:
                obj = None
            if isinstance(obj, dict) and {'columns', 'data'} <= set(obj) <= {'columns', 'data', 'index'}:
                df = pd.read_json(path, orient='split', **opts)
        if df is None:
            try:
                df = pd.read_json(path, orient='records', lines=fmt == 'jsonl', **opts)
            except ValueError:
                if fmt == 'jsonl':
                    raise
                df = pd.read_json(path, orient='records', lines=True, **opts)
        # Rows in the file's order under a fresh index (Dask sorts by the index).
        df.columns = [str(c) for c in df.columns]
        return df.reset_index(drop=True)
    return pd.read_csv(path)


def _lvx_read_db(conn):
    # One query, in a read-only session; the password comes from the
    # environment variable the connection names, never from the code.
    password = os.environ.get(conn.get('password_env') or '', '')
    kind = conn['kind']
    if kind == 'sqlite':
        import sqlite3
        import urllib.parse
        con = sqlite3.connect('file:%s?mode=ro' % urllib.parse.quote(conn['db_path']), uri=True)
    elif kind == 'postgresql':
        import psycopg2
        con = psycopg2.connect(host=conn['host'], port=int(conn['port']), dbname=conn['database'],
                               user=conn['user'], password=password)
        con.set_session(readonly=True)
    elif kind == 'mysql':
        import pymysql
        con = pymysql.connect(host=conn['host'], port=int(conn['port']), database=conn['database'],
                              user=conn['user'], password=password)
        with con.cursor() as cur:
            cur.execute('SET SESSION TRANSACTION READ ONLY')
    else:
        raise ValueError('No reader for %r databases' % (kind,))
    try:
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', UserWarning)
            return pd.read_sql_query(conn['sql'], con)
    finally:
        con.close()


def _lvx_load(conn):
    # A source as the worksheet loaded it: a file or a database query, then
    # its sample.
    if conn.get('kind', 'file') == 'file':
        df = _lvx_read_file(conn['path'], conn['format'])
    else:
        df = _lvx_read_db(conn)
    return _lvx_sample(df, conn.get('sampling'), conn.get('size'))


def _lvx_sample(df, sampling, size):
    size = None if size is None else int(size)
    if size is not None and sampling == 'Top':
        df = df.head(size)
    elif size is not None and sampling == 'Bottom':
        df = df.tail(size)
    elif size is not None and sampling == 'Random':
        df = df.sample(n=min(size, len(df)), random_state=0).sort_index()
    return df.reset_index(drop=True)


def _lvx_write(df, path, fmt):
    if fmt == 'parquet':
        df.to_parquet(path, index=False)
    elif fmt == 'xlsx':
        df.to_excel(path, index=False)
    elif fmt in ('json', 'jsonl'):
        df.to_json(path, orient='records', lines=fmt == 'jsonl', force_ascii=False, date_format='iso')
    else:
        df.to_csv(path, index=False)


def _lvx_series(df, v):
    if hasattr(v, 'index') and hasattr(v, 'dtype'):
        return v
    return pd.Series([v] * len(df), index=df.index, dtype=None if v is not None else 'float64')


def _lvx_mask(df, v):
    s = _lvx_series(df, v)
    return s.fillna(False).astype(bool)


_LVX_OPS = {'==': operator.eq, '!=': operator.ne, '<': operator.lt, '<=': operator.le,
            '>': operator.gt, '>=': operator.ge}


def _lvx_compare(df, a, op, b):
    f = _LVX_OPS[op]
    if op in ('==', '!='):
        return _lvx_mask(df, f(_lvx_series(df, a), b))
    sa = _lvx_series(df, a)
    sb = _lvx_series(df, b)
    known = (sa.notna() & sb.notna()).to_numpy(dtype=bool)
    # A bool array filled where both sides are known: assigning into a
    # Series would make it an object Series, which ~ turns into -1/-2.
    out = np.zeros(len(known), dtype=bool)
    if known.any():
        out[known] = f(sa[known], sb[known]).to_numpy(dtype=bool)
    return pd.Series(out, index=df.index)


def _lvx_isin(df, x, items, blank, positive):
    s = _lvx_series(df, x)
    r = s.isin(items) & s.notna()
    if blank:
        r = r | s.isna()
    return r if positive else ~r


def _lvx_text_test(df, x, name, v):
    s = _lvx_series(df, x)
    if name == 'contains':
        r = s.str.contains(v, regex=False, na=False)
    elif name == 'startswith':
        r = s.str.startswith(v, na=False)
    else:
        r = s.str.endswith(v, na=False)
    return r.fillna(False).astype(bool)


def _lvx_filter(df, mask):
    return df[mask.values].reset_index(drop=True)


class _lvx_fn:
    @staticmethod
    def arith(df, a, op, b):
        if a is None or b is None:
            return pd.Series(np.nan, index=df.index)
        sa, sb = _lvx_series(df, a), _lvx_series(df, b)
        if op == '+':
            return sa + sb
        if op == '-':
            return sa - sb
        if op == '*':
            return sa * sb
        return sa.astype('float64') / sb.astype('float64')

    @staticmethod
    def compare(df, a, op, b):
        return _LVX_OPS[op](_lvx_series(df, a), b)

    @staticmethod
    def AND(df, *args):
        r = pd.Series(True, index=df.index)
        for a in args:
            r = r & _lvx_mask(df, a)
        return r

    @staticmethod
    def OR(df, *args):
        r = pd.Series(False, index=df.index)
        for a in args:
            r = r | _lvx_mask(df, a)
        return r

    @staticmethod
    def NOT(df, a):
        return ~_lvx_mask(df, a)

    @staticmethod
    def IF(df, c, a, b):
        cond = _lvx_series(df, c)
        r = _lvx_series(df, a).where(_lvx_mask(df, cond), _lvx_series(df, b))
        missing = cond.isna()
        return r.mask(missing) if missing.any() else r

    @staticmethod
    def IS_BLANK(df, v):
        return _lvx_series(df, v).isna()

    @staticmethod
    def IF_BLANK(df, v, fallback):
        return _lvx_series(df, v).fillna(fallback)

    @staticmethod
    def ABS(df, x):
        return _lvx_series(df, x).abs()

    @staticmethod
    def ROUND(df, x, digits=0):
        return _lvx_series(df, x).round(digits)

    @staticmethod
    def SQRT(df, x):
        with np.errstate(invalid='ignore'):
            return np.power(_lvx_series(df, x).astype('float64'), 0.5)

    @staticmethod
    def POWER(df, x, y):
        with np.errstate(invalid='ignore'):
            return np.power(_lvx_series(df, x).astype('float64'), _lvx_series(df, y).astype('float64'))

    @staticmethod
    def UPPER(df, x):
        return _lvx_series(df, x).str.upper()

    @staticmethod
    def LOWER(df, x):
        return _lvx_series(df, x).str.lower()

    @staticmethod
    def LEN(df, x):
        return _lvx_series(df, x).str.len()

    @staticmethod
    def TRIM(df, x):
        return _lvx_series(df, x).str.strip()

    @staticmethod
    def CONCAT(df, *args):
        r = pd.Series('', index=df.index)
        for a in args:
            r = r + _lvx_series(df, a).fillna('').astype(str)
        return r

    @staticmethod
    def SUM(df, x):
        return _lvx_series(df, x).sum()

    @staticmethod
    def MEAN(df, x):
        return _lvx_series(df, x).mean()

    @staticmethod
    def MEDIAN(df, x):
        return _lvx_series(df, x).median()

    @staticmethod
    def MIN(df, x):
        return _lvx_series(df, x).min()

    @staticmethod
    def MAX(df, x):
        return _lvx_series(df, x).max()

    @staticmethod
    def COUNT(df, x):
        return _lvx_series(df, x).count()

    @staticmethod
    def STD(df, x):
        return _lvx_series(df, x).std()

    @staticmethod
    def VAR(df, x):
        return _lvx_series(df, x).var()

    @staticmethod
    def COUNT_MISSING(df, x):
        return int(_lvx_series(df, x).isna().sum())

    @staticmethod
    def COUNT_UNIQUE(df, x):
        return int(_lvx_series(df, x).nunique())

    @staticmethod
    def QUANTILE(df, x, q):
        return _lvx_series(df, x).astype('float64').quantile(q)

    @staticmethod
    def MAD(df, x):
        return _lvx_mad(_lvx_series(df, x).astype('float64'))

    # Numbers -------------------------------------------------------------

    @staticmethod
    def _float(df, x):
        return _lvx_series(df, x).astype('float64')

    @staticmethod
    def _whole(df, x, f):
        s = _lvx_series(df, x)
        return s if pd.api.types.is_integer_dtype(s.dtype) else f(s.astype('float64'))

    @staticmethod
    def CEIL(df, x):
        return _lvx_fn._whole(df, x, np.ceil)

    @staticmethod
    def FLOOR(df, x):
        return _lvx_fn._whole(df, x, np.floor)

    @staticmethod
    def TRUNC(df, x):
        return _lvx_fn._whole(df, x, np.trunc)

    @staticmethod
    def EXP(df, x):
        with np.errstate(all='ignore'):
            return np.exp(_lvx_fn._float(df, x))

    @staticmethod
    def _positive(df, x):
        s = _lvx_fn._float(df, x)
        return s.where(s > 0)

    @staticmethod
    def LN(df, x):
        return np.log(_lvx_fn._positive(df, x))

    @staticmethod
    def LOG10(df, x):
        return np.log10(_lvx_fn._positive(df, x))

    @staticmethod
    def LOG(df, x, base):
        b = np.log(_lvx_fn._positive(df, base))
        return np.log(_lvx_fn._positive(df, x)) / b.where(b != 0)

    @staticmethod
    def MOD(df, x, y):
        sx, sy = _lvx_series(df, x), _lvx_series(df, y)
        if not (pd.api.types.is_integer_dtype(sx.dtype) and pd.api.types.is_integer_dtype(sy.dtype)):
            sx, sy = sx.astype('float64'), sy.astype('float64')
        with np.errstate(all='ignore'):
            return (sx % sy.where(sy != 0)).where(sy != 0)

    @staticmethod
    def SIGN(df, x):
        return np.sign(_lvx_fn._float(df, x))

    @staticmethod
    def PI(df):
        return _lvx_series(df, float(np.pi))

    @staticmethod
    def GREATEST(df, *args):
        return pd.concat([_lvx_series(df, a) for a in args], axis=1).max(axis=1)

    @staticmethod
    def LEAST(df, *args):
        return pd.concat([_lvx_series(df, a) for a in args], axis=1).min(axis=1)

    # Texts ---------------------------------------------------------------

    @staticmethod
    def _rows(df, f, *args):
        # f over the values of each row; missing where any value is. The
        # result is held as pandas holds such values.
        cols = [_lvx_series(df, a) for a in args]
        out = [None if any(v is None or (not isinstance(v, str) and pd.isna(v)) for v in vals) else f(*vals)
               for vals in zip(*cols)]
        if not out:
            return pd.Series([], index=df.index, dtype=object)
        return _lvx_plain(pd.Series(pd.array(out), index=df.index))

    @staticmethod
    def LTRIM(df, x):
        return _lvx_series(df, x).str.lstrip()

    @staticmethod
    def RTRIM(df, x):
        return _lvx_series(df, x).str.rstrip()

    @staticmethod
    def LEFT(df, x, n):
        return _lvx_fn._rows(df, lambda v, k: v[:int(k)], x, n)

    @staticmethod
    def RIGHT(df, x, n):
        return _lvx_fn._rows(df, lambda v, k: v[max(len(v) - int(k), 0):] if k >= 0 else v[-int(k):], x, n)

    @staticmethod
    def MID(df, x, start, length=None):
        def mid(v, st, ln=None):
            st = max(int(st), 1) - 1
            return v[st:] if ln is None else v[st:st + max(int(ln), 0)]
        if length is None:
            return _lvx_fn._rows(df, mid, x, start)
        return _lvx_fn._rows(df, mid, x, start, length)

    @staticmethod
    def REPLACE(df, x, old, new):
        return _lvx_fn._rows(df, lambda v, o, n: v.replace(o, n), x, old, new)

    @staticmethod
    def CONTAINS(df, x, part):
        return _lvx_fn._rows(df, lambda v, p: p in v, x, part)

    @staticmethod
    def STARTS_WITH(df, x, part):
        return _lvx_fn._rows(df, lambda v, p: v.startswith(p), x, part)

    @staticmethod
    def ENDS_WITH(df, x, part):
        return _lvx_fn._rows(df, lambda v, p: v.endswith(p), x, part)

    @staticmethod
    def FIND(df, x, part):
        return _lvx_fn._rows(df, lambda v, p: v.find(p) + 1, x, part)

    @staticmethod
    def REPEAT(df, x, n):
        return _lvx_fn._rows(df, lambda v, k: v * max(int(k), 0), x, n)

    @staticmethod
    def REVERSE(df, x):
        return _lvx_fn._rows(df, lambda v: v[::-1], x)

    @staticmethod
    def SPLIT_PART(df, x, delimiter, index):
        def part(v, d, i):
            parts = v.split(d) if d else list(v)
            i = int(i)
            if i > 0:
                return parts[i - 1] if i <= len(parts) else ''
            return parts[i] if i < 0 and -i <= len(parts) else ''
        return _lvx_fn._rows(df, part, x, delimiter, index)

    @staticmethod
    def TEXT(df, x):
        s = _lvx_series(df, x)
        if pd.api.types.is_bool_dtype(s.dtype) or pd.api.types.is_datetime64_any_dtype(s.dtype):
            return s.astype(str).where(s.notna())
        return s.map(lambda v: v if v is None or isinstance(v, str) or pd.isna(v) else str(v)).where(s.notna())

    @staticmethod
    def VALUE(df, x):
        def number(v):
            try:
                return float(v.strip(' \t\n\r\x0b\x0c'))
            except ValueError:
                return None
        return _lvx_fn._rows(df, number, x).astype('float64')

    # Dates ---------------------------------------------------------------

    @staticmethod
    def _date(df, x):
        s = _lvx_series(df, x)
        return s if pd.api.types.is_datetime64_any_dtype(s.dtype) else pd.to_datetime(s, errors='coerce')

    @staticmethod
    def DATE(df, y, m, d):
        def make(y, m, d):
            try:
                return pd.Timestamp(int(y), int(m), int(d))
            except (ValueError, OverflowError):
                return None
        return pd.to_datetime(_lvx_fn._rows(df, make, y, m, d))

    @staticmethod
    def TO_DATETIME(df, x):
        s = _lvx_series(df, x)
        if pd.api.types.is_datetime64_any_dtype(s.dtype):
            return s

        def read(v):
            if not isinstance(v, str) or not v.strip():
                return None
            try:
                return pd.to_datetime(v.strip())
            except (ValueError, OverflowError, TypeError):
                return None
        return pd.to_datetime(s.map(read))

    @staticmethod
    def ADD_DAYS(df, x, days):
        n = _lvx_fn._float(df, days)
        return _lvx_fn._date(df, x) + pd.to_timedelta((n * 86400e6).round(), unit='us')

    @staticmethod
    def DAYS_BETWEEN(df, end, start):
        return (_lvx_fn._date(df, end) - _lvx_fn._date(df, start)).dt.days

    @staticmethod
    def FORMAT_DATE(df, x, fmt):
        return _lvx_fn._date(df, x).dt.strftime(fmt)

    # Logic ---------------------------------------------------------------

    @staticmethod
    def XOR(df, a, b):
        return _lvx_mask(df, a) ^ _lvx_mask(df, b)

    @staticmethod
    def BETWEEN(df, x, low, high):
        s = _lvx_series(df, x)
        lo, hi = _lvx_series(df, low), _lvx_series(df, high)
        known = (s.notna() & lo.notna() & hi.notna()).to_numpy(dtype=bool)
        out = np.zeros(len(known), dtype=bool)
        if known.any():
            out[known] = ((s[known] >= lo[known]) & (s[known] <= hi[known])).to_numpy(dtype=bool)
        return pd.Series(out, index=df.index)



# The parts of a date, as pandas' .dt gives them.
for _name, _part in (('YEAR', 'year'), ('MONTH', 'month'), ('DAY', 'day'), ('HOUR', 'hour'),
                     ('MINUTE', 'minute'), ('SECOND', 'second'), ('WEEKDAY', 'weekday'),
                     ('QUARTER', 'quarter'), ('DAY_OF_YEAR', 'dayofyear')):
    setattr(_lvx_fn, _name, staticmethod(lambda df, x, _part=_part: getattr(_lvx_fn._date(df, x).dt, _part)))

def _lvx_plain(s):
    # pandas' nullable types (Int64, boolean, string) as pandas holds plain
    # columns: whole numbers with missing values as float64, others object.
    if not isinstance(s.dtype, pd.api.extensions.ExtensionDtype) or isinstance(s.dtype, pd.CategoricalDtype) \
            or pd.api.types.is_datetime64_any_dtype(s.dtype):
        return s
    if s.isna().any():
        if pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype):
            return s.astype('float64')
        return s.astype(object).where(s.notna(), None)
    numpy_type = getattr(s.dtype, 'numpy_dtype', None)
    return s.astype(numpy_type if numpy_type is not None and numpy_type.kind in 'iufb' else object)


_lvx_udf_cache = {}


def _lvx_udf(df, name, code, *args):
    # A user-defined function: over whole columns when it takes them, else
    # row by row (None for missing values).
    fn = _lvx_udf_cache.get((name, code))
    if fn is None:
        namespace = {'__name__': '__lvx_udf__'}
        exec(compile(code, name, 'exec'), namespace)
        fn = _lvx_udf_cache[(name, code)] = namespace[name]
    cols = [_lvx_series(df, a).reset_index(drop=True) for a in args]
    n = len(df)
    if cols and n:
        try:
            with np.errstate(all='ignore'):
                r = fn(*cols)
            if isinstance(r, (pd.Series, pd.Index, np.ndarray, pd.api.extensions.ExtensionArray)) \
                    and getattr(r, 'ndim', 1) == 1 and len(r) == n:
                return _lvx_plain(pd.Series(np.asarray(r) if isinstance(r, pd.Index) else
                                            (r.array if isinstance(r, pd.Series) else r), index=df.index))
        except Exception:
            pass
    if not cols:
        return _lvx_series(df, fn())

    def plain(v, text):
        # Missing texts are None; missing numbers NaN, as the worker passes them.
        if v is None or v is pd.NA or v is pd.NaT or (text and isinstance(v, float) and v != v):
            return None
        return v.item() if isinstance(v, np.generic) else v
    lists = [[plain(v, c.dtype == object) for v in c.astype(object).tolist()] for c in cols]
    out = [fn(*[lst[i] for lst in lists]) for i in range(n)]
    return _lvx_plain(pd.Series(pd.array(out), index=df.index) if n else pd.Series([], dtype=object, index=df.index))


def _lvx_formula(df, name, value):
    df = df.copy()
    df[name] = value
    return df


def _lvx_sort(df, columns, ascending):
    return df.sort_values(columns, ascending=ascending, kind='stable', na_position='last').reset_index(drop=True)


def _lvx_update_values(df, column, old, new):
    df = df.copy()
    hit = df[column].isna() if old is None else (df[column] == old)
    df.loc[hit, column] = new
    return df


def _lvx_whole_number_name(prefix, name):
    # A worksheet saved by an earlier version names whole numbers read as
    # floats without ".0" ("q_7" for 7.0).
    text = name[len(prefix) + 1:]
    try:
        v = float(text)
    except ValueError:
        return name
    return prefix + '_' + str(int(v)) if v.is_integer() else name


def _lvx_one_hot(df, column, prefix, whole_number_names=False):
    dummies = pd.get_dummies(df[column], prefix=prefix, prefix_sep='_', dtype='uint8')
    kind = df[column].dtype
    if isinstance(kind, pd.CategoricalDtype):
        kind = kind.categories.dtype
    if whole_number_names and pd.api.types.is_float_dtype(kind):
        dummies.columns = [_lvx_whole_number_name(prefix, c) for c in dummies.columns]
    rest = df.drop(columns=[column])
    for name in dummies.columns:
        if name in rest.columns:
            raise ValueError('One-hot encoding makes a column %r, but the worksheet already has one' % (name,))
    return pd.concat([rest, dummies], axis=1)


def _lvx_mad(s):
    return (s - s.mean()).abs().mean()


def _lvx_group_by(df, keys, aggs):
    keys = list(dict.fromkeys(keys))
    groups = df.groupby(keys, sort=True, dropna=True)
    parts = {}
    for column, codes in aggs:
        for code in dict.fromkeys(codes):
            if code == 'mad':
                parts[column + '_' + code] = groups[column].apply(_lvx_mad)
            else:
                parts[column + '_' + code] = groups[column].agg(code)
    return pd.DataFrame(parts).reset_index()


def _lvx_custom_value(s, text):
    t = text.strip()
    if pd.api.types.is_bool_dtype(s.dtype):
        if t.lower() in ('true', '1'):
            return True
        if t.lower() in ('false', '0'):
            return False
        raise ValueError('The custom value %r cannot fill column %r: it is not True or False' % (text, s.name))
    if pd.api.types.is_numeric_dtype(s.dtype):
        try:
            f = float(t)
        except ValueError:
            raise ValueError('The custom value %r cannot fill column %r: it is not a number' % (text, s.name))
        return int(f) if f.is_integer() and pd.api.types.is_integer_dtype(s.dtype) else f
    return text


def _lvx_interpolate(s):
    # A quadratic spline through the known values, by row position; gaps
    # before the first or after the last known value stay.
    if s.notna().sum() < 3:
        raise ValueError('Polynomial interpolation of column %r needs at least 3 values; it has %d'
                         % (s.name, s.notna().sum()))
    return s.astype('float64').interpolate(method='polynomial', order=2, limit_area='inside')


def _lvx_handle_missing(df, columns, technique, custom):
    columns = list(columns) or list(df.columns)
    technique = technique.strip().lower()
    if technique == 'delete':
        return df.dropna(subset=columns).reset_index(drop=True)
    df = df.copy()
    if technique == 'polynomial':
        for c in columns:
            s = df[c]
            if (pd.api.types.is_numeric_dtype(s.dtype) and not pd.api.types.is_bool_dtype(s.dtype)
                    and s.isna().any() and not s.isna().all()):
                df[c] = _lvx_interpolate(s.reset_index(drop=True)).set_axis(s.index)
        return df
    for c in columns:
        s = df[c]
        if not s.isna().any():
            continue
        if technique == 'custom':
            df[c] = s.fillna(_lvx_custom_value(s, custom))
            continue
        if not pd.api.types.is_numeric_dtype(s.dtype) or pd.api.types.is_bool_dtype(s.dtype):
            continue
        v = s.mean() if technique == 'average' else (s.min() if technique == 'minimum' else s.max())
        if pd.notna(v):
            df[c] = s.fillna(v)
    return df


def _lvx_change_type(df, column, kind):
    # pandas' conversion a user of the type expects, missing values kept.
    s = df[column]

    def missing(v):
        return v is None or (not isinstance(v, str) and pd.isna(v))

    def refuse(v):
        raise ValueError('Column %r: the value %r cannot be converted to %s' % (column, v, kind))

    if kind == 'Text':
        if pd.api.types.is_datetime64_any_dtype(s.dtype) or pd.api.types.is_timedelta64_dtype(s.dtype):
            out = s.astype(str).where(s.notna())
        else:
            out = s.map(lambda v: None if missing(v) else str(v)).astype(object)
    elif kind == 'Integer':
        def whole(v):
            if missing(v):
                return None
            if isinstance(v, str):
                return int(v.strip(' \t\n\r\x0b\x0c'))
            if isinstance(v, (bool, np.bool_)):
                return int(v)
            f = float(v)
            if not np.isfinite(f) or not f.is_integer():
                refuse(v)
            return int(f)
        out = s.map(whole)
        out = out.astype('int64') if out.notna().all() else out.astype('float64')
    elif kind == 'Decimal':
        def number(v):
            if missing(v):
                return None
            return float(v.strip(' \t\n\r\x0b\x0c') if isinstance(v, str) else v)
        out = s.map(number).astype('float64')
    elif kind == 'Boolean':
        words = {'True': True, 'TRUE': True, 'true': True, '1': True, '1.0': True,
                 'False': False, 'FALSE': False, 'false': False, '0': False, '0.0': False}

        def flag(v):
            if missing(v):
                return None
            if isinstance(v, (bool, np.bool_)):
                return bool(v)
            if isinstance(v, str):
                if v not in words:
                    refuse(v)
                return words[v]
            if v in (0, 1):
                return bool(v)
            refuse(v)
        out = s.map(flag)
        out = out.astype(bool) if out.notna().all() else out.astype(object)
    elif kind == 'Date Time':
        if pd.api.types.is_datetime64_any_dtype(s.dtype):
            out = s
        elif pd.api.types.is_object_dtype(s.dtype) or isinstance(s.dtype, pd.CategoricalDtype):
            out = _lvx_fn.TO_DATETIME(df, s.astype(object))
        else:
            raise ValueError('Column %r of type %s cannot be converted to Date Time' % (column, s.dtype))
    else:
        raise ValueError('Unknown data type %r' % (kind,))
    df = df.copy()
    df[column] = out
    return df


def _lvx_split(df, column, delimiter, limit):
    parts = df[column].astype(object).str.split(delimiter, n=limit if limit > 0 else -1, expand=True, regex=False)
    df = df.copy()
    if len(df) == 0:
        return df
    for i in range(max(parts.shape[1], 1)):
        name = str(i)
        if name in df.columns:
            raise ValueError('The split makes a column %r, but the worksheet already has one' % (name,))
        df[name] = parts[i] if i in parts.columns else None
    return df


def _lvx_categorical_map(df, column, suffix):
    df = df.copy()
    s = df[column]
    df[column + '_' + suffix] = (s if isinstance(s.dtype, pd.CategoricalDtype) else s.astype('category')).cat.codes
    return df


def _lvx_join(df, right, how, left_on, right_on, suffix, indicator):
    if how == 'cross':
        return df.merge(right, how='cross', suffixes=('', suffix))
    return df.merge(right, how=how, left_on=left_on, right_on=right_on, suffixes=('', suffix),
                    indicator=indicator)


def _lvx_run_code(code, method, df):
    namespace = {'__name__': '__lvx_user__'}
    exec(compile(code, 'custom_code', 'exec'), namespace)
    out = namespace[method](df)
    if not isinstance(out, pd.DataFrame):
        raise TypeError('The function %s() must return a DataFrame' % (method,))
    return out
