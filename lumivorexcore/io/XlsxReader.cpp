#include "lumivorexcore/io/XlsxReader.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/io/FileKind.h"
#include "lumivorexcore/io/XlsxStrings.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <zip.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace lumivorexcore {

namespace {

using xlsx::decode_escapes;
using xlsx::is_element;
using xlsx::SharedStrings;

// Longest stretch of a part between two "<" that is read: a text or a tag
// longer than this is refused before the XML reader gathers it whole (a
// single string of a gigabyte overflows Qt's strings). Excel's own limit on
// a cell's text is 32,767 characters.
constexpr qint64 MAX_XML_RUN = qint64(16) << 20;

// Characters of text a sheet expands to, beyond which it is refused before
// its frame is built: the texts of its cells, each cell counted (many cells
// may refer to one long shared string), and, apart, those of the shared
// strings. The frame holds a copy of every cell's text.
constexpr int64_t MAX_SHEET_TEXT_CHARS = int64_t(256) << 20;

// A sheet's size.
constexpr int MAX_SHEET_ROWS = 1048576;
constexpr int MAX_SHEET_COLUMNS = 16384;
// Cells of a sheet, from its first row and column to its last row and
// column with a value, empty cells included, beyond which it is refused: its
// frame holds every one of them.
constexpr int64_t MAX_SHEET_CELLS = 50'000'000;

// Shared strings beyond which a workbook is refused, empty ones included:
// no sheet refers to more strings than it has cells.
constexpr int64_t MAX_SHARED_STRINGS = MAX_SHEET_CELLS;

// Tabs named in a message; the others are counted.
constexpr int NAMED_TABS = 3;

// A count of characters as the messages show it ("268,435,456").
QString count_text(int64_t n) { return NumberUtil::count_text(n); }

// One entry of the archive read as a stream. The stream ends at a damaged
// entry, with failed() set, and at a stretch without "<" longer than
// MAX_XML_RUN, with too_long() set.
class ZipEntryDevice : public QIODevice {
public:
    explicit ZipEntryDevice(zip_file_t* f) : _f(f) { open(QIODevice::ReadOnly); }
    ~ZipEntryDevice() override
    {
        if (_f)
            zip_fclose(_f);
    }
    bool isSequential() const override { return true; }
    bool too_long() const { return _too_long; }
    bool failed() const { return _failed; }
    // Why the entry could not be unpacked ("CRC error").
    QString error() const { return _error; }
    // Reads what is left of the entry, so that its checksum is checked.
    void drain()
    {
        char buf[65536];
        while (!_too_long && !_failed && !_eof) {
            const zip_int64_t n = zip_fread(_f, buf, sizeof buf);
            if (n == 0)
                _eof = true;
            else if (n < 0)
                fail();
        }
    }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        if (_too_long || _failed)
            return -1;
        const zip_int64_t n = zip_fread(_f, data, zip_uint64_t(max));
        if (n == 0)
            _eof = true;
        if (n < 0)
            fail(); // the XML reader would wait for more for ever
        if (n <= 0)
            return n < 0 ? -1 : 0;
        // Between two "<" of a read of at most MAX_XML_RUN bytes there is
        // no longer stretch than that: the stretches across its edges alone
        // are measured then.
        const char* const end = data + n;
        for (const char* p = data;;) {
            const char* lt = static_cast<const char*>(std::memchr(p, '<', std::size_t(end - p)));
            _run += (lt ? lt : end) - p;
            if (_run > MAX_XML_RUN) {
                _too_long = true;
                return -1;
            }
            if (!lt)
                return qint64(n);
            _run = 0;
            p = lt + 1;
            if (n <= MAX_XML_RUN) {
                _run = end - (static_cast<const char*>(memrchr(p - 1, '<', std::size_t(end - p + 1))) + 1);
                return qint64(n);
            }
        }
    }
    qint64 writeData(const char*, qint64) override { return -1; }
    void fail()
    {
        _failed = true;
        _error = QString::fromUtf8(zip_file_strerror(_f));
    }
    bool atEnd() const override { return (_eof || _too_long || _failed) && QIODevice::atEnd(); }

private:
    zip_file_t* _f;
    bool _eof = false;
    bool _too_long = false;
    bool _failed = false;
    QString _error;
    qint64 _run = 0; // bytes since the last "<"
};

// Missing: a cell whose value counts as missing (an error such as "#DIV/0!"),
// but which, unlike an empty cell, keeps its row and column in the sheet.
enum class Kind { Empty, Missing, Number, Text, Bool, Date, Time };

// A text cell holds its text, or the number of its shared string (in what
// would be the padding after `kind`), so that the cells of one shared string
// hold no copies of it.
struct Cell {
    Kind kind = Kind::Empty;
    int shared = -1;
    double num = 0;
    QString text;
    int64_t micros = 0;
};

