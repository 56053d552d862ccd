#include "lumivorexcore/io/CsvScan.h"

#include "lumivorexcore/io/CsvSyntax.h"

#include "lumivorexcore/result/Err.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

namespace lumivorexcore::csv {

namespace {

// Splits text into records: the first MAX_RECORDS into fields, the rest only
// counted (or, when `count_all` is false, left alone: record_count and bytes
// then cover the first records only; so when `stop_after` records are
// complete). Incomplete trailing text (no final line break while more of the
// file follows) is left out unless `whole` is set.
void split(Sample& s, QChar delim, bool whole, bool count_all = true, int64_t stop_after = -1)
{
    s.records.clear();
    s.record_count = 0;
    s.leading_blank_lines = 0;
    s.new_line.clear();
    const QString& t = s.text;
    const QChar* p = t.constData();
    const int n = t.size();
    QStringList fields;
    QString field;
    Syntax<QChar> syntax(delim);
    // `blank`: the record holds nothing but spaces and tabs (pandas skips it).
    bool blank = true;
    int record_end = 0;
    auto finish = [&](int end) {
        if (blank) {
            if (s.record_count == 0)
                ++s.leading_blank_lines;
        } else {
            ++s.record_count;
            if (s.records.size() < Sample::MAX_RECORDS) {
                fields << field;
                s.records << fields;
            }
        }
        fields.clear();
        field.clear();
        blank = true;
        record_end = end;
    };
    for (int i = 0; i < n; ++i) {
        const QChar c = p[i];
        // Past the kept records only the record ends matter.
        const bool keep = s.records.size() < Sample::MAX_RECORDS;
        if ((!keep && !count_all) || (stop_after >= 0 && s.record_count >= stop_after))
            break;
        switch (syntax.step(c)) {
        case Token::TEXT:
        case Token::AFTER_QUOTE:
            if (keep)
                field += c;
            blank = blank && (c == QLatin1Char(' ') || c == QLatin1Char('\t'));
            break;
        case Token::ESCAPED_QUOTE:
        case Token::LINE_BREAK:
            if (keep)
                field += c;
            break;
        case Token::LF_OF_CRLF:
            if (keep && syntax.state() == SyntaxState::QUOTED)
                field += c;
            break;
        case Token::OPEN_QUOTE: blank = false; break;
        case Token::QUOTE: break;
        case Token::DELIMITER:
            if (keep)
                fields << field;
            field.clear();
            blank = false;
            break;
        case Token::RECORD_END: {
            // A "\r" that ends text cut short may be the start of "\r\n".
            const int start = i;
            const bool known = whole || c == QLatin1Char('\n') || i + 1 < n;
            if (c == QLatin1Char('\r') && i + 1 < n && p[i + 1] == QLatin1Char('\n'))
                syntax.step(p[++i]);
            if (s.new_line.isEmpty() && known)
                s.new_line = t.mid(start, i + 1 - start);
            finish(i + 1);
            break;
        }
        }
    }
    if (whole && (!blank || !field.isEmpty()) && (count_all || s.records.size() < Sample::MAX_RECORDS))
        finish(n);
    s.bytes = s.latin1 ? record_end : t.left(record_end).toUtf8().size();
}


// The character of the Windows-1252 byte `b` (0x80 to 0x9F); 0 for the five
// bytes that stand for none.
ushort windows_1252_char(unsigned char b)
{
    static constexpr ushort chars[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    return chars[b - 0x80];
}

// The length of the valid UTF-8 sequence at `p` (of `n` bytes, n >= 1), or
// minus the length of its maximal invalid start: what one U+FFFD replaces.
int utf8_sequence(const unsigned char* p, int64_t n)
{
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (k >= n)
            return -k;
        const unsigned char c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
            return -k;
    }
    return need + 1;
}

// One pass over a file: records split by the rule of CsvSyntax.h (its
// quoted-field states are that rule's; the others follow the blanks that
// pandas skips or DuckDB reads otherwise, and let runs of plain bytes go
// over whole), lines of blanks, UTF-8 validity, what DuckDB would split
// otherwise, and, when copying, the cleaned bytes.
class Scanner {
public:
    Scanner(QChar delimiter, QByteArray* out, InvalidBytes invalid, int64_t max_fields = -1)
        : _delim(delimiter.unicode() < 0x80 ? char(delimiter.unicode()) : ','), _out(out), _invalid(invalid),
          _max_fields(max_fields)
    {
        for (int b = 0; b < 0x80; ++b)
            _plain[b] = b != _delim && b != '\n' && b != '\r';
        _blank[' '] = _delim != ' ';
        _blank['\t'] = _delim != '\t';
    }

