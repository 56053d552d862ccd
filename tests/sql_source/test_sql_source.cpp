// The relational explorers of the Explore tab: the connection form built from
// the engine's field descriptions, the sample queries of the twelve kinds,
// the sections by task mode, validation notices, the refused delete, and the
// connection test and query preview through a local test node (an SQLite
// file in the node's folder, and throw-away PostgreSQL and MariaDB servers
// for queries that are stopped). Each explorer stands in a column as the
// Explore tab's, with the tab's preview section below it.
#include "DbServers.h"
#include "ExploreFixture.h"
#include "FakeMainWin.h"

#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorexcore/node/APIManager.h"

#include <QtTest>

#include "lumivorex/common_widgets/LVXSQLTextEdit.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/source_preview/PreviewWidget.h"
#include "lumivorex/sql_source/RelationalExplorer.h"
#include "lumivorex/sql_source/RelationalWidget.h"
#include "lumivorex/sql_source/SQLQueryWidget.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QProgressBar>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QToolButton>

using namespace lumivorexcore;

namespace {

// A record with fields of every display case: shown, not shown, without
// metadata, and shown again.
class MixedConnConf : public RelationalConnConf {
public:
    MixedConnConf() : RelationalConnConf(LVXConn::CUSTOM_DB) {}
    const std::vector<ConnFieldDesc>& fields() const override
    {
        // Built once, on the first call, and kept for the life of the program, so the reference
        // handed out stays valid and clones of the record share one list.
        static const std::vector<ConnFieldDesc> f = [] {
            auto desc = [](const QString& name, std::optional<UIMap> m) {
                ConnFieldDesc d;
                d.name = name;
                // Without a UIMap the description gets no "ui_map" entry at all, which is the case
                // of a field that has a name and nothing to show it by.
                if (m)
                    d.metadata["ui_map"] = QVariant::fromValue(*m);
                return d;
            };
            UIMap a;
            a.visible_name = "Alpha";
            a.is_required = true;
            a.default_value = "a-default";
            // A copy of the first map, so this field is also required and also has the default
            // "a-default". Apart from the name only auto_display differs, so if the field stays
            // out of the form, that flag is the reason.
            UIMap b = a;
            b.visible_name = "Beta";
            b.auto_display = false;
            UIMap c;
            c.visible_name = "Gamma";
            c.tip = "gamma tip";
            c.is_password = true;
            // The two fields that are not shown stand between the two that are. A form that
            // counted skipped fields would put "c" in row 3 and name its editor with a 3;
            // form_skips_fields_not_displayed expects row 1 and the suffix 1.
            return std::vector<ConnFieldDesc>{desc("a", a), desc("b", b), desc("d", std::nullopt), desc("c", c)};
        }();
        return f;
    }
    ConnConfPtr clone() const override { return std::make_shared<MixedConnConf>(*this); }
};

// A record with an empty field list, for the form that consists of its fixed tail alone.
class NoFieldConnConf : public RelationalConnConf {
public:
    NoFieldConnConf() : RelationalConnConf(LVXConn::CUSTOM_DB) {}
    const std::vector<ConnFieldDesc>& fields() const override
    {
        static const std::vector<ConnFieldDesc> f;
        return f;
    }
    ConnConfPtr clone() const override { return std::make_shared<NoFieldConnConf>(*this); }
};

// Finds the widget by looking through the grid's items and gives its place as x = column, y = row,
// the reverse of Qt's row-first order: the editor in row 2 is QPoint(1, 2). A widget that is not
// in the grid gives (-1, -1), which equals no expected cell, so the comparison fails with readable
// numbers.
QPoint cell_of(QGridLayout* grid, QWidget* item)
{
    for (int i = 0; i < grid->count(); ++i) {
        QLayoutItem* it = grid->itemAt(i);
        if (it->widget() == item) {
            int r, c, rs, cs;
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            return QPoint(c, r);
        }
    }
    return QPoint(-1, -1);
}

// Compares the layout items themselves, not their widgets, because it is used for spacers, and a
// spacer item has no widget that cell_of could match. Gives -1 if the item is not in the grid.
int row_of(QGridLayout* grid, QLayoutItem* item)
{
    for (int i = 0; i < grid->count(); ++i)
        if (grid->itemAt(i) == item) {
            int r, c, rs, cs;
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            return r;
        }
    return -1;
}

// Maps a kind to its explorer class; all of them take the same arguments. A kind without a case
// gives null, and RelBench::choose uses the result at once, so a new kind needs its case here
// before a test may choose it.
std::unique_ptr<RelationalExplorer> make_explorer(LVXConn kind, QWidget* w, QVBoxLayout* l, PreviewManager* p,
                                                  std::shared_ptr<APIManager> a, AppState* s, ExploreTaskPtr t)
{
    switch (kind) {
    case LVXConn::SQLITE: return std::make_unique<SqLiteExplorer>(w, l, p, a, s, t);
    case LVXConn::MYSQL: return std::make_unique<MYSQLExplorer>(w, l, p, a, s, t);
    case LVXConn::POSTGRESQL: return std::make_unique<PostgreSQLExplorer>(w, l, p, a, s, t);
    case LVXConn::REDSHIFT: return std::make_unique<RedshiftExplorer>(w, l, p, a, s, t);
    case LVXConn::SNOWFLAKE: return std::make_unique<SnowflakeExplorer>(w, l, p, a, s, t);
    case LVXConn::MSSQL: return std::make_unique<MSSQLExplorer>(w, l, p, a, s, t);
    case LVXConn::ORACLE: return std::make_unique<OracleExplorer>(w, l, p, a, s, t);
    case LVXConn::HIVE_HADOOP: return std::make_unique<HiveHadoopExplorer>(w, l, p, a, s, t);
    case LVXConn::ATHENA: return std::make_unique<AthenaExplorer>(w, l, p, a, s, t);
    case LVXConn::ELASTIC_SEARCH: return std::make_unique<ElasticSearchExplorer>(w, l, p, a, s, t);
    case LVXConn::AWS_ELASTIC_SEARCH: return std::make_unique<AWSElasticSearchExplorer>(w, l, p, a, s, t);
    case LVXConn::CUSTOM_DB: return std::make_unique<CustomExplorer>(w, l, p, a, s, t);
    default: return nullptr;
    }
}

// A main window's state, an explorer column with its preview section, and
// explorers shown in it as the Explore tab shows them.
struct RelBench {
    // The order matters: the preview and the API manager are built from the state, and the state
    // from the window. The column widget is a child of the window's central widget, so Qt's parent
    // ownership deletes it with the window and the raw pointers here own nothing.
    explicit RelBench(ExploreMode mode = ExploreMode::LOAD)
    {
        state = std::make_unique<AppState>(&win, std::make_shared<ScriptedSdkInteraction>());
        column_widget = new QWidget(win.centralWidget());
        column = new QVBoxLayout(column_widget);
        // The stretch is the column's first item; sections that are put in later at index 0 stand
        // above it and are pushed to the top.
        column->addStretch(1);
        preview = std::make_unique<PreviewManager>(column_widget, state.get(), column, [] {});
        api = std::make_shared<APIManager>(state->cloud_manager);
        task = std::make_shared<ExploreTask>(mode);
        state->active_tab_id = AppDef::TAB_ID_EXPLORE;
        win.resize(1000, 800);
        win.show();
    }
    // Lets running work end before anything it may use is destroyed. Threads are looked for in two
    // places, as children of the window and in the state's thread manager. qWaitFor handles events
    // meanwhile, so signals queued for this thread still arrive. After 20 seconds the teardown
    // goes on whatever the outcome.
    ~RelBench()
    {
        QTest::qWaitFor(
            [this] {
                for (QThread* job : win.findChildren<QThread*>())
                    if (job->isRunning())
                        return false;
                return state->thread_manager->running_threads().isEmpty();
            },
            20000);
        // The explorers were given raw pointers to the preview manager and the state, so they go
        // while both still exist.
        explorers.clear();
    }
    // Hides every explorer, then builds and shows the one of `kind`.
    RelationalExplorer* choose(LVXConn kind)
    {
        // An explorer made earlier for this kind is used again instead of a second one being
        // built. That is why a text typed in PostgreSQL is still there after a visit to MySQL.
        RelationalExplorer* chosen = nullptr;
        for (auto& e : explorers)
            if (e->conn_type == kind)
                chosen = e.get();
        if (!chosen) {
            explorers.push_back(make_explorer(kind, column_widget, column, preview.get(), api, state.get(), task));
            chosen = explorers.back().get();
        }
        // Hides the chosen one too if it was on show, so display() below starts from a hidden
        // explorer in each case.
        for (auto& e : explorers)
            e->hide();
        // Called on each choice, also for an explorer that already has its widgets; this relies on
        // a second call adding nothing, which sections_by_mode_and_the_refused_delete checks by
        // counting the column's items.
        chosen->create_widgets_and_event_handlers();
        chosen->display();
        state->active_conn_explorer = chosen;
        return chosen;
    }
    QStringList box_texts() const
    {
        QStringList out;
        for (const NoticeRecord& r : seam.boxes)
            out << r.text;
        return out;
    }

