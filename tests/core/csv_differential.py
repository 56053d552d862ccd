"""Seeded CSV files over many dialects and column kinds, each with what
pandas.read_csv reads from it.

  csv_differential.py generate OUT_DIR SEED SMALL LARGE_SIZES [PATH_BYTES [FIXED]]
      writes SMALL small files (1 KB to 64 KB, a few of 1 to 2 MB), one
      file of about each size in LARGE_SIZES (bytes, comma separated, may
      be empty) and, when PATH_BYTES is given and not 0, one file of about
      PATH_BYTES for each way the reader reads a large file (READ_PATHS),
      each with a float, a date and a text column holding "_", then the
      cases FIXED names ("case seed:bytes:read path[:index]", comma
      separated; the read path may be empty), into OUT_DIR, and
      OUT_DIR/manifest.jsonl: one line per file. Every tenth small file
      (the first among them), and a fixed case marked "index", has a header
      of one name fewer than its rows' fields, one of them empty: pandas
      makes the first field of each row the index. One small file in five
      (by its seed) has a column of whole numbers up to 2^64 - 1.
  csv_differential.py expect CSV SEP ENCODING EXPECT
      writes what pandas reads from CSV to EXPECT.
  csv_differential.py groups OUT_DIR SEED
      writes OUT_DIR/groups.csv, groups of many rows of doubles of many
      magnitudes (sums that compensation changes), and
      OUT_DIR/groups.expect.json: pandas' group sums, means and medians of
      its rows in each order of GROUP_ORDERS.

An expect file holds one JSON line of the columns, dtypes, shape and which
columns hold a missing value, the index a column as reset_index() makes it
(or of
the error pandas raised), then one JSON array of cell texts per row, as the
environment's LVX_PANDAS_DUMP (the oracle's Python) writes them.
"""
import datetime
import json
import os
import random
import sys

import pandas as pd

# _txt(value): a cell's text, as the tests' pandas oracle (PandasOracle.h)
# defines it and hands it over.
exec(os.environ["LVX_PANDAS_DUMP"])

KINDS = ["int", "float", "date", "timestamp", "bool", "text", "mixed"]
NA_WORDS = ["", "NA", "NaN", "null", "N/A", "nan", "NULL", "#N/A", "<NA>"]
WORDS = ["alpha", "beta", "gamma", "delta", "x", "y z", "north", "south", "a-b", "1st", "foo bar baz", "Q", "ok"]
UTF8_WORDS = ["caf\u00e9", "M\u00fcnchen", "\u65e5\u672c", "\u00f1and\u00fa", "\U0001F600 smile", "\u0394elta"]
LATIN1_WORDS = ["caf\u00e9", "M\u00fcnchen", "\u00e0 la", "se\u00f1or", "gar\u00e7on", "na\u00efve"]
# Latin-1 text holding bytes 0x80 to 0x9F (Mac Roman exports among them),
# each word one of the five bytes Windows-1252 has no character for: the
# reader reads such a file as Latin-1.
LATIN1_C1_WORDS = ["Fran\u008dois", "A\u0081B", "\u008fte", "\u0090a\u0093q\u0094", "caf\u00e9\u009d",
                   "\u0085 \u0081", "\u0080\u008d\u009f"]
# Windows-1252 text, each word one of its own characters of 0x80 to 0x9F.
CP1252_WORDS = ["\u201cquoted\u201d", "it\u2019s", "\u2013 dash", "\u20ac5", "caf\u00e9\u2026", "\u0160t\u0153"]
LINE_ENDS = {"lf": "\n", "crlf": "\r\n", "cr": "\r"}


