#pragma once
// What the syntax highlighters share: a colouring rule, the text format of a
// colour name and style words, and the loop that applies a rule list to a block.
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QRegExp>
#include <QString>
#include <QTextCharFormat>

#include <vector>

// One colouring rule: the text of capture group `nth` of every match of
// `expression` gets `rule_format` (group 0 is the whole match).
struct LVXHighlightRule {
    QRegExp expression;
    int nth = 0;
    QTextCharFormat rule_format;
};

// A format whose foreground is the colour `color` names (QColor::setNamedColor,
// so SVG colour keywords, case-insensitive); bold when `style` contains "bold",
// italic when it contains "italic" (case-sensitive, anywhere in the text).
inline QTextCharFormat lvx_format_text(const QString& color, const QString& style)
{
    QColor qcolor;
    qcolor.setNamedColor(color);
    QTextCharFormat fmt;
    fmt.setForeground(QBrush(qcolor));
    if (style.contains(QLatin1String("bold")))
        fmt.setFontWeight(QFont::Bold);
    if (style.contains(QLatin1String("italic")))
        fmt.setFontItalic(true);
    return fmt;
}

// Applies the rules in list order, so a later rule paints over an earlier one.
// `set_format(start, length, format)` is the highlighter's setFormat. The scan
// of a rule resumes right after the text it coloured (one character on when a
// match is empty, so no pattern can stall it).
template <typename SetFormat>
void lvx_apply_highlight_rules(const QString& text, const std::vector<LVXHighlightRule>& rules,
                               SetFormat&& set_format)
{
    for (const LVXHighlightRule& rule : rules) {
        int index = rule.expression.indexIn(text, 0);
        while (index >= 0) {
            const int group_pos = rule.expression.pos(rule.nth);
            const int length = rule.expression.cap(rule.nth).length();
            if (group_pos >= 0 && length > 0) {
                set_format(group_pos, length, rule.rule_format);
                index = rule.expression.indexIn(text, group_pos + length);
            } else {
                index = rule.expression.indexIn(text, index + 1);
            }
        }
    }
}
