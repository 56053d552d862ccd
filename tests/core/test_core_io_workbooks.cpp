// Workbooks and parquet as pandas reads them, and exports read back.
#include "TestFiles.h"
#include "FileSizeLimit.h"
#include "MemoryLimit.h"
#include "PandasOracle.h"
#include "XlsxFixture.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/LocalFile.h"
#include "lumivorexcore/io/XlsxReader.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivorexcore;
using fixture::write_raw_xlsx;

// Writes small workbooks, parquet, CSV and JSON files into a temporary folder, reads them back
// through the library and checks names, dtypes, cells and error messages. Where Python with pandas
// is at hand, the same files also go through it and its answer must agree. Qt Test runs
// initTestCase first, then the slots in order of declaration, calling a slot whose name ends in
// "_data" for the rows its partner fetches. The tests share only the folder and the flag that says
// whether pandas can be run, so file names must not clash between tests.
class TestCoreIoWorkbooks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void xlsx_memory_follows_cells();
    void xlsx_text_expansion_is_bounded();
    void xlsx_sheet_names_in_messages_data();
    void xlsx_sheet_names_in_messages();
    void parquet_round_trip();
    void xlsx_matches_pandas_data();
    void xlsx_matches_pandas();
    void xlsx_layout();
    void xlsx_cells_match_pandas_data();
    void xlsx_cells_match_pandas();
    void csv_export_matches_pandas();
    void csv_export_writes_times_as_pandas();
    void csv_export_of_many_blocks();
    void exports_read_back();
    void xlsx_export_keeps_every_double();
    void export_replaces_only_its_target_data();
    void export_replaces_only_its_target();

private:
    // Set once in initTestCase. Tests either skip on it at the start, when pandas is their only
    // yardstick, or after the checks that need no pandas.
    bool _pandas = false;
    // Removed with its contents when the test object is destroyed, so the tests delete nothing
    // themselves.
    QTemporaryDir _dir;
};

void TestCoreIoWorkbooks::initTestCase()
{
    // A failure here makes Qt Test leave out the test functions altogether, so none of them has to
    // check the folder again.
    QVERIFY(_dir.isValid());
    _pandas = oracle::available();
}

// Memory follows the cells present: a sheet of a few cells far apart is read
// without holding its empty cells, and one whose frame would be too large is
// refused before it is built.
void TestCoreIoWorkbooks::xlsx_memory_follows_cells()
{
    // Three cells: the frame has 3 rows of 16,384 columns.
    const QString sparse = _dir.filePath("sparse.xlsx");
    // XFD is the 16,384th column, index 16383. Row 1 gives the names and row 2 is absent from the
    // XML, yet it still counts as a row of missing values: sheet rows 2, 3 and 4 become frame rows
    // 0, 1 and 2.
    QVERIFY(write_raw_xlsx(sparse, R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c></row>
                                      <row r="3"><c r="XFD3"><v>7</v></c></row>
                                      <row r="4"><c r="B4" t="inlineStr"><is><t>x</t></is></c></row>)"));
    ReadResult r = FileReader::read(sparse);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(3));
    QCOMPARE(r.df->column_count(), 16384);
    QCOMPARE(r.df->column_name(0), QString("name"));
    // A column without a name cell is named after its index counted from 0, as pandas does.
    QCOMPARE(r.df->column_name(16383), QString("Unnamed: 16383"));
    // Two of the three values of this column are missing, and it stays int64 all the same: missing
    // values do not turn whole numbers into floats here.
    QCOMPARE(r.df->dtype(16383), QString("int64"));
    QCOMPARE(r.df->value(1, 16383), CellValue(int64_t(7)));
    QCOMPARE(r.df->cell_text(2, 1), QString("x"));
    // Column A holds nothing but its name, so the three data rows are missing there.
    QCOMPARE(r.df->null_count(0), int64_t(3));

    // 5,000 rows of one cell in the last column (26 KB) took 5 GB: now it is
    // refused with its size, within a cap on memory far below that.
    QByteArray rows;
    // One cell a row, in the last column, makes the frame as wide as a sheet can be while the file
    // stays small.
    for (int i = 1; i <= 5000; ++i)
        rows += QByteArray("<row r=\"%1\"><c r=\"XFD%1\"><v>1</v></c></row>").replace("%1", QByteArray::number(i));
    const QString wide = _dir.filePath("wide.xlsx");
    QVERIFY(write_raw_xlsx(wide, rows));
    {
        // 1 GiB. The limit is held by an object in a block of its own, so the cap covers the read
        // and not the checks after it.
        const MemoryLimit limit(rlim_t(1) << 30);
        // Without this check a cap that was not applied would let the test pass while proving
        // nothing about memory.
        QVERIFY(limit.ok());
        r = FileReader::read(wide);
    }
    QVERIFY(r.op_result.error);
    QVERIFY2(r.op_result.msg.contains("wide.xlsx"), qPrintable(r.op_result.msg));
    // The size counts the sheet's rows, the one for the names included: 5000 x 16384 = 81,920,000
    // cells.
    QVERIFY2(r.op_result.msg.contains("5000 rows by 16384 columns (81920000 cells)"), qPrintable(r.op_result.msg));
}

