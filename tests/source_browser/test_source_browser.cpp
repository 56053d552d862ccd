// The Explore tab offscreen with local files: the kind list and its task
// filter, the default walk to the sample data, listing order, preview with
// sampling, the answers to load, save and path tasks, quick loads, pickle
// files, new folders, the action table, the cloud-setup prompt, the notebook
// address of node files and copy / paste without a source.
#include "ExploreFixture.h"
#include "WhenModal.h"

#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/disk_source/LocalFileExplorer.h"
#include "lumivorex/disk_source/LocalListingThread.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/source_contract/ExplorerThreads.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/source_preview/PreviewWidget.h"
#include "lumivorex/ui/Ui_PreviewWidgetBase.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/LocalFileMetaTree.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/NodeFileOps.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// Creates missing parent folders first, so callers can name a path in a folder that does not exist
// yet. Old content is truncated. A file that cannot be opened ends the whole run through qFatal,
// because the checks that follow would mean nothing without their data.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    // The QFile flushes and closes as it goes out of scope, so the bytes are on disk when the
    // function returns.
    f.write(bytes);
}

// Joined from the home folder on each call and not normalised. Tests that look up the folder's own
// row pass it through QDir::cleanPath, because rows are found by exact key.
QString data_dir() { return QDir(CoreDef::user_home()).filePath(QStringLiteral("samples/data")); }

// Key and name are the same text, so the sorting tests give one answer whichever of the two the
// order is taken from. Size and time keep their defaults.
ObjectStorageMeta meta(const QString& key, bool is_folder)
{
    ObjectStorageMeta m;
    m.key = key;
    m.name = key;
    m.is_folder = is_folder;
    return m;
}


// Entries of the folder make_big_folder makes.
constexpr int BIG_FOLDER_ENTRIES = 2500;

// A folder "big" of BIG_FOLDER_ENTRIES small files and folders, with names
// whose order needs case folding; returns its path.
QString make_big_folder(const QString& where)
{
    const QString big = QDir(where).filePath(QStringLiteral("big"));
    QDir().mkpath(big);
    // Even numbers give "folder_0", odd ones "Folder_1". A plain character-code sort would put all
    // the capital names first, so a listing that skips case folding ends in a different order.
    for (int i = 0; i < 40; ++i)
        QDir().mkpath(QDir(big).filePath(QStringLiteral("%1older_%2").arg(i % 2 ? 'F' : 'f').arg(i)));
    // Numbers 40 to 2499 give 2460 files, which with the 40 folders make BIG_FOLDER_ENTRIES.
    // Multiples of 3 get the capital, as in "File_42.csv" next to "file_40.csv".
    for (int i = 40; i < BIG_FOLDER_ENTRIES; ++i) {
        QFile f(QDir(big).filePath(QStringLiteral("%1ile_%2.csv").arg(i % 3 ? 'f' : 'F').arg(i)));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        // Sizes run from 0 to 49 bytes (file 40 has 40, file 50 is empty), so a row that carries
        // another file's size shows up when rows_of compares the listings.
        f.write(QByteArray(i % 50, 'x'));
    }
    // Not counted in BIG_FOLDER_ENTRIES: the batch sizes and row comparisons come out right only
    // if the listing leaves dot folders out.
    QDir().mkpath(QDir(big).filePath(QStringLiteral(".hidden")));
    return big;
}

// Key, kind, size and time of each row under `parent`, in order.
QStringList rows_of(const LVXDirectoryTreeModel* model, const QModelIndex& parent)
{
    // Each row becomes one string, so a QCOMPARE of two lists reports the first row that differs.
    // A missing size is written as -1, which keeps it apart from an empty file's 0. The last field
    // tells whether a folder still waits to be listed.
    QStringList out;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const auto e = LVXDirectoryTreeModel::element_at(model->index(r, 0, parent));
        out << QStringLiteral("%1|%2|%3|%4|%5")
                   .arg(e->key)
                   .arg(e->is_folder)
                   .arg(e->size.value_or(-1))
                   .arg(e->last_modified.toMSecsSinceEpoch())
                   .arg(e->needs_load());
    }
    return out;
}

// The same, of a listing of `folder` made in one go.
QStringList one_shot_listing(const QString& folder)
{
    // The reference goes through the same conversion as the explorer's listings, so it has the
    // same sorting and placeholders and differs only in arriving whole. The model lives just for
    // this call; the strings are built before it goes.
    LVXDirectoryTreeModel model(
        CloudNodeExplorer::_convert_to_tree_element_list(LocalFileMetaTree(1).get_tree(folder)));
    return rows_of(&model, QModelIndex());
}

// The local explorer of an Explore tab with a scratch folder listed as its
// root; the scratch folder holds make_big_folder's folder.
struct BigFolderListed {
    // Returns a bool because QVERIFY can only leave a void test function; callers wrap the call in
    // QVERIFY. The default walk has to finish before the scratch folder is listed as the root. On
    // success the row of "big" is in the tree, still unlisted, so a test can watch it being
    // filled.
    bool ready()
    {
        if (!b.choose(LVXConn::LOCAL_FILE) || !b.show_default_data() || !scratch.isValid())
            return false;
        local = dynamic_cast<LocalFileExplorer*>(b.explorer());
        // Made before the scratch folder is listed, otherwise "big" would have no row.
        big = make_big_folder(scratch.path());
        return local && local->get_tree_view_elements(scratch.path(), std::nullopt) && b.listings_done();
    }

    // The tests unpack this struct by position with a structured binding, so a change in the order
    // of these members has to be made there too. Members are destroyed in reverse: the scratch
    // folder is removed before the bench closes its tabs, so tests let their listings finish
    // first.
    ExploreBench b;
    QTemporaryDir scratch;
    // Borrowed from the Explore tab, and usable only once ready() has returned true.
    LocalFileExplorer* local = nullptr;
    QString big;
};
} // namespace

