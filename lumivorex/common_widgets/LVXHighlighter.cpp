/*
 * Turns styles and patterns into a rule list once, in the constructor, and replays that list on
 * each block Qt asks to have coloured. The order of the entries is their priority, because a later
 * rule repaints what an earlier one coloured. No state passes between blocks, so each line is
 * coloured on its own text.
 */
#include "lumivorex/common_widgets/LVXHighlighter.h"

#include <QRegularExpression>
#include <QTextDocument>

QTextCharFormat LVXHighlighter::format_text(const QString& color, const QString& style)
{
    return lvx_format_text(color, style);
}

LVXHighlighter::LVXHighlighter(QTextDocument* document, bool lvx_formula_mode_,
                               const std::optional<QStringList>& arr_function_name)
    : QSyntaxHighlighter(document), lvx_formula_mode(lvx_formula_mode_)
{
    // The styles must be in place before the rules are built: each rule copies its format, so a
    // later change to STYLES does not reach it.
    STYLES.insert(QStringLiteral("operator"), format_text(QStringLiteral("red")));
    STYLES.insert(QStringLiteral("brace"), format_text(QStringLiteral("magenta")));
    STYLES.insert(QStringLiteral("string"), format_text(QStringLiteral("red")));
    STYLES.insert(QStringLiteral("numbers"), format_text(QStringLiteral("green")));
    STYLES.insert(QStringLiteral("lvx_column"), format_text(QStringLiteral("darkCyan")));
    STYLES.insert(QStringLiteral("lvx_formula"), format_text(QStringLiteral("magenta")));
    STYLES.insert(QStringLiteral("lvx_missing_element"), format_text(QStringLiteral("red"), QStringLiteral("bold")));

    // In the string patterns a backslash and the character after it are consumed as a pair, so
    // "a\"b" is one match and does not stop at the inner quote.
    std::vector<std::pair<QString, QString>> entries{
        {QStringLiteral("\\bcol\\[.+\\]"), QStringLiteral("lvx_column")},
        {QStringLiteral("\"[^\"\\\\]*(\\\\.[^\"\\\\]*)*\""), QStringLiteral("string")},
        {QStringLiteral("'[^'\\\\]*(\\\\.[^'\\\\]*)*'"), QStringLiteral("string")},
        {QStringLiteral("\\b[+-]?[0-9]+[lL]?\\b"), QStringLiteral("numbers")},
        {QStringLiteral("\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b"), QStringLiteral("numbers")},
        {QStringLiteral("\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b"), QStringLiteral("numbers")},
    };
    // Operators and braces are already regular expressions, so a new one with a special character
    // must be escaped in its list.
    for (const QString& op : operators)
        entries.emplace_back(op, QStringLiteral("operator"));
    for (const QString& brace : braces)
        entries.emplace_back(brace, QStringLiteral("brace"));
    if (lvx_formula_mode) {
        entries.emplace_back(QStringLiteral("___.+___"), QStringLiteral("lvx_missing_element"));
        // No list and an empty list differ: without a list any upper-case name before "(" matches,
        // as in SUM2(, while an empty list adds no function rule at all.
        if (!arr_function_name) {
            entries.emplace_back(QStringLiteral("\\b[A-Z]+[A-Z0-9\\.\\_]*\\("), QStringLiteral("lvx_formula"));
        } else {
            // A name is text, not a pattern: its characters match only themselves.
            for (const QString& name : *arr_function_name)
                entries.emplace_back(QStringLiteral("\\b") + QRegularExpression::escape(name) + QStringLiteral("\\("),
                                   QStringLiteral("lvx_formula"));
        }
    }

    rules.reserve(entries.size());
    for (const auto& [pattern, style] : entries)
        rules.push_back({QRegExp(pattern), 0, STYLES.value(style)});
}

void LVXHighlighter::highlightBlock(const QString& text)
{
    lvx_apply_highlight_rules(text, rules, [this](int start, int count, const QTextCharFormat& fmt) {
        setFormat(start, count, fmt);
    });
    // With the same state after each pass, editing a coloured block does not make Qt recolour the
    // blocks after it.
    setCurrentBlockState(0);
}
