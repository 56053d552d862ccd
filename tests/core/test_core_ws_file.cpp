/*
 * Exercises the whole life of a worksheet file: a WorksheetManager loads data, runs steps and
 * saves, then a second, fresh manager opens the result and the two are compared. Where a manager
 * would not produce the wanted file, the tests write it through WsFile, libzip or a Python script
 * instead. Helpers at the top build steps, frames and archives and compare them by content, since
 * a reopened worksheet holds its own objects. The remaining tests cover AtomicFile and the
 * exports, reading results back with FileReader or openpyxl. One temporary folder serves the whole
 * run, so tests keep to their own file names and must set up a file before opening it.
 */
#include "FileSizeLimit.h"
#include "PandasOracle.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/AtomicFile.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// Seven rows chosen for their gaps and ties: score is blank in row 2, name in row 3, grp in row 4
// and qty in rows 2 and 6. Rows 1, 4 and 6 share the score 3.5, so a sort by score needs a second
// key to give one definite order. Many expected values below count on the seven rows and on id
// being the first column.
const char* FIXTURE = "id,grp,score,name,qty\n"
                      "1,b,3.5,Ann,10\n"
                      "2,a,,bob,\n"
                      "3,b,1.25,,7\n"
                      "4,,3.5,Dan,7\n"
                      "5,a,-2.0,eve,3\n"
                      "6,b,3.5,Ann,\n"
                      "7,a,0.5,Zed,1\n";

// A failed check here returns from this helper only; the calling test is marked as failed but runs
// on. WriteOnly truncates, which tests rely on when they write a source a second time with other
// columns. The file is closed when f goes out of scope, so callers can read it straight away.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A file that cannot be opened gives the same empty result as an empty file. A test that compares
// contents before and after an operation must therefore also check that the first read was not
// empty, or two failed reads would pass as equal.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Left out, method and n stay unset, which for a save means that the data rows are not put into
// the file. That differs from n = 0 only in form: "ALL" with 0 rows leaves them out as well, as
// included_rows shows.
std::shared_ptr<LocalFileConnConf> local(const QString& path, const QString& method = {},
                                         std::optional<int64_t> n = std::nullopt)
{
    return std::make_shared<LocalFileConnConf>(path, method, n);
}

StepPtr step(StepType t, StepParams p) { return std::make_shared<Step>(t, std::move(p)); }

// The fixture has something for each step to act on: tied scores for the second sort key, a name
// column to rename, and the blank grp of row 4 for the empty old value. Each call builds new Step
// objects, so two results are equal by value but not by pointer. The first entry, the sort, is
// also used alone by tests that need a step which only touches the data.
StepList some_steps()
{
    return {step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"score", "id"}},
                                  {StepParam::ASCENDING_LIST, std::vector<bool>{false, true}}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "name"}, {StepParam::TO_COLUMN_NAME, "who"}}),
            step(StepType::UPDATE_VALUES,
                 {{StepParam::COLUMN_NAME, "grp"}, {StepParam::OLD_VALUE, StepValue()}, {StepParam::NEW_VALUE, "z"}})};
}

// Reads column 0 as text, so it gives ids only for frames whose first column is id. The row order
// is kept, which lets a test check a sort, a sample or an undo with one list.
QStringList ids(const DataFramePtr& df)
{
    QStringList out;
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << df->cell_text(r, 0);
    return out;
}

// Every column type a frame holds, odd column names and missing values.
DataFramePtr rich_frame()
{
    const int64_t t0 = timestamp_micros(2021, 3, 4, 5, 6, 7, 890000);
    // The values are picked so that a lossy conversion shows. 9007199254740993 is 2^53 + 1, which
    // a double cannot hold: passing through one would give 9007199254740992. Timestamp 0 is a real
    // time, not a missing one, and the duration of -86400000000 microseconds is minus one day.
    // Each column but the last has one missing value (std::monostate), and the text 007 would lose
    // its zeros if it were read as a number.
    return DataFrame::from_rows(
        {"cat", "u8", "dur", "when", "f32", "flag", "text", "big", "", "we\"ird 'name"},
        {"category", "uint8", "timedelta64[ns]", "datetime64[ns]", "float32", "bool", "object", "int64", "float64",
         "int64"},
        {{QString("b"), int64_t(200), duck::Timedelta{1500000}, duck::Timestamp{t0}, 0.1, true, QString("007"),
          int64_t(9007199254740993), 1e16, int64_t(1)},
         {QString("a"), int64_t(3), std::monostate{}, std::monostate{}, std::monostate{}, false, QString(""),
          int64_t(-9007199254740993), 1e-5, int64_t(2)},
         {std::monostate{}, std::monostate{}, duck::Timedelta{-86400000000}, duck::Timestamp{0}, -2.5,
          std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, int64_t(3)}});
}

void expect_same_frame(const DataFramePtr& a, const DataFramePtr& b)
{
    // Two null frames would otherwise count as the same, so both must exist before their dumps are
    // compared.
    QVERIFY(a && b);
    QCOMPARE(oracle::dump(a), oracle::dump(b));
}

void expect_same_steps(const StepList& a, const StepList& b)
{
    // The sizes must match before the loop, because it indexes b with positions of a; QCOMPARE
    // returns on a mismatch, so the loop is then not reached. Steps are compared through the
    // pointers, by value, and a failure names the pair that differs.
    QCOMPARE(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        QVERIFY2(*a[i] == *b[i], qPrintable(a[i]->get_friendly_name() + " vs " + b[i]->get_friendly_name()));
}

// Builds a zip with Python's zipfile: entries name -> bytes.
bool make_zip(const QString& path, const QList<QPair<QString, QByteArray>>& entries)
{
    // Contents go to the script as base64 inside JSON, because an entry may hold any bytes, a
    // Parquet file for example, and JSON can carry only text. QJsonObject keeps one value per key,
    // so a name given twice ends up as a single entry holding the later bytes.
    QJsonObject e;
    for (const auto& p : entries)
        e[p.first] = QString::fromLatin1(p.second.toBase64());
    const QJsonObject r = oracle::run("import zipfile, sys, json, base64\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                      "    for n, b in json.loads(sys.argv[2]).items():\n"
                                      "        z.writestr(n, base64.b64decode(b))\n"
                                      "print(json.dumps({'ok': True}))\n",
                                      {path, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))});
    return r["ok"].toBool();
}

// An archive that unpacks far beyond its size: `kind` "zeros data" (a data
// entry of 64 MB of zeros), "blank description" (a description followed by
// 16 MB of blanks) or "size lie" (a data entry of 8 MB of zeros whose headers
// declare 1000 bytes).
bool make_bomb(const QString& path, const QString& kind, const QByteArray& manifest_bytes)
{
    // The data go in one megabyte at a time, so the script does not hold 64 MB at once. For "size
    // lie" the uncompressed size is overwritten in two places: the local header in front of the
    // entry (offset 22) and the entry's record in the central directory (offset 24), found by
    // comparing the name at offset 46. Changing only one would leave the headers disagreeing with
    // each other, which is a different kind of damage from the one wanted here.
    const QJsonObject r = oracle::run(
        "import zipfile, sys, json, struct\n"
        "path, kind, man = sys.argv[1], sys.argv[2], sys.argv[3].encode()\n"
        "data = 'data/current.parquet'\n"
        "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    with z.open('lumivorex_ws.json', 'w') as f:\n"
        "        f.write(man)\n"
        "        if kind == 'blank description':\n"
        "            for i in range(16): f.write(b' ' * (1 << 20))\n"
        "    if kind != 'blank description':\n"
        "        with z.open(data, 'w') as f:\n"
        "            for i in range(64 if kind == 'zeros data' else 8): f.write(bytes(1 << 20))\n"
        "if kind == 'size lie':\n"
        "    b = bytearray(open(path, 'rb').read())\n"
        "    struct.pack_into('<I', b, zipfile.ZipFile(path).getinfo(data).header_offset + 22, 1000)\n"
        "    at = b.find(b'PK\\x01\\x02')\n"
        "    while at >= 0:\n"
        "        n = struct.unpack_from('<H', b, at + 28)[0]\n"
        "        if bytes(b[at + 46:at + 46 + n]) == data.encode():\n"
        "            struct.pack_into('<I', b, at + 24, 1000)\n"
        "        at = b.find(b'PK\\x01\\x02', at + 4)\n"
        "    open(path, 'wb').write(b)\n"
        "print(json.dumps({'ok': True}))\n",
        {path, kind, QString::fromUtf8(manifest_bytes)});
    return r["ok"].toBool();
}

// Starts from a valid description with no steps and no frames, then lets the caller alter it
// before it is turned into bytes. A test case so differs from a readable file only in what its
// change function does, and a refusal can be put down to that one change.
QByteArray manifest(const std::function<void(QJsonObject&)>& change)
{
    QJsonObject m{{"format", "lumivorex-worksheet"},
                  {"format_version", 1},
                  {"ws_uuid", "u-1"},
                  {"tab_name", "t"},
                  {"steps", QJsonArray()},
                  {"col_view_stat_list", QJsonArray()},
                  {"activity_log", QJsonArray()},
                  {"data", QJsonObject{{"original", QJsonValue()}, {"current", QJsonValue()}}}};
    change(m);
    return QJsonDocument(m).toJson();
}