    // Takes the next bytes of the file; returns how many it used: a UTF-8
    // sequence cut by the end of `p` is left for the next call unless `last`.
    int64_t feed(const char* p, int64_t n, bool last)
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        int64_t i = 0;
        if (_offset == 0 && n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
            put(p, 3); // the byte-order mark: UTF-8, not part of the first record
            result.multibyte_utf8 = true;
            i = 3;
        }
        if (!result.underscore && std::memchr(p, '_', std::size_t(n)))
            result.underscore = true;
        if (!result.nul && std::memchr(p, 0, std::size_t(n)))
            result.nul = true;
        while (i < n) {
            const unsigned char c = u[i];
            if (c >= 0x80) {
                const int len = utf8_sequence(u + i, n - i);
                if (len < 0 && -len == n - i && !last)
                    break; // may continue in the next bytes
                if (len > 0) {
                    result.multibyte_utf8 = true;
                    put(p + i, len);
                } else {
                    if (result.invalid_utf8_line == 0)
                        result.invalid_utf8_line = _line;
                    for (int k = 0; k < -len; ++k) {
                        const unsigned char b = u[i + k];
                        if (b >= 0x80 && b <= 0x9F) {
                            result.windows_1252 = true;
                            result.not_windows_1252 = result.not_windows_1252 || windows_1252_char(b) == 0;
                        }
                    }
                    if (_invalid == InvalidBytes::REPLACE)
                        put("\xEF\xBF\xBD", 3);
                    else if (_invalid == InvalidBytes::WINDOWS_1252)
                        put_windows_1252(u + i, -len);
                    else
                        put(p + i, -len);
                }
                if (_after_cr)
                    settle_cr(false);
                other(i);
                i += len > 0 ? len : -len;
                continue;
            }
            if (_after_cr) {
                settle_cr(c == '\n');
                if (c == '\n') {
                    put(p + i, 1);
                    ++i;
                    continue;
                }
            }
            switch (_state) {
            case QUOTED: {
                // Runs of plain bytes are passed over whole.
                int64_t j = i;
                while (j < n && u[j] < 0x80 && u[j] != '"' && u[j] != '\n' && u[j] != '\r')
                    ++j;
                if (j > i) {
                    put(p + i, j - i);
                    i = j;
                    continue;
                }
                if (syntax_transition(SyntaxState::QUOTED, char(c), _delim).token == Token::QUOTE)
                    _state = QUOTE_IN_QUOTED;
                else
                    new_line(c, false);
                put(p + i, 1);
                ++i;
                continue;
            }
            case QUOTE_IN_QUOTED: {
                const Token t = syntax_transition(SyntaxState::QUOTE_IN_QUOTED, char(c), _delim).token;
                if (t == Token::ESCAPED_QUOTE) {
                    _state = QUOTED;
                    put(p + i, 1);
                    ++i;
                    continue;
                }
                if (t == Token::AFTER_QUOTE)
                    requote(); // text after the closing quote
                _state = UNQUOTED;
                break;
            }
            case UNQUOTED: {
                // The common case in one loop: plain bytes, delimiters
                // before unquoted fields (blanks and a quote do not start
                // one), and line ends before records that start with a plain
                // byte other than a blank.
                int64_t j = i;
                for (;;) {
                    while (j < n && _plain[u[j]])
                        ++j;
                    if (j + 1 >= n)
                        break;
                    const unsigned char next = u[j + 1];
                    if (u[j] == _delim && next != '"' && (!_blank[next] || plain_after_blanks(u, j + 1, n))) {
                        ++j;
                        ++_delimiters;
                        continue;
                    }
                    if (u[j] == '\n' && _plain[next] && next != ' ' && next != '\t' && next != '"') {
                        end_record(_offset + j);
                        ++_line;
                        line_end(LF);
                        begin_record(j + 1);
                        j += 2;
                        continue;
                    }
                    break;
                }
                if (j > i) {
                    put(p + i, j - i);
                    i = j;
                    continue;
                }
                break;
            }
            default: break;
            }
            step(c, i);
            put(p + i, 1);
            ++i;
        }
        _offset += i;
        return i;
    }

