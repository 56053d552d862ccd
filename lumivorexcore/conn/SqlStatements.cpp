#include "lumivorexcore/conn/SqlStatements.h"

#include "lumivorexcore/result/Err.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace lumivorexcore {
namespace sql_statements {

namespace {

// One way of reading the text: which constructs quote or comment out a
// semicolon.
struct Reading {
    bool backslash = false;       // "\" escapes the next character in quoted text
    bool e_strings = false;       // E'...' takes backslash escapes (PostgreSQL)
    bool dq_strings = false;      // "..." is text, escaped as '...' is (MySQL)
    bool hash_comments = false;   // "#" starts a line comment
    bool strict_dashes = false;   // "--" starts a comment only before a blank
    bool cr_ends_line = false;    // a carriage return ends a line comment (PostgreSQL)
    bool nested_comments = false; // "/* /* */ */" is one comment
    bool exec_comments = false;   // the text of "/*! ... */" and "/*M! ... */" is read as SQL
    bool dollar_quotes = false;   // $tag$...$tag$
    bool brackets = false;        // [name]
    bool backticks = false;       // `name`
};

bool is_ident_char(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c.unicode() >= 0x80;
}

bool is_blank(QChar c) { return c.isSpace() || c.unicode() < 0x20; }

// Index just past quoted text whose quote `q` is at `i`; the end of `text`
// when it is not closed.
int skip_quoted(const QString& text, int i, QChar q, bool backslash)
{
    const int n = text.size();
    for (++i; i < n; ++i) {
        const QChar c = text[i];
        if (backslash && c == QLatin1Char('\\')) {
            ++i;
        } else if (c == q) {
            if (i + 1 < n && text[i + 1] == q)
                ++i; // a doubled quote stands for itself
            else
                return i + 1;
        }
    }
    return n;
}

// The tag of a dollar quote opening at `i` ("$$" or "$name$"), else "".
QString dollar_tag_at(const QString& text, int i)
{
    const int n = text.size();
    if (i > 0 && is_ident_char(text[i - 1]))
        return {};
    int j = i + 1;
    if (j < n && (text[j].isLetter() || text[j] == QLatin1Char('_') || text[j].unicode() >= 0x80)) {
        while (j < n && (text[j].isLetterOrNumber() || text[j] == QLatin1Char('_') || text[j].unicode() >= 0x80))
            ++j;
    }
    if (j < n && text[j] == QLatin1Char('$'))
        return text.mid(i, j - i + 1);
    return {};
}

// Index just past the block comment opening at `i`.
int skip_block_comment(const QString& text, int i, bool nested)
{
    const int n = text.size();
    int depth = 1;
    for (i += 2; i < n; ++i) {
        if (text[i] == QLatin1Char('*') && i + 1 < n && text[i + 1] == QLatin1Char('/')) {
            ++i;
            if (--depth == 0)
                return i + 1;
        } else if (nested && text[i] == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('*')) {
            ++i;
            ++depth;
        }
    }
    return n;
}

int skip_line(const QString& text, int i, bool cr_ends_line)
{
    const int n = text.size();
    while (i < n && text[i] != QLatin1Char('\n') && !(cr_ends_line && text[i] == QLatin1Char('\r')))
        ++i;
    return i;
}

// The length of the opener of an executable comment at `i` ("/*!" of
// MySQL, "/*M!" of MariaDB), else 0.
int exec_comment_at(const QString& text, int i)
{
    if (text.midRef(i, 3) == QLatin1String("/*!"))
        return 3;
    if (text.midRef(i, 4) == QLatin1String("/*M!"))
        return 4;
    return 0;
}

// Whether a backslash escapes in the quoted text opening at `i`: always,
// or in an E'...' string.
bool backslash_escapes(const QString& text, int i, const Reading& r)
{
    const bool e = r.e_strings && i > 0 && (text[i - 1] == QLatin1Char('E') || text[i - 1] == QLatin1Char('e'))
                   && (i < 2 || !is_ident_char(text[i - 2]));
    return r.backslash || e;
}

bool dash_comment_at(const QString& text, int i, const Reading& r)
{
    const int n = text.size();
    return text[i] == QLatin1Char('-') && i + 1 < n && text[i + 1] == QLatin1Char('-')
           && (!r.strict_dashes || i + 2 >= n || is_blank(text[i + 2]));
}

QStringList split_with(const QString& text, const Reading& r)
{
    QStringList out;
    const int n = text.size();
    int start = 0;
    bool has_code = false;
    auto finish = [&](int end) {
        if (has_code)
            out << text.mid(start, end - start).trimmed();
        has_code = false;
    };
    int i = 0;
    while (i < n) {
        const QChar c = text[i];
        const QChar next = i + 1 < n ? text[i + 1] : QChar();
        if (c == QLatin1Char(';')) {
            finish(i);
            start = ++i;
            continue;
        }
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (dash_comment_at(text, i, r) || (r.hash_comments && c == QLatin1Char('#'))) {
            i = skip_line(text, i, r.cr_ends_line);
            continue;
        }
        if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            const int opener = r.exec_comments ? exec_comment_at(text, i) : 0;
            if (opener) {
                has_code = true;
                i += opener;
            } else {
                i = skip_block_comment(text, i, r.nested_comments);
            }
            continue;
        }
        has_code = true;
        if (c == QLatin1Char('\'')) {
            i = skip_quoted(text, i, c, backslash_escapes(text, i, r));
        } else if (c == QLatin1Char('"')) {
            i = skip_quoted(text, i, c, r.dq_strings && r.backslash);
        } else if (r.backticks && c == QLatin1Char('`')) {
            i = skip_quoted(text, i, c, false);
        } else if (r.brackets && c == QLatin1Char('[')) {
            i = skip_quoted(text, i, QLatin1Char(']'), false);
        } else if (r.dollar_quotes && c == QLatin1Char('$')) {
            const QString tag = dollar_tag_at(text, i);
            if (tag.isEmpty()) {
                ++i;
            } else {
                const int close = text.indexOf(tag, i + tag.size());
                i = close < 0 ? n : close + tag.size();
            }
        } else {
            ++i;
        }
    }
    finish(n);
    return out;
}

// The readings a server of the kind may use, its default first.
std::vector<Reading> readings_of(LVXConn kind)
{
    std::vector<Reading> out;
    switch (kind) {
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT: {
        Reading r;
        r.e_strings = r.nested_comments = r.dollar_quotes = r.cr_ends_line = true;
        out.push_back(r);
        r.backslash = true; // standard_conforming_strings off
        out.push_back(r);
        return out;
    }
    case LVXConn::MYSQL: {
        Reading r;
        r.backslash = r.dq_strings = r.hash_comments = r.strict_dashes = r.exec_comments = r.backticks = true;
        out.push_back(r);
        r.backslash = false; // NO_BACKSLASH_ESCAPES
        out.push_back(r);
        r.dq_strings = false; // ANSI_QUOTES
        out.push_back(r);
        // A versioned executable comment ("/*!99999 ... */") past the
        // server's version is a comment.
        for (std::size_t k = 0, n = out.size(); k < n; ++k) {
            Reading skipped = out[k];
            skipped.exec_comments = false;
            out.push_back(skipped);
        }
        return out;
    }
    case LVXConn::SQLITE: {
        Reading r;
        r.brackets = r.backticks = true;
        out.push_back(r);
        return out;
    }
    case LVXConn::MSSQL: {
        Reading r;
        r.brackets = r.nested_comments = true;
        out.push_back(r);
        return out;
    }
    case LVXConn::CUSTOM_DB:
        // Any server behind an ODBC driver: every combination.
        for (int bits = 0; bits < 512; ++bits) {
            Reading r;
            r.backslash = bits & 1;
            r.dq_strings = bits & 2;
            r.hash_comments = bits & 4;
            r.strict_dashes = bits & 8;
            r.nested_comments = bits & 16;
            r.dollar_quotes = r.e_strings = bits & 32;
            r.brackets = bits & 64;
            r.backticks = r.exec_comments = bits & 128;
            r.cr_ends_line = bits & 256;
            out.push_back(r);
        }
        return out;
    default: out.push_back(Reading{}); return out;
    }
}

} // namespace

