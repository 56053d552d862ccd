// The tree models: shape operations of the base on a directory tree, the
// directory model's cells, icons, headers and searches, and the file transfer
// progress list.
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"
#include "lumivorex/tree_items/LVXCloudNodeTreeModel.h"
#include "lumivorex/tree_items/LVXFileTransferTreeModel.h"

#include <QBrush>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

// Builds small trees of directory, cloud node and file transfer elements in memory and checks what
// the Qt models over them return: rows, parents, cell texts, icons, headers, searches and change
// signals. The helpers make the directory elements and read a cell as text. A slot with a _data
// twin runs once per table row, after the twin has filled the table. Models are built anew inside
// the slots, so what the slots share is the icon store icons_glbl, set up before the first test.
// The metatype declared here lets optional 64-bit numbers pass through the test tables.
Q_DECLARE_METATYPE(std::optional<int64_t>)

namespace {

using Elements = std::vector<LVXDirectoryTreeElementPtr>;

// The name is the part of the key after the last slash: "a/b/c.csv" gets the name "c.csv", and
// "r0" is its own name. The loaded flag is false, yet placeholder_and_needs_load() expects that a
// file needs no load.
LVXDirectoryTreeElementPtr file(const QString& key, std::optional<int64_t> size = 10)
{
    return std::make_shared<LVXDirectoryTreeElement>(key.section(QLatin1Char('/'), -1), key, QString(), size, false,
                                                     QDateTime(), Elements(), false);
}

// With loaded false the given children are dropped and a single placeholder takes their place, as
// for a folder whose content isn't fetched yet. An empty list with loaded true is a folder known
// to be empty.
LVXDirectoryTreeElementPtr folder(const QString& key, Elements children = {}, bool loaded = true)
{
    if (!loaded)
        children = {LVXDirectoryTreeElement::dummy_element()};
    return std::make_shared<LVXDirectoryTreeElement>(key.section(QLatin1Char('/'), -1), key, QString(), 4096, true,
                                                      QDateTime(), std::move(children), loaded);
}

// Goes to the wanted column in the row of i under the same parent, so i may point to any column of
// that row.
QString display(const QAbstractItemModel& m, const QModelIndex& i, int column)
{
    return m.data(m.index(i.row(), column, i.parent()), Qt::DisplayRole).toString();
}

} // namespace

// Qt Test runs the private slots in order of declaration. The names and types given to QFETCH have
// to match the columns added in the _data twin, or the run aborts at the fetch.
class TestTreeItems : public QObject {
    Q_OBJECT

private slots:
    // Runs once, ahead of the other slots. The icon tests compare cache keys of icons taken from
    // icons_glbl by the model and by the test, so the store must not be reset between those two
    // reads.
    void initTestCase() { icons_glbl.reset_icons(); }

    void element_uuids_are_distinct_version4_texts()
    {
        // The same key twice: identity comes from the uuid, not from the key, so two elements of
        // one file stay apart in a search by uuid.
        const auto a = file("a.csv");
        const auto b = file("a.csv");
        QVERIFY(a->uuid != b->uuid);
        for (const QString& u : {a->uuid, b->uuid}) {
            QCOMPARE(u.size(), 36);
            for (int pos : {8, 13, 18, 23})
                QCOMPARE(u.at(pos), QLatin1Char('-'));
            // Position 14 is the first character of the third group, where a UUID text holds its
            // version digit.
            QCOMPARE(u.at(14), QLatin1Char('4'));
            QCOMPARE(u, u.toLower());
        }
    }

