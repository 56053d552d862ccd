#pragma once
// One entry of the formula function catalogue (built-in functions and the
// user's UDFs).
#include <QList>
#include <QString>
#include <QStringList>

namespace lumivorexcore {

struct LVXFunction {
    QString name;        // upper case; a UDF's is its Python name upper-cased ("UDF_...")
    QString category;    // "MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC"; "UDF" or "DELETED" for UDFs
    QString description;
    QString return_type; // one of the formula type names ("Decimal", "Text", ...)
    QString help_url;    // file:// URL of the function's help page
    // Parameters in call order: [0] the name, led by "*" for a repeatable and
    // then "!" for a required parameter; [1] the accepted type names in one
    // text ("Any", "Integer", "Decimal", "Text", "Boolean", "DateTime");
    // [2] the description.
    QList<QStringList> arr_param;
};

} // namespace lumivorexcore
