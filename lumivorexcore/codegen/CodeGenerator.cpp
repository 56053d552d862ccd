#include "lumivorexcore/codegen/CodeGenerator.h"

#include "lumivorexcore/codegen/PyExpr.h"
#include "lumivorexcore/codegen/PyLiteral.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/CodeStep.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace lumivorexcore::codegen {

namespace {

const QStringList ENGINES = {QStringLiteral("PANDAS"), QStringLiteral("DASK"), QStringLiteral("RAPIDS"),
                             QStringLiteral("RAPIDS_MULTI"), QStringLiteral("SPARK")};
const QStringList TEMPLATES = {QStringLiteral("JUPYTER"), QStringLiteral("PYTHON_LIB"), QStringLiteral("AIRFLOW")};

bool is_dask(const QString& engine)
{
    return engine == QLatin1String("DASK") || engine == QLatin1String("RAPIDS_MULTI");
}

// Dask itself (not dask_cudf): its own forms of the whole-frame steps.
bool is_plain_dask(const QString& engine)
{
    return engine == QLatin1String("DASK");
}

QString engine_imports(const QString& engine)
{
    if (engine == QLatin1String("DASK"))
        return QStringLiteral("import pandas as pd\nimport dask.dataframe as dd\n");
    if (engine == QLatin1String("RAPIDS"))
        return QStringLiteral("import cudf as pd\n");
    if (engine == QLatin1String("RAPIDS_MULTI"))
        return QStringLiteral("import cudf as pd\nimport dask_cudf as dd\n");
    if (engine == QLatin1String("SPARK"))
        return QStringLiteral("import pyspark.pandas as pd\n");
    return QStringLiteral("import pandas as pd\n");
}

// Helpers every generated file defines: the step semantics of the
// workbench written for pandas' API.
const char* PRELUDE = R"PY(import json
import operator
import os

import numpy as np
%IMPORTS%

def _lvx_here():
    return os.path.dirname(os.path.abspath(__file__)) if '__file__' in globals() else os.getcwd()


def _lvx_read(path, fmt, sampling=None, size=None):
    if fmt == 'parquet':
        df = pd.read_parquet(path)
    else:
        df = pd.read_csv(path)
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
    known = sa.notna() & sb.notna()
    out = pd.Series(False, index=df.index)
    if known.any():
        out[known] = f(sa[known], sb[known]).astype(bool)
    return out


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


def _lvx_one_hot(df, column, prefix):
    dummies = pd.get_dummies(df[column], prefix=prefix, prefix_sep='_', dtype='uint8')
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


def _lvx_handle_missing(df, columns, technique, custom):
    columns = list(columns) or list(df.columns)
    technique = technique.strip().lower()
    if technique == 'delete':
        return df.dropna(subset=columns).reset_index(drop=True)
    df = df.copy()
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
)PY";

// dask_cudf runs row-local steps partition by partition and the others over
// the whole frame.
const char* DASK_CUDF_PRELUDE = R"PY(

def _lvx_by_partition(df, step):
    return df.map_partitions(step)


def _lvx_whole(df, step):
    return dd.from_pandas(step(df.compute().reset_index(drop=True)), npartitions=max(1, df.npartitions))
)PY";

// Dask reads the files in blocks and runs row-local steps partition by
// partition; sorts, groupings, joins, one-hot encodings and missing-value
// fills have Dask forms that give pandas' result, row order included; custom
// code and whole-column statistics run on the whole frame gathered in pandas.
const char* DASK_PRELUDE = R"PY(

# Dask runs row-local steps partition by partition; the others have Dask
# forms below that give pandas' result, row order included.
import dask

DASK_BLOCKSIZE = 'default'
_LVX_POS = '__lvx_pos'


def _lvx_by_partition(df, step):
    return df.map_partitions(step)


def _lvx_whole(df, step):
    return dd.from_pandas(step(df.compute().reset_index(drop=True)), npartitions=max(1, df.npartitions))


def _lvx_persist(df):
    # A frame a step computes figures of before building on it. As it
    # stands it is computed again for the result; a runner with a cluster
    # replaces this to keep it there once computed.
    return df


def _lvx_dd_compute(df):
    # The whole frame in pandas. Empty partitions are left out: their types
    # are Dask's guess, which may widen the real columns' types.
    parts = [p for p in dask.compute(*df.to_delayed()) if len(p)]
    return pd.concat(parts) if parts else df._meta


def _lvx_offsets(lengths):
    return np.concatenate([[0], np.cumsum(np.asarray(lengths, dtype='int64'))])


def _lvx_with_positions(df, name=_LVX_POS):
    # Adds the rows' positions in the whole frame (0, 1, ...) as a column.
    if name in df.columns:
        raise ValueError('The column name %r is reserved for Dask steps' % (name,))
    offsets = dask.delayed(_lvx_offsets)(df.map_partitions(len))

    def add(part, offsets, partition_info=None):
        start = int(offsets[partition_info['number']]) if partition_info else 0
        part = part.copy()
        part[name] = np.arange(start, start + len(part), dtype='int64')
        return part

    return df.map_partitions(add, offsets, meta=df._meta.assign(**{name: np.int64(0)}))


