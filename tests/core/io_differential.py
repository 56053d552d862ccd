"""Seeded JSON files and workbooks, each with the frame pandas reads from it.

  io_differential.py OUT_DIR SEED COUNT
      writes the files of seeds [SEED, SEED + COUNT) into OUT_DIR and prints
      one JSON object: {"cases": [{"seed", "file", "kind", "pandas"}...]},
      "pandas" being the frame as the oracle's _dump gives it (or
      {"error": text}), and "names" the tabs the load message names where
      tabs without cells are passed over, and "sql" the statement that
      writes a parquet file (this Python has no parquet library: "pandas" is
      the frame read_parquet makes of it, built here). Runs after the
      oracle's Python, which defines _dump.
"""
import json, math, os, random, re, struct, subprocess, sys, datetime, zipfile
import numpy as np, pandas as pd, openpyxl, openpyxl.chart, openpyxl.styles
from openpyxl.utils.datetime import CALENDAR_MAC_1904
out_dir, base_seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
WORDS = ['alpha', 'Beta', 'x y', 'caf\u00e9', '\u65e5\u672c', 'say "hi"', 'back\\slash', 'a,b', 'line\nbreak', '', ' lead', 'trail ',
         '12', '1.5', 'True', '2021-01-02', 'NA', 'null', '-', '_x0041_']
def column(rng, kind, n, missing):
    vals = []
    for i in range(n):
        if missing and rng.random() < 0.25:
            vals.append(None)
        elif kind == 'int':
            vals.append(rng.choice([rng.randint(-1000, 1000), rng.randint(-2**40, 2**40), 0]))
        elif kind == 'float':
            vals.append(rng.choice([round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)), rng.random(), -0.5, 1e-7, 2.0]))
        elif kind == 'bool':
            vals.append(rng.random() < 0.5)
        elif kind == 'numtext':
            vals.append(rng.choice(['12', ' 7', '-3', '+4', '1.5', '1e3', '007', '2.', '-0.25']))
        elif kind == 'datetext':
            vals.append('%04d-%02d-%02d' % (rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28))
                        + rng.choice(['', ' 12:34:56', 'T01:02:03']))
        elif kind == 'date':
            vals.append(datetime.datetime(rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28),
                                          rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)))
        elif kind == 'time':
            vals.append(datetime.time(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)))
        elif kind == 'error':
            vals.append(rng.choice(['#DIV/0!', '#N/A', '#VALUE!', rng.randint(1, 9)]))
        elif kind == 'mixed':
            vals.append(rng.choice([rng.randint(-5, 5), 'two', '', True, False, 1.5, 'n/a', 'True']))
        elif kind == 'nested':
            vals.append(rng.choice([{'a': rng.randint(0, 9), 'b': 'x y'}, [1, 'y'], [], {'k': [1, {'z': None}]},
                                    {'q': 'say "hi"'}]))
        else:
            vals.append(rng.choice(WORDS))
    return vals
def frame(rng, kinds, n):
    names, cols = [], {}
    for k in kinds:
        name = rng.choice(['id', 'Name', 'name', 'value', 'v', 'Total', 'total', 'col', 'z']) + str(len(names))
        if rng.random() < 0.2 and names:  # a name differing from an earlier one only in case
            other = rng.choice(names)
            swapped = other.swapcase()
            if swapped != other and swapped not in names:
                name = swapped
        names.append(name)
        cols[name] = column(rng, k, n, rng.random() < 0.4)
    return names, cols
def nested_as_json(df):
    # Nested values as compact JSON text, as the engine shows them.
    return df.applymap(lambda v: json.dumps(v, separators=(',', ':'), ensure_ascii=False)
                       if isinstance(v, (dict, list)) else v)
