#include "lumivorexcore/worksheet/ColumnHistogram.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

#include <QStringList>

#include <cmath>

namespace lumivorexcore {

ColumnHistogram ColumnHistogram::of(const DataFrame& df, int col, double min, double max, int bins)
{
    ColumnHistogram h;
    if (!std::isfinite(min) || !std::isfinite(max)) {
        h.none_reason = QStringLiteral("Column '%1' holds infinite values: it has no histogram").arg(df.column_name(col));
        return h;
    }
    if (bins < 1)
        throw LVXException(QStringLiteral("A histogram needs at least one bar"));
    double first = min, last = max;
    if (first == last) {
        first -= 0.5;
        last += 0.5;
    }
    const double step = (last - first) / bins;
    for (int i = 0; i < bins; ++i)
        h.edges.push_back(double(i) * step + first);
    h.edges.push_back(last);

    // A value's bar: how many inner edges lie at or below it.
    QStringList terms;
    std::vector<CellValue> params;
    // Counts of the rows in any order (a sorted frame's input rows).
    const QString x = QStringLiteral("CAST(%1 AS DOUBLE)").arg(df.sql_columns().column_sql(col));
    for (int i = 1; i < bins; ++i) {
        params.push_back(h.edges[std::size_t(i)]);
        terms << QStringLiteral("CAST(%1 >= $%2 AS INTEGER)").arg(x).arg(i);
    }
    if (terms.isEmpty())
        terms << QStringLiteral("0");
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r =
        con->execute(QStringLiteral("SELECT bar, count(*) FROM (SELECT %1 AS bar FROM %2 WHERE %3 IS NOT NULL) "
                                    "GROUP BY bar")
                         .arg(terms.join(QStringLiteral(" + ")), df.any_order_sql(), df.sql_columns().column_sql(col)),
                     &q, params);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    h.counts.assign(std::size_t(bins), 0);
    for (int64_t i = 0; i < q.row_count(); ++i) {
        const CellValue bar = q.value(0, i);
        const CellValue n = q.value(1, i);
        const int64_t b = std::holds_alternative<int64_t>(bar) ? std::get<int64_t>(bar) : 0;
        if (b >= 0 && b < bins && std::holds_alternative<int64_t>(n))
            h.counts[std::size_t(b)] = std::get<int64_t>(n);
    }
    return h;
}

} // namespace lumivorexcore