def _lvx_take(df, pick):
    # The rows at the sorted positions pick(number of rows) gives.
    offsets = dask.delayed(_lvx_offsets)(df.map_partitions(len))

    def take(part, offsets, partition_info=None):
        i = partition_info['number'] if partition_info else 0
        start = int(offsets[i])
        wanted = pick(int(offsets[-1]))
        local = wanted[(wanted >= start) & (wanted < start + len(part))] - start
        return part.iloc[local].reset_index(drop=True)

    return df.map_partitions(take, offsets, meta=df._meta)


def _lvx_dd_read(path, fmt, sampling=None, size=None):
    if fmt == 'parquet':
        df = dd.read_parquet(path)
    else:
        df = dd.read_csv(path, blocksize=DASK_BLOCKSIZE)
    if size is None or sampling not in ('Top', 'Bottom', 'Random'):
        return df
    size = int(size)
    if sampling == 'Top':
        return _lvx_take(df, lambda n: np.arange(min(size, n)))
    if sampling == 'Bottom':
        return _lvx_take(df, lambda n: np.arange(max(0, n - size), n))
    # pandas' df.sample(n=..., random_state=0): the same positions.
    return _lvx_take(df, lambda n: np.sort(np.random.RandomState(0).choice(n, size=min(size, n), replace=False)))


def _lvx_dd_sort(df, columns, ascending, positions=True):
    # A stable sort: the rows are split by ranges of the first column (equal
    # values land in one partition, missing values in the last), then each
    # partition is sorted by every column and the original position.
    from dask.dataframe.shuffle import rearrange_by_divisions
    columns = list(columns)
    ascending = list(ascending)
    if positions:
        df = _lvx_with_positions(df)
    df = _lvx_persist(df)
    by = columns + ([_LVX_POS] if positions else [])
    order = ascending + ([True] if positions else [])

    def sort_part(part):
        return part.sort_values(by, ascending=order, kind='stable', na_position='last')

    first = columns[0]
    n = df.npartitions
    # Range bounds from a sample of each partition's values, between the
    # column's least and greatest values: Dask puts a value outside the
    # bounds into an end partition that may be the wrong one.
    present = df[first].dropna()
    picked, least, greatest = dask.compute(
        present.map_partitions(lambda s: s.sample(n=min(len(s), 200), random_state=0), meta=present._meta),
        present.min(), present.max())
    values = pd.Series(picked.unique()).sort_values().tolist()
    if len(values):
        values = [least] + [v for v in values if least < v < greatest] + [greatest]
    if n == 1 or len(values) < 2:
        out = df.repartition(npartitions=1).map_partitions(sort_part, meta=df._meta)
    else:
        bounds = list(dict.fromkeys(values[round(i * (len(values) - 1) / n)] for i in range(n + 1)))
        out = rearrange_by_divisions(df, first, bounds, ascending=ascending[0], na_position='last')
        out = out.map_partitions(sort_part, meta=df._meta)
    return out.drop(columns=[_LVX_POS]) if positions else out


def _lvx_dd_group_by(df, keys, aggs):
    # Rows are shuffled so that each group lies in one partition, where
    # pandas summarizes it; the groups come out sorted by their keys.
    keys = list(dict.fromkeys(keys))
    used = list(dict.fromkeys(keys + [c for c, _ in aggs]))
    df = df[used].dropna(subset=keys)
    meta = _lvx_group_by(df._meta_nonempty, keys, aggs).iloc[:0]

    def part(p):
        out = _lvx_group_by(p, keys, aggs)
        return meta.copy() if len(out) == 0 else out

    grouped = df.shuffle(on=keys).map_partitions(part, meta=meta)
    return _lvx_dd_sort(grouped, keys, [True] * len(keys), positions=False)


def _lvx_dd_handle_missing(df, columns, technique, custom):
    t = technique.strip().lower()
    if t in ('delete', 'custom'):
        return df.map_partitions(_lvx_handle_missing, list(columns), technique, custom)
    columns = list(columns) or list(df.columns)
    numeric = [c for c in columns if pd.api.types.is_numeric_dtype(df[c].dtype)
               and not pd.api.types.is_bool_dtype(df[c].dtype)]
    if not numeric:
        return df
    df = _lvx_persist(df)
    sub = df[numeric]
    stats = (sub.mean() if t == 'average' else (sub.min() if t == 'minimum' else sub.max())).compute()
    fill = {c: v for c, v in stats.items() if pd.notna(v)}

    def part(p):
        p = p.copy()
        for c, v in fill.items():
            if p[c].isna().any():
                p[c] = p[c].fillna(v)
        return p

    return df.map_partitions(part, meta=df._meta)