def pick_dialect(rng):
    d = {
        "sep": rng.choice([",", ",", ",", ";", "\t", "|"]),
        "line_end": rng.choice(["lf", "lf", "crlf", "cr", "mixed"]),
        "encoding": rng.choice(["utf-8", "utf-8", "utf-8", "latin-1", "latin-1", "cp1252"]),
        "quoting": rng.choice(["minimal", "minimal", "all", "text"]),
        "quirks": rng.random() < 0.3,      # quotes after blanks, text after closing quotes, quotes in text
        "quoted_breaks": rng.random() < 0.3,
        "nul": rng.random() < 0.1,
        "empty_lines": rng.random() < 0.25,
        "header_quirks": rng.random() < 0.3,
        "final_line_end": rng.random() < 0.85,
    }
    d["bom"] = d["encoding"] == "utf-8" and rng.random() < 0.2
    if d["line_end"] in ("cr", "mixed"):
        # pandas' tokenizer fails on these quotes ("Buffer overflow caught")
        # among lines that end in "\r".
        d["quirks"] = False
    if d["encoding"] != "utf-8":
        d["nul"] = False  # NULs among bytes that are not UTF-8 are refused as binary
    d["c1"] = d["encoding"] == "latin-1" and rng.random() < 0.5
    return d


# The ways the reader reads a large file, each forced by the dialect and
# columns of a file: the typed read beside the scan ("typed"), the read of
# text typed afterwards when the first rows leave a column's type open
# ("plain"), the read of a wide file of few rows ("wide"), and the reads of
# a copy whose quotes are rewritten ("rewritten") or whose blank lines are
# emptied ("cleaned"), and the copies in UTF-8 of Latin-1 holding bytes
# Windows-1252 has no character for ("latin1_c1") and of Windows-1252
# ("cp1252"), made in parts at once.
READ_PATHS = ["typed", "plain", "wide", "rewritten", "cleaned", "latin1_c1", "cp1252"]


def path_dialect(rng, path):
    d = {
        "sep": rng.choice([",", ";", "\t", "|"]),
        "line_end": rng.choice(["lf", "crlf"]),
        "encoding": {"latin1_c1": "latin-1", "cp1252": "cp1252"}.get(path, "utf-8"),
        "quoting": "minimal",
        "quirks": path == "rewritten",
        "quoted_breaks": False,
        "nul": False,
        "empty_lines": path == "cleaned",
        "header_quirks": False,
        "final_line_end": True,
        "bom": False,
        "c1": path == "latin1_c1",
        "read_path": path,
    }
    return d


def path_columns(rng, path):
    cols = [{"kind": "int", "missing": False, "name": "id"},
            {"kind": "float", "missing": rng.random() < 0.5, "name": "float_1"},
            {"kind": "date", "missing": False, "name": "date_2"},
            {"kind": "snake", "missing": False, "name": "text_3"}]
    if path == "plain":
        # Missing over the first rows: the type is settled over all rows.
        cols.append({"kind": "late_float", "missing": False, "name": "late_4"})
    if path in ("latin1_c1", "cp1252"):
        cols.append({"kind": "text", "missing": False, "name": "text_4"})
    if path == "wide":
        cols += [{"kind": rng.choice(["int", "float", "bool", "text"]), "missing": rng.random() < 0.3,
                  "name": "w_%d" % i} for i in range(4, 1000)]
    return cols


def make_columns(rng, d):
    n = rng.randint(1, 7)
    cols = []
    for i in range(n):
        kind = rng.choice(KINDS)
        cols.append({"kind": kind, "missing": rng.random() < 0.4, "name": "%s_%d" % (kind, i)})
    if d["header_quirks"]:
        quirk = rng.choice(["duplicate", "empty", "spaces", "quoted_sep", "quote_inside", "blank_lines_before"])
        d["header_quirk"] = quirk
        if quirk == "duplicate" and n > 1:
            cols[1]["name"] = cols[0]["name"]
        elif quirk == "empty":
            cols[-1]["name"] = ""
        elif quirk == "spaces":
            cols[0]["name"] = " " + cols[0]["name"] + " "
        elif quirk == "quoted_sep":
            cols[0]["name"] = cols[0]["name"] + d["sep"] + "x"
        elif quirk == "quote_inside":
            cols[0]["name"] = cols[0]["name"] + '"'
    return cols