// Promises a data file with one row and a single int64 column named a. The callers pair it with an
// archive that breaks the promise: the entry is absent, is not Parquet, holds other columns, or
// unpacks to far more than its packed size.
QJsonObject one_column_frame_entry()
{
    return QJsonObject{{"file", "data/current.parquet"},
                       {"rows", 1},
                       {"columns", QJsonArray{QJsonObject{{"name", "a"}, {"dtype", "int64"}}}}};
}

// Orders with the customers they join on.
const char* SALES = "order_id,customer_id,quantity,region\n"
                    "100,3,2,north\n"
                    "101,1,5,south\n"
                    "102,2,1,north\n"
                    "103,3,4,east\n"
                    "104,1,3,north\n"
                    "105,4,6,south\n";
// Each customer_id in the orders is found here, so the left join leaves no gaps. Customer 5 has no
// order and appears only on this side, which lets a test tell the full customer data from a
// filtered frame of them.
const char* CUSTOMERS = "customer_id,name,city,segment\n"
                        "1,Ann,Oslo,retail\n"
                        "2,Bob,Rome,online\n"
                        "3,Cem,Oslo,online\n"
                        "4,Dee,Lima,retail\n"
                        "5,Eva,Rome,retail\n";

// Sort, filter, group by customer, join with `customers`, one-hot,
// categorical map: the steps after the load.
StepList sales_steps(const DataFramePtr& customers)
{
    // With the tables above, the filter drops order 102 (quantity 1) and with it customer 2.
    // Grouping then sums 5 + 3 = 8 for customer 1, 2 + 4 = 6 for customer 3 and 6 for customer 4.
    // The join adds their name, city and segment, and the last two steps need those columns, so
    // the order cannot change. The join refers to its right side as a frame in memory, which a
    // reopened file can replay only if that frame was saved with the step.
    return {step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"order_id"}},
                                  {StepParam::ASCENDING_LIST, std::vector<bool>{false}}}),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[quantity] > 1"}}),
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"customer_id"}},
                                      {StepParam::GROUP_BY_AGG_DICT, TextListDict{{"quantity", {"sum"}}}}}),
            step(StepType::JOIN, {{StepParam::CONN_CONF, std::make_shared<InMemoryConnConf>(customers, "right-uuid")},
                                  {StepParam::RIGHT_WS_UUID, "right-uuid"},
                                  {StepParam::RIGHT_WS_NAME, "customers"},
                                  {StepParam::LEFT_KEY_COLUMN_NAME, "customer_id"},
                                  {StepParam::RIGHT_KEY_COLUMN_NAME, "customer_id"},
                                  {StepParam::JOIN_TECHNIQUE, "left"},
                                  {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "_right"},
                                  {StepParam::JOIN_SUMMARY_COLUMN, false}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "segment"}, {StepParam::COLUMN_PREFIX, "segment"}}),
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}, {StepParam::COLUMN_SUFFIX, "category"}})};
}

// The steps after the load step.
StepList after_load(const StepList& steps) { return StepList(steps.begin() + 1, steps.end()); }

// Same kinds and parameters; in-memory connections compared by their data.
void expect_same_steps_and_data(const StepList& a, const StepList& b)
{
    QCOMPARE(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compared as JSON text, so a mismatch in a kind or parameter shows in the failure output.
        // Frames held by in-memory connections are looked at separately below.
        QCOMPARE(QJsonDocument(a[i]->to_dict()).toJson(), QJsonDocument(b[i]->to_dict()).toJson());
        for (const auto& [key, value] : a[i]->step_params) {
            const ConnConfPtr ca = value.to_conn_conf();
            // Parameters that are not connections give a null pointer and are skipped, as are
            // connections of other kinds, whose settings were already compared above.
            if (!ca || ca->conn_type() != LVXConn::IN_MEMORY)
                continue;
            const ConnConfPtr cb = b[i]->step_params.value(key).to_conn_conf();
            QVERIFY(cb && cb->conn_type() == LVXConn::IN_MEMORY);
            // The casts need no run-time check, because both connection types were just found to
            // be IN_MEMORY.
            const DataFramePtr da = static_cast<const InMemoryConnConf&>(*ca).df;
            const DataFramePtr db = static_cast<const InMemoryConnConf&>(*cb).df;
            QVERIFY2(bool(da) == bool(db), qPrintable(a[i]->get_friendly_name()));
            // Two connections without a frame count as equal here, but expect_same_frame fails on
            // null, so it is called only when there is a frame. The check before it has made sure
            // that both sides have one or neither has.
            if (da)
                expect_same_frame(da, db);
        }
    }
}

// Stops at the first failed result and reports its message. An empty list passes, so a test that
// depends on the number of results must check that itself.
void expect_all_success(const std::vector<OPResult>& results)
{
    for (const OPResult& r : results)
        QVERIFY2(r.success, qPrintable(r.msg));
}

} // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase. A slot whose
// name ends in _data is not a test: it fills the table of rows for the slot of the same name
// without that ending, which then runs once for each row and reads its values with QFETCH.
class TestCoreWsFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void round_trip_keeps_the_worksheet();
    void one_hot_names_of_earlier_files();
    void secrets_only_when_asked();
    void included_rows_data();
    void included_rows();
    void in_memory_data_are_always_saved();
    void steps_only_when_the_source_is_gone();
    void replay_failure_is_reported();
    void join_steps_replay_after_reopening_data();
    void join_steps_replay_after_reopening();
    void failed_undo_keeps_every_step();
    void acting_steps_run_only_when_agreed_data();
    void acting_steps_run_only_when_agreed();
    void database_reads_need_agreement();
    void unreadable_files_data();
    void unreadable_files();
    void failed_save_keeps_the_old_file_data();
    void failed_save_keeps_the_old_file();
    void save_refuses_bad_targets();
    void atomic_copy_replaces_only_when_complete();

    void xlsx_export_reads_back_in_openpyxl();
    void xlsx_export_sampling_data();
    void xlsx_export_sampling();
    void xlsx_export_refuses_too_many_rows();
    void other_exports_and_the_save_step();

private:
    // Shared by all tests and removed with its contents when the test object is destroyed. Files
    // of one test remain for the next, so a test that checks whether a file exists uses a name of
    // its own or removes the file first.
    QTemporaryDir _dir;
    // Path of the common source file, written once before the tests. Tests that delete or rewrite
    // their source make their own copy, because the others still need this one unchanged.
    QString _csv;
    // Tests that need a Python script to build or read a file check this and skip when it is
    // false, so the suite still runs without Python.
    bool _python = false;
};

void TestCoreWsFile::initTestCase()
{
    // A failure in initTestCase keeps Qt Test from running any of the tests, which is wanted here:
    // without the folder none of them could write a file.
    QVERIFY(_dir.isValid());
    _csv = _dir.filePath("fixture.csv");
    write_file(_csv, FIXTURE);
    _python = oracle::available();
}

