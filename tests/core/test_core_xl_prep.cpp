// The Excel preparation round trip: a worksheet exported to a workbook, the
// workbook edited the way a spreadsheet application saves it (the sheet's
// XML rewritten inside the archive), the edits read back as steps, and those
// steps run on the worksheet giving the edited data.
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/XlsxReader.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/worksheet/DpCommands.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <zip.h>

using namespace lumivorexcore;

namespace {

// Whole numbers, texts with leading zeros and a repeated value, numbers with
// a missing one, flags.
const char* FIXTURE = "id,name,price,code,flag\n"
                      "1,apple,2.5,007,True\n"
                      "2,pear,,A1,False\n"
                      "3,apple,4.0,007,True\n"
                      "4,fig,1.25,B2,False\n"
                      "5,kiwi,3.0,C3,True\n";

// Path of the exported data sheet inside the archive. The edits made through edit_part land here,
// apart from the "newer" case, which rewrites the third sheet instead.
const QString DATA_SHEET = QStringLiteral("xl/worksheets/sheet1.xml");

// Rewrites one part of the archive.
bool edit_part(const QString& path, const QString& part, const std::function<QString(QString)>& edit)
{
    // Nothing on disk changes until zip_close at the end. A failure before that discards the
    // pending changes and returns false, so a test stops at its QVERIFY instead of importing an
    // unedited workbook.
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), 0, &err);
    if (!z)
        return false;
    const QByteArray name = part.toUtf8();
    zip_stat_t st;
    zip_stat_init(&st);
    zip_file_t* f = zip_fopen(z, name.constData(), 0);
    // The stat supplies the uncompressed size, which sets how many bytes are read below.
    if (!f || zip_stat(z, name.constData(), 0, &st) != 0) {
        zip_discard(z);
        return false;
    }
    QByteArray bytes(int(st.size), '\0');
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    const QByteArray out = edit(QString::fromUtf8(bytes)).toUtf8();
    // libzip reads the buffer when the archive is closed.
    static thread_local QByteArray keep;
    // The static outlives this call's locals, so the pointer handed to libzip stays valid until
    // zip_close has read it. The next call may overwrite it, because its archive is opened after
    // this one is closed.
    keep = out;
    // The last argument 0 tells libzip not to free the buffer, which belongs to `keep`.
    zip_source_t* src = zip_source_buffer(z, keep.constData(), zip_uint64_t(keep.size()), 0);
    // The part already exists under this name, so without ZIP_FL_OVERWRITE the add would fail.
    if (!src || zip_file_add(z, name.constData(), src, ZIP_FL_OVERWRITE) < 0) {
        zip_discard(z);
        return false;
    }
    return zip_close(z) == 0;
}

// Matches one whole cell, capturing its column letters and row number. The attribute run is lazy
// and "/>" is tried first, so a self-closed cell ends at its own tag instead of swallowing the
// next cell up to that one's "</c>".
const QRegularExpression CELL(QStringLiteral("<c r=\"([A-Z]+)(\\d+)\"[^>]*?(/>|>.*?</c>)"));

// The ampersand has to go first: replaced last, it would turn the "&lt;" made from "<" into
// "&amp;lt;".
QString escaped(QString t)
{
    return t.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
}

// The cell at `ref` (e.g. "B3") set to a text, a number (`number` true) or
// removed (an empty text); a cell the sheet lacks is added to its row.
QString set_cell(const QString& xml, const QString& ref, const QString& value, bool number = false)
{
    // Both arguments go into one arg call, which fills the places in a single pass, so a "%1"
    // inside the value is left as it is. The text is stored inline, so the workbook's shared
    // strings need no change. Attributes of the old cell, such as its style, are not carried over.
    const QString cell = value.isEmpty() ? QString()
                         : number        ? QString("<c r=\"%1\"><v>%2</v></c>").arg(ref, value)
                                         : QString("<c r=\"%1\" t=\"inlineStr\"><is><t>%2</t></is></c>").arg(ref, escaped(value));
    QString out = xml;
    const QRegularExpression one(QString("<c r=\"%1\"[^>]*?(/>|>.*?</c>)").arg(ref));
    // An existing cell is replaced where it stands. The replacement of a regular expression reads
    // a backslash followed by a digit as a capture, so values passed in must not contain one.
    if (out.contains(one))
        return out.replace(one, cell);
    // The row number is the part of the reference from its first digit on: "F12" gives "12".
    const QString row = ref.mid(ref.indexOf(QRegularExpression("\\d")));
    // A new cell goes directly after the row's opening tag, ahead of the cells already there, so
    // its column is told by its "r" attribute and not by its place in the row. If the row has no
    // such tag, the XML comes back unchanged.
    const QRegularExpression row_start(QString("<row r=\"%1\"[^>]*>").arg(row));
    const QRegularExpressionMatch m = row_start.match(out);
    if (m.hasMatch())
        out.insert(m.capturedEnd(), cell);
    return out;
}

