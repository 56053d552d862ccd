#include "lumivorexcore/io/CsvScan.h"

#include "lumivorexcore/io/CsvScanParts.h"
#include "lumivorexcore/io/CsvSyntax.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/util/Utf8.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lumivorexcore::csv {

using namespace parts;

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

// One pass over a file: records split by the rule of CsvSyntax.h, each
// byte taken by its transition (runs of bytes that change nothing but a
// field's value go over whole); beside it, the blanks that pandas skips or
// DuckDB reads otherwise, lines of blanks, UTF-8 validity, what DuckDB
// would split otherwise, and, when copying, the cleaned bytes.
class Scanner {
public:
    Scanner(QChar delimiter, QByteArray* out, InvalidBytes invalid, int64_t max_fields = -1)
        : _delim(delimiter.unicode() < 0x80 ? char(delimiter.unicode()) : ','), _out(out), _invalid(invalid),
          _max_fields(max_fields)
    {
        // ASCII bytes a run takes: text in their state.
        for (int b = 0; b < 0x80; ++b) {
            _plain[b] = syntax_transition(SyntaxState::UNQUOTED, char(b), _delim).token == Token::TEXT;
            _quoted_plain[b] = syntax_transition(SyntaxState::QUOTED, char(b), _delim).token == Token::TEXT;
        }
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
                    invalid_on_line();
                    for (int k = 0; k < -len; ++k) {
                        const unsigned char b = u[i + k];
                        if (b >= 0x80 && b <= 0x9F) {
                            result.windows_1252 = true;
                            if (windows_1252_char(b) == 0)
                                not_windows_1252(b);
                        }
                    }
                    if (_invalid == InvalidBytes::REPLACE)
                        put("\xEF\xBF\xBD", 3);
                    else if (_invalid == InvalidBytes::WINDOWS_1252 || _invalid == InvalidBytes::LATIN1)
                        put_single_byte(u + i, -len);
                    else
                        put(p + i, -len);
                }
                if (_after_cr)
                    settle_cr(false);
                take(c, i); // the sequence is text, as its first byte
                i += len > 0 ? len : -len;
                continue;
            }
            if (_after_cr) {
                settle_cr(c == '\n');
                if (c == '\n') {
                    put(p + i, 1); // the rest of the line end, nothing to the syntax
                    ++i;
                    continue;
                }
            }
            const int64_t j = _state == SyntaxState::QUOTED               ? quoted_run(u, i, n)
                              : _state == SyntaxState::UNQUOTED && !_lead ? unquoted_run(u, i, n)
                                                                            : i;
            if (j > i) {
                put(p + i, j - i);
                i = j;
                continue;
            }
            take(c, i);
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
        if (_holding) {
            ++result.blank_lines;
            _held.clear();
            _holding = false;
        } else if (_state == SyntaxState::QUOTED) {
            result.open_quote_line = _quote_line;
        } else if (!_record_start_next) {
            end_record(_offset);
        }
        _record_start_next = true;
    }

    FileScan result;

    // A scanner of a part of a file that starts at its byte `offset`, the
    // first byte of a line.
    void start_at(int64_t offset) { _offset = offset; }

    // Whether the bytes fed so far end where a record may start: outside any
    // field, after a line end, nothing held. A scanner started here (start_at)
    // goes on as this one would.
    bool at_record_start() const
    {
        return _state == SyntaxState::FIELD_START && _record_start_next && !_after_cr && !_lead && !_holding
               && _held.isEmpty();
    }

    // Takes over what `next`, a scanner of the bytes after those fed here
    // started where at_record_start() held, found and where it ended: its
    // lines and records counted after these.
    void append(const Scanner& next)
    {
        const int64_t lines = _line - 1, records = result.records;
        const auto line_of = [lines](int64_t line) { return line == 0 ? 0 : line + lines; };
        FileScan& r = result;
        const FileScan& n = next.result;
        r.underscore = r.underscore || n.underscore;
        if (r.invalid_utf8_line == 0)
            r.invalid_utf8_line = line_of(n.invalid_utf8_line);
        r.invalid_utf8_line_count += n.invalid_utf8_line_count;
        for (int64_t line : n.invalid_utf8_lines)
            if (r.invalid_utf8_lines.size() < std::size_t(FileScan::MAX_INVALID_UTF8_LINES))
                r.invalid_utf8_lines.push_back(line_of(line));
        r.windows_1252 = r.windows_1252 || n.windows_1252;
        for (unsigned char b : n.not_windows_1252) {
            const auto at = std::lower_bound(r.not_windows_1252.begin(), r.not_windows_1252.end(), b);
            if (at == r.not_windows_1252.end() || *at != b)
                r.not_windows_1252.insert(at, b);
        }
        if (r.not_windows_1252_line == 0)
            r.not_windows_1252_line = line_of(n.not_windows_1252_line);
        r.multibyte_utf8 = r.multibyte_utf8 || n.multibyte_utf8;
        r.blank_lines += n.blank_lines;
        if (r.requote_line == 0)
            r.requote_line = line_of(n.requote_line);
        r.odd_record_count += n.odd_record_count;
        for (const OddRecord& o : n.odd_records)
            if (r.odd_records.size() < std::size_t(FileScan::MAX_ODD_RECORDS))
                r.odd_records.push_back({o.record + records, o.offset});
        r.records += n.records;
        r.nul = r.nul || n.nul;
        r.quoted_line_break = r.quoted_line_break || n.quoted_line_break;
        if (r.long_record_line == 0)
            r.long_record_line = line_of(n.long_record_line);
        r.open_quote_line = line_of(n.open_quote_line);
        if (r.wide_record_line == 0 && n.wide_record_line != 0) {
            r.wide_record_line = line_of(n.wide_record_line);
            r.wide_record_fields = n.wide_record_fields;
        }
        _line_ends |= next._line_ends;
        r.mixed_line_ends = r.mixed_line_ends || n.mixed_line_ends || (_line_ends & (_line_ends - 1)) != 0;
        _state = next._state;
        _record_start_next = next._record_start_next;
        _first_field = next._first_field;
        _lead = next._lead;
        _holding = next._holding;
        _after_cr = next._after_cr;
        _cr_outside = next._cr_outside;
        _offset = next._offset;
        _line = next._line + lines;
        _record_start = next._record_start;
        _record_line = next._record_line + lines;
        _quote_line = line_of(next._quote_line);
        _delimiters = next._delimiters;
        if (next._odd_record >= 0)
            _odd_record = next._odd_record + records;
        if (next._invalid_line != 0)
            _invalid_line = next._invalid_line + lines;
    }