def _lvx_dd_one_hot(df, column, prefix):
    # The columns pandas makes from the whole column's values, sorted.
    df = _lvx_persist(df)
    values = df[column].dropna().unique().compute()
    kind = pd.CategoricalDtype(sorted(values))

    def part(p):
        p = p.copy()
        p[column] = p[column].astype(kind)
        return _lvx_one_hot(p, column, prefix)

    return df.map_partitions(part, meta=part(df._meta))


_LVX_LPOS = '__lvx_lpos'
_LVX_RPOS = '__lvx_rpos'


def _lvx_dd_join(df, right, how, left_on, right_on, suffix, indicator):
    if how == 'cross':
        raise ValueError('A cross join has no Dask form')
    kl, kr = df[left_on].dtype, right[right_on].dtype
    if kl != kr and not (pd.api.types.is_object_dtype(kl) and pd.api.types.is_object_dtype(kr)):
        # Dask spreads equal keys of different types (3 and 3.0) apart.
        raise ValueError('the key columns %r (%s) and %r (%s) have different types, which Dask does not '
                         'match the way pandas does' % (left_on, kl, right_on, kr))
    left = _lvx_with_positions(df, _LVX_LPOS)
    right = _lvx_with_positions(right, _LVX_RPOS)
    out = left.merge(right, how=how, left_on=left_on, right_on=right_on, suffixes=('', suffix),
                     indicator=indicator)
    if how == 'left':
        out = _lvx_dd_sort(out, [_LVX_LPOS, _LVX_RPOS], [True, True], positions=False)
    elif how == 'right':
        out = _lvx_dd_sort(out, [_LVX_RPOS, _LVX_LPOS], [True, True], positions=False)
    else:
        # pandas lists the keys in the order they first appear on the left
        # (then, for an outer join, the right's other keys), each key's rows
        # in left then right order.
        key = '__lvx_key'
        first_l, first_r = '__lvx_first_l', '__lvx_first_r'

        def keyed(p):
            p = p.copy()
            k = p[left_on] if left_on == right_on else p[left_on].where(p[_LVX_LPOS].notna(), p[right_on])
            p[key] = k
            return p

        def ranked(p):
            p = p.copy()
            g = p.groupby(key, dropna=False, sort=False)
            p[first_l] = g[_LVX_LPOS].transform('min')
            p[first_r] = g[_LVX_RPOS].transform('min')
            return p

        out = out.map_partitions(keyed)
        out = out.shuffle(on=key).map_partitions(ranked)
        out = _lvx_dd_sort(out, [first_l, first_r, _LVX_LPOS, _LVX_RPOS], [True] * 4, positions=False)
        out = out.drop(columns=[key, first_l, first_r])
    return out.drop(columns=[_LVX_LPOS, _LVX_RPOS])
)PY";

QString file_format(const QString& path)
{
    switch (file_format_from_path(path)) {
    case FileFormat::CSV: return QStringLiteral("csv");
    case FileFormat::PARQUET: return QStringLiteral("parquet");
    default: break;
    }
    throw UserError(QStringLiteral("Generated code reads and writes CSV and parquet files only, not '%1'")
                        .arg(QFileInfo(path).fileName()));
}

struct StepCode {
    int number = 0;    // the step's position in the step list (the load is 0)
    QString name;      // the function's name
    QString body;      // "def name(df):\n    ...\n"
    bool row_local = false;
    // Dask: the function takes and gives a Dask frame itself.
    bool dask_native = false;
};

// What the generated code needs to know about the files it reads and writes.
struct Files {
    QJsonObject conn; // key -> {"path", "format", ...}
};

class Writer {
public:
    explicit Writer(const CodeGenRequest& r) : _r(r)
    {
        if (!ENGINES.contains(r.engine))
            throw UserError(QStringLiteral("Unknown engine %1").arg(r.engine));
        for (const QString& t : r.template_list)
            if (!TEMPLATES.contains(t))
                throw UserError(QStringLiteral("Unknown template %1").arg(t));
        if (!is_py_identifier(r.worksheet_name))
            throw UserError(QStringLiteral("The worksheet name '%1' cannot name generated code").arg(r.worksheet_name));
        _columns = r.known_columns;
        build_steps();
    }

    QString prelude() const
    {
        QString p = QString::fromUtf8(PRELUDE).replace(QStringLiteral("%IMPORTS%"), engine_imports(_r.engine));
        if (is_plain_dask(_r.engine))
            p += QString::fromUtf8(DASK_PRELUDE);
        else if (is_dask(_r.engine))
            p += QString::fromUtf8(DASK_CUDF_PRELUDE);
        return p;
    }

