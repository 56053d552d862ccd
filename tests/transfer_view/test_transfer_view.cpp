// File transfer tabs opened by the tab manager, against a local test node: a
// folder uploaded and downloaded again byte-exact with per-file progress; the
// quick upload of a worksheet, reopened as a worksheet on the node; the
// progress bars; the temporary upload file's name, the clean-up that deletes
// only files inside the temporary folder, refused ".." targets, and failed
// transfers that keep their sources and run no end steps.
#include "TabFixture.h"
#include "WhenModal.h"

#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/fast_upload/CloudNodeQuickUpload.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/DeletedTab.h"
#include "lumivorex/tab_deck/TabManager.h"
#include "lumivorex/transfer_view/FileTransferTab.h"
#include "lumivorex/transfer_view/FileTransferTabUI.h"
#include "lumivorex/transfer_view/ProgressDelegate.h"
#include "lumivorex/transfer_view/TransferThreads.h"
#include "lumivorex/tree_items/LVXFileTransferTreeModel.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <map>

using namespace lumivorexcore;

namespace {

// Fresh bytes in each run; the tests keep the array and compare the arrived file with it, so no
// fixed content is needed.
QByteArray random_bytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// False when a parent folder cannot be made, the file cannot be opened or fewer bytes are written.
// Zero bytes count as success, as empty.txt needs.
bool write_file(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A frame with one column "a" holding `value`.
DataFramePtr one_column(int64_t value)
{
    // One row only, so one_column(1) is the CSV text "a\n1\n" by which a test can tell two uploads
    // apart.
    return DataFrame::from_rows({"a"}, {"int64"}, {{CellValue(int64_t(value))}});
}

// The marker keeps a missing file apart from an empty one in a comparison.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// What a test asks for, turned into a definition by make_def(). The tests fill it by position, so
// a new field belongs at the end, with a default. A node stays null on a local side.
struct Request {
    ConnConfPtr source_conn_conf;
    CloudNodePtr source_node;
    ConnConfPtr target_conn_conf;
    CloudNodePtr target_node;
    QStringList sources;
    QString target_dir;
    std::optional<QString> cut;
    bool flags = false;     // start at once and close the tab after the upload
    bool open_after = true; // with `flags`: also open the upload as a worksheet
};

// The direction is not passed on: FileTransferDef works it out from the two configurations.
// `open_after` has an effect only together with `flags`; without `flags` the definition keeps its
// own defaults for all three end steps.
FileTransferDefPtr make_def(const Request& r)
{
    FileTransferDef::Args a;
    a.source_conn_conf = r.source_conn_conf;
    a.source_node = r.source_node;
    a.target_conn_conf = r.target_conn_conf;
    a.target_node = r.target_node;
    a.source_path_list = r.sources;
    a.target_dir_path = r.target_dir;
    a.source_path_to_cut = r.cut;
    if (r.flags) {
        a.auto_start_transfer = true;
        a.close_tab_after_upload = true;
        a.open_new_sheet_view_after_upload = r.open_after;
    }
    return std::make_shared<FileTransferDef>(a);
}

// Both ends on this computer, for tests about paths, deletion and failures that need no node.
Request local_to_local(const QStringList& sources, const QString& target_dir, const std::optional<QString>& cut)
{
    return Request{std::make_shared<LocalFileConnConf>(), nullptr, std::make_shared<LocalFileConnConf>(), nullptr,
                   sources, target_dir, cut};
}

} // namespace

// The node is made once for all tests, while init() and cleanup() build and take down the bench,
// the tab manager and the notice recorder around each test and each data row. Counters and
// recorded boxes therefore start from zero in every row, but files in the node's home and the
// temporary folder stay until a test removes them.
class TestTransferView : public QObject {
    Q_OBJECT

    QTemporaryDir node_home_dir;
    // The folder on disk behind the node's /home/ubuntu. Tests write and read here directly to
    // check what a transfer did on the node.
    QString node_home;
    std::shared_ptr<LocalTestCloudNode> node;
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<TabManager> deck;
    // Records the message boxes and gives the answers set with answer(), so no test waits for a
    // click. An empty `boxes` is how the tests show that nothing went wrong.
    std::unique_ptr<NoticeSeam> seam;
    // What the tab manager was asked to open from a node, and close.
    QStringList opened_from_node;
    int closes = 0;
    // The receiver of the connections a test makes. Destroying it ends them all at once, before
    // the objects they write to are gone.
    std::unique_ptr<QObject> context;