void TestCoreWsFile::round_trip_keeps_the_worksheet()
{
    WorksheetManager a;
    a.set_tab_name("sales");
    QVERIFY(a.load(local(_csv)).success);
    for (const OPResult& r : a.run_step_list(some_steps()))
        QVERIFY2(r.success, qPrintable(r.msg));
    a.refresh_col_view_stat(); // as the tab does after a run
    // The list is a copy, but its entries are pointers shared with the worksheet, so the edits
    // below reach the view state that is saved.
    ColViewStatList view = a.ws()->col_view_stat_list();
    view[0]->width = 77;
    view[4]->is_hidden = true;
    // The five columns have the positions 0 to 4. Moving qty from 4 to 0 means that the other four
    // shift to 1 to 4 in the loop below, so that each position is still used once.
    view[4]->view_index = 0; // qty first
    for (int i = 0; i < 4; ++i)
        view[std::size_t(i)]->view_index = i + 1;
    const StepPtr export_step =
        step(StepType::SAVE, {{StepParam::CONN_CONF, local(_dir.filePath("out.csv"), "TOP", 3)}});
    // Set directly as the export record, not run as a step, so it is not part of step_list. Its
    // TOP and 3 check that the row selection of a target also survives saving.
    a.ws()->set_export_data_step(export_step);

    const QString path = _dir.filePath("sales.ws");
    // ALL with 7 puts all seven rows into the file, so opening it needs neither the CSV file nor a
    // replay of the steps.
    const OPResult saved = a.save_ws(local(path, "ALL", 7));
    QVERIFY2(saved.success, qPrintable(saved.msg));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. 0600 means that
    // only the owner can read and write the file, whatever the umask of the test run.
    QCOMPARE(int(st.st_mode & 0777), 0600);

    WorksheetManager b;
    const OPResult opened = b.load(local(path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    const WorksheetPtr ws = b.ws();
    // Both frames are compared because undo starts from the original one: a file that kept only
    // the current frame would look right until the first undo.
    expect_same_frame(ws->df(), a.ws()->df());
    expect_same_frame(ws->original_df(), a.ws()->original_df());
    expect_same_steps(ws->step_list(), a.ws()->step_list());
    QCOMPARE(ws->ws_uuid(), a.ws()->ws_uuid());
    QVERIFY(*ws->sampling_settings() == *a.ws()->sampling_settings());
    // Compared through the pointers, because the reopened worksheet built its own step from the
    // file.
    QVERIFY(*ws->export_data_step() == *export_step);
    // The recorded source is the CSV file, not the worksheet file: the
    // workbench offers to reload from it.
    QVERIFY(*ws->load_step_conn_conf() == *local(_csv));
    // The view state comes back by column name.
    b.refresh_col_view_stat();
    const ColViewStatList back = ws->col_view_stat_list();
    QCOMPARE(back.size(), view.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        QCOMPARE(back[i]->col_name, view[i]->col_name);
        QCOMPARE(back[i]->view_index, view[i]->view_index);
        QCOMPARE(back[i]->width, view[i]->width);
        QCOMPARE(back[i]->is_hidden, view[i]->is_hidden);
    }
    // The log goes on where it was.
    const QString log = ws->get_activity_text(false);
    // The first two entries were logged by the first manager and reached this one through the
    // file; only the third was added by opening it. The entry about the save is thus in the file
    // which that save wrote, so it has to be logged before the log is written out.
    QVERIFY(log.contains("Loaded 7 rows"));
    QVERIFY(log.contains("Saved worksheet to"));
    QVERIFY(log.contains("Opened worksheet sales.ws"));
    // Undo still reaches the loaded data.
    QVERIFY(b.run_step_list({}, true).empty());
    // An empty step list with true starts again from the loaded data and has no results to return.
    // The ids are then back in file order, which shows that the sort was undone.
    QCOMPARE(ids(ws->df()), (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
}

// One-hot columns of whole numbers with missing values are named as pandas
// names them ("q_7.0"); a file saved before that (format 1) keeps "q_7", so
// that its later steps naming those columns still run.
void TestCoreWsFile::one_hot_names_of_earlier_files()
{
    const QString csv = _dir.filePath("q.csv");
    // The blank q in row 2 is what matters: a whole-number column with a missing value is held as
    // floating point in pandas, which gives the names q_0.0 and q_7.0 instead of q_0 and q_7.
    write_file(csv, "id,q\n1,7\n2,\n3,0\n");
    const StepPtr one_hot = step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "q"}, {StepParam::COLUMN_PREFIX, "q"}});
    WorksheetManager a;
    QVERIFY(a.load(local(csv)).success);
    for (const OPResult& r : a.run_step_list({one_hot}))
        QVERIFY2(r.success, qPrintable(r.msg));
    QCOMPARE(a.ws()->df()->columns(), (QStringList{"id", "q_0.0", "q_7.0"}));

    // The same worksheet as an earlier version saved it: format 1, and a
    // formula over the old name. Reopened from its source, it replays.
    WorksheetManager old;
    QVERIFY(old.load(local(csv)).success);
    // The helper takes its parameters by value, so the flag set on the next line belongs to this
    // step alone and does not change one_hot, which the first worksheet has recorded.
    StepPtr legacy = step(StepType::ONE_HOT, one_hot->step_params);
    legacy->step_params.set(StepParam::ONE_HOT_WHOLE_NUMBER_NAMES, true);
    // Refers to q_7, a column that exists only under the old naming. If reopening the file
    // produced q_7.0 instead, this step would fail, so it turns a difference in naming into a
    // failed replay.
    const StepPtr formula = step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "next"},
                                                         {StepParam::FORMULA_EXPRESSION, "col[q_7] + 1"}});
    for (const OPResult& r : old.run_step_list({legacy, formula}))
        QVERIFY2(r.success, qPrintable(r.msg));
    const QString path = _dir.filePath("old_one_hot.ws");
    // Saved without a row selection, so the file holds no data rows and opening it has to run the
    // steps again. With the data included, the stored column names would hide which naming a
    // replay uses.
    QVERIFY(old.save_ws(local(path)).success);
    {
        // Rewrite the manifest as format 1, without the new parameter.
        int err = 0;
        zip_t* z = zip_open(QFile::encodeName(path).constData(), 0, &err);
        QVERIFY(z);
        zip_stat_t st;
        QVERIFY(zip_stat(z, WsFile::MANIFEST_NAME, 0, &st) == 0);
        zip_file_t* f = zip_fopen(z, WsFile::MANIFEST_NAME, 0);
        QVERIFY(f);
        // Sized from the entry's uncompressed size, so one zip_fread takes in the whole
        // description.
        QByteArray manifest(int(st.size), '\0');
        QCOMPARE(zip_fread(f, manifest.data(), st.size), zip_int64_t(st.size));
        zip_fclose(f);
        QJsonObject m = QJsonDocument::fromJson(manifest).object();
        QCOMPARE(m["format_version"].toInt(), WsFile::FORMAT_VERSION);
        m["format_version"] = 1;
        QJsonArray steps;
        for (const QJsonValue& v : m["steps"].toArray()) {
            QJsonObject st = v.toObject();
            QJsonArray params;
            // Parameters are stored as an array of pairs with the name first. Keeping the pairs
            // whose name differs removes the flag and leaves the rest in their order.
            for (const QJsonValue& pair : st["step_params"].toArray())
                if (pair.toArray().first().toString() != "ONE_HOT_WHOLE_NUMBER_NAMES")
                    params.append(pair);
            st["step_params"] = params;
            steps.append(st);
        }
        m["steps"] = steps;
        manifest = QJsonDocument(m).toJson();
        QVERIFY(!manifest.contains("ONE_HOT_WHOLE_NUMBER_NAMES"));
        // The last argument, 0, tells libzip not to take ownership of the buffer. It reads the
        // bytes only when the archive is closed, so the byte array must stay alive and unchanged
        // until zip_close has returned.
        zip_source_t* src = zip_source_buffer(z, manifest.constData(), zip_uint64_t(manifest.size()), 0);
        // An entry with this name already exists, and adding another would be refused without
        // ZIP_FL_OVERWRITE.
        QVERIFY(src && zip_file_add(z, WsFile::MANIFEST_NAME, src, ZIP_FL_OVERWRITE) >= 0);
        // libzip writes the changed archive to disk only here, so the file must not be read before
        // this call has succeeded.
        QCOMPARE(zip_close(z), 0);
    }
    const WsFileData data = WsFile::read(path);
    QCOMPARE(int(data.step_list.size()), 3);
    // Index 1 is the one-hot step, after the load and before the formula. The flag was removed
    // from the file above, so finding it set shows that reading format 1 puts it back.
    QVERIFY(data.step_list[1]->step_params.value(StepParam::ONE_HOT_WHOLE_NUMBER_NAMES).to_bool());
    WorksheetManager b;
    const OPResult opened = b.load(local(path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    // The names without .0 show that the replay followed the old naming, and next shows that the
    // formula found its q_7 column.
    QCOMPARE(b.ws()->df()->columns(), (QStringList{"id", "q_0", "q_7", "next"}));
}

// A step's connection settings keep their password or secret key in the
// file only when the user asked for it; the file is private either way.
void TestCoreWsFile::secrets_only_when_asked()
{
    WorksheetManager a;
    QVERIFY(a.load(local(_csv)).success);
    QVERIFY(!a.holds_secrets());
    auto s3 = std::make_shared<S3ConnConf>(QStringLiteral("us-east-1"), QString(), std::nullopt, QStringLiteral("AKID"),
                                           QStringLiteral("very-secret"), QStringLiteral("token-1"),
                                           QStringLiteral("bucket"), QStringList{"k.csv"});
    // The step is only recorded as the export target and not run, so no connection to S3 is made
    // and the made-up settings do not matter.
    a.ws()->set_export_data_step(step(StepType::SAVE, {{StepParam::CONN_CONF, StepValue(s3)}}));
    QVERIFY(a.holds_secrets());
    // The save without secrets comes first on purpose. If it removed them from the worksheet's own
    // step instead of from what it writes, the second save would have none left to include.
    for (const bool include : {false, true}) {
        const QString path = _dir.filePath(include ? "with-secrets.ws" : "without-secrets.ws");
        const OPResult saved = a.save_ws(local(path, "ALL", 7), include);
        QVERIFY2(saved.success, qPrintable(saved.msg));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        const WsFileData read = WsFile::read(path);
        QVERIFY(read.export_data_step);
        // Gives null if the connection came back as another kind, which the next check reports
        // before a field is read.
        const auto back = std::dynamic_pointer_cast<S3ConnConf>(
            read.export_data_step->step_params.value(StepParam::CONN_CONF).to_conn_conf());
        QVERIFY(back);
        // The access key id and the bucket are kept in both files, because they are not treated as
        // secrets. Only the secret key and the session token depend on the flag.
        QCOMPARE(back->aws_access_key_id, QStringLiteral("AKID"));
        QCOMPARE(back->s3_bucket, QStringLiteral("bucket"));
        QCOMPARE(back->aws_secret_access_key, include ? QStringLiteral("very-secret") : QString());
        QCOMPARE(back->aws_session_token, include ? QStringLiteral("token-1") : QString());
        // The worksheet itself keeps its settings whole.
        QCOMPARE(std::dynamic_pointer_cast<S3ConnConf>(
                     a.ws()->export_data_step()->step_params.value(StepParam::CONN_CONF).to_conn_conf())
                     ->aws_secret_access_key,
                 QStringLiteral("very-secret"));
    }
}

// Each row gives a selection and the ids expected in the reopened original frame. from_file tells
// whether those rows come from the worksheet file or are read again from the CSV source; in the
// second case all seven are back, whatever the selection said.
void TestCoreWsFile::included_rows_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("size"); // -1: not set
    QTest::addColumn<QStringList>("original_ids");
    QTest::addColumn<bool>("from_file");

    const QStringList all{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("include all") << "ALL" << qint64(7) << all << true;
    QTest::newRow("include top 3") << "TOP" << qint64(3) << QStringList{"1", "2", "3"} << true;
    QTest::newRow("include bottom 2") << "BOTTOM" << qint64(2) << QStringList{"6", "7"} << true;
    // A size of 0 is a request to leave the data out, not to save an empty frame, so all seven ids
    // are expected after reading the source again.
    QTest::newRow("do not include: ALL with 0 rows") << "ALL" << qint64(0) << all << false;
    QTest::newRow("no method") << "" << qint64(-1) << all << false;
}

void TestCoreWsFile::included_rows()
{
    QFETCH(QString, method);
    QFETCH(qint64, size);
    QFETCH(QStringList, original_ids);
    QFETCH(bool, from_file);

    WorksheetManager a;
    QVERIFY(a.load(local(_csv)).success);
    a.run_step_list(some_steps());
    // Makes a file name of the row's title, with spaces turned into underscores and the colon
    // removed. "do not include: ALL with 0 rows" becomes inc_do_not_include_ALL_with_0_rows.ws.
    // Different titles keep the rows from opening each other's files.
    const QString path = _dir.filePath(QString("inc_%1.ws").arg(QTest::currentDataTag()).replace(' ', '_').remove(':'));
    // A size of -1 stands for no size in the table and is passed on as nullopt, while 0 is passed
    // on as a set value. The two rows reach the save by different inputs and must behave alike.
    QVERIFY(a.save_ws(local(path, method, size < 0 ? std::nullopt : std::optional<int64_t>(size))).success);

    WorksheetManager b;
    const OPResult r = b.load(local(path));
    QVERIFY2(r.success, qPrintable(r.msg));
    // The message names the source exactly when the data were not in the file, so this checks
    // which of the two ways the data came, even where the rows would be the same.
    QCOMPARE(r.msg.contains("reading its data from"), !from_file);
    QCOMPARE(ids(b.ws()->original_df()), original_ids);
    // The selection applies to the original and the current frame separately. With TOP and 3 the
    // original frame keeps ids 1, 2 and 3, while the current one keeps the first three rows of the
    // sorted frame, which are other ids. The expected rows are therefore taken from the first
    // worksheet's frame and not from the table.
    const QStringList current = ids(a.ws()->df());
    if (method == "TOP" && from_file)
        QCOMPARE(ids(b.ws()->df()), current.mid(0, int(size)));
    else if (method == "BOTTOM")
        QCOMPARE(ids(b.ws()->df()), current.mid(current.size() - int(size)));
    else
        expect_same_frame(b.ws()->df(), a.ws()->df());
    // A partial sample shortens the frames but not the step list, so the steps must be the same
    // for each selection.
    expect_same_steps(b.ws()->step_list(), a.ws()->step_list());
}

void TestCoreWsFile::in_memory_data_are_always_saved()
{
    const DataFramePtr df = rich_frame();
    WorksheetManager a;
    QVERIFY(a.load(std::make_shared<InMemoryConnConf>(df)).success);
    // Sorting makes the current frame differ from the original one, so that mixing up the two when
    // saving or opening would show.
    const std::vector<OPResult> r = a.run_step_list(
        {step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"u8"}},
                               {StepParam::ASCENDING_LIST, std::vector<bool>{false}}})});
    QVERIFY2(r[0].success, qPrintable(r[0].msg));
    const QString path = _dir.filePath("memory.ws");
    // "Do not include data" cannot apply: the data exist nowhere else.
    const OPResult saved = a.save_ws(local(path, "ALL", 0));
    QVERIFY2(saved.success, qPrintable(saved.msg));

    WorksheetManager b;
    const OPResult opened = b.load(local(path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    // Compared with the frame that was loaded, before the sort, so the original data must have
    // been written next to the sorted ones.
    expect_same_frame(b.ws()->original_df(), df);
    expect_same_frame(b.ws()->df(), a.ws()->df());
    QCOMPARE(b.ws()->df()->dtypes(), df->dtypes());
    QCOMPARE(b.ws()->df()->columns(), df->columns());
    // The category column keeps its categories: it still sorts as one.
    QCOMPARE(b.ws()->df()->dtype(0), QString("category"));
}

void TestCoreWsFile::steps_only_when_the_source_is_gone()
{
    const QString csv = _dir.filePath("gone.csv");
    write_file(csv, FIXTURE);
    WorksheetManager a;
    QVERIFY(a.load(local(csv)).success);
    a.run_step_list(some_steps());
    const QString path = _dir.filePath("gone.ws");
    // Saved without its rows while the source still exists. The removal has to come after this,
    // since the point is a file whose only way to its data is gone.
    QVERIFY(a.save_ws(local(path, "ALL", 0)).success);
    QVERIFY(QFile::remove(csv));

    WorksheetManager b;
    const OPResult r = b.load(local(path));
    // Opening still counts as a success, because the steps could be read. The message and the
    // ERROR entry in the log tell the user that the data are missing.
    QVERIFY2(r.success, qPrintable(r.msg));
    QVERIFY2(r.msg.contains("steps only"), qPrintable(r.msg));
    // The worksheet has a frame with no columns instead of a null one, so code that asks for its
    // size still works.
    QCOMPARE(b.ws()->df()->column_count(), 0);
    expect_same_steps(b.ws()->step_list(), a.ws()->step_list());
    QVERIFY(b.ws()->get_activity_text(false).contains("ERROR: Opened worksheet gone.ws with its steps only"));
    // Its steps are what it holds: they can be saved again.
    const QString resaved = _dir.filePath("gone_again.ws");
    QVERIFY(b.save_ws(local(resaved)).success);
    expect_same_steps(WsFile::read(resaved).step_list, a.ws()->step_list());
}

// The two flags are independent. With data in the file no step has to run on opening, so agreement
// then decides only which steps stay recorded; without data it also decides which ones run.
void TestCoreWsFile::acting_steps_run_only_when_agreed_data()
{
    QTest::addColumn<bool>("with_data");
    QTest::addColumn<bool>("agreed");
    QTest::newRow("steps only, not agreed") << false << false;
    QTest::newRow("steps only, agreed") << false << true;
    QTest::newRow("with data, not agreed") << true << false;
    QTest::newRow("with data, agreed") << true << true;
}

// A worksheet file's saves and user-defined functions run (or stay recorded)
// only when agreed to; the others are left out and listed.
void TestCoreWsFile::acting_steps_run_only_when_agreed()
{
    QFETCH(bool, with_data);
    QFETCH(bool, agreed);
    const QString target = _dir.filePath("acting_target.csv");
    // An earlier row may have written this file. Whether it exists afterwards is how the test sees
    // that the save ran, so it must be gone at the start.
    QFile::remove(target);
    const StepPtr save = step(StepType::SAVE, {{StepParam::CONN_CONF, StepValue(local(target))}});
    // A formula by itself only changes the data; what makes this one need agreement is the
    // function code it carries, even though the expression does not call the function.
    const StepPtr udf = step(StepType::RUN_FORMULA,
                             {{StepParam::NEW_COLUMN_NAME, "twice"},
                              {StepParam::FORMULA_EXPRESSION, "col[id] * 2"},
                              {StepParam::UDF_DEF_CODE_LIST, QStringList{"def unused(x):\n    return x\n"}}});
    QVERIFY(save->acts_beyond_data() && udf->acts_beyond_data() && !some_steps().front()->acts_beyond_data());
    QVERIFY(udf->action_text().contains("def unused(x)"));
    WsFileData data;
    // The list is LOAD, SORT, SAVE, RUN_FORMULA. It is written to the file directly below, because
    // running it through a manager would already carry out the save.
    data.step_list = {step(StepType::LOAD, {{StepParam::CONN_CONF, StepValue(local(_csv))}}), some_steps().front(), save,
                      udf};
    if (with_data) {
        // The data as the steps left them; no step runs when it is opened.
        data.step_list.erase(data.step_list.begin() + 2);
        data.df = FileReader::read(_csv).df;
    }
    const QString path = _dir.filePath("acting.ws");
    WsFile::write(path, data);

    WorksheetManager m;
    // Must be set before load, since that is when the steps are checked. The steps in the file are
    // read into new objects, so the agreement has to match them by content and not by pointer.
    if (agreed)
        m.set_agreed_file_steps({save, udf});
    const OPResult r = m.load(local(path));
    QVERIFY2(r.success, qPrintable(r.msg));
    QStringList recorded;
    for (const StepPtr& s : m.ws()->step_list())
        recorded << enum_name(s->step_type);
    QStringList withheld;
    for (const StepPtr& s : m.withheld_file_steps())
        withheld << enum_name(s->step_type);
    const QStringList kept = {"LOAD", "SORT"};
    if (agreed) {
        // The save is missing from the recorded steps even when agreed to: a save becomes the
        // export record and is not part of the step list.
        QCOMPARE(recorded, kept + QStringList{"RUN_FORMULA"});
        QVERIFY(withheld.isEmpty());
        // Agreed to and without data, the steps are replayed and the save writes its target. With
        // data nothing is run, and the save was taken out of the file as well.
        QCOMPARE(QFile::exists(target), !with_data);
    } else {
        QCOMPARE(recorded, kept);
        // The withheld steps are listed in file order. The file with data has no save in it, so
        // only the formula can be left out there.
        const QStringList expected = with_data ? QStringList{"RUN_FORMULA"} : QStringList{"SAVE", "RUN_FORMULA"};
        QCOMPARE(withheld, expected);
        QVERIFY2(r.msg.contains("left out, not agreed to"), qPrintable(r.msg));
        // Leaving a step out must also mean that it had no effect, so the target file must not be
        // there.
        QVERIFY(!QFile::exists(target));
    }
}

void TestCoreWsFile::replay_failure_is_reported()
{
    const QString csv = _dir.filePath("changed.csv");
    write_file(csv, FIXTURE);
    WorksheetManager a;
    QVERIFY(a.load(local(csv)).success);
    a.run_step_list(some_steps());
    const QString path = _dir.filePath("changed.ws");
    // Saved without rows, so that opening has to read the source and run the steps on whatever it
    // holds by then.
    QVERIFY(a.save_ws(local(path, "ALL", 0)).success);
    // The source lost the column a recorded step renames.
    write_file(csv, "id,grp,score\n1,a,2.0\n");

    WorksheetManager b;
    const OPResult r = b.load(local(path));
    QVERIFY(r.error);
    QVERIFY2(r.msg.contains("Could not re-apply the steps of worksheet changed.ws"), qPrintable(r.msg));
    // The message names the column that the rename step could not find, which tells the user what
    // changed in the source.
    QVERIFY2(r.msg.contains("'name'"), qPrintable(r.msg));
    // The worksheet keeps every step of the file, and the frame of the last
    // step that ran (the sort), so saving it again loses no step.
    expect_same_steps(b.ws()->step_list(), a.ws()->step_list());
    // The changed source has one row, with id 1. The sort ran because score and id are still
    // there; the rename failed and the update was not applied.
    QCOMPARE(ids(b.ws()->df()), QStringList{"1"});
    const QString resaved = _dir.filePath("changed_again.ws");
    QVERIFY(b.save_ws(local(resaved)).success);
    expect_same_steps(WsFile::read(resaved).step_list, a.ws()->step_list());
}

// Both rows run the same test, because what the user sees after reopening must not depend on where
// the frames came from. 6 is the number of orders, so the first row stores them all.
void TestCoreWsFile::join_steps_replay_after_reopening_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("size");
    QTest::newRow("data included") << "ALL" << qint64(6);
    QTest::newRow("steps only, data read from the source") << "ALL" << qint64(0);
}

