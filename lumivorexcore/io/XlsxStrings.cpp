/*
 * Turns the XML of a workbook's shared strings into a SharedStrings store, by either of two reads
 * that count and limit strings through the same end_string. One read leaves the parsing to Qt's
 * XML reader; the other scans the bytes itself and throws NotPlain at the first thing outside its
 * narrow grammar, caught at its own end and reported as NOT_PLAIN. Text goes straight onto the end
 * of `out` and stays pending there until its item closes, when it is kept or cut off. Neither read
 * empties `out` first, so an abandoned read's strings must be cleared before the next.
 */
#include "lumivorexcore/io/XlsxStrings.h"

#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace lumivorexcore::xlsx {

namespace {

const QLatin1String MAIN_NS("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
const QLatin1String STRICT_NS("http://purl.oclc.org/ooxml/spreadsheetml/main");

} // namespace

bool is_element(const QXmlStreamReader& x, const char* name)
{
    if (x.name() != QLatin1String(name))
        return false;
    const QStringRef ns = x.namespaceUri();
    return ns.isEmpty() || ns == MAIN_NS || ns == STRICT_NS;
}

// One pass from left to right, and what is decoded is not looked at again: "_x005F_x0041_" gives
// "_" from its first seven characters, then "x0041_" as it stands, so the result is the literal
// "_x0041_".
QString decode_escapes(const QString& s)
{
    if (!s.contains(QLatin1String("_x")))
        return s;
    QString out;
    out.reserve(s.size());
    for (int i = 0; i < s.size();) {
        // An escape is seven characters long; the bound on i + 6 comes first so that the closing
        // "_" is looked up within the string.
        if (s[i] == QLatin1Char('_') && i + 6 < s.size() && s[i + 1] == QLatin1Char('x')
            && s[i + 6] == QLatin1Char('_')) {
            bool ok = false;
            const ushort unit = s.midRef(i + 2, 4).toUShort(&ok, 16);
            // The conversion skips leading blanks, so "_x  41_" would pass as "A" without this
            // check of the four characters one by one.
            const bool hex = ok && std::all_of(s.constBegin() + i + 2, s.constBegin() + i + 6, [](QChar c) {
                return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
            });
            if (hex && unit != 0) {
                // Each escape gives one UTF-16 unit, so a character beyond U+FFFF takes two:
                // "_xD83D__xDE00_" becomes the surrogate pair of U+1F600.
                out += QChar(unit);
                i += 7;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

namespace {

// The string being gathered ends: kept while the characters of all stay
// within `max_chars`. False past `max_strings` strings.
bool end_string(SharedStrings& out, StringsRead& r, int64_t& count, int64_t max_strings, int64_t max_chars)
{
    // With `max_strings` at 3 the fourth string is the one refused, and its text stays pending in
    // `out`.
    if (++count > max_strings) {
        r.outcome = StringsRead::TOO_MANY;
        return false;
    }
    // The pending length has to be taken before end_string resets it. The sum also grows by
    // strings that are dropped, so after the first one past the allowance no later one is kept:
    // with 10 allowed, lengths 8, 5 and 1 give sums of 8, 13 and 14, and the first alone stays.
    // The kept strings are thus an unbroken run from index 0.
    r.chars += out.pending();
    out.end_string(r.chars <= max_chars);
    return true;
}

} // namespace

StringsRead read_xml_strings(QIODevice& in, SharedStrings& out, int64_t max_strings, int64_t max_chars)
{
    StringsRead r;
    QXmlStreamReader x(&in);
    int phonetic = 0;
    int64_t count = 0;
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (t == QXmlStreamReader::StartElement) {
            if (is_element(x, "si")) {
                // Text of a stray <t> between items would otherwise become the start of this
                // string.
                out.end_string(false);
            } else if (is_element(x, "rPh")) {
                ++phonetic;
            } else if (is_element(x, "t") && !phonetic) {
                // This reads on past the </t>, so the loop never sees that end tag. Rich text has
                // a <t> in each run, and they join up: runs of "ab" and "cd" in one <si> give the
                // string "abcd".
                out.text() += decode_escapes(x.readElementText());
            } else if (is_element(x, "sst") && count == 0) {
                // The count the part states, where it fits, saves growing
                // the ends: pages reserved but not reached take no memory.
                const qint64 stated = x.attributes().value(QLatin1String("uniqueCount")).toLongLong();
                // A missing or unreadable count comes out as 0 and reserves nothing. A wrong one
                // does no harm to the result, since the limit is enforced on the items met.
                if (stated > 0 && stated <= max_strings)
                    out.reserve(stated);
            }
        } else if (t == QXmlStreamReader::EndElement) {
            if (is_element(x, "si")) {
                if (!end_string(out, r, count, max_strings, max_chars))
                    return r;
            } else if (is_element(x, "rPh")) {
                --phonetic;
            }
        }
    }
    // An item cut off by an error is dropped here, while the strings completed before it stay in
    // `out`.
    out.end_string(false);
    if (x.hasError()) {
        r.outcome = StringsRead::BAD_XML;
        r.error = x.errorString();
    }
    return r;
}

namespace {

// The plain read's scanner: the part's bytes come in blocks, and every
// element, text and attribute is taken whole from the buffer; anything it
// does not know ends the read (NotPlain).
struct NotPlain {};

// Being noreturn, it can end a branch that leaves a variable unset, such as the digit in entity()
// or the byte count in xml_text().
[[noreturn]] void not_plain() { throw NotPlain{}; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Names are taken in ASCII alone: a name with another letter stops at that byte, and read_tag then
// refuses the tag. The colon counts as a name character so that a prefix stays visible to
// read_tag.
bool is_name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
           || c == '.' || c == ':';
}

// The code point XML allows, appended as UTF-16; else not plain.
void append_code(QString* text, uint32_t c)
{
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
                         || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed)
        not_plain();
    // The range check stands before this return, so text that is not wanted (attribute values,
    // text outside a <t>) is still held to XML's rules.
    if (!text)
        return;
    if (c < 0x10000) {
        text->append(QChar(char16_t(c)));
    } else {
        const QChar pair[2] = {QChar::highSurrogate(c), QChar::lowSurrogate(c)};
        text->append(pair, 2);
    }
}

// The character an entity reference (from "&" to ";") stands for.
uint32_t entity(std::string_view e)
{
    if (e == "&lt;")
        return '<';
    if (e == "&gt;")
        return '>';
    if (e == "&amp;")
        return '&';
    if (e == "&quot;")
        return '"';
    if (e == "&apos;")
        return '\'';
    // "&#9;" is the shortest numeric reference, at four characters. "&#x10FFFF;" has ten, so the
    // cap of twelve leaves room for two leading zeros.
    if (e.size() < 4 || e[1] != '#' || e.size() > 12)
        not_plain();
    const bool hex = e[2] == 'x';
    uint32_t c = 0;
    const std::size_t first = hex ? 3 : 2;
    // "&#x;" and "&#;" hold no digit.
    if (first + 1 >= e.size())
        not_plain();
    for (std::size_t i = first; i + 1 < e.size(); ++i) {
        const char d = e[i];
        uint32_t v;
        if (d >= '0' && d <= '9')
            v = uint32_t(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
            v = uint32_t(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
            v = uint32_t(d - 'A' + 10);
        else
            not_plain();
        c = c * (hex ? 16 : 10) + v;
        // Testing after each digit keeps the value small enough that the next multiplication
        // cannot overflow 32 bits. "&#x41;" runs through 4 to 4 * 16 + 1 = 65, "A".
        if (c > 0x10FFFF)
            not_plain();
    }
    return c;
}

// XML text (character data, or an attribute's value when `in_attribute`)
// from `p` to `end`: checked, and appended as UTF-16 to `text` when given,
// its references resolved and its line ends read as XML reads them.
void xml_text(const char* p, const char* end, QString* text, bool in_attribute = false)
{
    // Read as unsigned, bytes from 0x80 up compare as large numbers; as plain char they could be
    // negative and pass for control characters.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (u < e) {
        // A run of plain ASCII, widened at once.
        const unsigned char* run = u;
        while (run < e && *run >= 0x20 && *run < 0x80 && *run != '&' && *run != '<' && *run != ']')
            ++run;
        if (run > u) {
            if (text) {
                const int n = int(run - u);
                const int at = text->size();
                text->resize(at + n);
                QChar* o = text->data() + at;
                for (int i = 0; i < n; ++i)
                    o[i] = QChar(char16_t(u[i]));
            }
            u = run;
            continue;
        }
        const unsigned char c = *u;
        if (c == '<') {
            not_plain();
        } else if (c == ']') {
            // The main loop hands over the whole text up to the next "<", so a "]]>" cannot be
            // split between two calls.
            if (!in_attribute && e - u >= 3 && u[1] == ']' && u[2] == '>')
                not_plain(); // "]]>" may not stand in text
            append_code(text, c);
            ++u;
        } else if (c == '&') {
            // The search is kept short so that a bare "&" in a long text does not scan all of it.
            // A ";" found at the thirteenth byte is still refused by entity().
            const auto* semi = static_cast<const unsigned char*>(std::memchr(u, ';', std::size_t(std::min<std::ptrdiff_t>(e - u, 13))));
            if (!semi)
                not_plain();
            append_code(text, entity(std::string_view(reinterpret_cast<const char*>(u), std::size_t(semi - u + 1))));
            u = semi + 1;
        } else if (c == '\r') {
            // A line end of CR LF or CR alone reads as LF; in an attribute, as a blank.
            append_code(text, in_attribute ? ' ' : '\n');
            u += (u + 1 < e && u[1] == '\n') ? 2 : 1;
        } else if (c < 0x80) {
            if (in_attribute && (c == '\n' || c == '\t'))
                append_code(text, ' ');
            else
                append_code(text, c); // controls other than tab and LF are refused there
            ++u;
        } else {
            // UTF-8 of two to four bytes, shortest form only.
            int n;
            uint32_t cp, least;
            // The lead byte gives the length and the first bits, and `least` the smallest code
            // point that needs that length. C3 A9 is 0x03 * 64 + 0x29 = 0xE9, "é".
            if ((c & 0xE0) == 0xC0) {
                n = 2, cp = c & 0x1F, least = 0x80;
            } else if ((c & 0xF0) == 0xE0) {
                n = 3, cp = c & 0x0F, least = 0x800;
            } else if ((c & 0xF8) == 0xF0) {
                n = 4, cp = c & 0x07, least = 0x10000;
            } else {
                not_plain();
            }
            if (e - u < n)
                not_plain();
            for (int i = 1; i < n; ++i) {
                if ((u[i] & 0xC0) != 0x80)
                    not_plain();
                cp = (cp << 6) | (u[i] & 0x3F);
            }
            // C0 80 would decode to 0, below its least of 0x80, and is refused as a longer form
            // than needed. Surrogates have no place in UTF-8; values past 0x10FFFF fall to
            // append_code.
            if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF))
                not_plain();
            append_code(text, cp);
            u += n;
        }
    }
}

// A tag as the scanner reads it.
struct Tag {
    // The views of a Tag point into the Stream's buffer and hold until its next more(). Whatever
    // must outlive the tag is copied into a std::string.
    std::string_view name;
    bool end = false;   // </name>
    bool empty = false; // <name/>
    std::string_view unique_count; // of <sst>
    std::string_view default_ns;   // its xmlns attribute
    bool has_default_ns = false;
    std::vector<std::string_view> declared, used; // prefixes: of xmlns:p, and of other attributes
    std::vector<std::string_view> attributes;     // the names
};

// The tag from `p` (its "<") within `end`; null when it reaches past `end`.
const char* read_tag(const char* p, const char* end, Tag& tag)
{
    tag.end = tag.empty = tag.has_default_ns = false;
    tag.unique_count = tag.default_ns = {};
    tag.declared.clear();
    tag.used.clear();
    tag.attributes.clear();
    const char* q = p + 1;
    if (q >= end)
        return nullptr;
    if (*q == '!' || *q == '?')
        not_plain(); // comments, CDATA, declarations and instructions
    if (*q == '/') {
        tag.end = true;
        ++q;
    }
    const char* name = q;
    while (q < end && is_name_char(uchar(*q)))
        ++q;
    // The name may go on in the next block. On null the caller reads more and scans the tag again
    // from its "<", so a tag split between blocks needs no saved state.
    if (q >= end)
        return nullptr;
    tag.name = std::string_view(name, std::size_t(q - name));
    if (tag.name.empty() || tag.name.find(':') != std::string_view::npos
        || !((tag.name[0] >= 'a' && tag.name[0] <= 'z') || (tag.name[0] >= 'A' && tag.name[0] <= 'Z')
             || tag.name[0] == '_'))
        not_plain();
    for (;;) {
        // Comparing with this position shows whether a blank was passed: in a="1"b="2" none stands
        // before the b, and the tag is refused.
        const char* before = q;
        while (q < end && is_space(*q))
            ++q;
        if (q >= end)
            return nullptr;
        if (*q == '>')
            return q + 1;
        if (*q == '/') {
            if (tag.end)
                not_plain();
            if (q + 1 >= end)
                return nullptr;
            if (q[1] != '>')
                not_plain();
            tag.empty = true;
            return q + 2;
        }
        if (tag.end || q == before)
            not_plain(); // an end tag has no attributes, which stand after blanks
        const char* an = q;
        while (q < end && is_name_char(uchar(*q)))
            ++q;
        const std::string_view attr(an, std::size_t(q - an));
        while (q < end && is_space(*q))
            ++q;
        if (q >= end)
            return nullptr;
        if (attr.empty() || *q != '=')
            not_plain();
        ++q;
        while (q < end && is_space(*q))
            ++q;
        if (q >= end)
            return nullptr;
        if (*q != '"' && *q != '\'')
            not_plain();
        // Jumping to the matching quote keeps a ">" within a value from ending the tag.
        const char* close = static_cast<const char*>(std::memchr(q + 1, *q, std::size_t(end - q - 1)));
        if (!close)
            return nullptr;
        const std::string_view value(q + 1, std::size_t(close - q - 1));
        // The value is checked but stays as written, its references unresolved. A root namespace
        // spelled with a reference therefore matches neither known one and ends the plain read.
        xml_text(value.data(), value.data() + value.size(), nullptr, true);
        if (std::find(tag.attributes.begin(), tag.attributes.end(), attr) != tag.attributes.end())
            not_plain();
        tag.attributes.push_back(attr);
        const std::size_t colon = attr.find(':');
        if (attr == "xmlns") {
            tag.has_default_ns = true;
            tag.default_ns = value;
        } else if (attr == "uniqueCount") {
            tag.unique_count = value;
        } else if (colon != std::string_view::npos) {
            // The prefix "xml" is bound by XML itself: xml:space="preserve" asks for no
            // declaration, whereas x14ac:dyDescent puts "x14ac" among the prefixes to be found
            // declared.
            const std::string_view prefix = attr.substr(0, colon);
            if (prefix == "xmlns")
                tag.declared.push_back(attr.substr(colon + 1));
            else if (prefix != "xml")
                tag.used.push_back(prefix);
        }
        q = close + 1;
    }
}

// The part's bytes, read on in blocks; what has been taken is dropped.
class Stream {
public:
    explicit Stream(QIODevice& in) : _in(in) {}
    const char* begin() const { return _buf.data() + _at; }
    const char* end() const { return _buf.data() + _buf.size(); }
    bool at_end() const { return _eof && _at == _buf.size(); }
    bool eof() const { return _eof; }
    // Moves an offset and leaves the bytes in place, so pointers and views stay good until more()
    // shifts the buffer.
    void take(const char* to) { _at = std::size_t(to - _buf.data()); }
    // More bytes after those held; false at the part's end.
    bool more()
    {
        if (_eof)
            return false;
        _buf.erase(0, _at);
        _at = 0;
        // What is not yet taken moves to the front and the new block follows it, so a tag or text
        // cut by a block's end becomes whole. The buffer grows as far as the longest one needs.
        const std::size_t held = _buf.size();
        _buf.resize(held + BLOCK);
        const qint64 n = _in.read(_buf.data() + held, qint64(BLOCK));
        if (n < 0)
            not_plain(); // a damaged entry, or a text too long: the XML read tells
        _buf.resize(held + std::size_t(n));
        if (n == 0)
            _eof = true;
        return n > 0;
    }

private:
    static constexpr std::size_t BLOCK = std::size_t(1) << 20;
    QIODevice& _in;
    std::string _buf;
    std::size_t _at = 0;
    bool _eof = false;
};

// The XML declaration and blanks before the root, in UTF-8 alone.
void skip_prolog(Stream& s)
{
    // Six bytes are needed to tell "<?xml" and its blank from another start, and one read may
    // return fewer.
    while (s.end() - s.begin() < 6 && s.more()) {
    }
    const char* p = s.begin();
    if (s.end() - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    if (s.end() - p >= 6 && std::memcmp(p, "<?xml", 5) == 0 && is_space(p[5])) {
        const char* close = nullptr;
        while (!(close = static_cast<const char*>(std::memchr(p, '>', std::size_t(s.end() - p))))) {
            // more() may move the buffer, so the place is kept as an offset and the pointer made
            // anew from it.
            const std::ptrdiff_t at = p - s.begin();
            if (!s.more() || s.end() - s.begin() > 4096)
                not_plain();
            p = s.begin() + at;
        }
        std::string decl(p, std::size_t(close - p + 1));
        if (close[-1] != '?' || decl.find('<', 1) != std::string::npos)
            not_plain();
        std::transform(decl.begin(), decl.end(), decl.begin(), [](char c) { return char(std::tolower(uchar(c))); });
        const std::size_t enc = decl.find("encoding");
        if (enc != std::string::npos) {
            const std::size_t quote = decl.find_first_of("\"'", enc);
            // The sixth character compared is the same quote that opened the value, so a longer
            // name beginning with "utf-8" does not match. Without an encoding the declaration
            // means UTF-8.
            if (quote == std::string::npos || decl.compare(quote + 1, 6, "utf-8" + std::string(1, decl[quote])) != 0)
                not_plain();
        }
        p = close + 1;
    }
    s.take(p);
}

} // namespace

// Each pass of the loop takes the text up to the next "<" or one whole tag. When either is
// incomplete, nothing is taken and the pass is repeated with more bytes.
StringsRead read_plain_strings(QIODevice& in, SharedStrings& out, int64_t max_strings, int64_t max_chars)
{
    StringsRead r;
    try {
        Stream s(in);
        skip_prolog(s);
        // The open elements: depth 0 is outside the root, 1 within <sst>,
        // 2 within an <si>; the names of those deeper.
        std::vector<std::string> open;
        std::vector<std::string> prefixes; // the root declares
        // In <sst><si><r><t> the depth goes 1, 2, 3, 4 and `open` holds "r" and "t"; the two outer
        // names follow from the depth alone.
        int depth = 0, phonetic = 0;
        bool in_t = false, root_done = false;
        int t_from = 0; // where the text of the <t> read begins
        int64_t count = 0;
        Tag tag;
        for (;;) {
            const char* p = s.begin();
            const char* lt = static_cast<const char*>(std::memchr(p, '<', std::size_t(s.end() - p)));
            if (!lt) {
                if (s.more())
                    continue;
                if (depth > 0 || !root_done || !std::all_of(s.begin(), s.end(), is_space))
                    not_plain(); // text after the root, or a part cut short
                break;
            }
            if (lt > p) {
                if (depth <= 1) {
                    if (!std::all_of(p, lt, is_space))
                        not_plain();
                } else {
                    // Text inside an item but outside a <t> that counts is checked and then
                    // dropped.
                    xml_text(p, lt, in_t ? &out.text() : nullptr);
                }
                s.take(lt);
                continue;
            }
            const char* after = read_tag(lt, s.end(), tag);
            if (!after) {
                if (!s.more())
                    not_plain();
                continue;
            }
            s.take(after);
            // With namespaces declared at the root alone, a name without prefix means the same
            // thing throughout the part.
            if (depth > 0 && (tag.has_default_ns || !tag.declared.empty()))
                not_plain();
            for (const std::string_view u : tag.used)
                if (std::find(prefixes.begin(), prefixes.end(), u) == prefixes.end()
                    && std::find(tag.declared.begin(), tag.declared.end(), u) == tag.declared.end())
                    not_plain();
            if (tag.end) {
                if (depth == 0 || (in_t && tag.name != "t"))
                    not_plain();
                if (in_t) {
                    // Its escapes decoded, as the XML read decodes a <t>'s text.
                    QString& text = out.text();
                    // Decoding starts at this <t>, as earlier runs of the item are decoded
                    // already: a literal "_x0041_" made from "_x005F_x0041_" would turn into "A"
                    // the second time.
                    if (text.indexOf(QLatin1String("_x"), t_from) >= 0) {
                        const QString decoded = decode_escapes(text.mid(t_from));
                        text.truncate(t_from);
                        text += decoded;
                    }
                }
                if (depth == 1) {
                    if (tag.name != "sst")
                        not_plain();
                    root_done = true;
                } else if (depth == 2) {
                    if (tag.name != "si")
                        not_plain();
                    if (!end_string(out, r, count, max_strings, max_chars))
                        return r;
                } else {
                    if (tag.name != open.back())
                        not_plain();
                    open.pop_back();
                    if (tag.name == "rPh")
                        --phonetic;
                }
                in_t = false;
                --depth;
                continue;
            }
            if (in_t)
                not_plain(); // readElementText refuses elements within a text
            if (depth == 0) {
                if (root_done || tag.name != "sst"
                    || (tag.has_default_ns && tag.default_ns != MAIN_NS.latin1() && tag.default_ns != STRICT_NS.latin1()))
                    not_plain();
                bool ok = false;
                const qint64 stated = QByteArray::fromRawData(tag.unique_count.data(), int(tag.unique_count.size()))
                                          .toLongLong(&ok);
                if (ok && stated > 0 && stated <= max_strings)
                    out.reserve(stated);
                for (const std::string_view d : tag.declared)
                    prefixes.emplace_back(d);
                // An <sst/> opens no depth: it ends the root at once, and the read succeeds
                // without strings.
                if (tag.empty) {
                    root_done = true;
                    continue;
                }
            } else if (depth == 1) {
                if (tag.name != "si")
                    not_plain();
                // An <si/> still counts as an empty string, since leaving it out would shift the
                // index of each string after it.
                if (tag.empty) {
                    if (!end_string(out, r, count, max_strings, max_chars))
                        return r;
                    continue;
                }
            } else {
                const bool rph = tag.name == "rPh";
                if (tag.name == "si")
                    not_plain();
                if (tag.empty)
                    continue;
                if (tag.name == "t" && !phonetic) {
                    in_t = true;
                    t_from = out.text().size();
                }
                // Adds 1 for an <rPh> and 0 for other elements, to be undone at its end tag.
                phonetic += rph;
                open.emplace_back(tag.name);
            }
            ++depth;
        }
        r.outcome = StringsRead::READ;
        return r;
    } catch (const NotPlain&) {
        r.outcome = StringsRead::NOT_PLAIN;
        return r;
    }
}

} // namespace lumivorexcore::xlsx
