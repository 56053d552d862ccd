// Workbooks as the package format lays them out: parts found through their
// relationships, names compared as the format compares them, extension
// elements beside the workbook's own, the 1904 date system, encrypted and
// damaged files, and tabs that hold no cells (chart and dialog sheets,
// worksheets without values) before the sheet of cells, or alone; and the
// shared strings part read without an XML reader as with one.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/XlsxStrings.h"

#include <zip.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

using Parts = QList<QPair<QByteArray, QByteArray>>;

// REL and MAIN are built from NS when the program starts. Namespace-scope objects of one source
// file are initialised in the order they are defined, so NS has to stay first.
const QByteArray NS = "http://schemas.openxmlformats.org/";
const QByteArray REL = NS + "officeDocument/2006/relationships";
const QByteArray MAIN = NS + "spreadsheetml/2006/main";

// Ids follow the position in the list: the first pair becomes rId1, the second rId2. The sheets in
// book() and tabs_book() refer to parts by these numbers, so reordering a list points a sheet at
// another part. The type is only the last segment, put after REL, and targets go in unescaped.
QByteArray relationships(const QList<QPair<QByteArray, QByteArray>>& type_target)
{
    QByteArray out = "<Relationships xmlns=\"" + NS + "package/2006/relationships\">";
    int id = 1;
    for (const auto& [type, target] : type_target)
        out += "<Relationship Id=\"rId" + QByteArray::number(id++) + "\" Type=\"" + REL + "/" + type + "\" Target=\""
               + target + "\"/>";
    return out + "</Relationships>";
}