    // In the manager's tab order, so the newest is last. A closed tab's place in the list is taken
    // by a DeletedTab, which the cast leaves out, so closed transfers are not counted.
    std::vector<FileTransferTab*> transfer_tabs() const
    {
        std::vector<FileTransferTab*> out;
        for (Tab* tab : deck->tab_list())
            if (auto* t = dynamic_cast<FileTransferTab*>(tab))
                out.push_back(t);
        return out;
    }
    // Open worksheet tabs only, in tab order; the quick upload test waits for the second one to
    // appear here.
    std::vector<WSTab*> sheet_tabs() const
    {
        std::vector<WSTab*> out;
        for (Tab* tab : deck->tab_list())
            if (auto* t = dynamic_cast<WSTab*>(tab))
                out.push_back(t);
        return out;
    }
    // One line per box with title, text and details. Failed checks print it, and a reason that
    // stands only in the details can be searched for in it.
    QStringList box_texts() const
    {
        QStringList out;
        for (const NoticeRecord& r : seam->boxes)
            out << r.title + QStringLiteral(" | ") + r.text + QStringLiteral(" | ") + r.detailed_text;
        return out;
    }
    // The transfer tab the manager opened for the request, once its list is
    // shown (or its preparation failed).
    FileTransferTab* request(const Request& r)
    {
        // The count before the signal is compared with the one after it: the manager adds the tab
        // while the signal is being handled, and anything but exactly one more tab gives nullptr.
        const size_t before = transfer_tabs().size();
        bench->state->signals_->on_file_transfer_request(make_def(r));
        if (transfer_tabs().size() != before + 1)
            return nullptr;
        FileTransferTab* tab = transfer_tabs().back();
        // The list is prepared on a thread of its own. A null pointer counts as done, since the
        // thread object may already be gone when the condition is looked at.
        if (!QTest::qWaitFor([tab] { return !tab->start_getting_ready_thread || tab->start_getting_ready_thread->isFinished(); },
                             30000))
            return nullptr;
        // The thread's end is handled in this thread's event loop. Without this call the labels
        // and the button could still show the state before the list arrived.
        QCoreApplication::processEvents();
        return tab;
    }
    // Null while the view has no model of this type, for example when no list was shown.
    static LVXFileTransferTreeModel* model_of(FileTransferTab* tab)
    {
        return qobject_cast<LVXFileTransferTreeModel*>(tab->ui->file_transfer_tree_view->model());
    }
    // The transfer worker has ended and its finish handler has run.
    static bool transfer_ended(FileTransferTab* tab)
    {
        // A QPointer turns null when the thread object is deleted, and the wait reads only this
        // copy, because a tab with the close flag may close meanwhile. A thread that never started
        // also counts as ended, so call this only after the transfer was started.
        QPointer<StartTransferThread> thread = tab->start_transfer_thread;
        const bool ended = QTest::qWaitFor([&] { return !thread || thread->isFinished(); }, 60000);
        // A finished thread does not mean its finish handler has run. The short wait and the event
        // pass let the queued handlers set the button, the tab's state and the end steps before a
        // test looks at them.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        return ended;
    }
    static QString temp_folder() { return CoreDef::TEMP_FOLDER(); }

private slots:
    void initTestCase()
    {
        QVERIFY(node_home_dir.isValid());
        node_home = QFileInfo(node_home_dir.path()).canonicalFilePath();
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(node_home));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        node = std::make_shared<LocalTestCloudNode>();
        // init() hands this node to every bench as the current ready node, so it is marked ready
        // once here.
        node->set_ready(true);
        // The link case of the clean-up test creates its link directly in this folder and makes no
        // parent folders, so the folder must exist beforehand.
        QVERIFY(QDir().mkpath(temp_folder()));
    }

    void init()
    {
        // The recorder comes first so that a box shown while the bench or the tab manager is being
        // built is caught as well.
        seam = std::make_unique<NoticeSeam>();
        bench = std::make_unique<TabBench>();
        bench->state->cloud_manager->append_node(node);
        bench->state->set_current_ready_node(node);
        // The tab manager works on the bench's state through a plain pointer, so the bench is made
        // before it and destroyed after it.
        deck = std::make_unique<TabManager>(bench->state.get());
        opened_from_node.clear();
        closes = 0;
        context = std::make_unique<QObject>();
        // Recorded after the tab manager's own handlers.
        bench->state->signals_->connect_to_on_open_sheet_view_from_node(
            [this](const CloudNodePtr&, const QString& path, const QString&, bool) { opened_from_node << path; },
            context.get());
        // Counts requests to close the current tab, whether they come from a button or from the
        // end of a transfer.
        bench->state->signals_->connect_to_on_close_current_tab([this] { ++closes; }, context.get());
    }

    void cleanup()
    {
        // The recording ends first, so tabs closed here are no longer counted. Then the tabs and
        // their manager go while the state they use still exists, the jobs are stopped, and the
        // bench follows; the recorder stays to the end for late boxes.
        context.reset();
        deck->close_all_tabs();
        deck.reset();
        bench->stop_all_jobs();
        bench.reset();
        seam.reset();
    }