// The column `letter` removed, the columns right of it moved one to the left.
QString drop_column(const QString& xml, QChar letter)
{
    // Copies the text between matches untouched and rewrites just the cells, with `last` marking
    // the end of what has been handled. Dropping B leaves A1, removes B1, and turns C1 into B1 and
    // D1 into C1.
    QString out;
    int last = 0;
    auto it = CELL.globalMatch(xml);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += xml.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        // Just the first letter is looked at, so the sheet must stay within columns A to Z.
        const QChar col = m.captured(1).at(0);
        if (col == letter)
            continue;
        // The row number is part of the replaced text, so the match is on the cell's own
        // reference. Its value and other attributes move along unchanged.
        QString cell = m.captured(0);
        if (col > letter)
            cell.replace(QString("r=\"%1%2\"").arg(col).arg(m.captured(2)),
                         QString("r=\"%1%2\"").arg(QChar(col.unicode() - 1)).arg(m.captured(2)));
        out += cell;
    }
    return out + xml.mid(last);
}

// Cell texts of a frame row by row, numbers compared by value.
QStringList frame_texts(const DataFramePtr& df)
{
    // The header line comes first, so comparing two results also compares column names and their
    // order.
    QStringList out{df->columns().join('|')};
    const FrameWindow w = df->window(0, df->row_count(), {}, false);
    for (int64_t r = 0; r < w.rows; ++r) {
        QStringList row;
        for (int c = 0; c < int(w.columns.size()); ++c) {
            const CellValue& v = w.at(r, c);
            double d = 0;
            bool number = false;
            // A text that parses as a number is treated as one, so "007" comes out as "7", the
            // same as a whole number 7. Differences in leading zeros therefore do not show in this
            // comparison.
            if (const QString* t = std::get_if<QString>(&v))
                d = t->toDouble(&number); // a mixed column holds numbers as text
            if (number) {
            } else if (const int64_t* i = std::get_if<int64_t>(&v))
                d = double(*i);
            else if (const double* x = std::get_if<double>(&v))
                d = *x;
            else {
                // Flags and ordinary texts land here. The marker keeps a missing value apart from
                // an empty text.
                row << (is_na(v) ? QString("<na>") : w.text(r, c));
                continue;
            }
            // Fifteen significant digits and the shortest form make 4.0 and 4 both "4", so a
            // column read as whole numbers on one side and decimals on the other still compares
            // equal.
            row << QString::number(d, 'g', 15);
        }
        out << row.join('|');
    }
    return out;
}

using Edit = std::function<QString(QString)>;

// A column F holding `header` and a formula (with its value as saved) per row.
QString add_formula_column(QString x, const QString& header)
{
    // The loop covers sheet rows 2 to 6, the five data rows of FIXTURE. Row 2 gets the formula
    // A2*2 with the saved value 2, and row 6 gets A6*2 with 10, which agrees with the ids 1 to 5.
    // set_cell writes the value first, then the replace slips the formula in before it.
    x = set_cell(x, "F1", header);
    for (int r = 2; r <= 6; ++r)
        x = set_cell(x, QString("F%1").arg(r), QString::number((r - 1) * 2), true)
                .replace(QString("<c r=\"F%1\"><v>").arg(r), QString("<c r=\"F%1\"><f>A%1*2</f><v>").arg(r));
    return x;
}