QByteArray sheet_xml(const QByteArray& rows)
{
    return "<worksheet xmlns=\"" + MAIN + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// A workbook of one sheet: a name "d" over cell A2, a date style, and
// `workbook_inner` before the sheets of workbook.xml.
Parts book(const QByteArray& workbook_inner, const QByteArray& a2 = "<c r=\"A2\" s=\"1\"><v>24472</v></c>")
{
    // Shared string 0, "d", is the heading in A1. By default A2 holds the serial 24472 with s="1",
    // which picks the second xf, a date format. The worksheet must stay the first workbook
    // relationship, since the sheet element asks for rId1.
    return {{"_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}})},
            {"xl/workbook.xml", "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\">" + workbook_inner
                                    + "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels",
             relationships({{"worksheet", "worksheets/sheet1.xml"}, {"styles", "styles.xml"},
                            {"sharedStrings", "sharedStrings.xml"}})},
            {"xl/styles.xml", "<styleSheet xmlns=\"" + MAIN + "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/>"
                              "<xf numFmtId=\"14\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
            {"xl/sharedStrings.xml", "<sst xmlns=\"" + MAIN + "\"><si><t>d</t></si><si><t>word</t></si></sst>"},
            {"xl/worksheets/sheet1.xml",
             sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\">" + a2 + "</row>")}};
}

// `parts` as a zip archive, stored without compression (so that a test can
// change their bytes in place).
bool write_zip(const QString& path, const Parts& parts)
{
    int err = 0;
    // ZIP_TRUNCATE drops whatever an existing file of that name held, so the archive holds just
    // the parts given.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    for (const auto& [name, bytes] : parts) {
        // The last argument, 0, leaves the bytes with the caller, and libzip reads them only when
        // the archive is closed. The loop therefore binds references into `parts`, which outlives
        // zip_close(); a copy made inside the loop would be gone by then.
        zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        // A null source gives -1, so one test below covers both a source that could not be made
        // and an entry that could not be added.
        const zip_int64_t i = src ? zip_file_add(z, name.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
        if (i < 0 || zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0) < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    // The file is written here, not while parts are added, so a full disk or an unwritable folder
    // shows up only in this result.
    return zip_close(z) == 0;
}

// Renames a part, and changes its bytes too when `bytes` is not null. Passing the same name twice
// changes the contents alone; leaving out `bytes` moves the part unchanged. A name that is not in
// the list changes nothing and gives no error, so a misspelt one leaves a test running on the
// plain book.
Parts replaced(Parts parts, const QByteArray& name, const QByteArray& new_name, const QByteArray& bytes = {})
{
    for (auto& p : parts)
        if (p.first == name) {
            p.first = new_name;
            if (!bytes.isNull())
                p.second = bytes;
        }
    return parts;
}

// Text of the first column in the first data row, or a null string when the frame has no rows, so
// that a comparison fails instead of reading past the window.
QString first_cell(const DataFramePtr& df)
{
    const FrameWindow w = df->window(0, 1, {}, false);
    return w.rows ? cell_text(w.at(0, 0), w.column_dtypes[0]) : QString();
}

} // namespace

class TestCoreXlsxPackage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs a slot whose name ends in _data ahead of the test it is named for, to fill its
    // table, and not as a test of its own. The two names must stay in step.
    void parts_as_the_package_names_them_data();
    void parts_as_the_package_names_them();
    void refusals_name_the_fault_data();
    void refusals_name_the_fault();
    void first_tabs_without_cells_are_passed_over_data();
    void first_tabs_without_cells_are_passed_over();
    void many_tabs_without_cells();
    void shared_strings_read_alike_data();
    void shared_strings_read_alike();
    void shared_strings_of_many_blocks_read_alike();
    void shared_strings_past_their_limits();

private:
    // One folder serves the whole run and is removed with the test object. Files are named after
    // data tags, so tags that turn into the same file name would write over each other's workbook.
    QTemporaryDir _dir;
};

void TestCoreXlsxPackage::parts_as_the_package_names_them_data()
{
    QTest::addColumn<QVariant>("parts");
    QTest::addColumn<QString>("a2");
    // The part list travels inside a QVariant, and the test takes it out again with
    // value<Parts>().
    const auto row = [](const char* name, const Parts& p, const char* a2) {
        QTest::newRow(name) << QVariant::fromValue(p) << QString::fromLatin1(a2);
    };
    // Both extension blocks hold an element whose local name is also workbookPr but which has no
    // date1904. A reader that compared local names alone could take it for the workbook's own and
    // fall back to 1900 dates.
    const QByteArray x14 = "<extLst><ext uri=\"{79F54976-1DA5-4618-B147-4CDE4B953A38}\" xmlns:x14=\""
                           "http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\"><x14:workbookPr "
                             "defaultImageDpi=\"32767\"/></ext></extLst>";
    const QByteArray x15 = "<extLst><ext uri=\"{140A7094-0E35-4892-8432-C4D2E57EDEB5}\" "
                           "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\">"
                           "<x15:workbookPr chartTrackingRefBase=\"1\"/></ext></extLst>";
    // The same serial is read under both systems. 24472 is 1966-12-31 counted from 1900; the 1904
    // system starts 1462 days later, which gives 1971-01-01. The rows below also cover both
    // spellings of a true value, "1" and "true".
    row("1900 dates", book("<workbookPr/>"), "1966-12-31");
    row("1904 dates", book("<workbookPr date1904=\"1\"/>"), "1971-01-01");
    row("1904 dates, x14 extension after", book("<workbookPr date1904=\"1\"/>" + x14), "1971-01-01");
    row("1904 dates, x15 extension after", book("<workbookPr date1904=\"true\"/>" + x15), "1971-01-01");
    // The second string carries an extra element with the local name t in a foreign namespace. Its
    // text must stay out: the cell is "word", with nothing joined to it.
    row("shared string of an extension's namespace",
        replaced(book({}, "<c r=\"A2\" t=\"s\"><v>1</v></c>"), "xl/sharedStrings.xml", "xl/sharedStrings.xml",
                 "<sst xmlns=\"" + MAIN + "\" xmlns:o=\"urn:other\"><si><t>d</t></si><si><t>word</t>"
                     "<o:t>not a cell's</o:t></si></sst>"),
        "word");
    // A target with a leading slash counts from the package root, while the archive entry itself
    // has no slash. The workbook's relationships then belong in book/_rels, and their relative
    // targets start from book/, so "../xl/sharedStrings.xml" leads to xl/sharedStrings.xml.
    Parts elsewhere = replaced(book({}), "_rels/.rels", "_rels/.rels",
                               relationships({{"officeDocument", "/book/main.xml"}}));
    elsewhere = replaced(elsewhere, "xl/workbook.xml", "book/main.xml");
    elsewhere = replaced(elsewhere, "xl/_rels/workbook.xml.rels", "book/_rels/main.xml.rels",
                         relationships({{"worksheet", "../xl/worksheets/sheet1.xml"}, {"styles", "/xl/styles.xml"},
                                        {"sharedStrings", "../xl/sharedStrings.xml"}}));
    row("workbook part named by the package's relationships", elsewhere, "1966-12-31");
    // Only the archive entries change case. The relationships keep their lower-case targets, so
    // the parts are found only if names are compared without regard to case.
    row("part names in another case",
        replaced(replaced(book({}, "<c r=\"A2\" t=\"s\"><v>1</v></c>"), "xl/sharedStrings.xml", "xl/SharedStrings.xml"),
                 "xl/worksheets/sheet1.xml", "XL/Worksheets/Sheet1.XML"),
        "word");
    row("part names with backslashes", replaced(book({}), "xl/worksheets/sheet1.xml", "xl\\worksheets\\sheet1.xml"),
        "1966-12-31");
}

void TestCoreXlsxPackage::parts_as_the_package_names_them()
{
    QFETCH(QVariant, parts);
    QFETCH(QString, a2);
    const QString path = _dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".xlsx");
    QVERIFY(write_zip(path, parts.value<Parts>()));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    // The sheet has two rows, but the first becomes the column name, which leaves one row of data.
    QCOMPARE(r.df->row_count(), int64_t(1));
    QCOMPARE(r.df->columns(), QStringList{"d"});
    // A date at midnight may be shown with its time.
    const QString cell = first_cell(r.df);
    // The space after the date keeps the prefix test strict: "1966-12-31 00:00:00" passes, while a
    // longer run of digits does not.
    QVERIFY2(cell == a2 || cell.startsWith(a2 + ' '), qPrintable(cell));
}

