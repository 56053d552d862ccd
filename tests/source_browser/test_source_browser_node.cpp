// The Explore tab with node files on a node agent on loopback: the explorer's
// worker cache, listings and previews (and answers that come too late), new
// folders, deletions with their refusals, copy / paste, upload and download
// requests, scripts with the super-user question, installers and the outcome
// of overlapping script jobs.
#include "ExploreFixture.h"

#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/node_disk_source/NodeFileExplorer.h"
#include "lumivorex/source_contract/ExplorerThreads.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/source_preview/PreviewWidget.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/transfer/FileTransferDef.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// Creates missing parent folders, so a caller can name a path such as home + "/data/sub/b.csv"
// before anything exists. A file that can't be opened ends the whole test program through qFatal,
// so callers get no result to check.
void write_file(const QString& path, const QByteArray& bytes, QFile::Permissions perms = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    f.close();
    // The default {} holds no permission flags and tests as false, so a plain call leaves the file
    // with whatever the system gave it on creation.
    if (perms)
        QFile::setPermissions(path, perms);
}

// One stored cloud user (the S3 and cloud features need one; a node's files
// do not).
void set_one_cloud_user()
{
    // This is process-wide configuration, not part of a bench. A test that sets another list has
    // to call this function before it ends, or the tests after it run with the changed accounts.
    core_conf_glbl().set_cloud_config_list({CloudConf(CloudConf::Args{
        QStringLiteral("aws"), QStringLiteral("eu-west-1"), QStringLiteral("123456789012"), QStringLiteral("u"),
        QStringLiteral("AKIAX"), QStringLiteral("s"), QString(), QString(), QString()})
                                                .to_conf_dict()});
}

} // namespace

// Qt Test runs the slots in declaration order on this one object, so the temporary home, the node
// and the global configuration carry over from test to test. Each test opens its own bench, but
// files it adds to the home stay visible to later tests until they are removed.
class TestSourceBrowserNode : public QObject {
    Q_OBJECT

    QTemporaryDir _home_dir;
    // Set in initTestCase to the canonical path, with symbolic links resolved, because tree keys
    // are compared as text. It has no trailing slash, while a folder's key ends in one: home +
    // "/data/" is a folder and home + "/data/a.csv" a file.
    QString home;
    // Kept apart from the node's home, so the local file can't turn up in a listing of the node.
    QTemporaryDir _local_dir;
    QString local_csv; // 173 rows on this machine
    // One node shared by all tests. Results are compared with this pointer itself, so a copy of
    // the node with equal fields would not pass.
    CloudNodePtr node;

    // An Explore tab on the node-file kind with the node chosen and its root listed.
    std::unique_ptr<ExploreBench> open_bench()
    {
        // Failures come back as a null pointer because QVERIFY returns without a value and so
        // can't be used in a function that returns one. Callers must check the result before using
        // it.
        auto b = std::make_unique<ExploreBench>();
        b->state()->cloud_manager->append_node(node);
        // The node is made current before the node-file kind is chosen, so that the choice already
        // has a node to list.
        b->state()->set_current_ready_node(node);
        if (!b->choose(LVXConn::NODE_FILE))
            return nullptr;
        // Listing runs in the background, so the model may still be null here. The row for /data/,
        // which initTestCase created, serves as proof that the root listing has arrived.
        if (!QTest::qWaitFor([&] { return b->model() && b->row_of(home + "/data/").isValid(); }, 20000))
            return nullptr;
        return b;
    }

    bool expand(ExploreBench& b, const QString& key)
    {
        // The key must belong to a row already in the tree, so nested folders are opened from the
        // outside in: /data/ before /data/sub/.
        b.tree()->expand(b.row_of(key));
        return QTest::qWaitFor(
            [&] {
                // The row is looked up again at each poll instead of being kept, since an index
                // taken before the listing arrives may no longer be valid once the model has
                // changed.
                const auto e = LVXDirectoryTreeModel::element_at(b.row_of(key));
                return e && e->children_loaded;
            },
            20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home_dir.isValid());
        home = QFileInfo(_home_dir.path()).canonicalFilePath();
        // Both variables are set before the node is made and before any bench opens, so that
        // whatever is started later inherits them.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        // The header plus the rows 0,0 to 39,78 make 40 data rows, the number that the preview and
        // total-rows test expects.
        QByteArray csv("k,v\n");
        for (int i = 0; i < 40; ++i)
            csv += QByteArray::number(i) + "," + QByteArray::number(i * 2) + "\n";
        write_file(home + "/data/a.csv", csv);
        write_file(home + "/data/sub/b.csv", "x\n1\n");
        // The generated files hold 40, 173 and 1461 data rows. As the counts differ, a row count
        // or sample size shows which file it was taken from.
        QByteArray big("n\n");
        for (int i = 0; i < 1461; ++i)
            big += QByteArray::number(i) + "\n";
        write_file(home + "/data/big.csv", big);
        QByteArray small("n\n");
        for (int i = 0; i < 173; ++i)
            small += QByteArray::number(i) + "\n";
        local_csv = QFileInfo(_local_dir.path()).canonicalFilePath() + "/local.csv";
        write_file(local_csv, small);
        // The two exit codes drive the script test: 0 must end without an error box, 3 must
        // produce one.
        write_file(home + "/tools/ok.sh", "#!/bin/bash\nexit 0\n");
        write_file(home + "/tools/fail.sh", "#!/bin/bash\nexit 3\n");
        node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        set_one_cloud_user();
    }