using Answers = QHash<QString, QString>;

} // namespace

// Qt Test stores table values as QVariant, so addColumn and QFETCH need these types declared to
// the meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(Answers)

class TestCoreXlPrep : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the tests. A slot ending in "_data" fills the table for
    // the test of the same name, which then runs once per row.
    void initTestCase();
    void edits_become_steps_data();
    void edits_become_steps();
    void warnings_data();
    void warnings();
    void spread_changes_data();
    void spread_changes();
    void columns_matched_by_content_data();
    void columns_matched_by_content();
    void unusable_workbooks_data();
    void unusable_workbooks();

private:
    // A worksheet loaded from the fixture, exported to `xlsx`.
    std::unique_ptr<WorksheetManager> exported(const QString& xlsx);

    // Holds the fixture and the workbooks, and removes them when the test object is destroyed.
    QTemporaryDir _dir;
    QString _csv;
    // Numbers the workbooks across all tests, so each table row works on a fresh file.
    int _n = 0;
};

void TestCoreXlPrep::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, all of which load this file.
    QVERIFY(_dir.isValid());
    _csv = _dir.filePath("fixture.csv");
    QFile f(_csv);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(FIXTURE);
}

// Failures are logged and not asserted, because QVERIFY expands to a plain return and cannot be
// used in a function that returns a value. The manager comes back either way, and it must be the
// one used for the import, since it holds the worksheet the workbook was made from.
std::unique_ptr<WorksheetManager> TestCoreXlPrep::exported(const QString& xlsx)
{
    auto mgr = std::make_unique<WorksheetManager>();
    const OPResult loaded = mgr->load(std::make_shared<LocalFileConnConf>(_csv, QStringLiteral("ALL")));
    if (!loaded.success)
        qWarning() << loaded.msg;
    const OPResult r = mgr->export_to_xl(xlsx, QStringLiteral("ALL"), 50000);
    if (!r.success)
        qWarning() << r.msg;
    return mgr;
}

void TestCoreXlPrep::edits_become_steps_data()
{
    // Sheet row 1 holds the header, so the record with id n sits in row n + 1: B5 is "fig" (id 4),
    // and the two "apple" cells are B2 and B4.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QStringList>("kinds"); // the step kinds detected, in order

    // The ampersand also checks that escaped characters survive the trip from sheet to step and
    // back.
    QTest::newRow("one cell of a text column") << Edit([](QString x) { return set_cell(x, "B5", "figs & dates"); })
                                               << QStringList{"UPDATE_VALUES"};
    QTest::newRow("a repeated value changed everywhere")
        << Edit([](QString x) { return set_cell(set_cell(x, "B2", "Apple"), "B4", "Apple"); })
        << QStringList{"UPDATE_VALUES"};
    QTest::newRow("a number") << Edit([](QString x) { return set_cell(x, "C5", "9.75", true); })
                              << QStringList{"UPDATE_VALUES"};
    // The price of id 2 is missing in FIXTURE. set_cell works whether the export wrote an empty
    // cell there or none.
    QTest::newRow("a blank filled") << Edit([](QString x) { return set_cell(x, "C3", "8", true); })
                                    << QStringList{"UPDATE_VALUES"};
    QTest::newRow("a cell cleared") << Edit([](QString x) { return set_cell(x, "D5", QString()); })
                                    << QStringList{"UPDATE_VALUES"};
    QTest::newRow("leading zeros typed into a text column")
        << Edit([](QString x) { return set_cell(x, "D5", "0042"); }) << QStringList{"UPDATE_VALUES"};
    // The price column then holds both text and numbers, the case frame_texts handles by parsing
    // texts.
    QTest::newRow("text typed into a number column")
        << Edit([](QString x) { return set_cell(x, "C2", "n/a yet"); }) << QStringList{"UPDATE_VALUES"};
    QTest::newRow("a header renamed") << Edit([](QString x) { return set_cell(x, "C1", "cost"); })
                                      << QStringList{"RENAME_COLUMN"};
    QTest::newRow("a column deleted") << Edit([](QString x) { return drop_column(x, 'D'); })
                                      << QStringList{"DELETE_COLUMNS"};
    QTest::newRow("deleted, renamed and edited")
        << Edit([](QString x) {
               // The flag column is the last one, so dropping it moves no other cell and B1 and B6
               // still mean the name column. The expected kinds put the deletion first, then the
               // rename, then the value change.
               x = drop_column(x, 'E');
               x = set_cell(x, "B1", "fruit");
               return set_cell(x, "B6", "lime");
           })
        << QStringList{"DELETE_COLUMNS", "RENAME_COLUMN", "UPDATE_VALUES"};
    // The value holds quotes, a semicolon and a comment mark. It must pass through the step text
    // as one plain value: a single step, and the same text in the worksheet afterwards.
    QTest::newRow("SQL and quotes in a value")
        << Edit([](QString x) { return set_cell(x, "B3", "x'); DROP TABLE t; --\""); })
        << QStringList{"UPDATE_VALUES"};
}

