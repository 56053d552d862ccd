/*
 * Expands a word list into keyword patterns, joins them in the constructor with the operator,
 * brace, string, number and comment patterns, and replays the resulting rules on each block. Later
 * rules repaint earlier ones, so the position of an entry decides which colour wins where matches
 * overlap.
 */
#include "lumivorex/common_widgets/LVXSQLHighlighter.h"

#include <QTextDocument>

namespace {

// Gives two patterns per word, 56 for the 28 words. Matching is case-sensitive, so "select" and
// "SELECT" are coloured but "Select" is not.
QStringList keyword_patterns()
{
    const QStringList words = {
        QStringLiteral("select"), QStringLiteral("insert"), QStringLiteral("delete"), QStringLiteral("from"),
        QStringLiteral("where"),  QStringLiteral("limit"),  QStringLiteral("and"),    QStringLiteral("order"),
        QStringLiteral("or"),     QStringLiteral("not"),    QStringLiteral("between"), QStringLiteral("in"),
        QStringLiteral("exists"), QStringLiteral("any"),    QStringLiteral("top"),    QStringLiteral("asc"),
        QStringLiteral("desc"),   QStringLiteral("group"),  QStringLiteral("having"), QStringLiteral("join"),
        QStringLiteral("left"),   QStringLiteral("right"),  QStringLiteral("like"),   QStringLiteral("union"),
        QStringLiteral("values"), QStringLiteral("all"),    QStringLiteral("some"),   QStringLiteral("by"),
    };
    QStringList patterns;
    // The boundaries keep "or" from matching inside "order" and "in" inside "join".
    for (const QString& word : words)
        patterns << QStringLiteral("\\b%1\\b").arg(word);
    for (const QString& word : words)
        patterns << QStringLiteral("\\b%1\\b").arg(word.toUpper());
    return patterns;
}

} // namespace

// Filled during static initialisation, so a highlighter must not be created by another static
// object that may be initialised earlier.
const QStringList LVXSQLHighlighter::keywords = keyword_patterns();

QTextCharFormat LVXSQLHighlighter::format_text(const QString& color, const QString& style)
{
    return lvx_format_text(color, style);
}

LVXSQLHighlighter::LVXSQLHighlighter(QTextDocument* document) : QSyntaxHighlighter(document)
{
    STYLES.insert(QStringLiteral("keyword"), format_text(QStringLiteral("green"), QStringLiteral("bold")));
    STYLES.insert(QStringLiteral("operator"), format_text(QStringLiteral("gray"), QStringLiteral("bold")));
    STYLES.insert(QStringLiteral("brace"), format_text(QStringLiteral("gray"), QStringLiteral("bold")));
    STYLES.insert(QStringLiteral("string"), format_text(QStringLiteral("red")));
    STYLES.insert(QStringLiteral("numbers"), format_text(QStringLiteral("gray")));
    STYLES.insert(QStringLiteral("comment"), format_text(QStringLiteral("darkCyan"), QStringLiteral("italic")));

    std::vector<std::pair<QString, QString>> entries;
    for (const QString& keyword : keywords)
        entries.emplace_back(keyword, QStringLiteral("keyword"));
    for (const QString& op : operators)
        entries.emplace_back(op, QStringLiteral("operator"));
    for (const QString& brace : braces)
        entries.emplace_back(brace, QStringLiteral("brace"));
    // Strings follow the keywords, so 'from' gets the string colour. A doubled quote works as two
    // adjacent matches: 'it''s' is coloured as 'it' and then 's', with no gap.
    entries.emplace_back(QStringLiteral("'[^'\\\\]*(\\\\.[^'\\\\]*)*'"), QStringLiteral("string"));
    entries.emplace_back(QStringLiteral("\\b[+-]?[0-9]+[lL]?\\b"), QStringLiteral("numbers"));
    entries.emplace_back(QStringLiteral("\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b"), QStringLiteral("numbers"));
    entries.emplace_back(QStringLiteral("\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b"),
                       QStringLiteral("numbers"));
    // Comments must stay last to cover what the other rules painted: in "-- select 5" the dashes,
    // the keyword and the number are first coloured separately, then all 11 characters take the
    // comment format.
    entries.emplace_back(QStringLiteral("--[^\\n]*"), QStringLiteral("comment"));

    rules.reserve(entries.size());
    // value() returns a plain format for an unknown style name, so a misspelt name here shows up
    // as uncoloured text, not as an error.
    for (const auto& [pattern, style] : entries)
        rules.push_back({QRegExp(pattern), 0, STYLES.value(style)});
}

void LVXSQLHighlighter::highlightBlock(const QString& text)
{
    lvx_apply_highlight_rules(text, rules, [this](int start, int count, const QTextCharFormat& fmt) {
        setFormat(start, count, fmt);
    });
    setCurrentBlockState(0);
}
