/*
 * Sets up the editor entirely in its constructor, putting both the font and the highlighter on the
 * document.
 */
#include "lumivorex/common_widgets/LVXSQLTextEdit.h"

#include "lumivorex/common_widgets/LVXSQLHighlighter.h"

#include <QFont>
#include <QTextDocument>
#include <QTextOption>

LVXSQLTextEdit::LVXSQLTextEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    QFont font = document()->defaultFont();
    font.setFamily(QStringLiteral("Courier New"));
    font.setWeight(QFont::Medium);
    // A font sized in pixels has no point size to grow.
    if (font.pointSize() > 0)
        font.setPointSize(font.pointSize() + 3);
    // defaultFont() returned a copy, so the changes above take effect only with this call.
    document()->setDefaultFont(font);

    setWordWrapMode(QTextOption::NoWrap);
    highlighter = new LVXSQLHighlighter(document());
}