private:
    // The ways a line ends outside quoted fields.
    enum LineEnd { LF = 1, CR = 2, CRLF = 4 };

    // The end of the run of bytes from `i` (of `n`) in a quoted field that
    // are text to it, line breaks left out (they count lines).
    int64_t quoted_run(const unsigned char* u, int64_t i, int64_t n) const
    {
        while (i < n && __builtin_expect(_quoted_plain[u[i]], 1))
            ++i;
        return i;
    }

    // The end of the run of plain bytes from `j` (of `n`). Told that a
    // byte is mostly plain, the compiler keeps the loop to one jump a byte.
    int64_t plain_run(const unsigned char* u, int64_t j, int64_t n) const
    {
        while (j < n && __builtin_expect(_plain[u[j]], 1))
            ++j;
        return j;
    }

    // The end of the run from `i` (of `n`) in an unquoted field past its
    // leading blanks: the common case in one loop. Plain bytes are text to
    // the field; a delimiter and a "\n" are taken by their transitions
    // when the next field starts with a byte that is text to it (and not a
    // blank a quote may follow, which DuckDB reads otherwise). _first_field
    // is left as it is: it is read only at the start of a field that take()
    // begins, after the delimiter or line end that sets it.
    int64_t unquoted_run(const unsigned char* u, int64_t i, int64_t n)
    {
        int64_t j = i;
        for (;;) {
            j = plain_run(u, j, n);
            if (j + 1 >= n)
                break;
            const unsigned char next = u[j + 1];
            // Both end in FIELD_START, where `next` is the next field's first byte.
            const Token t = syntax_transition(SyntaxState::UNQUOTED, char(u[j]), _delim).token;
            if (t == Token::DELIMITER) {
                if (_blank[next] ? !plain_after_blanks(u, j + 1, n)
                                 : syntax_transition(SyntaxState::FIELD_START, char(next), _delim).token
                                       == Token::OPEN_QUOTE)
                    break;
                ++j;
                ++_delimiters;
                continue;
            }
            if (t == Token::RECORD_END && u[j] == '\n' && _plain[next] && !_blank[next]
                && syntax_transition(SyntaxState::FIELD_START, char(next), _delim).token == Token::TEXT) {
                end_record(_offset + j);
                ++_line;
                line_end(LF);
                begin_record(j + 1);
                j += 2;
                continue;
            }
            break;
        }
        return j;
    }

    // The byte `c` (the first of a UTF-8 sequence) at index `i` of the
    // current bytes, taken by its transition.
    void take(unsigned char c, int64_t i)
    {
        const SyntaxState before = _state;
        const Transition t = syntax_transition(before, char(c), _delim);
        _state = t.next;
        if (_record_start_next && t.token != Token::RECORD_END) {
            begin_record(i);
            _record_start_next = false;
        }
        if (makes_field_odd(before, t.token, char(c), [this] { return _lead; }))
            requote();
        switch (t.token) {
        case Token::TEXT:
            if (before == SyntaxState::FIELD_START) {
                // Blanks that start a field: of the first, a line of blanks
                // so far, held back from the copy.
                _lead = _blank[c];
                _holding = _lead && _first_field;
            } else if (_lead && !_blank[c]) {
                end_lead();
            }
            return;
        case Token::OPEN_QUOTE: _quote_line = _line; return;
        case Token::QUOTE:
        case Token::ESCAPED_QUOTE:
        case Token::LF_OF_CRLF:
        case Token::AFTER_QUOTE: return;
        case Token::LINE_BREAK: new_line(c, false); return;
        case Token::DELIMITER:
            end_lead();
            _first_field = false;
            ++_delimiters;
            return;
        case Token::RECORD_END:
            if (_holding) {
                ++result.blank_lines;
                _held.clear();
                _holding = false;
            } else if (!_record_start_next) {
                end_record(_offset + i);
            }
            _lead = false;
            _first_field = true;
            _record_start_next = true;
            new_line(c, true);
            return;
        }
    }

    // Bytes that are not UTF-8 on the current line.
    void invalid_on_line()
    {
        if (_invalid_line == _line)
            return;
        _invalid_line = _line;
        if (result.invalid_utf8_line == 0)
            result.invalid_utf8_line = _line;
        ++result.invalid_utf8_line_count;
        if (result.invalid_utf8_lines.size() < std::size_t(FileScan::MAX_INVALID_UTF8_LINES))
            result.invalid_utf8_lines.push_back(_line);
    }

    // The byte `b`, which Windows-1252 has no character for, on the current line.
    void not_windows_1252(unsigned char b)
    {
        if (result.not_windows_1252_line == 0)
            result.not_windows_1252_line = _line;
        auto& bytes = result.not_windows_1252;
        const auto at = std::lower_bound(bytes.begin(), bytes.end(), b);
        if (at == bytes.end() || *at != b)
            bytes.insert(at, b);
    }

    void put(const char* p, int64_t n)
    {
        if (!_out)
            return;
        if (_holding)
            _held.append(p, int(n));
        else
            _out->append(p, int(n));
    }

    // Bytes that are not UTF-8, each written as the UTF-8 of its Latin-1
    // character, or of its Windows-1252 one where it has one.
    void put_single_byte(const unsigned char* u, int n)
    {
        static const SingleByteUtf8 latin1(false), windows_1252(true);
        const SingleByteUtf8& table = _invalid == InvalidBytes::WINDOWS_1252 ? windows_1252 : latin1;
        char bytes[4 * 8];
        for (int k = 0; k < n;) {
            int used = 0;
            for (; k < n && used + 3 <= int(sizeof bytes); ++k) {
                const SingleByteUtf8::Sequence& seq = table.of[u[k]];
                std::memcpy(bytes + used, seq.bytes, 3);
                used += seq.size;
            }
            put(bytes, used);
        }
    }

    void begin_record(int64_t i)
    {
        _record_start = _offset + i;
        _record_line = _line;
        _delimiters = 0;
    }

    // The field holds more than its leading blanks: those held turn out to
    // start a record.
    void end_lead()
    {
        _lead = false;
        if (_holding) {
            _holding = false;
            if (_out)
                _out->append(_held);
            _held.clear();
        }
    }

    // A line break, in a quoted field or not (`outside`).
    void new_line(unsigned char c, bool outside)
    {
        ++_line;
        if (!outside)
            result.quoted_line_break = true;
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

    const char _delim;
    bool _plain[256] = {};        // ASCII but the delimiter and line ends: text to an unquoted field
    bool _quoted_plain[256] = {}; // ASCII but quotes and line ends: text to a quoted field
    bool _blank[256] = {}; // a space or tab that is not the delimiter
    QByteArray* const _out;
    const InvalidBytes _invalid;
    const int64_t _max_fields;
    SyntaxState _state = SyntaxState::FIELD_START;
    bool _record_start_next = true; // the next byte but a line end starts a record
    bool _first_field = true;       // the current field is its record's first
    bool _lead = false;             // the current unquoted field holds blanks alone so far
    bool _holding = false;          // those of a first field: a line of blanks so far
    bool _after_cr = false, _cr_outside = false;
    int _line_ends = 0; // LineEnd bits
    int64_t _offset = 0; // of the first byte of the current bytes
    int64_t _line = 1;
    int64_t _record_start = 0, _record_line = 1, _quote_line = 0;
    int64_t _delimiters = 0;  // outside quotes in the current record
    int64_t _odd_record = -1; // the last record noted in odd_records
    int64_t _invalid_line = 0; // the last line noted in invalid_utf8_lines
    QByteArray _held;         // blanks that may yet start a record, when copying
};