    // A folder goes to the node and comes back byte-exact; every file's
    // progress reaches its size; the tabs are named, iconed and labelled as
    // their direction says and stay open.
    void folder_round_trip_through_the_node_is_byte_exact()
    {
        QTemporaryDir src, back;
        const QString base = src.path() + "/data";
        // The sizes cover the package limits: two full packages and a rest, exactly one package, a
        // few bytes and none. The blank in "small name.csv" checks the renaming, the nested
        // folders the relative paths.
        const std::map<QString, QByteArray> files = {
            {"big.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE * 2 + 777))},
            {"sub/exact.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE))},
            {"sub/deeper/small name.csv", "a,b\n1,2\n"},
            {"empty.txt", QByteArray()},
        };
        qint64 total = 0;
        for (const auto& [rel, bytes] : files) {
            QVERIFY(write_file(base + "/" + rel, bytes));
            total += bytes.size();
        }

        // Up: local folder into /home/ubuntu/inbox on the node.
        FileTransferTab* up = request(Request{std::make_shared<LocalFileConnConf>(), nullptr,
                                              std::make_shared<NodeFileConnConf>("/home/ubuntu/inbox"), node,
                                              {base}, "/home/ubuntu/inbox", src.path()});
        QVERIFY(up);
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QCOMPARE(up->tab_name(), QStringLiteral("File Transfer"));
        QCOMPARE(up->state, TabState::READY);
        QCOMPARE(bench->win->tab_holder->currentWidget(), up->tab_widget.data());
        // QIcon has no comparison operator; equal cache keys mean that both are copies of the same
        // icon.
        QCOMPARE(up->icon()->cacheKey(), bench->state->icons->upload_icon().cacheKey());
        QVERIFY(up->ui->source_label->text().contains(base));
        // The local test node keeps the node home's files in its own home:
        // the target named is where the files go.
        QVERIFY2(up->ui->target_label->text().contains(node_home + "/inbox"), qPrintable(up->ui->target_label->text()));
        QCOMPARE(up->ui->total_files_label->text(), QString::number(files.size()));
        // The files add up to three packages and 785 bytes, which the label rounds to 3 MB. A
        // change of PACKAGE_SIZE changes this text too.
        QCOMPARE(up->ui->total_size_label->text(), QStringLiteral("3 MB"));
        QCOMPARE(up->ui->start_transfer_button->text(), QStringLiteral("Start Transfer"));
        QVERIFY(up->ui->start_transfer_button->isEnabled());
        LVXFileTransferTreeModel* model = model_of(up);
        QVERIFY(model);
        QCOMPARE(model->rowCount(), int(files.size()));
        QVERIFY(!model->all_completed());

        // Every report, as the tab receives them.
        std::map<QString, qint64> reported;
        std::map<QString, int> reports;
        // `context` lives in the test's thread, so the reports arrive there one after the other
        // and the two maps need no lock. They are complete only after transfer_ended() has
        // processed the events.
        QObject::connect(up->progress_relay.get(), &TransferProgressRelay::file_package_transferred, context.get(),
                         [&](const QString& path, qint64 length) {
                             reported[path] += length;
                             ++reports[path];
                         });
        // The finished transfer is announced once, for listings of its target.
        QList<FileTransferDefPtr> done;
        bench->state->signals_->connect_to_on_file_transfer_done(
            [&done](const FileTransferDefPtr& def) { done << def; }, context.get());
        up->ui->start_transfer_button->click();
        // The button is disabled within the click itself, so a second click cannot start the same
        // transfer again.
        QVERIFY(!up->ui->start_transfer_button->isEnabled());
        QVERIFY(transfer_ended(up));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QCOMPARE(done.size(), 1);
        // The announced definition is the tab's own object and not an equal copy, so a listener
        // can tell which transfer has ended.
        QCOMPARE(done.front(), up->file_transfer_def);
        QCOMPARE(up->ui->start_transfer_button->text(), QStringLiteral("File transfer completed - close tab"));
        QVERIFY(up->ui->start_transfer_button->isEnabled());
        QVERIFY(model->all_completed());
        for (const auto& [rel, bytes] : files) {
            const QString path = base + "/" + rel;
            // For empty.txt the entry is 0 with or without a report, so this holds for a file that
            // has no bytes to count.
            QCOMPARE(reported[path], qint64(bytes.size()));
            // The cut was the parent of "data", so that folder name is kept below inbox. "small
            // name.csv" is expected as "small_name.csv".
            QCOMPARE(read_file(node_home + "/inbox/data/" + QString(rel).replace(' ', '_')), bytes);
        }
        // Two full packages and the remaining 777 bytes give one report each.
        QCOMPARE(reports[base + "/big.bin"], 3);
        // This request set no flags, so the end of the transfer neither closes the tab nor opens a
        // worksheet.
        QCOMPARE(closes, 0);
        QVERIFY(opened_from_node.isEmpty());

        // Down: the node folder into a local folder, in a second tab.
        FileTransferTab* down = request(Request{std::make_shared<NodeFileConnConf>("/home/ubuntu/inbox/data/"), node,
                                                std::make_shared<LocalFileConnConf>(), nullptr,
                                                {"/home/ubuntu/inbox/data/"}, back.path(), "/home/ubuntu/inbox"});
        QVERIFY(down);
        // The first transfer tab is still open, so the second one gets a number in its name.
        QCOMPARE(down->tab_name(), QStringLiteral("File Transfer 2"));
        QCOMPARE(down->icon()->cacheKey(), bench->state->icons->download_icon().cacheKey());
        QCOMPARE(down->ui->total_files_label->text(), QString::number(files.size()));
        down->ui->start_transfer_button->click();
        QVERIFY(transfer_ended(down));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QVERIFY(model_of(down)->all_completed());
        for (const auto& [rel, bytes] : files)
            QCOMPARE(read_file(back.path() + "/data/" + QString(rel).replace(' ', '_')), bytes);

        // The completed button closes the tab it is on.
        QCOMPARE(bench->win->tab_holder->currentWidget(), down->tab_widget.data());
        // The same button that started the transfer now closes. The close request is for the
        // current tab, which is why the tab in front is checked just before.
        down->ui->start_transfer_button->click();
        QCOMPARE(closes, 1);
        QVERIFY(dynamic_cast<DeletedTab*>(deck->tab_list().back()));
    }

    // A file the target already holds is replaced only when the user says
    // so, up to the node and down from it: Replace, Keep Both (the copy gets
    // a free name beside it) or Skip (left as it is).
    void existing_files_ask_before_replacing_data()
    {
        // `at_target` is what the existing file holds afterwards, `beside` what the copy named
        // "(1)" holds; an empty `beside` means that no such copy may exist.
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("at_target");
        QTest::addColumn<QByteArray>("beside");
        // Three answers in each direction give six rows. Yes stands for Replace, Save for Keep
        // Both and No for Skip, since the box reports standard buttons.
        for (const bool up : {true, false}) {
            const char* way = up ? "upload" : "download";
            QTest::addRow("%s, replace", way) << up << int(QMessageBox::Yes) << QByteArray("new") << QByteArray();
            QTest::addRow("%s, keep both", way) << up << int(QMessageBox::Save) << QByteArray("old") << QByteArray("new");
            QTest::addRow("%s, skip", way) << up << int(QMessageBox::No) << QByteArray("old") << QByteArray();
        }
    }

    void existing_files_ask_before_replacing()
    {
        QFETCH(bool, upload);
        QFETCH(int, answer);
        QFETCH(QByteArray, at_target);
        QFETCH(QByteArray, beside);
        QTemporaryDir local;
        // A new folder in the node's home for each row, so a "(1)" copy from an earlier row cannot
        // take a name needed here. The node knows the same folder as /home/ubuntu/<its name>.
        QTemporaryDir node_dir(node_home + "/exists-XXXXXX");
        const QString node_folder = "/home/ubuntu/" + QFileInfo(node_dir.path()).fileName();
        const QString name = upload ? "note.txt" : "big.csv";
        // Both folders are on this disk, so the files are planted and read back directly in either
        // direction and only the request uses the node's paths.
        const QString source_dir = upload ? local.path() : node_dir.path();
        const QString target_dir = upload ? node_dir.path() : local.path();
        QVERIFY(write_file(source_dir + "/" + name, "new"));
        QVERIFY(write_file(target_dir + "/" + name, "old"));
        FileTransferTab* tab =
            upload ? request(Request{std::make_shared<LocalFileConnConf>(), nullptr,
                                     std::make_shared<NodeFileConnConf>(node_folder), node,
                                     {local.path() + "/" + name}, node_folder, local.path()})
                   : request(Request{std::make_shared<NodeFileConnConf>(node_folder + "/" + name), node,
                                     std::make_shared<LocalFileConnConf>(), nullptr, {node_folder + "/" + name},
                                     local.path(), node_folder});
        QVERIFY(tab);
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        // Set before the click, because the question comes up during the transfer and takes its
        // answer from the recorder.
        seam->answer(QMessageBox::StandardButton(answer));
        tab->ui->start_transfer_button->click();
        QVERIFY(transfer_ended(tab));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes[0].title, QStringLiteral("File already there"));
        // The target's folder as the tab labels it, and the file within it:
        // no path of the other form beside it.
        const QString question = seam->boxes[0].text;
        QVERIFY2(question.contains(tab->ui->target_label->text() + " already holds\n" + name + "\n"),
                 qPrintable(question));
        // On an upload the label shows the folder in the node's home on disk, on a download the
        // local folder. In either case the /home/ubuntu form must not turn up in the question.
        if (!tab->ui->target_label->text().contains(node_folder))
            QVERIFY2(!question.contains(node_folder), qPrintable(question));
        QCOMPARE(read_file(target_dir + "/" + name), at_target);
        // The number goes between the base name and the suffix: note.txt becomes "note (1).txt"
        // and big.csv becomes "big (1).csv".
        const QString kept = target_dir + "/" + QFileInfo(name).completeBaseName() + " (1)." + QFileInfo(name).suffix();
        QCOMPARE(QFileInfo::exists(kept), !beside.isEmpty());
        if (!beside.isEmpty())
            QCOMPARE(read_file(kept), beside);
        // The source is only read, whatever the answer; a transfer without the close flag deletes
        // nothing.
        QCOMPARE(read_file(source_dir + "/" + name), QByteArray("new"));
        // A skipped file counts as completed too. Otherwise a transfer with one skipped file would
        // never look finished.
        QVERIFY(model_of(tab)->all_completed());
    }

    // A request the tab cannot be made for is reported; nothing is added.
    void unusable_request_is_reported()
    {
        const size_t before = deck->tab_list().size();
        // A null definition is the simplest request no tab can be made for. The failure must end
        // in one error box with the cause in its details, and the list of tabs keeps its length.
        bench->state->signals_->on_file_transfer_request(nullptr);
        QCOMPARE(deck->tab_list().size(), before);
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes[0].kind, NoticeKind::Error);
        QVERIFY(seam->boxes[0].text.endsWith(QStringLiteral("Could not start file transfer request")));
        QVERIFY(!seam->boxes[0].detailed_text.isEmpty());
    }