    // Ends the pass at the end of the file.
    void finish()
    {
        if (_after_cr)
            settle_cr(false);
        if (_state == BLANK) {
            ++result.blank_lines;
            _held.clear();
            _state = RECORD_START;
        } else if (_state == QUOTED) {
            result.open_quote_line = _quote_line;
        } else if (_state != RECORD_START) {
            end_record(_offset);
        }
    }

    FileScan result;

private:
    // LEAD_BLANK: blanks that start a field other than a record's first.
    enum State { RECORD_START, BLANK, FIELD_START, LEAD_BLANK, UNQUOTED, QUOTED, QUOTE_IN_QUOTED };
    // The ways a line ends outside quoted fields.
    enum LineEnd { LF = 1, CR = 2, CRLF = 4 };

    void put(const char* p, int64_t n)
    {
        if (!_out)
            return;
        if (_state == BLANK)
            _held.append(p, int(n));
        else
            _out->append(p, int(n));
    }

    // Bytes that are not UTF-8, each written as the UTF-8 of its
    // Windows-1252 character (a control character where it has none).
    void put_windows_1252(const unsigned char* u, int n)
    {
        for (int k = 0; k < n; ++k) {
            const ushort ch = u[k] >= 0x80 && u[k] <= 0x9F && windows_1252_char(u[k]) ? windows_1252_char(u[k]) : u[k];
            const QByteArray bytes = QString(QChar(ch)).toUtf8();
            put(bytes.constData(), bytes.size());
        }
    }

    // A byte that is not a blank, a quote, the delimiter or a line end, at
    // index `i` of the current bytes.
    void other(int64_t i)
    {
        if (_state == QUOTE_IN_QUOTED)
            requote();
        if (_state == RECORD_START)
            begin_record(i);
        else if (_state == BLANK)
            unblank();
        if (_state != QUOTED)
            _state = UNQUOTED;
    }

    void begin_record(int64_t i)
    {
        _record_start = _offset + i;
        _record_line = _line;
        _delimiters = 0;
    }

    // The blanks held turn out to start a record.
    void unblank()
    {
        _state = UNQUOTED;
        if (_out)
            _out->append(_held);
        _held.clear();
    }

    // A line break, in a quoted field or not (`outside`).
    void new_line(unsigned char c, bool outside)
    {
        ++_line;
        _after_cr = c == '\r';
        _cr_outside = outside;
        if (outside && c == '\n')
            line_end(LF);
    }

    // The byte after a "\r" is known: a "\n" (`lf`) or another.
    void settle_cr(bool lf)
    {
        _after_cr = false;
        if (_cr_outside)
            line_end(lf ? CRLF : CR);
    }

    void line_end(LineEnd kind)
    {
        _line_ends |= kind;
        if (_line_ends & (_line_ends - 1))
            result.mixed_line_ends = true;
    }

    // Whether the blanks from `u[k]` on are followed, in the `n` bytes, by
    // a byte other than a quote: they start an unquoted field.
    bool plain_after_blanks(const unsigned char* u, int64_t k, int64_t n) const
    {
        while (k < n && _blank[u[k]])
            ++k;
        return k < n && u[k] != '"';
    }

    // A field DuckDB reads otherwise than pandas: it skips the blanks before
    // a quote and takes the quote as opening a quoted field, and refuses (or
    // drops blanks) after a closing quote.
    void requote()
    {
        if (result.requote_line == 0)
            result.requote_line = _line;
        if (_odd_record == result.records)
            return;
        _odd_record = result.records;
        ++result.odd_record_count;
        if (result.odd_records.size() < std::size_t(FileScan::MAX_ODD_RECORDS))
            result.odd_records.push_back({result.records, _record_start});
    }

    void end_record(int64_t end)
    {
        ++result.records;
        if (end - _record_start > MAX_RECORD_BYTES && result.long_record_line == 0)
            result.long_record_line = _record_line;
        if (_max_fields > 0 && _delimiters + 1 > _max_fields && result.wide_record_line == 0) {
            result.wide_record_line = _record_line;
            result.wide_record_fields = _delimiters + 1;
        }
    }

