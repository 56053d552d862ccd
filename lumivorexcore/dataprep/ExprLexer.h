#pragma once
// Tokens of the expression languages, read on demand so that the parser can
// back up and read a stretch of text in another way (unquoted values).
#include "lumivorexcore/dataprep/ExprAst.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace lumivorexcore {

struct ExprToken {
    enum class Kind { End, Number, String, Ident, Column, Op, LParen, RParen, LBracket, RBracket, Comma, Dot };
    Kind kind = Kind::End;
    int pos = 0;
    int end = 0;
    QString text; // Number: as written; String: the value; Ident; Column: the name; Op: the operator
    bool is_int = false;
    int64_t int_value = 0;
    // A whole number past int64 that uint64 holds (is_int is false).
    bool is_uint = false;
    uint64_t uint_value = 0;
    double num_value = 0;
};

// A failure to read, as the lexer and the parser throw it: light, since a
// parse may try and drop many readings (an ExprParseError records a stack).
// ExprLexer::error() makes the ExprParseError the parser's caller gets.
struct ExprFailure {
    QString what;
    int pos = 0;
};

class ExprLexer {
public:
    // `columns`: the names a col[...] reference may take; the longest name
    // followed by "]" wins. Without a match the name runs to the next "]".
    ExprLexer(const QString& text, const QStringList& columns);

    // The next token; blanks, tabs and line breaks are skipped.
    ExprToken next();
    ExprToken peek();
    int pos() const { return _pos; }
    void set_pos(int pos) { _pos = pos; }
    // Position of the next character that is not a blank.
    int skip_blanks();
    // Reads ___name___ as one Ident token (text with the marks).
    void set_placeholders(bool on) { _placeholders = on; }
    const QString& text() const { return _text; }

    // Throws ExprFailure.
    [[noreturn]] void fail(const QString& what, int pos) const;
    // The error for `f`, with its line and column.
    ExprParseError error(const ExprFailure& f) const;

private:
    ExprToken read_number(int start);
    ExprToken read_string(int start);
    ExprToken read_column(int start);

    QString _text;
    QStringList _columns; // longest first
    std::vector<int> _line_starts; // of every line but the first
    int _pos = 0;
    bool _placeholders = false;
};

} // namespace lumivorexcore