    // The connection settings: inline, or read from the connections file.
    QString settings() const
    {
        QString s;
        if (_r.save_conn_in_files) {
            s += QStringLiteral("with open(os.path.join(_lvx_here(), %1), encoding='utf-8') as _f:\n"
                                "    CONNECTIONS = json.load(_f)\n")
                     .arg(py_str(conn_file_name()));
        } else {
            s += QStringLiteral("CONNECTIONS = json.loads(%1)\n")
                     .arg(py_str(QString::fromUtf8(QJsonDocument(_files.conn).toJson(QJsonDocument::Compact))));
        }
        if (has_credentials())
            s += QStringLiteral("with open(os.path.join(_lvx_here(), %1), encoding='utf-8') as _f:\n"
                                "    for _k, _v in json.load(_f).items():\n"
                                "        os.environ.setdefault(_k, _v)\n")
                     .arg(py_str(credentials_file_name()));
        return s;
    }

    QString load_code() const
    {
        QString read = QStringLiteral("_lvx_read(CONNECTIONS['source']['path'], CONNECTIONS['source']['format'], "
                                      "CONNECTIONS['source'].get('sampling'), CONNECTIONS['source'].get('size'))");
        if (is_plain_dask(_r.engine))
            read.replace(0, int(qstrlen("_lvx_read")), QStringLiteral("_lvx_dd_read"));
        else if (is_dask(_r.engine))
            read = QStringLiteral("dd.from_pandas(%1, npartitions=1)").arg(read);
        return QStringLiteral("def load_source():\n    return %1\n").arg(read);
    }

    QString save_code() const
    {
        QString body = QStringLiteral("def save_result(df):\n");
        if (is_plain_dask(_r.engine))
            body += QStringLiteral("    df = _lvx_dd_compute(df).reset_index(drop=True)\n");
        else if (is_dask(_r.engine))
            body += QStringLiteral("    df = df.compute().reset_index(drop=True)\n");
        if (_files.conn.contains(QStringLiteral("target")))
            body += QStringLiteral("    _lvx_write(df, CONNECTIONS['target']['path'], CONNECTIONS['target']['format'])\n");
        body += QStringLiteral("    return df\n");
        return body;
    }

    // The statement that applies step i to `df`.
    QString apply(const StepCode& s) const
    {
        if (!is_dask(_r.engine) || s.dask_native)
            return QStringLiteral("df = %1(df)").arg(s.name);
        return QStringLiteral("df = %1(df, %2)")
            .arg(s.row_local ? QStringLiteral("_lvx_by_partition") : QStringLiteral("_lvx_whole"), s.name);
    }

    const std::vector<StepCode>& steps() const { return _steps; }
    const CodeGenRequest& request() const { return _r; }

    QString base_name() const { return CodeGenerator::library_module(_r.export_name, _r.worksheet_name, _r.engine); }
    QString conn_file_name() const { return base_name() + QStringLiteral("_connections.json"); }
    QString credentials_file_name() const { return base_name() + QStringLiteral("_credentials.json"); }
    bool has_credentials() const
    {
        return _r.save_cloud_credentials && _r.params.contains(QStringLiteral("access_key_id")) &&
               _r.params.contains(QStringLiteral("secret_access_key"));
    }
    QByteArray conn_file() const { return QJsonDocument(_files.conn).toJson(); }
    QByteArray credentials_file() const
    {
        QJsonObject o;
        o.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), _r.params.value(QStringLiteral("access_key_id")));
        o.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), _r.params.value(QStringLiteral("secret_access_key")));
        if (_r.params.contains(QStringLiteral("region_name")))
            o.insert(QStringLiteral("AWS_DEFAULT_REGION"), _r.params.value(QStringLiteral("region_name")));
        return QJsonDocument(o).toJson();
    }

    // A few lines about where the code came from (no secrets).
    QString header_comment() const
    {
        QString h = QStringLiteral("# Generated by Lumivorex AI: worksheet %1, engine %2.\n")
                        .arg(py_str(_r.worksheet_name), _r.engine);
        if (!_r.app_user_name.isEmpty())
            h += QStringLiteral("# Exported by %1.\n").arg(py_str(_r.app_user_name));
        for (const char* key : {"region_name", "instance_type"})
            if (_r.params.contains(QLatin1String(key)))
                h += QStringLiteral("# Node %1: %2\n")
                         .arg(QLatin1String(key), py_str(_r.params.value(QLatin1String(key)).toVariant().toString()));
        return h;
    }