// The records of a file rewritten for write_normalised_copy: each field
// kept, or, where DuckDB would read it otherwise than pandas, written quoted
// as pandas reads it. The bytes kept go over in spans as long as the bytes
// fed; only the fields rewritten and the line ends are written apart.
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
        if (_first && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
            i = 3; // the byte-order mark: not part of the first record
        _first = false;
        _p = p;
        _kept = 0;
        _field = i;
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        while (i < n) {
            // Runs of bytes that change nothing but the field's value go
            // over whole: in an unquoted field all but the delimiter, line
            // ends, quotes and NULs; in a quoted one all but quotes and NULs.
            const SyntaxState state = _syntax.state();
            int64_t j = i;
            if (state == SyntaxState::UNQUOTED && !_requote && !_nul && _raw.empty()) {
                // Fields kept as they are, one after another: a delimiter
                // or "\n" before a byte that is text to the next field ends
                // one and starts the next, which stays unquoted.
                for (;;) {
                    while (j < n && _unquoted_plain[u[j]])
                        ++j;
                    if (j + 1 >= n || !_unquoted_plain[u[j + 1]])
                        break;
                    const Token t = syntax_transition(SyntaxState::UNQUOTED, p[j], _syntax.delimiter()).token;
                    if (t != Token::DELIMITER && !(t == Token::RECORD_END && p[j] == '\n'))
                        break;
                    _field = j + 1;
                    j += 2;
                }
            } else if (state == SyntaxState::UNQUOTED || state == SyntaxState::QUOTED) {
                const bool* plain = state == SyntaxState::QUOTED ? _quoted_plain : _unquoted_plain;
                while (j < n && plain[u[j]])
                    ++j;
            }
            if (j > i) {
                _syntax.skipped(p[j - 1]);
                i = j;
                continue;
            }
            step(i);
            ++i;
        }
        // The current field may yet be rewritten: its bytes wait.
        _out->append(p + _kept, int(_field - _kept));
        _raw.append(p + _field, std::size_t(n - _field));
    }

    // Ends the copy at the end of the bytes fed.
    void finish()
    {
        _p = nullptr;
        _kept = _field = 0;
        end_field(0);
    }