    // Members are destroyed in the reverse of this order, so the window must stay first: the state
    // holds its address. The explorers stand last because they refer to most of what is above
    // them.
    FakeMainWin win;
    std::unique_ptr<AppState> state;
    QWidget* column_widget = nullptr;
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::shared_ptr<APIManager> api;
    ExploreTaskPtr task;
    // Collects the notices shown during a test in `boxes`. Tests take the size before an action
    // and compare afterwards, so notices from the setup do not count.
    NoticeSeam seam;
    std::vector<std::unique_ptr<RelationalExplorer>> explorers;
};

} // namespace

// Tests of the explorers, from the bare form to a query on a server. The tests build their own
// bench or widgets, but share the home folder, the seeded SQLite file, the node and the database
// servers, so a test must leave these as it found them: the artists table keeps its three rows and
// no statement stays running.
class TestSqlSource : public QObject {
    Q_OBJECT

    QTemporaryDir _home_dir;
    // The canonical path, with symbolic links resolved, because an expected error message contains
    // it and is compared as a whole text.
    QString home;
    CloudNodePtr node;
    // Started by the first test that needs them.
    std::unique_ptr<DbServers> _db;

    // Starts the servers on the first call and gives the same ones afterwards, so runs of tests
    // that need no server do not pay for starting them. The other methods read `_db` directly and
    // need this call to have come first.
    DbServers& db_servers()
    {
        if (!_db) {
            _db = std::make_unique<DbServers>();
            _db->start();
        }
        return *_db;
    }