def numbered(df):
    # Names given twice numbered as read_csv numbers them ('a', 'a.1').
    names, counts = list(df.columns), {}
    for i, col in enumerate(list(names)):
        old, cur = col, counts.get(col, 0)
        while cur > 0:
            counts[old] = cur + 1
            col = '%s.%d' % (old, cur)
            cur = cur + 1 if col in names else counts.get(col, 0)
        names[i], counts[col] = col, cur + 1
    df.columns = names
    return df
def read_json(path, **kw):
    df = pd.read_json(path, dtype=False, convert_dates=False, precise_float=True, **kw)
    if kw.get('orient') == 'table':
        # The index its schema names is a column, as the other layouts' rows are.
        with open(path, encoding='utf-8') as f:
            if 'primaryKey' in json.load(f)['schema']:
                df = df.reset_index()
    elif not df.index.equals(pd.RangeIndex(len(df))):
        # Row labels other than the rows' positions are a column.
        df = df.reset_index()
    return nested_as_json(numbered(df))
def labelled(rng, df, kind):
    # The frame with row labels of its own, in no order: text, or integers
    # beside a column named "index" (made "level_0" by reset_index).
    n = len(df)
    if kind == 'text':
        labels = ['r%d' % i for i in rng.sample(range(3 * n), n)]
    else:
        labels = rng.sample(range(-50, 1000), n)
        df = df.rename(columns={df.columns[0]: 'index'})
    return df.set_axis(labels, axis=0)
def table_of_index_column(df, path, indent):
    # A table of a frame holding a column "index": pandas names its index
    # "index" in the schema and "level_0" in the records, and cannot read it
    # back; the frame it was written from, as pandas reads it under other names.
    src = df.rename(columns={df.columns[0]: 'index'})
    src.to_json(path, orient='table', indent=indent)
    other = path + '.renamed.json'
    src.rename(columns={'index': 'index_'}).to_json(other, orient='table', indent=indent)
    back = pd.read_json(other, orient='table', dtype=False, convert_dates=False, precise_float=True)
    back = back.reset_index().rename(columns={'index': 'level_0', 'index_': 'index'})
    return nested_as_json(numbered(back))
def parquet_case(rng, n, path):
    # Dates (years pandas' datetime64[ns] cannot hold among them), times in
    # UTC written in several zones, times without a zone: the statement that
    # writes them and the frame read_parquet gives, its times in UTC held as
    # UTC times, as the engine holds them.
    rows, dates, utc, naive = [], [], [], []
    for i in range(n):
        d = None if i and rng.random() < 0.2 else datetime.date(rng.choice([rng.randint(1, 1676), rng.randint(1678, 2261),
                                                                              rng.randint(2263, 9999)]),
                                                                 rng.randint(1, 12), rng.randint(1, 28))
        t = None if i and rng.random() < 0.2 else datetime.datetime(rng.randint(1678, 2261), rng.randint(1, 12),
                                                                     rng.randint(1, 28), rng.randint(0, 23),
                                                                     rng.randint(0, 59), rng.randint(0, 59),
                                                                     rng.choice([0, 250000, rng.randint(0, 999999)]))
        offset = rng.choice([0, 0, 2, -5, 9])
        u = None if i and rng.random() < 0.2 else datetime.datetime(2021, rng.randint(1, 12), rng.randint(1, 28),
                                                                     rng.randint(0, 23), rng.randint(0, 59))
        dates.append(d)
        naive.append(t)
        utc.append(u)
        local = u + datetime.timedelta(hours=offset) if u else None
        rows.append('(%d, %s, %s, %s)' % (
            i, "CAST(NULL AS DATE)" if d is None else "DATE '%s'" % d.isoformat(),
            "CAST(NULL AS TIMESTAMPTZ)" if u is None else "TIMESTAMPTZ '%s%+03d'" % (local.isoformat(' '), offset),
            "CAST(NULL AS TIMESTAMP)" if t is None else "TIMESTAMP '%s'" % t.isoformat(' ')))
    sql = "COPY (SELECT * FROM (VALUES %s) t(i, day, in_utc, naive)) TO '%s' (FORMAT parquet)" % (
        ', '.join(rows), path.replace("'", "''"))
    df = pd.DataFrame({'i': pd.Series(range(n), dtype='int32'), 'day': pd.Series(dates, dtype=object),
                       'in_utc': pd.to_datetime(pd.Series(utc), utc=True), 'naive': pd.to_datetime(pd.Series(naive))})
    assert str(df['in_utc'].dtype) == 'datetime64[ns, UTC]'
    df['in_utc'] = df['in_utc'].dt.tz_convert(None)
    return sql, df