// Cells referring to one long shared string: a file of a few KB expanded to
// gigabytes of text and took all memory. The total is refused with its size,
// within a cap on memory of a few times the reader's limit.
void TestCoreIoWorkbooks::xlsx_text_expansion_is_bounded()
{
    QByteArray cells = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c></row>)";
    // 2000 cells, in rows 2 to 2001, that hold no text themselves: each has index 0 into the
    // shared strings, where a single string of 1,048,576 characters stands.
    for (int i = 2; i <= 2001; ++i)
        cells += QByteArray(R"(<row r="%1"><c r="A%1" t="s"><v>0</v></c></row>)").replace("%1", QByteArray::number(i));
    const QString swell = _dir.filePath("swell.xlsx");
    QVERIFY(write_raw_xlsx(swell, cells, "<si><t>" + QByteArray(1 << 20, 'x') + "</t></si>"));
    // A run of one letter compresses to almost nothing, so the size of the file says nothing of
    // the text it expands to.
    QVERIFY(QFileInfo(swell).size() < 64 * 1024);
    ReadResult r;
    {
        const MemoryLimit limit(rlim_t(1) << 30);
        QVERIFY(limit.ok());
        r = FileReader::read(swell);
    }
    QVERIFY(r.op_result.error);
    QVERIFY2(r.op_result.msg.contains("swell.xlsx"), qPrintable(r.op_result.msg));
    // 2000 x 1,048,576 characters plus the 4 of "name" make 2,097,152,004. The limit is 2^28, or
    // 256 such strings, so the total must be counted over cells and not over distinct strings.
    QVERIFY2(r.op_result.msg.contains("first sheet expands to 2097152004 characters of text, more than the "
                                      "268435456 that can be read"),
             qPrintable(r.op_result.msg));

    // Fewer cells of the same string are read.
    cells.truncate(cells.indexOf("<row r=\"12\""));
    // The search text includes the closing quote of the row number, so it finds row 12 and not row
    // 120. What is left is the name and rows 2 to 11: ten cells, about 10.5 million characters,
    // well under the limit. The file of the refused read is written over.
    QVERIFY(write_raw_xlsx(swell, cells, "<si><t>" + QByteArray(1 << 20, 'x') + "</t></si>"));
    r = FileReader::read(swell);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(10));
    // The last row still has the whole string, so staying under the limit does not shorten any
    // text there.
    QCOMPARE(r.df->cell_text(9, 0).size(), 1 << 20);
}

// Each row gives the cells of a sheet that cannot be read, the name of that sheet and the part of
// the message that must show the name unchanged.
void TestCoreIoWorkbooks::xlsx_sheet_names_in_messages_data()
{
    QTest::addColumn<QByteArray>("cells");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("expected");
    const QByteArray one = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
    QTest::newRow("row beyond a sheet") << one + R"(<row r="2000000000"><c r="A2000000000"><v>2</v></c></row>)"
                                        << "S%2" << "its sheet 'S%2' has a row beyond the 1048576 rows";
    // Eight letters Z stand for column 217,180,147,158, more than 32 bits can hold. The column has
    // to be refused while its letters are being read, not after a sum that wrapped round to a
    // small number.
    QTest::newRow("column beyond a sheet") << QByteArray(R"(<row r="1"><c r="ZZZZZZZZ1"><v>2</v></c></row>)")
                                           << "S%1%2" << "its sheet 'S%1%2' has a cell beyond the 16384 columns";
    // 16 << 20 is 16,777,216, so this text is one character over the limit. The sheet name has a
    // quote of its own, which must not be taken for the end of the name.
    QTest::newRow("text too long") << "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + QByteArray((16 << 20) + 1, 'x')
                                          + "</t></is></c></row>"
                                   << "L%2'%3" << "its sheet 'L%2'%3' holds a text longer than 16 MB";
    QTest::newRow("empty sheet") << QByteArray() << "E%1" << "the sheet 'E%1' is empty";
}

// A sheet name holding "%1", "%2"... is shown as written in the reader's
// messages.
void TestCoreIoWorkbooks::xlsx_sheet_names_in_messages()
{
    QFETCH(QByteArray, cells);
    QFETCH(QString, sheet);
    QFETCH(QString, expected);
    // The path holds a place marker as well. With chained QString::arg calls, a "%1" brought in by
    // the path would be filled by the next argument, and the sheet name would land inside the file
    // name.
    const QString path = _dir.filePath("named%1.xlsx");
    // The empty third argument stands for no shared strings; the fourth names the sheet.
    QVERIFY(write_raw_xlsx(path, cells, {}, sheet.toUtf8()));
    try {
        // Called directly and not through FileReader, so the failure arrives as a UserError
        // exception instead of a ReadResult.
        XlsxReader::read_sheet(path, sheet);
        QFAIL("the sheet was read");
    } catch (const UserError& e) {
        const QString msg = QString::fromUtf8(e.what());
        QVERIFY2(msg.contains("'" + path + "'"), qPrintable(msg));
        QVERIFY2(msg.contains(expected), qPrintable(msg));
    }
}

void TestCoreIoWorkbooks::parquet_round_trip()
{
    // One row of values and one of missing values, so that each type is tried both ways.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a path through double would give
    // back ...992. 1.5 is exact in float32, so the narrower column can be compared without a
    // tolerance.
    const DataFramePtr df = DataFrame::from_rows(
        {"i", "f", "s", "b", "t", "A", "a b"}, {"int64", "float64", "object", "bool", "datetime64[ns]", "int32", "float32"},
        {{int64_t(9007199254740993), 0.1, QString("é\"x"), true, duck::Timestamp{timestamp_micros(2021, 3, 4, 5, 6, 7, 8)},
          int64_t(1), 1.5},
         {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
          std::monostate{}}});
    const QString path = _dir.filePath("round.parquet");
    QVERIFY(FileWriter::write(df, path).success);
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), df->columns());
    // The types must come back as written, int32 and float32 not widened and the columns with a
    // missing value not turned into another type.
    QCOMPARE(r.df->dtypes(), df->dtypes());
    // The window covers both rows, so the comparison also says that missing cells come back as
    // missing.
    QVERIFY(r.df->window(0, 2).cells == df->window(0, 2).cells);
}

