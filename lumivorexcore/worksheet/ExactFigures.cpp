/*
 * Fetches minimum, maximum and quartiles of an integer column by SQL as the stored values, and
 * marks figures that exist only as doubles as approximate. Each figure costs a query of its own,
 * and a failing one ends the whole call with a UserError.
 */
#include "lumivorexcore/worksheet/ExactFigures.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

#include <charconv>
#include <cmath>

namespace lumivorexcore {

namespace {

CellValue one_value(const QString& sql)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    return q.row_count() > 0 ? q.value(0, 0) : CellValue();
}

} // namespace

// The bound itself is included, because 2^53 + 1 also rounds to 2^53 as a double.
bool figure_is_rounded(double x) { return std::isfinite(x) && std::fabs(x) >= 9007199254740992.0; }

QString approximate_text(double x)
{
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), x, std::chars_format::scientific);
    return QStringLiteral("\u2248") + (r.ec == std::errc() ? QString::fromLatin1(buffer, int(r.ptr - buffer))
                                                            : QString::number(x, 'e', 16));
}

// The count must be that of the non-null values, since the quartile offsets are taken among those
// alone.
QMap<QString, CellValue> exact_figures(const DataFrame& df, int col, int64_t count)
{
    QMap<QString, CellValue> out;
    if (!dtype::is_integer(df.dtype(col)) || count <= 0)
        return out;
    const QString x = df.sql_columns().column_sql(col);
    const QString from = df.any_order_sql();
    out.insert(QStringLiteral("min"), one_value(QStringLiteral("SELECT min(%1) FROM %2").arg(x, from)));
    out.insert(QStringLiteral("max"), one_value(QStringLiteral("SELECT max(%1) FROM %2").arg(x, from)));
    // q = k / 4 lands on position k * (count - 1) / 4 when that is whole.
    static const char* names[] = {"25%", "50%", "75%"};
    for (int k = 1; k <= 3; ++k) {
        // With 7 values the median sits at 6 * 2 / 4 = 3, but 25% would fall at 1.5, between two
        // rows, and gets no entry.
        if ((count - 1) * k % 4 != 0)
            continue;
        const int64_t at = (count - 1) * k / 4;
        out.insert(QString::fromLatin1(names[k - 1]),
                   one_value(QStringLiteral("SELECT %1 FROM %2 WHERE %1 IS NOT NULL ORDER BY %1 LIMIT 1 OFFSET %3")
                                 .arg(x, from)
                                 .arg(at)));
    }
    return out;
}

} // namespace lumivorexcore