void TestCoreXlPrep::edits_become_steps()
{
    QFETCH(Edit, edit);
    QFETCH(QStringList, kinds);
    // The counter moves on for each row, so a workbook left by an earlier row is never read here.
    const QString xlsx = _dir.filePath(QString("edit%1.xlsx").arg(_n++));
    auto mgr = exported(xlsx);
    QVERIFY(QFile::exists(xlsx));
    QVERIFY(edit_part(xlsx, DATA_SHEET, edit));

    const auto [dp, warnings, result] = mgr->import_from_xl(xlsx);
    QVERIFY2(result.success, qPrintable(result.msg));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
    // The text reads back into the steps with nothing skipped.
    const auto [steps, errors] = WorksheetManager::process_dp_commands(dp);
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
    QStringList got;
    for (const StepPtr& s : steps)
        got << enum_name(s->step_type);
    // Compares order as well as kinds, since steps run one after another and a later one may
    // depend on names set by an earlier one.
    QCOMPARE(got, kinds);

    // Running them gives what the edited sheet shows.
    for (const OPResult& r : mgr->run_step_list(steps))
        QVERIFY2(r.success, qPrintable(r.msg));
    // The expected side is read afresh from the edited workbook, so the check does not rely on the
    // detection it tests. Both sides go through frame_texts, which evens out how numbers are
    // typed.
    QCOMPARE(frame_texts(mgr->ws()->df()), frame_texts(XlsxReader::read_first_sheet(xlsx)));
}

void TestCoreXlPrep::warnings_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<bool>("change_worksheet"); // a step runs between export and import
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("steps");

    // The sheet is still rewritten in the archive, just with the same XML.
    QTest::newRow("nothing changed") << Edit([](QString x) { return x; }) << false << "No changes were found" << 0;
    // "apple" stands in B2 and B4 and only B4 changes. One step is still produced, and the warning
    // tells that the edit was not made in all rows holding the value.
    QTest::newRow("a repeated value changed in one row only")
        << Edit([](QString x) { return set_cell(x, "B4", "plum"); }) << false << "in some rows only" << 1;
    // Row 6 is the record with id 5. With a row missing, a warning is expected and no steps.
    QTest::newRow("a row removed") << Edit([](QString x) {
        return x.remove(QRegularExpression("<row r=\"6\".*?</row>"));
    }) << false << "where 5 were exported"
                                   << 0;
    // A header alone, with no cells under it, is enough to count as an added column.
    QTest::newRow("a column added") << Edit([](QString x) { return set_cell(x, "F1", "extra"); }) << false
                                    << "Column 'extra' was added" << 0;
    // A change since the export is a warning and not an error: the edit to B2 still becomes one
    // step.
    QTest::newRow("the worksheet changed since") << Edit([](QString x) { return set_cell(x, "B2", "quince"); }) << true
                                                 << "has changed since the export" << 1;
}