    // One ASCII byte outside a run, at index `i`.
    void step(unsigned char c, int64_t i)
    {
        const bool line_end = c == '\n' || c == '\r';
        const bool blank = (c == ' ' || c == '\t') && c != _delim;
        switch (_state) {
        case RECORD_START:
            if (line_end) {
                new_line(c, true);
                return;
            }
            begin_record(i);
            if (blank) {
                _state = BLANK;
                return;
            }
            _state = FIELD_START;
            step(c, i);
            return;
        case BLANK:
            if (line_end) {
                ++result.blank_lines;
                _held.clear();
                _state = RECORD_START;
                new_line(c, true);
                return;
            }
            if (blank)
                return;
            if (c == '"')
                requote();
            unblank();
            step(c, i);
            return;
        case FIELD_START:
            if (syntax_transition(SyntaxState::FIELD_START, char(c), _delim).token == Token::OPEN_QUOTE) {
                _state = QUOTED;
                _quote_line = _line;
                return;
            }
            _state = blank ? LEAD_BLANK : UNQUOTED;
            if (!blank)
                step(c, i);
            return;
        case LEAD_BLANK:
            if (blank)
                return;
            _state = UNQUOTED;
            if (c == '"')
                requote(); // text, as in the rest of an unquoted field
            else
                step(c, i);
            return;
        case UNQUOTED:
            if (c == _delim) {
                _state = FIELD_START;
                ++_delimiters;
            } else if (line_end) {
                end_record(_offset + i);
                _state = RECORD_START;
                new_line(c, true);
            }
            return;
        case QUOTED:
        case QUOTE_IN_QUOTED: return; // handled by feed()
        }
    }

    const char _delim;
    bool _plain[256] = {}; // ASCII but the delimiter and line ends: nothing to an unquoted field
    bool _blank[256] = {}; // a space or tab that is not the delimiter
    QByteArray* const _out;
    const InvalidBytes _invalid;
    const int64_t _max_fields;
    State _state = RECORD_START;
    bool _after_cr = false, _cr_outside = false;
    int _line_ends = 0; // LineEnd bits
    int64_t _offset = 0; // of the first byte of the current bytes
    int64_t _line = 1;
    int64_t _record_start = 0, _record_line = 1, _quote_line = 0;
    int64_t _delimiters = 0; // outside quotes in the current record
    int64_t _odd_record = -1; // the last record noted in odd_records
    QByteArray _held; // blanks that may yet start a record, when copying
};

// The records of a file rewritten for write_normalised_copy: each field
// kept, or, where DuckDB would read it otherwise than pandas, written quoted
// as pandas reads it.
class Normaliser {
public:
    Normaliser(QChar delimiter, QByteArray* out)
        : _syntax(delimiter.unicode() < 0x80 ? char(delimiter.unicode()) : ','), _out(out)
    {
        for (int b = 0; b < 256; ++b) {
            _quoted_plain[b] = b != '"' && b != 0;
            _unquoted_plain[b] = _quoted_plain[b] && b != _syntax.delimiter() && b != '\n' && b != '\r';
        }
    }

    void feed(const char* p, int64_t n)
    {
        int64_t i = 0;
        if (_first && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
            _out->append(p, 3); // the byte-order mark: not part of the first record
            i = 3;
        }
        _first = false;
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        while (i < n) {
            // Runs of bytes that change nothing but the field's value go
            // over whole: in an unquoted field all but the delimiter, line
            // ends, quotes and NULs; in a quoted one all but quotes and NULs.
            const SyntaxState state = _syntax.state();
            if (state == SyntaxState::UNQUOTED || state == SyntaxState::QUOTED) {
                const bool* plain = state == SyntaxState::QUOTED ? _quoted_plain : _unquoted_plain;
                int64_t j = i;
                while (j < n && plain[u[j]])
                    ++j;
                if (j > i) {
                    _raw.append(p + i, std::size_t(j - i));
                    _syntax.skipped(p[j - 1]);
                    i = j;
                    continue;
                }
            }
            step(p[i]);
            ++i;
        }
    }

    // Ends the copy at the end of the bytes fed.
    void finish() { end_field(); }

private:
    void step(char c)
    {
        const bool unquoted = _syntax.state() == SyntaxState::UNQUOTED;
        switch (_syntax.step(c)) {
        case Token::LF_OF_CRLF:
            if (_syntax.state() == SyntaxState::QUOTED)
                _raw += c;
            return; // else the rest of a record end, written as "\n"
        case Token::RECORD_END:
            end_field();
            *_out += '\n';
            return;
        case Token::DELIMITER:
            end_field();
            *_out += c;
            return;
        case Token::AFTER_QUOTE:
            _requote = true; // text after the closing quote
            break;
        case Token::TEXT:
            // A quote after the blanks that start the field: DuckDB would
            // take it as opening a quoted field.
            if (c == '"' && unquoted && _raw.find_first_not_of(" \t") == std::string::npos)
                _requote = true;
            break;
        default: break;
        }
        if (c == 0)
            _nul = true;
        _raw += c;
    }