private:
    // The byte at index `i` of the current bytes.
    void step(int64_t i)
    {
        const char c = _p[i];
        const SyntaxState before = _syntax.state();
        const Token t = _syntax.step(c);
        if (makes_field_odd(before, t, c, [&] { return blanks_only(i); }))
            _requote = true;
        switch (t) {
        case Token::LF_OF_CRLF:
            if (_syntax.state() != SyntaxState::QUOTED) {
                // The rest of a record end, written as "\n".
                _out->append(_p + _kept, int(i - _kept));
                _kept = _field = i + 1;
            }
            return;
        case Token::RECORD_END:
            end_field(i);
            if (c == '\r') {
                _out->append(_p + _kept, int(i - _kept));
                *_out += '\n';
                _kept = i + 1;
            }
            _field = i + 1;
            return;
        case Token::DELIMITER:
            end_field(i);
            _field = i + 1;
            return;
        default: break;
        }
        if (c == 0)
            _nul = true;
    }

    // Whether the field holds blanks alone before index `i`.
    bool blanks_only(int64_t i) const
    {
        const char delimiter = _syntax.delimiter();
        const auto blank = [delimiter](char b) { return is_blank(b, delimiter); };
        return std::all_of(_raw.begin(), _raw.end(), blank) && std::all_of(_p + _field, _p + i, blank);
    }

    // The field that ends before index `i` (its bytes from earlier feeds in
    // `_raw`, then those from `_field`): its value as pandas reads it, cut
    // at a NUL, written quoted; or its bytes, when DuckDB reads them as
    // pandas does, left to go over with the bytes kept.
    void end_field(int64_t i)
    {
        if (!_requote && !_nul) {
            // Bytes from earlier feeds come before any of the current ones.
            _out->append(_raw.data(), int(_raw.size()));
            _raw.clear();
            return;
        }
        if (_p) {
            _out->append(_p + _kept, int(_field - _kept));
            _raw.append(_p + _field, std::size_t(i - _field));
        }
        _kept = i;
        // The value, up to a NUL, goes over in spans between its quotes.
        const char* const r = _raw.data();
        const std::size_t n = std::size_t(std::find(_raw.begin(), _raw.end(), '\0') - _raw.begin());
        bool quoted = n > 0 && r[0] == '"';
        *_out += '"';
        for (std::size_t k = quoted ? 1 : 0; k < n;) {
            const void* q = std::memchr(r + k, '"', n - k);
            const std::size_t end = q ? std::size_t(static_cast<const char*>(q) - r) : n;
            _out->append(r + k, int(end - k));
            if (end == n)
                break;
            k = end + 1;
            if (quoted && !(k < n && r[k] == '"')) {
                quoted = false; // the closing quote: the rest is text
                continue;
            }
            // A quote of the value, or a quoted field's doubled one.
            *_out += "\"\"";
            k += quoted ? 1 : 0;
        }
        *_out += '"';
        _raw.clear();
        _requote = _nul = false;
    }

    Syntax<char> _syntax;
    QByteArray* const _out;
    bool _first = true, _requote = false, _nul = false;
    const char* _p = nullptr; // the current bytes
    int64_t _kept = 0;        // their first byte not yet written out
    int64_t _field = 0;       // the first byte of the current field among them
    std::string _raw;         // the bytes of the current field from earlier feeds
    bool _quoted_plain[256] = {}, _unquoted_plain[256] = {};
};