QStringView text_view(const Cell& c, const SharedStrings& strings)
{
    return c.shared >= 0 ? strings.at(c.shared) : QStringView(c.text);
}

const QStringList& na_words()
{
    static const QStringList words{"",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN",
                                   "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",     "NA",       "NULL",
                                   "NaN",  "n/a",  "nan",     "null"};
    return words;
}

// The relationship id attribute (r:id) of the element the reader stands on;
// an "id" of another namespace only when there is none of the relationships'.
QString relationship_id(const QXmlStreamReader& x)
{
    QString other;
    for (const auto& a : x.attributes()) {
        if (a.name() != QLatin1String("id"))
            continue;
        if (a.namespaceUri() == QLatin1String("http://schemas.openxmlformats.org/officeDocument/2006/relationships")
            || a.namespaceUri() == QLatin1String("http://purl.oclc.org/ooxml/officeDocument/relationships"))
            return a.value().toString();
        other = a.value().toString();
    }
    return other;
}

// A part name as the package compares it: without a leading "/", "\"
// read as "/", in any case.
QString part_key(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    return name.toLower();
}

// The part a relationship of `source` points to: `target` relative to the
// source's folder unless it starts with "/", with "." and ".." resolved.
QString resolve_target(const QString& source, const QString& target)
{
    QString decoded = QUrl::fromPercentEncoding(target.toUtf8());
    decoded.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    if (!decoded.startsWith(QLatin1Char('/'))) {
        parts = source.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            parts.removeLast();
    }
    for (const QString& p : decoded.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (p == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (p != QLatin1String(".")) {
            parts << p;
        }
    }
    return parts.join(QLatin1Char('/'));
}

// Whether a relationship type names `kind` ("worksheet", "styles"...), in the
// transitional or the strict form.
bool is_type(const QString& type, const char* kind)
{
    return type.endsWith(QLatin1Char('/') + QLatin1String(kind));
}

struct Relationship {
    QString id, type, part;
};

// A tab of a workbook: a worksheet, or a chart or dialog sheet, which holds
// no cells.
struct Tab {
    QString name, part;
    bool worksheet = false;
};

// The first bytes of an OLE compound file, in which a spreadsheet program
// saves an encrypted workbook (and which older .xls workbooks are).
bool is_compound_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.read(8) == QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}