def text_value(rng, d):
    words = WORDS + {"utf-8": UTF8_WORDS, "latin-1": LATIN1_C1_WORDS if d.get("c1") else LATIN1_WORDS,
                     "cp1252": CP1252_WORDS}[d["encoding"]]
    v = rng.choice(words)
    r = rng.random()
    if r < 0.1:
        v = v + d["sep"] + rng.choice(WORDS)
    elif r < 0.18:
        v = 'say "' + v + '"'
    elif r < 0.26 and d["quoted_breaks"]:
        v = v + rng.choice(["\n", "\r\n"]) + rng.choice(WORDS)
    return v


def value(rng, kind, d):
    if kind == "int":
        v = str(rng.choice([rng.randint(-1000, 1000), rng.randint(-10**12, 10**12), rng.randint(-2**63, 2**63 - 1)]))
        # Blanks around it, and a plus sign; pandas' tokenizer fails on
        # blanks that start a line ending in "\r".
        if rng.random() < 0.9 or d["line_end"] in ("cr", "mixed"):
            return v
        return rng.choice([" ", ""]) + ("+" if v[0] != "-" and rng.random() < 0.5 else "") + v + rng.choice([" ", ""])
    if kind == "uint":  # whole numbers past int64, near 2^64 among them: uint64 to pandas
        return str(rng.choice([rng.randint(2**63, 2**64 - 1), 2**64 - 1, 2**64 - rng.randint(1, 1000),
                               rng.randint(0, 1000)]))
    if kind == "snake":  # text with "_": DuckDB would take "1_5" as a number
        return rng.choice(WORDS) + "_" + str(rng.randint(0, 10**6))
    if kind == "late_float":
        return "" if d["row"] < 25000 else value(rng, "float", d)
    if kind == "mixed":  # a column of values of several kinds: typed by all of them
        return value(rng, rng.choice(["int", "float", "bool", "text"]), d)
    if kind == "float":
        x = rng.uniform(-1e4, 1e4)
        return rng.choice(["%.2f" % x, "%.6g" % x, "%.3e" % x, str(rng.randint(-50, 50)) + ".5"])
    if kind == "date":
        day = datetime.date(1990, 1, 1) + datetime.timedelta(days=rng.randint(0, 15000))
        return day.isoformat()
    if kind == "timestamp":
        t = datetime.datetime(2000, 1, 1) + datetime.timedelta(seconds=rng.randint(0, 10**9))
        return t.strftime("%Y-%m-%d %H:%M:%S")
    if kind == "bool":
        return rng.choice(["True", "False", "true", "false", "TRUE", "FALSE"])
    return text_value(rng, d)


def field(rng, v, kind, d, first=False):
    """The bytes of one field holding the value v (the first of its record
    when `first`)."""
    needs = any(c in v for c in (d["sep"], '"', "\n", "\r")) or v.strip(" \t") == "" and v != ""
    quote = needs or d["quoting"] == "all" or (d["quoting"] == "text" and kind == "text")
    if d["quirks"] and kind in ("text", "snake") and rng.random() < (0.15 if kind == "text" else 0.0005):
        inner = v.replace('"', "").replace("\n", " ").replace("\r", " ").replace(d["sep"], " ")
        # Blanks and a quote start no record: pandas reads them otherwise
        # where its read buffer happens to start among the blanks.
        forms = ["after_close", "after_close_blanks", "mid_quote"] + ([] if first else ["blank_quote", "blank_open"])
        form = rng.choice(forms)
        if form == "blank_quote":
            return rng.choice([" ", "  ", " \t" if d["sep"] != "\t" else "  "]) + '"' + inner + '"'
        if form == "after_close":
            return '"' + inner + '"' + rng.choice(["x", "-tail", '"q"'])
        if form == "after_close_blanks":
            return '"' + inner + '"' + rng.choice([" ", "  "])
        if form == "mid_quote":
            return inner + '"' + "in"
        return " " + '"' + inner  # a quote after a blank that never closes
    if quote:
        return '"' + v.replace('"', '""') + '"'
    return v


def with_nul(rng, f):
    at = rng.randint(0, len(f))
    return f[:at] + "\0" + f[at:]


def line_end(rng, d):
    if d["line_end"] == "mixed":
        return rng.choice(["\n", "\r\n", "\r", "\n", "\r\n"])
    return LINE_ENDS[d["line_end"]]