QStringList split(const QString& text, LVXConn kind) { return split_with(text, readings_of(kind).front()); }

int count(const QString& text, LVXConn kind)
{
    int most = 0;
    for (const Reading& r : readings_of(kind))
        most = std::max(most, int(split_with(text, r).size()));
    return most;
}

QString single(const QString& text, LVXConn kind)
{
    const int n = count(text, kind);
    if (n == 0)
        throw UserError(QStringLiteral("No SQL query was given"));
    if (n > 1)
        throw UserError(QStringLiteral("The query holds %1 statements: only one statement can be previewed or loaded "
                                       "(a semicolon ends a statement)")
                            .arg(n));
    return split(text, kind).value(0);
}

namespace {

QString first_keyword_with(const QString& statement, const Reading& r)
{
    const int n = statement.size();
    int i = 0;
    while (i < n) {
        const QChar c = statement[i];
        const QChar next = i + 1 < n ? statement[i + 1] : QChar();
        if (is_blank(c) || c == QLatin1Char('(')) {
            ++i;
        } else if (dash_comment_at(statement, i, r) || (r.hash_comments && c == QLatin1Char('#'))) {
            i = skip_line(statement, i, r.cr_ends_line);
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            const int opener = r.exec_comments ? exec_comment_at(statement, i) : 0;
            if (opener) {
                // The text of "/*!NNNNN ... */" is read as SQL, past its version.
                for (i += opener; i < n && statement[i].isDigit(); ++i) {
                }
            } else {
                i = skip_block_comment(statement, i, r.nested_comments);
            }
        } else {
            break;
        }
    }
    int j = i;
    while (j < n && (statement[j].isLetter() || statement[j] == QLatin1Char('_')))
        ++j;
    return statement.mid(i, j - i).toUpper();
}

} // namespace