def with_extension(path, one_904):
    # workbook.xml as current spreadsheet programs write it: extension
    # elements of the same local names as the workbook's own, after them.
    tmp = path + '.tmp'
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, 'w', zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == 'xl/workbook.xml':
                text = data.decode('utf-8')
                ext = ('<extLst><ext uri="{79F54976-1DA5-4618-B147-4CDE4B953A38}" '
                       'xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main">'
                       '<x14:workbookPr defaultImageDpi="32767"/></ext>'
                       '<ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}" '
                       'xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main">'
                       '<x15:workbookPr chartTrackingRefBase="1"/></ext></extLst>')
                text = text.replace('</workbook>', ext + '</workbook>')
                data = text.encode('utf-8')
            dst.writestr(item, data)
    os.replace(tmp, path)
EXACT = [13.809359999999998, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 9007199254740994.0,
         0.1 + 0.2, 1.0000000000000002, -1234.5678901234567]
def exact_double(rng):
    # Doubles that need all their digits: edge values and random bit
    # patterns, none integral (pandas reads an integral cell as an int).
    if rng.random() < 0.4:
        return rng.choice(EXACT)
    while True:
        v = struct.unpack('<d', rng.getrandbits(64).to_bytes(8, 'little'))[0]
        if math.isfinite(v) and v != int(v):
            return v
def exact_numbers(path, col, values):
    # Number cells of column `col` (0-based) of the first sheet in the
    # shortest digits that read back as their double; openpyxl writes 16.
    letter = openpyxl.utils.get_column_letter(col + 1)
    tmp = path + '.tmp'
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, 'w', zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == 'xl/worksheets/sheet1.xml':
                text = data.decode('utf-8')
                for row, v in enumerate(values, start=2):
                    text, done = re.subn(r'(<c r="%s%d"[^>]*><v>)[^<]*(</v>)' % (letter, row),
                                         lambda m: m.group(1) + repr(v) + m.group(2), text)
                    assert done == 1
                data = text.encode('utf-8')
            dst.writestr(item, data)
    os.replace(tmp, path)
def dump_of(read):
    try:
        return _dump(read())
    except Exception as e:
        return {'error': repr(e)}
