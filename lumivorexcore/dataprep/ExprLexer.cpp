/*
 * Cuts expression text into tokens, one per call, so that the caller can back up and read again
 * from an earlier position. next() skips blanks, looks at the first characters to choose a token
 * kind, and hands numbers, quoted texts and column references to their own readers. Each
 * successful read leaves _pos one past the token it returns, and the next read starts there.
 * Failures travel as a light ExprFailure holding only a position; error() turns that into a line
 * and column with the table of line starts built in the constructor.
 */
#include "lumivorexcore/dataprep/ExprLexer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivorexcore {

namespace {

bool is_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QChar(0x00A0);
}

// QChar's letter test covers Unicode, so names may hold accented or non-Latin letters. A digit can
// continue a name but not start one.
bool ident_start(QChar c) { return c.isLetter() || c == QLatin1Char('_'); }
bool ident_char(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

} // namespace

// `what` is filled in last, so a "%1" inside quoted user text is not mistaken for a place to fill.
ExprParseError::ExprParseError(const QString& what, int pos, int line, int column)
    : UserError(QStringLiteral("Cannot read the expression at line %1, column %2: %3").arg(line).arg(column).arg(what)),
      _what(what), _pos(pos), _line(line), _column(column)
{
}

ExprLexer::ExprLexer(const QString& text, const QStringList& columns) : _text(text), _columns(columns)
{
    // read_column() takes the first name that fits, so the order decides. With columns "a" and
    // "a]b", the text col[a]b] gives "a]b"; the shorter name first would stop at the first
    // bracket.
    std::stable_sort(_columns.begin(), _columns.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (int i = 0; i < _text.size(); ++i)
        if (_text[i] == QLatin1Char('\n'))
            _line_starts.push_back(i + 1);
}

void ExprLexer::fail(const QString& what, int pos) const { throw ExprFailure{what, pos}; }

ExprParseError ExprLexer::error(const ExprFailure& f) const
{
    const auto after = std::upper_bound(_line_starts.begin(), _line_starts.end(), f.pos);
    const int line = int(after - _line_starts.begin()) + 1;
    const int start = after == _line_starts.begin() ? 0 : *(after - 1);
    return ExprParseError(f.what, f.pos, line, f.pos - start + 1);
}

int ExprLexer::skip_blanks()
{
    while (_pos < _text.size() && is_blank(_text[_pos]))
        ++_pos;
    return _pos;
}

// Reads the token in full and puts the position back, blanks included, so a later next() gives the
// same token.
ExprToken ExprLexer::peek()
{
    const int save = _pos;
    ExprToken t = next();
    _pos = save;
    return t;
}

// The order of the tests matters: "col[" and the "___" marks would otherwise be taken as plain
// names, since both begin with characters a name may start with.
ExprToken ExprLexer::next()
{
    const int start = skip_blanks();
    ExprToken t;
    t.pos = start;
    // The token's kind is End by default; reading again at the end gives End again.
    if (start >= _text.size()) {
        t.end = start;
        return t;
    }
    const QChar c = _text[start];
    // A null character stands in at the end of the text, so the two-character tests below simply
    // do not match there.
    const QChar c1 = start + 1 < _text.size() ? _text[start + 1] : QChar();
    if (_text.midRef(start, 4) == QLatin1String("col["))
        return read_column(start);
    // ".5" is a number, while a dot without a digit after it becomes a Dot token, the start of a
    // method call.
    if (c.isDigit() || (c == QLatin1Char('.') && c1.isDigit()))
        return read_number(start);
    if (c == QLatin1Char('\'') || c == QLatin1Char('"'))
        return read_string(start);
    if (_placeholders && _text.midRef(start, 3) == QLatin1String("___")) {
        // The search starts one character past the opening marks, so the name has at least one
        // character. It may hold blanks but no line break; when no closing mark fits, the text is
        // read as an ordinary name.
        const int close = _text.indexOf(QLatin1String("___"), start + 4);
        if (close > 0 && !_text.midRef(start + 3, close - start - 3).contains(QLatin1Char('\n'))) {
            int i = close + 3;
            while (i < _text.size() && _text[i] == QLatin1Char('_'))
                ++i; // a name ending in "_" leaves more than three marks
            t.kind = ExprToken::Kind::Ident;
            t.text = _text.mid(start, i - start);
            t.end = _pos = i;
            return t;
        }
    }
    if (ident_start(c)) {
        int i = start + 1;
        while (i < _text.size() && ident_char(_text[i]))
            ++i;
        t.kind = ExprToken::Kind::Ident;
        t.text = _text.mid(start, i - start);
        t.end = _pos = i;
        return t;
    }
    auto single = [&](ExprToken::Kind k) {
        t.kind = k;
        t.text = QString(c);
        t.end = _pos = start + 1;
        return t;
    };
    switch (c.unicode()) {
    case '(': return single(ExprToken::Kind::LParen);
    case ')': return single(ExprToken::Kind::RParen);
    case '[': return single(ExprToken::Kind::LBracket);
    case ']': return single(ExprToken::Kind::RBracket);
    case ',': return single(ExprToken::Kind::Comma);
    case '.': return single(ExprToken::Kind::Dot);
    case '*':
        // Refused here, since two "*" tokens would give the parser a less helpful error about a
        // missing value.
        if (c1 == QLatin1Char('*'))
            fail(QStringLiteral("'**' is not an operator; use POWER(base, exponent) to raise a number to a power"),
                 start);
        return single(ExprToken::Kind::Op);
    case '+':
    case '-':
    case '/': return single(ExprToken::Kind::Op);
    case '<':
    case '>':
        if (c1 == QLatin1Char('=')) {
            t.kind = ExprToken::Kind::Op;
            t.text = _text.mid(start, 2);
            t.end = _pos = start + 2;
            return t;
        }
        return single(ExprToken::Kind::Op);
    // Neither character is an operator alone; each needs a "=" right after it, with no blank
    // between.
    case '=':
    case '!':
        if (c1 == QLatin1Char('=')) {
            t.kind = ExprToken::Kind::Op;
            t.text = _text.mid(start, 2);
            t.end = _pos = start + 2;
            return t;
        }
        if (c == QLatin1Char('='))
            fail(QStringLiteral("'=' is not an operator; use '==' to compare"), start);
        fail(QStringLiteral("'!' must be followed by '=' ('!=' means not equal)"), start);
    default: break;
    }
    fail(QStringLiteral("unexpected character '%1'").arg(c), start);
}

// Takes the longest stretch that forms a number, then stores it in the narrowest of int64, uint64
// and double that fits. A sign is not part of the token; the parser applies it.
ExprToken ExprLexer::read_number(int start)
{
    int i = start;
    bool is_int = true;
    while (i < _text.size() && _text[i].isDigit())
        ++i;
    if (i < _text.size() && _text[i] == QLatin1Char('.') && i + 1 < _text.size() && _text[i + 1].isDigit()) {
        is_int = false;
        ++i;
        while (i < _text.size() && _text[i].isDigit())
            ++i;
    } else if (i < _text.size() && _text[i] == QLatin1Char('.') &&
               !(i + 1 < _text.size() && ident_start(_text[i + 1]))) {
        // "3." is a float; "3.x" leaves the dot to a method call.
        is_int = false;
        ++i;
    }
    if (i < _text.size() && (_text[i] == QLatin1Char('e') || _text[i] == QLatin1Char('E'))) {
        // `j` looks ahead and `i` follows only once a digit is found, so "2e5" is one float, but
        // in "2em" the number ends at 2 and "em" is left as a name.
        int j = i + 1;
        if (j < _text.size() && (_text[j] == QLatin1Char('+') || _text[j] == QLatin1Char('-')))
            ++j;
        if (j < _text.size() && _text[j].isDigit()) {
            while (j < _text.size() && _text[j].isDigit())
                ++j;
            is_int = false;
            i = j;
        }
    }
    ExprToken t;
    t.kind = ExprToken::Kind::Number;
    t.pos = start;
    t.end = _pos = i;
    t.text = _text.mid(start, i - start);
    bool ok = false;
    // 9223372036854775807 is kept as int64, 9223372036854775808 as uint64, and
    // 18446744073709551616 falls through to double. A fraction, a closing dot or an exponent goes
    // straight to double, so "1e3" is not an integer.
    if (is_int) {
        const qlonglong v = t.text.toLongLong(&ok);
        if (ok) {
            t.is_int = true;
            t.int_value = v;
            t.num_value = double(v);
            return t;
        }
        // Past int64, uint64 still holds it, as numpy holds such a literal.
        const qulonglong u = t.text.toULongLong(&ok);
        if (ok) {
            t.is_uint = true;
            t.uint_value = u;
            t.num_value = double(u);
            return t;
        }
    }
    // Integers beyond 64 bits become floats, as numpy does with them.
    t.num_value = t.text.toDouble(&ok);
    if (!ok)
        fail(QStringLiteral("'%1' is not a number").arg(t.text), start);
    return t;
}

// Either quote opens a text and only the same one closes it, so "it's" needs no backslash. Line
// breaks are allowed inside.
ExprToken ExprLexer::read_string(int start)
{
    const QChar quote = _text[start];
    QString value;
    int i = start + 1;
    while (i < _text.size()) {
        const QChar c = _text[i];
        if (c == quote) {
            ExprToken t;
            t.kind = ExprToken::Kind::String;
            t.pos = start;
            t.end = _pos = i + 1;
            t.text = value;
            return t;
        }
        // A backslash that is the very last character has nothing to escape; it is added as it is
        // and the text then fails as not closed.
        if (c == QLatin1Char('\\') && i + 1 < _text.size()) {
            const QChar e = _text[i + 1];
            // \\ and a backslash before a quote stand for the character;
            // any other backslash stays as written.
            if (e == QLatin1Char('\\') || e == QLatin1Char('\'') || e == QLatin1Char('"'))
                value += e;
            else
                value += c, value += e;
            i += 2;
            continue;
        }
        value += c;
        ++i;
    }
    // Reported at the opening quote, because the reading has run to the end of the text by now.
    fail(QStringLiteral("the quoted text that starts here is not closed with %1").arg(quote), start);
}

ExprToken ExprLexer::read_column(int start)
{
    const int name_start = start + 4;
    ExprToken t;
    t.kind = ExprToken::Kind::Column;
    t.pos = start;
    // Known names are tried first because they may contain "]" themselves.
    for (const QString& name : _columns) {
        const int close = name_start + name.size();
        if (close < _text.size() && _text[close] == QLatin1Char(']') &&
            _text.midRef(name_start, name.size()) == name) {
            t.text = name;
            t.end = _pos = close + 1;
            return t;
        }
    }
    // A name that is not in the list still gives a Column token, with the text up to the next "]";
    // whether such a column exists is not decided here.
    const int close = _text.indexOf(QLatin1Char(']'), name_start);
    if (close < 0)
        fail(QStringLiteral("expected ']' to close the column name started here"), start);
    t.text = _text.mid(name_start, close - name_start);
    t.end = _pos = close + 1;
    return t;
}

} // namespace lumivorexcore
