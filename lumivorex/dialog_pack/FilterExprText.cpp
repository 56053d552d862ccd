/*
 * Builds filter text by joining strings, with no state and no parsing. cell_condition uses the
 * other pieces: value_text gives the value's text, is_quoted_type and the missing test decide on
 * quotes, quote_text adds them and column_ref names the column.
 */
#include "lumivorex/dialog_pack/FilterExprText.h"

using lumivorexcore::CellValue;

QString FilterExprText::column_ref(const QString& column_name)
{
    return QStringLiteral("col[") + column_name + QLatin1Char(']');
}

QString FilterExprText::quote_text(const QString& text)
{
    QString escaped = text;
    // Backslashes go first: the next step adds backslashes of its own, which a later doubling
    // would spoil. a\b'c becomes a\\b'c and then a\\b\'c.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

bool FilterExprText::is_quoted_type(const QString& dtype)
{
    return dtype.startsWith(QLatin1String("object")) || dtype.startsWith(QLatin1String("date"));
}

QString FilterExprText::list_value(const QStringList& values, const QString& dtype)
{
    const bool quoted = is_quoted_type(dtype);
    QStringList items;
    items.reserve(values.size());
    for (const QString& value : values)
        items << (quoted ? quote_text(value) : value);
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString FilterExprText::append_condition(const QString& filter_text, const QString& condition)
{
    if (filter_text.isEmpty())
        return condition;
    // The trimmed copy serves the test alone, so a line break typed after "and" does not hide the
    // word; the result is built from the untrimmed text.
    const QString trimmed = filter_text.trimmed();
    if (trimmed.endsWith(QLatin1String(" and")) || trimmed.endsWith(QLatin1String(" or")))
        return filter_text + QLatin1Char(' ') + condition;
    return filter_text + QStringLiteral(" and\n") + condition;
}

QString FilterExprText::value_text(const CellValue& value, const QString& dtype)
{
    if (lumivorexcore::is_na(value))
        return BLANK;
    return lumivorexcore::cell_text(value, dtype);
}

QString FilterExprText::cell_condition(const QString& column_name, const QString& op, const CellValue& value,
                                       const QString& dtype)
{
    const bool missing = lumivorexcore::is_na(value);
    const QString text = value_text(value, dtype);
    // With dtype object, a missing cell gives col[x] == BLANK and a cell with the text BLANK gives
    // col[x] == 'BLANK'.
    const QString written = (!missing && is_quoted_type(dtype)) ? quote_text(text) : text;
    return column_ref(column_name) + QLatin1Char(' ') + op + QLatin1Char(' ') + written;
}

QString FilterExprText::bare_condition(const QString& column_name, const QString& op, const QString& value)
{
    return column_ref(column_name) + QLatin1Char(' ') + op + QLatin1Char(' ') + value;
}
