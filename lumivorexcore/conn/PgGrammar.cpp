#include "lumivorexcore/conn/PgGrammar.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <pg_query.h>

namespace lumivorexcore {
namespace pg_grammar {

namespace {

bool is_operator_symbol(const QString& s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (!QStringLiteral("~!@#^&|`?+-*/%<>=").contains(c))
            return false;
    return true;
}

void add_name(const QString& name, sql_statements::Names* out)
{
    if (is_operator_symbol(name))
        out->operators.insert(name);
    else
        out->words.insert(name);
}

// The String nodes of a list of names (a function's or type's qualified
// name).
QStringList strings_of(const QJsonValue& list)
{
    QStringList out;
    for (const QJsonValue& item : list.toArray())
        out << item.toObject().value(QLatin1String("String")).toObject().value(QLatin1String("sval")).toString();
    return out;
}

// Every name of a parse tree in libpg_query's JSON form: the String nodes
// and the string fields of its nodes (relname, aliasname, colname...), but
// nothing of a literal (A_Const). Enum values (kinds, flags) are strings too
// and come along as words, which name nothing the catalog holds.
void walk(const QJsonValue& v, sql_statements::Names* out)
{
    if (v.isArray()) {
        for (const QJsonValue& item : v.toArray())
            walk(item, out);
        return;
    }
    if (!v.isObject())
        return;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString& key = it.key();
        const QJsonValue value = it.value();
        if (key == QLatin1String("A_Const"))
            continue;
        if (key == QLatin1String("String")) {
            add_name(value.toObject().value(QLatin1String("sval")).toString(), out);
            continue;
        }
        if (value.isString()) {
            add_name(value.toString(), out);
            continue;
        }
        if (key == QLatin1String("distinctClause") || (key == QLatin1String("agg_distinct") && value.toBool()))
            out->operators.insert(QStringLiteral("=")); // DISTINCT compares with "=" without writing it
        if (key == QLatin1String("FuncCall")) {
            const QStringList name = strings_of(value.toObject().value(QLatin1String("funcname")));
            if (!name.isEmpty())
                out->calls.insert(name.last());
        } else if (key == QLatin1String("CaseExpr") && value.toObject().contains(QLatin1String("arg"))) {
            out->operators.insert(QStringLiteral("="));
        } else if (key == QLatin1String("A_Expr")
                   && value.toObject().value(QLatin1String("kind")).toString().contains(QLatin1String("BETWEEN"))) {
            out->operators += {QStringLiteral(">="), QStringLiteral("<="), QStringLiteral(">"), QStringLiteral("<")};
        }
        walk(value, out);
    }
}

} // namespace

Parsed names(const QString& statement)
{
    Parsed parsed;
    const QByteArray text = statement.toUtf8();
    PgQueryParseResult result = pg_query_parse(text.constData());
    if (result.error) {
        parsed.error = QString::fromUtf8(result.error->message);
        pg_query_free_parse_result(result);
        return parsed;
    }
    QJsonParseError json_error;
    const QJsonDocument tree = QJsonDocument::fromJson(QByteArray(result.parse_tree), &json_error);
    pg_query_free_parse_result(result);
    if (json_error.error != QJsonParseError::NoError) {
        parsed.error = QStringLiteral("the parse tree could not be read (%1)").arg(json_error.errorString());
        return parsed;
    }
    const QJsonArray statements = tree.object().value(QLatin1String("stmts")).toArray();
    if (statements.size() != 1) {
        parsed.error = QStringLiteral("cannot insert multiple commands into a prepared statement (the text holds %1)")
                           .arg(statements.size());
        return parsed;
    }
    walk(statements.at(0), &parsed.names);
    parsed.placed = true;
    return parsed;
}

} // namespace pg_grammar
} // namespace lumivorexcore