cases = []
csvs = []
for s in range(base_seed, base_seed + count):
    rng = random.Random(s)
    n = rng.randint(1, 40)
    kinds = [rng.choice(['int', 'float', 'bool', 'text', 'numtext', 'datetext', 'mixed', 'nested'])
             for _ in range(rng.randint(1, 6))]
    names, cols = frame(rng, kinds, n)
    # JSON: a frame of pandas' own kinds, in each layout, compact or indented.
    df = pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in cols.items()})
    df = df.infer_objects()
    indent = 2 if rng.random() < 0.5 else None
    for orient in ['records', 'columns', 'split', 'split names twice', 'table', 'table column named index', 'values',
                   'index', 'lines', 'lists']:
        src = df
        if orient == 'columns':
            src = labelled(rng, df, 'text')
        elif orient == 'split':
            src = labelled(rng, df, 'integers')
        elif orient == 'table column named index':
            path = os.path.join(out_dir, 'seed%d_table_index_column.json' % s)
            cases.append({'seed': s, 'file': path, 'kind': 'json ' + orient,
                          'pandas': dump_of(lambda p=path: table_of_index_column(df, p, indent))})
            continue
        elif orient == 'index':
            # Its outer keys become columns: a frame of one kind keeps each one of one kind.
            kind = rng.choice(['int', 'float', 'text'])
            src = pd.DataFrame({('c%d' % i): pd.Series(column(rng, kind, n, False), dtype=object) for i in range(len(names))}).infer_objects()
        elif orient == 'split names twice':
            # Some columns again, under the same names.
            src = pd.concat([df, df.iloc[:, :rng.randint(1, len(df.columns))]], axis=1)
        elif orient == 'table' and rng.random() < 0.4 and len(df.columns) > 1:
            # An index of its own, named in the schema's primaryKey.
            first = df[df.columns[0]]
            if first.map(lambda v: isinstance(v, (int, float, str))).all() and first.is_unique:
                src = df.set_index(df.columns[0])
        path = os.path.join(out_dir, 'seed%d_%s.%s' % (s, orient.replace(' ', '_'), 'jsonl' if orient == 'lines' else 'json'))
        if orient == 'lines':
            src.to_json(path, orient='records', lines=True)
            read = lambda p=path: read_json(p, lines=True)
        elif orient == 'lists':
            by_column = json.loads(src.to_json(orient='columns'))
            with open(path, 'w', encoding='utf-8') as f:
                json.dump({k: [v[str(i)] for i in range(n)] for k, v in by_column.items()}, f, indent=indent)
            read = lambda p=path: read_json(p)
        else:
            o = orient.split(' ')[0] if orient.startswith(('split', 'table')) else None
            src.to_json(path, orient=o or orient, indent=indent)
            read = lambda p=path, o=o: read_json(p, orient=o)
        cases.append({'seed': s, 'file': path, 'kind': 'json ' + orient, 'pandas': dump_of(read)})
    # One layout (by the seed) after a UTF-8 byte-order mark and in UTF-16
    # (little- or big-endian, with its mark or without), as pandas reads
    # them when told the encoding.
    orient = ['records', 'columns', 'split', 'values', 'lines'][s % 5]
    text = df.to_json(orient='records' if orient == 'lines' else orient, lines=orient == 'lines',
                      indent=None if orient == 'lines' else indent)
    utf16 = [('utf-16', b'', 'utf-16'), ('utf-16-be', b'', 'utf-16-be'), ('utf-16-be', b'\xfe\xff', 'utf-16'),
             ('utf-16-le', b'', 'utf-16-le')][s % 4]
    for kind, data, encoding in [('json byte-order mark', b'\xef\xbb\xbf' + text.encode('utf-8'), 'utf-8-sig'),
                                 ('json utf-16', utf16[1] + text.encode(utf16[0]), utf16[2])]:
        path = os.path.join(out_dir, 'seed%d_%s_%s.%s' % (s, kind.split(' ')[1], orient,
                                                          'jsonl' if orient == 'lines' else 'json'))
        with open(path, 'wb') as f:
            f.write(data)
        kw = {'lines': True} if orient == 'lines' else {'orient': orient}
        cases.append({'seed': s, 'file': path, 'kind': kind,
                      'pandas': dump_of(lambda p=path, kw=kw, e=encoding: read_json(p, encoding=e, **kw))})
    # JSON lines of records: keys each in few records, many keys, a key given twice.
    path = os.path.join(out_dir, 'seed%d_rare.jsonl' % s)
    with open(path, 'w') as f:
        for i in range(max(n, 12)):
            f.write(json.dumps({'k%d' % k: rng.randint(-9, 9) for k in range(12) if rng.random() < 0.08 or k == i % 12}) + '\n')
    cases.append({'seed': s, 'file': path, 'kind': 'json rare keys', 'pandas': dump_of(lambda p=path: read_json(p, lines=True))})
    # Rows of many keys (read in memory), columns of floats holding -0.0 among them.
    path = os.path.join(out_dir, 'seed%d_wide.jsonl' % s)
    with open(path, 'w') as f:
        for i in range(n):
            f.write(json.dumps({'key%d' % k: rng.choice([k * i, 'w%d' % k, 0.5]) if k % 7 == 0
                                else (-0.0 if i == 0 else rng.choice([-0.0, 0.0, -1.5, k * i])) if k % 7 == 3
                                else k * i for k in range(300)}) + '\n')
    cases.append({'seed': s, 'file': path, 'kind': 'json many keys', 'pandas': dump_of(lambda p=path: read_json(p, lines=True))})
    # Parquet dates and times in UTC.
    path = os.path.join(out_dir, 'seed%d_dates.parquet' % s)
    sql, expected = parquet_case(rng, n, path)
    cases.append({'seed': s, 'file': path, 'kind': 'parquet dates and times in UTC', 'sql': sql,
                  'pandas': dump_of(lambda: expected)})
    if s == base_seed:
        # Columns past 2,000 of text and of mixed kinds, few rows (labelled in
        # the columns layout), in the layouts that make a key a column (the
        # index layout of the transposed frame is the columns layout's
        # text); names differing only in case.
        wrng = random.Random(s * 7919)
        wkinds = ['text', 'mixed', 'text', 'nested', 'text', 'int', 'float', 'bool', 'numtext', 'datetext']
        wide = pd.DataFrame({('V%d' if c % 50 == 7 else 'v%d') % (c - 1 if c % 50 == 7 else c):
                             pd.Series(column(wrng, wkinds[c % len(wkinds)], 5, c % 3 == 0), dtype=object)
                             for c in range(2100)}).infer_objects()
        for orient in ['columns', 'records']:
            path = os.path.join(out_dir, 'seed%d_wide_%s.json' % (s, orient))
            (labelled(wrng, wide, 'text') if orient == 'columns' else wide).to_json(path, orient=orient)
            cases.append({'seed': s, 'file': path, 'kind': 'json wide ' + orient,
                          'pandas': dump_of(lambda p=path: read_json(p))})
    path = os.path.join(out_dir, 'seed%d_twice.json' % s)
    with open(path, 'w') as f:
        f.write('[' + ','.join('{"a": %d, "b": %s, "a": %s, "o": {"x": %d, "y": [{"z": 1, "z": %s}], "x": %s}}'
                               % (i, json.dumps(rng.choice(WORDS)), json.dumps(rng.choice([i, 'x', None])), i,
                                  json.dumps(rng.choice(WORDS)), json.dumps(rng.choice([i, 'x', None])))
                               for i in range(n)) + ']')
    cases.append({'seed': s, 'file': path, 'kind': 'json key twice', 'pandas': dump_of(lambda p=path: read_json(p))})
    # Workbooks: cells of each kind, text holding numbers among them.
    xkinds = [rng.choice(['int', 'float', 'bool', 'text', 'numtext', 'datetext', 'date', 'time', 'error'])
              for _ in range(rng.randint(1, 6))]
    xnames, xcols = frame(rng, xkinds, n)
    xnames.append('exact')
    xcols['exact'] = [exact_double(rng) for _ in range(n)]
    wb = openpyxl.Workbook()
    mac = s % 2 == 1
    if mac:
        wb.epoch = CALENDAR_MAC_1904
    def fill(ws):
        ws.append(xnames)
        for i in range(n):
            # openpyxl writes and reads inline text as it stands, where Excel
            # decodes "_xHHHH_": text of that form is left to LibreOffice's files.
            ws.append([v.replace('_x', '_y') if isinstance(v, str) else v for v in (xcols[k][i] for k in xnames)])
    fill(wb.active)
    path = os.path.join(out_dir, 'seed%d_openpyxl.xlsx' % s)
    wb.save(path)
    exact_numbers(path, xnames.index('exact'), xcols['exact'])
    kind = 'xlsx openpyxl' + (' 1904' if mac else '')
    if s % 4 < 2:
        with_extension(path, mac)
        kind += ' extension elements'
    cases.append({'seed': s, 'file': path, 'kind': kind, 'pandas': dump_of(lambda p=path: pd.read_excel(p))})
    # Dates of the 1904 date system beside extension elements of the
    # workbook's own local names, in every seed.
    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    wb.active.append(['when', 'n'])
    for when, v in zip(column(rng, 'date', n, False), column(rng, 'float', n, True)):
        wb.active.append([when, v])
    path = os.path.join(out_dir, 'seed%d_dates_1904.xlsx' % s)
    wb.save(path)
    with_extension(path, True)
    cases.append({'seed': s, 'file': path, 'kind': 'xlsx 1904 dates, extension elements',
                  'pandas': dump_of(lambda p=path: pd.read_excel(p))})
    # Tabs holding no cells before the data, as workbook libraries leave
    # their default sheet: the engine reads the first sheet of cells, which
    # pandas reads when named (sheet_name=0 gives it the empty frame).
    wb = openpyxl.Workbook()
    first = wb.active
    first.title = rng.choice(['Sheet', 'Sheet1', 'leer'])
    passed_over = [first.title]
    variant = s % 4
    if variant == 1:  # cells with formats alone
        for ref in ['A1', 'B3', 'C2']:
            first[ref].font = openpyxl.styles.Font(bold=True)
        first.row_dimensions[4].height = 30
    elif variant == 2:  # a chart sheet and a hidden empty sheet after the empty one
        chart_sheet = wb.create_chartsheet('Chart')
        hidden = wb.create_sheet('verborgen')
        hidden.sheet_state = 'hidden'
        passed_over += ['Chart', 'verborgen']
    elif variant == 3:  # only a column width and a frozen pane
        first.column_dimensions['B'].width = 30
        first.freeze_panes = 'A2'
    data = wb.create_sheet('KA lijst')
    if mac:
        wb.epoch = CALENDAR_MAC_1904
    fill(data)
    if variant == 2:  # openpyxl reads no chart sheet without a chart
        chart = openpyxl.chart.BarChart()
        chart.add_data(openpyxl.chart.Reference(data, min_col=1, min_row=1, max_row=n + 1))
        chart_sheet.add_chart(chart)
    path = os.path.join(out_dir, 'seed%d_empty_first.xlsx' % s)
    wb.save(path)
    cases.append({'seed': s, 'file': path, 'kind': 'xlsx empty first sheet', 'names': passed_over + ['KA lijst'],
                  'pandas': dump_of(lambda p=path: pd.read_excel(p, sheet_name='KA lijst'))})
    if s % 3 == 0:
        csv = os.path.join(out_dir, 'seed%d_libreoffice.csv' % s)
        # LibreOffice makes some forms of date text dates and keeps others as
        # text; a column of both is object here, datetime64 in pandas 1.5 (a
        # guess it deprecates): date text goes in one form.
        lo_cols = {k: [v.split(' ')[0].split('T')[0] if kind == 'datetext' and v else v for v in vals]
                   for (k, vals), kind in zip(xcols.items(), xkinds)}
        pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in lo_cols.items()}).to_csv(csv, index=False)
        csvs.append((s, csv))
if csvs:
    lo = os.path.join(out_dir, 'lo')
    subprocess.run(['soffice', '-env:UserInstallation=file://' + lo, '--headless', '--convert-to', 'xlsx',
                    '--outdir', out_dir] + [c for _, c in csvs], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=240)
    for s, csv in csvs:
        path = csv[:-4] + '.xlsx'
        cases.append({'seed': s, 'file': path, 'kind': 'xlsx LibreOffice',
                      'pandas': dump_of(lambda p=path: pd.read_excel(p)) if os.path.exists(path) else {'error': 'LibreOffice wrote no workbook'}})
print(json.dumps({'cases': cases}))
