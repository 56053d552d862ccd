# pandas side of bench_engine: the same operations on the same CSV file.
# Usage: bench_engine_pandas.py <csv> <windows> <window_rows> <seed> [load]
# With "load" only the read_csv is timed.
# Prints one JSON object: seconds per operation, window times in ms, peak RSS.
import json
import resource
import sys
import time

import numpy as np
import pandas as pd

path, windows, window_rows, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
out = {"pandas": pd.__version__}

t = time.perf_counter()
df = pd.read_csv(path)
out["load_s"] = time.perf_counter() - t
out["rows"] = int(df.shape[0])
if sys.argv[5:] == ["load"]:
    out["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out))
    sys.exit(0)

t = time.perf_counter()
srt = df.sort_values("price")
out["sort_s"] = time.perf_counter() - t

t = time.perf_counter()
flt = srt[srt["price"] > 2500.0]
out["filter_s"] = time.perf_counter() - t
out["filter_rows"] = int(flt.shape[0])

t = time.perf_counter()
grp = flt.groupby("region").agg({"price": ["sum", "mean"], "qty": ["max"]})
out["groupby_s"] = time.perf_counter() - t
out["groupby_rows"] = int(grp.shape[0])
# The same again, five times: the median.
again = []
for _ in range(5):
    t = time.perf_counter()
    flt.groupby("region").agg({"price": ["sum", "mean"], "qty": ["max"]})
    again.append(time.perf_counter() - t)
out["groupby_again_s"] = sorted(again)[2]

regions = pd.DataFrame({"region": ["north", "south", "east", "west", "central"],
                        "region_code": [1, 2, 3, 4, 5], "zone": ["n", "s", "e", "w", "c"]})
t = time.perf_counter()
jnd = df.merge(regions, on="region", how="left")
out["join_s"] = time.perf_counter() - t
out["join_rows"] = int(jnd.shape[0])
del jnd

rng = np.random.default_rng(seed)
starts = rng.integers(0, max(1, len(df) - window_rows), windows)
ms = []
for b in starts:
    t = time.perf_counter()
    block = df.iloc[b:b + window_rows].values
    ms.append((time.perf_counter() - t) * 1000.0)
    assert block.shape[0] == min(window_rows, len(df) - b)
ms.sort()
out["window_median_ms"] = ms[len(ms) // 2]
out["window_p95_ms"] = ms[min(len(ms) - 1, int(len(ms) * 0.95))]
out["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps(out))