    // The field's value as pandas reads it, cut at a NUL, written quoted;
    // or its bytes, when DuckDB reads them as pandas does.
    void end_field()
    {
        if (_requote || _nul) {
            bool quoted = !_raw.empty() && _raw[0] == '"';
            *_out += '"';
            for (std::size_t i = quoted ? 1 : 0; i < _raw.size() && _raw[i] != 0; ++i) {
                const char c = _raw[i];
                if (quoted && c == '"') {
                    if (i + 1 < _raw.size() && _raw[i + 1] == '"')
                        ++i;
                    else {
                        quoted = false; // the closing quote: the rest is text
                        continue;
                    }
                }
                if (c == '"')
                    *_out += '"';
                *_out += c;
            }
            *_out += '"';
        } else {
            _out->append(_raw.data(), int(_raw.size()));
        }
        _raw.clear();
        _requote = _nul = false;
    }

    Syntax<char> _syntax;
    QByteArray* const _out;
    bool _first = true, _requote = false, _nul = false;
    std::string _raw; // the bytes of the field so far
    bool _quoted_plain[256] = {}, _unquoted_plain[256] = {};
};


// Feeds the whole file at `path` to `scanner`, handing each cleaned block
// to `sink` when copying into `out`.
void run_scanner(const QString& path, int64_t max_bytes, Scanner& scanner, QByteArray* out,
                 const std::function<void()>& sink)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    // A block of the file at a time; the start of a file alone needs no more
    // room than it takes.
    const int64_t block = max_bytes < 0 ? int64_t(4) << 20 : std::clamp<int64_t>(max_bytes, 1, int64_t(4) << 20);
    std::vector<char> buf(static_cast<std::size_t>(block));
    int64_t kept = 0, read = 0;
    for (;;) {
        const int64_t want = max_bytes < 0 ? block - kept : std::min(block - kept, max_bytes - read);
        const qint64 got = want > 0 ? f.read(buf.data() + kept, qint64(want)) : 0;
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        read += got;
        const int64_t n = kept + got;
        const bool last = got == 0;
        if (last && !f.atEnd()) {
            if (out && sink)
                sink();
            return; // the start of the file only: its end says nothing yet
        }
        const int64_t used = scanner.feed(buf.data(), n, last);
        kept = n - used;
        std::memmove(buf.data(), buf.data() + used, std::size_t(kept));
        if (out && sink)
            sink();
        if (last)
            break;
    }
    scanner.finish();
    if (out && sink)
        sink();
}

// Feeds the file at `path` (its first `max_bytes` when not negative) to
// `scanner` as write_normalised_copy rewrites it with `delimiter`, handing
// each cleaned block to `sink` when copying into `out`: the copy of the
// rewritten text, cleaned, is the only one made.
void run_normalised_scanner(const QString& path, QChar delimiter, int64_t max_bytes, Scanner& scanner,
                            QByteArray* out, const std::function<void()>& sink)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    const int64_t block = max_bytes < 0 ? int64_t(4) << 20 : std::clamp<int64_t>(max_bytes, 1, int64_t(4) << 20);
    std::vector<char> raw(static_cast<std::size_t>(block));
    QByteArray text; // rewritten bytes the scanner has not taken yet
    Normaliser normaliser(delimiter, &text);
    for (int64_t read = 0;;) {
        const int64_t want = max_bytes < 0 ? block : std::min(block, max_bytes - read);
        const qint64 got = want > 0 ? f.read(raw.data(), qint64(want)) : 0;
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        read += got;
        const bool last = got == 0;
        normaliser.feed(raw.data(), got);
        if (last)
            normaliser.finish();
        const int64_t used = scanner.feed(text.constData(), text.size(), last);
        text.remove(0, int(used));
        if (out && sink)
            sink();
        if (last)
            break;
    }
    scanner.finish();
    if (out && sink)
        sink();
}

} // namespace