// Whether a compound file holds the streams of an encrypted workbook: their
// names, in UTF-16, stand in its directory.
bool holds_encrypted_package(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray name = QByteArray("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
    QByteArray tail;
    while (!f.atEnd()) {
        const QByteArray chunk = tail + f.read(1 << 20);
        if (chunk.contains(name))
            return true;
        tail = chunk.right(name.size());
    }
    return false;
}

class Workbook {
public:
    explicit Workbook(const QString& path) : _path(path)
    {
        if (const QString kind = special_file_kind(path); !kind.isEmpty())
            throw UserError(QStringLiteral("Could not read '%1': it is %2, not a regular file.")
                                .arg(QDir::toNativeSeparators(path), kind));
        if (is_compound_file(path))
            fail(holds_encrypted_package(path)
                     ? QStringLiteral("the workbook is password-protected (encrypted); save it without a password "
                                      "to read it")
                     : QStringLiteral("it is a compound document (such as an Excel 97-2003 .xls workbook), not an "
                                      "Excel workbook (.xlsx)"));
        int err = 0;
        _zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
        if (!_zip) {
            if (err == ZIP_ER_NOZIP)
                fail(QStringLiteral("it is not an Excel workbook (.xlsx)"));
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            const QString why = QString::fromUtf8(zip_error_strerror(&e));
            zip_error_fini(&e);
            fail(QStringLiteral("its archive is damaged (%1)").arg(why));
        }
        const zip_int64_t n = zip_get_num_entries(_zip, 0);
        for (zip_int64_t i = 0; i < n; ++i)
            if (const char* name = zip_get_name(_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS))
                _entries.insert(part_key(QString::fromUtf8(name)), zip_uint64_t(i));
    }
    ~Workbook()
    {
        if (_zip)
            zip_discard(_zip);
    }

    [[noreturn]] void fail(const QString& what) const
    {
        throw UserError(QStringLiteral("Could not read the file '%1': %2.").arg(QDir::toNativeSeparators(_path), what));
    }

    // Fails when the read of a part (`what`: "its shared strings") stopped
    // at a damaged entry or at a text too long to read. What the XML reader
    // left unread is read first: a bad checksum shows at the entry's end.
    void check_stream(ZipEntryDevice& dev, const QString& what) const
    {
        dev.drain();
        if (dev.failed())
            fail(QStringLiteral("%1 are damaged (the archive entry cannot be unpacked: %2)").arg(what, dev.error()));
        if (dev.too_long())
            fail(QStringLiteral("%1 hold a text longer than %2 MB, more than can be read")
                     .arg(what, QString::number(MAX_XML_RUN >> 20)));
    }

    // The part of that name, compared as the package compares names.
    std::unique_ptr<ZipEntryDevice> open_entry(const QString& name) const
    {
        const auto it = _entries.constFind(part_key(name));
        if (it == _entries.constEnd())
            return nullptr;
        zip_file_t* f = zip_fopen_index(_zip, *it, 0);
        if (!f)
            return nullptr;
        return std::make_unique<ZipEntryDevice>(f);
    }

    // The relationships of `source` ("" for the package's own), external
    // ones left out.
    std::vector<Relationship> relationships(const QString& source) const
    {
        std::vector<Relationship> out;
        const QString dir = source.section(QLatin1Char('/'), 0, -2);
        const QString name = (dir.isEmpty() ? QString() : dir + QLatin1Char('/')) + QStringLiteral("_rels/")
                             + source.section(QLatin1Char('/'), -1) + QStringLiteral(".rels");
        auto dev = open_entry(name);
        if (!dev)
            return out;
        QXmlStreamReader r(dev.get());
        while (!r.atEnd()) {
            if (r.readNext() != QXmlStreamReader::StartElement || r.name() != QLatin1String("Relationship")
                || (!r.namespaceUri().isEmpty()
                    && r.namespaceUri() != QLatin1String("http://schemas.openxmlformats.org/package/2006/relationships")))
                continue;
            const auto a = r.attributes();
            if (a.value(QLatin1String("TargetMode")) == QLatin1String("External"))
                continue;
            out.push_back({a.value(QLatin1String("Id")).toString(), a.value(QLatin1String("Type")).toString(),
                           resolve_target(source, a.value(QLatin1String("Target")).toString())});
        }
        check_stream(*dev, source.isEmpty() ? QStringLiteral("its package relationships")
                                             : QStringLiteral("its relationships of %1").arg(source));
        return out;
    }

    // The workbook part, as the package's relationships name it.
    const QString& workbook_part() const
    {
        if (_workbook.isEmpty()) {
            for (const Relationship& r : relationships(QString()))
                if (is_type(r.type, "officeDocument") && open_entry(r.part)) {
                    _workbook = r.part;
                    break;
                }
            if (_workbook.isEmpty())
                fail(QStringLiteral("it is not an Excel workbook (.xlsx): it has no workbook part"));
            for (const Relationship& r : relationships(_workbook)) {
                if (!_rel_by_id.contains(r.id)) // the first of an id counts
                    _rel_by_id.insert(r.id, int(_workbook_rels.size()));
                _workbook_rels.push_back(r);
            }
        }
        return _workbook;
    }

    // The part the workbook relates to as `kind` ("sharedStrings"); empty
    // when there is none.
    QString related_part(const char* kind) const
    {
        workbook_part();
        for (const Relationship& r : _workbook_rels)
            if (is_type(r.type, kind))
                return r.part;
        return {};
    }

    // The tabs of the workbook in order whose relationships name a part
    // (only those called `name` when it is given), and whether dates count
    // from 1904. Fails when there is none.
    std::vector<Tab> tabs(bool* date1904, const QString& name = {}) const
    {
        auto wb = open_entry(workbook_part());
        if (!wb)
            fail(QStringLiteral("it is not an Excel workbook (.xlsx)"));
        QXmlStreamReader x(wb.get());
        QList<QPair<QString, QString>> sheets; // name, relationship id
        *date1904 = false;
        bool workbook = false;
        while (!x.atEnd()) {
            if (x.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (is_element(x, "workbook")) {
                workbook = true;
            } else if (is_element(x, "workbookPr")) {
                const QString v = x.attributes().value(QLatin1String("date1904")).toString();
                *date1904 = v == QLatin1String("1") || v == QLatin1String("true");
            } else if (is_element(x, "sheet")
                       && (name.isEmpty() || x.attributes().value(QLatin1String("name")) == name)) {
                sheets.append({x.attributes().value(QLatin1String("name")).toString(), relationship_id(x)});
            }
        }
        check_stream(*wb, QStringLiteral("its workbook settings"));
        if (x.hasError())
            fail(QStringLiteral("its workbook part is damaged (%1)").arg(x.errorString()));
        if (!workbook)
            fail(QStringLiteral("it is not an Excel workbook (.xlsx): its main part is not a workbook"));
        if (sheets.isEmpty())
            fail(name.isEmpty() ? QStringLiteral("the workbook has no sheet")
                                : QStringLiteral("the workbook has no sheet named '%1'").arg(name));
        if (_workbook_rels.empty())
            fail(QStringLiteral("the workbook has no sheet relations"));
        std::vector<Tab> out;
        for (const auto& [sheet, rid] : sheets) {
            const auto it = _rel_by_id.constFind(rid);
            if (it == _rel_by_id.constEnd())
                continue;
            const Relationship& r = _workbook_rels[std::size_t(*it)];
            out.push_back({sheet, r.part, is_type(r.type, "worksheet")});
        }
        if (out.empty())
            fail(QStringLiteral("the sheet cannot be found"));
        return out;
    }

    // Past MAX_SHEET_TEXT_CHARS of text in all they are counted, not kept,
    // and refused with their size; past MAX_SHARED_STRINGS strings they are
    // refused at once. A part of the plain form is read without an XML
    // reader; another is read again with one.
    SharedStrings shared_strings() const
    {
        SharedStrings out;
        const QString part = related_part("sharedStrings");
        auto dev = part.isEmpty() ? nullptr : open_entry(part);
        if (!dev)
            return out;
        xlsx::StringsRead r = xlsx::read_plain_strings(*dev, out, MAX_SHARED_STRINGS, MAX_SHEET_TEXT_CHARS);
        if (r.outcome == xlsx::StringsRead::NOT_PLAIN) {
            out.clear();
            if (!(dev = open_entry(part)))
                return out;
            r = xlsx::read_xml_strings(*dev, out, MAX_SHARED_STRINGS, MAX_SHEET_TEXT_CHARS);
        }
        if (r.outcome == xlsx::StringsRead::TOO_MANY)
            fail(QStringLiteral("its shared strings number more than the %1 that can be read")
                     .arg(count_text(MAX_SHARED_STRINGS)));
        check_stream(*dev, QStringLiteral("its shared strings"));
        if (r.outcome == xlsx::StringsRead::BAD_XML)
            fail(QStringLiteral("its shared strings are damaged (%1)").arg(r.error));
        if (r.chars > MAX_SHEET_TEXT_CHARS)
            fail(QStringLiteral("its shared strings hold %1 characters of text, more than the %2 that can be read")
                     .arg(count_text(r.chars), count_text(MAX_SHEET_TEXT_CHARS)));
        return out;
    }

    // For each cell style, whether it shows numbers as dates or times.
    std::vector<bool> date_styles() const
    {
        std::vector<bool> out;
        const QString part = related_part("styles");
        auto dev = part.isEmpty() ? nullptr : open_entry(part);
        if (!dev)
            return out;
        QHash<int, QString> custom;
        QXmlStreamReader x(dev.get());
        bool in_xfs = false;
        while (!x.atEnd()) {
            const auto t = x.readNext();
            if (t == QXmlStreamReader::StartElement) {
                if (is_element(x, "numFmt"))
                    custom.insert(x.attributes().value(QLatin1String("numFmtId")).toInt(),
                                  x.attributes().value(QLatin1String("formatCode")).toString());
                else if (is_element(x, "cellXfs"))
                    in_xfs = true;
                else if (is_element(x, "xf") && in_xfs) {
                    const int id = x.attributes().value(QLatin1String("numFmtId")).toInt();
                    out.push_back(custom.contains(id) ? is_date_format(custom.value(id)) : is_builtin_date(id));
                }
            } else if (t == QXmlStreamReader::EndElement && is_element(x, "cellXfs")) {
                in_xfs = false;
            }
        }
        check_stream(*dev, QStringLiteral("its styles"));
        return out;
    }

    static bool is_builtin_date(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

    static bool is_date_format(QString f)
    {
        // Quoted text, bracketed colours or conditions, escaped characters
        // and padding do not count.
        static const QRegularExpression strip(QStringLiteral("\"[^\"]*\"|\\[[^\\]]*\\]|\\\\.|_.|\\*."));
        f.remove(strip);
        static const QRegularExpression date(QStringLiteral("[dmyhs]"), QRegularExpression::CaseInsensitiveOption);
        return f.contains(date);
    }

    zip_t* _zip = nullptr;
    QString _path;
    QHash<QString, zip_uint64_t> _entries; // by part_key
    mutable QString _workbook;
    mutable std::vector<Relationship> _workbook_rels;
    mutable QHash<QString, int> _rel_by_id; // into _workbook_rels
};

// The cells present in one row of a sheet (index 0 is row 1), with their
// columns.
struct SheetRow {
    int index = 0;
    std::vector<std::pair<int, Cell>> cells;
};

// The column of a cell reference; MAX_SHEET_COLUMNS or more when it is
// beyond the sheet.
int column_of(const QStringRef& ref)
{
    int col = 0;
    for (const QChar c : ref) {
        if (!c.isLetter())
            break;
        col = col * 26 + (c.toUpper().unicode() - 'A' + 1);
        if (col > MAX_SHEET_COLUMNS)
            break;
    }
    return col - 1;
}

// A serial date number to microseconds since 1970 (openpyxl's rule: the
// fraction is rounded to milliseconds; serials below 60 skip the 1900 leap
// day that never was).
int64_t serial_to_micros(double v, bool date1904)
{
    double day = std::floor(v);
    const double frac = v - day;
    int64_t ms = std::llround(frac * 86400000.0);
    if (!date1904 && v > 0 && v < 60)
        day += 1;
    const int64_t epoch = date1904 ? timestamp_micros(1904, 1, 1) : timestamp_micros(1899, 12, 30);
    return epoch + int64_t(day) * 86400000000LL + ms * 1000;
}

bool is_whole(double v) { return std::floor(v) == v && std::fabs(v) < 9.2e18; }

// A text cell's value where its column is typed as pandas types text: a
// whole number within int64 (blanks around and a sign allowed), another
// number, one of pandas' boolean words, or none of them.
struct TextNumber {
    enum Kind { Int, Float, Bool, None } kind = None;
    int64_t i = 0;
    double d = 0;
    bool b = false;
};

TextNumber text_number(QStringView text)
{
    TextNumber out;
    for (const char* w : {"True", "TRUE", "true", "False", "FALSE", "false"})
        if (text == QLatin1String(w)) {
            out.kind = TextNumber::Bool;
            out.b = text.size() == 4;
            return out;
        }
    const QByteArray bytes = text.toUtf8();
    const csv::TextValue v = csv::classify_text(bytes.constData(), std::size_t(bytes.size()));
    if (v.kind == csv::TextKind::Int && v.fits_int64) {
        out.kind = TextNumber::Int;
        out.i = v.i;
        out.d = double(v.i);
    } else if (v.kind == csv::TextKind::Number) {
        out.kind = TextNumber::Float;
        out.d = v.d;
    }
    return out;
}

QString number_text(double v)
{
    if (is_whole(v))
        return QString::number(int64_t(v));
    return python_float_repr(v);
}

QString text_of(const Cell& c, const SharedStrings& strings)
{
    switch (c.kind) {
    case Kind::Number: return number_text(c.num);
    case Kind::Bool: return c.num != 0 ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::Date: return timestamp_text(c.micros);
    case Kind::Time: return timestamp_text(c.micros).mid(11);
    default: return text_view(c, strings).toString();
    }
}

// Whether a cell below the names holds no value; pandas' missing words count
// as none.
bool is_missing(const Cell& c, const SharedStrings& strings)
{
    return c.kind == Kind::Empty || c.kind == Kind::Missing
           || (c.kind == Kind::Text && na_words().contains(text_view(c, strings)));
}

// The cells present in the sheet of that part (`which` names it in messages:
// "first sheet", "sheet 'Data'"), row by row in the order of the sheet:
// memory follows the cells, not the sheet's extent. Past
// MAX_SHEET_TEXT_CHARS of text the cells are counted, not kept, and the
// sheet refused with its size. `unsaved_formulas` counts the formula cells
// without a saved value (a workbook no spreadsheet program calculated).
std::vector<SheetRow> read_cells(const Workbook& wb, const QString& part, const QString& which,
                                 const SharedStrings& strings, const std::vector<bool>& dates, bool date1904,
                                 int64_t* unsaved_formulas = nullptr)
{
    auto sheet = wb.open_entry(part);
    if (!sheet)
        wb.fail(QStringLiteral("its %1 is missing").arg(which));
    std::vector<SheetRow> rows;
    QXmlStreamReader x(sheet.get());
    SheetRow row;
    int next_col = 0, next_row = 0;
    int64_t text_chars = 0;
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (t == QXmlStreamReader::StartElement && is_element(x, "row")) {
            row.cells.clear();
            next_col = 0;
            bool ok = false;
            const int r = x.attributes().value(QLatin1String("r")).toInt(&ok);
            row.index = ok && r >= 1 ? r - 1 : next_row;
            if (row.index >= MAX_SHEET_ROWS)
                wb.fail(QStringLiteral("its %1 has a row beyond the %2 rows of a sheet")
                            .arg(which, QString::number(MAX_SHEET_ROWS)));
            next_row = row.index + 1;
        } else if (t == QXmlStreamReader::EndElement && is_element(x, "row")) {
            if (!row.cells.empty())
                rows.push_back(std::move(row));
            row = SheetRow{};
        } else if (t == QXmlStreamReader::StartElement && is_element(x, "c")) {
            const auto attrs = x.attributes();
            const QStringRef ref = attrs.value(QLatin1String("r"));
            const int col = ref.isEmpty() ? next_col : column_of(ref);
            if (col >= MAX_SHEET_COLUMNS)
                wb.fail(QStringLiteral("its %1 has a cell beyond the %2 columns of a sheet")
                            .arg(which, QString::number(MAX_SHEET_COLUMNS)));
            next_col = col + 1;
            const QString type = attrs.value(QLatin1String("t")).toString();
            const int style = attrs.value(QLatin1String("s")).toInt();
            QString v, inline_text;
            bool formula = false;
            while (!(x.isEndElement() && is_element(x, "c")) && !x.atEnd()) {
                x.readNext();
                if (x.isStartElement() && is_element(x, "v"))
                    v = x.readElementText();
                else if (x.isStartElement() && is_element(x, "t"))
                    inline_text += decode_escapes(x.readElementText());
                else if (x.isStartElement() && is_element(x, "f"))
                    formula = true;
            }
            Cell c;
            if (v.isEmpty() && type != QLatin1String("inlineStr")) {
                // No value, whatever its type says: an empty cell.
                if (formula && unsaved_formulas)
                    ++*unsaved_formulas;
            } else if (type == QLatin1String("s")) {
                bool ok = false;
                const int i = v.toInt(&ok);
                if (!ok || i < 0 || i >= strings.size())
                    wb.fail(QStringLiteral("cell %1 refers to a missing shared string").arg(ref.toString()));
                c.kind = Kind::Text;
                c.shared = i;
            } else if (type == QLatin1String("inlineStr")) {
                c = {Kind::Text, -1, 0, inline_text, 0};
            } else if (type == QLatin1String("str")) {
                c = {Kind::Text, -1, 0, v, 0};
            } else if (type == QLatin1String("e")) {
                c = {Kind::Missing, -1, 0, {}, 0};
            } else if (type == QLatin1String("b")) {
                c = {Kind::Bool, -1, v.trimmed() == QLatin1String("1") ? 1.0 : 0.0, {}, 0};
            } else if (type == QLatin1String("d")) {
                QDateTime dt = QDateTime::fromString(v, Qt::ISODateWithMs);
                if (!dt.isValid())
                    dt = QDateTime::fromString(v, Qt::ISODate);
                if (dt.isValid()) {
                    dt.setTimeSpec(Qt::UTC);
                    c = {Kind::Date, -1, 0, {}, dt.toMSecsSinceEpoch() * 1000};
                } else {
                    c = {Kind::Text, -1, 0, v, 0};
                }
            } else if (!v.isEmpty()) {
                bool ok = false;
                const double d = v.toDouble(&ok);
                if (!ok)
                    wb.fail(QStringLiteral("cell %1 holds '%2', which is not a number").arg(ref.toString(), v));
                const bool is_date = style >= 0 && std::size_t(style) < dates.size() && dates[std::size_t(style)];
                if (is_date && d >= 0 && d < 1)
                    c = {Kind::Time, -1, 0, {}, serial_to_micros(d, false) - timestamp_micros(1899, 12, 30)};
                else if (is_date)
                    c = {Kind::Date, -1, 0, {}, serial_to_micros(d, date1904)};
                else
                    c = {Kind::Number, -1, d, {}, 0};
            }
            // Missing words stay text here: the first row holds names.
            if (c.kind == Kind::Text && text_view(c, strings).isEmpty())
                c = Cell{};
            if (c.kind == Kind::Text)
                text_chars += text_view(c, strings).size();
            if (c.kind != Kind::Empty && text_chars <= MAX_SHEET_TEXT_CHARS)
                row.cells.emplace_back(col, std::move(c));
        }
    }
    sheet->drain();
    if (sheet->failed())
        wb.fail(QStringLiteral("its %1 is damaged (the archive entry cannot be unpacked: %2)").arg(which, sheet->error()));
    if (sheet->too_long())
        wb.fail(QStringLiteral("its %1 holds a text longer than %2 MB, more than can be read")
                    .arg(which, QString::number(MAX_XML_RUN >> 20)));
    if (x.hasError())
        wb.fail(QStringLiteral("its %1 is damaged (%2)").arg(which, x.errorString()));
    if (text_chars > MAX_SHEET_TEXT_CHARS)
        wb.fail(QStringLiteral("its %1 expands to %2 characters of text, more than the %3 that can be read")
                    .arg(which, count_text(text_chars), count_text(MAX_SHEET_TEXT_CHARS)));
    return rows;
}

// "'T1', 'T2', 'T3' and 39,996 more": the first few tabs named, the others
// counted.
QString tab_list(const QStringList& tabs)
{
    const QString named = QLatin1Char('\'') + tabs.mid(0, NAMED_TABS).join(QStringLiteral("', '")) + QLatin1Char('\'');
    return tabs.size() <= NAMED_TABS ? named
                                     : QStringLiteral("%1 and %2 more").arg(named, count_text(tabs.size() - NAMED_TABS));
}

} // namespace

DataFramePtr XlsxReader::read_first_sheet(const QString& path, QString* note, QString* sheet_read)
{
    return read(path, QString(), note, sheet_read);
}

DataFramePtr XlsxReader::read_sheet(const QString& path, const QString& sheet_name)
{
    return read(path, sheet_name, nullptr, nullptr);
}

bool XlsxReader::has_sheet(const QString& path, const QString& sheet_name)
{
    try {
        Workbook wb(path);
        bool date1904 = false;
        const std::vector<Tab> tabs = wb.tabs(&date1904, sheet_name);
        return !sheet_name.isEmpty()
               || std::any_of(tabs.cbegin(), tabs.cend(), [](const Tab& t) { return t.worksheet; });
    } catch (const UserError&) {
        return false;
    }
}

DataFramePtr XlsxReader::read(const QString& path, const QString& sheet_name, QString* note, QString* sheet_read)
{
    Workbook wb(path);
    bool date1904 = false;
    const std::vector<Tab> tabs = wb.tabs(&date1904, sheet_name);
    const SharedStrings strings = wb.shared_strings();
    const std::vector<bool> dates = wb.date_styles();

    // The sheet named, or the first tab holding cells: chart and dialog
    // sheets hold none, and a worksheet may be empty. A part found empty is
    // not read again for a later tab.
    std::vector<SheetRow> rows;
    QString read_name, which;
    QStringList skipped;
    QSet<QString> empty_parts;
    // Formula cells without saved values in the tabs passed over: those tabs
    // hold cells, but no values.
    int64_t unsaved = 0;
    const auto unsaved_text = [](int64_t n) {
        return n == 1 ? QStringLiteral("a formula without a saved value")
                      : QStringLiteral("%1 formulas without saved values").arg(count_text(n));
    };
    for (const Tab& t : tabs) {
        if (!sheet_name.isEmpty()) {
            which = QStringLiteral("sheet '%1'").arg(sheet_name);
            rows = read_cells(wb, t.part, which, strings, dates, date1904, &unsaved);
            if (rows.empty())
                wb.fail(unsaved > 0 ? QStringLiteral("the %1 holds no values: it holds %2").arg(which, unsaved_text(unsaved))
                                    : QStringLiteral("the %1 is empty").arg(which));
            read_name = t.name;
            break;
        }
        if (t.worksheet && !empty_parts.contains(part_key(t.part))) {
            which = skipped.isEmpty() ? QStringLiteral("first sheet") : QStringLiteral("sheet '%1'").arg(t.name);
            int64_t tab_unsaved = 0;
            rows = read_cells(wb, t.part, which, strings, dates, date1904, &tab_unsaved);
            if (!rows.empty()) {
                read_name = t.name;
                break;
            }
            unsaved += tab_unsaved;
            empty_parts.insert(part_key(t.part));
        }
        skipped << t.name;
    }
    const QString held = unsaved > 0 ? QStringLiteral("values") : QStringLiteral("cells");
    const QString formulas = unsaved > 0 ? QStringLiteral(" (it holds %1)").arg(unsaved_text(unsaved)) : QString();
    if (rows.empty())
        wb.fail(skipped.size() == 1
                    ? QStringLiteral("the workbook %1: its only tab, %2, holds no %3%4")
                          .arg(unsaved > 0 ? QStringLiteral("holds no values") : QStringLiteral("is empty"),
                               tab_list(skipped), held, formulas)
                    : QStringLiteral("the workbook %1: none of its %2 tabs (%3) holds %4%5")
                          .arg(unsaved > 0 ? QStringLiteral("holds no values") : QStringLiteral("is empty"),
                               count_text(skipped.size()), tab_list(skipped), held,
                               unsaved > 0 ? QStringLiteral(" (they hold %1)").arg(unsaved_text(unsaved)) : QString()));
    if (note && !skipped.isEmpty())
        *note = skipped.size() == 1
                    ? QStringLiteral("Read the sheet '%1': the tab before it, %2, holds no %3%4.")
                          .arg(read_name, tab_list(skipped), held, formulas)
                    : QStringLiteral("Read the sheet '%1': the %2 tabs before it, %3, hold no %4.")
                          .arg(read_name, count_text(skipped.size()), tab_list(skipped), held);
    if (sheet_read)
        *sheet_read = read_name;

    // A row or a cell given twice counts as written last.
    std::stable_sort(rows.begin(), rows.end(), [](const SheetRow& a, const SheetRow& b) { return a.index < b.index; });
    std::vector<SheetRow> kept;
    kept.reserve(rows.size());
    for (SheetRow& r : rows) {
        if (!kept.empty() && kept.back().index == r.index)
            kept.back() = std::move(r);
        else
            kept.push_back(std::move(r));
    }
    rows = std::move(kept);
    std::size_t width = 0;
    for (SheetRow& r : rows) {
        auto& cells = r.cells;
        std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t k = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (k > 0 && cells[k - 1].first == cells[i].first)
                cells[k - 1] = std::move(cells[i]);
            else
                cells[k++] = std::move(cells[i]);
        }
        cells.resize(k);
        width = std::max(width, std::size_t(cells.back().first) + 1);
    }

    // From the sheet's first row (row 1 holds the names) to its last row
    // with a value; rows between without values are rows of missing values.
    const int64_t nrows = rows.back().index;
    if ((nrows + 1) * int64_t(width) > MAX_SHEET_CELLS)
        wb.fail(QStringLiteral("its %1 spans %2 rows by %3 columns (%4 cells), more than the %5 cells that can be "
                               "read")
                    .arg(which, count_text(nrows + 1), count_text(width), count_text((nrows + 1) * int64_t(width)),
                         count_text(MAX_SHEET_CELLS)));

    QStringList names;
    for (std::size_t c = 0; c < width; ++c)
        names << QString();
    if (rows.front().index == 0)
        for (const auto& [c, cell] : rows.front().cells)
            names[c] = text_of(cell, strings);
    names = dedup_column_names(names);

    // Each column's type from the kinds of its values, as pandas types the
    // values it reads: text that reads as a number counts as one, booleans
    // count as numbers among numbers, and boolean words as booleans among
    // booleans.
    QStringList dtypes;
    std::vector<Kind> col_kind(width, Kind::Empty);
    std::vector<bool> mixed(width, false), whole(width, true), numbers(width, false), bools(width, false),
        bool_words(width, false), text(width, false), other(width, false);
    for (const SheetRow& r : rows) {
        if (r.index == 0)
            continue;
        for (const auto& [c, cell] : r.cells) {
            if (is_missing(cell, strings))
                continue;
            if (col_kind[c] == Kind::Empty)
                col_kind[c] = cell.kind;
            else if (col_kind[c] != cell.kind)
                mixed[c] = true;
            switch (cell.kind) {
            case Kind::Number:
                numbers[c] = true;
                whole[c] = whole[c] && is_whole(cell.num);
                break;
            case Kind::Bool: bools[c] = true; break;
            case Kind::Text: {
                const TextNumber n = text_number(text_view(cell, strings));
                if (n.kind == TextNumber::Int || n.kind == TextNumber::Float) {
                    numbers[c] = true;
                    whole[c] = whole[c] && n.kind == TextNumber::Int;
                } else if (n.kind == TextNumber::Bool) {
                    bool_words[c] = true;
                } else {
                    text[c] = true;
                }
                break;
            }
            default: other[c] = true; break;
            }
        }
    }
    for (std::size_t c = 0; c < width; ++c) {
        if (!other[c] && !text[c] && !bool_words[c] && numbers[c])
            dtypes << (whole[c] ? dtype::INT64 : dtype::FLOAT64);
        else if (!other[c] && !text[c] && !numbers[c] && (bools[c] || bool_words[c]))
            dtypes << dtype::BOOL;
        else if (mixed[c])
            dtypes << dtype::OBJECT;
        else
            switch (col_kind[c]) {
            case Kind::Empty: dtypes << (nrows ? dtype::FLOAT64 : dtype::OBJECT); break;
            case Kind::Date: dtypes << dtype::DATETIME; break;
            default: dtypes << dtype::OBJECT; break;
            }
    }
    // Frame row r is sheet row r + 2; rows come in order.
    auto next = std::lower_bound(rows.cbegin(), rows.cend(), 1,
                                 [](const SheetRow& a, int index) { return a.index < index; });
    return DataFrame::from_row_source(names, dtypes, nrows, [&](int64_t r, std::vector<CellValue>* out) {
        if (next == rows.cend() || next->index != r + 1)
            return;
        for (const auto& [c, cell] : next->cells) {
            if (is_missing(cell, strings))
                continue;
            const QString& t = dtypes[c];
            if (t == dtype::OBJECT)
                (*out)[std::size_t(c)] = text_of(cell, strings);
            else if (t == dtype::INT64)
                (*out)[std::size_t(c)] = cell.kind == Kind::Text ? text_number(text_view(cell, strings)).i : int64_t(cell.num);
            else if (t == dtype::FLOAT64)
                (*out)[std::size_t(c)] = cell.kind == Kind::Text ? text_number(text_view(cell, strings)).d : cell.num;
            else if (t == dtype::BOOL)
                (*out)[std::size_t(c)] = cell.kind == Kind::Text ? text_number(text_view(cell, strings)).b : cell.num != 0;
            else
                (*out)[std::size_t(c)] = duck::Timestamp{cell.micros};
        }
        ++next;
    });
}

} // namespace lumivorexcore