// Tests that need the tab build their own ExploreBench, so tabs, answers and notices do not carry
// over, not even between the data rows of one test. What is shared is the sample folder under the
// home folder and the global core configuration; a test that changes either puts it back at its
// end.
class TestSourceBrowser : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. The sample files must exist by then, because
    // the default walk of each bench opens their folder.
    void initTestCase()
    {
        QByteArray csv("id,name,amount\n");
        // Row 3 reads "3,n3,4.5". Other tests rely on exactly 120 data rows, and on the file's
        // 1401 bytes, which the tree shows as "1 KB".
        for (int i = 0; i < 120; ++i)
            csv += QByteArray::number(i) + ",n" + QByteArray::number(i) + "," + QByteArray::number(i * 1.5) + "\n";
        write_file(QDir(data_dir()).filePath("sales.csv"), csv);
        write_file(QDir(data_dir()).filePath("model.ws"), "not read here");
        write_file(QDir(data_dir()).filePath("frame.pickle"), "\x80\x04.");
        // A kind of file without a preview, which the reload test clicks to get a selected row.
        write_file(QDir(data_dir()).filePath("notes.txt"), "text");
        // Starts from no cloud account, whatever this machine has configured; the tests of the
        // cloud-setup prompt depend on it.
        core_conf_glbl().set_cloud_config_list({});
    }

    // In a small window every kind's name reads in full beside its icon.
    void kind_list_names_read_in_full()
    {
        ExploreBench b;
        // Smaller than the size the fixture sets, so that the list has to scroll and its vertical
        // bar takes width away from the names.
        b.bench->win->resize(1024, 700);
        b.bench->win->show();
        // Item rectangles and scroll bars have their final sizes only after the window has been
        // shown and laid out. processEvents below handles the layout work still queued.
        QVERIFY(QTest::qWaitForWindowExposed(b.bench->win.get()));
        QListWidget* list = b.tab()->conn_type_list_widget;
        QApplication::processEvents();
        QVERIFY(list->verticalScrollBar()->isVisible()); // more kinds than rows
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            const QRect rect = list->visualItemRect(item);
            // The bare minimum: the text's advance plus the icon, without the spacing between
            // them. An item narrower than this would surely have its name cut.
            const int text_width = list->fontMetrics().horizontalAdvance(item->text()) + list->iconSize().width();
            QVERIFY2(rect.width() >= text_width && rect.right() <= list->viewport()->width(),
                     qPrintable(QStringLiteral("%1: %2 px of %3 in a %4 px list")
                                    .arg(item->text())
                                    .arg(rect.width())
                                    .arg(text_width)
                                    .arg(list->viewport()->width())));
        }
        // A maximum of 0 means there is nothing to scroll sideways, so no item is wider than the
        // list.
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    }

    // Checks the full list first, then hands the same tab new tasks. Each task rebuilds the list,
    // so the counts below belong to the task just given and do not add up.
    void kind_list_in_fixed_order_and_filtered_by_task()
    {
        ExploreBench b;
        ExploreTab* tab = b.tab();
        QCOMPARE(tab->tab_id, AppDef::TAB_ID_EXPLORE);
        QCOMPARE(b.deck->last_tab_id, 3); // the hidden cloud node tab and the Explore tab
        QCOMPARE(b.bench->win->tab_holder->indexOf(tab->tab_widget), 0);
        QListWidget* list = tab->conn_type_list_widget;
        // The file kinds, then the databases and search services.
        QList<int> kinds;
        // The kind is stored as an int under Qt::UserRole; ExploreBench::choose finds its row
        // through the same role.
        for (int row = 0; row < list->count(); ++row)
            kinds << list->item(row)->data(Qt::UserRole).toInt();
        QList<int> expected;
        for (LVXConn k : {LVXConn::LOCAL_FILE, LVXConn::NODE_FILE, LVXConn::S3, LVXConn::REDSHIFT, LVXConn::SNOWFLAKE,
                          LVXConn::POSTGRESQL, LVXConn::MYSQL, LVXConn::SQLITE, LVXConn::ATHENA, LVXConn::HIVE_HADOOP,
                          LVXConn::MSSQL, LVXConn::ORACLE, LVXConn::ELASTIC_SEARCH, LVXConn::AWS_ELASTIC_SEARCH,
                          LVXConn::CUSTOM_DB})
            expected << int(k);
        QCOMPARE(kinds, expected);
        QCOMPARE(list->item(0)->text(), LVXConnNames::get_name(LVXConn::LOCAL_FILE));
        // Opening the tab chooses no kind: there is no explorer and no selected key until a row is
        // made current.
        QVERIFY(!tab->active_conn_explorer());
        QCOMPARE(b.state()->get_explorer_selected_key(), QString());

        // The fifth argument lists the kinds to keep. Here one of the 15 is left.
        b.deck->on_explore(std::make_shared<ExploreTask>(ExploreMode::LOAD, std::nullopt, nullptr, std::nullopt,
                                                         ConnTypeList{LVXConn::NODE_FILE}));
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->data(Qt::UserRole).toInt(), int(LVXConn::NODE_FILE));
        // The sixth argument lists the kinds to leave out: 15 less LOCAL_FILE gives 14, and
        // NODE_FILE moves up to the first row.
        b.deck->on_explore(std::make_shared<ExploreTask>(ExploreMode::LOAD, std::nullopt, nullptr, std::nullopt,
                                                         std::nullopt, ConnTypeList{LVXConn::LOCAL_FILE}));
        QCOMPARE(list->count(), int(expected.size()) - 1);
        QCOMPARE(list->item(0)->data(Qt::UserRole).toInt(), int(LVXConn::NODE_FILE));
        // An empty list is not the same as none: std::nullopt shows every kind, while an empty
        // list of kinds to keep shows no row at all.
        b.deck->on_explore(std::make_shared<ExploreTask>(ExploreMode::LOAD, std::nullopt, nullptr, std::nullopt,
                                                         ConnTypeList{}));
        QCOMPARE(list->count(), 0);
        // Keeping and leaving out exclude each other, so a task given both lists throws on
        // construction.
        QVERIFY_EXCEPTION_THROWN(ExploreTask(ExploreMode::SAVE, std::nullopt, nullptr, std::nullopt,
                                             ConnTypeList{LVXConn::S3}, ConnTypeList{LVXConn::LOCAL_FILE}),
                                 std::invalid_argument);
        const ExploreTask plain(ExploreMode::LOAD);
        QCOMPARE(plain.ok_button_text, QStringLiteral("Load"));
        QVERIFY(!plain.tab_id && !plain.default_conn_type && plain.tag.isEmpty());
        // Pins the number itself, so inserting a mode before SELECT_PATH fails here.
        QCOMPARE(int(ExploreMode::SELECT_PATH), 3);
    }

    // The walk goes down from an ancestor to the sample folder, listing and expanding only the
    // folders on its way. show_default_data waits for the last of these listings, so the rows can
    // be checked at once.
    void default_walk_opens_the_sample_data_lazily()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QVERIFY(b.model());
        const QModelIndex data = b.row_of(QDir::cleanPath(data_dir()));
        QVERIFY(data.isValid());
        QVERIFY(b.tree()->isExpanded(data));
        QVERIFY(b.tree()->isExpanded(b.row_of(CoreDef::user_home())));
        // Only the walked folders are listed; the others keep their placeholder.
        const QModelIndex sales = b.row_of(QDir(data_dir()).filePath("sales.csv"));
        QVERIFY(sales.isValid());
        // Column 2 is the size as text: the file's 1401 bytes are shown as whole kilobytes.
        QCOMPARE(b.model()->data(b.model()->index(sales.row(), 2, sales.parent())).toString(), QStringLiteral("1 KB"));
        auto* local = dynamic_cast<LocalFileExplorer*>(b.explorer());
        QVERIFY(local->navigate_widget_box->isVisible());
        // The home folder itself has been listed by the walk, yet a name that begins with a dot
        // gets no row.
        QVERIFY(!b.model()->find_by_key(QDir(CoreDef::user_home()).filePath(".lumivorex")));
    }

    // Lists a folder of 300 files as the new root and looks at the tree both before and after the
    // answer is delivered.
    void folder_listing_arrives_through_a_thread()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        auto* local = dynamic_cast<LocalFileExplorer*>(b.explorer());
        QVERIFY(local);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString folder = QDir(scratch.path()).filePath(QStringLiteral("many"));
        QVERIFY(QDir().mkpath(folder));
        // Numbers are padded to three digits, "f000.csv" to "f299.csv".
        for (int i = 0; i < 300; ++i)
            write_file(QDir(folder).filePath(QStringLiteral("f%1.csv").arg(i, 3, 10, QLatin1Char('0'))), "a\n1\n");
        const QString first = QDir(folder).filePath(QStringLiteral("f000.csv"));

        // The call returns before the folder is read: the tree fills when the answer arrives.
        QVERIFY(local->get_tree_view_elements(folder, std::nullopt));
        // These two checks must come before listings_done: that call runs the event loop, and only
        // there does the thread's answer reach the tree.
        QVERIFY(local->is_listing());
        QVERIFY(!b.row_of(first).isValid());
        QVERIFY(b.listings_done());
        QVERIFY(b.row_of(first).isValid());
        // With no parent given the listed folder becomes the root, so its 300 files are the
        // top-level rows.
        QCOMPARE(b.model()->rowCount(), 300);
        QVERIFY(b.click(first));
        QCOMPARE(b.tab()->selected_key_line_edit->text(), first);
    }

    // Each row isolates one reason. Sequence 0 is older than the listings the default walk has
    // made, and 1000 is newer than any of them. The folder row uses 1000 as well, so only its
    // missing parent can cause the drop.
    void stale_local_listing_dropped_data()
    {
        QTest::addColumn<bool>("root");
        QTest::addColumn<quint64>("seq");
        QTest::addColumn<bool>("installed");
        QTest::newRow("root listing overtaken by a newer one") << true << quint64(0) << false;
        QTest::newRow("folder listing whose folder left the tree") << false << quint64(1000) << false;
        QTest::newRow("latest root listing") << true << quint64(1000) << true;
    }

    void stale_local_listing_dropped()
    {
        QFETCH(bool, root);
        QFETCH(quint64, seq);
        QFETCH(bool, installed);
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        auto* local = dynamic_cast<LocalFileExplorer*>(b.explorer());
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString other = QDir(scratch.path()).filePath(QStringLiteral("other"));
        write_file(QDir(other).filePath(QStringLiteral("late.csv")), "a\n1\n");
        const QString late = QDir(other).filePath(QStringLiteral("late.csv"));

        // An answer of the folder "other" that comes in after the default walk.
        const std::optional<QString> parent =
            root ? std::nullopt : std::optional<QString>(QStringLiteral("no-such-element"));
        // The thread is never started. The test fills it by hand and calls the finishing slot
        // itself, so the late arrival happens at the same point in every run.
        LocalListingThread answer(nullptr, b.state(), local->local_file_meta_tree, other, parent, seq);
        answer.push_batch(CloudNodeExplorer::_convert_to_tree_element_list(LocalFileMetaTree(1).get_tree(other)));
        // A successful result, so that an answer which is not installed was dropped for being
        // stale and not for having failed.
        answer.op_result = OPResult::make_success();
        local->_on_listing_finished(&answer);
        // Installing a root listing replaces the whole tree, so exactly one of the two rows
        // exists: "late.csv" if the answer was taken, the sample folder if it was dropped.
        QCOMPARE(b.row_of(late).isValid(), installed);
        QCOMPARE(b.row_of(QDir::cleanPath(data_dir())).isValid(), !installed);
        // A stale answer is dropped without telling the user.
        QVERIFY(b.seam.boxes.isEmpty());
    }

    // A big folder shows its first rows before it is read whole: the entries
    // come in batches (the first few hundred, then growing ones), each
    // appended in listing order, and the rows end as a one-shot listing.
    void big_folder_listed_in_batches()
    {
        // Expands the unlisted folder "big" and records the size of every insertion under it, then
        // compares the finished rows with a listing made in one go.
        BigFolderListed listed;
        QVERIFY(listed.ready());
        auto& [b, scratch, local, big] = listed;
        const QModelIndex folder = b.row_of(big);
        QVERIFY(folder.isValid());

        std::vector<int> inserted;
        // Connected before the folder is expanded, otherwise the first batch could be missed. The
        // key is copied in an init-capture because a structured binding cannot be captured
        // directly before C++20.
        QObject::connect(b.model(), &QAbstractItemModel::rowsInserted, b.model(),
                         [&inserted, key = big](const QModelIndex& parent, int first, int last) {
                             const auto element = LVXDirectoryTreeModel::element_at(parent);
                             // Only insertions under "big" count. Both row numbers are inclusive,
                             // so rows 0 to 299 are a batch of 300.
                             if (element && element->key == key)
                                 inserted.push_back(last - first + 1);
                         });
        b.tree()->expand(folder);
        QVERIFY(b.listings_done());
        // Batches double: F, 2F and 4F make 7F, and the fourth holds the rest. With an F of 300
        // that would be 300, 600, 1200 and 400. The list only makes sense while 7F stays below
        // BIG_FOLDER_ENTRIES, so the two constants have to be changed together.
        const std::vector<int> batches{LocalListingThread::FIRST_BATCH, 2 * LocalListingThread::FIRST_BATCH,
                                       4 * LocalListingThread::FIRST_BATCH,
                                       BIG_FOLDER_ENTRIES - 7 * LocalListingThread::FIRST_BATCH};
        QCOMPARE(inserted, batches);
        // The folder's row is looked up again because a plain QModelIndex must not be relied on
        // after the model has changed.
        QCOMPARE(rows_of(b.model(), b.row_of(big)), one_shot_listing(big));
        QVERIFY(!LVXDirectoryTreeModel::element_at(b.row_of(big))->needs_load());
        QVERIFY(b.seam.boxes.isEmpty());
        // Local times name this computer's zone.
        const QModelIndex first = b.model()->index(0, LVXDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED, b.row_of(big));
        const QString modified = b.model()->data(first, Qt::DisplayRole).toString();
        // The abbreviation for today fits the file's time because the file was made moments ago,
        // so both fall on the same side of a daylight saving change.
        const QString zone = QDateTime::currentDateTime().toTimeZone(QTimeZone::systemTimeZone()).timeZoneAbbreviation();
        QVERIFY2(!zone.isEmpty() && modified.endsWith(QStringLiteral(" (") + zone + QLatin1Char(')')), qPrintable(modified));
    }

    // A listing overtaken by a newer one while its batches still come adds
    // nothing more and stops reading.
    void stale_streamed_listing_dropped_midway_data()
    {
        QTest::addColumn<bool>("root");
        QTest::newRow("root listing overtaken by a newer root listing") << true;
        QTest::newRow("folder listing overtaken by a newer listing of the folder") << false;
    }

    // Plays both listings from the test's own thread. The older one is fed by hand, half before
    // and half after the newer one starts, so the overtaking does not depend on timing.
    void stale_streamed_listing_dropped_midway()
    {
        QFETCH(bool, root);
        BigFolderListed listed;
        QVERIFY(listed.ready());
        auto& [b, scratch, local, big] = listed;
        // A listing names its parent folder by the element's uuid, not by its path.
        const QString big_uuid = LVXDirectoryTreeModel::element_at(b.row_of(big))->uuid;
        const std::optional<QString> parent = root ? std::nullopt : std::optional<QString>(big_uuid);

        // The older listing: its first batch is shown, the rest is still to come.
        auto all = CloudNodeExplorer::_convert_to_tree_element_list(LocalFileMetaTree(1).get_tree(big));
        // Registers the older listing with the explorer as a real one would be, while its batches
        // are pushed by the test below.
        LocalListingThread* older = local->_new_listing(big, parent);
        older->op_result = OPResult::make_success();
        older->push_batch({all.begin(), all.begin() + LocalListingThread::FIRST_BATCH});
        local->_install_batches(older);
        // Captures the struct instead of the unpacked names, which a lambda cannot capture before
        // C++20. The row is looked up on every call since the tree changes in between.
        const auto shown = [&listed, root]() {
            const LVXDirectoryTreeModel* model = listed.b.model();
            return root ? model->rowCount() : model->rowCount(listed.b.row_of(listed.big));
        };
        QCOMPARE(int(shown()), LocalListingThread::FIRST_BATCH);

        // A newer listing starts (a new browse, or the folder listed again).
        QVERIFY(local->get_tree_view_elements(root ? std::optional<QString>(scratch.path()) : big, parent));
        // The rest of the older listing arrives after the newer one has started. Installing it has
        // to change nothing and to mark the listing cancelled, which is what tells its reader to
        // stop.
        older->push_batch({all.begin() + LocalListingThread::FIRST_BATCH, all.end()});
        local->_install_batches(older);
        QVERIFY(older->is_cancelled());
        // Nothing has run the event loop since the newer listing began, so its rows cannot be
        // there yet and the tree still shows the first batch alone.
        QCOMPARE(int(shown()), LocalListingThread::FIRST_BATCH);
        // The end of an overtaken listing is reported too. It must not finish or replace the newer
        // one, which listings_done then waits for.
        local->_on_listing_finished(older);
        QVERIFY(b.listings_done());

        // Only the newer listing stands: no entry twice.
        if (root)
            QCOMPARE(rows_of(b.model(), QModelIndex()), one_shot_listing(scratch.path()));
        else
            QCOMPARE(rows_of(b.model(), b.row_of(big)), one_shot_listing(big));
        QVERIFY(b.seam.boxes.isEmpty());
    }

    // The "folders" column repeats those keys that are folders; everything else in "keys" is a
    // file.
    void listing_order_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("folders first, case ignored")
            << QStringList{"b.csv", "Data/", "a.CSV", "archive/"} << QStringList{"Data/", "archive/"}
            << QStringList{"archive/", "Data/", "a.CSV", "b.csv"};
        // Tells folding to lower case from folding to upper case: the underscore's code lies
        // between "Z" and "a". Compared in lower case "_x" comes before "a"; in upper case "A"
        // would come first.
        QTest::newRow("underscore before letters")
            << QStringList{"b", "_x", "A"} << QStringList{} << QStringList{"_x", "A", "b"};
        // The names are equal once case is ignored, so only a stable sort keeps them as given.
        // Both input orders are tested, because a tie-break on the exact spelling would pass one
        // of them and fail the other.
        QTest::newRow("case-only twins keep their order")
            << QStringList{"Readme.txt", "readme.txt"} << QStringList{} << QStringList{"Readme.txt", "readme.txt"};
        QTest::newRow("case-only twins, other order")
            << QStringList{"readme.txt", "Readme.txt"} << QStringList{} << QStringList{"readme.txt", "Readme.txt"};
    }

    void listing_order()
    {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, order);
        std::vector<ObjectStorageMeta> list;
        for (const QString& k : keys)
            list.push_back(meta(k, folders.contains(k)));
        const auto elements = CloudNodeExplorer::_convert_to_tree_element_list(list);
        QStringList got;
        for (const auto& e : elements) {
            got << e->key;
            // An unlisted folder carries one placeholder child, so the tree can show it as
            // expandable; a file has none. needs_load is therefore true for exactly the folders.
            QCOMPARE(e->sub_elements.size(), size_t(e->is_folder ? 1 : 0));
            QCOMPARE(e->needs_load(), e->is_folder);
        }
        QCOMPARE(got, order);
    }

    // Follows one file from the click through the preview and the sampling settings to the answer
    // and the worksheet it opens.
    void preview_then_ok_answers_a_load_with_the_chosen_sampling()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        const QString sales = QDir(data_dir()).filePath("sales.csv");
        QVERIFY(b.click(sales));
        QCOMPARE(b.tab()->selected_key_line_edit->text(), sales);
        PreviewManager* preview = b.tab()->preview_manager.get();
        QVERIFY(preview->is_visible());
        QCOMPARE(preview->widget->df->row_count(), int64_t(120));
        QVERIFY(b.tab()->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        const QModelIndex row = b.row_of(sales);
        // The preview also fills in column 3 of the file's row with the number of rows it has
        // read.
        QCOMPARE(b.model()->data(b.model()->index(row.row(), 3, row.parent())).toString(), QStringLiteral("120"));
        QCOMPARE(b.tab()->button_box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("  Load  "));

        // The pointer is shared with the preview manager, so the changes below reach the answer
        // without being handed back.
        SamplingSettingsPtr sampling = preview->get_selected_sampling_settings();
        sampling->change_with_sampling_technique(QStringLiteral("Random"));
        sampling->change_with_sample_size_app(50);
        // Differs from the app's 50 on purpose: for a local file the answer carries 50 as its
        // sample size, not the node's 100.
        sampling->change_with_sample_size_node(100);
        // Counted before OK, since the load adds a tab.
        const int tabs = b.bench->win->tab_holder->count();
        QTest::mouseClick(b.tab()->button_box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(b.answers.size(), size_t(1));
        const ExploreResultPtr result = b.answers[0].second;
        QVERIFY(!result->cancelled);
        QVERIFY(std::dynamic_pointer_cast<LocalFileConnConf>(result->conn_conf));
        QCOMPARE(result->conn_conf->file_path, sales);
        QCOMPARE(result->conn_conf->sampling_method, QStringLiteral("Random"));
        QCOMPARE(result->conn_conf->sample_size_app, std::optional<int64_t>(50));
        QCOMPARE(result->conn_conf->sample_size, std::optional<int64_t>(50));
        QVERIFY(!result->node);
        // A load without a requesting tab opens a worksheet; the Explore tab stays.
        QCOMPARE(b.bench->win->tab_holder->count(), tabs + 1);
        auto* sheet = dynamic_cast<WSTab*>(b.deck->get_current_tab());
        QVERIFY(sheet);
        // The bench opens with the last tab id at 3, so the worksheet gets the next one.
        QCOMPARE(sheet->tab_id, 4);
        QVERIFY(b.bench->win->tab_holder->indexOf(b.tab()->tab_widget) >= 0);
        QVERIFY(b.bench->wait_all_jobs());
    }

    // A file previewed and set to 50 random rows, then another file typed in
    // the key line (no Return, no preview) and loaded: it loads with the
    // defaults, not with the first file's sampling; the first file, loaded
    // again, keeps its own.
    void a_typed_file_loads_without_the_previewed_files_sampling()
    {
        // Sampling belongs to the file it was set for, not to the tab. The key line is changed
        // twice here without a new preview, and each load has to pick the settings that fit the
        // path then in the line.
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        const QString sales = QDir(data_dir()).filePath("sales.csv");
        QVERIFY(b.click(sales));
        PreviewManager* preview = b.tab()->preview_manager.get();
        SamplingSettingsPtr sampling = preview->get_selected_sampling_settings();
        QVERIFY(sampling);
        sampling->change_with_sampling_technique(QStringLiteral("Random"));
        sampling->change_with_sample_size_app(50);
        QTemporaryDir other_dir;
        const QString other = other_dir.filePath("other.csv");
        write_file(other, "a,b\n1,2\n3,4\n");
        // setText sends no Return, so "other.csv" is never previewed and the preview still shows
        // the first file.
        b.tab()->selected_key_line_edit->setText(other);
        b.tab()->button_box->button(QDialogButtonBox::Ok)->click();
        // Going back to the first path is enough to bring its 50 random rows back; no second click
        // in the tree is needed.
        b.tab()->selected_key_line_edit->setText(sales);
        b.tab()->button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(b.answers.size(), size_t(2));
        const ExploreResultPtr typed = b.answers[0].second;
        QCOMPARE(typed->conn_conf->file_path, other);
        // No trace of the first file: the method is empty, and both the sample size and the
        // settings object are absent.
        QCOMPARE(typed->conn_conf->sampling_method, QString());
        QVERIFY(!typed->conn_conf->sample_size_app);
        QVERIFY(!typed->sampling_settings);
        const ExploreResultPtr own = b.answers[1].second;
        QCOMPARE(own->conn_conf->sampling_method, QStringLiteral("Random"));
        QCOMPARE(own->conn_conf->sample_size_app, std::optional<int64_t>(50));
        QVERIFY(b.bench->wait_all_jobs());
    }

    // A file previewed and set to the Dask engine, then a database chosen:
    // the database starts from its own provisional sampling, with no engine
    // or figures of the file.
    void each_source_starts_from_its_own_sampling()
    {
        // Gives the file's settings values that a database could not have by chance, then changes
        // the kind and looks for any of them in the new settings and in the description on screen.
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QVERIFY(b.click(QDir(data_dir()).filePath("sales.csv")));
        PreviewManager* preview = b.tab()->preview_manager.get();
        const SamplingSettingsPtr file_sampling = preview->get_selected_sampling_settings();
        QVERIFY(file_sampling);
        QCOMPARE(file_sampling->total_rows, std::optional<int64_t>(120));
        // As the advanced dialog leaves it: all rows, on Dask, its size.
        SamplingSettingsPtr advanced = file_sampling->copy();
        advanced->engine = LVXEng::DASK;
        // 126 MB against a file of 1401 bytes, so a size carried over to the database cannot be
        // mistaken for its own.
        advanced->total_size_in_bytes = 126LL * 1024 * 1024;
        advanced->change_with_sampling_technique(QStringLiteral("All"));
        // Makes the changed copy the widget's current settings, as closing the advanced dialog
        // would.
        preview->sampling_settings_widget->initialize(advanced);
        QLabel* description = preview->sampling_settings_widget->findChild<QLabel*>("selected_advanced_settings_description_label");
        QVERIFY(description);
        // The label has to name Dask now; otherwise finding no "DASK" after the change of source
        // would prove nothing.
        QVERIFY2(description->text().contains("DASK"), qPrintable(description->text()));

        // Queued before choose(), because the prompt comes up while the row is being changed.
        b.seam.answer(QMessageBox::No); // no cloud account set up now
        QVERIFY(b.choose(LVXConn::POSTGRESQL));
        const SamplingSettingsPtr db_sampling = preview->get_selected_sampling_settings();
        QVERIFY(db_sampling);
        QVERIFY(db_sampling != advanced);
        // An unset engine is as good as pandas here, because create_eng_conf falls back to pandas;
        // the next check confirms it.
        QVERIFY(!db_sampling->engine || *db_sampling->engine == LVXEng::PANDAS);
        QCOMPARE(db_sampling->create_eng_conf()->eng_type(), LVXEng::PANDAS);
        // Compares optionals, so having no row count at all passes as well. Only the file's 120 is
        // ruled out.
        QVERIFY(db_sampling->total_rows != std::optional<int64_t>(120));
        QVERIFY(db_sampling->total_size_in_bytes != advanced->total_size_in_bytes);
        QVERIFY2(!description->text().contains("DASK"), qPrintable(description->text()));
        QVERIFY(b.bench->wait_all_jobs());
    }

    // A save accepts only certain endings and compares them with case, so "out.csv" passes and
    // "out.CSV" is refused. Choosing a path has no such rule, which is why a ".conf" goes through.
    void save_and_path_tasks_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("answered");
        QTest::newRow("save csv") << int(ExploreMode::SAVE) << "/tmp/out.csv" << true;
        QTest::newRow("save parquet in folder") << int(ExploreMode::SAVE) << "folder/part.parquet" << true;
        QTest::newRow("save upper CSV") << int(ExploreMode::SAVE) << "/tmp/out.CSV" << false;
        QTest::newRow("save txt") << int(ExploreMode::SAVE) << "/tmp/out.txt" << false;
        QTest::newRow("save empty") << int(ExploreMode::SAVE) << "" << false;
        QTest::newRow("path conf") << int(ExploreMode::SELECT_PATH) << "/tmp/model.conf" << true;
    }

    // Gives the tab a task from another tab, types the key and presses OK. Nothing is written to
    // the paths; the test looks only at the answer, or at the notice when the key is refused.
    void save_and_path_tasks()
    {
        QFETCH(int, mode);
        QFETCH(QString, key);
        QFETCH(bool, answered);
        ExploreBench b;
        int handled = 0;
        // The answer goes two ways, to this handler and to the signal the bench records, and each
        // has to see it exactly once. No tab of the bench has the id 77, and the answer still
        // arrives.
        auto task = std::make_shared<ExploreTask>(
            ExploreMode(mode), 77, [&handled](const ExploreTaskPtr&, const ExploreResultPtr&) { ++handled; },
            std::nullopt, std::nullopt, std::nullopt, LVXConn::LOCAL_FILE, QStringLiteral("Save"),
            QStringLiteral("Select output destination"), QStringLiteral("output"));
        b.explore_from_other_tab(task);
        QCOMPARE(b.tab()->button_box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("  Save  "));
        // The title becomes visible only after events have been handled, hence the waiting form of
        // the check.
        QTRY_VERIFY(b.tab()->toolbar_title->isVisible());
        QCOMPARE(b.tab()->toolbar_title->text(), QStringLiteral("Select output destination"));
        // The task's default kind selects the local explorer; no row of the list was clicked.
        QVERIFY(dynamic_cast<LocalFileExplorer*>(b.tab()->active_conn_explorer()));
        // While a destination is being picked, the commands for copying, new folders and reloading
        // are hidden.
        for (const QString& name : {ExploreTab::ACTION_NAME_COPY, ExploreTab::ACTION_NAME_NEW_FOLDER,
                                    QStringLiteral("reload")})
            QVERIFY(!b.tab()->_find_action(name)->toolbar_action->isVisible());
        b.tab()->selected_key_line_edit->setText(key);
        QTest::mouseClick(b.tab()->button_box->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // A refused key leaves the task open: there is a notice, no answer, and the Explore tab
        // stays for another try.
        if (!answered) {
            QVERIFY(b.answers.empty());
            QVERIFY(b.box_texts().last().contains(QStringLiteral("Selected output must end with")));
            QVERIFY(b.bench->win->tab_holder->indexOf(b.tab()->tab_widget) >= 0);
            return;
        }
        QCOMPARE(b.answers.size(), size_t(1));
        // The very task object handed in comes back, so the asker can tell its own answers by
        // pointer.
        QCOMPARE(b.answers[0].first, task);
        QCOMPARE(b.answers[0].second->conn_conf->file_path, key);
        QVERIFY(!b.answers[0].second->eng_conf);
        QCOMPARE(handled, 1);
        // The task is done with the Explore tab: the user's own load task
        // comes back in its place, without the task's title, and a focus loss
        // publishes nothing more.
        QCOMPARE(b.bench->win->tab_holder->indexOf(b.tab()->tab_widget), 0);
        QCOMPARE(b.tab()->explore_task->mode, ExploreMode::LOAD);
        QVERIFY(!b.tab()->toolbar_title->isVisible());
        b.bench->win->tab_holder->setCurrentWidget(b.other->tab_widget);
        QCOMPARE(b.answers.size(), size_t(1));
    }

    void leaving_an_unanswered_save_task_cancels_it()
    {
        ExploreBench b;
        auto task = std::make_shared<ExploreTask>(ExploreMode::SAVE, std::nullopt, nullptr, std::nullopt, std::nullopt,
                                                  std::nullopt, LVXConn::LOCAL_FILE);
        b.explore_from_other_tab(task);
        // Opening the task publishes nothing; the cancelled answer comes only from leaving the
        // tab.
        QVERIFY(b.answers.empty());
        b.bench->win->tab_holder->setCurrentWidget(b.other->tab_widget);
        QCOMPARE(b.answers.size(), size_t(1));
        QVERIFY(b.answers[0].second->cancelled);
        // The Explore tab the user had stays in its place, on the user's task.
        QCOMPARE(b.bench->win->tab_holder->indexOf(b.tab()->tab_widget), 0);
        QCOMPARE(b.tab()->explore_task->mode, ExploreMode::LOAD);
        // Putting the Explore tab back must not pull the focus away from the tab the user went to.
        QCOMPARE(b.bench->win->tab_holder->currentWidget(), b.other->tab_widget.data());
    }

    void quick_load_before_any_preview_and_in_a_save_task()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        const QString ws = QDir(data_dir()).filePath("model.ws");
        QVERIFY(b.click(ws));
        // A ".ws" file has no preview, so the preview box has not even been built and quick load
        // has to work without its settings.
        QVERIFY(!b.tab()->preview_manager->widget_box);
        b.state()->signals_->on_quick_load();
        QCOMPARE(b.answers.size(), size_t(1));
        const ExploreResultPtr quick = b.answers[0].second;
        // The connection holds "ALL" while the settings hold "All". Both spellings are part of the
        // answer.
        QCOMPARE(quick->conn_conf->sampling_method, QStringLiteral("ALL"));
        QVERIFY(quick->sampling_settings);
        QCOMPARE(quick->sampling_settings->sampling_technique, QStringLiteral("All"));
        QVERIFY(quick->eng_conf);
        QVERIFY(b.bench->wait_all_jobs());

        // In a save task a double-click answers as OK does, with its key check.
        b.explore_from_other_tab(std::make_shared<ExploreTask>(ExploreMode::SAVE, std::nullopt, nullptr, std::nullopt,
                                                         std::nullopt, std::nullopt, LVXConn::LOCAL_FILE));
        b.tab()->selected_key_line_edit->setText(ws);
        b.state()->signals_->on_quick_load();
        // Still the one answer from before: the refused key adds a notice and nothing else.
        QCOMPARE(b.answers.size(), size_t(1));
        QVERIFY(b.box_texts().last().contains(QStringLiteral("Selected output must end with")));
        b.tab()->selected_key_line_edit->setText(QDir(data_dir()).filePath("sales.csv"));
        b.state()->signals_->on_quick_load();
        QCOMPARE(b.answers.size(), size_t(2));
        // A save has nothing to sample, so its answer carries neither settings nor a method,
        // unlike the quick load above.
        QVERIFY(!b.answers[1].second->sampling_settings);
        QVERIFY(b.answers[1].second->conn_conf->sampling_method.isEmpty());
    }

    void pickle_files_ask_first()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        const QString pickle = QDir(data_dir()).filePath("frame.pickle");
        // Counted first, so that the click is shown to raise exactly one question.
        const int boxes = b.seam.boxes.size();
        QVERIFY(b.click(pickle));
        QCOMPARE(b.seam.boxes.size(), boxes + 1);
        const NoticeRecord asked = b.seam.boxes.last();
        QVERIFY(asked.text.contains(QStringLiteral("runs the code")));
        // Pressing Return without reading must not run the file's code, so No is the default.
        QCOMPARE(asked.default_button, QMessageBox::No);
        QVERIFY(!b.tab()->preview_manager->widget_box);
        // The double-click asks again and, refused, loads nothing.
        QVERIFY(b.click(pickle, true));
        QVERIFY(b.answers.empty());
        // Endings are compared with case, so "a.CSV" has no preview though "sales.csv" does. A
        // parquet file has none either, while a zipped pickle does.
        QVERIFY(!LocalFileExplorer::is_previewable(QStringLiteral("a.CSV")));
        QVERIFY(!LocalFileExplorer::is_previewable(QStringLiteral("a.parquet")));
        QVERIFY(LocalFileExplorer::is_quick_loadable(QStringLiteral("a.ws")));
        QVERIFY(LocalFileExplorer::is_previewable(QStringLiteral("a.pickle.zip")));
    }

    void new_folder_names_are_checked()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        // The selected folder is where a new one is made, so this click decides what the names
        // below are relative to.
        QVERIFY(b.click(QDir::cleanPath(data_dir())));
        // Where "../x" would end up if it were joined to the sample folder without a check.
        const QString outside = QDir(CoreDef::user_home()).filePath("samples/x");
        for (const QString& bad : {QStringLiteral("../x"), QString(), QStringLiteral(".."), QStringLiteral("a/b")}) {
            // The dialog's answer is queued before the command that opens it. An empty name is
            // refused like the others, which gives four notices for four names.
            b.seam.answer_dialog(bad);
            b.tab()->_find_action(ExploreTab::ACTION_NAME_NEW_FOLDER)->toolbar_action->trigger();
        }
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(!QFileInfo::exists(QDir(data_dir()).filePath("a")));
        QCOMPARE(b.box_texts().filter(QStringLiteral("name")).size(), 4);
        QCOMPARE(b.seam.dialogs.last().initial.toString(), QStringLiteral("New_Folder"));
        b.seam.answer_dialog(QStringLiteral("made_here"));
        b.tab()->_on_new_folder();
        QVERIFY(QFileInfo(QDir(data_dir()).filePath("made_here")).isDir());
        // The folder exists on disk as soon as the command returns, but its row appears only after
        // the parent has been listed again.
        QVERIFY(b.listings_done());
        QVERIFY(b.row_of(QDir(data_dir()).filePath("made_here")).isValid());
        // The sample folder is shared, so the new folder is removed for the tests that follow.
        QDir(QDir(data_dir()).filePath("made_here")).removeRecursively();
        // The check returns the reason for a refusal, so an empty text means the name is accepted.
        QVERIFY(CloudNodeExplorer::check_new_folder_name(QStringLiteral("New_Folder")).isEmpty());
    }

    void actions_follow_the_kind()
    {
        ExploreBench b;
        // Without an account, choosing NODE_FILE would bring up the cloud-setup prompt. The list
        // is emptied again at the end because it is global.
        core_conf_glbl().set_cloud_config_list({CloudConf(CloudConf::Args{QStringLiteral("aws"), QStringLiteral("eu-west-1"),
                                                                          QStringLiteral("123456789012"), QStringLiteral("u"),
                                                                          QStringLiteral("AKIAX"), QStringLiteral("s"),
                                                                          QString(), QString(), QString()})
                                                    .to_conf_dict()});
        // The order here is the order shown() reports in, not the order of the toolbar.
        const QStringList all{ExploreTab::ACTION_NAME_UPLOAD,     ExploreTab::ACTION_NAME_DOWNLOAD,
                              ExploreTab::ACTION_NAME_RUN_SCRIPT, ExploreTab::ACTION_NAME_DELETE,
                              ExploreTab::ACTION_NAME_NEW_FOLDER, ExploreTab::ACTION_NAME_COPY,
                              ExploreTab::ACTION_NAME_PASTE,      ExploreTab::ACTION_NAME_INSTALL_DRIVER};
        auto shown = [&]() {
            QStringList out;
            for (const QString& n : all)
                if (b.tab()->_find_action(n)->toolbar_action->isVisible())
                    out << n;
            return out;
        };
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments.
        QCOMPARE(shown(), (QStringList{"new_folder", "copy", "paste"}));
        QVERIFY(b.choose(LVXConn::NODE_FILE));
        // INSTALL_DRIVER is in the list but appears for neither kind.
        QCOMPARE(shown(), (QStringList{"upload", "download", "run_script", "delete", "new_folder", "copy", "paste"}));
        QVERIFY(b.tab()->_find_action(QStringLiteral("reload"))->toolbar_action->isVisible());
        // No shortcut of the tab's commands is the main window's Cloud Nodes one.
        for (const QString& n : all)
            QVERIFY(b.tab()->_find_action(n)->shortcut.value_or(QString()) != QStringLiteral("Ctrl+N"));
        core_conf_glbl().set_cloud_config_list({});
    }

    void cloud_setup_prompt()
    {
        ExploreBench b;
        int settings = 0;
        b.state()->signals_->connect_to_on_settings([&settings] { ++settings; }, b.bench->win.get());
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        // Local files need no account, so choosing them must not ask.
        QVERIFY(b.box_texts().filter(QStringLiteral("cloud account")).isEmpty());
        b.seam.answer(QMessageBox::No);
        QVERIFY(b.choose(LVXConn::NODE_FILE));
        QCOMPARE(b.seam.boxes.last().title, QStringLiteral("Cloud setup"));
        QCOMPARE(b.seam.boxes.last().default_button, QMessageBox::Yes);
        QCOMPARE(settings, 0);
        // Goes back to another kind first: setting the current row to the one already current
        // signals no change, so the prompt would not come up again.
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        b.seam.answer(QMessageBox::Yes);
        // Yes opens the settings dialog; the test closes it.
        when_modal<QDialog>([](QDialog* d) { d->reject(); });
        // The settings dialog runs inside this call and blocks it, so the scripted Yes and the
        // callback that closes the dialog both have to be in place beforehand.
        QVERIFY(b.choose(LVXConn::NODE_FILE));
        QCOMPARE(settings, 1);
        // The node explorer is shown even though the dialog was closed without setting anything
        // up.
        QVERIFY(dynamic_cast<CloudNodeExplorer*>(b.tab()->active_conn_explorer()));
    }

    // A database preview's figures: the query's row count when the answer
    // gives one, otherwise no estimate (never the provisional one).
    void database_preview_figures_data()
    {
        QTest::addColumn<int>("total_rows"); // -1: the answer has no figures
        QTest::newRow("all 300 rows read") << 300;
        QTest::newRow("no figures") << -1;
    }
    // Feeds a handmade answer straight to the explorer's handler, so no database is needed. Both
    // data rows send the same 300 lines and differ only in whether figures come with them.
    void database_preview_figures()
    {
        QFETCH(int, total_rows);
        core_conf_glbl().set_cloud_config_list({});
        ExploreBench b;
        // A ready local node lets the database be chosen without the cloud-setup prompt.
        auto node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        b.state()->set_current_ready_node(node);
        QVERIFY(b.choose(LVXConn::POSTGRESQL));
        auto answer = std::make_shared<PreviewResponse>();
        answer->op_result = OPResult::make_success();
        answer->csv_str = QStringLiteral("id\n");
        for (int i = 0; i < 300; ++i)
            answer->csv_str += QString::number(i) + QLatin1Char('\n');
        // For -1 the statistics stay unset, which is different from reporting zero rows.
        if (total_rows >= 0) {
            SelectionStats stats;
            stats.total_rows = total_rows;
            stats.sample_rows = 300;
            answer->selection_stats = stats;
        }
        // Never started; it only carries the answer to the handler.
        PreviewThread thread(nullptr, b.state(), nullptr, nullptr, nullptr);
        thread.preview_response = answer;
        b.tab()->active_conn_explorer()->_on_api_get_preview_data(&thread);
        PreviewManager* preview = b.tab()->preview_manager.get();
        QVERIFY(preview->widget && preview->widget->df);
        QCOMPARE(preview->widget->df->row_count(), int64_t(300));
        const SamplingSettingsPtr sampling = preview->get_selected_sampling_settings();
        QVERIFY(sampling);
        // Without figures the total must be empty. Neither the 300 rows that were read nor the
        // estimate from before the preview may stand in its place.
        QCOMPARE(sampling->total_rows,
                 total_rows >= 0 ? std::optional<int64_t>(total_rows) : std::optional<int64_t>());
        // Takes the node out of the state before the bench closes its tabs.
        b.state()->set_current_ready_node(nullptr);
    }

    // Without a cloud account a ready local test node still reaches
    // databases from this machine; S3 and no node ask for the account.
    void cloud_setup_prompt_with_the_local_node_data()
    {
        QTest::addColumn<bool>("local_node");
        QTest::addColumn<LVXConn>("kind");
        QTest::addColumn<bool>("asked");
        QTest::newRow("PostgreSQL on the local node") << true << LVXConn::POSTGRESQL << false;
        QTest::newRow("MySQL on the local node") << true << LVXConn::MYSQL << false;
        QTest::newRow("S3 on the local node") << true << LVXConn::S3 << true;
        QTest::newRow("PostgreSQL without a node") << false << LVXConn::POSTGRESQL << true;
    }
    void cloud_setup_prompt_with_the_local_node()
    {
        QFETCH(bool, local_node);
        QFETCH(LVXConn, kind);
        QFETCH(bool, asked);
        core_conf_glbl().set_cloud_config_list({});
        ExploreBench b;
        auto node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        if (local_node)
            b.state()->set_current_ready_node(node);
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        // Queued for every data row; where no prompt is expected it simply stays unused.
        b.seam.answer(QMessageBox::No);
        QVERIFY(b.choose(kind));
        // Looks for the prompt by its text among all notices so far, so another notice would not
        // count as being asked.
        QCOMPARE(!b.box_texts().filter(QStringLiteral("cloud account")).isEmpty(), asked);
        b.state()->set_current_ready_node(nullptr);
    }

    // Data files and folders do not qualify. Case counts, so "SALES.CSV" does qualify, and
    // "dataparquet" shows that the parquet ending is matched without its dot.
    void notebook_addresses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("qualifies");
        QTest::addColumn<QString>("url_tail");
        QTest::newRow("notebook") << "/home/ubuntu/work/model.ipynb" << true << "work/model.ipynb";
        QTest::newRow("csv") << "/home/ubuntu/data/sales.csv" << false << "";
        QTest::newRow("parquet") << "/home/ubuntu/data/sales.parquet" << false << "";
        QTest::newRow("dataparquet") << "/home/ubuntu/dataparquet" << false << "";
        QTest::newRow("folder") << "/home/ubuntu/data/" << false << "";
        QTest::newRow("upper CSV") << "/home/ubuntu/data/SALES.CSV" << true << "data/SALES.CSV";
        QTest::newRow("empty") << "" << false << "";
        // Only the home prefix is cut off. A path elsewhere keeps its leading slash, so the
        // address has two in a row: "/doc/tree//opt/app/run.sh".
        QTest::newRow("outside home") << "/opt/app/run.sh" << true << "/opt/app/run.sh";
        // Blank, hash and question mark are percent-encoded, since the last two would otherwise
        // end the path part of the address. The slashes stay as they are.
        QTest::newRow("hash and blank") << "/home/ubuntu/a b#1?.py" << true << "a%20b%231%3F.py";
        QTest::newRow("percent") << "/home/ubuntu/100%.py" << true << "100%25.py";
    }

    void notebook_addresses()
    {
        QFETCH(QString, path);
        QFETCH(bool, qualifies);
        QFETCH(QString, url_tail);
        QCOMPARE(ExploreTab::_can_be_opened_with_notebook(path), qualifies);
        // The address is checked only for paths that qualify. With no node given, "{port}" stays
        // in it literally.
        if (qualifies)
            QCOMPARE(ExploreTab::notebook_url(path, nullptr), QStringLiteral("http://127.0.0.1:{port}/doc/tree/") + url_tail);
    }

    void copy_without_a_node_says_why_and_paste_needs_a_source()
    {
        ExploreBench b;
        int transfers = 0;
        // Counts requests, to show at the end that neither the copy nor the paste started a
        // transfer.
        b.state()->signals_->connect_to_on_file_transfer_request([&transfers](const FileTransferDefPtr&) { ++transfers; },
                                                                 b.bench->win.get());
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QVERIFY(b.click(QDir(data_dir()).filePath("sales.csv")));
        b.tab()->_on_copy();
        QVERIFY(b.box_texts().last().contains(QStringLiteral("needs a cloud node")));
        // A refused copy leaves no source behind, which is why the paste below has nothing to work
        // with.
        QVERIFY(!b.tab()->source_conn_conf);
        QVERIFY(b.click(QDir::cleanPath(data_dir())));
        b.tab()->_on_paste();
        QVERIFY(b.box_texts().last().contains(QStringLiteral("Nothing to paste")));
        // Nothing failed: a plain notice, not an error box.
        QCOMPARE(b.seam.boxes.last().kind, NoticeKind::Information);
        QVERIFY(!b.box_texts().last().contains(QStringLiteral("error occurred")));
        QCOMPARE(transfers, 0);
        // Upload and download are refused for local files, with or without a node.
        b.tab()->_on_upload();
        QVERIFY(b.box_texts().last().contains(QStringLiteral("Target explore type to upload is not supported yet")));
    }

    // A path typed in the key line goes where it points on Enter, wherever it
    // is; an entry that cannot be previewed says why; a folder whose listing
    // fails closes again instead of showing "Loading..." for ever.
    void typed_paths_and_entries_that_cannot_be_read()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QTemporaryDir outside; // not below the home folder's parent
        // Guards the test itself: if the temporary folder lay within the default tree, the paths
        // below would not show that the tree moves elsewhere.
        QVERIFY(!outside.path().startsWith(QFileInfo(CoreDef::user_home()).path()));
        write_file(outside.filePath("far.csv"), "a,b\n1,2\n3,4\n");
        write_file(outside.filePath("gone.csv"), "a\n1\n");
        QVERIFY(QDir().mkpath(outside.filePath("sub")));
        // QFile::link takes the target first: "broken.csv" is the link, and "nowhere.csv" is never
        // made.
        QVERIFY(QFile::link(outside.filePath("nowhere.csv"), outside.filePath("broken.csv")));
        // Opening a pipe for reading blocks until something writes to it, so the entry has to be
        // refused before it is opened or the test would hang.
        QVERIFY(mkfifo(QFile::encodeName(outside.filePath("pipe.csv")).constData(), 0600) == 0);
        PreviewManager* preview = b.tab()->preview_manager.get();
        // Sets the path and presses Return, then waits, since a path outside the tree has its
        // folder listed first.
        auto enter = [&b](const QString& path) {
            b.tab()->selected_key_line_edit->setText(path);
            QTest::keyClick(b.tab()->selected_key_line_edit, Qt::Key_Return);
            return b.listings_done();
        };

        // A file outside: its folder becomes the tree and the file previews.
        QVERIFY(enter(outside.filePath("far.csv")));
        QVERIFY(b.row_of(outside.filePath("far.csv")).isValid());
        QVERIFY(preview->widget && preview->widget->df);
        QCOMPARE(preview->widget->df->row_count(), int64_t(2));
        QVERIFY2(b.seam.boxes.isEmpty(), qPrintable(b.box_texts().join(" | ")));
        // A folder outside is listed; a path naming nothing says so.
        QVERIFY(enter(outside.path()));
        QVERIFY(b.row_of(outside.filePath("sub")).isValid());
        // The link itself exists, but it is judged by where it leads, so it counts as naming
        // nothing.
        QVERIFY(enter(outside.filePath("broken.csv")));
        QVERIFY2(b.box_texts().last().contains("There is no file or folder at"), qPrintable(b.box_texts().last()));

        // Clicked entries that cannot be read: a pipe, a file gone since listed.
        struct Case {
            const char* name;
            const char* reason;
        };
        // Removed after the listing, so the row is still in the tree and can be clicked.
        QVERIFY(QFile::remove(outside.filePath("gone.csv")));
        for (const Case& c : {Case{"pipe.csv", "is not a regular file"}, Case{"gone.csv", "There is no file at"}}) {
            const int before = b.seam.boxes.size();
            QVERIFY(b.click(outside.filePath(c.name)));
            // Exactly one notice per entry, not one for the selection and another for the preview.
            QCOMPARE(b.seam.boxes.size(), before + 1);
            QVERIFY2(b.box_texts().last().contains(c.reason), qPrintable(b.box_texts().last()));
        }

        // A folder gone since listed: the failed listing says why, the folder closes.
        QVERIFY(QDir(outside.filePath("sub")).removeRecursively());
        const int before = b.seam.boxes.size();
        // Expanding an unlisted folder starts its listing, which fails here because the folder has
        // just been removed.
        b.tree()->expand(b.row_of(outside.filePath("sub")));
        QVERIFY(b.listings_done());
        QCOMPARE(b.seam.boxes.size(), before + 1);
        QVERIFY2(b.box_texts().last().contains("does not exist"), qPrintable(b.box_texts().last()));
        QVERIFY2(!b.box_texts().last().contains("system error"), qPrintable(b.box_texts().last()));
        // Collapsed again, so the user sees no placeholder that will never be replaced.
        QVERIFY(!b.tree()->isExpanded(b.row_of(outside.filePath("sub"))));
        // A folder this user may not read says so (root reads every folder).
        if (::geteuid() != 0) {
            QVERIFY(QDir(outside.path()).mkdir(QStringLiteral("closed")));
            QVERIFY(QFile::setPermissions(outside.filePath("closed"), QFileDevice::WriteOwner));
            // Lists the parent again, because the new folder had no row yet.
            QVERIFY(enter(outside.path()));
            const int shown = b.seam.boxes.size();
            b.tree()->expand(b.row_of(outside.filePath("closed")));
            QVERIFY(b.listings_done());
            QCOMPARE(b.seam.boxes.size(), shown + 1);
            QVERIFY2(b.box_texts().last().contains("You have no permission to read the folder"),
                     qPrintable(b.box_texts().last()));
            // Gives the rights back so that the temporary folder can be removed when the test
            // ends.
            QFile::setPermissions(outside.filePath("closed"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
        }
    }

    // Moving from a previewed file to an entry that has no preview (a
    // folder, a pipe, a broken link, a file of another kind; clicked or
    // typed) leaves no rows of the file on show.
    void preview_is_cleared_when_the_selection_has_none_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("typed");
        QTest::newRow("clicked folder") << "sub" << false;
        QTest::newRow("clicked pipe") << "pipe.csv" << false;
        QTest::newRow("clicked broken link") << "broken.csv" << false;
        QTest::newRow("clicked text file") << "notes.txt" << false;
        QTest::newRow("typed folder") << "sub" << true;
        QTest::newRow("typed pipe") << "pipe.csv" << true;
        QTest::newRow("typed broken link") << "broken.csv" << true;
    }
    // Starts from a file that does have a preview, moves to the entry by click or by key line, and
    // then checks every place where the file could still show: data, table and sampling.
    void preview_is_cleared_when_the_selection_has_none()
    {
        QFETCH(QString, entry);
        QFETCH(bool, typed);
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QTemporaryDir dir;
        write_file(dir.filePath("far.csv"), "a,b\n1,2\n3,4\n");
        write_file(dir.filePath("notes.txt"), "free text\n");
        QVERIFY(QDir().mkpath(dir.filePath("sub")));
        QVERIFY(QFile::link(dir.filePath("nowhere.csv"), dir.filePath("broken.csv")));
        QVERIFY(mkfifo(QFile::encodeName(dir.filePath("pipe.csv")).constData(), 0600) == 0);
        PreviewManager* preview = b.tab()->preview_manager.get();
        QVERIFY(b.explorer()->get_tree_view_elements(dir.path(), std::nullopt));
        QVERIFY(b.listings_done());
        QVERIFY(b.click(dir.filePath("far.csv")));
        // The two rows must be on show first, otherwise the checks for an empty table would pass
        // without any clearing.
        QVERIFY(preview->widget && preview->widget->ui->table_view->model());
        QCOMPARE(preview->widget->ui->table_view->model()->rowCount(), 2);

        if (typed) {
            b.tab()->selected_key_line_edit->setText(dir.filePath(entry));
            QTest::keyClick(b.tab()->selected_key_line_edit, Qt::Key_Return);
            QVERIFY(b.listings_done());
        } else {
            QVERIFY(b.click(dir.filePath(entry)));
        }
        // The preview widget stays; only its data is dropped.
        QVERIFY(!preview->widget->df);
        QTableView* table = preview->widget->ui->table_view;
        QVERIFY(!table->isEnabled());
        // Either outcome is accepted, no model at all or one without rows and columns. Leftover
        // column headings would fail.
        QVERIFY(!table->model() || table->model()->rowCount() == 0);
        QVERIFY(!table->model() || table->model()->columnCount() == 0);
        // Nor is the file's sampling offered for what is selected now.
        QVERIFY(!preview->get_selected_sampling_settings());
        QVERIFY(!preview->sampling_settings_widget->isVisible());
    }

    // A file that fails to load from the Explore tab gives the focus back to
    // the Explore tab, not to the page next to the closed worksheet.
    void failed_load_returns_to_explore()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QTemporaryDir dir;
        // A link to a missing file has a row that can be double-clicked, but loading it fails.
        QVERIFY(QFile::link(dir.filePath("nowhere.csv"), dir.filePath("broken.csv")));
        QVERIFY(b.explorer()->get_tree_view_elements(dir.path(), std::nullopt));
        QVERIFY(b.listings_done());
        // Ids are handed out by counting up first, so the new tab cannot share one with an open
        // tab.
        ++b.deck->last_tab_id;
        auto docs = Tab::create<TestTab>(b.deck->last_tab_id, QStringLiteral("Docs"), b.state(), [](TestTab*) {});
        // Taken before the move below, which leaves docs empty; the manager owns the tab from then
        // on.
        Tab* docs_tab = docs.get();
        b.deck->add_tab(std::move(docs));
        QCOMPARE(b.deck->get_current_tab(), docs_tab);
        // The extra tab is now a neighbour that could receive the focus when the worksheet closes,
        // which is the outcome being ruled out.
        b.bench->win->tab_holder->setCurrentWidget(b.tab()->tab_widget);
        const int pages = b.bench->win->tab_holder->count();

        QVERIFY(b.click(dir.filePath("broken.csv"), true));
        QCOMPARE(b.answers.size(), size_t(1));
        // The double-click opens a worksheet and the failed load closes it later, so the test
        // waits for the count to return to where it was.
        QTRY_COMPARE(b.bench->win->tab_holder->count(), pages);
        QVERIFY(b.bench->wait_all_jobs());
        QTRY_VERIFY(!dynamic_cast<WSTab*>(b.deck->get_current_tab()));
        QCOMPARE(b.deck->get_current_tab(), static_cast<Tab*>(b.tab()));
        QVERIFY(b.box_texts().size() >= 1);
    }

    void reload_keeps_the_key_and_clears_the_selection()
    {
        ExploreBench b;
        QVERIFY(b.choose(LVXConn::LOCAL_FILE));
        QVERIFY(b.show_default_data());
        QVERIFY(b.click(QDir(data_dir()).filePath("notes.txt")));
        // Differs from the clicked file, so it is clear which of the two a reload keeps.
        b.tab()->selected_key_line_edit->setText(QStringLiteral("/typed/key.csv"));
        b.tab()->_on_reload();
        QVERIFY(!b.tab()->active_conn_explorer()->selected_tree_element);
        QCOMPARE(b.tab()->selected_key_line_edit->text(), QStringLiteral("/typed/key.csv"));
        // The connection takes its path from the key line, so it still works with no row selected.
        QCOMPARE(b.tab()->active_conn_explorer()->get_conn_conf().first->file_path, QStringLiteral("/typed/key.csv"));
        b.tab()->_on_cancel();
        QVERIFY(b.answers.back().second->cancelled);
        // Cancelling the user's own load task closes the Explore tab, whereas a finished or
        // abandoned save task puts it back.
        QCOMPARE(b.bench->win->tab_holder->indexOf(b.tab()->tab_widget), -1);
    }
};

// Supplies main() with the application object the widgets need. The class is declared in a .cpp,
// so moc's output is included below; without it the Q_OBJECT code would not link.
QTEST_MAIN(TestSourceBrowser)
#include "test_source_browser.moc"