    // Profile on a worksheet without a node uploads its current frame to the
    // node and reopens it there; the transfer tab closes and the temporary
    // file goes.
    void quick_upload_opens_the_uploaded_file_on_the_node()
    {
        QTemporaryDir dir;
        // The blank in the name carries through to the upload, where the node's file gets "_" in
        // its place.
        const QString csv = dir.filePath("q sales.csv");
        QByteArray text("region,units\n");
        for (int i = 0; i < 30; ++i)
            text += "r" + QByteArray::number(i % 3) + "," + QByteArray::number(i) + "\n";
        QVERIFY(write_file(csv, text));
        deck->_on_open_sheet_view(csv, QString(), false);
        QCOMPARE(sheet_tabs().size(), size_t(1));
        WSTab* sheet = sheet_tabs().front();
        // Profile works on the loaded frame, so the test waits until the tab is ready and its
        // loading thread is gone.
        QVERIFY(QTest::qWaitFor([&] { return sheet->state == TabState::READY && !sheet->load_thread; }, 30000));
        QVERIFY(!sheet->node);
        // The upload writes the frame and not the original file, so the expected text comes from
        // the same writer. It is taken now, as the state to compare with at the end.
        const QString expected_csv = FileWriter::to_csv_text(sheet->wsm->ws()->df());

        // The answer has to be there before on_profile(), which asks at once and goes on with the
        // upload only after Yes.
        seam->answer(QMessageBox::Yes);
        sheet->on_profile();
        QVERIFY(!seam->boxes.isEmpty());
        QCOMPARE(seam->boxes[0].title, QStringLiteral("Upload data needed"));
        QCOMPARE(seam->boxes[0].text, QStringLiteral("You need to upload the worksheet data to a cloud node for this "
                                                     "operation.\n\nWould you like to upload the data to a cloud "
                                                     "node?"));
        QCOMPARE(seam->boxes[0].default_button, QMessageBox::Yes);
        QCOMPARE(transfer_tabs().size(), size_t(1));
        FileTransferTab* tab = transfer_tabs().front();
        // The definition is held by a pointer of its own, since the tab closes itself when the
        // upload is done.
        const FileTransferDefPtr def = tab->file_transfer_def;
        // No events have been processed since on_profile(), so this is the tab before its
        // automatic start. The button is off because the user has nothing to start.
        QCOMPARE(tab->ui->start_transfer_button->text(), QStringLiteral("Starting file transfer"));
        QVERIFY(!tab->ui->start_transfer_button->isEnabled());
        QCOMPARE(def->file_transfer_type, FileTransferType::LOCAL_TO_NODE);
        QCOMPARE(def->target_node, CloudNodePtr(node));
        QVERIFY(!def->source_node);
        QCOMPARE(def->target_dir_path, QStringLiteral("/home/ubuntu/uploads"));
        QCOMPARE(def->source_path_list.size(), 1);
        const QString temp_file = def->source_path_list.front();
        // The deletion after the upload depends on this: a source outside the temporary folder
        // would be kept.
        QVERIFY(FileTransferTab::is_inside_temp_folder(temp_file));
        QCOMPARE(QFileInfo(temp_file).fileName(), sheet->tab_name() + ".csv");
        QCOMPARE(read_file(temp_file), expected_csv.toUtf8());

        // It starts by itself; once done the transfer tab is closed and the
        // file opens on the node under its uploaded name.
        QVERIFY(QTest::qWaitFor([&] { return sheet_tabs().size() == 2; }, 60000));
        // The question from the beginning is still the only box, so neither the transfer nor the
        // opening reported anything.
        QVERIFY2(seam->boxes.size() == 1, qPrintable(box_texts().join('\n')));
        QCOMPARE(closes, 1);
        // The order is now the first worksheet, the closed transfer tab and the worksheet on the
        // node, so the closed one is second from the end.
        QVERIFY(dynamic_cast<DeletedTab*>(deck->tab_list()[deck->tab_list().size() - 2]));
        // Built the way the upload names it: the tab's name with blanks turned into "_" and ".csv"
        // added, in the uploads folder. The worksheet must be opened under this name and not under
        // that of the temporary file.
        const QString node_path = "/home/ubuntu/uploads/" + QString(sheet->tab_name()).replace(' ', '_') + ".csv";
        QCOMPARE(opened_from_node, QStringList{node_path});
        QCOMPARE(read_file(node_home + "/uploads/" + QFileInfo(node_path).fileName()), expected_csv.toUtf8());
        WSTab* on_node = sheet_tabs().back();
        QCOMPARE(on_node->node, CloudNodePtr(node));
        QCOMPARE(bench->win->tab_holder->currentWidget(), on_node->tab_widget.data());
        QVERIFY(QTest::qWaitFor([&] { return on_node->state == TabState::READY && !on_node->load_thread; }, 60000));
        QCOMPARE(on_node->wsm->ws()->df()->row_count(), int64_t(30));
        QCOMPARE(FileWriter::to_csv_text(on_node->wsm->ws()->df()), expected_csv);
        // The file goes and so does the folder made for this one upload, while the temporary
        // folder itself stays for others.
        QVERIFY(!QFileInfo::exists(temp_file));
        QVERIFY(!QFileInfo::exists(QFileInfo(temp_file).path()));
        QVERIFY(QFileInfo::exists(temp_folder()));
        // The worksheet that asked stays as it was.
        QVERIFY(!sheet->node);
        QVERIFY(sheet->tab_widget);
    }