// How a read of a file ended: more of it to come, its end, or the end of
// the first bytes asked for with more of the file after them.
enum class BlockEnd { MORE, END, CUT };

// The bytes read from a file at a time: 4 MB, no more than the start of the
// file asked for (its first `max_bytes` when not negative).
int64_t block_bytes(int64_t max_bytes)
{
    return max_bytes < 0 ? int64_t(4) << 20 : std::clamp<int64_t>(max_bytes, 1, int64_t(4) << 20);
}

// Reads the open file `f` (at `path`), its first `max_bytes` when not
// negative, until its end: each read goes where `room(&size)` points, up to
// `size` bytes, and `take(got, end)` takes it, the last read (of no bytes)
// included.
template <class Room, class Take>
void read_blocks(QFile& f, const QString& path, int64_t max_bytes, Room&& room, Take&& take)
{
    for (int64_t read = 0;;) {
        int64_t size = 0;
        char* const at = room(&size);
        const int64_t want = max_bytes < 0 ? size : std::min(size, max_bytes - read);
        const qint64 got = want > 0 ? f.read(at, qint64(want)) : 0;
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        read += got;
        const BlockEnd end = got > 0 ? BlockEnd::MORE : f.atEnd() ? BlockEnd::END : BlockEnd::CUT;
        take(got, end);
        if (end != BlockEnd::MORE)
            return;
    }
}