void TestCoreIoWorkbooks::xlsx_matches_pandas_data()
{
    QTest::addColumn<bool>("inline_strings");
    QTest::newRow("shared strings") << false;
    QTest::newRow("inline strings") << true;
}

// The same workbook in the two ways a file can hold text: in a table shared by its cells, or
// inside each cell. The frame read must not depend on which was used.
void TestCoreIoWorkbooks::xlsx_matches_pandas()
{
    QFETCH(bool, inline_strings);
    const QString path = _dir.filePath(inline_strings ? "inline.xlsx" : "shared.xlsx");
    lxw_workbook_options opts{};
    // In constant memory mode libxlsxwriter puts strings inside the cells and flushes a row as
    // soon as a later one is begun. The cells must therefore be written row by row from the top,
    // as the loops below do.
    opts.constant_memory = inline_strings ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* wb = workbook_new_opt(path.toUtf8().constData(), &opts);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    workbook_add_worksheet(wb, "Other"); // only the first sheet is read
    lxw_format* date_fmt = workbook_add_format(wb);
    format_set_num_format(date_fmt, "yyyy-mm-dd hh:mm");
    lxw_format* money_fmt = workbook_add_format(wb);
    format_set_num_format(money_fmt, "\"$\"#,##0.00"); // not a date: the quoted text does not count
    // The empty name is left unwritten and must be read as "Unnamed: 5"; the second "name" must
    // become "name.1".
    const char* header[] = {"name", "count", "ratio", "ok", "when", "", "name", "mixed", "money", "gaps"};
    for (int c = 0; c < 10; ++c)
        if (*header[c])
            worksheet_write_string(ws, 0, lxw_col_t(c), header[c], nullptr);
    // One data row in column order. other goes under the column without a name, mixed_is_text
    // chooses between text and the number 7, and gap leaves the last cell out altogether.
    struct Row {
        const char* name;
        double count, ratio;
        bool ok;
        lxw_datetime when;
        const char* other;
        const char* name2;
        bool mixed_is_text;
        double money;
        bool gap;
    };
    // The values lie on the borders of type guessing: a text "NA", which pandas takes as missing,
    // whole numbers among fractions in ratio and money, and a time with half a second.
    const Row rows[] = {{"Zoë", 1, 0.5, true, {2021, 1, 2, 3, 4, 5.0}, "x", "p", false, 1.25, false},
                        {"b \"q\"", 2, 1.0, false, {1999, 12, 31, 0, 0, 0}, "y", "q", true, 2, true},
                        {"NA", 30, 1e-05, true, {2024, 2, 29, 12, 0, 30.5}, "z", "r", false, 3.5, false}};
    lxw_row_t r = 1;
    for (const Row& row : rows) {
        worksheet_write_string(ws, r, 0, row.name, nullptr);
        worksheet_write_number(ws, r, 1, row.count, nullptr);
        worksheet_write_number(ws, r, 2, row.ratio, nullptr);
        worksheet_write_boolean(ws, r, 3, row.ok, nullptr);
        // A workbook has no date type: the cell holds a serial number, and only the format makes
        // it a date. Without date_fmt the column would be read as plain numbers. The cast is there
        // because the function takes a pointer to non-const while rows is const.
        worksheet_write_datetime(ws, r, 4, const_cast<lxw_datetime*>(&row.when), date_fmt);
        worksheet_write_string(ws, r, 5, row.other, nullptr);
        worksheet_write_string(ws, r, 6, row.name2, nullptr);
        // The column gets 7, "text", 7, so no single number type fits it and it must be read as
        // object.
        if (row.mixed_is_text)
            worksheet_write_string(ws, r, 7, "text", nullptr);
        else
            worksheet_write_number(ws, r, 7, 7, nullptr);
        worksheet_write_number(ws, r, 8, row.money, money_fmt);
        if (!row.gap)
            worksheet_write_number(ws, r, 9, 4, nullptr);
        ++r;
    }
    // Closing is what writes the file, and it also frees the workbook with its sheets and formats,
    // so wb, ws and the formats may not be used after it.
    QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));

    const ReadResult res = FileReader::read(path);
    QVERIFY2(res.op_result.success, qPrintable(res.op_result.msg));
    QCOMPARE(res.df->columns(),
             (QStringList{"name", "count", "ratio", "ok", "when", "Unnamed: 5", "name.1", "mixed", "money", "gaps"}));
    // Number cells do not say whether they are whole, so the values decide: count has only whole
    // numbers and is int64, while ratio has 1.0 beside 0.5 and is float64. gaps reads 4, missing,
    // 4 and is still int64.
    QCOMPARE(res.df->dtypes(), (QStringList{"object", "int64", "float64", "bool", "datetime64[ns]", "object",
                                            "object", "object", "float64", "int64"}));
    // Placed after our own expectations, so these are checked even where pandas is missing.
    if (!_pandas)
        QSKIP("pandas is not installed");
    oracle::compare_read(res.df, oracle::frame("pd.read_excel(sys.argv[1])", {path}));
}