    void worker_cache_reuses_an_open_connection_and_replaces_a_closed_one()
    {
        auto b = open_bench();
        QVERIFY(b);
        IExploreConnections* explorer = b->tab()->active_conn_explorer();
        // The argument false asks for the client quietly; the last part of this test checks that
        // no box appears when there is no node.
        const WebSocketClientPtr first = explorer->get_explore_webs_client(false);
        QVERIFY(first);
        QVERIFY(first->connected());
        // Pointer equality is the point here: a second call must hand back the open connection,
        // not start another worker that merely works as well.
        QCOMPARE(explorer->get_explore_webs_client(false), first);
        first->close();
        // Closing the first client leaves a dead entry in the cache. The next call must notice
        // this and connect again instead of returning the closed client.
        const WebSocketClientPtr second = explorer->get_explore_webs_client(false);
        QVERIFY(second && second != first);
        // Replacing has two sides: the old worker's id must leave the node's list, and the cache
        // must still have one entry, so the new client took the old one's place and was not added
        // beside it.
        QVERIFY(!node->worker_id_list().contains(QString::number(first->worker_id())));
        QCOMPARE(explorer->node_instance_id_webs_client_dict.size(), size_t(1));
        // Without a node: no client and, asked quietly, no box.
        b->state()->set_current_ready_node(nullptr);
        const int boxes = b->seam.boxes.size();
        QVERIFY(!explorer->get_explore_webs_client(false));
        QCOMPARE(b->seam.boxes.size(), boxes);
        b->state()->set_current_ready_node(node);
    }

    void listing_preview_and_total_rows()
    {
        auto b = open_bench();
        QVERIFY(b);
        // The root listing brings in the folder's row without its children; they are fetched only
        // when the row is expanded.
        QVERIFY(LVXDirectoryTreeModel::element_at(b->row_of(home + "/data/"))->needs_load());
        QVERIFY(expand(*b, home + "/data/"));
        QVERIFY(b->row_of(home + "/data/sub/").isValid());
        QVERIFY(b->click(home + "/data/a.csv"));
        PreviewManager* preview = b->tab()->preview_manager.get();
        // A click only starts the preview. The widget and its data frame may both be missing until
        // the answer arrives, so both are tested at each poll.
        QVERIFY(QTest::qWaitFor([&] { return preview->widget && preview->widget->df; }, 20000));
        QCOMPARE(preview->widget->df->row_count(), int64_t(40));
        // The total is shown in column 3 of the file's own row. It may reach the tree later than
        // the preview does, hence a second wait.
        const QModelIndex row = b->row_of(home + "/data/a.csv");
        QVERIFY(QTest::qWaitFor(
            [&] { return b->model()->data(b->model()->index(row.row(), 3, row.parent())).toString() == "40"; },
            5000));
        // Double-click: a node data file loads with every row on this node.
        b->state()->signals_->on_quick_load();
        QCOMPARE(b->answers.size(), size_t(1));
        QCOMPARE(b->answers[0].second->node, node);
        QVERIFY(std::dynamic_pointer_cast<NodeFileConnConf>(b->answers[0].second->conn_conf));
        // Background jobs are brought to an end before the bench and the objects they use are
        // destroyed.
        QVERIFY(b->bench->wait_all_jobs());
    }

