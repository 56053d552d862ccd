#include "lumivorex/common_widgets/LVXCodeTextEdit.h"

#include "lumivorex/common_widgets/LVXPythonHighlighter.h"

#include <QFont>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

namespace {

const QString INDENT = QStringLiteral("    ");

QString left_stripped(const QString& text)
{
    int i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    return text.mid(i);
}

} // namespace

LVXCodeTextEdit::LVXCodeTextEdit(QWidget* parent, bool highlight_triple_string) : QPlainTextEdit(parent)
{
    arr_indent_keywords = QStringList{QStringLiteral("def "),   QStringLiteral("if "),      QStringLiteral("else"),
                           QStringLiteral("elif "),  QStringLiteral("for "),     QStringLiteral("try:"),
                           QStringLiteral("except:"), QStringLiteral("finally:")};

    QFont font = document()->defaultFont();
    font.setFamily(QStringLiteral("Courier New"));
    font.setWeight(QFont::Medium);
    // A font sized in pixels has no point size to grow.
    if (font.pointSize() > 0)
        font.setPointSize(font.pointSize() + 6);
    document()->setDefaultFont(font);

    setWordWrapMode(QTextOption::NoWrap);
    highlighter = new LVXPythonHighlighter(document(), highlight_triple_string);
}

void LVXCodeTextEdit::keyPressEvent(QKeyEvent* e)
{
    const int key = e->key();
    const QString current_line = textCursor().block().text();
    const QString l_strip_current_line = left_stripped(current_line);
    const int spaces_at_left = current_line.size() - l_strip_current_line.size();

    if (textCursor().atBlockEnd() && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        QPlainTextEdit::keyPressEvent(e);
        for (const QString& keyword : arr_indent_keywords) {
            if (l_strip_current_line.startsWith(keyword)) {
                insertPlainText(INDENT);
                break;
            }
        }
        if (current_line.startsWith(QLatin1Char(' ')))
            insertPlainText(QString(spaces_at_left, QLatin1Char(' ')));
    } else if (key == Qt::Key_Tab) {
        insertPlainText(INDENT);
    } else if (key == Qt::Key_Backspace) {
        const int times = (l_strip_current_line.isEmpty() && spaces_at_left >= 4) ? 4 : 1;
        for (int i = 0; i < times; ++i)
            QPlainTextEdit::keyPressEvent(e);
    } else if (key == Qt::Key_Home || key == Qt::Key_End) {
        QTextCursor cursor = textCursor();
        cursor.movePosition(key == Qt::Key_Home ? QTextCursor::StartOfLine : QTextCursor::EndOfLine,
                            QTextCursor::MoveAnchor, 1);
        setTextCursor(cursor);
    } else {
        QPlainTextEdit::keyPressEvent(e);
    }
}