// Five workbooks, one after another, that differ in where their data begin or whether they have
// any. wb and ws are used again once closing has freed the previous workbook.
void TestCoreIoWorkbooks::xlsx_layout()
{
    // The first sheet row holds the names, even when it is blank; blank rows
    // before the last row with values are rows of missing values.
    const QString path = _dir.filePath("layout.xlsx");
    lxw_workbook* wb = workbook_new(path.toUtf8().constData());
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    // libxlsxwriter counts from 0, so this is cell B3. Column A and sheet rows 1, 2 and 4 stay
    // blank.
    worksheet_write_string(ws, 2, 1, "h1", nullptr);
    worksheet_write_string(ws, 2, 2, "h2", nullptr);
    worksheet_write_number(ws, 4, 1, 1, nullptr);
    worksheet_write_string(ws, 4, 2, "x", nullptr);
    worksheet_write_number(ws, 5, 1, 2.5, nullptr);
    QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    // "h1" and "h2" stand in the third sheet row and are therefore data. The names come from the
    // blank first row, and column A counts although it holds nothing.
    QCOMPARE(r.df->columns(), (QStringList{"Unnamed: 0", "Unnamed: 1", "Unnamed: 2"}));
    // Tested with an if and not QSKIP, which would leave the function and the workbooks further
    // down untested.
    if (_pandas)
        oracle::compare_read(r.df, oracle::frame("pd.read_excel(sys.argv[1])", {path}));

    // A chart sheet first: the data are on the first sheet of cells.
    const QString chart_first = _dir.filePath("chart_first.xlsx");
    wb = workbook_new(chart_first.toUtf8().constData());
    // Added before the worksheet so that it comes first in the workbook.
    lxw_chartsheet* chart_sheet = workbook_add_chartsheet(wb, "Chart");
    ws = workbook_add_worksheet(wb, "Data");
    worksheet_write_string(ws, 0, 0, "n", nullptr);
    worksheet_write_number(ws, 1, 0, 5, nullptr);
    lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_COLUMN);
    // No categories, and the single value in A2 of the sheet "Data".
    chart_add_series(chart, nullptr, "=Data!$A$2:$A$2");
    chartsheet_set_chart(chart_sheet, chart);
    QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
    const ReadResult c = FileReader::read(chart_first);
    QVERIFY2(c.op_result.success, qPrintable(c.op_result.msg));
    QCOMPARE(c.df->columns(), QStringList{"n"});
    QCOMPARE(c.df->value(0, 0), CellValue(int64_t(5)));
    if (_pandas)
        oracle::compare_read(c.df, oracle::frame("pd.read_excel(sys.argv[1])", {chart_first}));

    // An empty worksheet first, as a workbook library leaves its default
    // sheet: the data are on the next sheet of cells, read as pandas reads
    // that sheet, and the message names both.
    const QString empty_first = _dir.filePath("empty_first.xlsx");
    wb = workbook_new(empty_first.toUtf8().constData());
    workbook_add_worksheet(wb, "Sheet");
    ws = workbook_add_worksheet(wb, "KA lijst");
    for (int c = 0; c < 25; ++c)
        worksheet_write_string(ws, 0, lxw_col_t(c), QByteArray("k" + QByteArray::number(c)).constData(), nullptr);
    // Columns repeat in threes: whole numbers, eighths, which are exact in binary, and texts. A
    // text cell is left out where r + c divides by 5, as at r = 3, c = 2, so the text columns have
    // gaps while no row is blank.
    for (int r = 1; r <= 340; ++r)
        for (int c = 0; c < 25; ++c) {
            if (c % 3 == 0)
                worksheet_write_number(ws, lxw_row_t(r), lxw_col_t(c), r * 7 + c, nullptr);
            else if (c % 3 == 1)
                worksheet_write_number(ws, lxw_row_t(r), lxw_col_t(c), r / 8.0, nullptr);
            else if ((r + c) % 5)
                worksheet_write_string(ws, lxw_row_t(r), lxw_col_t(c), QByteArray("v" + QByteArray::number(r % 13)).constData(),
                                       nullptr);
        }
    QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
    const ReadResult k = FileReader::read(empty_first);
    QVERIFY2(k.op_result.success, qPrintable(k.op_result.msg));
    QCOMPARE(k.df->row_count(), int64_t(340));
    QCOMPARE(k.df->column_count(), 25);
    // The read succeeds and still carries a message, since the user should learn that the data are
    // not from the first sheet.
    QVERIFY2(k.op_result.msg.contains("'KA lijst'") && k.op_result.msg.contains("'Sheet'"), qPrintable(k.op_result.msg));
    // pandas reads the first sheet unless told otherwise, and that one is empty here, so the sheet
    // is named.
    if (_pandas)
        oracle::compare_read(k.df, oracle::frame("pd.read_excel(sys.argv[1], sheet_name='KA lijst')", {empty_first}));

    // A workbook whose only sheet is empty holds no cells anywhere.
    const QString empty = _dir.filePath("empty.xlsx");
    wb = workbook_new(empty.toUtf8().constData());
    // Without a name the library calls the sheet "Sheet1", which the message must show.
    workbook_add_worksheet(wb, nullptr);
    QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
    const ReadResult e = FileReader::read(empty);
    QVERIFY(e.op_result.error);
    QVERIFY2(e.op_result.msg.contains("empty") && e.op_result.msg.contains("'Sheet1'"), qPrintable(e.op_result.msg));

    // A sheet of formulas that no spreadsheet program calculated holds cells
    // but no values: said so, with the formulas counted, never as empty.
    const QString formulas = _dir.filePath("formulas.xlsx");
    // Three ways a formula can lack its result: no value element, an empty one, and a cell marked
    // as text without a value. All three must be counted.
    QVERIFY(write_raw_xlsx(formulas, R"(<row r="1"><c r="A1"><f>1+2</f></c><c r="B1"><f>A1*2</f><v></v></c></row>
                                        <row r="2"><c r="A2" t="str"><f>"x"&amp;"y"</f></c></row>)"));
    const ReadResult f = FileReader::read(formulas);
    QVERIFY(f.op_result.error);
    // The message may not fall back on the words for an empty sheet, as the user sees cells there.
    QVERIFY2(f.op_result.msg.contains("no values") && f.op_result.msg.contains("3 formulas")
                 && !f.op_result.msg.contains("no cells") && !f.op_result.msg.contains("empty"),
             qPrintable(f.op_result.msg));
}

