# Where the answer of a user-defined function called with whole columns of
# n rows goes, as pandas places it in `df['new'] = f(df['x'])`. One text for
# the worker and for exported code: both append it to their own source. `pd`
# and `np` are the modules the caller works with.


def _lvx_udf_column(value, n, pd):
    """pandas' column of n rows for `value`: a scalar in every row, values
    by position, or a Series by its index (the rows it lacks missing)."""
    frame = pd.DataFrame(index=pd.RangeIndex(n))
    frame['v'] = value
    return frame['v']


def _lvx_aligned(r, n, name, pd, np):
    """The Series `r` over the rows 0 .. n-1, placed by its index. An index
    naming a row twice (pandas refuses it) or labels that are no row (whose
    values pandas would drop) are refused."""
    index = r.index
    if isinstance(index, pd.RangeIndex) and index.equals(pd.RangeIndex(n)):
        return r
    if not index.is_unique:
        raise ValueError('The function %s returned a Series whose index names a row more than once: '
                         'its values cannot be placed' % name)
    rows = len(index) == 0 or (
        (pd.api.types.is_integer_dtype(index.dtype) or pd.api.types.is_float_dtype(index.dtype))
        and bool(index.isin(np.arange(n)).all()))
    if not rows:
        raise ValueError('The function %s returned a Series whose index holds labels other than the rows it was '
                         'given (0 to %d): their values have no row to go to' % (name, n - 1))
    return _lvx_udf_column(r, n, pd)


def _lvx_udf_answer(r, n, name, pd, np):
    """How the answer `r` of a call with whole columns of n rows is placed:
    ('rows', values of the n rows in order: a Series indexed 0 .. n-1 or a
    1-D array), ('scalar', the value every row gets), or None for another
    list-like answer (a frame, a set, a dictionary, a 2-D array): the
    function is then called row by row."""
    if isinstance(r, pd.Series):
        return 'rows', _lvx_aligned(r, n, name, pd, np)
    if isinstance(r, np.ndarray) and r.ndim == 0:
        return 'scalar', r[()]
    arrays = (np.ndarray, pd.Index, pd.api.extensions.ExtensionArray)
    if isinstance(r, arrays + (list, tuple, range)):
        if isinstance(r, arrays) and r.ndim != 1:
            return None
        if len(r) != n:
            raise ValueError('The function %s returned %d values for %d rows: a list, tuple or array is placed '
                             'by position, one value a row' % (name, len(r), n))
        return 'rows', r if isinstance(r, arrays) else _lvx_udf_column(list(r), n, pd)
    if pd.api.types.is_list_like(r):
        return None
    return 'scalar', r