bool file_holds(const QString& path, char byte, int64_t max_bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    const int64_t size = max_bytes < 0 ? f.size() : std::min<int64_t>(f.size(), max_bytes);
    const int fd = f.handle();
    // A large file is looked at in parts at once: one thread alone cannot
    // copy the bytes out of the file cache as fast as memchr reads them. Two
    // halve the time without slowing the first rows read beside them.
    constexpr int64_t BLOCK = int64_t(4) << 20;
    const int parts = size < FILE_HOLDS_PARTS_FROM ? 1 : FILE_HOLDS_PARTS;
    const int64_t part_bytes = (size + parts - 1) / parts;
    std::atomic<bool> found{false};
    const auto look = [&](int64_t from, int64_t to) {
        std::vector<char> buf(std::size_t(std::min(BLOCK, std::max<int64_t>(to - from, 1))));
        for (int64_t at = from; at < to && !found.load(std::memory_order_relaxed);) {
            const std::size_t want = std::size_t(std::min<int64_t>(to - at, int64_t(buf.size())));
            const ssize_t got = ::pread(fd, buf.data(), want, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw LVXException(
                    QStringLiteral("Cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            if (got == 0)
                return;
            if (std::memchr(buf.data(), byte, std::size_t(got)))
                found = true;
            at += got;
        }
    };
    std::vector<std::future<void>> others;
    for (int k = 1; k < parts; ++k)
        others.push_back(std::async(std::launch::async, look, k * part_bytes, std::min(size, (k + 1) * part_bytes)));
    std::exception_ptr failed;
    try {
        look(0, std::min(size, part_bytes));
    } catch (...) {
        failed = std::current_exception();
    }
    for (auto& o : others) {
        try {
            o.get();
        } catch (...) {
            if (!failed)
                failed = std::current_exception();
        }
    }
    if (found)
        return true;
    if (failed)
        std::rethrow_exception(failed);
    return false;
}

FileScan scan_file(const QString& path, QChar delimiter, int64_t max_bytes, int64_t max_fields)
{
    Scanner scanner(delimiter, nullptr, InvalidBytes::KEEP, max_fields);
    run_scanner(path, max_bytes, scanner, nullptr, {});
    return scanner.result;
}

FileScan scan_normalised(const QString& path, QChar delimiter, int64_t max_bytes)
{
    Scanner scanner(delimiter, nullptr, InvalidBytes::KEEP);
    run_normalised_scanner(path, delimiter, max_bytes, scanner, nullptr, {});
    return scanner.result;
}

void write_cleaned_copy(const QString& path, const QString& dest, QChar delimiter, InvalidBytes invalid,
                        int64_t max_bytes, bool normalise)
{
    QFile out(dest);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
    QByteArray block;
    Scanner scanner(delimiter, &block, invalid);
    const auto write_block = [&] {
        if (out.write(block) != block.size())
            throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
        block.clear();
    };
    if (normalise)
        run_normalised_scanner(path, delimiter, max_bytes, scanner, &block, write_block);
    else
        run_scanner(path, max_bytes, scanner, &block, write_block);
    if (!out.flush())
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
}


void write_normalised_copy(const QString& path, const QString& dest, QChar delimiter, int64_t max_bytes)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, in.errorString()));
    QFile out(dest);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
    QByteArray block;
    Normaliser normaliser(delimiter, &block);
    constexpr int64_t BLOCK = int64_t(4) << 20;
    std::vector<char> buf(std::size_t(max_bytes < 0 ? BLOCK : std::clamp<int64_t>(max_bytes, 1, BLOCK)));
    const auto write_block = [&] {
        if (out.write(block) != block.size())
            throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
        block.clear();
    };
    for (int64_t read = 0; max_bytes < 0 || read < max_bytes;) {
        const int64_t want = max_bytes < 0 ? int64_t(buf.size()) : std::min<int64_t>(int64_t(buf.size()), max_bytes - read);
        const qint64 got = in.read(buf.data(), qint64(want));
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(path, in.errorString()));
        if (got == 0)
            break;
        read += got;
        normaliser.feed(buf.data(), got);
        write_block();
    }
    normaliser.finish();
    write_block();
    if (!out.flush())
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
}

namespace {

// Whether `data` starts with a UTF-16 byte-order mark, or is of an even size
// with every other byte a NUL (UTF-16 text of ASCII).
bool looks_like_utf16(const QByteArray& data)
{
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF"))
        return true;
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    for (int parity = 0; parity < 2; ++parity) {
        bool all = true;
        for (int i = parity; i < data.size() && all; i += 2)
            all = data[i] == '\0';
        if (all)
            return true;
    }
    return false;
}

} // namespace

