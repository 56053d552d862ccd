#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {
namespace transform {

int column_of(const DataFrame& df, const QString& name)
{
    const int c = df.column_index(name);
    if (c < 0)
        throw UserError(QStringLiteral("Column %1 not found").arg(quoted(name)));
    return c;
}

namespace {

duck::QueryResult run_query(const QString& sql, const std::vector<CellValue>& params)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q, params);
    if (r.error)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    return q;
}

} // namespace

std::vector<CellValue> query_column(const QString& sql, const std::vector<CellValue>& params)
{
    const duck::QueryResult q = run_query(sql, params);
    std::vector<CellValue> out;
    out.reserve(std::size_t(q.row_count()));
    for (int64_t r = 0; r < q.row_count(); ++r)
        out.push_back(q.value(0, r));
    return out;
}

CellValue query_scalar(const QString& sql, const std::vector<CellValue>& params)
{
    const duck::QueryResult q = run_query(sql, params);
    if (q.row_count() == 0)
        return std::monostate{};
    return q.value(0, 0);
}

QString python_text_expr(const QString& dt, const QString& x)
{
    if (dt == dtype::BOOL)
        return QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN %1 THEN 'True' ELSE 'False' END").arg(x);
    if (dt == dtype::DATETIME)
        return QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN epoch_us(%1) % 1000000 = 0 "
                              "THEN strftime(%1, '%Y-%m-%d %H:%M:%S') ELSE strftime(%1, '%Y-%m-%d %H:%M:%S.%f') END")
            .arg(x);
    if (dt == dtype::TIMEDELTA)
        throw UserError(QStringLiteral("A duration column cannot be turned into text"));
    // Integers print exactly and doubles in their shortest round-trip form,
    // as Python does.
    return QStringLiteral("CAST(%1 AS VARCHAR)").arg(x);
}

QString quoted(const QString& name) { return QStringLiteral("'%1'").arg(name); }

} // namespace transform
} // namespace lumivorexcore