    // Without a ready node the quick upload offers a launch and writes nothing.
    void quick_upload_without_a_node_offers_a_launch()
    {
        bench->state->set_current_ready_node(nullptr);
        int launches = 0;
        bench->state->signals_->connect_to_on_create_new_node([&launches] { ++launches; }, context.get());
        auto df = one_column(1);
        MsgBox box;
        // What the launch opens (the cloud setup) is closed by the test.
        QString opened;
        // Registered before the question is asked, because a modal dialog blocks the test until it
        // is closed. It notes the class of the dialog and dismisses it.
        when_modal<QDialog>([&opened](QDialog* d) {
            opened = QString::fromLatin1(d->metaObject()->className());
            d->reject();
        });
        // No comes first and must launch nothing, then Yes must launch once, so the counter ends
        // at exactly 1 after both rounds.
        for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
            seam->answer(answer);
            CloudNodeQuickUpload(bench->state.get(), std::make_shared<InMemoryConnConf>(df), nullptr, &box)
                .ask_for_cloud_node();
        }
        // The two questions; what the launch shows afterwards is the node console's.
        QVERIFY(seam->boxes.size() >= 2);
        for (int i : {0, 1}) {
            QCOMPARE(seam->boxes[i].title, QStringLiteral("Cloud node needed"));
            QCOMPARE(seam->boxes[i].text, QStringLiteral("You need a cloud node for this operation.\n\nWould you like "
                                                         "to launch new cloud node?"));
        }
        QCOMPARE(launches, 1);
        QCOMPARE(opened, QStringLiteral("SettingsDialog"));
        QVERIFY(transfer_tabs().empty());
    }

    // The temporary file's name: nothing in the tab name can leave the
    // upload's own folder or hide the file.
    void upload_file_names_data()
    {
        QTest::addColumn<QString>("tab_name");
        QTest::addColumn<QString>("file_name");
        QTest::newRow("blank kept") << "Sheet 2" << "Sheet 2.csv";
        QTest::newRow("dots inside kept") << "sales.2024 (v2)" << "sales.2024 (v2).csv";
        // Dots are replaced only at the start of the name: the first ".." gives "__", each slash
        // gives "_", and the second ".." stays because it is no longer a path part. That makes
        // "___.._etc_passwd.csv".
        QTest::newRow("parent folders") << "../../etc/passwd" << "___.._etc_passwd.csv";
        QTest::newRow("only dots") << ".." << "__.csv";
        QTest::newRow("hidden") << ".profile" << "_profile.csv";
        // The colon and both backslashes become "_" on every platform, so "C:\x\y" gives "C__x_y".
        QTest::newRow("windows path") << "C:\\x\\y" << "C__x_y.csv";
        QTest::newRow("line break") << "a\nb" << "a_b.csv";
        // An empty name would leave only ".csv", a hidden file, so a default base name is used.
        QTest::newRow("empty") << "" << "Sheet.csv";
        QTest::newRow("accents") << QString::fromUtf8("Ventes été") << QString::fromUtf8("Ventes été.csv");
    }
    void upload_file_names()
    {
        QFETCH(QString, tab_name);
        QFETCH(QString, file_name);
        QCOMPARE(CloudNodeQuickUpload::upload_file_name(tab_name), file_name);
    }

    // Two uploads of worksheets with the same name get files of their own,
    // each in its own folder under the temporary folder, each landing under
    // the plain name on the node.
    void uploads_of_the_same_name_do_not_share_a_file()
    {
        QList<FileTransferDefPtr> defs;
        QObject local;
        // The tab manager is not asked here: only the requests are caught.
        deck.reset();
        // `local` is declared after `defs` and so destroyed before it, which ends the connection
        // while the list it fills still exists.
        bench->state->signals_->connect_to_on_file_transfer_request(
            [&defs](const FileTransferDefPtr& def) { defs << def; }, &local);
        MsgBox box;
        // The values 1 and 2 make the two files differ in content, so a shared or overwritten file
        // would show below.
        for (const int value : {1, 2}) {
            auto wsm = std::make_shared<WorksheetManager>();
            wsm->set_tab_name(QStringLiteral("../same"));
            CloudNodeQuickUpload(bench->state.get(), std::make_shared<InMemoryConnConf>(one_column(value)), wsm, &box)
                .upload_data_to_cloud_node();
        }
        QCOMPARE(defs.size(), 2);
        const QString a = defs[0]->source_path_list.front();
        const QString b = defs[1]->source_path_list.front();
        // The tab names are equal, so the paths can differ only by the folder made for each
        // upload.
        QVERIFY(a != b);
        QCOMPARE(read_file(a), QByteArray("a\n1\n"));
        QCOMPARE(read_file(b), QByteArray("a\n2\n"));
        for (const FileTransferDefPtr& def : defs) {
            const QString path = def->source_path_list.front();
            QVERIFY(FileTransferTab::is_inside_temp_folder(path));
            const QFileInfo folder(QFileInfo(path).path());
            QVERIFY(folder.fileName().startsWith("upload-"));
            // Canonical paths are compared because the temporary folder may itself be reached
            // through a link.
            QCOMPARE(QFileInfo(folder.path()).canonicalFilePath(), QFileInfo(temp_folder()).canonicalFilePath());
            // With the upload's own folder cut, only the file name is left for the target and the
            // random folder name never reaches the node. "../same" has become "___same.csv": two
            // dots and one slash, each replaced.
            QCOMPARE(def->source_path_to_cut, std::optional<QString>(QFileInfo(path).path()));
            QCOMPARE(FileTransferTab::_generate_path_for_target(def->target_dir_path, path, def->source_path_to_cut),
                     QStringLiteral("/home/ubuntu/uploads/___same.csv"));
            QVERIFY(def->is_auto_start_transfer() && def->is_close_tab_after_upload()
                    && def->is_open_new_sheet_view_after_upload());
            // No transfer runs in this test, so nobody else deletes these folders.
            QVERIFY(QDir(QFileInfo(path).path()).removeRecursively());
        }
        // A configuration of another kind writes nothing.
        auto wsm = std::make_shared<WorksheetManager>();
        // Only data held in memory can be written out here. The node file configuration must throw
        // before a request is sent, and the count of two below confirms it.
        QVERIFY_EXCEPTION_THROWN(CloudNodeQuickUpload(bench->state.get(), std::make_shared<NodeFileConnConf>("x.csv"),
                                                      wsm, &box)
                                     .upload_data_to_cloud_node(),
                                 LVXException);
        QCOMPARE(defs.size(), 2);
        // cleanup() closes the tabs through `deck` without checking the pointer, so there must be
        // a manager again.
        deck = std::make_unique<TabManager>(bench->state.get());
    }

    // After a successful close-after-upload transfer only a source whose real
    // location is inside the temporary folder is deleted.
    void clean_up_deletes_only_inside_the_temporary_folder_data()
    {
        // `deleted` is what must have happened to the source after a successful transfer. The copy
        // itself has to arrive in every row.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("inside") << "inside" << true;
        QTest::newRow("dot dot out of it") << "dotdot" << false;
        QTest::newRow("sibling with the same prefix") << "sibling" << false;
        QTest::newRow("link inside to a file outside") << "link" << false;
    }
    void clean_up_deletes_only_inside_the_temporary_folder()
    {
        QFETCH(QString, kind);
        QFETCH(bool, deleted);
        QTemporaryDir outside, target;
        const QString temp = temp_folder();
        // "<temp>/../victim.csv" begins with the temporary folder's path as text but lies beside
        // it, so a comparison of the text alone would delete it.
        const QString victim = QFileInfo(temp).path() + "/victim.csv"; // beside the temporary folder
        // "<temp>-other" begins with the same characters but is another folder; a prefix test
        // without the separator would take it for inside.
        const QString sibling = temp + "-other/x.csv";
        const QString outside_file = outside.filePath("kept.csv");
        QString source;
        if (kind == "inside") {
            source = temp + "/upload-test/a.csv";
        } else if (kind == "dotdot") {
            source = temp + "/../victim.csv";
        } else if (kind == "sibling") {
            source = sibling;
        } else {
            QVERIFY(write_file(outside_file, "x\n1\n"));
            source = temp + "/link.csv";
            // A link left over from an earlier run would make QFile::link() fail, since it does
            // not overwrite.
            QFile::remove(source);
            QVERIFY(QFile::link(outside_file, source));
        }
        if (kind != "link")
            QVERIFY(write_file(kind == "dotdot" ? victim : source, "x\n1\n"));
        // The source's own folder is cut, so only the file name goes to the target. In the
        // "dotdot" row the ".." is in the part cut off, so the transfer is accepted and the
        // clean-up is what gets tested.
        Request r = local_to_local({source}, target.path(), QFileInfo(source).path());
        // The deletion belongs to the close-after-upload steps; without the flag no source would
        // be touched and the rows would prove nothing.
        r.flags = true;
        r.open_after = false; // a local target: nothing to open on a node
        FileTransferTab* tab = request(r);
        QVERIFY(tab);
        QVERIFY(transfer_ended(tab));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QCOMPARE(closes, 1);
        QCOMPARE(read_file(target.filePath(QFileInfo(source).fileName())), QByteArray("x\n1\n"));
        // QFileInfo::exists() follows links, so in the "link" row this is true only while both the
        // link and the file behind it are there.
        QCOMPARE(!QFileInfo::exists(source), deleted);
        if (kind == "link")
            QVERIFY(QFileInfo::exists(outside_file));
        // The upload's folder is empty once its file is gone and must be removed with it.
        if (kind == "inside")
            QVERIFY(!QFileInfo::exists(temp + "/upload-test"));
        // These paths are not in a QTemporaryDir, so they are removed by hand; removing one that
        // does not exist does no harm.
        QFile::remove(victim);
        QFile::remove(source);
        QDir(temp + "-other").removeRecursively();
    }

    // A target path with a ".." part is refused before anything is copied.
    void dot_dot_targets_are_refused_data()
    {
        QTest::addColumn<QString>("source_rel");
        QTest::addColumn<QString>("cut_rel");
        QTest::addColumn<QString>("target_rel");
        // With src/sub cut, "/../../outside.csv" is left, and from dst it climbs to the parent of
        // the test's root. In the next row the target folder itself holds the "..", and
        // dst/../escape would be made in the root.
        QTest::newRow("source climbs out") << "src/sub/../../outside.csv" << "src/sub" << "dst";
        QTest::newRow("target folder climbs out") << "src/a.csv" << "src" << "dst/../escape";
    }
    void dot_dot_targets_are_refused()
    {
        QFETCH(QString, source_rel);
        QFETCH(QString, cut_rel);
        QFETCH(QString, target_rel);
        QTemporaryDir root;
        QVERIFY(write_file(root.filePath("src/a.csv"), "a\n"));
        QVERIFY(write_file(root.filePath("src/sub/b.csv"), "b\n"));
        QVERIFY(write_file(root.filePath("outside.csv"), "o\n"));
        QVERIFY(QDir().mkpath(root.filePath("dst")));
        Request r = local_to_local({root.filePath(source_rel)}, root.filePath(target_rel), root.filePath(cut_rel));
        // The request would start by itself, so a check made only on the button's click would come
        // too late; the refusal has to stop the automatic start.
        r.flags = true;
        FileTransferTab* tab = request(r);
        QVERIFY(tab);
        // The refusal comes from the preparation thread and is shown through the event loop, so
        // the box is waited for and not expected at once.
        QTRY_COMPARE_WITH_TIMEOUT(seam->boxes.size(), 1, 10000);
        QCOMPARE(seam->boxes[0].kind, NoticeKind::Error);
        QVERIFY2(seam->boxes[0].text.contains("File transfer is not ready") && seam->boxes[0].text.contains(".."),
                 qPrintable(box_texts().join('\n')));
        QCOMPARE(tab->state, TabState::ERROR);
        // No transfer thread was ever made, so the refusal came before any copying and not halfway
        // through.
        QVERIFY(!tab->start_transfer_thread);
        QCOMPARE(tab->ui->start_transfer_button->text(), QStringLiteral("File transfer is not ready - close tab"));
        // The close flag is for successful uploads only; the tab has to stay so that the user can
        // read what happened.
        QCOMPARE(closes, 0);
        QVERIFY(opened_from_node.isEmpty());
        // Nothing written anywhere outside the sources.
        QCOMPARE(QDir(root.filePath("dst")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // The two places the rows would reach: escape beside dst, and outside.csv beside the root
        // folder.
        QVERIFY(!QFileInfo::exists(root.filePath("escape")));
        QVERIFY(!QFileInfo::exists(QFileInfo(root.path()).path() + "/outside.csv"));
        // Its button closes the tab.
        tab->ui->start_transfer_button->click();
        QCOMPARE(closes, 1);
    }

    // A transfer that fails is reported, its tab stays open in ERROR, and
    // neither the close, the worksheet nor the deletion of its temporary
    // source happens.
    void failed_transfer_keeps_its_sources_data()
    {
        // `reason` is a part of the message that must appear in the box's title, text or details,
        // so each row fails for its own cause and not for some other one.
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("reason");
        QTest::newRow("upload without a target node") << "no node" << "names no cloud node";
        QTest::newRow("target folder is a file") << "file target" << "Cannot create the folder";
    }
    void failed_transfer_keeps_its_sources()
    {
        QFETCH(QString, cause);
        QFETCH(QString, reason);
        QTemporaryDir root;
        // Placed inside the temporary folder on purpose: after a success this file would be
        // deleted, so its survival shows that the failure prevented it.
        const QString source = temp_folder() + "/upload-failing/f.csv";
        QVERIFY(write_file(source, "f\n1\n"));
        Request r;
        if (cause == "no node") {
            // A node configuration without a node can still be prepared, since only the local
            // source is listed. The lack is noticed when the transfer runs.
            r = Request{std::make_shared<LocalFileConnConf>(source), nullptr,
                        std::make_shared<NodeFileConnConf>("/home/ubuntu/uploads"), nullptr,
                        {source}, "/home/ubuntu/uploads", QFileInfo(source).path()};
        } else {
            // "blocker" is a plain file, so no folder can be made below it, whatever the rights of
            // the user who runs the test.
            QVERIFY(write_file(root.filePath("blocker"), "not a folder"));
            r = local_to_local({source}, root.filePath("blocker/in"), QFileInfo(source).path());
        }
        r.flags = true;
        FileTransferTab* tab = request(r);
        QVERIFY(tab);
        QVERIFY(transfer_ended(tab));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes[0].kind, NoticeKind::Error);
        QVERIFY2(seam->boxes[0].text.contains("File transfer failed. The sources were kept.")
                     && box_texts()[0].contains(reason),
                 qPrintable(box_texts().join('\n')));
        QCOMPARE(tab->state, TabState::ERROR);
        QCOMPARE(tab->ui->start_transfer_button->text(), QStringLiteral("File transfer failed - close tab"));
        QVERIFY(tab->ui->start_transfer_button->isEnabled());
        QCOMPARE(closes, 0);
        QVERIFY(opened_from_node.isEmpty());
        QVERIFY(sheet_tabs().empty());
        // The failed tab is still the one in front, so its button would close the right tab.
        QCOMPARE(bench->win->tab_holder->currentWidget(), tab->tab_widget.data());
        QCOMPARE(read_file(source), QByteArray("f\n1\n"));
        // The failure left the source in place, so the test removes its folder itself.
        QVERIFY(QDir(QFileInfo(source).path()).removeRecursively());
    }

    // Progress cells: nothing for 0 or less, a bar of the whole percentage
    // otherwise, above 100 as it is.
    void progress_cells_data()
    {
        QTest::addColumn<QVariant>("value");
        // The percentage drawn in the bar. -1 stands for every value that must leave the cell
        // untouched, be it zero, negative or cut to zero.
        QTest::addColumn<int>("painted"); // -1: nothing
        QTest::newRow("not started") << QVariant(0.0) << -1;
        QTest::newRow("negative") << QVariant(-3) << -1;
        // The fraction is dropped and not rounded: 45.9 gives 45 and 99.99 gives 99, so 100 never
        // shows before a file is complete.
        QTest::newRow("cut toward zero") << QVariant(45.9) << 45;
        QTest::newRow("almost done") << QVariant(99.99) << 99;
        QTest::newRow("empty file") << QVariant(100) << 100;
        QTest::newRow("counted past its size") << QVariant(105.2) << 105;
        // 0.7 is cut to 0 and is then treated like a file not started, so the bar appears from 1
        // percent on.
        QTest::newRow("below one") << QVariant(0.7) << -1;
    }
    void progress_cells()
    {
        QFETCH(QVariant, value);
        QFETCH(int, painted);
        const std::optional<int> p = ProgressDelegate::painted_percentage(value);
        QVERIFY(p);
        // Zero and negative results are folded into -1 to match the column: -3 and the 0 made from
        // 0.7 both become -1.
        QCOMPARE(*p > 0 ? *p : -1, painted);

        QStandardItemModel model(1, 1);
        model.setData(model.index(0, 0), value);
        ProgressDelegate delegate;
        QImage image(200, 24, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.state |= QStyle::State_Selected; // a selected cell still shows nothing at 0
        {
            // The inner scope ends the painter before the image is read, since an image should not
            // be used while a painter is still active on it.
            QPainter painter(&image);
            delegate.paint(&painter, option, model.index(0, 0));
        }
        QImage blank(image.size(), image.format());
        blank.fill(Qt::white);
        // The cell must be untouched exactly when nothing is expected: a bar in a "nothing" row
        // fails as much as a missing bar in the others.
        QCOMPARE(image == blank, painted < 0);
    }

    // The page: the grid rows and the button under the values, the tree
    // below, the delegate on the percentage column only.
    void transfer_page_layout()
    {
        Request r = local_to_local({QDir::tempPath()}, QDir::tempPath(), std::nullopt);
        // The tab is made directly and not through a request, so the page can be looked at as
        // built, before any list is shown.
        auto tab = Tab::create<FileTransferTab>(500, "File Transfer", bench->state.get(), make_def(r), TabState::READY);
        FileTransferTabUI* ui = tab->ui;
        QCOMPARE(ui->parent.data(), tab->tab_widget.data());
        QCOMPARE(tab->tab_widget->layout(), static_cast<QLayout*>(ui->main_vertical_layout));
        // The layout belongs to the tab's widget. The UI object only holds the pointers to the
        // parts and has no layout of its own.
        QVERIFY(!ui->layout());
        // Widget, row, column and label text. The button sits in column 1, under the values and
        // not under the headers.
        const std::vector<std::tuple<QWidget*, int, int, QString>> cells = {
            {ui->source_header_label, 1, 0, "Source:"},        {ui->target_header_label, 6, 0, "Target:"},
            {ui->total_files_header_label, 8, 0, "Total Files:"}, {ui->total_size_header_label, 9, 0, "Total Size:"},
            {ui->start_transfer_button, 10, 1, "Start Transfer"}, {ui->total_files_label, 8, 1, ""},
        };
        for (const auto& [w, row, column, text] : cells) {
            int r0, c0, rs, cs;
            // The grid is asked for the position of each widget, so a row inserted above these
            // moves them and shows up here.
            ui->gridLayout->getItemPosition(ui->gridLayout->indexOf(w), &r0, &c0, &rs, &cs);
            QCOMPARE(r0, row);
            QCOMPARE(c0, column);
            QCOMPARE(w->parent(), static_cast<QObject*>(tab->tab_widget.data()));
            if (auto* label = qobject_cast<QLabel*>(w))
                QCOMPARE(label->text(), text);
        }
        // Nothing has been listed yet, so there is nothing that could be started.
        QVERIFY(!ui->start_transfer_button->isEnabled());
        // A delegate for the whole view would draw bars in the name column as well, so column 0 is
        // checked for having none.
        QVERIFY(dynamic_cast<ProgressDelegate*>(
            ui->file_transfer_tree_view->itemDelegateForColumn(LVXFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE)));
        QVERIFY(!dynamic_cast<ProgressDelegate*>(ui->file_transfer_tree_view->itemDelegateForColumn(0)));
        QCOMPARE(ui->source_label->minimumWidth(), 300);
        QCOMPARE(ui->gridLayout->horizontalSpacing(), 50);
        // The test made this tab without the tab manager, so it also takes it down itself.
        tab->delete_();
    }
};

// The tabs, dialogs and painted cells need a full QApplication, unlike the transfer tests that run
// without widgets.
QTEST_MAIN(TestTransferView)
#include "test_transfer_view.moc"