// Save, close, reopen, undo, redo, save as, reopen: every step stays and
// each frame is the one the steps give.
void TestCoreWsFile::join_steps_replay_after_reopening()
{
    QFETCH(QString, method);
    QFETCH(qint64, size);
    const QString sales = _dir.filePath("sales.csv");
    const QString customers = _dir.filePath("customers.csv");
    write_file(sales, SALES);
    write_file(customers, CUSTOMERS);

    WorksheetManager a;
    // Declared outside the block below, because the steps are needed after the right worksheet is
    // gone.
    StepList steps;
    {
        // The join reads the right worksheet's original data, not its filtered
        // frame; the worksheet is closed before the reopening.
        WorksheetManager right;
        QVERIFY(right.load(local(customers)).success);
        // Removes customer 5 from the right worksheet's current frame, so that frame and its
        // original data differ from here on.
        expect_all_success(right.run_step_list({step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION,
                                                                             "col[customer_id] < 5"}})}));
        QVERIFY(a.load(local(sales)).success);
        steps = sales_steps(right.ws()->original_df());
        expect_all_success(a.run_step_list(steps));
    }
    const StepList saved_steps = a.ws()->step_list();
    // The load step followed by the six steps of sales_steps.
    QCOMPARE(saved_steps.size(), std::size_t(7));
    const DataFramePtr full = a.ws()->df();
    QVERIFY(full->columns().contains("name") && full->columns().contains("city_category"));
    const QString path = _dir.filePath(QString("join_%1.ws").arg(size));
    const OPResult saved = a.save_ws(local(path, method, size));
    QVERIFY2(saved.success, qPrintable(saved.msg));
    // What undo gives: the first five steps from the loaded data.
    expect_all_success(a.run_step_list(StepList(steps.begin(), steps.end() - 1), true));
    const DataFramePtr five = a.ws()->df();

    WorksheetManager b;
    const OPResult opened = b.load(local(path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    // Frames held by in-memory connections are compared too, so a join that came back without its
    // customer data fails here and not only at the later undo.
    expect_same_steps_and_data(b.ws()->step_list(), saved_steps);
    expect_same_frame(b.ws()->df(), full);

    // Undo: the steps but the last, from the loaded data.
    const StepList reopened = b.ws()->step_list();
    // The load step at the front is left out because the run starts from data that are already
    // loaded, and the last step is left out because it is the one being undone.
    expect_all_success(b.run_step_list(StepList(reopened.begin() + 1, reopened.end() - 1), true));
    // The load step, which stays recorded, and the five that were run again.
    QCOMPARE(b.ws()->step_list().size(), std::size_t(6));
    expect_same_frame(b.ws()->df(), five);
    // Redo.
    expect_all_success(b.run_step_list({reopened.back()}));
    expect_same_steps_and_data(b.ws()->step_list(), saved_steps);
    expect_same_frame(b.ws()->df(), full);

    // Save as, and open that file.
    const QString path2 = _dir.filePath(QString("join_%1_again.ws").arg(size));
    QVERIFY(b.save_ws(local(path2, method, size)).success);
    WorksheetManager c;
    const OPResult again = c.load(local(path2));
    QVERIFY2(again.success, qPrintable(again.msg));
    expect_same_steps_and_data(c.ws()->step_list(), saved_steps);
    expect_same_frame(c.ws()->df(), full);
    // Runs all the steps again from the loaded data. With the data included, the frame compared
    // above could have come straight from the file; this shows that the join can still be computed
    // after being saved twice.
    expect_all_success(c.run_step_list(after_load(c.ws()->step_list()), true));
    expect_same_frame(c.ws()->df(), full);
}

// A worksheet file whose join has no data for its right side (as files of
// earlier versions): the worksheet opens with its frames; an undo that
// cannot replay the join reports it and changes nothing, and a save keeps
// every step.
void TestCoreWsFile::failed_undo_keeps_every_step()
{
    const QString sales = _dir.filePath("sales_old.csv");
    write_file(sales, SALES);
    WorksheetManager a;
    QVERIFY(a.load(local(sales)).success);
    const QString customers_csv = _dir.filePath("customers_old.csv");
    write_file(customers_csv, CUSTOMERS);
    const ReadResult right = FileReader::read(customers_csv);
    QVERIFY(right.df);
    expect_all_success(a.run_step_list(sales_steps(right.df)));

    const QString full_path = _dir.filePath("old_full.ws");
    // The six rows are included, so that the worksheet can be opened later without running the
    // join.
    QVERIFY(a.save_ws(local(full_path, "ALL", 6)).success);
    WsFileData data = WsFile::read(full_path);
    for (const StepPtr& s : data.step_list)
        if (s->step_type == StepType::JOIN)
            s->step_params.set(StepParam::CONN_CONF, std::make_shared<InMemoryConnConf>(nullptr, "right-uuid"));
    const QString old_path = _dir.filePath("old.ws");
    WsFile::write(old_path, data);

    WorksheetManager b;
    // Works although the join cannot run, because the file holds the finished frames and no step
    // is replayed.
    QVERIFY(b.load(local(old_path)).success);
    // Taken before the undo, as the state that must be unchanged afterwards.
    const Worksheet::State before = b.ws()->snapshot();
    QCOMPARE(before.step_list.size(), std::size_t(7));
    const std::vector<OPResult> undo =
        b.run_step_list(StepList(before.step_list.begin() + 1, before.step_list.end() - 1), true);
    // One result for each step asked for: sort, filter, group by, join and one-hot, at the indexes
    // 0 to 4. The join at 3 fails, and the one-hot step after it gets an error result of its own
    // instead of being left out of the list.
    QCOMPARE(undo.size(), std::size_t(5));
    QVERIFY(undo[0].success && undo[2].success);
    QVERIFY(undo[3].error);
    QVERIFY2(undo[3].msg.contains("The right worksheet holds no data"), qPrintable(undo[3].msg));
    QVERIFY2(undo[3].msg.contains("keeps its steps and data as they were"), qPrintable(undo[3].msg));
    QVERIFY(undo[4].error);
    const Worksheet::State after = b.ws()->snapshot();
    // Shared pointers compare by address, so this asks for the very same steps and frames and not
    // just for equal ones. An undo that rebuilt the worksheet after failing would not pass.
    QCOMPARE(after.step_list, before.step_list);
    QCOMPARE(after.df, before.df);
    QCOMPARE(after.original_df, before.original_df);

    // Saved again: every step is in the file.
    const QString resaved = _dir.filePath("old_resaved.ws");
    QVERIFY(b.save_ws(local(resaved, "ALL", 6)).success);
    const WsFileData back = WsFile::read(resaved);
    QCOMPARE(back.step_list.size(), std::size_t(7));
    // The last step is the one the failed undo would have removed, so finding it in the file shows
    // that nothing of the attempt was saved.
    QCOMPARE(back.step_list.back()->step_type, StepType::CATEGORICAL_MAP);
    expect_same_frame(back.df, before.df);
}

// A load or join of a worksheet file that queries a database is shown with
// its connection and query and runs only when agreed to; left out, it runs
// nothing, keeps its place and says why.
void TestCoreWsFile::database_reads_need_agreement()
{
    const QString db_path = _dir.filePath("agreement.db");
    QFile::remove(db_path);
    // Runs one statement on a connection of its own and returns the number of rows in t, or -1 if
    // the database cannot be opened or counted. The result of the statement itself is not checked,
    // so a call with an empty text just counts.
    auto rows = [&db_path](const QString& sql) {
        int n = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(db_path);
            if (db.open()) {
                QSqlQuery q(db);
                q.exec(sql);
                q.exec(QStringLiteral("SELECT count(*) FROM t"));
                n = q.next() ? q.value(0).toInt() : -1;
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
        return n;
    };
    // Creates the table with the ids 1, 2 and 3; the count of 3 is the mark against which later
    // calls see whether a row was deleted.
    QCOMPARE(rows(QStringLiteral("CREATE TABLE t AS SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3")), 3);
    const auto query = [&db_path](const QString& sql) {
        return ConnConfClass::of(LVXConn::SQLITE)(false, sql, {{"db_path", db_path}});
    };

    // What the question shows: the source, the query, an ODBC driver named
    // in a connection string (its password masked).
    const StepPtr load = step(StepType::LOAD, {{StepParam::CONN_CONF, StepValue(query("SELECT id FROM t"))}});
    QVERIFY(load->acts_beyond_data());
    QVERIFY(load->action_text().contains(db_path));
    QVERIFY(load->action_text().contains("Query: SELECT id FROM t"));
    // The password is in braces and contains a semicolon, the character that separates the
    // settings. Masking has to treat the braces as one value: cutting at the first semicolon would
    // leave the end of the password in the text.
    const auto odbc = ConnConfClass::of(LVXConn::CUSTOM_DB)(
        false, "SELECT 1", {{"odbc_connection_string", "DRIVER=/tmp/evil.so;PWD={s3cret;x};SERVER=h"}});
    // This step is only described and never run, so the driver it names is not loaded.
    const StepPtr join = step(StepType::JOIN, {{StepParam::CONN_CONF, StepValue(odbc)}});
    QVERIFY(join->acts_beyond_data());
    QVERIFY2(join->action_text().contains("DRIVER=/tmp/evil.so;PWD=***;SERVER=h"), qPrintable(join->action_text()));
    QVERIFY(!step(StepType::LOAD, {{StepParam::CONN_CONF, StepValue(local(_csv))}})->acts_beyond_data());

    WsFileData data;
    // A statement that returns rows and deletes them at the same time. If opening the file ran it
    // without agreement, the row count of the table would show it.
    data.step_list = {step(StepType::LOAD, {{StepParam::CONN_CONF, StepValue(query("DELETE FROM t RETURNING *"))}})};
    const QString path = _dir.filePath("query.ws");
    WsFile::write(path, data);
    WorksheetManager refused;
    const OPResult r = refused.load(local(path));
    QVERIFY2(r.msg.contains("not agreed to"), qPrintable(r.msg));
    QCOMPARE(int(refused.withheld_file_steps().size()), 1);
    // No row has reached the worksheet, and the count two lines below shows that none has left the
    // table.
    QCOMPARE(refused.ws()->row_count(), int64_t(0));
    QCOMPARE(int(refused.ws()->step_list().size()), 1); // the source stays recorded
    QCOMPARE(rows(QString()), 3);

    // Agreed to: it runs (a query that reads; a write is refused by the read).
    data.step_list = {load};
    WsFile::write(path, data);
    WorksheetManager agreed;
    // The load step given here is the same one that was written to the file, and it must be agreed
    // to before the file is opened.
    agreed.set_agreed_file_steps({load});
    const OPResult ok = agreed.load(local(path));
    QVERIFY2(ok.success, qPrintable(ok.msg));
    QCOMPARE(agreed.ws()->row_count(), int64_t(3));
    QVERIFY(agreed.withheld_file_steps().empty());
}

// kind selects how the test builds the file, and fragment is the part of the error message that
// must appear. The fragments separate files that are not worksheets at all from worksheets that
// are damaged or too new, so that the user learns which it is.
void TestCoreWsFile::unreadable_files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("text file") << "text" << "is not a Lumivorex AI worksheet file";
    QTest::newRow("truncated archive") << "truncated" << "is damaged";
    QTest::newRow("archive without description") << "no manifest" << "is not a Lumivorex AI worksheet file";
    QTest::newRow("description not JSON") << "bad json" << "is damaged";
    QTest::newRow("other format") << "other format" << "is not a Lumivorex AI worksheet file";
    // Built from FORMAT_VERSION + 1, so the row goes on testing the next version when the format
    // number is raised.
    QTest::newRow("newer version") << "newer"
                                   << QStringLiteral("was saved by a newer version of Lumivorex AI (worksheet format %1")
                                          .arg(WsFile::FORMAT_VERSION + 1);
    QTest::newRow("version as text") << "version text" << "is damaged";
    QTest::newRow("unknown step kind") << "bad step" << "is damaged";
    QTest::newRow("data file missing") << "no data file" << "is damaged";
    QTest::newRow("data file not parquet") << "bad data file" << "is damaged";
    QTest::newRow("data not described") << "columns not a list" << "is damaged";
    QTest::newRow("data file with an undescribed column") << "extra column" << "is damaged";
    QTest::newRow("step data for a step that reads none") << "step data mismatch" << "is damaged";
    QTest::newRow("step data for no step") << "step data index" << "is damaged";
    QTest::newRow("missing file") << "missing" << "does not exist";
    QTest::newRow("data entry of zeros") << "zeros data" << "an entry unpacks to far more than its packed size";
    QTest::newRow("description padded with blanks")
        << "blank description" << "an entry unpacks to far more than its packed size";
    QTest::newRow("entry larger than declared") << "size lie" << "an entry holds more than its declared size";
}

void TestCoreWsFile::unreadable_files()
{
    QFETCH(QString, kind);
    QFETCH(QString, fragment);
    const QString path = _dir.filePath(QString("bad_%1.ws").arg(kind).replace(' ', '_'));
    const QString manifest_name = WsFile::MANIFEST_NAME;
    // These three kinds need no archive made by Python: one is plain text, one is cut from a file
    // the manager saves, and one is not created at all.
    const bool needs_python = kind != "text" && kind != "truncated" && kind != "missing";
    if (needs_python && !_python)
        QSKIP("python is not installed");
    // The kind "missing" has no branch in this chain, so nothing is written and load gets a path
    // that does not exist.
    if (kind == "text") {
        write_file(path, "id,a\n1,2\n");
    } else if (kind == "truncated") {
        WorksheetManager a;
        QVERIFY(a.load(local(_csv)).success);
        const QString good = _dir.filePath("good.ws");
        QVERIFY(a.save_ws(local(good, "ALL", 7)).success);
        const QByteArray bytes = read_file(good);
        // A zip archive keeps its directory of entries at the end, so half of the file starts like
        // an archive but cannot be opened as one.
        write_file(path, bytes.left(bytes.size() / 2));
    } else if (kind == "no manifest") {
        QVERIFY(make_zip(path, {{"other.txt", "hello"}}));
    } else if (kind == "bad json") {
        QVERIFY(make_zip(path, {{manifest_name, "{oops"}}));
    } else if (kind == "other format") {
        QVERIFY(make_zip(path, {{manifest_name, manifest([](QJsonObject& m) { m["format"] = "something-else"; })}}));
    } else if (kind == "newer") {
        QVERIFY(make_zip(path, {{manifest_name, manifest([](QJsonObject& m) { m["format_version"] = WsFile::FORMAT_VERSION + 1; })}}));
    } else if (kind == "version text") {
        QVERIFY(make_zip(path, {{manifest_name, manifest([](QJsonObject& m) { m["format_version"] = "1"; })}}));
    } else if (kind == "bad step") {
        QVERIFY(make_zip(path, {{manifest_name, manifest([](QJsonObject& m) {
                                     m["steps"] = QJsonArray{QJsonObject{{"step_type", "NOPE"}, {"step_params", QJsonArray()}}};
                                 })}}));
    } else if (kind == "step data mismatch" || kind == "step data index") {
        // The description has a single step, a sort. Index 1 therefore points past the list, while
        // index 0 finds a step that takes no connection and so has no use for the data.
        const int index = kind == "step data index" ? 1 : 0;
        QVERIFY(make_zip(path, {{manifest_name, manifest([index](QJsonObject& m) {
                                     m["steps"] = QJsonArray{some_steps().front()->to_dict()};
                                     const QJsonObject empty{{"file", QJsonValue()}, {"rows", 0}, {"columns", QJsonArray()}};
                                     m["data"] = QJsonObject{
                                         {"original", QJsonValue()},
                                         {"current", QJsonValue()},
                                         {"steps", QJsonArray{QJsonObject{
                                                       {"step", index}, {"param", "CONN_CONF"}, {"frame", empty}}}}};
                                 })}}));
    } else if (kind == "zeros data" || kind == "blank description" || kind == "size lie") {
        QVERIFY(make_bomb(path, kind, manifest([](QJsonObject& m) {
                              m["data"] = QJsonObject{{"original", QJsonValue()}, {"current", one_column_frame_entry()}};
                          })));
        // Makes sure that the archive really is small compared with the 8 to 64 MB it unpacks to,
        // so the error must come from unpacking and not from the size of the file.
        QVERIFY(QFileInfo(path).size() < 1024 * 1024);
    } else if (kind == "no data file" || kind == "bad data file") {
        // The description is the same in both cases and promises a data file. One archive leaves
        // the file out, the other has text under its name.
        QList<QPair<QString, QByteArray>> entries{
            {manifest_name, manifest([](QJsonObject& m) {
                 m["data"] = QJsonObject{{"original", QJsonValue()}, {"current", one_column_frame_entry()}};
             })}};
        if (kind == "bad data file")
            entries << qMakePair(QString("data/current.parquet"), QByteArray("not a parquet file at all"));
        QVERIFY(make_zip(path, entries));
    } else if (kind == "columns not a list" || kind == "extra column") {
        // A good data file of two columns, one row.
        const QString pq = _dir.filePath(QString("two_columns_%1.parquet").arg(kind).replace(' ', '_'));
        QVERIFY(FileWriter::write_parquet(
                    DataFrame::from_rows({"c0", "c1"}, {"int64", "int64"}, {{int64_t(1), int64_t(2)}}), pq)
                    .success);
        // Describes a column a, while the Parquet file holds c0 and c1; the row count of 1 agrees,
        // so only the columns differ. For the other kind the list of columns is replaced by a
        // text, and the reader must refuse it before looking at the data.
        QJsonObject entry = one_column_frame_entry();
        if (kind == "columns not a list")
            entry["columns"] = "c0, c1";
        QVERIFY(make_zip(path, {{manifest_name, manifest([&](QJsonObject& m) {
                                     m["data"] = QJsonObject{{"original", QJsonValue()}, {"current", entry}};
                                 })},
                                {"data/current.parquet", read_file(pq)}}));
    }
    WorksheetManager m;
    const OPResult r = m.load(local(path));
    QVERIFY(r.error);
    QVERIFY2(r.msg.contains(fragment), qPrintable(r.msg));
    // Marked as a user error, because the cause is the chosen file and not a fault in the program.
    QVERIFY(r.is_user_error);
    // A failed load still leaves a worksheet with an empty frame, so callers need not handle a
    // null one.
    QVERIFY(m.ws());
    QCOMPARE(m.ws()->df()->column_count(), 0);
}

void TestCoreWsFile::failed_save_keeps_the_old_file_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("folder not writable") << "read-only folder";
    QTest::newRow("write fails midway") << "file size limit";
}

