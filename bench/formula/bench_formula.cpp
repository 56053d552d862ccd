// Formulas over a generated frame: the RUN_FORMULA column over all rows (the
// step, which may leave a column to be computed when read, then every value
// of it read once) and the live row test (instant_eval) on single rows,
// beside pandas on data of the same shape in the same run.
//
// bench_formula [rows] [--no-pandas]   (default 5,000,000 rows)
#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>

using namespace lumivorexcore;

namespace {

struct Formula {
    const char* name;
    const char* formula;
    const char* pandas;
};

const Formula FORMULAS[] = {
    {"arithmetic", "col[price] * 2 + col[qty]", "d.price * 2 + d.qty"},
    {"nested math", "ROUND(SQRT(ABS(col[price])) + LN(col[qty] + 1), 2)",
     "(np.sqrt(d.price.abs()) + np.log(d.qty + 1)).round(2)"},
    {"text", "UPPER(LEFT(col[name], 4)) + '-' + TEXT(col[qty])",
     "d.name.str[:4].str.upper() + '-' + d.qty.astype(str)"},
    {"condition", "IF(col[price] > 5000, 'high', 'low')", "pd.Series(np.where(d.price > 5000, 'high', 'low'))"},
    {"statistics", "(col[price] - MEAN(col[price])) / STD(col[price])", "(d.price - d.price.mean()) / d.price.std()"},
    {"date", "YEAR(col[day]) * 100 + MONTH(col[day])", "d.day.dt.year * 100 + d.day.dt.month"},
};

const char* PANDAS = R"PY(
import json, sys, time, numpy as np, pandas as pd
n = int(sys.argv[1]); exprs = json.loads(sys.argv[2])
r = np.arange(n)
d = pd.DataFrame({"id": r, "qty": (r * 7919) % 1000,
                  "price": np.where(r % 101 == 0, np.nan, (r * 2654435761 % 1000000) / 100.0),
                  "name": pd.Series(["item %d" % ((i * 31) % 100000) for i in range(n)]),
                  "day": pd.Timestamp("2015-01-01") + pd.to_timedelta(r % 3650, unit="D")})
out = {}
for k, e in exprs.items():
    t = time.perf_counter(); eval(e); out[k] = (time.perf_counter() - t) * 1000
print(json.dumps(out))
)PY";

double ms(QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    int64_t rows = 5000000;
    bool pandas = true;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--no-pandas"))
            pandas = false;
        else
            rows = a.toLongLong();
    }
    QElapsedTimer t;
    t.start();
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, CAST((range * 7919) % 1000 AS BIGINT) AS qty, "
                       "CASE WHEN range % 101 = 0 THEN NULL ELSE CAST(hash(range) % 1000000 AS DOUBLE) / 100.0 END "
                       "AS price, 'item ' || CAST((range * 31) % 100000 AS VARCHAR) AS name, "
                       "CAST(DATE '2015-01-01' + CAST(range % 3650 AS INTEGER) AS TIMESTAMP) AS day "
                       "FROM range(%1)")
            .arg(rows));
    std::printf("generated %lld rows in %.0f ms\n", static_cast<long long>(rows), ms(t));

    QJsonObject theirs;
    if (pandas) {
        QJsonObject exprs;
        for (const Formula& f : FORMULAS)
            exprs.insert(QString::fromLatin1(f.name), QString::fromLatin1(f.pandas));
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QString::fromLatin1(PANDAS), QString::number(rows),
                 QString::fromUtf8(QJsonDocument(exprs).toJson(QJsonDocument::Compact))});
        if (p.waitForFinished(600000) && p.exitCode() == 0)
            theirs = QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
        else
            std::printf("pandas run failed: %s\n", p.readAllStandardError().constData());
    }

    std::printf("\n%-12s %12s %12s %12s %8s %14s %14s\n", "formula", "column ms", "read all ms", "pandas ms", "ratio",
                "row test ms", "row test 2 ms");
    for (const Formula& f : FORMULAS) {
        t.restart();
        const DataFramePtr out = apply_formula(df, QStringLiteral("r"), QString::fromLatin1(f.formula), {});
        const double col_ms = ms(t);
        t.restart();
        DataFrame::from_query(QStringLiteral("SELECT max(hash(%1)) FROM %2")
                                  .arg(out->column_sql(out->column_count() - 1), out->table_sql()));
        const double read_ms = ms(t);
        // The live row test: the first call computes whole-column statistics,
        // later ones (another row) reuse them.
        t.restart();
        instant_eval(QString::fromLatin1(f.formula), df, rows / 2, {});
        const double row_ms = ms(t);
        t.restart();
        instant_eval(QString::fromLatin1(f.formula), df, rows - 1, {});
        const double row2_ms = ms(t);
        const double pd_ms = theirs.value(QString::fromLatin1(f.name)).toDouble(-1);
        std::printf("%-12s %12.1f %12.1f %12.1f %8s %14.2f %14.2f\n", f.name, col_ms, read_ms, pd_ms,
                    pd_ms > 0 ? qPrintable(QString::number(col_ms / pd_ms, 'f', 2)) : "-", row_ms, row2_ms);
        if (out->row_count() != rows)
            return 1;
    }
    return 0;
}