    void index_parent_and_counts_follow_the_nodes()
    {
        LVXDirectoryTreeModel m({file("r0"), file("r1"), folder("r2", {file("r2/x"), file("r2/y")})});
        QCOMPARE(m.rowCount(), 3);
        // A node belongs to a row, not to a cell, so columns 0 and 3 of one row give the same
        // node.
        QCOMPARE(TreeModel::get_node(m.index(0, 3)), TreeModel::get_node(m.index(0, 0)));
        QVERIFY(!m.parent(m.index(1, 0)).isValid());
        QVERIFY(!m.parent(QModelIndex()).isValid());
        // The child index is taken in column 3 on purpose: parent() must still answer with column
        // 0, the column Qt views expect a parent to be in.
        const QModelIndex child = m.index(1, 3, m.index(2, 0));
        const QModelIndex parent = m.parent(child);
        QCOMPARE(parent.row(), 2);
        QCOMPARE(parent.column(), 0);
        QCOMPARE(TreeModel::get_node(parent), TreeModel::get_node(m.index(2, 0)));
        QCOMPARE(m.rowCount(m.index(0, 0)), 0);
        // The parent index is in column 2 here, and the two children are counted all the same.
        QCOMPARE(m.rowCount(m.index(2, 2)), 2);
        // An invalid index stands for the invisible root, and get_node() gives null for it rather
        // than a node. Callers have to check for that.
        QCOMPARE(TreeModel::get_node(QModelIndex()), nullptr);
    }

    void delete_node_renumbers_siblings_and_drops_the_subtree()
    {
        LVXDirectoryTreeModel m({folder("a", {file("a/1")}), file("b"), folder("c", {file("c/1"), file("c/2")})});
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        // An index in column 2 is enough to delete the whole row.
        m.delete_node(m.index(0, 2));
        // One signal covers the folder "a" and its child: the subtree goes with its top row and
        // isn't announced separately.
        QCOMPARE(removed.count(), 1);
        // The arguments of rowsRemoved are parent, first row and last row, so at(1) is the first
        // row removed.
        QCOMPARE(removed.first().at(1).toInt(), 0);
        QCOMPARE(m.rowCount(), 2);
        // "c" was row 2 and is row 1 now. The row number stored in the node has to follow, and the
        // next check sees the same number through parent() of c's child. A stale number would send
        // views to the wrong row.
        QCOMPARE(TreeModel::get_node(m.index(1, 0))->row, 1);
        QCOMPARE(m.parent(m.index(0, 0, m.index(1, 0))).row(), 1);
        QCOMPARE(display(m, m.index(1, 0), 0), QStringLiteral("c"));
        // Deleting at an invalid index changes nothing; it doesn't clear the tree from the root.
        m.delete_node(QModelIndex());
        QCOMPARE(m.rowCount(), 2);
    }

