# pandas side of bench_steps: the same column steps (with change type, mean
# fill and value change, also the new column alone), the same worker-side
# operations and the same step chain on frames of the same shape.
# Usage: bench_steps_pandas.py steps <rows> <extra_columns>
#        bench_steps_pandas.py udf <rows>
#        bench_steps_pandas.py chain <rows>
# Prints one JSON object: milliseconds per operation (peak RSS in kB for chain).
import json
import resource
import sys
import time

import numpy as np
import pandas as pd


def frame(n, extra):
    r = np.arange(n)
    d = {
        "id": r,
        "qty": pd.array(np.where(r % 97 == 0, -1, (r * 7919) % 1000), dtype="Int32"),
        "price": ((r * 2654435761) % 1000000) / 100.0,
        "ratio": ((r * 40503) % 100000) / 1000.0,
        "name": pd.Series("item " + pd.Series((r * 31) % 100000).astype(str)).to_numpy(dtype=object),
        "region": np.array(["north", "south", "east", "west"], dtype=object)[r % 4],
        "day": pd.Timestamp("2015-01-01") + pd.to_timedelta(r % 3650, unit="D"),
    }
    d["qty"][r % 97 == 0] = pd.NA
    for k in range(extra):
        d["x%d" % k] = r * 0.25 + k
    return pd.DataFrame(d)


def ms(f):
    t = time.perf_counter()
    f()
    return (time.perf_counter() - t) * 1000.0


def steps(n, extra):
    df = frame(n, extra)
    out = {}
    out["formula"] = ms(lambda: df.assign(y=df["price"] * 2))
    out["formula_alone"] = ms(lambda: df["price"] * 2)
    out["rename"] = ms(lambda: df.rename(columns={"ratio": "share"}))
    out["delete"] = ms(lambda: df.drop(columns=["ratio"]))
    out["categorical_map"] = ms(lambda: df.assign(region_code=df["region"].astype("category").cat.codes))
    out["one_hot"] = ms(lambda: pd.get_dummies(df, columns=["region"], prefix="region"))
    out["split"] = ms(lambda: pd.concat([df.drop(columns=["name"]), df["name"].str.split(" ", expand=True)], axis=1))
    out["change_type"] = ms(lambda: df.assign(qty=df["qty"].astype("float64")))
    out["change_type_alone"] = ms(lambda: df["qty"].astype("float64"))

    def fill_mean(d):
        q = d["qty"].astype("float64")
        return q.fillna(q.mean())

    out["fill_mean"] = ms(lambda: df.assign(qty=fill_mean(df)))
    out["fill_mean_alone"] = ms(lambda: fill_mean(df))
    out["value_update"] = ms(lambda: df.assign(region=df["region"].where(df["region"] != "east", "EAST")))
    out["value_update_alone"] = ms(lambda: df["region"].where(df["region"] != "east", "EAST"))
    return out


def first_and_warm_ms(out, key, f, runs=5):
    """out[key]: the first run of f, on memory pandas has not used before;
    out[key + "_warm"]: the median of `runs` runs after it, on memory it has."""
    out[key] = ms(f)
    times = sorted(ms(f) for _ in range(runs))
    out[key + "_warm"] = times[len(times) // 2]


def udf(n):
    def udf_twice(v):
        return v * 2

    r = np.arange(n)
    s = pd.Series(r * 0.5)
    out = {}
    first_and_warm_ms(out, "udf_vectorised", lambda: udf_twice(s))
    d = pd.DataFrame({"id": r, "x": r * 0.5, "z": r % 1000})

    def code(df):
        df["y"] = df["x"] * 2
        return df

    first_and_warm_ms(out, "custom_code_y", lambda: code(d.copy()))
    t = pd.DataFrame({"id": r, "x": r * 0.5, "t": ("name " + pd.Series(r % 1000).astype(str)).to_numpy(dtype=object)})

    def text_code(df):
        df["u"] = df["t"] + "!"
        return df

    first_and_warm_ms(out, "txt_changed", lambda: text_code(t.copy()))
    return out


def chain(n):
    df = frame(n, 0)
    df = df.assign(y=df["price"] * 2)
    df = df.assign(region_code=df["region"].astype("category").cat.codes)
    df = pd.get_dummies(df, columns=["region"], prefix="region")
    df = pd.concat([df.drop(columns=["name"]), df["name"].str.split(" ", expand=True)], axis=1)
    df = df.rename(columns={"ratio": "share"})
    df = df.drop(columns=["share"])
    return {"maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "columns": int(df.shape[1])}


mode = sys.argv[1]
if mode == "steps":
    res = steps(int(sys.argv[2]), int(sys.argv[3]))
elif mode == "udf":
    res = udf(int(sys.argv[2]))
else:
    res = chain(int(sys.argv[2]))
res["pandas"] = pd.__version__
print(json.dumps(res))