void TestCoreXlsxPackage::refusals_name_the_fault_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fault");
    // A compound file whose directory names the streams of an encrypted
    // package, as a spreadsheet program saves a workbook with a password.
    QByteArray ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    ole += QByteArray(504, '\0');
    for (const char* name : {"EncryptionInfo", "EncryptedPackage"}) {
        QByteArray entry;
        // Directory names are UTF-16 with the low byte first, so each ASCII letter is followed by
        // a zero byte. An entry takes 128 bytes: "EncryptionInfo" has 14 letters, hence 28 bytes
        // of name and 100 of filling.
        for (const char* c = name; *c; ++c)
            entry += QByteArray(1, *c) + '\0';
        ole += entry + QByteArray(128 - entry.size(), '\0');
    }
    QTest::newRow("encrypted") << ole << "password";
    // A relationship part whose bytes no longer match its checksum.
    const QString good = _dir.filePath("good.xlsx");
    write_zip(good, book({}));
    QFile f(good);
    f.open(QIODevice::ReadOnly);
    QByteArray damaged = f.readAll();
    // The text can be found in the raw file because write_zip() stores parts uncompressed. Six
    // bytes past the match is the "d" of rId1, so the id becomes "rIX1": the length is the same
    // and the XML still well formed, which leaves the checksum as the thing that is wrong.
    const int at = damaged.indexOf("Id=\"rId1\"");
    damaged[at + 6] = 'X';
    QTest::newRow("bad checksum") << damaged << "CRC";
}

void TestCoreXlsxPackage::refusals_name_the_fault()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fault);
    const QString path = _dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".xlsx");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the buffered bytes to disk before the reader opens the same path.
    f.close();
    const ReadResult r = FileReader::read(path);
    QVERIFY(!r.op_result.success);
    QVERIFY2(r.op_result.msg.contains(path), qPrintable(r.op_result.msg));
    QVERIFY2(r.op_result.msg.contains(fault, Qt::CaseInsensitive), qPrintable(r.op_result.msg));
}