def generate(path, rng, target_bytes, read_path=None, implicit_index=False, uint64=False):
    d = path_dialect(rng, read_path) if read_path else pick_dialect(rng)
    cols = path_columns(rng, read_path) if read_path else make_columns(rng, d)
    if uint64:
        # A column of whole numbers up to 2^64 - 1, none missing (pandas
        # would make it float64 and lose their digits).
        cols.append({"kind": "uint", "missing": False, "name": "uint_%d" % len(cols)})
        d["uint64"] = True
    header_cols = cols
    if implicit_index:
        # The first field of each row has no name in the header, and a
        # later one an empty name.
        d["implicit_index"] = True
        if len(cols) < 3:
            cols += [{"kind": rng.choice(KINDS), "missing": False, "name": "extra_%d" % i}
                     for i in range(len(cols), 3)]
        header_cols = cols[1:]
        header_cols[rng.choice([0, rng.randrange(len(header_cols))])]["name"] = ""
    d["row"] = 0
    na_words = [w for w in NA_WORDS if not (d["sep"] in w)]
    parts = []
    size = 0

    def emit(text):
        nonlocal size
        parts.append(text)
        size += len(text)

    if d.get("header_quirk") == "blank_lines_before":
        emit("\n  \n")
    header = [field(rng, c["name"], "header", d) for c in header_cols]
    if d.get("header_quirk") == "quote_inside" and rng.random() < 0.5 and not implicit_index:
        header[0] = cols[0]["name"]  # an inch mark, unquoted
    emit(d["sep"].join(header))
    rows = 0
    nul_left = 1 if d["nul"] else 0
    while size < target_bytes or rows == 0:
        emit(line_end(rng, d))
        if d["empty_lines"] and rng.random() < 0.05:
            # pandas drops a delimiter that follows a blank line ending in
            # "\r": such lines end in "\n".
            emit(rng.choice(["", "   "]) + ("\n" if d["line_end"] in ("cr", "mixed") else line_end(rng, d)))
        fields = []
        for c in cols:
            if c["missing"] and rng.random() < 0.15:
                w = rng.choice(na_words)
                fields.append('"' + w + '"' if w and d["quoting"] == "all" else w)
            else:
                fields.append(field(rng, value(rng, c["kind"], d), c["kind"], d, not fields))
        if nul_left and rng.random() < 0.02:
            k = rng.randrange(len(fields))
            fields[k] = with_nul(rng, fields[k])
            nul_left -= 1
        d["row"] += 1
        line = d["sep"].join(fields)
        if len(cols) == 1 and line.strip(" \t") == "":
            line = '""'  # a line of blanks would be skipped, not a row
        emit(line)
        rows += 1
    if d["final_line_end"]:
        emit(line_end(rng, d))
    text = "".join(parts)
    data = ("\ufeff" if d["bom"] else "") + text
    with open(path, "wb") as f:
        f.write(data.encode(d["encoding"]))
    del d["row"]
    return d


def expect(csv_path, sep, encoding, out_path):
    with open(out_path, "w", encoding="utf-8") as out:
        try:
            df = pd.read_csv(csv_path, sep=sep, encoding=encoding)
        except Exception as e:  # the engine must refuse the file too
            out.write(json.dumps({"error": repr(e)}) + "\n")
            return
        if not isinstance(df.index, pd.RangeIndex):
            df = df.reset_index()
        out.write(json.dumps({"columns": [str(c) for c in df.columns], "dtypes": [str(t) for t in df.dtypes],
                              "shape": list(df.shape),
                              "missing": [bool(df.iloc[:, k].isna().any()) for k in range(df.shape[1])]}) + "\n")
        columns = [[_txt(v) for v in df.iloc[:, k].tolist()] for k in range(df.shape[1])]
        for row in zip(*columns):
            out.write(json.dumps(row, ensure_ascii=False) + "\n")


