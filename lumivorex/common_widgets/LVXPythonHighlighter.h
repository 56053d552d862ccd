#pragma once
#include "lumivorex/common_widgets/LVXHighlightRule.h"

#include "lumivorexcore/worksheet/Step.h"

#include <QMap>
#include <QStringList>
#include <QSyntaxHighlighter>

#include <vector>

class QTextDocument;

// Colours Python code: reserved words, operators, brackets, self, one-line
// strings, the names after def and class, comments and numbers, and, when
// highlight_triple_string is set, strings between triple double quotes that run
// over several lines (block state 1 marks a block ending inside one). The
// document owns the highlighter. GUI thread only.
class LVXPythonHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    static QTextCharFormat format_text(const QString& color, const QString& style = QString());

    explicit LVXPythonHighlighter(QTextDocument* document, bool highlight_triple_string = false);

    // The delimiter of multi-line strings, the state of a block that ends
    // inside one, and their format.
    struct MultilineDelimiter {
        QRegExp delimiter;
        int state = 0;
        QTextCharFormat style;
    };

    static inline const QStringList keywords = lumivorexcore::Step::python_keywords();
    static inline const QStringList operators = {
        QStringLiteral("="),    QStringLiteral("=="),   QStringLiteral("!="),   QStringLiteral("<"),
        QStringLiteral("<="),   QStringLiteral(">"),    QStringLiteral(">="),   QStringLiteral("\\+"),
        QStringLiteral("-"),    QStringLiteral("\\*"),  QStringLiteral("/"),    QStringLiteral("//"),
        QStringLiteral("\\%"),  QStringLiteral("\\*\\*"), QStringLiteral("\\+="), QStringLiteral("-="),
        QStringLiteral("\\*="), QStringLiteral("/="),   QStringLiteral("\\%="), QStringLiteral("\\^"),
        QStringLiteral("\\|"),  QStringLiteral("\\&"),  QStringLiteral("\\~"),  QStringLiteral(">>"),
        QStringLiteral("<<"),
    };
    static inline const QStringList braces = {
        QStringLiteral("\\{"), QStringLiteral("\\}"), QStringLiteral("\\("),
        QStringLiteral("\\)"), QStringLiteral("\\["), QStringLiteral("\\]"),
    };

    QMap<QString, QTextCharFormat> STYLES;
    MultilineDelimiter tri_double;
    bool highlight_triple_string = false;
    std::vector<LVXHighlightRule> rules;

protected:
    void highlightBlock(const QString& text) override;

public:
    // Colours the strings of `delimiter` in `text` with `style`; true when the
    // block ends inside such a string (its state is then `in_state`).
    bool match_multiline(const QString& text, const QRegExp& delimiter, int in_state, const QTextCharFormat& style);
};