namespace {

// Tabs before the sheet "Data" (book()'s sheet of cells, not a tab when
// `data` is false), each a name, a relationship type and a part (written
// when its XML is given). Shared string 2 is empty.
struct Tab {
    // `type` is the last segment of the relationship type, and `part` is a path relative to xl/,
    // used both as the target and, with "xl/" before it, as the entry name.
    QByteArray name, type, part, xml;
};

Parts tabs_book(const QList<Tab>& tabs, bool data = true)
{
    Parts p = book({});
    // These three take rId1 to rId3 in relationships(), so "Data" is always rId1 and the tabs
    // start at rId4.
    QList<QPair<QByteArray, QByteArray>> rels{
        {"worksheet", "worksheets/sheet1.xml"}, {"styles", "styles.xml"}, {"sharedStrings", "sharedStrings.xml"}};
    QByteArray sheets;
    for (const Tab& t : tabs) {
        // Taken before the append, the size plus one is the number relationships() will give this
        // entry: with three entries the first tab gets 4. It serves as sheetId too, clear of the 1
        // that "Data" uses.
        const QByteArray id = QByteArray::number(rels.size() + 1);
        sheets += "<sheet name=\"" + t.name + "\" sheetId=\"" + id + "\" r:id=\"rId" + id + "\"/>";
        rels.append({t.type, t.part});
        // Tabs may share a part. The pair just appended is left out of the search, so the part is
        // written for the first tab that names it and skipped for later ones; the XML of those
        // later tabs is ignored.
        if (!t.xml.isNull() && !rels.mid(0, rels.size() - 1).contains({t.type, t.part}))
            p.append({"xl/" + t.part, t.xml});
    }
    // Without "Data" its worksheet part and relationship stay in the package, so a reader that
    // went by parts instead of by the workbook's list of sheets would still find cells.
    if (data)
        sheets += "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>";
    p = replaced(p, "xl/workbook.xml", "xl/workbook.xml",
                 "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>" + sheets + "</sheets></workbook>");
    p = replaced(p, "xl/_rels/workbook.xml.rels", "xl/_rels/workbook.xml.rels", relationships(rels));
    return replaced(p, "xl/sharedStrings.xml", "xl/sharedStrings.xml",
                    "<sst xmlns=\"" + MAIN + "\"><si><t>d</t></si><si><t>word</t></si><si><t/></si></sst>");
}

} // namespace

void TestCoreXlsxPackage::first_tabs_without_cells_are_passed_over_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("xml");
    const auto worksheet = [](const QByteArray& inner) {
        return "<worksheet xmlns=\"" + MAIN + "\">" + inner + "</worksheet>";
    };
    QTest::newRow("dialog sheet") << QByteArray("dialogsheet")
                                  << "<dialogsheet xmlns=\"" + MAIN + "\"><sheetPr/></dialogsheet>";
    QTest::newRow("chart sheet") << QByteArray("chartsheet") << "<chartsheet xmlns=\"" + MAIN + "\"><sheetPr/></chartsheet>";
    QTest::newRow("no sheet data") << QByteArray("worksheet") << worksheet("<sheetPr/>");
    QTest::newRow("empty sheet data") << QByteArray("worksheet") << worksheet("<sheetData/>");
    // The dimension claims A1:C5 though there are no cells, so the declared range must not count
    // as content.
    QTest::newRow("a dimension alone") << QByteArray("worksheet")
                                       << worksheet("<dimension ref=\"A1:C5\"/><sheetData/>");
    // Three ways of writing an empty text: shared string 2, an inline string and a string value.
    // Index 2 relies on the third item tabs_book() puts into the shared strings.
    QTest::newRow("empty texts") << QByteArray("worksheet")
                                 << worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c><c r=\"B1\" "
                                              "t=\"inlineStr\"><is><t></t></is></c><c r=\"C1\" t=\"str\"><v></v></c>"
                                              "</row></sheetData>");
    // Styled cells, a shared string cell without an index, an empty value and a row with just a
    // height all leave the tab without content.
    QTest::newRow("formats alone") << QByteArray("worksheet")
                                   << worksheet("<sheetData><row r=\"1\" s=\"1\" customFormat=\"1\"><c r=\"A1\" "
                                                "s=\"1\"/><c r=\"B1\" s=\"1\" t=\"s\"/><c r=\"C1\"><v></v></c></row>"
                                                "<row r=\"5\" ht=\"20\" customHeight=\"1\"/></sheetData>");
}

// A first tab that holds no cells, whatever its kind: the sheet of cells
// after it is read, and the message names it and the tab passed over.
void TestCoreXlsxPackage::first_tabs_without_cells_are_passed_over()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, xml);
    const QString path = _dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".xlsx");
    // The folder comes from the type, for example "chartsheets/first.xml", beside the sheet1.xml
    // that "Data" uses.
    QVERIFY(write_zip(path, tabs_book({{"Sheet", type, type + "s/first.xml", xml}})));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), QStringList{"d"});
    QCOMPARE(r.df->row_count(), int64_t(1));
    QVERIFY2(r.op_result.msg.contains("'Data'") && r.op_result.msg.contains("'Sheet'"), qPrintable(r.op_result.msg));
}