void TestCoreIoWorkbooks::xlsx_cells_match_pandas_data()
{
    // The cells of the first sheet, rows of the header then the data.
    QTest::addColumn<QString>("cells");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("dtypes");
    // The error cells have a cached text such as "#DIV/0!". Taken as text it would make the
    // columns object; taken as missing it leaves 0.5 and 1 to decide, which gives float64 and
    // int64.
    QTest::newRow("error values are missing")
        << R"(<row r="1"><c r="A1" t="inlineStr"><is><t>ratio</t></is></c><c r="B1" t="inlineStr"><is><t>n</t></is></c></row>
              <row r="2"><c r="A2" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="B2"><v>1</v></c></row>
              <row r="3"><c r="A3"><v>0.5</v></c><c r="B3" t="e"><v>#VALUE!</v></c></row>)"
        << QStringList{"ratio", "n"} << QStringList{"float64", "int64"};
    // A cell marked as a shared string but without an index must not become string 0, nor a
    // boolean without a value false. Both are missing, so column "b" has only the 7 and is int64.
    QTest::newRow("typed cells without a value")
        << R"(<row r="1"><c r="A1" t="inlineStr"><is><t>s</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>
              <row r="2"><c r="A2" t="s"/><c r="B2" t="b"/></row>
              <row r="3"><c r="A3" t="inlineStr"><is><t>x</t></is></c><c r="B3"><v>7</v></c></row>)"
        << QStringList{"s", "b"} << QStringList{"object", "int64"};
    // "NA" and "null" are kept as names, while the same kind of word below them is missing. Sheet
    // row 3 has cells but no value left, and pandas decides whether it counts as a row.
    QTest::newRow("missing words as names and in the last row")
        << R"(<row r="1"><c r="A1" t="inlineStr"><is><t>NA</t></is></c><c r="B1" t="inlineStr"><is><t>null</t></is></c>
                          <c r="C1" t="inlineStr"><is><t>c</t></is></c></row>
              <row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>2.5</v></c><c r="C2"><v>3</v></c></row>
              <row r="3"><c r="A3" t="inlineStr"><is><t>NA</t></is></c><c r="B3" t="e"><v>#N/A</v></c></row>)"
        << QStringList{"NA", "null", "c"} << QStringList{"int64", "float64", "int64"};
}

// Sheets written as other programs write them.
void TestCoreIoWorkbooks::xlsx_cells_match_pandas()
{
    QFETCH(QString, cells);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, dtypes);
    if (!_pandas)
        QSKIP("python with pandas is not installed");
    // Named after the data row, so that the rows do not write over each other's file.
    const QString path = _dir.filePath(QStringLiteral("cells_%1.xlsx").arg(QTest::currentDataTag()).replace(' ', '_'));
    QVERIFY(write_raw_xlsx(path, cells.toUtf8()));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    // Our own expectation is checked before pandas is asked, so a wrong name or type is reported
    // plainly.
    QCOMPARE(r.df->columns(), columns);
    QCOMPARE(r.df->dtypes(), dtypes);
    oracle::compare_read(r.df, oracle::frame("pd.read_excel(sys.argv[1])", {path}));
}

void TestCoreIoWorkbooks::csv_export_matches_pandas()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    // Covers what needs care in CSV: a comma, quotes and a line break inside text, a comma in a
    // column name, a float written with an exponent, a time with microseconds beside one without,
    // and an empty text beside a missing one.
    const DataFramePtr df = DataFrame::from_rows(
        {"text", "n", "x", "flag", "when", "a,b"}, {"object", "int64", "float64", "bool", "datetime64[ns]", "object"},
        {{QString("plain"), int64_t(1), 0.1, true, duck::Timestamp{timestamp_micros(2021, 1, 2, 3, 4, 5)}, QString("")},
         {QString("with, comma"), int64_t(-2), 1e16, false,
          duck::Timestamp{timestamp_micros(2021, 1, 2, 3, 4, 5, 600)}, std::monostate{}},
         {QString("quote \" and\nbreak"), int64_t(3), std::monostate{}, true, std::monostate{}, QString("é")}});
    const QString ours = _dir.filePath("export_ours.csv");
    QVERIFY(FileWriter::write_csv(df, ours).success);
    // pandas writes the same frame (read back from our file) the same way.
    const QJsonObject o = oracle::run(
        "import pandas as pd, sys, json\n"
        "df = pd.read_csv(sys.argv[1], keep_default_na=False, na_values=[''], dtype={'n': 'int64'}, "
        "parse_dates=['when'])\n"
        "print(json.dumps({'csv': df.to_csv(index=False)}))\n",
        {ours});
    // pandas parses our file and writes it again, so the texts agree only if ours already has its
    // quotes, floats and times in pandas' form. With keep_default_na off, only an empty field is
    // read as missing and a word such as "NA" would stay text.
    QCOMPARE(read_text(ours), o["csv"].toString());
    QCOMPARE(FileWriter::to_csv_text(df), read_text(ours));
    // In a frame of one column an empty field would be a blank line, which readers skip, so empty
    // and missing are both written as a pair of quotes. With a tab as separator the comma in the
    // name needs no quotes.
    QCOMPARE(FileWriter::to_csv_text(df->select_columns(std::vector<int>{5}), '\t'), QString("a,b\n\"\"\n\"\"\né\n"));
}