    // What OK answers for a node file typed in the key line (Return, no
    // preview), after `before` has previewed some other item; `strip_rows`
    // first sets the strip of the last preview to that many Top rows.
    ExploreResultPtr typed_node_load(const QString& before, const QString& typed, int strip_rows = 0)
    {
        // Qt Test runs only void slots without parameters, so this helper is not taken for a test
        // although it stands among the slots. A null result means that a step on the way failed or
        // that OK did not give exactly one answer.
        auto b = open_bench();
        if (!b)
            return nullptr;
        PreviewManager* preview = b->tab()->preview_manager.get();
        // True once the data frame is there and sampling settings can be read from the preview.
        // Waiting for the data alone could let the load start before there are settings that might
        // wrongly be carried over.
        auto previewed = [&] { return preview->widget && preview->widget->df && preview->get_selected_sampling_settings(); };
        // Any value of `before` other than the two tested here, such as "nothing", previews no
        // item and goes straight to the load.
        if (before == "local file") {
            if (!b->choose(LVXConn::LOCAL_FILE) || !b->listings_done())
                return nullptr;
            b->tab()->selected_key_line_edit->setText(local_csv);
            QTest::keyClick(b->tab()->selected_key_line_edit, Qt::Key_Return);
            // The count of 173 confirms that the preview is of the local file. Without it a case
            // could pass with no foreign sampling present to leak into the node load.
            if (!b->listings_done() || !QTest::qWaitFor(previewed, 20000)
                || preview->widget->df->row_count() != 173)
                return nullptr;
            // Changing the kind lists the node again, so the root has to be waited for just as in
            // open_bench.
            if (!b->choose(LVXConn::NODE_FILE)
                || !QTest::qWaitFor([&] { return b->model() && b->row_of(home + "/data/").isValid(); }, 20000))
                return nullptr;
        } else if (before == "node file") {
            if (!expand(*b, home + "/data/") || !b->click(home + "/data/a.csv") || !QTest::qWaitFor(previewed, 20000))
                return nullptr;
        }
        // The strip still belongs to the last previewed item, as the new key has not been typed
        // yet. These rows are therefore what a wrong load would pick up.
        if (strip_rows > 0) {
            QLineEdit* rows = preview->sampling_settings_widget->findChild<QLineEdit*>("read_rows_app_line_edit");
            QComboBox* technique = preview->sampling_settings_widget->findChild<QComboBox*>("sampling_technique_combobox");
            if (!rows || !technique)
                return nullptr;
            technique->setCurrentText(QStringLiteral("Top"));
            rows->setText(QString::number(strip_rows));
        }
        // An empty `typed` leaves the selection alone, so OK loads the item that was just
        // previewed.
        if (!typed.isEmpty()) {
            b->tab()->selected_key_line_edit->setText(typed);
            QTest::keyClick(b->tab()->selected_key_line_edit, Qt::Key_Return);
        }
        QTest::mouseClick(b->tab()->button_box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        b->bench->wait_all_jobs();
        return b->answers.size() == 1 ? b->answers[0].second : nullptr;
    }

    // A load reads with the sampling of the item it loads: its own preview's,
    // or the defaults when it was not previewed, never the sampling of an
    // item previewed before it (a local file of 173 rows read as "Top 173").
    void a_load_takes_only_its_own_previews_sampling_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("strip_rows");
        QTest::addColumn<int>("expected_rows"); // 0: the defaults
        QTest::newRow("a local file previewed, a node file typed") << "local file" << home + "/data/big.csv" << 0 << 0;
        QTest::newRow("a local file set to 7 rows, a node file typed") << "local file" << home + "/data/big.csv" << 7 << 0;
        QTest::newRow("one node file previewed, another typed") << "node file" << home + "/data/big.csv" << 7 << 0;
        // The one row where the strip must count: a.csv is previewed, its strip is set to Top 7,
        // and no other key is typed. OK then has to load a.csv with 7 of its 40 rows.
        QTest::newRow("the node file previewed and loaded") << "node file" << QString() << 7 << 7;
    }

    void a_load_takes_only_its_own_previews_sampling()
    {
        QFETCH(QString, before);
        QFETCH(QString, typed);
        QFETCH(int, strip_rows);
        QFETCH(int, expected_rows);
        // A load with no preview before it supplies the defaults to compare with. Taking them from
        // a real load keeps their values out of this test, so a change of the defaults does not
        // break it.
        const ExploreResultPtr plain = typed_node_load("nothing", home + "/data/big.csv");
        QVERIFY(plain);
        const ExploreResultPtr got = typed_node_load(before, typed, strip_rows);
        QVERIFY(got);
        QVERIFY(std::dynamic_pointer_cast<NodeFileConnConf>(got->conn_conf));
        QCOMPARE(got->node, node);
        if (expected_rows == 0) {
            QCOMPARE(got->conn_conf->file_path, home + "/data/big.csv");
            QCOMPARE(got->conn_conf->sampling_method, plain->conn_conf->sampling_method);
            QCOMPARE(got->conn_conf->sample_size_app, plain->conn_conf->sample_size_app);
            QCOMPARE(got->conn_conf->sample_size, plain->conn_conf->sample_size);
            // Only the presence of the settings is compared: both loads have them or both lack
            // them.
            QCOMPARE(bool(got->sampling_settings), bool(plain->sampling_settings));
            QCOMPARE(got->eng_conf->eng_type(), plain->eng_conf->eng_type());
        } else {
            QCOMPARE(got->conn_conf->file_path, home + "/data/a.csv");
            QCOMPARE(got->conn_conf->sampling_method, QStringLiteral("Top"));
            // The expected value is wrapped in an optional, so a load with no sample size at all
            // fails here as well.
            QCOMPARE(got->conn_conf->sample_size_app, std::optional<int64_t>(expected_rows));
        }
    }