// Many tabs passed over: the first few are named and all are counted; a
// workbook none of whose tabs holds cells is refused, naming them.
void TestCoreXlsxPackage::many_tabs_without_cells()
{
    QList<Tab> tabs;
    // E1 to E5 point at one part, which tabs_book() writes once, though each has its own
    // relationship id.
    for (int i = 1; i <= 5; ++i)
        tabs.append({"E" + QByteArray::number(i), "worksheet", "worksheets/empty.xml",
                     "<worksheet xmlns=\"" + MAIN + "\"><sheetData/></worksheet>"});
    tabs.append({"C6", "chartsheet", "chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + MAIN + "\"/>"});
    const QString path = _dir.filePath("many_tabs.xlsx");
    QVERIFY(write_zip(path, tabs_book(tabs)));
    ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), QStringList{"d"});
    QString msg = r.op_result.msg;
    // Three names are shown, so E4 and C6 must be absent. The quotes around the names are part of
    // what is matched. The 6 counts the five empty worksheets and the chart sheet.
    QVERIFY2(msg.contains("'Data'") && msg.contains("'E1'") && msg.contains("'E3'") && !msg.contains("'E4'")
                 && !msg.contains("'C6'") && msg.contains("6"),
             qPrintable(msg));

    const QString none = _dir.filePath("no_cells.xlsx");
    QVERIFY(write_zip(none, tabs_book(tabs, false)));
    r = FileReader::read(none);
    QVERIFY(!r.op_result.success);
    msg = r.op_result.msg;
    QVERIFY2(msg.contains(none) && msg.contains("'E1'") && msg.contains("6"), qPrintable(msg));
}

namespace {

struct StringsOf {
    xlsx::StringsRead read;
    QStringList strings;
};

// The strings of a shared strings part, read with the XML reader or the plain read.
StringsOf strings_of(const QByteArray& part, bool plain, int64_t max_strings = 1'000'000,
                     int64_t max_chars = 1'000'000)
{
    // Each call opens its own buffer, so both reads start at the first byte of the same part.
    QBuffer in;
    in.setData(part);
    in.open(QIODevice::ReadOnly);
    xlsx::SharedStrings kept;
    StringsOf out;
    out.read = plain ? xlsx::read_plain_strings(in, kept, max_strings, max_chars)
                     : xlsx::read_xml_strings(in, kept, max_strings, max_chars);
    // Whatever was kept is copied out, even when the read did not succeed; callers look at the
    // outcome before they rely on the strings.
    for (int i = 0; i < kept.size(); ++i)
        out.strings << kept.at(i).toString();
    return out;
}

// `attributes` brings its own leading space; an empty one gives a bare <sst> with no namespace.
QByteArray sst(const QByteArray& items, const QByteArray& attributes = " xmlns=\"" + MAIN + "\"")
{
    return "<sst" + attributes + ">" + items + "</sst>";
}

} // namespace