private:
    QString path_of(const ConnConfPtr& conf) const
    {
        if (!conf)
            throw UserError(QStringLiteral("A step names no data source"));
        if (conf->conn_type() != LVXConn::LOCAL_FILE && conf->conn_type() != LVXConn::NODE_FILE)
            throw UserError(QStringLiteral("Generated code reads files only; %1 cannot be read by it yet")
                                .arg(conf->friendly_desc()));
        return _r.file_path ? _r.file_path(conf) : conf->file_path;
    }

    QJsonObject file_entry(const ConnConfPtr& conf, bool with_sampling) const
    {
        const QString path = path_of(conf);
        QJsonObject o;
        o.insert(QStringLiteral("path"), path);
        o.insert(QStringLiteral("format"), file_format(path));
        if (with_sampling && conf->sample_size && *conf->sample_size > 0 &&
            conf->sampling_method.compare(QLatin1String("All"), Qt::CaseInsensitive) != 0 &&
            !conf->sampling_method.isEmpty()) {
            QString method = conf->sampling_method.toLower();
            method[0] = method[0].toUpper();
            o.insert(QStringLiteral("sampling"), method);
            o.insert(QStringLiteral("size"), double(*conf->sample_size));
        }
        return o;
    }

    void add_column(const QString& name)
    {
        if (!name.isEmpty() && !_columns.contains(name))
            _columns << name;
    }

    void build_steps()
    {
        const StepList& steps = _r.step_list;
        if (steps.empty() || !is_load_step(steps.front()->step_type))
            throw UserError(QStringLiteral("The worksheet has no load step: there is nothing to generate code for"));
        _files.conn.insert(QStringLiteral("source"),
                           file_entry(steps.front()->step_params.value(StepParam::CONN_CONF).to_conn_conf(), true));
        if (_r.export_data_step)
            _files.conn.insert(QStringLiteral("target"),
                               file_entry(_r.export_data_step->step_params.value(StepParam::CONN_CONF).to_conn_conf(),
                                          false));
        int joins = 0;
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const Step& step = *steps[i];
            if (step.step_type == StepType::SAVE || step.step_type == StepType::LOAD)
                continue;
            StepCode s;
            s.number = int(i);
            s.name = QStringLiteral("step_%1_%2").arg(i).arg(enum_name(step.step_type).toLower());
            s.body = QStringLiteral("def %1(df):\n").arg(s.name);
            s.body += QStringLiteral("    # %1\n").arg(py_str(step.get_friendly_name()));
            QString expr;
            try {
                expr = step_expr(step, &s, &joins);
            } catch (const UserError& e) {
                // Named, so the user knows which of the steps it is.
                throw UserError(QStringLiteral("Step %1 (%2): %3")
                                    .arg(i)
                                    .arg(step.get_friendly_name(), QString::fromUtf8(e.what())));
            }
            s.body += QStringLiteral("    return %1\n").arg(expr);
            _steps.push_back(s);
        }
    }

    QString param_text(const Step& step, StepParam p) const { return py_str(step.step_params.value(p).to_text()); }

    QString step_expr(const Step& step, StepCode* code, int* joins)
    {
        const StepParams& p = step.step_params;
        bool* row_local = &code->row_local;
        // The name of a helper, in its Dask form on Dask.
        const bool dask = is_plain_dask(_r.engine);
        auto helper = [&](const char* name) {
            code->dask_native = dask;
            return QString::fromLatin1(name).replace(QLatin1String("_lvx_"), dask ? QLatin1String("_lvx_dd_") : QLatin1String("_lvx_"));
        };
        switch (step.step_type) {
        case StepType::DELETE_COLUMNS:
            *row_local = true;
            return QStringLiteral("df.drop(columns=%1)").arg(py_str_list(p.value(StepParam::COLUMN_LIST).to_text_list()));
        case StepType::RENAME_COLUMN:
            *row_local = true;
            add_column(p.value(StepParam::TO_COLUMN_NAME).to_text());
            return QStringLiteral("df.rename(columns={%1: %2})")
                .arg(param_text(step, StepParam::FROM_COLUMN_NAME), param_text(step, StepParam::TO_COLUMN_NAME));
        case StepType::SORT: {
            const QStringList cols = p.value(StepParam::COLUMN_LIST).to_text_list();
            std::vector<bool> asc = p.value(StepParam::ASCENDING_LIST).to_bool_list();
            if (asc.empty())
                asc.assign(std::size_t(cols.size()), true);
            return QStringLiteral("%1(df, %2, %3)")
                .arg(helper("_lvx_sort"), py_str_list(cols), py_value(StepValue(asc)));
        }
        case StepType::RUN_FILTER:
            *row_local = true;
            return QStringLiteral("_lvx_filter(df, %1)")
                .arg(PyExpr::filter(p.value(StepParam::FILTER_EXPRESSION).to_text(), _columns));
        case StepType::RUN_FORMULA: {
            if (!p.value(StepParam::UDF_DEF_CODE_LIST).to_text_list().isEmpty())
                throw UserError(QStringLiteral("Formulas with user-defined functions cannot be exported as code yet"));
            const QString name = p.value(StepParam::NEW_COLUMN_NAME).to_text();
            const QString expr = PyExpr::formula(p.value(StepParam::FORMULA_EXPRESSION).to_text(), _columns);
            add_column(name);
            // Statistics functions read the whole column.
            *row_local = !QRegularExpression(QStringLiteral("_lvx_fn\\.(SUM|MEAN|MEDIAN|MIN|MAX|COUNT|STD|VAR)\\("))
                              .match(expr)
                              .hasMatch();
            return QStringLiteral("_lvx_formula(df, %1, %2)").arg(py_str(name), expr);
        }
        case StepType::UPDATE_VALUES:
            *row_local = true;
            return QStringLiteral("_lvx_update_values(df, %1, %2, %3)")
                .arg(param_text(step, StepParam::COLUMN_NAME), py_value(p.value(StepParam::OLD_VALUE)),
                     py_value(p.value(StepParam::NEW_VALUE)));
        case StepType::ONE_HOT:
            return QStringLiteral("%1(df, %2, %3)")
                .arg(helper("_lvx_one_hot"), param_text(step, StepParam::COLUMN_NAME),
                     param_text(step, StepParam::COLUMN_PREFIX));
        case StepType::GROUP_BY: {
            QStringList aggs;
            const TextListDict dict = p.value(StepParam::GROUP_BY_AGG_DICT).to_text_list_dict();
            for (const auto& [col, codes] : dict.items()) {
                aggs << QStringLiteral("(%1, %2)").arg(py_str(col), py_str_list(codes));
                for (const QString& c : codes)
                    add_column(col + QLatin1Char('_') + c);
            }
            return QStringLiteral("%1(df, %2, [%3])")
                .arg(helper("_lvx_group_by"), py_str_list(p.value(StepParam::COLUMN_LIST).to_text_list()), aggs.join(QStringLiteral(", ")));
        }
        case StepType::HANDLE_MISSING: {
            const QString technique = p.value(StepParam::HANDLE_MISSING_TECHNIQUE).to_text().trimmed().toLower();
            if (technique == QLatin1String("polynomial"))
                throw UserError(QStringLiteral("Filling missing values by polynomial interpolation cannot be "
                                               "exported as code yet"));
            const StepValue custom = p.value(StepParam::HANDLE_MISSING_CUSTOM_VALUE);
            return QStringLiteral("%1(df, %2, %3, %4)")
                .arg(helper("_lvx_handle_missing"), py_str_list(p.value(StepParam::COLUMN_LIST).to_text_list()), py_str(technique),
                     custom.kind() == StepValue::Kind::TEXT ? py_str(custom.to_text())
                                                            : py_str(custom.is_null() ? QString() : custom.display_text()));
        }
        case StepType::JOIN: {
            if (dask && p.value(StepParam::JOIN_TECHNIQUE).to_text() == QLatin1String("cross"))
                throw UserError(QStringLiteral("a cross join has no Dask form"));
            const QString key = QStringLiteral("join_%1").arg(++*joins);
            _files.conn.insert(key, file_entry(p.value(StepParam::CONN_CONF).to_conn_conf(), false));
            return QStringLiteral("%7(df, %8(CONNECTIONS[%1]['path'], CONNECTIONS[%1]['format']), "
                                  "%2, %3, %4, %5, %6)")
                .arg(py_str(key), param_text(step, StepParam::JOIN_TECHNIQUE),
                     param_text(step, StepParam::LEFT_KEY_COLUMN_NAME), param_text(step, StepParam::RIGHT_KEY_COLUMN_NAME),
                     param_text(step, StepParam::JOIN_SUFFIX_FOR_OVERLAP),
                     p.value(StepParam::JOIN_SUMMARY_COLUMN).to_bool() ? QStringLiteral("True") : QStringLiteral("False"),
                     helper("_lvx_join"), helper("_lvx_read"));
        }
        case StepType::RUN_CODE: {
            const QString code = code_step_code(step);
            const QString method = Step::get_method_name_in_code(code);
            if (!Step::is_valid_method_name(method))
                throw UserError(QStringLiteral("The custom code defines no data processing function"));
            return QStringLiteral("_lvx_run_code(%1, %2, df)").arg(py_str(code), py_str(method));
        }
        default: break;
        }
        throw UserError(QStringLiteral("%1 steps cannot be exported as code yet").arg(enum_name(step.step_type)));
    }

    const CodeGenRequest& _r;
    QStringList _columns;
    std::vector<StepCode> _steps;
    Files _files;
};

