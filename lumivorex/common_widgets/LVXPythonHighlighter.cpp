/*
 * Colours each block in up to two passes. The first replays the rule list built in the
 * constructor; the second, when switched on, paints triple-quoted strings over that result. The
 * block state links neighbouring blocks: it tells the second pass whether the text starts inside a
 * string opened earlier, and a change of state makes Qt recolour the next block.
 */
#include "lumivorex/common_widgets/LVXPythonHighlighter.h"

#include <QTextDocument>

namespace {

// A one-line string between two `quote` characters; a backslash escapes the
// character after it.
QString one_line_string_pattern(QChar quote)
{
    // arg() replaces each %1, so the one quote character serves as opener, closer and excluded
    // character.
    return QStringLiteral("%1[^%1\\\\]*(\\\\.[^%1\\\\]*)*%1").arg(quote);
}

} // namespace

QTextCharFormat LVXPythonHighlighter::format_text(const QString& color, const QString& style)
{
    return lvx_format_text(color, style);
}

LVXPythonHighlighter::LVXPythonHighlighter(QTextDocument* document, bool highlight_triple_string_)
    : QSyntaxHighlighter(document)
{
    STYLES.insert(QStringLiteral("keyword"), format_text(QStringLiteral("green")));
    STYLES.insert(QStringLiteral("operator"), format_text(QStringLiteral("red")));
    STYLES.insert(QStringLiteral("brace"), format_text(QStringLiteral("darkGray")));
    STYLES.insert(QStringLiteral("defclass"), format_text(QStringLiteral("red")));
    STYLES.insert(QStringLiteral("string"), format_text(QStringLiteral("darkGreen")));
    STYLES.insert(QStringLiteral("string2"), format_text(QStringLiteral("darkGreen")));
    STYLES.insert(QStringLiteral("comment"), format_text(QStringLiteral("darkCyan"), QStringLiteral("italic")));
    STYLES.insert(QStringLiteral("self"), format_text(QStringLiteral("green")));
    STYLES.insert(QStringLiteral("numbers"), format_text(QStringLiteral("green")));

    // The style is copied out of STYLES, so this must follow the inserts above. The state 1 must
    // differ from 0, set for ordinary blocks, and from -1, which Qt reports before the first
    // block.
    tri_double = MultilineDelimiter{QRegExp(QStringLiteral("\"\"\"")), 1, STYLES.value(QStringLiteral("string2"))};
    highlight_triple_string = highlight_triple_string_;

    struct Entry {
        QString pattern;
        int nth;
        QString style;
    };
    std::vector<Entry> entries;
    // The word boundaries keep a keyword from matching inside a longer name.
    for (const QString& word : keywords)
        entries.push_back({QStringLiteral("\\b%1\\b").arg(word), 0, QStringLiteral("keyword")});
    for (const QString& op : operators)
        entries.push_back({op, 0, QStringLiteral("operator")});
    for (const QString& brace : braces)
        entries.push_back({brace, 0, QStringLiteral("brace")});
    entries.push_back({QStringLiteral("\\bself\\b"), 0, QStringLiteral("self")});
    entries.push_back({one_line_string_pattern(QLatin1Char('"')), 0, QStringLiteral("string")});
    entries.push_back({one_line_string_pattern(QLatin1Char('\'')), 0, QStringLiteral("string")});
    // Group 1 limits the colour to the name: in "def run" only "run", at position 4 with length 3,
    // is painted, and "def" keeps its earlier format.
    entries.push_back({QStringLiteral("\\bdef\\b\\s*(\\w+)"), 1, QStringLiteral("defclass")});
    entries.push_back({QStringLiteral("\\bclass\\b\\s*(\\w+)"), 1, QStringLiteral("defclass")});
    entries.push_back({QStringLiteral("#[^\\n]*"), 0, QStringLiteral("comment")});
    entries.push_back({QStringLiteral("\\b[+-]?[0-9]+[lL]?\\b"), 0, QStringLiteral("numbers")});
    entries.push_back({QStringLiteral("\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b"), 0, QStringLiteral("numbers")});
    entries.push_back({QStringLiteral("\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b"), 0,
                     QStringLiteral("numbers")});

    rules.reserve(entries.size());
    for (const Entry& entry : entries)
        rules.push_back({QRegExp(entry.pattern), entry.nth, STYLES.value(entry.style)});
}

void LVXPythonHighlighter::highlightBlock(const QString& text)
{
    lvx_apply_highlight_rules(text, rules, [this](int start, int count, const QTextCharFormat& fmt) {
        setFormat(start, count, fmt);
    });
    // Clears the state left by the previous pass. Otherwise a block whose opening delimiter was
    // deleted would keep state 1 and the next block would still be coloured as string.
    setCurrentBlockState(0);
    if (highlight_triple_string)
        match_multiline(text, tri_double.delimiter, tri_double.state, tri_double.style);
}

bool LVXPythonHighlighter::match_multiline(const QString& text, const QRegExp& delimiter, int in_state,
                                           const QTextCharFormat& style)
{
    int start = 0;
    int add = 0;
    // A block that continues a string keeps start and add at 0, so a closing delimiter in the very
    // first column is found. Otherwise the search begins at an opening delimiter, and add steps
    // over it so that it is not taken for its own closer.
    if (previousBlockState() != in_state) {
        start = delimiter.indexIn(text);
        add = delimiter.matchedLength();
    }
    while (start >= 0) {
        // In x = """a""" start is 4 and add is 3, so the search from 7 finds the closer at 8; the
        // length is 8 + 3 - 4 = 7, both delimiters included. matchedLength() refers to the latest
        // indexIn, so it must be read before the next search.
        const int end = delimiter.indexIn(text, start + add);
        int length = 0;
        if (end >= 0) {
            // The coloured text ends with the closing delimiter.
            length = end + delimiter.matchedLength() - start;
            setCurrentBlockState(0);
        } else {
            // An unclosed string takes the rest of the block, and the state carries it into the
            // next one. An empty line inside a string gets here too, with length 0, and so passes
            // the state on.
            setCurrentBlockState(in_state);
            length = text.length() - start;
        }
        setFormat(start, length, style);
        start = delimiter.indexIn(text, start + length);
        // A later string opens with a delimiter of its own: its closing one is
        // looked for after it.
        add = delimiter.matchedLength();
    }
    return currentBlockState() == in_state;
}