void TestCoreXlPrep::warnings()
{
    QFETCH(Edit, edit);
    QFETCH(bool, change_worksheet);
    QFETCH(QString, warning);
    QFETCH(int, steps);
    const QString xlsx = _dir.filePath(QString("warn%1.xlsx").arg(_n++));
    auto mgr = exported(xlsx);
    QVERIFY(edit_part(xlsx, DATA_SHEET, edit));
    if (change_worksheet) {
        // Sorting by id leaves FIXTURE's order as it is, so what differs from the export is that
        // the worksheet has one more step.
        const StepPtr sort = std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"id"}}});
        QVERIFY(mgr->run_step_list({sort}).at(0).success);
    }
    const auto [dp, warnings, result] = mgr->import_from_xl(xlsx);
    QVERIFY2(result.success, qPrintable(result.msg));
    // A substring check, so further warnings may stand beside the expected one.
    QVERIFY2(warnings.contains(warning), qPrintable(warnings));
    // The text is never blank here, not even when it reads back as zero steps.
    QVERIFY(!dp.trimmed().isEmpty());
    QCOMPARE(int(WorksheetManager::process_dp_commands(dp).first.size()), steps);
}

void TestCoreXlPrep::spread_changes_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QStringList>("spread"); // "column|old|new|edited|other" per change
    // "apple" is in two rows. One was edited to "plum", and the value change would also reach the
    // other, giving 1 edited and 1 further row.
    QTest::newRow("one of two rows") << Edit([](QString x) { return set_cell(x, "B4", "plum"); })
                                     << QStringList{"name|apple|plum|1|1"};
    QTest::newRow("every row alike") << Edit([](QString x) { return set_cell(set_cell(x, "B2", "Apple"), "B4", "Apple"); })
                                     << QStringList{};
    // Two different new values for one old value give a single entry, for the first of them. The
    // row set to "lime" is counted as the further row that "plum" reaches.
    QTest::newRow("to two values") << Edit([](QString x) { return set_cell(set_cell(x, "B2", "plum"), "B4", "lime"); })
                                   << QStringList{"name|apple|plum|1|1"};
    // "fig" occurs once, so there is no further row to reach and no warning.
    QTest::newRow("a value held once") << Edit([](QString x) { return set_cell(x, "B5", "figs"); }) << QStringList{};
    // D2 is edited before B2, yet the name column is listed first: the order follows the sheet's
    // columns, not the edits.
    QTest::newRow("two columns") << Edit([](QString x) { return set_cell(set_cell(x, "D2", "008"), "B2", "plum"); })
                                 << QStringList{"name|apple|plum|1|1", "code|007|008|1|1"};
}

// A value change that reaches rows the user left alone is listed with the
// rows edited and the further rows it changes, and warned about with both.
void TestCoreXlPrep::spread_changes()
{
    QFETCH(Edit, edit);
    QFETCH(QStringList, spread);
    const QString xlsx = _dir.filePath(QString("spread%1.xlsx").arg(_n++));
    auto mgr = exported(xlsx);
    QVERIFY(edit_part(xlsx, DATA_SHEET, edit));
    std::vector<xl_prep::SpreadChange> got;
    // The null pointer stands where columns_matched_by_content passes its list of questions. This
    // test is after the spread changes alone.
    const auto [dp, warnings, result] = mgr->import_from_xl(xlsx, {}, nullptr, &got);
    QVERIFY2(result.success, qPrintable(result.msg));
    QStringList texts;
    const auto [steps, errors] = WorksheetManager::process_dp_commands(dp);
    for (const xl_prep::SpreadChange& c : got) {
        texts << QStringList{c.column, c.old_text, c.new_text, QString::number(c.edited_rows),
                             QString::number(c.other_rows)}
                     .join('|');
        // Each entry must carry the step it came from, and that step must be a value change.
        QVERIFY(c.step && c.step->step_type == StepType::UPDATE_VALUES);
        QVERIFY2(warnings.contains(QString("%1 more row(s) than the %2 edited").arg(c.other_rows).arg(c.edited_rows)),
                 qPrintable(warnings));
    }
    QCOMPARE(texts, spread);
    // Without a spread change these edits must raise no warning of any kind.
    if (spread.isEmpty())
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
}