void write_file(const QString& path, const QByteArray& data, bool secret, QStringList* written)
{
    QFile f(path);
    if (f.exists() && !f.remove())
        throw UserError(QStringLiteral("Could not replace %1").arg(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw UserError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    if (secret && !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw UserError(QStringLiteral("Could not restrict the permissions of %1").arg(path));
    if (f.write(data) != data.size() || !f.flush())
        throw UserError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    f.close();
    written->append(QFileInfo(path).absoluteFilePath());
}

QJsonArray source_lines(const QString& text)
{
    QJsonArray lines;
    const QStringList parts = text.split(QLatin1Char('\n'));
    for (int i = 0; i < parts.size(); ++i) {
        if (i == parts.size() - 1 && parts[i].isEmpty())
            break;
        lines.append(i < parts.size() - 1 ? parts[i] + QLatin1Char('\n') : parts[i]);
    }
    return lines;
}

QJsonObject code_cell(const QString& text)
{
    QJsonObject c;
    c.insert(QStringLiteral("cell_type"), QStringLiteral("code"));
    c.insert(QStringLiteral("execution_count"), QJsonValue::Null);
    c.insert(QStringLiteral("metadata"), QJsonObject());
    c.insert(QStringLiteral("outputs"), QJsonArray());
    c.insert(QStringLiteral("source"), source_lines(text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text));
    return c;
}

QJsonObject markdown_cell(const QString& text)
{
    QJsonObject c;
    c.insert(QStringLiteral("cell_type"), QStringLiteral("markdown"));
    c.insert(QStringLiteral("metadata"), QJsonObject());
    c.insert(QStringLiteral("source"), source_lines(text));
    return c;
}

// Markdown text that shows `text` literally.
QString markdown_escaped(const QString& text)
{
    QString out;
    for (const QChar ch : text) {
        if (QStringLiteral("\\`*_{}[]()#+-.!<>|").contains(ch))
            out += QLatin1Char('\\');
        out += ch == QLatin1Char('\n') ? QLatin1Char(' ') : ch;
    }
    return out;
}

QByteArray notebook(const Writer& w)
{
    const CodeGenRequest& r = w.request();
    QJsonArray cells;
    cells.append(markdown_cell(QStringLiteral("# Worksheet %1\n\nEngine: %2. Generated by Lumivorex AI.")
                                   .arg(markdown_escaped(r.worksheet_name), r.engine)));
    cells.append(code_cell(w.header_comment() + w.prelude()));
    cells.append(code_cell(w.settings()));
    cells.append(code_cell(w.load_code() + QStringLiteral("\n\ndf = load_source()\n")));
    for (const StepCode& s : w.steps())
        cells.append(code_cell(s.body + QStringLiteral("\n\n") + w.apply(s) + QLatin1Char('\n')));
    cells.append(code_cell(w.save_code() + QStringLiteral("\n\ndf = save_result(df)\n")));
    QJsonObject kernel;
    kernel.insert(QStringLiteral("display_name"), QStringLiteral("Python 3"));
    kernel.insert(QStringLiteral("language"), QStringLiteral("python"));
    kernel.insert(QStringLiteral("name"), QStringLiteral("python3"));
    QJsonObject lang;
    lang.insert(QStringLiteral("name"), QStringLiteral("python"));
    QJsonObject meta;
    meta.insert(QStringLiteral("kernelspec"), kernel);
    meta.insert(QStringLiteral("language_info"), lang);
    QJsonObject nb;
    nb.insert(QStringLiteral("cells"), cells);
    nb.insert(QStringLiteral("metadata"), meta);
    nb.insert(QStringLiteral("nbformat"), 4);
    nb.insert(QStringLiteral("nbformat_minor"), 5);
    // Cell ids (nbformat 4.5).
    QJsonArray with_ids;
    int i = 0;
    for (const QJsonValue& c : cells) {
        QJsonObject o = c.toObject();
        o.insert(QStringLiteral("id"), QStringLiteral("cell-%1").arg(++i));
        with_ids.append(o);
    }
    nb.insert(QStringLiteral("cells"), with_ids);
    return QJsonDocument(nb).toJson();
}

QByteArray library(const Writer& w)
{
    QString code = w.header_comment() + w.prelude() + QStringLiteral("\n\n") + w.settings() + QStringLiteral("\n\n") +
                   w.load_code();
    QStringList calls;
    for (const StepCode& s : w.steps()) {
        code += QStringLiteral("\n\n") + s.body;
        calls << QStringLiteral("    ") + w.apply(s);
    }
    code += QStringLiteral("\n\n") + w.save_code();
    if (is_plain_dask(w.request().engine)) {
        // The frame before it is saved, from a given step on: what the node's
        // Dask engine runs.
        code += QStringLiteral("\n\ndef build(df=None, first_step=1):\n    if df is None:\n        df = load_source()\n");
        for (const StepCode& s : w.steps())
            code += QStringLiteral("    if first_step <= %1:\n        %2\n").arg(s.number).arg(w.apply(s));
        code += QStringLiteral("    return df\n\n\ndef run():\n    return save_result(build())\n");
    } else {
        code += QStringLiteral("\n\ndef run():\n    df = load_source()\n");
        for (const QString& c : calls)
            code += c + QLatin1Char('\n');
        code += QStringLiteral("    return save_result(df)\n");
    }
    code += QStringLiteral("\n\nif __name__ == '__main__':\n    run()\n");
    return code.toUtf8();
}

QByteArray dag_module(const CodeGenRequest& r)
{
    QStringList names;
    const QString flow = r.dag_flow.trimmed().isEmpty()
                             ? QString()
                             : CodeGenerator::flow_expression(r.dag_flow, QStringLiteral("t_"), &names);
    if (names.isEmpty())
        names << r.worksheet_name;
    QString code = QStringLiteral("# Generated by Lumivorex AI: workflow %1, engine %2.\n"
                                  "import datetime\nimport importlib\nimport os\nimport sys\n\n"
                                  "from airflow import DAG\n"
                                  "from airflow.operators.python import PythonOperator\n\n"
                                  "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\n\n\n"
                                  "def _run_library(module):\n"
                                  "    importlib.import_module(module).run()\n\n\n"
                                  "with DAG(dag_id=%1, start_date=datetime.datetime(2024, 1, 1), schedule=None, "
                                  "catchup=False) as dag:\n")
                       .arg(py_str(r.export_name), r.engine);
    for (const QString& n : names)
        code += QStringLiteral("    t_%1 = PythonOperator(task_id=%2, python_callable=_run_library, op_args=[%3])\n")
                    .arg(n, py_str(n), py_str(CodeGenerator::library_module(r.export_name, n, r.engine)));
    if (!flow.isEmpty())
        code += QStringLiteral("    ") + flow + QLatin1Char('\n');
    return code.toUtf8();
}

} // namespace

QString CodeGenerator::library_code(const CodeGenRequest& request)
{
    CodeGenRequest r = request;
    r.export_name = safe_export_name(r.export_name, r.worksheet_name);
    return QString::fromUtf8(library(Writer(r)));
}

QString CodeGenerator::library_module(const QString& export_name, const QString& worksheet_name, const QString& engine)
{
    return export_name + QLatin1Char('_') + worksheet_name + QLatin1Char('_') + engine.toLower();
}

QString CodeGenerator::safe_export_name(const QString& name, const QString& fallback)
{
    QString out;
    for (const QChar ch : name) {
        if (ch == QLatin1Char('*'))
            continue;
        const ushort u = ch.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        out += keep ? ch : QLatin1Char('_');
    }
    if (out.isEmpty())
        return fallback;
    if (out.front().isDigit() || Step::python_keywords().contains(out))
        out.prepend(QStringLiteral("export_"));
    return out;
}

QString CodeGenerator::flow_expression(const QString& dag_flow, const QString& prefix, QStringList* names)
{
    static const QRegularExpression token(QStringLiteral("\\s*(>>|\\[|\\]|,|[A-Za-z_][A-Za-z0-9_]*)"));
    QString out;
    int pos = 0;
    int depth = 0;
    const QString text = dag_flow.trimmed();
    while (pos < text.size()) {
        const QRegularExpressionMatch m = token.match(text, pos, QRegularExpression::NormalMatch,
                                                      QRegularExpression::AnchoredMatchOption);
        if (!m.hasMatch())
            throw UserError(QStringLiteral("The dependency flow cannot be read at '%1'").arg(text.mid(pos, 20)));
        const QString t = m.captured(1);
        pos = m.capturedEnd();
        if (t == QLatin1String(">>"))
            out += QStringLiteral(" >> ");
        else if (t == QLatin1String(","))
            out += QStringLiteral(", ");
        else if (t == QLatin1String("[")) {
            ++depth;
            out += t;
        } else if (t == QLatin1String("]")) {
            if (--depth < 0)
                throw UserError(QStringLiteral("The dependency flow has an unmatched ']'"));
            out += t;
        } else {
            if (!is_py_identifier(t))
                throw UserError(QStringLiteral("The dependency flow names '%1', which cannot name a task").arg(t));
            if (names && !names->contains(t))
                names->append(t);
            out += prefix + t;
        }
    }
    if (depth != 0)
        throw UserError(QStringLiteral("The dependency flow has an unmatched '['"));
    return out;
}

QStringList CodeGenerator::generate(const CodeGenRequest& request, const QString& out_dir)
{
    CodeGenRequest r = request;
    r.export_name = safe_export_name(r.export_name, r.worksheet_name);
    const Writer w(r);
    if (!QDir().mkpath(out_dir))
        throw UserError(QStringLiteral("Could not create the folder %1").arg(out_dir));
    const QDir dir(out_dir);
    QStringList written;
    const QString base = w.base_name();
    if (r.save_conn_in_files)
        write_file(dir.filePath(w.conn_file_name()), w.conn_file(), true, &written);
    if (w.has_credentials())
        write_file(dir.filePath(w.credentials_file_name()), w.credentials_file(), true, &written);
    if (r.template_list.contains(QLatin1String("JUPYTER")))
        write_file(dir.filePath(base + QStringLiteral(".ipynb")), notebook(w), false, &written);
    if (r.template_list.contains(QLatin1String("PYTHON_LIB")) || r.template_list.contains(QLatin1String("AIRFLOW")))
        write_file(dir.filePath(base + QStringLiteral(".py")), library(w), false, &written);
    if (r.template_list.contains(QLatin1String("AIRFLOW"))) {
        // The workflow belongs to the worksheet the flow ends in.
        QStringList names;
        if (!r.dag_flow.trimmed().isEmpty())
            flow_expression(r.dag_flow, {}, &names);
        if (names.isEmpty() || names.last() == r.worksheet_name)
            write_file(dir.filePath(r.export_name + QStringLiteral("_dag.py")), dag_module(r), false, &written);
    }
    return written;
}

} // namespace lumivorexcore::codegen
