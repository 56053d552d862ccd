#pragma once
// How a JSON column is typed by the kinds of values it holds, stated once:
// the worksheet's JSON readers (JsonRead, JsonWide) follow this table, and
// generated code reads the same table (as JSON) in its own JSON reader.
// Kinds are named as the engine's json_type() names them.
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace lumivorexcore::file_read::json_kinds {

// The dtype of a column whose values other than null are of the kinds
// `seen`: "float64" without values (as pandas makes a column of nulls);
// "bool" for booleans alone; "int64" for integers alone; "float64" for
// integers and other numbers; "text" for any other mix (see text_form).
QString dtype_of(const QStringList& seen);

// How a value of `kind` reads in a text column, as pandas shows it in a
// column of mixed kinds: "text" (a string: its text), "python" (true and
// false as Python writes them: True, False), "json" (numbers, objects and
// lists: their JSON text); null is missing.
QString text_form(const QString& kind);

// The table as generated code reads it: {"rules": [[[kinds...], dtype],
// ...], "none": dtype, "other": "text", "text": {kind: form}}.
QJsonObject table();

} // namespace lumivorexcore::file_read::json_kinds