// Gone and new columns are paired by what they hold, never by position;
// where the content does not settle it the import asks, and reads the
// answers. FIXTURE's columns: A id, B name, C price, D code, E flag.
void TestCoreXlPrep::columns_matched_by_content_data()
{
    // Once B is dropped, price stands in B and code in C, so setting C1 in the first two cases
    // renames code. Pairing by position would instead take C for the old price column.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QStringList>("questions"); // "gone: candidate, ..."
    QTest::addColumn<QStringList>("steps");     // friendly names
    QTest::addColumn<QString>("warning");       // a warning expected ("" for none)

    // The first case: a column renamed right of a deleted one.
    QTest::newRow("renamed right of a deleted column")
        << Edit([](QString x) { return set_cell(drop_column(x, 'B'), "C1", "sku"); }) << Answers() << QStringList()
        << QStringList{"Delete columns: name", "Rename column: code -> sku"} << "";
    // The second case: deleted, renamed, and a formula column added.
    QTest::newRow("deleted, renamed, formula column added")
        << Edit([](QString x) { return add_formula_column(set_cell(drop_column(x, 'B'), "C1", "code2"), "total"); })
        << Answers() << QStringList() << QStringList{"Delete columns: name", "Rename column: code -> code2"}
        << "Column 'total' was added in the workbook";
    // Both headers change while the cells stay put, so the values alone tell that "second" was
    // name and "first" was code.
    QTest::newRow("two renames crosswise")
        << Edit([](QString x) { return set_cell(set_cell(x, "B1", "second"), "D1", "first"); }) << Answers()
        << QStringList() << QStringList{"Rename column: name -> second", "Rename column: code -> first"} << "";
    // A copy of a renamed column: which one is the renamed one?
    const Edit copied([](QString x) {
        // Column F repeats the five names of FIXTURE in order, so "fruit" and "fruit2" both hold
        // exactly what name held. The list must be kept in step with FIXTURE.
        x = set_cell(x, "B1", "fruit");
        for (int r = 2; r <= 6; ++r)
            x = set_cell(x, QString("F%1").arg(r), QStringList{"apple", "pear", "apple", "fig", "kiwi"}[r - 2]);
        return set_cell(x, "F1", "fruit2");
    });
    QTest::newRow("two columns alike: asked")
        << copied << Answers() << QStringList{"name: fruit, fruit2"} << QStringList() << "";
    // An answer maps the gone column to the one it became. The candidate not chosen is then
    // reported as added.
    QTest::newRow("two columns alike: answered")
        << copied << Answers{{"name", "fruit"}} << QStringList() << QStringList{"Rename column: name -> fruit"}
        << "Column 'fruit2' was added in the workbook";
    // Renamed and half rewritten: not certain.
    const Edit much_edited([](QString x) {
        // Two of the five names change, leaving "apple", "fig" and "kiwi" in place. That is too
        // little for a rename to be assumed, so the import asks even with a single candidate.
        return set_cell(set_cell(set_cell(x, "B1", "fruit"), "B2", "melon"), "B3", "lemon");
    });
    QTest::newRow("renamed and much edited: asked")
        << much_edited << Answers() << QStringList{"name: fruit"} << QStringList() << "";
    // An empty answer says the column was deleted. The new one then counts as added, and its
    // altered cells give no value changes.
    QTest::newRow("renamed and much edited: answered deleted")
        << much_edited << Answers{{"name", ""}} << QStringList() << QStringList{"Delete columns: name"}
        << "Column 'fruit' was added in the workbook";
}