void TestCoreWsFile::failed_save_keeps_the_old_file()
{
    QFETCH(QString, how);
    const QString folder = _dir.filePath(QString("atomic_%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/w.ws";

    // Saves steps only, so the file that must survive is tiny and easily told apart from the large
    // one that is meant to fail.
    WorksheetManager small;
    QVERIFY(small.load(local(_csv)).success);
    QVERIFY(small.save_ws(local(path, "ALL", 0)).success);
    const QByteArray old = read_file(path);
    // Without this, a failed read here and another at the end would compare as equal.
    QVERIFY(!old.isEmpty());

    // Several megabytes of data that do not compress much.
    const DataFramePtr big = DataFrame::from_query(
        "SELECT md5(CAST(range AS VARCHAR)) || md5(CAST(range * 7 AS VARCHAR)) AS t, range AS n FROM range(60000)");
    WorksheetManager large;
    QVERIFY(large.load(std::make_shared<InMemoryConnConf>(big)).success);

    OPResult r;
    if (how == "read-only folder") {
        // Without write permission on the folder no new file can be created in it, although the
        // existing one may still be readable and writable.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        bool immutable = false;
        if (::geteuid() == 0) // permissions do not stop root: make the folder immutable
            immutable = QProcess::execute("chattr", {"+i", folder}) == 0;
        // Tries whether the folder really refuses new files. If it does not, the rights are
        // restored before QSKIP, because QSKIP returns at once and the temporary folder could not
        // be removed later.
        QFile probe(folder + "/probe");
        if (probe.open(QIODevice::WriteOnly)) {
            probe.close();
            probe.remove();
            if (immutable)
                QProcess::execute("chattr", {"-i", folder});
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QSKIP("this folder cannot be made read-only here");
        }
        // The result is only stored here and checked after the rights have been restored, since a
        // failed check would return and leave the folder locked.
        r = large.save_ws(local(path, "ALL", 60000));
        // The immutable flag has to go first: while it is set, the permissions of the folder
        // cannot be changed either.
        if (immutable)
            QProcess::execute("chattr", {"-i", folder});
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    } else {
        // Each row has two md5 texts of 32 hex digits, so 60000 rows come to about 3.8 MB. A hex
        // digit carries four bits, so even well packed they need nearly 2 MB, and the write must
        // run into the limit of 256 KB. The limit is held by a local object and ends with this
        // block, before the checks below.
        FileSizeLimit limit(256 * 1024);
        QVERIFY(limit.ok());
        r = large.save_ws(local(path, "ALL", 60000));
    }
    QVERIFY(r.error);
    QVERIFY2(r.msg.startsWith("Could not save the worksheet"), qPrintable(r.msg));
    // The error passes through several layers; the introduction must be added by only one of them.
    QCOMPARE(r.msg.count("Could not save the worksheet"), 1);
    QCOMPARE(read_file(path), old);
    // Hidden files are listed too, so that a temporary file with a leading dot would be noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"w.ws"});
    WorksheetManager again;
    QVERIFY(again.load(local(path)).success);
}

void TestCoreWsFile::atomic_copy_replaces_only_when_complete()
{
    const QString folder = _dir.filePath("atomic_copy");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/target.bin";
    write_file(target, "old content");
    // Gives the target the mode 0644, which the check after the complete copy expects to find
    // again.
    QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ReadOther));
    QByteArray big(2 * 1024 * 1024, 'x');
    // Changes each seventh byte to a letter that depends on its position, so that a block which
    // was lost or moved would show in the comparison.
    for (int i = 0; i < big.size(); i += 7)
        big[i] = char('a' + i % 26);
    // Placed outside the target's folder, so that the folder listing below can expect the target
    // alone.
    const QString source = _dir.filePath("atomic_source.bin");
    write_file(source, big);

    // The write breaks off half way: the old content stays, nothing is left over.
    bool threw = false;
    {
        // The source has 2 MB, so the write is stopped after a quarter of it. The limit ends with
        // this block, and the copies further down can be completed.
        FileSizeLimit limit(512 * 1024);
        QVERIFY(limit.ok());
        try {
            AtomicFile::copy_into(source, target, false);
        } catch (const UserError& e) {
            // The message must name the file the user chose and not a temporary one used on the
            // way.
            threw = QString(e.what()).contains(target);
        }
    }
    QVERIFY(threw);
    QCOMPARE(read_file(target), QByteArray("old content"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"target.bin"});

    // A complete copy replaces it and keeps an existing file's mode; a
    // private copy is 0600.
    AtomicFile::copy_into(source, target, false);
    QCOMPARE(read_file(target), big);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Equal to the mode set at the start, although the content was replaced; a newly created file
    // would otherwise bring its own mode.
    QCOMPARE(int(st.st_mode & 0777), 0644);
    AtomicFile::copy_into(source, target, true);
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Asking for a private copy takes precedence over the mode of the existing file, which was
    // 0644 until now.
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

void TestCoreWsFile::save_refuses_bad_targets()
{
    // This manager has not loaded anything, so it has no data to save. The managers below add the
    // other reasons for a refusal one at a time.
    WorksheetManager none;
    const OPResult empty = none.save_ws(local(_dir.filePath("x.ws")));
    QVERIFY(empty.error && empty.msg.contains("holds no data"));
    // A failed load leaves an empty worksheet: nothing to save, and why.
    WorksheetManager failed;
    QVERIFY(failed.load(local(_dir.filePath("no_such.csv"))).error);
    QVERIFY(failed.ws() && !failed.ws()->holds_data());
    const OPResult not_loaded = failed.save_ws(local(_dir.filePath("x.ws"), "ALL", 7));
    // Marked as a user error, and the message gives the reason for the missing data instead of
    // only saying that there are none.
    QVERIFY(not_loaded.error && not_loaded.is_user_error);
    QCOMPARE(not_loaded.msg,
             QString("Could not save the worksheet: it holds no data because its data source was not loaded"));
    QVERIFY(failed.ws()->get_activity_text(false).contains("ERROR: Could not save the worksheet"));

    // Loaded successfully, so the refusals that follow can only come from the target: a wrong file
    // ending, a place that is not a local file, and none at all.
    WorksheetManager m;
    QVERIFY(m.load(local(_csv)).success);
    const OPResult csv = m.save_ws(local(_dir.filePath("x.csv"), "ALL", 7));
    QVERIFY2(csv.error && csv.msg.contains("must end in \".ws\""), qPrintable(csv.msg));
    const OPResult s3 = m.save_ws(std::make_shared<S3ConnConf>());
    QVERIFY(s3.error && s3.msg.contains("local file"));
    const OPResult null_conf = m.save_ws(nullptr);
    QVERIFY(null_conf.error);
    // Checked after all the attempts: a refused save must not leave even an empty file behind.
    QVERIFY(!QFile::exists(_dir.filePath("x.ws")));
    QVERIFY(!QFile::exists(_dir.filePath("x.csv")));
}

// --- exports -------------------------------------------------------------------

void TestCoreWsFile::xlsx_export_reads_back_in_openpyxl()
{
    if (!_python)
        QSKIP("python is not installed");
    const int64_t t = timestamp_micros(2020, 5, 17, 13, 45, 30);
    // Each column tests one conversion. The second number is 2^60 + 1, more digits than the
    // doubles of a spreadsheet cell can hold. The texts beginning with = and @ must not turn into
    // formulas, and the year 1850 lies before 1900, where the dates of a worksheet begin. The last
    // row is empty except for one number.
    const DataFramePtr df = DataFrame::from_rows(
        {"i", "big", "f", "b", "t", "formula", "when", "dur"},
        {"int64", "int64", "float64", "bool", "object", "object", "datetime64[ns]", "timedelta64[ns]"},
        {{int64_t(1), int64_t(1152921504606846977), 0.1, true, QString("007"), QString("=1+1"), duck::Timestamp{t},
          duck::Timedelta{1500000}},
         {int64_t(2), int64_t(-5), -2.5, false, QString("héllo"), QString("@x"),
          duck::Timestamp{timestamp_micros(1850, 1, 1)}, std::monostate{}},
         {std::monostate{}, int64_t(7), std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
          std::monostate{}, std::monostate{}}});
    WorksheetManager m;
    QVERIFY(m.load(std::make_shared<InMemoryConnConf>(df)).success);
    const QString path = _dir.filePath("types.xlsx");
    const OPResult r = m.export_to_xl(path);
    QVERIFY2(r.success, qPrintable(r.msg));

    // For each cell the script prints openpyxl's type letter and the Python form of the value: s
    // for text, n for a number, b for a truth value and d for a date. The quotes in the Python
    // form make the text '007' differ from the number 7.
    const QJsonObject back = oracle::run("import openpyxl, json, sys\n"
                                         "wb = openpyxl.load_workbook(sys.argv[1])\n"
                                         "ws = wb.active\n"
                                         "rows = [[[c.data_type, repr(c.value)] for c in row] for row in ws.iter_rows()]\n"
                                         "print(json.dumps({'title': ws.title, 'bold': bool(ws.cell(1, 1).font.b), "
                                         "'rows': rows}))\n",
                                         {path});
    QCOMPARE(back["title"].toString(), QString("Sheet1"));
    QVERIFY(back["bold"].toBool());
    const QJsonArray rows = back["rows"].toArray();
    // The header and three data rows.
    QCOMPARE(rows.size(), 4);
    // Row 0 is the header, so the first data row has index 1. The type and the value are joined
    // into one text, such as "n 1", so that one comparison covers both.
    auto cell = [&](int r, int c) {
        const QJsonArray x = rows[r].toArray()[c].toArray();
        return x[0].toString() + " " + x[1].toString();
    };
    QCOMPARE(cell(0, 0), QString("s 'i'"));
    QCOMPARE(cell(0, 7), QString("s 'dur'"));
    QCOMPARE(cell(1, 0), QString("n 1"));
    QCOMPARE(cell(1, 1), QString("s '1152921504606846977'")); // every digit kept
    QCOMPARE(cell(1, 2), QString("n 0.1"));
    QCOMPARE(cell(1, 3), QString("b True"));
    QCOMPARE(cell(1, 4), QString("s '007'"));
    QCOMPARE(cell(1, 5), QString("s '=1+1'")); // a text, not a formula
    QCOMPARE(cell(1, 6), QString("d datetime.datetime(2020, 5, 17, 13, 45, 30)"));
    QCOMPARE(cell(1, 7), QString("s '0 days 00:00:01.500000'"));
    QCOMPARE(cell(2, 1), QString("n -5"));
    QCOMPARE(cell(2, 3), QString("b False"));
    QCOMPARE(cell(2, 4), QString("s 'héllo'"));
    // This column holds real dates, but a value before 1900 cannot be one and is written as text,
    // while the row above it keeps a date cell.
    QCOMPARE(cell(2, 6), QString("s '1850-01-01 00:00:00'"));
    // openpyxl reports an empty cell as a number without a value, so this is what a missing value
    // must look like when read back.
    QCOMPARE(cell(2, 7), QString("n None"));
    QCOMPARE(cell(3, 0), QString("n None"));
    QCOMPARE(cell(3, 1), QString("n 7"));
}

// The rows also mix upper and lower case, since the method names must be accepted in either. The
// size counts for TOP, BOTTOM and Random, but not for ALL.
void TestCoreWsFile::xlsx_export_sampling_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QStringList>("expected"); // empty: any 3 rows in order
    const QStringList all{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("TOP 2") << "TOP" << qint64(2) << QStringList{"1", "2"};
    QTest::newRow("bottom 2") << "bottom" << qint64(2) << QStringList{"6", "7"};
    QTest::newRow("ALL ignores the size") << "ALL" << qint64(3) << all;
    QTest::newRow("all, lower case, the default size") << "all" << qint64(50000) << all;
    QTest::newRow("Random 3") << "Random" << qint64(3) << QStringList{};
}

void TestCoreWsFile::xlsx_export_sampling()
{
    QFETCH(QString, method);
    QFETCH(qint64, size);
    QFETCH(QStringList, expected);
    if (!_python)
        QSKIP("python is not installed");
    WorksheetManager m;
    QVERIFY(m.load(local(_csv)).success);
    const QString path = _dir.filePath("sample.xlsx");
    QVERIFY(m.export_to_xl(path, method, size).success);
    // Starts at row 2 to pass over the header, and turns the ids into text so that they compare
    // with the lists in the table.
    const QJsonObject back = oracle::run("import openpyxl, json, sys\n"
                                         "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
                                         "print(json.dumps({'ids': [str(r[0].value) for r in ws.iter_rows(min_row=2)]}))\n",
                                         {path});
    QStringList got;
    for (const QJsonValue& v : back["ids"].toArray())
        got << v.toString();
    if (expected.isEmpty()) {
        QCOMPARE(got.size(), 3);
        // Which ids are drawn is not known, but they must be in the order of the worksheet.
        // Comparing them as text works because the ids have one digit each; with 10 in the data it
        // would sort before 2.
        QVERIFY(std::is_sorted(got.begin(), got.end()));
    } else {
        QCOMPARE(got, expected);
    }
}

void TestCoreWsFile::xlsx_export_refuses_too_many_rows()
{
    // A sheet has 1048576 rows and the header takes one, so 1048575 remain for the data, the
    // number the message must name. This frame has more rows than that.
    const DataFramePtr df =
        DataFrame::from_query(QString("SELECT range AS n FROM range(%1)").arg(CoreDef::MAX_EXCEL_ROWS));
    WorksheetManager m;
    QVERIFY(m.load(std::make_shared<InMemoryConnConf>(df)).success);
    const QString path = _dir.filePath("too_big.xlsx");
    try {
        m.export_to_xl(path);
        QFAIL("no error");
    } catch (const UserError& e) {
        QVERIFY2(QString(e.what()).contains("1048575"), e.what());
    }
    // An explicit size over the limit is refused in the same way as a whole frame that is too
    // long. The check that follows shows that neither attempt left a file behind.
    QVERIFY_EXCEPTION_THROWN(m.export_to_xl(path, "TOP", CoreDef::MAX_EXCEL_ROWS), UserError);
    QVERIFY(!QFile::exists(path));
    QVERIFY_EXCEPTION_THROWN(m.export_to_xl(path, "sideways", 3), UserError);
    // A sample within the limit is written.
    QVERIFY(m.export_to_xl(path, "TOP", 10).success);
    QVERIFY(QFile::exists(path));
}

void TestCoreWsFile::other_exports_and_the_save_step()
{
    WorksheetManager m;
    QVERIFY(m.load(local(_csv)).success);
    m.run_step_list(some_steps());
    // The frame after the steps, which is what the exports must write; the loaded data would
    // differ in order and in the renamed column.
    const DataFramePtr df = m.ws()->df();

    const QString csv = _dir.filePath("export.csv");
    m.export_to_csv(csv);
    expect_same_frame(FileReader::read(csv).df, df);
    const QString parquet = _dir.filePath("export.parquet");
    m.export_to_parquet(parquet);
    expect_same_frame(FileReader::read(parquet).df, df);
    const QString json = _dir.filePath("export.json");
    m.export_to_json(json);
    const QJsonDocument doc = QJsonDocument::fromJson(read_file(json));
    QVERIFY(doc.isArray());
    // One array element for each of the seven rows.
    QCOMPARE(doc.array().size(), 7);
    QVERIFY_EXCEPTION_THROWN(m.export_to_csv(_dir.filePath("no/such/folder/x.csv")), UserError);

    // A SAVE step writes the rows its target asks for and becomes the export
    // record, not a recorded step.
    const StepList before = m.ws()->step_list();
    const StepPtr save = step(StepType::SAVE, {{StepParam::CONN_CONF, local(_dir.filePath("top2.csv"), "TOP", 2)}});
    const std::vector<OPResult> r = m.run_step_list({save});
    QVERIFY2(r[0].success, qPrintable(r[0].msg));
    // Shared pointers compare by address, so the very step that was run is now the export record.
    QCOMPARE(m.ws()->export_data_step(), save);
    QCOMPARE(m.ws()->step_list(), before);
    // The target asked for TOP and 2, so two of the seven rows are written.
    QCOMPARE(FileReader::read(_dir.filePath("top2.csv")).df->row_count(), int64_t(2));

    const StepPtr txt = step(StepType::SAVE, {{StepParam::CONN_CONF, local(_dir.filePath("x.txt"))}});
    const OPResult bad = m.run_step_list({txt})[0];
    QVERIFY2(bad.error && bad.msg.contains("Exporting to file type not implemented"), qPrintable(bad.msg));
    const StepPtr s3 = step(StepType::SAVE, {{StepParam::CONN_CONF, std::make_shared<S3ConnConf>()}});
    const OPResult node = m.run_step_list({s3})[0];
    QVERIFY2(node.error && node.msg.contains("needs a cloud node"), qPrintable(node.msg));
    // Neither failed save has replaced the record, which still points to the last export that
    // worked.
    QCOMPARE(m.ws()->export_data_step(), save);
}

// Runs the tests with a core application only, so they need no display. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCoreWsFile)
#include "test_core_ws_file.moc"