    // Load with a node folder selected is refused in the Explore tab, as a
    // user error, before any worksheet opens.
    void load_of_a_folder_is_refused()
    {
        auto b = open_bench();
        QVERIFY(b);
        QVERIFY(expand(*b, home + "/data/"));
        QVERIFY(b->click(home + "/data/sub/"));
        // Boxes are counted before the click, since the bench may already have shown some. Exactly
        // one more must follow.
        const int boxes = b->seam.boxes.size();
        QTest::mouseClick(b->tab()->button_box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(b->answers.size(), size_t(0));
        QCOMPARE(b->seam.boxes.size(), boxes + 1);
        QCOMPARE(b->seam.boxes.last().kind, NoticeKind::Error);
        QVERIFY2(b->seam.boxes.last().text.contains(home + "/data/sub/"), qPrintable(b->seam.boxes.last().text));
        // A file in that folder loads.
        QVERIFY(expand(*b, home + "/data/sub/"));
        QVERIFY(b->click(home + "/data/sub/b.csv"));
        QTest::mouseClick(b->tab()->button_box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // The answers are counted over the whole life of the bench, so one answer here also shows
        // that the refused folder left none behind.
        QCOMPARE(b->answers.size(), size_t(1));
        QVERIFY(b->bench->wait_all_jobs());
    }

    void late_answers_are_dropped()
    {
        auto b = open_bench();
        QVERIFY(b);
        // The answer handlers are called directly on the explorer. The thread objects below are
        // never started; they only carry a prepared answer, which makes the late arrival exact
        // instead of a matter of timing.
        auto* explorer = dynamic_cast<NodeFileExplorer*>(b->explorer());
        LVXDirectoryTreeModel* before = b->model();
        // The listing names one file that does not exist on the disk. If stale.csv ever appears in
        // the tree, it can only have come from an answer that should have been dropped.
        auto listing = std::make_shared<GetObjectStorageMetaResponse>();
        listing->op_result = OPResult::make_success();
        ObjectStorageMeta m;
        m.name = "stale.csv";
        m.key = home + "/stale.csv";
        listing->meta_list.push_back(m);
        auto other = std::make_shared<CloudNode>(CloudNode::Args{QStringLiteral("other"), QStringLiteral("i-other"),
                                                                 QString(), QString(), CloudRegionDef(), NodeState::RUNNING,
                                                                 QString(), QString(), nullptr});
        other->set_ready(true);

        // A root listing of the node the user has left.
        GetNavigateTreeViewElementsThread from_left_node(nullptr, b->state(), nullptr, nullptr, nullptr, std::nullopt,
                                                         std::nullopt);
        from_left_node.node = node;
        from_left_node.response = listing;
        // Far above the 0 used below for an outdated listing, so age can't be the reason for
        // dropping this answer. Only the change of node is left.
        from_left_node.listing_seq = 1000000;
        b->state()->set_current_ready_node(other);
        explorer->_on_api_get_tree_view_elements(&from_left_node);
        QCOMPARE(b->model(), before);
        b->state()->set_current_ready_node(node);

        // A root listing older than the latest one started.
        explorer->get_tree_view_elements();
        GetNavigateTreeViewElementsThread older(nullptr, b->state(), nullptr, nullptr, nullptr, std::nullopt,
                                                std::nullopt);
        older.node = node;
        older.response = listing;
        older.listing_seq = 0;
        explorer->_on_api_get_tree_view_elements(&older);
        QVERIFY(!b->row_of(home + "/stale.csv").isValid());
        // Lets the real listing finish, so that it can't change the tree during the checks that
        // follow.
        QVERIFY(b->bench->wait_all_jobs());

        // A folder listing whose folder left the tree.
        GetNavigateTreeViewElementsThread orphan(nullptr, b->state(), nullptr, nullptr, nullptr, home + "/gone/",
                                                 QStringLiteral("no-such-uuid"));
        // Node and number are both acceptable here. The answer has to be dropped because no row
        // carries the uuid it was asked for.
        orphan.node = node;
        orphan.response = listing;
        orphan.listing_seq = 1000001;
        explorer->_on_api_get_tree_view_elements(&orphan);
        QVERIFY(!b->row_of(home + "/stale.csv").isValid());

        // An answer of another kind is dropped; with the engine's debug flag
        // it is an error.
        {
            auto wrong = std::make_shared<PreviewResponse>();
            wrong->op_result = OPResult::make_success();
            GetNavigateTreeViewElementsThread odd(nullptr, b->state(), nullptr, nullptr, nullptr, std::nullopt,
                                                  std::nullopt);
            odd.node = node;
            odd.response = wrong;
            odd.listing_seq = 1000002;
            const auto model_before = b->model();
            explorer->_on_api_get_tree_view_elements(&odd);
            QCOMPARE(b->model(), model_before);
            // The flag is global. The outcome is kept in `raised` and checked only after the flag
            // is back, because a failing QVERIFY returns at once and would leave debugging
            // switched on for later tests.
            const bool debug_before = CoreDef::DEBUG;
            CoreDef::DEBUG = true;
            bool raised = false;
            try {
                explorer->_on_api_get_tree_view_elements(&odd);
            } catch (const std::exception&) {
                raised = true;
            }
            CoreDef::DEBUG = debug_before;
            QVERIFY(raised);
            QCOMPARE(b->model(), model_before);
        }

        // A preview of a key the user has moved away from.
        QVERIFY(b->click(home + "/tools/"));
        // The preview is valid and comes from the current node; it fails to match only in its key,
        // a.csv, while /tools/ is now selected. No data frame may appear for it.
        auto answer = std::make_shared<PreviewResponse>();
        answer->op_result = OPResult::make_success();
        answer->csv_str = QStringLiteral("z\n1\n");
        PreviewThread late(nullptr, b->state(), nullptr, nullptr, nullptr, home + "/data/a.csv");
        late.node = node;
        late.preview_response = answer;
        explorer->_on_api_get_preview_data(&late);
        QVERIFY(!b->tab()->preview_manager->widget || !b->tab()->preview_manager->widget->df);
    }

    void new_folder_and_deletions()
    {
        auto b = open_bench();
        QVERIFY(b);
        QVERIFY(expand(*b, home + "/data/"));
        QVERIFY(b->click(home + "/data/"));
        // The answer is set before the command because the command asks for the name while it
        // runs. From /data/ this name would lead to home + "/escape", outside the selected folder,
        // and nothing may be created there.
        b->seam.answer_dialog(QStringLiteral("../escape"));
        b->tab()->_on_new_folder();
        QVERIFY(!QFileInfo::exists(home + "/escape"));
        b->seam.answer_dialog(QStringLiteral("fresh"));
        b->tab()->_on_new_folder();
        QVERIFY(QFileInfo(home + "/data/fresh").isDir());
        QVERIFY(QTest::qWaitFor([&] { return b->row_of(home + "/data/fresh/").isValid(); }, 20000));

        // The placeholder row of an unlisted folder is refused without a question.
        QVERIFY(b->row_of(home + "/data/sub/").isValid());
        // /data/sub/ has not been expanded, so its only child is the placeholder that stands for a
        // listing still to come. It has no file behind it that could be deleted.
        const QModelIndex sub = b->row_of(home + "/data/sub/");
        const QModelIndex placeholder = b->model()->index(0, 0, sub);
        QVERIFY(LVXDirectoryTreeModel::element_at(placeholder)->is_placeholder());
        b->tree()->setCurrentIndex(placeholder);
        const int questions = b->seam.boxes.size();
        b->tab()->_on_delete();
        // One new box, of the error kind, shows that the refusal came alone and that no question
        // was asked before it.
        QCOMPARE(b->seam.boxes.size(), questions + 1);
        QCOMPARE(b->seam.boxes.last().kind, NoticeKind::Error);
        // The key is given with a trailing slash here and without one on the next line; both
        // spellings of a home folder have to be protected.
        QVERIFY(b->explorer()->is_protected_key(home + "/"));
        QVERIFY(b->explorer()->is_protected_key(QStringLiteral("/home/ubuntu")));
        QVERIFY(b->explorer()->is_protected_key(QStringLiteral("/")));
        QVERIFY(!b->explorer()->is_protected_key(home + "/data/fresh/"));

        // Delete asks with No as its default: Enter keeps the folder.
        b->tree()->setCurrentIndex(b->row_of(home + "/data/fresh/"));
        // No answer has been set for this question, so the default button decides and the folder
        // has to survive.
        b->tab()->_on_delete();
        QCOMPARE(b->seam.boxes.last().default_button, QMessageBox::No);
        QVERIFY(b->seam.boxes.last().text.contains(QStringLiteral("all files and folders under:")));
        QVERIFY(QFileInfo::exists(home + "/data/fresh"));
        b->seam.answer(QMessageBox::Yes);
        b->tab()->_on_delete();
        // Checked without waiting: the folder and its row must both be gone by the time the
        // command returns.
        QVERIFY(!QFileInfo::exists(home + "/data/fresh"));
        QVERIFY(!b->row_of(home + "/data/fresh/").isValid());
    }

    void copy_paste_upload_and_download_requests()
    {
        auto b = open_bench();
        QVERIFY(b);
        std::vector<FileTransferDefPtr> requests;
        // Requests are only collected. No transfer is carried out, so the checks below concern
        // what was asked for, not files that arrived.
        b->state()->signals_->connect_to_on_file_transfer_request(
            [&requests](const FileTransferDefPtr& def) { requests.push_back(def); }, b->bench->win.get());
        QVERIFY(expand(*b, home + "/data/"));
        QVERIFY(b->click(home + "/data/a.csv"));
        b->tab()->_on_copy();
        QCOMPARE(b->tab()->source_path_list, QStringList{home + "/data/a.csv"});
        // The part to cut is the parent folder without a trailing slash. Cutting home + "/data"
        // from home + "/data/a.csv" leaves /a.csv, the part to keep below the target folder.
        QCOMPARE(b->tab()->source_path_to_cut, home + "/data");
        QCOMPARE(b->tab()->source_node, node);
        // The selection moves after the copy. Source and node must therefore come from what the
        // copy remembered, and only the target from the current selection.
        QVERIFY(b->click(home + "/tools/"));
        // Paste as Ctrl+V gives it, with tab-separated text on the clipboard
        // too: the copied file goes into the folder, no worksheet opens.
        QApplication::clipboard()->setText(QStringLiteral("k\tv\n1\t2\n"));
        b->deck->on_paste();
        QCOMPARE(b->deck->get_active_wsm_list().size(), size_t(0));
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0]->source_path_list, QStringList{home + "/data/a.csv"});
        QCOMPARE(requests[0]->target_dir_path, home + "/tools/");
        QCOMPARE(requests[0]->target_node, node);

        // Upload sends the one file chosen in a single-file dialog.
        QTemporaryDir local;
        write_file(local.path() + "/one.csv", "a\n1\n");
        b->seam.answer_dialog(local.path() + "/one.csv");
        b->tab()->_on_upload();
        QCOMPARE(b->seam.dialogs.last().kind, DialogKind::OpenFile);
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[1]->source_path_list, QStringList{local.path() + "/one.csv"});
        QCOMPARE(requests[1]->source_path_to_cut.value_or(QString()), local.path());
        // No source node means that the file lies on this machine.
        QVERIFY(!requests[1]->source_node);

