#pragma once
#include "lumivorex/common_widgets/LVXHighlightRule.h"

#include <QMap>
#include <QStringList>
#include <QSyntaxHighlighter>

#include <vector>

class QTextDocument;

// Colours SQL text: keywords (all lower or all upper case), operators,
// parentheses, single-quoted strings, numbers and "--" comments. Nothing
// carries from one block to the next. The document owns the highlighter.
// GUI thread only.
class LVXSQLHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    static QTextCharFormat format_text(const QString& color, const QString& style = QString());

    explicit LVXSQLHighlighter(QTextDocument* document);

    // "\b<keyword>\b" for each keyword, lower-case words first.
    static const QStringList keywords;
    static inline const QStringList operators = {
        QStringLiteral("="),   QStringLiteral("<>"), QStringLiteral("<"), QStringLiteral("<="),
        QStringLiteral(">"),   QStringLiteral(">="), QStringLiteral("\\+"), QStringLiteral("-"),
        QStringLiteral("\\*"), QStringLiteral("/"),  QStringLiteral("//"), QStringLiteral("\\%"),
    };
    static inline const QStringList braces = {QStringLiteral("\\("), QStringLiteral("\\)")};

    QMap<QString, QTextCharFormat> STYLES;
    std::vector<LVXHighlightRule> rules;

protected:
    void highlightBlock(const QString& text) override;
};
