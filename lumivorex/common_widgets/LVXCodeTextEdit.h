#pragma once
#include <QPlainTextEdit>
#include <QStringList>

class LVXPythonHighlighter;

// Plain-text editor for Python code: "Courier New" six points larger than the
// document's default, no wrapping, Python highlighting, and its own keys:
// Return/Enter at the end of a line keep the indentation (plus four blanks after
// a line opening a block), Tab inserts four blanks, Backspace in a line of
// nothing but white space removes four characters, Home/End go to the start and
// end of the line. GUI thread only.
class LVXCodeTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit LVXCodeTextEdit(QWidget* parent, bool highlight_triple_string = false);

    // Line starts after which the next line is indented one level more.
    QStringList arr_indent_keywords;
    // Owned by the document.
    LVXPythonHighlighter* highlighter = nullptr;

protected:
    void keyPressEvent(QKeyEvent* e) override;
};
