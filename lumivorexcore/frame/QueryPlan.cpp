/*
 * Asks DuckDB for a statement's plan without running it, and judges from the operator names
 * whether stored rows keep their order. insert_plan wraps a SELECT as a table creation,
 * plan_operators flattens the plan tree into a list, and keeps_row_order checks that list. A
 * failed EXPLAIN gives an empty list, which counts as not keeping the order.
 */
#include "lumivorexcore/frame/QueryPlan.h"

#include "lumivorexcore/frame/FrameStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>

namespace lumivorexcore {

QStringList plan_operators(const QString& sql, const std::vector<CellValue>& params)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    if (con->execute(QStringLiteral("EXPLAIN (FORMAT JSON) ") + sql, &q, params).error || q.row_count() < 1
        || q.column_count() < 2)
        return {};
    const CellValue v = q.value(1, 0);
    const QString* json = std::get_if<QString>(&v);
    if (!json)
        return {};
    QStringList out;
    // Each node goes in before its children, so the insert comes first, where keeps_row_order
    // looks for it.
    std::function<void(const QJsonArray&)> walk = [&](const QJsonArray& nodes) {
        for (const QJsonValue& n : nodes) {
            out << n[QLatin1String("name")].toString().trimmed();
            walk(n[QLatin1String("children")].toArray());
        }
    };
    walk(QJsonDocument::fromJson(json->toUtf8()).array());
    return out;
}

QStringList insert_plan(const QString& select_sql, const std::vector<CellValue>& params)
{
    // EXPLAIN only plans the statement, so this table is not created.
    return plan_operators(QStringLiteral("CREATE TABLE lvx_order_check AS ") + select_sql, params);
}

bool keeps_row_order(const QStringList& insert_plan)
{
    // An operator missing from this list fails the check, so add only those that keep their
    // input's order.
    static const QStringList keeping{QStringLiteral("PROJECTION"), QStringLiteral("FILTER"),
                                     QStringLiteral("READ_CSV"),   QStringLiteral("TABLE_SCAN"),
                                     QStringLiteral("SEQ_SCAN"),   QStringLiteral("STREAMING_LIMIT"),
                                     QStringLiteral("LIMIT")};
    // On one thread the engine plans the plain insert in place of the
    // order-keeping one, which only pays with several; the one pipeline then
    // stores the rows as it reads them.
    const bool insert_keeps =
        !insert_plan.isEmpty()
        && (insert_plan.first() == QLatin1String("BATCH_CREATE_TABLE_AS")
            || (insert_plan.first() == QLatin1String("CREATE_TABLE_AS") && FrameStore::engine_threads() == 1));
    if (!insert_keeps)
        return false;
    // The list is not empty here, so skipping the insert is valid. PROJECTION over SEQ_SCAN
    // passes; a HASH_JOIN between them fails.
    return std::all_of(insert_plan.begin() + 1, insert_plan.end(),
                       [](const QString& op) { return keeping.contains(op); });
}

bool keeps_row_order(const QString& select_sql, const std::vector<CellValue>& params)
{
    return keeps_row_order(insert_plan(select_sql, params));
}

} // namespace lumivorexcore
