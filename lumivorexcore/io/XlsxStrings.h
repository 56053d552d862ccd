#pragma once
// A workbook's shared strings: how they are held, and the two reads of
// their part. Internal to the io folder (XlsxReader).
#include <QIODevice>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <vector>

class QXmlStreamReader;

namespace lumivorexcore::xlsx {

// Whether the reader stands on the workbook's own element `name`: of
// SpreadsheetML as Excel writes it, in its strict form, or of no namespace.
// An element of the same name in another namespace (an extension's
// x14:workbookPr) is not the workbook's.
bool is_element(const QXmlStreamReader& x, const char* name);

// A workbook's shared strings as one text and where each of them ends: four
// bytes a string beside its characters.
class SharedStrings {
public:
    int size() const { return int(_ends.size()); }
    QStringView at(int i) const
    {
        const uint32_t begin = i ? _ends[std::size_t(i) - 1] : 0;
        return QStringView(_chars.constData() + begin, qsizetype(_ends[std::size_t(i)] - begin));
    }
    void reserve(int64_t n) { _ends.reserve(std::size_t(n)); }
    // Within 2^32 characters in all, so that the ends fit 32 bits.
    void append(const QString& s)
    {
        _chars += s;
        _ends.push_back(uint32_t(_chars.size()));
    }
    void clear()
    {
        _chars.clear();
        _ends.clear();
    }
    // The text being appended to: the string begun after the last one kept.
    QString& text() { return _chars; }
    // The characters of the text since the last string kept.
    int64_t pending() const { return _chars.size() - (_ends.empty() ? 0 : _ends.back()); }
    // Ends the string begun (keep) or drops what was appended of it.
    void end_string(bool keep)
    {
        if (keep)
            _ends.push_back(uint32_t(_chars.size()));
        else
            _chars.truncate(_ends.empty() ? 0 : int(_ends.back()));
    }

private:
    QString _chars;
    std::vector<uint32_t> _ends;
};

// Text as a workbook's strings hold it: characters that XML cannot carry
// are written _xHHHH_ (one UTF-16 unit in hex), and a "_" that would start
// such an escape as _x005F_. An escaped NUL stays as written: no cell text
// holds one.
QString decode_escapes(const QString& s);

// How a read of the shared strings part ended.
struct StringsRead {
    enum Outcome {
        READ,      // the strings are in `out` (those within the characters allowed)
        NOT_PLAIN, // read_plain_strings: the part is not of the form it reads
        TOO_MANY,  // past the strings allowed: refused at once
        BAD_XML,   // read_xml_strings: the part is not well-formed (`error`)
    };
    Outcome outcome = READ;
    int64_t chars = 0; // of all the strings, those past the allowance included
    QString error;
};

// The strings of the part read with an XML reader: each <si> is the text of
// its <t> elements outside phonetic runs (<rPh>), its escapes decoded. The
// strings are kept while the characters of all of them stay within
// `max_chars`, then counted alone; past `max_strings` strings the read stops.
StringsRead read_xml_strings(QIODevice& in, SharedStrings& out, int64_t max_strings, int64_t max_chars);

// The same read, many times faster, of the part as spreadsheet programs
// write it: UTF-8, an <sst> of the spreadsheet namespace (or none) without
// prefixes holding only <si> items, without comments, CDATA, processing
// instructions (but for the XML declaration) or entities other than XML's
// own. NOT_PLAIN, with `out` holding whatever it had read, for any other
// part, a malformed one or a stream that failed: the caller then reads the
// part again with read_xml_strings, which gives the same strings or tells
// what is wrong.
StringsRead read_plain_strings(QIODevice& in, SharedStrings& out, int64_t max_strings, int64_t max_chars);

} // namespace lumivorexcore::xlsx