# The orders rows reach a group-by in (the test runs the same steps): as
# read, sorted, filtered, and sorted then filtered.
GROUP_ORDERS = {
    "as read": lambda df: df,
    "sorted by x": lambda df: df.sort_values(["x"], ascending=[True], kind="stable", na_position="last"),
    "filtered on u": lambda df: df[df["u"] > 0.25],
    "sorted by u descending, then filtered on x": lambda df: df.sort_values(
        ["u"], ascending=[False], kind="stable", na_position="last").pipe(lambda d: d[d["x"] < 1e6]),
}


def groups(out_dir, seed):
    rng = random.Random(seed)
    rows = rng.randint(150000, 300000)
    keys = ["g%d" % k for k in range(rng.randint(2, 40))]
    top = rng.randint(3, 12)
    path = os.path.join(out_dir, "groups.csv")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("g,x,u,n\n")
        for _ in range(rows):
            x = "" if rng.random() < 0.02 else repr(rng.uniform(-1, 1) * 10.0 ** rng.randint(-6, top))
            f.write("%s,%s,%r,%d\n" % (rng.choice(keys), x, rng.random(), rng.randint(-(1 << 40), 1 << 40)))
    df = pd.read_csv(path, float_precision="round_trip")
    # The same rows as JSON records, every double written in full, for the
    # JSON reader's path to the same group-by.
    json_path = os.path.join(out_dir, "groups.json")
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump([{"g": g, "x": None if pd.isna(x) else x, "u": u, "n": int(n)}
                   for g, x, u, n in df[["g", "x", "u", "n"]].itertuples(index=False)], f)
    read = {"orders": df, "json_orders": pd.read_json(json_path, orient="records", dtype=False,
                                                      convert_dates=False, precise_float=True)}
    out = {"rows": rows, "groups": len(keys)}
    for key, frame in read.items():
        answers = {}
        for name, order in GROUP_ORDERS.items():
            g = order(frame).reset_index(drop=True).groupby(["g"], sort=True, dropna=True).agg(
                {"x": ["sum", "mean", "median"], "n": ["mean"]})
            g.columns = [f"{c}_{a}" for c, a in g.columns]
            answers[name] = _dump(g.reset_index())
        out[key] = answers
    with open(os.path.join(out_dir, "groups.expect.json"), "w", encoding="utf-8") as f:
        json.dump(out, f)


def main():
    if sys.argv[1] == "expect":
        expect(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
        return
    if sys.argv[1] == "groups":
        groups(sys.argv[2], int(sys.argv[3]))
        return
    out_dir, seed, small = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    large = [int(s) for s in sys.argv[5].split(",") if s] if len(sys.argv) > 5 else []
    rng = random.Random(seed)
    sizes = []
    for i in range(small):
        sizes.append(rng.randint(1 << 20, 2 << 20) if i % 40 == 39 else rng.randint(1 << 10, 64 << 10))
    sizes = [(s, None) for s in sizes + large]
    path_bytes = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    if path_bytes > 0:
        sizes += [(path_bytes, p) for p in READ_PATHS]
    # Cases of their own seeds: "seed:bytes:read path", comma separated.
    fixed = [c.split(":") for c in sys.argv[7].split(",") if c] if len(sys.argv) > 7 else []
    cases = [(rng.randrange(1 << 30), target, read_path, i < small and i % 10 == 0)
             for i, (target, read_path) in enumerate(sizes)]
    cases += [(int(f[0]), int(f[1]), f[2] or None, f[3:] == ["index"]) for f in fixed]
    with open(os.path.join(out_dir, "manifest.jsonl"), "w", encoding="utf-8") as manifest:
        for case_seed, target, read_path, implicit_index in cases:
            path = os.path.join(out_dir, "case-%d.csv" % case_seed)
            d = generate(path, random.Random(case_seed), target, read_path, implicit_index,
                         uint64=read_path is None and case_seed % 5 == 0)
            exp = path + ".expect.jsonl"
            expect(path, d["sep"], d["encoding"], exp)
            d.update({"path": path, "expect": exp, "seed": case_seed, "bytes": os.path.getsize(path)})
            manifest.write(json.dumps(d) + "\n")


if __name__ == "__main__":
    main()