void TestCoreXlsxPackage::shared_strings_read_alike_data()
{
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<int>("plain"); // the plain read's outcome
    QTest::addColumn<int>("xml");   // the XML reader's
    QTest::addColumn<QStringList>("strings");
    const int READ = xlsx::StringsRead::READ, NOT_PLAIN = xlsx::StringsRead::NOT_PLAIN,
              BAD = xlsx::StringsRead::BAD_XML;
    // Empty items yield empty strings instead of being dropped, because cells refer to strings by
    // index and a missing one would shift all that follow.
    QTest::newRow("Excel's") << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                                    + sst("<si><t>a</t></si><si><t xml:space=\"preserve\"> b </t></si><si/>"
                                          "<si><t/></si><si><t></t></si>",
                                          " xmlns=\"" + MAIN + "\" count=\"5\" uniqueCount=\"5\"")
                             << READ << READ << QStringList{"a", " b ", "", "", ""};
    // The texts of an item's runs are joined, "bo" and "ld" giving "bold", while the text inside
    // rPh is a reading aid and stays out.
    QTest::newRow("runs and phonetics")
        << sst("<si><r><rPr><b/><sz val=\"11\"/><rFont val='A&amp;B'/></rPr><t>bo</t></r><r><t>ld</t></r></si>"
               "<si><t>\xE6\xBC\xA2\xE5\xAD\x97</t><rPh sb=\"0\" eb=\"2\"><t>\xE3\x81\x8B</t></rPh>"
               "<phoneticPr fontId=\"1\"/></si>")
        << READ << READ << QStringList{"bold", QString::fromUtf8("\xE6\xBC\xA2\xE5\xAD\x97")};
    // _x005F_ stands for an underscore, so _x005F_x0041_ gives the literal "_x0041_" and is not
    // decoded again to "A". An escape split over two t elements stays as written. Raw line ends
    // become "\n", but the reference &#13; keeps its carriage return.
    QTest::newRow("references, escapes and line ends")
        << sst("<si><t>&lt;a&gt; &amp; &quot;&apos; &#233;&#x1F600;&#13;</t></si>"
               "<si><t>_x000D_x_x005F_x0041_ _x00e9_</t></si><si><t>a_x00</t><t>41_b</t></si>"
               "<si><t>one\r\ntwo\rthree\n\tfour</t></si><si><t>\xF0\x9F\x98\x80]]</t></si>")
        << READ << READ
        << QStringList{QString::fromUtf8("<a> & \"' \xC3\xA9\xF0\x9F\x98\x80\r"), QString::fromUtf8("\rx_x0041_ \xC3\xA9"),
                       "a_x0041_b", "one\ntwo\nthree\n\tfour", QString::fromUtf8("\xF0\x9F\x98\x80]]")};
    QTest::newRow("no namespace, blanks and a mark of order")
        << "\xEF\xBB\xBF" + sst("\n  <si>\n    <t>x</t>\n  </si>\n", "") + "\n" << READ << READ << QStringList{"x"};
    QTest::newRow("strict, with prefixes declared")
        << sst("<si><t>s</t></si>", " xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" xmlns:mc=\"urn:mc\" "
                                    "mc:Ignorable=\"x14ac\" count='1' ")
        << READ << READ << QStringList{"s"};
    QTest::newRow("no strings") << QByteArray("<sst xmlns=\"" + MAIN + "\"/>") << READ << READ << QStringList{};
    // From here on the plain read declines. NOT_PLAIN does not say that the part is bad: in these
    // first rows the XML reader still reads it. The plain read's strings are then not compared.
    QTest::newRow("a comment") << "<!-- c -->" + sst("<si><t>c</t></si>") << NOT_PLAIN << READ << QStringList{"c"};
    QTest::newRow("prefixed elements")
        << QByteArray("<x:sst xmlns:x=\"" + MAIN + "\"><x:si><x:t>p</x:t></x:si></x:sst>") << NOT_PLAIN << READ
        << QStringList{"p"};
    QTest::newRow("CDATA") << sst("<si><t><![CDATA[<c>]]></t></si>") << NOT_PLAIN << READ << QStringList{"<c>"};
    QTest::newRow("another namespace") << sst("<si><t>o</t></si>", " xmlns=\"urn:other\"") << NOT_PLAIN << READ
                                       << QStringList{};
    QTest::newRow("an extension") << sst("<si><t>e</t></si><extLst><ext uri=\"u\"/></extLst>") << NOT_PLAIN << READ
                                  << QStringList{"e"};
    // For malformed parts the plain read also answers NOT_PLAIN, and the verdict BAD_XML comes
    // from the XML reader alone. The strings listed in these rows are not checked.
    QTest::newRow("a prefix not declared") << sst("<si><t y:a=\"1\">d</t></si>") << NOT_PLAIN << BAD
                                           << QStringList{};
    QTest::newRow("tags that do not match") << sst("<si><t>a</si>") << NOT_PLAIN << BAD << QStringList{};
    QTest::newRow("cut short") << QByteArray("<sst><si><t>a</t>") << NOT_PLAIN << BAD << QStringList{};
    // A hexadecimal escape in C++ takes in every hexadecimal digit that follows. It ends here
    // because "t" is not one; a letter from a to f in its place would change the byte.
    QTest::newRow("not UTF-8") << sst("<si><t>\xE9t\xE9</t></si>") << NOT_PLAIN << BAD << QStringList{};
    QTest::newRow("an unknown entity") << sst("<si><t>&nbsp;</t></si>") << NOT_PLAIN << BAD << QStringList{};
    QTest::newRow("a control byte") << sst("<si><t>\x01</t></si>") << NOT_PLAIN << BAD << QStringList{};
    QTest::newRow("text after the root") << sst("<si><t>a</t></si>") + "x" << NOT_PLAIN << BAD << QStringList{"a"};
}