        // Upload needs a folder.
        QVERIFY(b->click(home + "/data/a.csv"));
        // A file is selected now, so the command ends in a message and the number of requests
        // stays at 2.
        b->tab()->_on_upload();
        QCOMPARE(requests.size(), size_t(2));
        QVERIFY(b->box_texts().last().contains(QStringLiteral("You must select a directory to upload")));

        QVERIFY(b->click(home + "/data/"));
        b->seam.answer_dialog(local.path());
        b->tab()->_on_download();
        QCOMPARE(requests.size(), size_t(3));
        QCOMPARE(requests[2]->source_path_list, QStringList{home + "/data/"});
        // For a folder the part to cut is again its parent: cutting home from home + "/data/"
        // leaves /data/, so the folder's own name is kept in the target.
        QCOMPARE(requests[2]->source_path_to_cut.value_or(QString()), home);
        QCOMPARE(requests[2]->target_dir_path, local.path());

        // A failure while choosing ends each command under its own words,
        // with the failure as its cause, and asks for no transfer.
        const auto failure_of = [](const std::function<void()>& command) -> QString {
            // Joins the text of the exception and that of its cause as "outer <- inner". Without a
            // cause only the outer text comes back, and without an exception an empty string, so
            // either would fail the comparisons below.
            try {
                command();
            } catch (const LVXException& e) {
                try {
                    if (e.cause())
                        std::rethrow_exception(e.cause());
                } catch (const std::exception& cause) {
                    return QString::fromUtf8(e.what()) + " <- " + QString::fromUtf8(cause.what());
                }
                return QString::fromUtf8(e.what());
            }
            return QString();
        };
        b->seam.fail_next_dialog(QStringLiteral("no display"));
        QCOMPARE(failure_of([&] { b->tab()->_on_download(); }), QString("Couldn't open directory <- no display"));
        // The upload needs a folder as its target; with a file selected it would stop before
        // reaching the dialog that is meant to fail.
        QVERIFY(b->click(home + "/tools/"));
        b->seam.fail_next_dialog(QStringLiteral("no display"));
        QCOMPARE(failure_of([&] { b->tab()->_on_upload(); }), QString("Couldn't open file <- no display"));
        QCOMPARE(requests.size(), size_t(3));
    }

    // With nothing selected an upload goes into the listed folder, the node's
    // home; the node's file actions never ask for a cloud account.
    void upload_into_the_home_without_a_selection()
    {
        auto b = open_bench();
        QVERIFY(b);
        // No cloud account: the node still lists, and no box asks for one.
        core_conf_glbl().set_cloud_config_list({});
        std::vector<FileTransferDefPtr> requests;
        b->state()->signals_->connect_to_on_file_transfer_request(
            [&requests](const FileTransferDefPtr& def) { requests.push_back(def); }, b->bench->win.get());
        // The case depends on this: a selected row would supply the target folder itself.
        QVERIFY(!b->tab()->active_conn_explorer()->selected_tree_element);
        QTemporaryDir local;
        write_file(local.path() + "/one.csv", "a\n1\n");
        b->seam.answer_dialog(QStringList{local.path() + "/one.csv"});
        b->tab()->_on_upload();
        QCOMPARE(requests.size(), size_t(1));
        QString target = requests[0]->target_dir_path;
        // Trailing slashes are removed before comparing, since the home with and without one is
        // the same folder and either form is accepted here.
        while (target.endsWith('/'))
            target.chop(1);
        QCOMPARE(target, home);
        QCOMPARE(requests[0]->target_node, node);
        // Leaving the kind and coming back runs the checks made on choosing it once more, now
        // without an account, before the boxes are searched.
        QVERIFY(b->choose(LVXConn::LOCAL_FILE));
        QVERIFY(b->choose(LVXConn::NODE_FILE));
        for (const QString& text : b->box_texts())
            QVERIFY2(!text.contains(QStringLiteral("cloud account")), qPrintable(text));
        // An empty listing still names the node's home.
        b->state()->set_current_ready_node(nullptr);
        // The test sends the change signal itself after setting the node, so that the explorer
        // reacts to there being none.
        b->state()->signals_->on_selected_cloud_node_changed();
        QCOMPARE(b->explorer()->listed_folder(), QStringLiteral("/home/ubuntu"));
        b->state()->set_current_ready_node(node);
        set_one_cloud_user();
    }

    // A finished upload into the shown node lists its target folder again:
    // an opened folder shows the new file, and so does the listed home; a
    // transfer to another node leaves the listing alone.
    void finished_upload_lists_its_target_again()
    {
        // Made before the bench opens, so that the first root listing already contains the folder.
        QDir().mkpath(home + "/inbox");
        auto b = open_bench();
        QVERIFY(b);
        QVERIFY(expand(*b, home + "/inbox/"));
        // Announces a transfer as finished without moving anything. The test writes the files
        // itself, so a new row can only come from the folder being listed again.
        auto done = [&](const CloudNodePtr& target, const QString& dir) {
            FileTransferDef::Args a;
            a.source_conn_conf = std::make_shared<LocalFileConnConf>();
            a.target_conn_conf = std::make_shared<NodeFileConnConf>(dir);
            a.target_node = target;
            a.source_path_list = QStringList{QStringLiteral("/tmp/up.csv")};
            a.target_dir_path = dir;
            b->state()->signals_->on_file_transfer_done(std::make_shared<FileTransferDef>(a));
        };
        // Written after the folder was listed: the file is on the disk but not in the tree, and
        // any new listing of the folder would reveal it.
        write_file(home + "/inbox/other.csv", "a\n1\n");
        CloudNode::Args other;
        other.name = QStringLiteral("Node 2");
        other.instance_id = QStringLiteral("i-2");
        auto elsewhere = std::make_shared<CloudNode>(other);
        done(elsewhere, home + "/inbox/");
        // That something does not happen can't be polled for, so a fixed time is given in which a
        // wrong listing could show up.
        QTest::qWait(300);
        QVERIFY(!b->row_of(home + "/inbox/other.csv").isValid());

        write_file(home + "/inbox/up.csv", "a\n1\n");
        done(node, home + "/inbox/");
        QVERIFY(QTest::qWaitFor([&] { return b->row_of(home + "/inbox/up.csv").isValid(); }, 20000));
        write_file(home + "/up_home.csv", "a\n1\n");
        // The home is passed without a trailing slash, unlike the inbox above, and still has to be
        // recognised as the listed folder.
        done(node, home);
        QVERIFY(QTest::qWaitFor([&] { return b->row_of(home + "/up_home.csv").isValid(); }, 20000));
        // The home is shared, so these files would otherwise appear in the listings of later
        // tests.
        QFile::remove(home + "/up_home.csv");
        QDir(home + "/inbox").removeRecursively();
    }

    // After the node changes, the explorer lists the chosen node once it is
    // shown (at once when it is the shown explorer): never the files of the
    // node left until a reload.
    void node_change_lists_the_new_node()
    {
        auto b = open_bench();
        QVERIFY(b);
        // Creates a selection on the node that is about to be left; the end of the test checks
        // that it did not survive the change.
        QVERIFY(b->click(home + "/data/"));
        QVERIFY(b->choose(LVXConn::LOCAL_FILE));
        // The node goes away, then a node comes back whose home holds more.
        b->state()->set_current_ready_node(nullptr);
        b->state()->signals_->on_selected_cloud_node_changed();
        // Written while no node is set, after the first listing was made. A tree that still shows
        // the old listing can't contain this file, which is how old and new are told apart.
        write_file(home + "/fresh.csv", "a\n1\n");
        b->state()->set_current_ready_node(node);
        b->state()->signals_->on_selected_cloud_node_changed();
        // While another explorer is shown the node-file explorer only hides:
        // it lists nothing in the background.
        NodeFileExplorer* files = nullptr;
        // The local explorer is the active one now, so the hidden node-file explorer has to be
        // found by its type.
        for (const auto& e : b->tab()->connection_explorers)
            if (auto* f = dynamic_cast<NodeFileExplorer*>(e.get()))
                files = f;
        QVERIFY(files);
        QTest::qWait(1500);
        // No model at all, rather than an old one: the change of node cleared the tree, and
        // nothing was listed while it was hidden.
        QVERIFY(!files->navigate_tree_view->model());
        QVERIFY(b->choose(LVXConn::NODE_FILE));
        QVERIFY(QTest::qWaitFor([&] { return b->row_of(home + "/fresh.csv").isValid(); }, 20000));
        QVERIFY(!b->tab()->active_conn_explorer()->selected_tree_element);
        QFile::remove(home + "/fresh.csv");
    }

    void scripts_ask_no_first_and_report_each_job()
    {
        auto b = open_bench();
        QVERIFY(b);
        QVERIFY(expand(*b, home + "/tools/"));
        QVERIFY(b->click(home + "/tools/fail.sh"));
        b->seam.answer_dialog(QStringLiteral("No"));
        b->tab()->_on_run_script();
        // The record is copied, because running the second script adds another dialog to the list.
        const DialogRecord asked = b->seam.dialogs.last();
        QCOMPARE(asked.label, QStringLiteral("Run As Sudo?"));
        QCOMPARE(asked.items, (QStringList{"Yes", "No"}));
        // The initial value is an index into the items above, so 1 means "No": accepting the
        // dialog unchanged runs the script without super-user rights.
        QCOMPARE(asked.initial.toInt(), 1);
        // A QPointer turns null by itself if the thread object is deleted, so it can be held
        // safely while the second job takes its place in the tab.
        QPointer<RunScriptThread> failing = b->tab()->run_script_thread;
        QVERIFY(failing && !failing->run_as_sudo);
        // The second script starts without waiting for the first. Each job has to report for
        // itself, even though run_script_thread now refers to the later one.
        QVERIFY(b->click(home + "/tools/ok.sh"));
        b->seam.answer_dialog(QStringLiteral("No"));
        b->tab()->_on_run_script();
        QVERIFY(b->tab()->run_script_thread != failing);
        const int errors_before = b->box_texts().size();
        QVERIFY(b->bench->wait_all_jobs(60000));
        // Gives the event loop a moment to deliver reports still queued when the jobs ended.
        QTest::qWait(50);
        // The failing job reports its failure, whichever job ended first.
        const QStringList after = b->box_texts().mid(errors_before);
        // Boxes are matched by script name, so the order in which the jobs end doesn't matter: one
        // for the failure, none for the success.
        QCOMPARE(after.filter(QStringLiteral("fail.sh")).size(), 1);
        QCOMPARE(after.filter(QStringLiteral("ok.sh")).size(), 0);

        // A folder is no script.
        QVERIFY(b->click(home + "/tools/"));
        b->tab()->_on_run_script();
        QVERIFY(b->box_texts().last().contains(QStringLiteral("You must select a script file")));
    }

    void installers_must_belong_to_root_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("other_owner");
        QTest::addColumn<bool>("runs");
        // The modes are octal. 0755 lets only the owner write; 0757 adds the write bit for others
        // and 0775 the one for the group, and either bit alone must be enough for a refusal.
        QTest::newRow("root, 0755") << 0755 << false << true;
        QTest::newRow("writable by others") << 0757 << false << false;
        QTest::newRow("writable by group") << 0775 << false << false;
        QTest::newRow("owned by another user") << 0755 << true << false;
    }

    void installers_must_belong_to_root()
    {
        QFETCH(int, mode);
        QFETCH(bool, other_owner);
        QFETCH(bool, runs);
        const QString script = home + "/connectors/install_oracle_driver.sh";
        write_file(script, "#!/bin/bash\nexit 0\n");
        ::chmod(QFile::encodeName(script).constData(), mode_t(mode));
        // Changing the owner takes root rights. Run as an ordinary user, the file already belongs
        // to someone other than root, so the three refusal rows hold without chown. Only the row
        // that expects the script to run can't be set up then, and it is skipped.
        if (::geteuid() == 0 && other_owner) {
            QVERIFY(::chown(QFile::encodeName(script).constData(), 65534, 65534) == 0);
        } else if (::geteuid() != 0 && !other_owner && runs) {
            QSKIP("Only root can own the installer here");
        }
        auto b = std::make_unique<ExploreBench>();
        b->state()->set_current_ready_node(node);
        auto api = std::make_shared<APIManager>(b->state()->cloud_manager);
        // The job is given the path below /home/ubuntu, while the file was written below the
        // temporary home.
        RunScriptThread job(nullptr, b->state(), api, QStringLiteral("/home/ubuntu/connectors/install_oracle_driver.sh"),
                            false, nullptr, QStringLiteral("Finished installing oracle driver."),
                            QStringLiteral("Error"), true);
        job.start();
        // The job's result is read only after the thread has ended, so it can't change during the
        // checks.
        QVERIFY(job.wait(60000));
        QCOMPARE(job.op_result.success, runs);
        // The text is checked too, so that a job failing for some unrelated reason does not count
        // as a refusal.
        if (!runs)
            QVERIFY(job.op_result.msg.contains(QStringLiteral("is not run")));
        QFile::remove(script);
    }
};

// Supplies main with a QApplication, which the widgets need. The class is declared in this source
// file, so its moc output has to be included after it.
QTEST_MAIN(TestSourceBrowserNode)
#include "test_source_browser_node.moc"