QString first_keyword(const QString& statement) { return first_keyword_with(statement, Reading{}); }

QStringList first_keywords(const QString& statement, LVXConn kind)
{
    QStringList out;
    for (const Reading& r : readings_of(kind)) {
        const QString word = first_keyword_with(statement, r);
        if (!out.contains(word))
            out << word;
    }
    return out;
}

namespace {

const QString OPERATOR_CHARS = QStringLiteral("+-*/<>=~!@#%^&|`?");

bool is_ident_start(QChar c) { return c.isLetter() || c == QLatin1Char('_') || c.unicode() >= 0x80; }

// Index past blanks and comments from `i`.
int skip_blanks_and_comments(const QString& text, int i, const Reading& r)
{
    const int n = text.size();
    while (i < n) {
        if (is_blank(text[i]))
            ++i;
        else if (dash_comment_at(text, i, r))
            i = skip_line(text, i, r.cr_ends_line);
        else if (text[i] == QLatin1Char('/') && i + 1 < n && text[i + 1] == QLatin1Char('*'))
            i = skip_block_comment(text, i, r.nested_comments);
        else
            break;
    }
    return i;
}

// The text of a U&"..." name with its escapes (`esc` and four hex digits,
// or `esc`+ and six) decoded; an escape the server would refuse stays.
QString unicode_unescaped(const QString& body, QChar esc)
{
    QString out;
    const int n = body.size();
    for (int i = 0; i < n; ++i) {
        if (body[i] != esc) {
            out += body[i];
            continue;
        }
        if (i + 1 < n && body[i + 1] == esc) {
            out += esc;
            ++i;
            continue;
        }
        const bool six = i + 1 < n && body[i + 1] == QLatin1Char('+');
        const int start = i + (six ? 2 : 1);
        const int digits = six ? 6 : 4;
        const QString hex = body.mid(start, digits);
        bool ok = hex.size() == digits;
        for (QChar h : hex)
            ok = ok && h.unicode() < 0x80 && std::isxdigit(h.toLatin1());
        const uint code = ok ? hex.toUInt(&ok, 16) : 0;
        if (!ok) {
            out += body[i];
            continue;
        }
        out += QString::fromUcs4(&code, 1);
        i = start + digits - 1;
    }
    return out;
}

// A name as the server may keep it: unquoted, with its ASCII letters in
// lower case (a server of a single-byte encoding lowers the others too);
// cut to 63 bytes, of UTF-8 or of a single-byte encoding, when longer.
QStringList name_forms(QString name, bool quoted)
{
    QStringList forms;
    if (!quoted) {
        forms << name.toLower();
        for (QChar& c : name)
            if (c.unicode() < 0x80)
                c = c.toLower();
    }
    forms << name;
    for (int k = 0, n = forms.size(); k < n; ++k) {
        const QByteArray utf8 = forms[k].toUtf8();
        if (utf8.size() > 63) {
            int cut = 63;
            while (cut > 0 && (uchar(utf8[cut]) & 0xC0) == 0x80)
                --cut;
            forms << QString::fromUtf8(utf8.left(cut)) << forms[k].left(63);
        }
    }
    forms.removeDuplicates();
    return forms;
}

// The operator token starting at `i` as PostgreSQL cuts it: a run of
// operator characters up to a comment's start, without ending "+" or "-"
// unless it holds one of ~!@#%^&|`?.
int operator_length(const QString& text, int i)
{
    const int n = text.size();
    int j = i;
    while (j < n && OPERATOR_CHARS.contains(text[j])) {
        if (j > i && j + 1 < n
            && ((text[j] == QLatin1Char('-') && text[j + 1] == QLatin1Char('-'))
                || (text[j] == QLatin1Char('/') && text[j + 1] == QLatin1Char('*'))))
            break;
        ++j;
    }
    int len = j - i;
    bool special = false;
    for (int k = i; k < j; ++k)
        special = special || QStringLiteral("~!@#%^&|`?").contains(text[k]);
    while (len > 1 && !special && (text[i + len - 1] == QLatin1Char('+') || text[i + len - 1] == QLatin1Char('-')))
        --len;
    return len;
}

void names_with(const QString& text, const Reading& r, Names* out)
{
    const int n = text.size();
    QStringList last; // the forms of the name just read, while only blanks and comments follow it
    auto add_name = [&](const QString& name, bool quoted) {
        last = name_forms(name, quoted);
        for (const QString& form : last)
            out->words.insert(form);
    };
    int i = 0;
    while (i < n) {
        const int past = skip_blanks_and_comments(text, i, r);
        if (past != i) {
            i = past;
            continue;
        }
        const QChar c = text[i];
        QStringList name_before = last;
        last.clear();
        if (c == QLatin1Char('\'')) {
            i = skip_quoted(text, i, c, backslash_escapes(text, i, r));
        } else if (c == QLatin1Char('"')) {
            const bool unicode = i >= 2 && text[i - 1] == QLatin1Char('&')
                                 && (text[i - 2] == QLatin1Char('U') || text[i - 2] == QLatin1Char('u'))
                                 && (i < 3 || !is_ident_char(text[i - 3]));
            QString body;
            for (++i; i < n; ++i) {
                if (text[i] == QLatin1Char('"')) {
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"'))
                        ++i; // a doubled quote stands for itself
                    else
                        break;
                }
                body += text[i];
            }
            i = std::min(i + 1, n);
            if (unicode) {
                QChar esc = QLatin1Char('\\');
                const int k = skip_blanks_and_comments(text, i, r);
                if (text.midRef(k, 7).compare(QLatin1String("UESCAPE"), Qt::CaseInsensitive) == 0) {
                    const int q = skip_blanks_and_comments(text, k + 7, r);
                    if (q + 2 < n && text[q] == QLatin1Char('\'') && text[q + 2] == QLatin1Char('\''))
                        esc = text[q + 1];
                }
                body = unicode_unescaped(body, esc);
            }
            add_name(body, true);
        } else if (c == QLatin1Char('$')) {
            const QString tag = r.dollar_quotes ? dollar_tag_at(text, i) : QString();
            if (tag.isEmpty()) {
                for (++i; i < n && text[i].isDigit(); ++i) {
                }
            } else {
                const int close = text.indexOf(tag, i + tag.size());
                i = close < 0 ? n : close + tag.size();
            }
        } else if (is_ident_start(c)) {
            const int start = i;
            while (i < n && is_ident_char(text[i]))
                ++i;
            add_name(text.mid(start, i - start), false);
        } else if (c.isDigit()) {
            while (i < n && text[i].isDigit())
                ++i;
        } else if (OPERATOR_CHARS.contains(c)) {
            const int len = operator_length(text, i);
            const QString op = text.mid(i, len);
            out->operators.insert(op);
            if (op == QLatin1String("!="))
                out->operators.insert(QStringLiteral("<>"));
            i += len;
        } else {
            if (c == QLatin1Char('('))
                for (const QString& form : name_before)
                    out->calls.insert(form);
            ++i;
        }
    }
}

} // namespace

Names names(const QString& statement, LVXConn kind)
{
    Names out;
    for (const Reading& r : readings_of(kind))
        names_with(statement, r, &out);
    return out;
}

} // namespace sql_statements
} // namespace lumivorexcore
