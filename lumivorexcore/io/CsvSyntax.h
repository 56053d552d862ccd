#pragma once
// The syntax of CSV records as pandas reads them, one character at a time:
// the one rule for quotes, delimiters and line ends that every pass over a
// file follows (the look at its first lines, the whole-file scan, the
// rewrite for DuckDB, the records mended in a read and the line numbers of
// messages). A quote opens a
// quoted field only at the start of a field; elsewhere it is text. In a
// quoted field a quote written twice is a quote of the value, and a single
// one closes the field; text after the closing quote joins the value. A
// line ends in "\n", "\r\n" or "\r", one way or another from line to line;
// a line break in a quoted field is part of its value.
#include <cstdint>

namespace lumivorexcore::csv {

// Where the syntax stands between two characters.
enum class SyntaxState : uint8_t {
    FIELD_START,     // nothing of the field read yet
    UNQUOTED,        // in a field that did not start with a quote, or after a closing quote
    QUOTED,          // in a quoted field
    QUOTE_IN_QUOTED, // after a quote in a quoted field: it closes the field unless a quote follows
};

// What a character is to its record.
enum class Token : uint8_t {
    TEXT,          // a character of the field's value
    OPEN_QUOTE,    // the quote that starts a quoted field
    QUOTE,         // a quote in a quoted field: the closing one, or the first of two
    ESCAPED_QUOTE, // the second of a quote written twice: a quote of the value
    AFTER_QUOTE,   // text right after a closing quote: it joins the value
    DELIMITER,     // ends a field
    LINE_BREAK,    // a line break in a quoted field, part of the value
    RECORD_END,    // a line end outside quoted fields: ends the record
    LF_OF_CRLF,    // the "\n" of a "\r\n", whose "\r" was a RECORD_END or a LINE_BREAK
};

struct Transition {
    SyntaxState next;
    Token token;
};

// The rule itself: what `c` is after `state`, fields split on `delimiter`.
// A "\n" right after a "\r" is for the caller (Syntax::step) to tell apart.
template <typename Char>
constexpr bool is_line_break(Char c)
{
    return c == Char('\n') || c == Char('\r');
}

template <typename Char>
constexpr Transition syntax_transition(SyntaxState state, Char c, Char delimiter)
{
    switch (state) {
    case SyntaxState::QUOTED:
        if (c == Char('"'))
            return {SyntaxState::QUOTE_IN_QUOTED, Token::QUOTE};
        return {SyntaxState::QUOTED, is_line_break(c) ? Token::LINE_BREAK : Token::TEXT};
    case SyntaxState::QUOTE_IN_QUOTED:
        if (c == Char('"'))
            return {SyntaxState::QUOTED, Token::ESCAPED_QUOTE};
        if (c == delimiter)
            return {SyntaxState::FIELD_START, Token::DELIMITER};
        if (is_line_break(c))
            return {SyntaxState::FIELD_START, Token::RECORD_END};
        return {SyntaxState::UNQUOTED, Token::AFTER_QUOTE};
    case SyntaxState::FIELD_START:
        if (c == Char('"'))
            return {SyntaxState::QUOTED, Token::OPEN_QUOTE};
        break;
    case SyntaxState::UNQUOTED: break;
    }
    if (c == delimiter)
        return {SyntaxState::FIELD_START, Token::DELIMITER};
    if (is_line_break(c))
        return {SyntaxState::FIELD_START, Token::RECORD_END};
    return {SyntaxState::UNQUOTED, Token::TEXT};
}

// A space or a tab that is not the delimiter: what may stand before a quote
// in a field DuckDB reads otherwise than pandas.
template <typename Char>
constexpr bool is_blank(Char c, Char delimiter)
{
    return (c == Char(' ') || c == Char('\t')) && c != delimiter;
}

// The rule for the fields DuckDB reads otherwise than pandas: whether `c`,
// of token `t` after `before`, makes its field such a one. A quote after the
// blanks that start a field (`blanks_before()`: the field holds is_blank
// characters alone before `c`) is text to pandas, while DuckDB skips the
// blanks and takes it as opening a quoted field; text after a closing quote
// joins the value for pandas, while DuckDB refuses it.
template <typename Char, typename BlanksBefore>
constexpr bool makes_field_odd(SyntaxState before, Token t, Char c, BlanksBefore&& blanks_before)
{
    if (t == Token::AFTER_QUOTE)
        return true;
    return t == Token::TEXT && before == SyntaxState::UNQUOTED && c == Char('"') && blanks_before();
}

// The syntax over a run of characters (bytes of a file, or decoded text).
template <typename Char>
class Syntax {
public:
    explicit Syntax(Char delimiter) : _delim(delimiter) {}

    // Takes the next character; says what it is.
    Token step(Char c)
    {
        const bool after_cr = _after_cr;
        _after_cr = c == Char('\r');
        if (after_cr && c == Char('\n'))
            return Token::LF_OF_CRLF;
        const Transition t = syntax_transition(_state, c, _delim);
        _state = t.next;
        return t.token;
    }

    // Characters a caller took over whole, all of them TEXT or LINE_BREAK
    // in the current state (which they leave as it is); `last` the last.
    void skipped(Char last) { _after_cr = last == Char('\r'); }

    SyntaxState state() const { return _state; }
    Char delimiter() const { return _delim; }

private:
    Char _delim;
    SyntaxState _state = SyntaxState::FIELD_START;
    bool _after_cr = false;
};

} // namespace lumivorexcore::csv