    void refresh_children_replaces_the_placeholder()
    {
        const auto dir = folder("d", {}, false);
        LVXDirectoryTreeModel m({dir});
        // The placeholder counts as a child, so a view can offer to expand the folder before its
        // content is loaded.
        QVERIFY(m.hasChildren(m.index(0, 0)));
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
        // The old children leave in one removal and the new ones arrive in one insertion. Three
        // new rows make the last inserted row, at(2) of the signal, equal to 2.
        m.refresh_children(m.index(0, 0), {file("d/1"), file("d/2"), file("d/3")});
        QCOMPARE(removed.count(), 1);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.first().at(2).toInt(), 2);
        QCOMPARE(m.rowCount(m.index(0, 0)), 3);
        // The element keeps what it was built with.
        QCOMPARE(dir->sub_elements.size(), size_t(1));
        // An empty list leaves the folder without children, and no placeholder comes back.
        m.refresh_children(m.index(0, 0), {});
        QVERIFY(!m.hasChildren(m.index(0, 0)));
        // Adding below a folder that was just emptied starts again at row 0.
        m.add_child(m.index(0, 0), file("d/4"));
        QCOMPARE(TreeModel::get_node(m.index(0, 0, m.index(0, 0)))->row, 0);
    }

    void searches_find_rows_at_any_depth()
    {
        const auto deep = file("a/b/c.csv");
        // The last two keys differ in case alone, which the search by key below uses to show which
        // of them wins.
        LVXDirectoryTreeModel m({folder("a", {folder("a/b", {deep})}), file("data/a.csv"), file("DATA/a.csv")});
        const auto by_uuid = m.find_by_uuid(deep->uuid);
        QVERIFY(by_uuid);
        QCOMPARE(LVXDirectoryTreeModel::element_at(*by_uuid), deep);
        // The first eight characters of the uuid also find a row, so this search doesn't need the
        // full text.
        QVERIFY(m.find_by_uuid(deep->uuid.left(8)));
        // Case is ignored and the first match in tree order is returned: both "data/a.csv" and
        // "DATA/a.csv" fit, and the upper one in the list is the result, although the other is
        // closer in spelling.
        const auto by_key = m.find_by_key(QStringLiteral("DATA/A.CSV"));
        QVERIFY(by_key);
        QCOMPARE(LVXDirectoryTreeModel::element_at(*by_key)->key, QStringLiteral("data/a.csv"));
        // The end of a key is no match: "a.csv" doesn't find "data/a.csv", nor does "b/c.csv" find
        // "a/b/c.csv".
        QVERIFY(!m.find_by_key(QStringLiteral("a.csv")));
        QVERIFY(!m.find_by_key(QStringLiteral("b/c.csv")));
        LVXDirectoryTreeModel empty({});
        QVERIFY(!empty.find_by_key(QStringLiteral("x")));
        QVERIFY(!empty.find_by_uuid(QString()));
    }

    void cell_texts_data()
    {
        QTest::addColumn<std::optional<int64_t>>("size");
        QTest::addColumn<bool>("is_folder");
        QTest::addColumn<std::optional<int64_t>>("total_rows");
        QTest::addColumn<QString>("size_text");
        QTest::addColumn<QString>("rows_text");
        using R = std::optional<int64_t>;
        // 1023 is the last size below 1024 and is still written in bytes. An unknown row count
        // leaves its cell blank.
        QTest::newRow("1023 bytes") << R(1023) << false << R() << "1023 bytes" << "";
        // A known 0 is shown blank in both columns, just like an unknown value.
        QTest::newRow("size 0") << R(0) << false << R(0) << "" << "";
        QTest::newRow("no size") << R() << false << R(999) << "" << "999";
        // A folder shows no size even when it has one, here 5000, but it does show its row count.
        // 1234 rows are shortened to "~1K", while the 999 of the row above is written in full.
        QTest::newRow("folder") << R(5000) << true << R(1234) << "" << "~1K";
        // Millions keep a decimal where there is one to show: 2500000 gives "~2.5M" and 3000000
        // gives "~3M". The tilde marks the shortened number.
        QTest::newRow("2.5M rows") << R(10) << false << R(2500000) << "10 bytes" << "~2.5M";
        QTest::newRow("3M rows") << R(10) << false << R(3000000) << "10 bytes" << "~3M";
    }

    void cell_texts()
    {
        QFETCH(std::optional<int64_t>, size);
        QFETCH(bool, is_folder);
        QFETCH(std::optional<int64_t>, total_rows);
        QFETCH(QString, size_text);
        QFETCH(QString, rows_text);
        // The row count is the last argument. The size and row count cells are then read through
        // the model, not from the element.
        auto e = std::make_shared<LVXDirectoryTreeElement>("n", "k", "", size, is_folder, QDateTime(), Elements(),
                                                           true, total_rows);
        LVXDirectoryTreeModel m({e});
        QCOMPARE(display(m, m.index(0, 0), LVXDirectoryTreeModel::COLUMN_INDEX_SIZE), size_text);
        QCOMPARE(display(m, m.index(0, 0), LVXDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS), rows_text);
    }

    void date_texts()
    {
        const QDate day(2024, 3, 5);
        const QTime time(14, 7, 9);
        auto with = [&](const QDateTime& dt) {
            return std::make_shared<LVXDirectoryTreeElement>("n", "k", "", 1, false, dt, Elements(), false)
                ->last_modified_text();
        };
        // Two spaces part date and time, numbers are padded to two digits (7 becomes 07), and the
        // zone stands in parentheses.
        QCOMPARE(with(QDateTime(day, time, Qt::UTC)), QStringLiteral("2024-03-05  14:07:09 (UTC)"));
        // A local time has no zone name to print, so the parentheses stay but are empty. An
        // invalid time gives an empty text without parentheses.
        QCOMPARE(with(QDateTime(day, time, Qt::LocalTime)), QStringLiteral("2024-03-05  14:07:09 ()"));
        QCOMPARE(with(QDateTime()), QString());
    }

    void icons_and_roles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("is_folder");
        QTest::addColumn<QString>("icon");
        // Being a folder is decided before the ending of the name, so "x.csv" as a folder gets the
        // folder icon.
        QTest::newRow("folder named .csv") << "x.csv" << true << "folder";
        QTest::newRow("csv") << "a.csv" << false << "table";
        // Endings are compared with case: "DATA.CSV" isn't taken for a table, unlike the search by
        // key, which ignores case.
        QTest::newRow("upper CSV") << "DATA.CSV" << false << "other";
        QTest::newRow("parquet") << "a.parquet" << false << "table";
        QTest::newRow("notebook") << "a.ipynb" << false << "notebook";
        QTest::newRow("shell") << "a.sh" << false << "script";
        QTest::newRow("python") << "a.py" << false << "python";
        QTest::newRow("text") << "a.txt" << false << "other";
    }

    void icons_and_roles()
    {
        QFETCH(QString, name);
        QFETCH(bool, is_folder);
        QFETCH(QString, icon);
        auto e = std::make_shared<LVXDirectoryTreeElement>(name, "k/" + name, "", 1, is_folder, QDateTime(),
                                                           Elements(), true);
        LVXDirectoryTreeModel m({e});
        const QIcon expected = icon == "folder"     ? icons_glbl.folder_mini_icon()
                               : icon == "table"    ? icons_glbl.table_mini_icon()
                               : icon == "notebook" ? icons_glbl.notebook_mini_icon()
                               : icon == "script"   ? icons_glbl.script_mini_icon()
                               : icon == "python"   ? icons_glbl.python_mini_icon()
                                                    : icons_glbl.other_mini_icon();
        const QIcon got = m.data(m.index(0, 0), Qt::DecorationRole).value<QIcon>();
        // QIcon has no comparison operator. Copies of one icon share a cache key, so equal keys
        // show that the model handed out the stored icon.
        QCOMPARE(got.cacheKey(), expected.cacheKey());
        QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
        // The text joins uuid, key and a third part with "##"; the third part is blank here. It's
        // the same from any column, read at column 2 here, while the icon is missing in column 1.
        QCOMPARE(m.data(m.index(0, 2), Qt::WhatsThisRole).toString(), e->uuid + "##k/" + name + "##");
        QVERIFY(!m.data(m.index(0, 0), Qt::ToolTipRole).isValid());
    }

    void placeholder_and_needs_load()
    {
        const auto dummy = LVXDirectoryTreeElement::dummy_element();
        LVXDirectoryTreeModel m({dummy});
        QCOMPARE(display(m, m.index(0, 0), 0), QStringLiteral("Loading..."));
        // The placeholder has neither key nor third part, so both separators follow the uuid
        // directly.
        QCOMPARE(m.data(m.index(0, 0), Qt::WhatsThisRole).toString(), dummy->uuid + "####");
        // The placeholder itself must not ask for a load. Of the elements tested here, just the
        // folder built with loaded false does.
        QVERIFY(!dummy->needs_load());
        QVERIFY(dummy->is_placeholder());
        QVERIFY(folder("f", {}, false)->needs_load());
        QVERIFY(!folder("f", {}, true)->needs_load());
        QVERIFY(!file("f")->needs_load());
    }

    void headers()
    {
        LVXDirectoryTreeModel m({});
        // The columns are fixed by the model, so they are there with no rows too.
        QCOMPARE(m.columnCount(), 4);
        const QStringList expected{"Name", "Last Modified", "Size", "Total Rows"};
        for (int s = 0; s < 4; ++s)
            QCOMPARE(m.headerData(s, Qt::Horizontal).toString(), expected.at(s));
        QVERIFY(!m.headerData(4, Qt::Horizontal).isValid());
        QVERIFY(!m.headerData(0, Qt::Vertical).isValid());
        QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }

    void node_list_cells_data()
    {
        using lumivorexcore::NodeState;
        // The state travels through the table as an int and is turned back into a NodeState when
        // the element is built.
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<double>("total_gb");
        QTest::addColumn<std::optional<int64_t>>("free");
        QTest::addColumn<int>("gpus");
        QTest::addColumn<QStringList>("texts"); // ready, total, free, free %, gpu
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("icon");
        using F = std::optional<int64_t>;
        // The number is 64 bits wide because products such as 4 * gib don't fit into a 32-bit int.
        const int64_t gib = int64_t(1) << 30;
        // 3 of 16 GB is 18.75 percent, cut to "18". The ready flag decides the first text even
        // though the state is STOPPED, and 0 GPUs leave the cell blank.
        QTest::newRow("ready, 16 GB") << int(NodeState::STOPPED) << true << 16.0 << F(3 * gib) << 0
                                      << QStringList{"Ready!", "16.0 GB", "3 GB", "18", ""} << "#808080" << "stop";
        // 1.5 of 7.5 GB is 20 percent. A running machine that isn't ready shows "Waiting..",
        // whereas the pending, stopping and terminated ones below show nothing there.
        QTest::newRow("running, waiting") << int(NodeState::RUNNING) << false << 7.5 << F(gib + gib / 2) << 4
                                          << QStringList{"Waiting..", "7.5 GB", "1.5 GB", "20", "4"} << "#008000"
                                          << "start";
        // One byte short of 4 GB: the size text rounds up to "4 GB", but the share, 49.99 percent,
        // is cut to "49".
        QTest::newRow("share truncated") << int(NodeState::PENDING) << false << 8.0 << F(4 * gib - 1) << 0
                                         << QStringList{"", "8.0 GB", "4 GB", "49", ""} << "#4c9900" << "start";
        // Free memory of 0 leaves both the free cell and the share blank.
        QTest::newRow("no free memory") << int(NodeState::STOPPING) << false << 8.0 << F(0) << 0
                                        << QStringList{"", "8.0 GB", "", "", ""} << "#a9a9a9" << "stop";
        // With a total of 0 there is nothing to divide by, so the share is blank while the free
        // amount still shows.
        QTest::newRow("total 0") << int(NodeState::TERMINATED) << false << 0.0 << F(gib) << 0
                                 << QStringList{"", "0.0 GB", "1 GB", "", ""} << "#808080" << "terminate";
    }

    void node_list_cells()
    {
        using lumivorexcore::NodeState;
        QFETCH(int, state);
        QFETCH(bool, ready);
        QFETCH(double, total_gb);
        QFETCH(std::optional<int64_t>, free);
        QFETCH(int, gpus);
        QFETCH(QStringList, texts);
        QFETCH(QString, color);
        QFETCH(QString, icon);
        auto e = std::make_shared<LVXCloudNodeTreeElement>(NodeState(NodeState::Value(state)), ready, "n", "i-1",
                                                           "t3.large", 2, gpus, total_gb, free, 1);
        LVXCloudNodeTreeModel m({e});
        // Without a role argument data() uses the display role.
        auto cell = [&m](int c) { return m.data(m.index(0, c)).toString(); };
        QCOMPARE(cell(LVXCloudNodeTreeModel::COLUMN_INDEX_READY), texts[0]);
        QCOMPARE(cell(LVXCloudNodeTreeModel::COLUMN_INDEX_TOTAL_MEM), texts[1]);
        QCOMPARE(cell(LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM), texts[2]);
        QCOMPARE(cell(LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM_PERCENTAGE), texts[3]);
        QCOMPARE(cell(LVXCloudNodeTreeModel::COLUMN_INDEX_GPU_CORES), texts[4]);
        // The colour follows the state and applies to the whole row, whereas the icon sits in the
        // first column alone.
        for (int c = 0; c < LVXCloudNodeTreeModel::COLUMN_COUNT; ++c)
            QCOMPARE(m.data(m.index(0, c), Qt::ForegroundRole).value<QBrush>().color().name(), color);
        const QIcon expected = icon == "start" ? icons_glbl.start_icon()
                               : icon == "stop" ? icons_glbl.stop_icon()
                                                : icons_glbl.terminate_icon();
        QCOMPARE(m.data(m.index(0, 0), Qt::DecorationRole).value<QIcon>().cacheKey(), expected.cacheKey());
        QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
        // The text is the plain uuid here, without the "##" parts of the directory model.
        QCOMPARE(m.data(m.index(0, 5), Qt::WhatsThisRole).toString(), e->uuid);
        QVERIFY(m.find_by_uuid(e->uuid));
        QCOMPARE(m.rowCount(m.index(0, 0)), 0);
        QCOMPARE(m.headerData(8, Qt::Horizontal).toString(), QStringLiteral("Free Mem %"));
        QVERIFY(!m.headerData(11, Qt::Horizontal).isValid());
        LVXCloudNodeTreeModel empty({});
        QCOMPARE(empty.columnCount(), 11);
    }

    // Total, free and the free share are of one memory: the machine's as its
    // agent reports it, else the type's; free never shows above the total (a
    // stand-in machine shares a bigger host's memory).
    void node_list_free_share_data()
    {
        QTest::addColumn<double>("total_gb");
        QTest::addColumn<std::optional<int64_t>>("free");
        QTest::addColumn<std::optional<int64_t>>("reported_total");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("total_text");
        QTest::addColumn<QString>("free_text");
        using F = std::optional<int64_t>;
        const int64_t gib = int64_t(1) << 30;
        // The reported 8 GB replaces the 2 GB of the type: 5 of 8 is 62.5 percent, cut to "62".
        QTest::newRow("reported total") << 2.0 << F(5 * gib) << F(8 * gib) << "62" << "8 GB" << "5 GB";
        // Without a report the type's 2 GB is the total, and 5.5 GB free is capped to it, which
        // makes 100 percent.
        QTest::newRow("more free than the type's memory")
            << 2.0 << F(5 * gib + gib / 2) << F() << "100" << "2.0 GB" << "2 GB";
        // A reported total of 0 counts as no report, so the share is 2 of 8 GB.
        QTest::newRow("reported total 0") << 8.0 << F(2 * gib) << F(0) << "25" << "8.0 GB" << "2 GB";
        // 14.3 of 23.5 GB is 60.8 percent, cut to "60". The cap uses the reported total, so free
        // memory above the type's 8 GB is shown in full.
        QTest::newRow("host memory beyond the type's")
            << 8.0 << F(14 * gib + gib * 3 / 10) << F(23 * gib + gib / 2) << "60" << "23.5 GB" << "14.3 GB";
        QTest::newRow("more free than reported total")
            << 8.0 << F(24 * gib) << F(22 * gib) << "100" << "22 GB" << "22 GB";
    }

    void node_list_free_share()
    {
        using lumivorexcore::NodeState;
        QFETCH(double, total_gb);
        QFETCH(std::optional<int64_t>, free);
        QFETCH(std::optional<int64_t>, reported_total);
        QFETCH(QString, share);
        QFETCH(QString, total_text);
        QFETCH(QString, free_text);
        auto e = std::make_shared<LVXCloudNodeTreeElement>(NodeState(NodeState::RUNNING), true, "n", "i-1", "t3.small",
                                                           2, 0, total_gb, free, 1, std::nullopt, reported_total);
        LVXCloudNodeTreeModel m({e});
        QCOMPARE(m.data(m.index(0, LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM_PERCENTAGE)).toString(), share);
        QCOMPARE(m.data(m.index(0, LVXCloudNodeTreeModel::COLUMN_INDEX_TOTAL_MEM)).toString(), total_text);
        QCOMPARE(m.data(m.index(0, LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM)).toString(), free_text);
    }

    void transfer_progress_data()
    {
        QTest::addColumn<int64_t>("size");
        QTest::addColumn<int64_t>("reported");
        QTest::addColumn<double>("percent");
        QTest::addColumn<bool>("completed");
        QTest::newRow("empty file") << int64_t(0) << int64_t(0) << 100.0 << true;
        // 29.0 / 100.0 * 100.0 comes out slightly below 29 as a double. QCOMPARE allows doubles a
        // small relative difference.
        QTest::newRow("29 of 100") << int64_t(100) << int64_t(29) << (29.0 / 100.0 * 100.0) << false;
        // A report above the size isn't capped: 150 percent is shown, and the transfer counts as
        // completed.
        QTest::newRow("150 of 100") << int64_t(100) << int64_t(150) << 150.0 << true;
    }

    void transfer_progress()
    {
        QFETCH(int64_t, size);
        QFETCH(int64_t, reported);
        QFETCH(double, percent);
        QFETCH(bool, completed);
        auto e = std::make_shared<LVXFileTransferTreeElement>("/d/f.csv", size, 1700000000.0);
        LVXFileTransferTreeModel m({e});
        QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
        // The empty file gets no report at all, so it has to be complete from the start.
        if (reported)
            m.increment_completed_size("/d/f.csv", reported);
        QCOMPARE(m.data(m.index(0, 3)).toDouble(), percent);
        QCOMPARE(m.all_completed(), completed);
        // A report that finds its file resets the whole model once, which also makes views drop
        // their selection and expansion.
        QCOMPARE(resets.count(), reported ? 1 : 0);
        // A local time: no zone name, so empty parentheses.
        QCOMPARE(m.data(m.index(0, 2)).toString(),
                 QDateTime::fromMSecsSinceEpoch(1700000000000LL).toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) +
                     QStringLiteral(" ()"));
    }

    void transfer_reports_by_exact_path()
    {
        // Both elements have the same path on purpose; "upper" is the first row and "lower" the
        // second.
        auto upper = std::make_shared<LVXFileTransferTreeElement>("/d/f", 10, 0.0);
        auto lower = std::make_shared<LVXFileTransferTreeElement>("/d/f", 10, 0.0);
        LVXFileTransferTreeModel m({upper, lower});
        QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
        // Paths are compared exactly: other case or a trailing slash finds no element, and then no
        // reset is sent.
        m.increment_completed_size("/D/F", 10);
        m.increment_completed_size("/d/f/", 10);
        QCOMPARE(resets.count(), 0);
        // With the path present twice, the first element takes the whole report and the second
        // stays at 0 of 10, so the list isn't complete.
        m.increment_completed_size("/d/f", 10);
        QCOMPARE(upper->completed_size, int64_t(10));
        QCOMPARE(lower->completed_size, int64_t(0));
        QVERIFY(!m.all_completed());
        m.reset_file_transfer_rates();
        QCOMPARE(upper->completed_size, int64_t(0));
        LVXFileTransferTreeModel empty({});
        QVERIFY(!empty.find_by_file_path("/d/f"));
        // An empty list counts as completed, so a caller can't read "all completed" as proof that
        // something was transferred.
        QVERIFY(empty.all_completed());
        QCOMPARE(m.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Completed %"));
        QVERIFY(!m.headerData(0, Qt::Vertical).isValid());
    }
};

QTEST_MAIN(TestTreeItems)
#include "test_tree_items.moc"