// A frame of many blocks of rows, made on several threads at once, is
// written in its order as pandas writes it; its progress counts every row,
// and a stop after the first block, or a cancel of its task, leaves no file.
void TestCoreIoWorkbooks::csv_export_of_many_blocks()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    // An odd number, so no even block size divides it and the last block would then be a short
    // one.
    const int64_t rows = 200'003;
    // The ORDER BY fixes the order the file is compared in, as SQL promises none without it. Every
    // seventh x is missing, and every fifth text has a comma and quotes, so quoting differs from
    // row to row within a block.
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT i AS n, CASE WHEN i % 7 = 0 THEN NULL ELSE i / 8.0 + 1e-7 * i END AS x, "
                       "CASE WHEN i % 5 = 0 THEN 'a, \"' || i || '\"' ELSE 't' || i END AS text, i % 3 = 0 AS flag, "
                       "TIMESTAMP '2020-01-01' + INTERVAL (i % 400) DAY + INTERVAL (i % 61) SECOND AS \"when\", "
                       "i * 3 AS a, i * 5 AS b, i * 7 AS c FROM range(%1) t(i) ORDER BY i")
            .arg(rows));
    QCOMPARE(df->row_count(), rows);
    const QString ours = _dir.filePath("export_blocks.csv");
    std::vector<int64_t> told;
    // The callback gets the rows written so far and returns true to go on. It appends without a
    // lock, so the writer must not call it from two threads at once.
    QVERIFY(FileWriter::write_csv(df, ours, QLatin1Char(','), [&](int64_t n) {
                told.push_back(n);
                return true;
            }).success);
    QVERIFY(told.size() > 4);
    // Totals that never go back show that progress follows the order of the file, whichever block
    // is ready first.
    QVERIFY(std::is_sorted(told.begin(), told.end()));
    QCOMPARE(told.back(), rows);
    const QJsonObject o = oracle::run(
        "import pandas as pd, sys, json\n"
        "df = pd.read_csv(sys.argv[1], keep_default_na=False, na_values=[''], parse_dates=['when'])\n"
        "print(json.dumps({'csv': df.to_csv(index=False)}))\n",
        {ours});
    QCOMPARE(read_text(ours), o["csv"].toString());

    const QString stopped = _dir.filePath("export_stopped.csv");
    // Returning false at the first call asks for a stop; the write must report an error and clear
    // away what it had begun.
    const OPResult r = FileWriter::write_csv(df, stopped, QLatin1Char(','), [](int64_t) { return false; });
    QVERIFY(r.error);
    QVERIFY(!QFile::exists(stopped));
    // A task cancelled is cancelled on the threads of its blocks too (a
    // frame without times: they alone read the frame).
    const auto task = std::make_shared<FrameStore::Cancellable>();
    // Cancelled before the write starts, so the outcome does not depend on timing.
    task->cancel();
    const QString cancelled = _dir.filePath("export_cancelled.csv");
    {
        // Makes the task the current one for this block only, so that later reads and writes are
        // not cancelled with it.
        const FrameStore::Cancellable::Scope scope(task);
        // Index 4, the column "when", is the one left out.
        QVERIFY(FileWriter::write_csv(df->select_columns(std::vector<int>{0, 1, 2, 3, 5}), cancelled).error);
    }
    QVERIFY(!QFile::exists(cancelled));
}

// Durations and dates take one form per column, as pandas writes them:
// "30 days" when every duration is whole days, dates without a time when
// every time is midnight.
void TestCoreIoWorkbooks::csv_export_writes_times_as_pandas()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    // Microseconds in a day, 86,400,000,000. The product is made in 64 bits because it does not
    // fit in 32.
    const int64_t day = int64_t(86400) * 1000000;
    const std::monostate na;
    // "days" has whole days only and takes the short form. "durs" also has minus one hour and 1.5
    // seconds, so even its 30 days must be written with a time. The missing values must not change
    // the form of their column.
    const DataFramePtr df = DataFrame::from_rows(
        {"days", "durs", "dates"}, {"timedelta64[ns]", "timedelta64[ns]", "datetime64[ns]"},
        {{duck::Timedelta{30 * day}, duck::Timedelta{30 * day}, duck::Timestamp{timestamp_micros(2020, 1, 31)}},
         {duck::Timedelta{-day}, duck::Timedelta{-3600 * int64_t(1000000)}, na},
         {na, duck::Timedelta{1500000}, duck::Timestamp{timestamp_micros(1999, 12, 1)}}});
    // Here pandas builds the frame itself: durations read from a CSV would come back as text, and
    // our form would then be compared with itself.
    const QJsonObject o = oracle::run(
        "import pandas as pd, json\n"
        "d = 86400 * 10**6\n"
        "us = lambda v: pd.NaT if v is None else pd.Timedelta(microseconds=v)\n"
        "df = pd.DataFrame({'days': [us(30 * d), us(-d), None], 'durs': [us(30 * d), us(-3600 * 10**6), us(1500000)],\n"
        "                   'dates': pd.to_datetime(['2020-01-31', None, '1999-12-01'])})\n"
        "df['days'] = df['days'].astype('timedelta64[ns]')\n"
        "print(json.dumps({'csv': df.to_csv(index=False)}))\n");
    QCOMPARE(FileWriter::to_csv_text(df), o["csv"].toString());
}