    // The statements that other connections run on the kind's test server.
    int statements_running(LVXConn kind)
    {
        const bool pg = kind == LVXConn::POSTGRESQL;
        // Stays -1 when the connection or the query fails. That is neither 0 nor 1, so a test
        // waiting for one of those counts goes on polling and fails in the end, rather than taking
        // a failed look for an idle server.
        int out = -1;
        // The connection name is used again on each poll, so it must be removed each time. The
        // inner block makes the database handle and the query go out of scope first;
        // removeDatabase warns and leaves broken handles behind if either still exists.
        const QString name = QStringLiteral("watch");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QMYSQL"), name);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(pg ? _db->pg_port : _db->my_port);
            db.setDatabaseName(QStringLiteral("lvxtest"));
            db.setUserName(_db->user);
            db.setPassword(_db->password);
            if (db.open()) {
                QSqlQuery q(db);
                // The watching connection is itself active while it asks, so both statements leave
                // it out by its own id; otherwise an idle server would count 1. For PostgreSQL the
                // backend type also leaves out the server's background processes.
                const char* sql = pg ? "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                       "backend_type = 'client backend' AND pid <> pg_backend_pid()"
                                     : "SELECT count(*) FROM information_schema.processlist WHERE command = 'Query' "
                                       "AND id <> CONNECTION_ID()";
                if (q.exec(QString::fromLatin1(sql)) && q.next())
                    out = q.value(0).toInt();
                else
                    qWarning("%s", qPrintable(q.lastError().text()));
                db.close();
            } else {
                qWarning("%s", qPrintable(db.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(name);
        return out;
    }

    // Types `text` into the field editor of `field`.
    static bool type_field(RelationalExplorer* e, const QString& field, const QString& text)
    {
        // The editors carry their field's name in a dynamic property, so a test does not depend on
        // the row a field has in the form. An unknown name changes nothing and gives false, which
        // callers check with QVERIFY.
        for (QLineEdit* edit : e->widget->ui.dynamic_field_line_edits)
            if (edit->property("field_name").toString() == field) {
                edit->setText(text);
                return true;
            }
        return false;
    }

private slots:
    // Qt Test runs this before the first test, and a failed check in it keeps the tests from
    // running. The environment is set before the node object is made.
    void initTestCase()
    {
        icons_glbl.reset_icons();
        QVERIFY(_home_dir.isValid());
        home = QFileInfo(_home_dir.path()).canonicalFilePath();
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        {
            // The rows that later tests count on: three artists, with Aerosmith last by ArtistId.
            // The block ends the life of the handle and the query before the connection is removed
            // by name.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
            db.setDatabaseName(home + QStringLiteral("/music.db"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TABLE artists (ArtistId INTEGER, Name TEXT)"));
            QVERIFY(q.exec("INSERT INTO artists VALUES (1, 'AC/DC'), (2, 'Accept'), (3, 'Aerosmith')"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("seed"));
        // One node for the whole class; the tests that need it append it to their own bench's
        // cloud manager and make it the current ready node.
        node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
    }

    // --- the form builder --------------------------------------------------

    void form_rows_of_a_kind_data()
    {
        QTest::addColumn<LVXConn>("kind");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QStringList>("texts");
        // Counted from 0 in the form's rows. For PostgreSQL the password is the fifth field, so 4;
        // for Snowflake it is the third, so 2. The row's editor must hide its text and the others
        // must not.
        QTest::addColumn<int>("password_row"); // -1: none
        QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL
                                    << QStringList{"Host : ", "Port (Optional): ", "Database : ", "User : ",
                                                   "Password (Optional): "}
                                    << QStringList{"host", "port", "database", "user", "password"}
                                    << QStringList{"localhost", "5432", "", "", ""} << 4;
        QTest::newRow("MySQL") << LVXConn::MYSQL
                               << QStringList{"Host : ", "Port (Optional): ", "Database : ", "User : ",
                                              "Password (Optional): "}
                               << QStringList{"host", "port", "database", "user", "password"}
                               << QStringList{"localhost", "3306", "", "", ""} << 4;
        QTest::newRow("SQLite") << LVXConn::SQLITE << QStringList{"Database File : "} << QStringList{"db_path"}
                                << QStringList{""} << -1;
        QTest::newRow("Snowflake") << LVXConn::SNOWFLAKE
                                   << QStringList{"Account : ", "User : ", "Password : ", "Warehouse (Optional): ",
                                                  "Database : ", "Schema (Optional): ", "Role (Optional): "}
                                   << QStringList{"account", "user", "password", "warehouse", "database", "schema",
                                                  "role"}
                                   << QStringList{"", "", "", "", "", "PUBLIC", ""} << 2;
        QTest::newRow("Elasticsearch") << LVXConn::ELASTIC_SEARCH
                                       << QStringList{"URL : ", "User (Optional): ", "Password (Optional): "}
                                       << QStringList{"url", "user", "password"}
                                       << QStringList{"http://localhost:9200", "", ""} << 2;
        QTest::newRow("Custom") << LVXConn::CUSTOM_DB
                                << QStringList{"ODBC Connection String : ", "User (Optional): ",
                                               "Password (Optional): "}
                                << QStringList{"odbc_connection_string", "user", "password"}
                                << QStringList{"", "", ""} << 2;
    }

    void form_rows_of_a_kind()
    {
        QFETCH(LVXConn, kind);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, fields);
        QFETCH(QStringList, texts);
        QFETCH(int, password_row);
        // Values held by the configuration never reach the editors.
        auto conf = ConnConfClass::of(kind)(true);
        // Puts a value in the first field of the record before the form is built. For SQLite that
        // is db_path, whose editor must still come up empty; for PostgreSQL it is host, whose
        // editor must show the default "localhost".
        conf->set_value(fields.front(), QStringLiteral("held value"));
        QWidget parent;
        RelationalWidget w(&parent, conf);
        QCOMPARE(w.objectName(), QStringLiteral("RelationalWidgetBase"));
        QCOMPARE(w.layout(), w.ui.relational_vertical_layout);
        QCOMPARE(w.ui.relational_vertical_layout->contentsMargins(), QMargins(20, 10, 5, 5));
        const int n = labels.size();
        QCOMPARE(w.ui.dynamic_field_labels.size(), n);
        QCOMPARE(w.ui.dynamic_field_line_edits.size(), n);
        QGridLayout* grid = w.ui.fields_grid_layout;
        // The row number ties four things together: the position in the two lists, the number in
        // the object names, the grid row, and the place in the expected lists.
        for (int r = 0; r < n; ++r) {
            QLabel* label = w.ui.dynamic_field_labels[r];
            QLineEdit* edit = w.ui.dynamic_field_line_edits[r];
            QCOMPARE(label->text(), labels[r]);
            QCOMPARE(label->objectName(), QStringLiteral("dynamic_field_label_%1").arg(r));
            QCOMPARE(edit->objectName(), QStringLiteral("dynamic_field_line_edit_%1").arg(r));
            QCOMPARE(edit->property("field_name").toString(), fields[r]);
            QCOMPARE(edit->text(), texts[r]);
            QCOMPARE(edit->echoMode(), r == password_row ? QLineEdit::Password : QLineEdit::Normal);
            QCOMPARE(edit->maximumSize(), QSize(500, 1000));
            QCOMPARE(edit->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
            QCOMPARE(cell_of(grid, label), QPoint(0, r));
            QCOMPARE(cell_of(grid, edit), QPoint(1, r));
            QVERIFY(edit->toolTip().isEmpty());
        }
        // The tail.
        QCOMPARE(w.ui.grid_row_index, n + 3);
        QCOMPARE(w.ui.target_table_label->text(), QStringLiteral("Destination Table Name : "));
        QCOMPARE(cell_of(grid, w.ui.target_table_label), QPoint(0, n));
        QCOMPARE(cell_of(grid, w.ui.target_table_line_edit), QPoint(1, n));
        QCOMPARE(row_of(grid, w.ui.vertical_fixed_spacer), n);
        QCOMPARE(w.ui.target_table_line_edit->maximumSize(), QSize(500, 1000));
        // isHidden is asked, not isVisible: the parent is never shown here, so isVisible would be
        // false for all widgets, while isHidden tells which ones were hidden by themselves.
        QVERIFY(!w.ui.target_table_label->isHidden() && !w.ui.target_table_line_edit->isHidden());
        QCOMPARE(w.ui.save_for_future_use_label->text(), QStringLiteral("Save for Future Use: "));
        QVERIFY(w.ui.save_for_future_use_label->isHidden() && w.ui.save_for_future_use_check_box->isHidden());
        // The hidden rows keep their grid rows, so showing them later moves nothing else.
        QCOMPARE(cell_of(grid, w.ui.save_for_future_use_check_box), QPoint(1, n + 1));
        QCOMPARE(row_of(grid, w.ui.horizontal_spacer), n + 1);
        QCOMPARE(w.ui.connection_name_label->text(), QStringLiteral("Connection Name:"));
        QVERIFY(w.ui.connection_name_label->isHidden() && w.ui.connection_name_line_edit->isHidden());
        QCOMPARE(cell_of(grid, w.ui.connection_name_line_edit), QPoint(1, n + 2));
        QCOMPARE(w.ui.test_connection_button->text(), QStringLiteral("Test connection"));
        QVERIFY(w.ui.test_connection_button->isEnabled());
        QCOMPARE(cell_of(grid, w.ui.test_connection_button), QPoint(0, n + 3));
    }

    void form_skips_fields_not_displayed()
    {
        QWidget parent;
        RelationalWidget w(&parent, std::make_shared<MixedConnConf>());
        // Of the four fields "a" and "c" are left: "b" has auto_display off and "d" has no
        // metadata.
        QCOMPARE(w.ui.dynamic_field_line_edits.size(), 2);
        QCOMPARE(w.ui.dynamic_field_line_edits[0]->property("field_name").toString(), QStringLiteral("a"));
        QCOMPARE(w.ui.dynamic_field_line_edits[0]->text(), QStringLiteral("a-default"));
        QLineEdit* c = w.ui.dynamic_field_line_edits[1];
        QCOMPARE(c->objectName(), QStringLiteral("dynamic_field_line_edit_1"));
        QCOMPARE(w.ui.dynamic_field_labels[1]->objectName(), QStringLiteral("dynamic_field_label_1"));
        QCOMPARE(w.ui.dynamic_field_labels[1]->text(), QStringLiteral("Gamma (Optional): "));
        QCOMPARE(c->placeholderText(), QStringLiteral("gamma tip"));
        QVERIFY(c->text().isEmpty());
        QCOMPARE(c->echoMode(), QLineEdit::Password);
        QCOMPARE(cell_of(w.ui.fields_grid_layout, c), QPoint(1, 1));
        // Two shown fields and the three steps of the tail: 2 + 3 = 5. Counting the skipped fields
        // would give 7.
        QCOMPARE(w.ui.grid_row_index, 5);

        // No displayed field: the tail alone, from row 0.
        QWidget named;
        // A widget that already has an object name keeps it; one without gets
        // "RelationalWidgetBase", as form_rows_of_a_kind expects.
        named.setObjectName(QStringLiteral("keep_me"));
        RelationalWidgetBase empty;
        empty.setupUi(&named, std::make_shared<NoFieldConnConf>());
        QCOMPARE(named.objectName(), QStringLiteral("keep_me"));
        QVERIFY(empty.dynamic_field_line_edits.isEmpty());
        // The same sum with no fields: 0 + 3, with the destination table in row 0 and the button
        // in row 3.
        QCOMPARE(empty.grid_row_index, 3);
        QCOMPARE(cell_of(empty.fields_grid_layout, empty.target_table_label), QPoint(0, 0));
        QCOMPARE(cell_of(empty.fields_grid_layout, empty.test_connection_button), QPoint(0, 3));
    }

    // --- sample queries ----------------------------------------------------

    void sample_sql_data()
    {
        QTest::addColumn<LVXConn>("kind");
        QTest::addColumn<QString>("defaults");
        QTest::addColumn<QString>("with_args"); // table "t x", 5 rows
        // MySQL, PostgreSQL and the custom kind share this text. The trailing spaces before the
        // line breaks belong to it, as the comparison is exact.
        const QString base = "select * \nfrom table1 \n-- where col1 > 1 and col2 > 2 \nlimit 1000";
        const QString base_args = "select * \nfrom t x \n-- where col1 > 1 and col2 > 2 \nlimit 5";
        // This sample always names artists: the table passed in is left out and only the row count
        // changes.
        QTest::newRow("SQLite") << LVXConn::SQLITE
                                << "select * \nfrom artists \n-- where Name = 'Some Artist' \nlimit 1000"
                                << "select * \nfrom artists \n-- where Name = 'Some Artist' \nlimit 5";
        QTest::newRow("MySQL") << LVXConn::MYSQL << base << base_args;
        QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL << base << base_args;
        QTest::newRow("Redshift") << LVXConn::REDSHIFT
                                  << "SELECT * \nFROM public.sales \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000"
                                  << "SELECT * \nFROM t x \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 5";
        QTest::newRow("Snowflake") << LVXConn::SNOWFLAKE
                                   << "SELECT * \nFROM ITEM \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000"
                                   << "SELECT * \nFROM t x \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 5";
        QTest::newRow("MSSQL") << LVXConn::MSSQL
                               << "SELECT TOP 1000 * \nFROM user_details \n-- WHERE col1 > 1 AND col2 > 2 "
                               << "SELECT TOP 5 * \nFROM t x \n-- WHERE col1 > 1 AND col2 > 2 ";
        QTest::newRow("Oracle") << LVXConn::ORACLE << "SELECT  * \nFROM user_details \nWHERE ROWNUM <= 1000 "
                                << "SELECT  * \nFROM t x \nWHERE ROWNUM <= 5 ";
        // Hive, Athena and both Elasticsearch kinds have no row limit in their sample, so the 5
        // passed in leaves no trace in the expected text.
        QTest::newRow("Hive") << LVXConn::HIVE_HADOOP << "SELECT  * \nFROM student  " << "SELECT  * \nFROM t x  ";
        QTest::newRow("Athena") << LVXConn::ATHENA << "SELECT  * \nFROM userdata2_parquet  "
                                << "SELECT  * \nFROM t x  ";
        // The one kind that puts the table name in double quotes; with no default table the quotes
        // stand empty.
        QTest::newRow("Elasticsearch") << LVXConn::ELASTIC_SEARCH << "SELECT  * \nFROM \"\"  "
                                       << "SELECT  * \nFROM \"t x\"  ";
        QTest::newRow("AWS Elasticsearch") << LVXConn::AWS_ELASTIC_SEARCH << "SELECT  * \nFROM books  "
                                           << "SELECT  * \nFROM t x  ";
        QTest::newRow("Custom") << LVXConn::CUSTOM_DB << base << base_args;
    }

    void sample_sql()
    {
        QFETCH(LVXConn, kind);
        QFETCH(QString, defaults);
        QFETCH(QString, with_args);
        RelBench b;
        RelationalExplorer* e = b.choose(kind);
        QVERIFY(e);
        QCOMPARE(e->conn_type, std::optional<LVXConn>(kind));
        QCOMPARE(e->default_sample_sql(), defaults);
        // The space in the table name shows whether a kind quotes the name or puts it in as it is.
        QCOMPARE(e->get_sample_sql(QStringLiteral("t x"), 5), with_args);
        // The editor starts with the kind's own sample.
        QCOMPARE(e->sql_query_widget->sql_query_text_edit->toPlainText(), defaults);
        QCOMPARE(e->widget_box->toggle_button->text(), e->get_name() + QStringLiteral(" Connection"));
    }

    // --- the explorer in the Explore tab -----------------------------------

    void sections_by_mode_and_the_refused_delete()
    {
        RelBench b;
        RelationalExplorer* pg = b.choose(LVXConn::POSTGRESQL);
        QVERIFY(pg && pg->widget_box && pg->sql_query_widget_box);
        QVBoxLayout* column = b.column;
        // The window is shown in this bench, so isVisible can be used below for what the user
        // really sees.
        QCOMPARE(column->indexOf(pg->widget_box), 0);
        QCOMPARE(column->indexOf(pg->sql_query_widget_box), 1);
        QCOMPARE(pg->sql_query_v_layout->contentsMargins(), QMargins(15, 5, 10, 0));
        QCOMPARE(pg->sql_query_widget->objectName(), QStringLiteral("sql_query_widget"));
        // A load: the query section open, no destination row.
        QVERIFY(pg->widget_box->isVisible());
        QVERIFY(pg->widget_box->content_area->isVisible());
        QVERIFY(pg->sql_query_widget_box->content_area->isVisible());
        QVERIFY(pg->widget->ui.target_table_line_edit->isHidden());
        QVERIFY(pg->widget->ui.target_table_label->isHidden());
        QCOMPARE(pg->sql_query_widget->sql_query_text_edit->maximumSize(), QSize(800, 150));
        QCOMPARE(pg->sql_query_widget->run_query_button->text(), QStringLiteral("Run Query"));
        QVERIFY(b.preview->widget_box && b.preview->widget_box->isVisible());
        // Typed only to be found again after the other kind was shown and after the refused
        // delete.
        pg->sql_query_widget->sql_query_text_edit->setPlainText(QStringLiteral("select 42"));

        // Another kind above it; the first is hidden and keeps what was typed.
        RelationalExplorer* my = b.choose(LVXConn::MYSQL);
        // A newly built explorer puts its two sections at the top of the column, at 0 and 1, which
        // moves the PostgreSQL sections from 0 and 1 to 2 and 3.
        QCOMPARE(column->indexOf(my->widget_box), 0);
        QCOMPARE(column->indexOf(pg->widget_box), 2);
        QVERIFY(pg->widget_box->isHidden() && pg->sql_query_widget_box->isHidden());
        QVERIFY(!pg->widget_box->content_area->isVisible());
        b.choose(LVXConn::POSTGRESQL);
        QCOMPARE(pg->sql_query_widget->sql_query_text_edit->toPlainText(), QStringLiteral("select 42"));
        const int items = column->count();
        pg->create_widgets_and_event_handlers(); // built once
        QCOMPARE(column->count(), items);

        // Delete is refused and changes nothing.
        try {
            // The call must throw. QFAIL does not throw, it records the failure and returns from
            // the test, so the handler below sees nothing but the exception of on_delete.
            pg->on_delete();
            QFAIL("delete was not refused");
        } catch (const LVXException& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("delete operation is not supported for relational explorers"));
        }
        QVERIFY(pg->widget_box->isVisible());
        QCOMPARE(pg->sql_query_widget->sql_query_text_edit->toPlainText(), QStringLiteral("select 42"));
    }

    void save_mode_proposes_a_table_and_carries_it()
    {
        // Saving turns the sections round: there is no query to write, so that box is hidden, and
        // the destination table row that a load hides is shown.
        RelBench b(ExploreMode::SAVE);
        RelationalExplorer* e = b.choose(LVXConn::SQLITE);
        QVERIFY(e);
        QVERIFY(e->sql_query_widget_box->isHidden());
        QVERIFY(!e->widget->ui.target_table_line_edit->isHidden());
        const QString proposed = e->widget->ui.target_table_line_edit->text();
        QVERIFY2(QRegularExpression(QStringLiteral("^table_\\d{6}_\\d{6}$")).match(proposed).hasMatch(), qPrintable(proposed));
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd"));
        QVERIFY(proposed.startsWith(QStringLiteral("table_") + stamp));

        QVERIFY(type_field(e, QStringLiteral("db_path"), QStringLiteral("/home/ubuntu/music.db")));
        e->widget->ui.target_table_line_edit->setText(QStringLiteral("my table"));
        // Gives a configuration and an error text, one of the two being empty. Reading the form
        // also copies the destination table into the explorer itself, which the last check covers.
        auto [conf, err] = e->get_conn_conf();
        QVERIFY2(err.isEmpty(), qPrintable(err));
        auto table_conf = std::dynamic_pointer_cast<RelationalConnConf>(conf);
        QVERIFY(table_conf);
        QCOMPARE(table_conf->target_table_name, QStringLiteral("my table"));
        QCOMPARE(table_conf->value(QStringLiteral("db_path")), QStringLiteral("/home/ubuntu/music.db"));
        QCOMPARE(e->target_table_name, QStringLiteral("my table"));
    }

    void invalid_form_shows_the_field_and_keeps_the_last_valid()
    {
        RelBench b;
        RelationalExplorer* e = b.choose(LVXConn::POSTGRESQL);
        // Only these two are typed: host and port already have defaults and the password is
        // optional, so the form is now valid.
        QVERIFY(type_field(e, "database", "db1"));
        QVERIFY(type_field(e, "user", " spaced "));
        auto [valid, no_err] = e->get_conn_conf();
        QVERIFY(no_err.isEmpty());
        auto pg = std::static_pointer_cast<RelationalConnConf>(valid);
        // The spaces around the user name are kept, since they may be part of it.
        QCOMPARE(pg->value("user"), QStringLiteral(" spaced "));
        QCOMPARE(pg->value("password"), QString());
        QCOMPARE(pg->sql_query, e->default_sample_sql());
        // The explorer remembers the very object it returned, so the pointer comparison after the
        // failed read below shows that the last valid configuration was not replaced.
        QCOMPARE(e->conn_conf, valid);

        // A number, but above 65535, so it is the range check that refuses it.
        QVERIFY(type_field(e, "port", "99999"));
        const int boxes = b.seam.boxes.size();
        auto [none, err] = e->get_conn_conf();
        QVERIFY(!none);
        QCOMPARE(err, QStringLiteral("Port field is not valid.\nError: '99999' is not a port number (1 to 65535)"));
        QCOMPARE(b.seam.boxes.size(), boxes + 1);
        QCOMPARE(b.seam.boxes.back().text, QStringLiteral("An error occurred:\n\n") + err);
        QCOMPARE(e->conn_conf, valid);

        // "Test connection" on it: only that notice, no worker, button enabled.
        e->widget->ui.test_connection_button->click();
        // The click reads the form again and so gives the second notice since `boxes` was taken.
        // It stops there: no thread was made and the button was not left disabled.
        QCOMPARE(b.seam.boxes.size(), boxes + 2);
        QVERIFY(!e->test_relational_conn_thread);
        QVERIFY(e->widget->ui.test_connection_button->isEnabled());
    }

    void test_connection_needs_a_node()
    {
        RelBench b;
        RelationalExplorer* e = b.choose(LVXConn::SQLITE);
        // The form itself is valid here; a new bench has no current node, and that alone stops the
        // test.
        QVERIFY(type_field(e, "db_path", "/home/ubuntu/music.db"));
        e->widget->ui.test_connection_button->click();
        QCOMPARE(b.box_texts().last(), QStringLiteral("An error occurred:\n\nYou must select a cloud node for this operation"));
        QVERIFY(!e->test_relational_conn_thread);
        QVERIFY(e->widget->ui.test_connection_button->isEnabled());
    }

    void test_connection_and_query_on_the_node_data()
    {
        QTest::addColumn<QString>("db_path");
        QTest::addColumn<QString>("notice");
        QTest::newRow("file present") << "/home/ubuntu/music.db" << "Connection Successful.";
        QTest::newRow("file missing") << "/home/ubuntu/none.db"
                                      << "An error occurred:\n\nConnection error.\nThe database file @HOME@/none.db "
                                         "does not exist";
    }

    void test_connection_and_query_on_the_node()
    {
        QFETCH(QString, db_path);
        QFETCH(QString, notice);
        // The typed path starts with /home/ubuntu, but the message names the file in the node's
        // own folder: /home/ubuntu/none.db becomes none.db under `home`.
        notice.replace(QStringLiteral("@HOME@"), home);
        RelBench b;
        b.state->cloud_manager->append_node(node);
        b.state->set_current_ready_node(node);
        RelationalExplorer* e = b.choose(LVXConn::SQLITE);
        QVERIFY(type_field(e, "db_path", db_path));
        QPushButton* button = e->widget->ui.test_connection_button;
        const int boxes = b.seam.boxes.size();
        button->click();
        // Checked without handling events in between: the click itself must disable the button, so
        // a second click cannot start a second test.
        QVERIFY(!button->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return b.seam.boxes.size() > boxes; }, 30000));
        QCOMPARE(b.seam.boxes.back().text, notice);
        // Waited for on its own, because the notice may be recorded before the button is enabled
        // again.
        QVERIFY(QTest::qWaitFor([&] { return button->isEnabled(); }, 5000));
        QVERIFY(!e->test_relational_conn_thread);
        if (!notice.startsWith(QStringLiteral("Connection Successful")))
            return;

        // "Run Query" previews the query's rows.
        e->sql_query_widget->sql_query_text_edit->setPlainText(QStringLiteral("select * from artists order by ArtistId"));
        e->sql_query_widget->run_query_button->click();
        PreviewManager* preview = b.preview.get();
        QVERIFY(QTest::qWaitFor([&] { return preview->widget && preview->widget->df; }, 30000));
        QCOMPARE(preview->widget->df->row_count(), int64_t(3));
        // Row and column count from 0, so this is the Name of the third artist; it holds because
        // the query orders by ArtistId.
        QCOMPARE(preview->widget->df->cell_text(2, 1), QStringLiteral("Aerosmith"));
    }

    // A query the node cannot run, or a text the read refuses, says so and
    // leaves no rows of the earlier query on show; the refused text changes
    // nothing in the database.
    void failed_query_reports_and_empties_the_preview_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("cause");
        QTest::newRow("unknown column") << "select nope from artists" << "nope";
        // The line comment ends at the line break, so the semicolon after it does separate two
        // statements. If the second one ran, the table would be empty and the count at the end of
        // the test would show it. An empty cause means that the notice's text is not checked.
        QTest::newRow("second statement") << "select ArtistId from artists -- a comment\n; delete from artists;"
                                          << "";
    }

    void failed_query_reports_and_empties_the_preview()
    {
        QFETCH(QString, sql);
        QFETCH(QString, cause);
        RelBench b;
        b.state->cloud_manager->append_node(node);
        b.state->set_current_ready_node(node);
        RelationalExplorer* e = b.choose(LVXConn::SQLITE);
        QVERIFY(type_field(e, "db_path", "/home/ubuntu/music.db"));
        PreviewManager* preview = b.preview.get();
        // A query that works comes first, so that the preview has rows which the failing one must
        // take away.
        e->sql_query_widget->sql_query_text_edit->setPlainText(QStringLiteral("select * from artists"));
        e->sql_query_widget->run_query_button->click();
        QVERIFY(QTest::qWaitFor([&] { return preview->widget && preview->widget->df; }, 30000));
        QCOMPARE(preview->widget->df->row_count(), int64_t(3));

        const int boxes = b.seam.boxes.size();
        e->sql_query_widget->sql_query_text_edit->setPlainText(sql);
        e->sql_query_widget->run_query_button->click();
        QVERIFY(QTest::qWaitFor([&] { return b.seam.boxes.size() > boxes; }, 30000));
        QCOMPARE(b.seam.boxes.size(), boxes + 1);
        QCOMPARE(b.seam.boxes.back().kind, NoticeKind::Error);
        if (!cause.isEmpty())
            QVERIFY2(b.seam.boxes.back().text.contains(cause), qPrintable(b.seam.boxes.back().text));
        // Handles events a little longer, so that a late result that would fill the preview again
        // is seen by the next check.
        QTest::qWait(200);
        QVERIFY(!preview->widget->df);

        // Reads the file directly and not through the node, so the count does not depend on the
        // code under test.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(home + QStringLiteral("/music.db"));
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT count(*) FROM artists"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 3);
        }
        db.close();
        // Drops the last handle to the connection; removeDatabase expects none to be left.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
    }

    // A long query shows that it runs and offers Stop; every end of it
    // (Stop, leaving the explorer, the explorer going at shut-down, the
    // client's time-out) stops its statement on the server within seconds,
    // and only the time-out says it failed.
    void running_query_ends_on_the_server_data()
    {
        QTest::addColumn<LVXConn>("kind");
        QTest::addColumn<QString>("end"); // stop, leave, shut-down, time-out
        QTest::addColumn<QString>("sql");
        const QString pg_sleep = QStringLiteral("select pg_sleep(600) as s");
        const QString my_sleep = QStringLiteral("select sleep(600) as s");
        // PostgreSQL goes through all four ends, MariaDB through two, which makes six rows.
        for (const char* end : {"stop", "leave", "shut-down", "time-out"})
            QTest::addRow("PostgreSQL, %s", end) << LVXConn::POSTGRESQL << QString::fromLatin1(end) << pg_sleep;
        for (const char* end : {"stop", "shut-down"})
            QTest::addRow("MariaDB, %s", end) << LVXConn::MYSQL << QString::fromLatin1(end) << my_sleep;
    }

    void running_query_ends_on_the_server()
    {
        QFETCH(LVXConn, kind);
        QFETCH(QString, end);
        QFETCH(QString, sql);
        LVX_REQUIRE_DB_SERVERS(db_servers());
        // The counts below are absolute. A statement left over from an earlier row would be taken
        // for this one's, so the server must be idle at the start.
        QCOMPARE(statements_running(kind), 0);
        RelBench b;
        b.state->cloud_manager->append_node(node);
        b.state->set_current_ready_node(node);
        RelationalExplorer* e = b.choose(kind);
        const int port = kind == LVXConn::POSTGRESQL ? _db->pg_port : _db->my_port;
        QVERIFY(type_field(e, "host", "127.0.0.1"));
        QVERIFY(type_field(e, "port", QString::number(port)));
        QVERIFY(type_field(e, "database", "lvxtest"));
        QVERIFY(type_field(e, "user", _db->user));
        QVERIFY(type_field(e, "password", _db->password));
        // Set before the run starts. 4 seconds is far less than the 600 of the sleep, so the
        // time-out comes first.
        if (end == QLatin1String("time-out"))
            e->preview_timeout_ms = 4000;
        SQLQueryWidget* query = e->sql_query_widget;
        PreviewManager* preview = b.preview.get();
        const int boxes = b.seam.boxes.size();

        query->sql_query_text_edit->setPlainText(sql);
        QVERIFY(query->stop_query_button->isHidden());
        query->run_query_button->click();
        // Running: busy, Stop offered, Run Query not.
        QVERIFY(!query->stop_query_button->isHidden());
        QVERIFY(!query->busy_bar->isHidden());
        QVERIFY(!query->run_query_button->isEnabled());
        // The end is tried only once the server really runs the statement; otherwise the count of
        // 0 further down could be true without anything having been stopped.
        QVERIFY(QTest::qWaitFor([&] { return statements_running(kind) == 1; }, 30000));

        // The time-out has no branch, as it comes by itself. Shut-down destroys the explorer by
        // erasing it, so from there on `e` and `query` must not be used in that row; the preview
        // belongs to the bench and stays usable.
        if (end == QLatin1String("stop"))
            query->stop_query_button->click();
        else if (end == QLatin1String("leave"))
            b.choose(LVXConn::SQLITE);
        else if (end == QLatin1String("shut-down"))
            b.explorers.erase(std::find_if(b.explorers.begin(), b.explorers.end(),
                                           [e](const auto& x) { return x.get() == e; }));
        if (end != QLatin1String("shut-down")) {
            // Stop and leaving must clear the running state before they return. The time-out is
            // still to come at this point and gets up to 15 seconds for its 4.
            if (end != QLatin1String("time-out"))
                QVERIFY(!e->preview_running());
            QVERIFY(QTest::qWaitFor([&] { return !e->preview_running(); }, 15000));
            QVERIFY(query->stop_query_button->isHidden());
            QVERIFY(query->busy_bar->isHidden());
            QVERIFY(query->run_query_button->isEnabled());
        }
        // The statement sleeps for 600 seconds, so if it is gone within 10 it was stopped and did
        // not finish by itself.
        QVERIFY(QTest::qWaitFor([&] { return statements_running(kind) == 0; }, 10000));
        // Once the stopped preview's thread has ended too: no rows, and a
        // failure box for the time-out alone.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (QThread* job : b.win.findChildren<QThread*>())
                    if (job->isRunning())
                        return false;
                return b.state->thread_manager->dynamic_threads().isEmpty();
            },
            15000));
        // Time for results or notices still queued in the event loop to show up before the checks
        // that there are none.
        QTest::qWait(100);
        QVERIFY(!preview->widget || !preview->widget->df);
        // Stopping on purpose is no failure: the three other ends must leave the number of notices
        // as it was.
        if (end == QLatin1String("time-out")) {
            QCOMPARE(b.seam.boxes.size(), boxes + 1);
            QCOMPARE(b.seam.boxes.back().kind, NoticeKind::Error);
        } else {
            QCOMPARE(b.seam.boxes.size(), boxes);
        }
        // Only after Stop is the same explorer still on show and its server idle by the user's
        // wish, so only there does it make sense to run a second query.
        if (end != QLatin1String("stop"))
            return;
        // The next query runs on a new worker.
        query->sql_query_text_edit->setPlainText(QStringLiteral("select 41 + 1 as n"));
        query->run_query_button->click();
        QVERIFY(QTest::qWaitFor([&] { return preview->widget && preview->widget->df; }, 30000));
        QCOMPARE(preview->widget->df->cell_text(0, 0), QStringLiteral("42"));
        QVERIFY(query->stop_query_button->isHidden());
    }

    // The user closes the Explore tab while its query runs (the tool bar's
    // or the File menu's Close, a middle click on its name): the tab only
    // hides, and the query ends on the server.
    void closing_the_explore_tab_ends_its_query_data()
    {
        QTest::addColumn<LVXConn>("kind");
        QTest::addColumn<bool>("by_index"); // a middle click names the tab's place
        QTest::newRow("PostgreSQL, Close") << LVXConn::POSTGRESQL << false;
        QTest::newRow("PostgreSQL, middle click") << LVXConn::POSTGRESQL << true;
        QTest::newRow("MariaDB, Close") << LVXConn::MYSQL << false;
    }

    void closing_the_explore_tab_ends_its_query()
    {
        QFETCH(LVXConn, kind);
        QFETCH(bool, by_index);
        LVX_REQUIRE_DB_SERVERS(db_servers());
        QCOMPARE(statements_running(kind), 0);
        // Uses the tab inside a deck of tabs, unlike RelBench, because closing goes through the
        // deck.
        ExploreBench b;
        b.state()->cloud_manager->append_node(node);
        b.state()->set_current_ready_node(node);
        QVERIFY(b.choose(kind));
        // The tab gives its active explorer as a more general type; the cast is null if that is
        // not a relational one, and the check below then ends the test.
        auto* e = dynamic_cast<RelationalExplorer*>(b.tab()->active_conn_explorer());
        QVERIFY(e);
        const int port = kind == LVXConn::POSTGRESQL ? _db->pg_port : _db->my_port;
        QVERIFY(type_field(e, "host", "127.0.0.1"));
        QVERIFY(type_field(e, "port", QString::number(port)));
        QVERIFY(type_field(e, "database", "lvxtest"));
        QVERIFY(type_field(e, "user", _db->user));
        QVERIFY(type_field(e, "password", _db->password));
        e->sql_query_widget->sql_query_text_edit->setPlainText(
            kind == LVXConn::POSTGRESQL ? QStringLiteral("select pg_sleep(600) as s")
                                        : QStringLiteral("select sleep(600) as s"));
        e->sql_query_widget->run_query_button->click();
        QVERIFY(QTest::qWaitFor([&] { return statements_running(kind) == 1; }, 30000));

        QTabWidget* holder = b.bench->win->tab_holder;
        // close_tab without arguments acts on the current tab, so the Explore tab must be the
        // current one for the test to mean anything.
        QCOMPARE(b.deck->get_current_tab(), static_cast<Tab*>(b.tab()));
        if (by_index)
            b.deck->close_tab(nullptr, -1, holder->indexOf(b.tab()->tab_widget));
        else
            b.deck->close_tab();
        // The page is gone from the tab holder, but the tab object and its explorer still exist.
        // That is why `e` can be asked about its state below, unlike after a shut-down.
        QCOMPARE(holder->indexOf(b.tab()->tab_widget), -1);
        QVERIFY(b.tab()->is_hidden_tab);
        // True as soon as the close returns; the server gets up to 15 seconds to follow.
        QVERIFY(!e->preview_running());
        QVERIFY(QTest::qWaitFor([&] { return statements_running(kind) == 0; }, 15000));
        QVERIFY(e->sql_query_widget->stop_query_button->isHidden());
        QVERIFY(e->sql_query_widget->run_query_button->isEnabled());
    }
};

// Makes a main function that creates the application and runs the private slots, with initTestCase
// first. The generated moc code must be included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_MAIN(TestSqlSource)
#include "test_sql_source.moc"