void TestCoreXlPrep::columns_matched_by_content()
{
    QFETCH(Edit, edit);
    QFETCH(Answers, answers);
    QFETCH(QStringList, questions);
    QFETCH(QStringList, steps);
    QFETCH(QString, warning);
    const QString xlsx = _dir.filePath(QString("match%1.xlsx").arg(_n++));
    auto mgr = exported(xlsx);
    QVERIFY(edit_part(xlsx, DATA_SHEET, edit));

    // Calls the reader directly, with the worksheet's id and its number of steps, to see the
    // questions and steps before they are turned into text.
    const xl_prep::Detected d = xl_prep::read(xlsx, mgr->ws()->ws_uuid(), int(mgr->ws()->step_list().size()), answers);
    QStringList asked;
    for (const xl_prep::Question& q : d.questions)
        asked << q.gone + ": " + q.candidates.join(", ");
    QCOMPARE(asked, questions);
    QStringList got;
    for (const StepPtr& s : d.steps)
        got << s->get_friendly_name();
    QCOMPARE(got, steps);
    // Columns that shift because a neighbour was deleted must not be reported as moved.
    QVERIFY2(!d.warnings.contains("moved"), qPrintable(d.warnings));
    // Silence is demanded where neither a warning nor a question is expected.
    if (warning.isEmpty() && questions.isEmpty())
        QVERIFY2(d.warnings.isEmpty(), qPrintable(d.warnings));
    else
        QVERIFY2(d.warnings.contains(warning), qPrintable(d.warnings));

    // Through the manager: questions leave the texts empty until answered.
    std::vector<xl_prep::Question> open;
    const auto [dp, warnings, result] = mgr->import_from_xl(xlsx, answers, &open);
    QVERIFY2(result.success, qPrintable(result.msg));
    QCOMPARE(int(open.size()), questions.size());
    // The text must be blank exactly when questions are open, so half-settled steps are not handed
    // out.
    QCOMPARE(dp.trimmed().isEmpty(), !questions.isEmpty());
}

void TestCoreXlPrep::unusable_workbooks_data()
{
    QTest::addColumn<QString>("kind");
    // Part of the error message that must appear.
    QTest::addColumn<QString>("message");
    QTest::newRow("missing file") << "missing" << "nope.xlsx";
    QTest::newRow("plain workbook") << "plain" << "not written by the Excel preparation export";
    QTest::newRow("newer format") << "newer" << "newer version";
    QTest::newRow("not a workbook") << "text" << "not an Excel workbook";
    // The data sheet emptied: the export's own sheets are not read as the edits.
    QTest::newRow("data sheet emptied") << "emptied" << xl_prep::ORIGINAL_SHEET;
}

void TestCoreXlPrep::unusable_workbooks()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    const QString xlsx = _dir.filePath(QString("bad%1.xlsx").arg(_n++));
    // The export runs in every case, as the manager is needed for the import. The branches below
    // then replace, damage or bypass its workbook.
    auto mgr = exported(xlsx);
    QString path = xlsx;
    if (kind == "missing") {
        path = _dir.filePath("nope.xlsx");
    } else if (kind == "plain") {
        // Writes the same data over the export with the ordinary writer, so what is missing is the
        // preparation's own information and not the data.
        QVERIFY(XlsxWriter::write(mgr->ws()->df(), xlsx).success);
    } else if (kind == "newer") {
        // The hidden info sheet is the third one.
        QVERIFY(edit_part(xlsx, "xl/worksheets/sheet3.xml", [](QString x) {
            // Matches the version as the whole text of a cell and raises it by one, the smallest
            // step that makes the format newer than the one known here.
            return x.replace(QString("<t>%1</t>").arg(xl_prep::VERSION), QString("<t>%1</t>").arg(xl_prep::VERSION + 1));
        }));
    } else if (kind == "emptied") {
        QVERIFY(edit_part(xlsx, DATA_SHEET, [](QString x) {
            // The dot has to match line breaks too, in case the rows are spread over several
            // lines. The empty element keeps the sheet well-formed, so the import fails for lack
            // of data and not for broken XML.
            return x.replace(QRegularExpression("<sheetData>.*</sheetData>", QRegularExpression::DotMatchesEverythingOption),
                             "<sheetData/>");
        }));
    } else {
        // Opening for writing truncates the export, and the file is closed at the end of this
        // block, before the import opens it.
        QFile f(xlsx);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a zip");
    }
    const auto [dp, warnings, result] = mgr->import_from_xl(path);
    QVERIFY(!result.success);
    QVERIFY2(result.msg.contains(message), qPrintable(result.msg));
    // A failed import hands back neither steps nor warnings: the message is its whole result.
    QVERIFY(dp.isEmpty());
    QVERIFY(warnings.isEmpty());
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestCoreXlPrep)
#include "test_core_xl_prep.moc"