void TestCoreIoWorkbooks::exports_read_back()
{
    // A whole-number column with a missing value, quotes inside a text, and a float column that
    // has 2.0 beside 0.5.
    const DataFramePtr df = DataFrame::from_rows({"id", "name", "v"}, {"int64", "object", "float64"},
                                                 {{int64_t(1), QString("a"), 0.5},
                                                  {int64_t(2), QString("b \"q\""), std::monostate{}},
                                                  {std::monostate{}, std::monostate{}, 2.0}});
    for (const char* ext : {"csv", "json", "parquet"}) {
        const QString path = _dir.filePath(QString("back.%1").arg(ext));
        const OPResult w = FileWriter::write(df, path);
        QVERIFY2(w.success, qPrintable(w.msg + w.details.value_or("")));
        const ReadResult r = FileReader::read(path);
        QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
        QCOMPARE(r.df->columns(), df->columns());
        // CSV and JSON do not store these dtypes, so the reader has to find them again from the
        // values: "id" must stay int64 in spite of its missing value.
        QCOMPARE(r.df->dtypes(), df->dtypes());
        QVERIFY2(r.df->window(0, 3).cells == df->window(0, 3).cells, ext);
    }
    // JSON has no infinity: pandas writes null, and so must we for strict readers.
    const QString inf_json = _dir.filePath("infinite.json");
    QVERIFY(FileWriter::write_json(DataFrame::from_rows({"x", "n"}, {"float64", "int64"},
                                                        {{std::numeric_limits<double>::infinity(), int64_t(1)},
                                                         {-std::numeric_limits<double>::infinity(), int64_t(2)},
                                                         {std::nan(""), int64_t(3)},
                                                         {1.5, int64_t(4)}}),
                                   inf_json)
                .success);
    // Read with Qt's parser and not our reader, as it refuses the words Infinity and NaN, which
    // are not JSON.
    QFile inf_file(inf_json);
    QVERIFY(inf_file.open(QIODevice::ReadOnly));
    QJsonParseError perr{};
    const QJsonDocument inf_doc = QJsonDocument::fromJson(inf_file.readAll(), &perr);
    QVERIFY2(perr.error == QJsonParseError::NoError, qPrintable(perr.errorString()));
    // Qt keeps the keys of an object sorted, so "n" comes before "x" whatever their order in the
    // file.
    QCOMPARE(inf_doc.toJson(QJsonDocument::Compact),
             QByteArray(R"([{"n":1,"x":null},{"n":2,"x":null},{"n":3,"x":null},{"n":4,"x":1.5}])"));
    // An extension that is not known and a folder that does not exist both come back as errors in
    // the result, not as exceptions.
    QVERIFY(FileWriter::write(df, _dir.filePath("back.xml")).error);
    QVERIFY(FileWriter::write_csv(df, _dir.filePath("no/such/folder/x.csv")).error);
}

// Every finite double written to a workbook reads back as the same double,
// in our reader, openpyxl's and pandas': edge values and random bit
// patterns, in a first column, one past "Z" and a hidden sheet.
void TestCoreIoWorkbooks::xlsx_export_keeps_every_double()
{
    // The first value needs all 17 digits: with 15 it would be read back as 13.80936. The others
    // include both zeros, the largest and smallest magnitudes, both sides of the border between
    // normal and subnormal numbers, and the neighbour of 1.
    std::vector<double> values = {13.809359999999998,
                                  0.1,
                                  -0.0,
                                  0.0,
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                  9007199254740994.0, // 2^53 + 2
                                  9007199254740993.0 * 3,
                                  1e15,
                                  1e16,
                                  123456789012345680.0,
                                  1e-7,
                                  2.0,
                                  -0.5,
                                  1.0 / 3,
                                  std::nextafter(1.0, 2.0)};
    // The standard fixes the sequence of this generator for a given seed, so a failing row can be
    // found again in the next run.
    std::mt19937_64 bits(81);
    // The 20 values above are filled up with 400 random ones. Patterns that are infinite or not a
    // number are dropped, as a cell has no number for them.
    while (values.size() < 420) {
        const uint64_t b = bits();
        double v = 0;
        std::memcpy(&v, &b, sizeof v);
        if (std::isfinite(v))
            values.push_back(v);
    }
    const int n = int(values.size());
    QStringList names{"v", "t"};
    QStringList dtypes{"float64", "object"};
    // 25 filler columns take indexes 2 to 26, which puts "w" at index 27, column AB, where the
    // cell reference has two letters.
    for (int c = 2; c < 27; ++c) {
        names << QString("i%1").arg(c);
        dtypes << "int64";
    }
    names << "w";
    dtypes << "float64";
    std::vector<std::vector<CellValue>> rows;
    for (int r = 0; r < n; ++r) {
        std::vector<CellValue> row{values[std::size_t(r)], QString("t%1").arg(r)};
        for (int c = 2; c < 27; ++c)
            row.push_back(int64_t(r * c));
        // "w" has the values in reverse: its row 0 is value 419 of "v". A reader or writer that
        // mixed up the columns would be caught.
        row.push_back(values[std::size_t(n - 1 - r)]);
        rows.push_back(row);
    }
    const DataFramePtr df = DataFrame::from_rows(names, dtypes, rows);
    const DataFramePtr hidden = DataFrame::from_rows({"h"}, {"float64"}, [&] {
        std::vector<std::vector<CellValue>> h;
        for (double v : values)
            h.push_back({v});
        return h;
    }());
    const QString path = _dir.filePath("doubles.xlsx");
    // The main frame goes to "Sheet1" and the other, passed by name, to the hidden sheet "H".
    const OPResult w = XlsxWriter::write(df, path, {{"H", hidden}});
    QVERIFY2(w.success, qPrintable(w.msg));

    // Compares bits, because == calls 0.0 and -0.0 equal.
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const ReadResult back = FileReader::read(path);
    QVERIFY2(back.op_result.success, qPrintable(back.op_result.msg));
    QCOMPARE(back.df->row_count(), int64_t(n));
    const FrameWindow v = back.df->window(0, n, {0});
    const FrameWindow wv = back.df->window(0, n, {27});
    for (int r = 0; r < n; ++r) {
        // The pointer is null when the cell holds another type, as it would if 2.0 came back as a
        // whole number, so it is tested before it is read.
        const double* got = std::get_if<double>(&v.at(r, 0));
        const double* got_w = std::get_if<double>(&wv.at(r, 0));
        QVERIFY2(got && same(*got, values[std::size_t(r)]), qPrintable(QString("row %1").arg(r)));
        QVERIFY2(got_w && same(*got_w, values[std::size_t(n - 1 - r)]), qPrintable(QString("row %1, w").arg(r)));
    }

    if (!_pandas)
        QSKIP("pandas is not installed");
    // The exact bits of each double pandas and openpyxl read, by sheet and
    // column.
    const QJsonObject read = oracle::run(
        "import json, struct, sys, openpyxl, pandas as pd\n"
        "hexes = lambda xs: [struct.pack('>d', float(x)).hex() for x in xs]\n"
        "book = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
        "col = lambda ws, c: [row[c] for row in ws.iter_rows(min_row=2, values_only=True)]\n"
        "main = pd.read_excel(sys.argv[1])\n"
        "h = pd.read_excel(sys.argv[1], sheet_name='H')\n"
        "print(json.dumps({'pandas_v': hexes(main['v']), 'pandas_w': hexes(main['w']), 'pandas_h': hexes(h['h']),\n"
        "                  'openpyxl_v': hexes(col(book['Sheet1'], 0)), 'openpyxl_w': hexes(col(book['Sheet1'], 27)),\n"
        "                  'openpyxl_h': hexes(col(book['H'], 0))}))\n",
        {path});
    QVERIFY(!read.isEmpty());
    // Gives the same form as the script: 16 digits padded with zeros, so 2.0 is
    // "4000000000000000".
    const auto hex = [](double d) {
        uint64_t b = 0;
        std::memcpy(&b, &d, sizeof b);
        return QString("%1").arg(b, 16, 16, QLatin1Char('0'));
    };
    for (const QString reader : {"pandas", "openpyxl"})
        for (const QString column : {"v", "w", "h"}) {
            const QJsonArray got = read.value(reader + "_" + column).toArray();
            QCOMPARE(got.size(), n);
            for (int r = 0; r < n; ++r) {
                const double want = values[std::size_t(column == "w" ? n - 1 - r : r)];
                // pandas makes an integral cell an int, which has no
                // negative zero (openpyxl, below it, keeps the sign).
                const bool zero_sign_lost = reader == "pandas" && want == 0 && got[r].toString() == hex(0.0);
                QVERIFY2(got[r].toString() == hex(want) || zero_sign_lost,
                         qPrintable(QString("%1 %2 row %3: %4, not %5").arg(reader, column).arg(r)
                                        .arg(got[r].toString(), hex(want))));
            }
        }
}