// Feeds the whole file at `path` to `scanner`, handing each cleaned block
// to `sink` when copying into `out`.
void run_scanner(const QString& path, int64_t max_bytes, Scanner& scanner, QByteArray* out,
                 const std::function<void()>& sink)
{
    QFile f(path);
    open_to_read(f);
    // A block of the file at a time after the bytes the scanner left of the
    // one before; the start of a file alone needs no more room than it takes.
    const int64_t block = block_bytes(max_bytes);
    std::vector<char> buf(static_cast<std::size_t>(block));
    int64_t kept = 0;
    bool cut = false;
    read_blocks(
        f, path, max_bytes,
        [&](int64_t* size) {
            *size = block - kept;
            return buf.data() + kept;
        },
        [&](int64_t got, BlockEnd end) {
            if (end == BlockEnd::CUT) {
                cut = true; // the start of the file only: its end says nothing yet
                return;
            }
            const int64_t n = kept + got;
            const int64_t used = scanner.feed(buf.data(), n, end == BlockEnd::END);
            kept = n - used;
            std::memmove(buf.data(), buf.data() + used, std::size_t(kept));
            if (out && sink)
                sink();
        });
    if (!cut)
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
    open_to_read(f);
    std::vector<char> raw(static_cast<std::size_t>(block_bytes(max_bytes)));
    QByteArray text; // rewritten bytes the scanner has not taken yet
    Normaliser normaliser(delimiter, &text);
    read_blocks(
        f, path, max_bytes,
        [&](int64_t* size) {
            *size = int64_t(raw.size());
            return raw.data();
        },
        [&](int64_t got, BlockEnd end) {
            // The rewritten copy of the start of a file ends where the start does.
            const bool last = end != BlockEnd::MORE;
            normaliser.feed(raw.data(), got);
            if (last)
                normaliser.finish();
            const int64_t used = scanner.feed(text.constData(), text.size(), last);
            text.remove(0, int(used));
            if (out && sink)
                sink();
        });
    scanner.finish();
    if (out && sink)
        sink();
}

} // namespace

