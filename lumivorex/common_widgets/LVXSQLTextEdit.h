#pragma once
#include <QPlainTextEdit>

class LVXSQLHighlighter;

// Plain-text editor for SQL queries: "Courier New" three points larger than the
// document's default, no wrapping, SQL highlighting; every key does what the
// base editor does. GUI thread only.
class LVXSQLTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit LVXSQLTextEdit(QWidget* parent);

    // Owned by the document.
    LVXSQLHighlighter* highlighter = nullptr;
};