void TestCoreXlsxPackage::shared_strings_read_alike()
{
    QFETCH(QByteArray, part);
    QFETCH(int, plain);
    QFETCH(int, xml);
    QFETCH(QStringList, strings);
    // The XML read is checked against the table first, so it can serve as the measure for the
    // plain read below.
    const StringsOf by_xml = strings_of(part, false);
    QCOMPARE(int(by_xml.read.outcome), xml);
    if (xml == xlsx::StringsRead::READ)
        QCOMPARE(by_xml.strings, strings);
    const StringsOf by_plain = strings_of(part, true);
    QCOMPARE(int(by_plain.read.outcome), plain);
    if (plain == xlsx::StringsRead::READ) {
        QCOMPARE(by_plain.strings, by_xml.strings);
        QCOMPARE(by_plain.read.chars, by_xml.read.chars);
    }
}

// Items of every kind over several of the plain read's blocks, so that
// tags, texts and characters of several bytes fall across their edges.
void TestCoreXlsxPackage::shared_strings_of_many_blocks_read_alike()
{
    const QList<QByteArray> kinds{"<si><t>w%1</t></si>",
                                  "<si><t xml:space=\"preserve\">\xC3\xA9 &amp; %1 \xF0\x9F\x98\x80</t></si>",
                                  "<si><r><rPr><sz val=\"11\"/></rPr><t>r%1</t></r><r><t>_x0041_</t></r></si>",
                                  "<si><t>p%1</t><rPh sb=\"0\" eb=\"1\"><t>h</t></rPh></si>", "<si/>",
                                  "<si><t>line\r\n%1</t></si>"};
    QByteArray items;
    // The running number makes items differ, so a lost or doubled one shows. It ends with about
    // 131,000 items of some 40 bytes, holding roughly 900,000 characters. That is just under the
    // default limit of strings_of(); a longer part needs a higher limit, or later strings are not
    // kept.
    for (int i = 0; items.size() < (5 << 20); ++i)
        items += QByteArray(kinds[i % kinds.size()]).replace("%1", QByteArray::number(i));
    const QByteArray part = sst(items);
    const StringsOf by_xml = strings_of(part, false), by_plain = strings_of(part, true);
    QCOMPARE(int(by_plain.read.outcome), int(xlsx::StringsRead::READ));
    QCOMPARE(int(by_xml.read.outcome), int(xlsx::StringsRead::READ));
    QVERIFY(by_xml.strings.size() > 100'000);
    QCOMPARE(by_plain.strings, by_xml.strings);
}

// Past the characters allowed, strings are counted and not kept; past the
// strings allowed, the read stops: alike in both reads.
void TestCoreXlsxPackage::shared_strings_past_their_limits()
{
    const QByteArray part = sst("<si><t>abc</t></si><si><t>de</t></si><si><t>f</t></si><si><t>gh</t></si>");
    for (const bool plain : {false, true}) {
        // The lengths are 3, 2, 1 and 2. The running total reaches 3, 5 and 6, and a total equal
        // to the limit of 6 still fits; "gh" brings it to 8, so it is counted but not kept.
        const StringsOf chars = strings_of(part, plain, 10, 6);
        QCOMPARE(int(chars.read.outcome), int(xlsx::StringsRead::READ));
        QCOMPARE(chars.read.chars, int64_t(8));
        // The parentheses keep the commas inside the braces from being taken as separate macro
        // arguments.
        QCOMPARE(chars.strings, (QStringList{"abc", "de", "f"}));
        // Four strings against a limit of three.
        QCOMPARE(int(strings_of(part, plain, 3).read.outcome), int(xlsx::StringsRead::TOO_MANY));
    }
}

// The test needs no display, only a core application. The moc output is included below because the
// Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestCoreXlsxPackage)
#include "test_core_xlsx_package.moc"