namespace parts {

void look_in_parts(QFile& f, int64_t max_bytes, const std::function<void(int64_t, int64_t)>& look)
{
    const int64_t size = max_bytes < 0 ? f.size() : std::min<int64_t>(f.size(), max_bytes);
    // A large file is looked at in parts at once: one thread alone cannot
    // copy the bytes out of the file cache as fast as memchr reads them.
    const int parts = size < LOOK_PARTS_FROM ? 1 : look_parts();
    const int64_t part_bytes = (size + parts - 1) / parts;
    run_parts(parts, [&](int k) { look(k * part_bytes, std::min(size, (k + 1) * part_bytes)); });
}

int64_t read_at(int fd, const QString& path, char* buf, int64_t want, int64_t at)
{
    int64_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buf + got, std::size_t(want - got), at + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw LVXException(
                QStringLiteral("Cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

} // namespace parts

int look_parts() { return std::clamp(OSHelper::usable_cores(), 8, 16); }

void parts::open_to_read(QFile& f)
{
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(f.fileName(), f.errorString()));
}

void parts::open_copy(QFile& in, QFile& out)
{
    open_to_read(in);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(out.fileName(), out.errorString()));
}
namespace {

// Reads the bytes `from` to `to` of the open file `fd` (at `path`), which end
// in a line end or the file's, into `scanner`.
void scan_range(int fd, const QString& path, int64_t from, int64_t to, Scanner& scanner)
{
    std::vector<char> buf(static_cast<std::size_t>(LOOK_BLOCK));
    int64_t kept = 0;
    for (int64_t at = from;;) {
        const int64_t got = read_at(fd, path, buf.data() + kept, std::min(to - at, LOOK_BLOCK - kept), at);
        at += got;
        const bool end = at >= to || got == 0;
        // A part ends in a line end: no UTF-8 sequence is cut by its end.
        const int64_t n = kept + got;
        const int64_t used = scanner.feed(buf.data(), n, end);
        kept = n - used;
        std::memmove(buf.data(), buf.data() + used, std::size_t(kept));
        if (end)
            return;
    }
}

// The first byte of `fd` after the first "\n" at or after `from` and before
// `to`; -1: none.
int64_t next_line_start(int fd, const QString& path, int64_t from, int64_t to)
{
    char buf[65536];
    for (int64_t at = from; at < to;) {
        const int64_t got = read_at(fd, path, buf, std::min<int64_t>(to - at, sizeof buf), at);
        if (got == 0)
            return -1;
        if (const void* nl = std::memchr(buf, '\n', std::size_t(got)))
            return at + (static_cast<const char*>(nl) - buf) + 1;
        at += got;
    }
    return -1;
}

} // namespace

FileScan scan_file(const QString& path, QChar delimiter, int64_t max_bytes, int64_t max_fields)
{
    QFile f(path);
    open_to_read(f);
    const int64_t size = f.size();
    const int parts = max_bytes >= 0 || size < SCAN_PARTS_FROM || f.isSequential()
                          ? 1
                          : int(std::clamp<int64_t>(size / SCAN_PART_BYTES, 1, SCAN_PARTS));
    if (parts <= 1) {
        Scanner scanner(delimiter, nullptr, InvalidBytes::KEEP, max_fields);
        run_scanner(path, max_bytes, scanner, nullptr, {});
        return scanner.result;
    }
    // A large file is scanned in parts at once, each from the first line
    // start in it as if a record started there. A part is taken as scanned
    // when the one before it ends where a record may start; otherwise (a
    // quoted field spans the line end) it is scanned again after that one.
    const int fd = f.handle();
    std::vector<int64_t> starts{0};
    for (int k = 1; k < parts; ++k) {
        const int64_t s = next_line_start(fd, path, std::max(starts.back(), size * k / parts), size);
        if (s < 0 || s >= size)
            break;
        if (s > starts.back())
            starts.push_back(s);
    }
    starts.push_back(size);
    const std::size_t n = starts.size() - 1;
    std::vector<std::unique_ptr<Scanner>> scanners;
    for (std::size_t k = 0; k < n; ++k) {
        scanners.push_back(std::make_unique<Scanner>(delimiter, nullptr, InvalidBytes::KEEP, max_fields));
        scanners.back()->start_at(starts[k]);
    }
    run_parts(int(n), [&](int k) {
        const std::size_t part = std::size_t(k);
        scan_range(fd, path, starts[part], starts[part + 1], *scanners[part]);
    });
    Scanner& whole = *scanners[0];
    for (std::size_t k = 1; k < n; ++k) {
        if (whole.at_record_start())
            whole.append(*scanners[k]);
        else
            scan_range(fd, path, starts[k], starts[k + 1], whole);
    }
    whole.finish();
    return whole.result;
}

TextEncoding text_encoding(const FileScan& text)
{
    if (text.invalid_utf8_line == 0)
        return TextEncoding::UTF8;
    if (text.multibyte_utf8)
        return TextEncoding::UTF8_REPLACED;
    return text.windows_1252 && text.not_windows_1252.empty() ? TextEncoding::WINDOWS_1252 : TextEncoding::LATIN1;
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
    QFile in(path), out(dest);
    open_copy(in, out);
    QByteArray block;
    Normaliser normaliser(delimiter, &block);
    std::vector<char> buf(std::size_t(block_bytes(max_bytes)));
    const auto write_block = [&] {
        if (out.write(block) != block.size())
            throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
        block.clear();
    };
    read_blocks(
        in, path, max_bytes,
        [&](int64_t* size) {
            *size = int64_t(buf.size());
            return buf.data();
        },
        [&](int64_t got, BlockEnd) {
            if (got == 0)
                return;
            normaliser.feed(buf.data(), got);
            write_block();
        });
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
    open_to_read(f);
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
            // Windows-1252 where a byte stands for one of its own characters
            // and none is a byte it has no character for.
            bool c1 = false, undefined = false, multibyte = false;
            const auto* u = reinterpret_cast<const unsigned char*>(data.constData());
            for (int64_t i = 0; i < data.size();) {
                const unsigned char b = u[i];
                if (b >= 0x80 && b <= 0x9F) {
                    c1 = true;
                    undefined = undefined || windows_1252_char(b) == 0;
                }
                const int len = b < 0x80 ? 1 : utf8_sequence(u + i, data.size() - i);
                multibyte = multibyte || len > 1;
                i += len > 0 ? len : 1;
            }
            s.single_byte = !multibyte;
            s.plain_latin1 = !c1 && !multibyte;
            QTextCodec* cp1252 = c1 && !undefined ? QTextCodec::codecForName("windows-1252") : nullptr;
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
        if (n == 0 || p.records.first().size() < 2)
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

QString delimiter_name(QChar delimiter)
{
    switch (delimiter.unicode()) {
    case ',': return QStringLiteral("commas");
    case '\t': return QStringLiteral("tabs");
    case ';': return QStringLiteral("semicolons");
    case ' ': return QStringLiteral("blanks");
    default: return QStringLiteral("'%1'").arg(delimiter);
    }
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
