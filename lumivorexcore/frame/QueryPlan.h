#pragma once
// What DuckDB's plan of a statement does, looked at before it runs.
#include "lumivorexcore/frame/FrameValue.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace lumivorexcore {

// The operators of DuckDB's plan for `sql` (with `params` bound), outermost
// first; empty when it cannot be planned.
QStringList plan_operators(const QString& sql, const std::vector<CellValue>& params = {});
// The plan of storing the rows of `select_sql` in a new table.
QStringList insert_plan(const QString& select_sql, const std::vector<CellValue>& params = {});
// Whether an insert plan stores the rows in the order the statement reads
// them: DuckDB's order-keeping (batch) insert, or its plain one while the
// engine runs on one thread, fed by operators that each keep the order of
// their rows (scans, projections, filters, a limit). A join, a sort or a
// grouping anywhere fails it.
bool keeps_row_order(const QStringList& insert_plan);
// keeps_row_order of the insert plan of `select_sql`.
bool keeps_row_order(const QString& select_sql, const std::vector<CellValue>& params = {});

} // namespace lumivorexcore