void TestCoreIoWorkbooks::export_replaces_only_its_target_data()
{
    QTest::addColumn<QString>("ext");
    for (const char* ext : {"json", "parquet", "csv"})
        QTest::newRow(ext) << QString(ext);
}

// Writing over an existing file touches no other file of its folder, and a
// write that breaks off leaves the old file as it was and nothing else.
void TestCoreIoWorkbooks::export_replaces_only_its_target()
{
    QFETCH(QString, ext);
    const QString folder = _dir.filePath("replace_" + ext);
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/report." + ext;
    // Its name is what a writer might well pick for a temporary file beside the target, and it
    // must survive both the writes that succeed and the one that fails.
    const QString neighbour = write_file(_dir, "replace_" + ext + "/tmp_report." + ext, "the user's own file");
    QVERIFY(FileWriter::write(DataFrame::from_rows({"n"}, {"int64"}, {{int64_t(1)}}), target).success);
    // The second write meets the file of the first, and the 2 read back shows that it took its
    // place.
    QVERIFY(FileWriter::write(DataFrame::from_rows({"n"}, {"int64"}, {{int64_t(2)}}), target).success);
    QCOMPARE(FileReader::read(target).df->value(0, 0), CellValue(int64_t(2)));
    QCOMPARE(read_text(neighbour), QString("the user's own file"));

    QFile old_file(target);
    QVERIFY(old_file.open(QIODevice::ReadOnly));
    const QByteArray old = old_file.readAll();
    // Closed so that the check after the failed write opens the path anew. A handle kept open
    // could go on showing the old bytes even if another file had taken the name.
    old_file.close();
    // 60,000 rows of 64 hex digits that hardly repeat. Even packed at two digits a byte they need
    // 1.9 MB, so the write passes the 256 KB cap in parquet too.
    const DataFramePtr big = DataFrame::from_query(
        "SELECT md5(CAST(range AS VARCHAR)) || md5(CAST(range * 7 AS VARCHAR)) AS t, range AS n FROM range(60000)");
    OPResult r;
    {
        // Only the write runs under this cap, which makes it break off part of the way through, as
        // it would on a full disk.
        FileSizeLimit limit(256 * 1024);
        QVERIFY(limit.ok());
        r = FileWriter::write(big, target);
    }
    QVERIFY(r.error);
    QVERIFY2(r.msg.startsWith("Could not write"), qPrintable(r.msg));
    QVERIFY(old_file.open(QIODevice::ReadOnly));
    QCOMPARE(old_file.readAll(), old);
    // Hidden files are listed as well, so a temporary file left behind would show up whatever its
    // name.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{"report." + ext, "tmp_report." + ext}));
    QCOMPARE(read_text(neighbour), QString("the user's own file"));
}

// Starts without a GUI, so the tests need no display. The moc file is included after it because
// the class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCoreIoWorkbooks)
#include "test_core_io_workbooks.moc"
