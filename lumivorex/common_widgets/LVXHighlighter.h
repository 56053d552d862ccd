#pragma once
#include "lumivorex/common_widgets/LVXHighlightRule.h"

#include <QMap>
#include <QStringList>
#include <QSyntaxHighlighter>

#include <optional>
#include <vector>

class QTextDocument;

// Colours one-line filter and formula expressions: column references
// (col[...]), strings, numbers, operators (with and, or, True, False) and
// parentheses; in formula mode also missing-parameter markers (___name___) and
// function calls: any upper-case name before "(" or, given a name list, only
// those names. The document owns the highlighter. GUI thread only.
class LVXHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    static QTextCharFormat format_text(const QString& color, const QString& style = QString());

    // `arr_function_name` is used in formula mode only; each name is matched
    // literally, followed directly by "(".
    explicit LVXHighlighter(QTextDocument* document, bool lvx_formula_mode = true,
                            const std::optional<QStringList>& arr_function_name = std::nullopt);

    static inline const QStringList operators = {
        QStringLiteral("=="),      QStringLiteral("!="),     QStringLiteral("<"),        QStringLiteral("<="),
        QStringLiteral(">"),       QStringLiteral(">="),     QStringLiteral("\\+"),      QStringLiteral("-"),
        QStringLiteral("\\*"),     QStringLiteral("/"),      QStringLiteral("//"),       QStringLiteral("\\%"),
        QStringLiteral("\\*\\*"),  QStringLiteral("\\band\\b"), QStringLiteral("\\bor\\b"),
        QStringLiteral("\\bTrue\\b"), QStringLiteral("\\bFalse\\b"),
    };
    static inline const QStringList braces = {QStringLiteral("\\("), QStringLiteral("\\)")};

    bool lvx_formula_mode = true;
    QMap<QString, QTextCharFormat> STYLES;
    std::vector<LVXHighlightRule> rules;

protected:
    void highlightBlock(const QString& text) override;
};