Sample read_sample(const QString& path, int64_t min_records)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    Sample s;
    QByteArray data;
    qint64 want = qint64(1) << 20;
    for (;;) {
        data += f.read(want - data.size());
        s.complete = f.atEnd();
        QByteArray bytes = data;
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        QTextCodec::ConverterState state;
        QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
        const QString text = utf8->toUnicode(bytes.constData(), bytes.size(), &state);
        s.latin1 = state.invalidChars > 0;
        // A few NULs in text (pandas ends a value there), but not a binary
        // or UTF-16 file: NULs among bytes that are not UTF-8, the pattern of
        // UTF-16 text, or in more than a few bytes more than one byte in
        // eight a NUL (half the bytes of UTF-16 text of ASCII).
        const int64_t nuls = data.count('\0');
        s.binary = nuls > 0 && (s.latin1 || looks_like_utf16(data) || (data.size() >= 64 && nuls * 8 > data.size()));
        if (s.latin1) {
            // Windows-1252 where a byte stands for one of its own characters.
            const bool c1 = std::any_of(data.cbegin(), data.cend(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9F;
            });
            QTextCodec* cp1252 = c1 ? QTextCodec::codecForName("windows-1252") : nullptr;
            s.text = cp1252 ? cp1252->toUnicode(data) : QString::fromLatin1(data.constData(), data.size());
        } else {
            s.text = text;
        }
        s.bom = !s.latin1 && bytes.size() < data.size();
        split(s, QLatin1Char(','), s.complete);
        // Read on until the records asked for are complete (the first: a
        // long header line), but no further than the longest record a read
        // takes.
        if (s.record_count >= std::max<int64_t>(min_records, 1) || s.complete || want > MAX_RECORD_BYTES)
            break;
        want = std::min(want * 4, MAX_RECORD_BYTES + (qint64(1) << 20));
    }
    return s;
}

int64_t records_end(const Sample& s, int64_t records)
{
    Sample first = s;
    split(first, QLatin1Char(','), s.complete, true, records);
    return first.bytes + (s.bom ? 3 : 0);
}

Sample reparse(const Sample& in, QChar delimiter, bool count_all)
{
    Sample s = in;
    split(s, delimiter, s.complete, count_all);
    return s;
}

QChar detect_delimiter(const Sample& s)
{
    QChar best = QLatin1Char(',');
    double best_score = 0;
    for (QChar d : {QLatin1Char(','), QLatin1Char('\t'), QLatin1Char(';'), QLatin1Char('|')}) {
        const Sample p = reparse(s, d, false); // the first records are all it weighs
        const int n = std::min<int>(p.records.size(), 50);
        if (n == 0)
            continue;
        QHash<int, int> freq;
        for (int i = 0; i < n; ++i)
            ++freq[p.records[i].size()];
        int mode = 0, mode_n = 0;
        for (auto it = freq.cbegin(); it != freq.cend(); ++it)
            if (it.value() > mode_n || (it.value() == mode_n && it.key() > mode)) {
                mode = it.key();
                mode_n = it.value();
            }
        if (mode < 2)
            continue;
        // Consistency first; more fields break ties between consistent ones.
        const double score = double(mode_n) / n + mode * 1e-6;
        if (score > best_score + 1e-9) {
            best_score = score;
            best = d;
        }
    }
    return best;
}

bool looks_like_data(const QStringList& fields)
{
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*([eE][+-]?\\d+)?|\\.\\d+([eE][+-]?\\d+)?)\\s*$"));
    for (const QString& f : fields)
        if (number.match(f).hasMatch())
            return true;
    return false;
}

int64_t physical_line_of_record(const QString& path, int64_t record, QChar delimiter)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || record <= 1)
        return std::max<int64_t>(record, 1);
    Syntax<char> syntax(delimiter.unicode() < 0x80 ? char(delimiter.unicode()) : ',');
    int64_t rec = 1, line = 1;
    char buf[65536];
    qint64 got;
    while ((got = f.read(buf, sizeof buf)) > 0) {
        for (qint64 i = 0; i < got; ++i) {
            const Token t = syntax.step(buf[i]);
            if (t == Token::LINE_BREAK) {
                ++line;
            } else if (t == Token::RECORD_END) {
                ++line;
                if (++rec == record)
                    return line;
            }
        }
    }
    return line;
}

} // namespace lumivorexcore::csv
