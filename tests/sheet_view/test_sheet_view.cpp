// The worksheet tab driven offscreen: a real WSTab on a real main window,
// loading real CSV files through its jobs and the engine.
#include "WhenModal.h"
#include "PandasOracle.h"
#include "SaveDialogScript.h"
#include "TabFixture.h"

#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/dialog_pack/FlexEditDialog.h"
#include "lumivorex/dialog_pack/StepsDialog.h"
#include "lumivorex/dialog_pack2/CloudConnectDialog.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/ui/Ui_FlexEditDialog.h"
#include "lumivorex/ui/Ui_StepsDialog.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>
#include <QFontMetrics>
#include <QStyledItemDelegate>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QWidgetAction>

#include <cmath>

using namespace lumivorexcore;

namespace {

StepPtr sort_step(const QStringList& cols, bool ascending = true)
{
    return std::make_shared<Step>(StepType::SORT,
                                  StepParams{{StepParam::COLUMN_LIST, StepValue(cols)},
                                             {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>(cols.size(), ascending))}});
}
StepPtr filter_step(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(expression)}});
}
StepPtr rename_step(const QString& from, const QString& to)
{
    return std::make_shared<Step>(StepType::RENAME_COLUMN, StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(from)},
                                                                      {StepParam::TO_COLUMN_NAME, StepValue(to)}});
}
// A formula step that makes the column `name` with one user-defined function.
StepPtr udf_step(const QString& name, const QString& formula, const QString& code)
{
    return std::make_shared<Step>(StepType::RUN_FORMULA,
                                  StepParams{{StepParam::NEW_COLUMN_NAME, StepValue(name)},
                                             {StepParam::FORMULA_EXPRESSION, StepValue(formula)},
                                             {StepParam::UDF_DEF_CODE_LIST, StepValue(QStringList{code})}});
}
StepPtr delete_step(const QStringList& cols)
{
    return std::make_shared<Step>(StepType::DELETE_COLUMNS, StepParams{{StepParam::COLUMN_LIST, StepValue(cols)}});
}

// Tables in the engine's store.
int64_t store_table_count()
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute(QStringLiteral("SELECT count(*) FROM duckdb_tables()"), &q);
    return std::get<int64_t>(q.value(0, 0));
}

// Holds a load right after it has handed its first rows over, until
// `release` (or 20 s) has passed.
struct LoadHold {
    std::shared_ptr<QSemaphore> handed = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    LoadHold()
    {
        LoaderThread::hold_after_first_rows = [handed = handed, release = release]() {
            handed->release();
            release->tryAcquire(1, 20000);
        };
    }
    ~LoadHold()
    {
        release->release();
        LoaderThread::hold_after_first_rows = nullptr;
    }
};

// Holds a step run before its steps run, until released.
struct StepHold {
    std::shared_ptr<QSemaphore> handed = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    StepHold()
    {
        StepThread::hold_before_run = [handed = handed, release = release]() {
            handed->release();
            release->tryAcquire(1, 20000);
        };
    }
    ~StepHold()
    {
        release->release(100);
        StepThread::hold_before_run = nullptr;
    }
};

// A column-view record by name.
ColViewStatPtr record(WSTab* tab, const QString& name)
{
    for (const ColViewStatPtr& r : tab->wsm->ws()->col_view_stat_list())
        if (r->col_name == name)
            return r;
    return nullptr;
}

} // namespace


namespace dag_test {

using namespace lumivorexcore;

// An open worksheet for the dependency flow: its uuid, code name, whether it
// has a data export, and the uuids it joins (in step order).
std::shared_ptr<WorksheetManager> sheet(const QString& uuid, const QString& name, bool exported,
                                        const QStringList& joins)
{
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->set_tab_name(name);
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>(), uuid);
    StepList steps{std::make_shared<Step>(StepType::LOAD, StepParams{})};
    for (const QString& j : joins)
        steps.push_back(std::make_shared<Step>(StepType::JOIN, StepParams{{StepParam::RIGHT_WS_UUID, j}}));
    // Steps of other kinds and joins without a right worksheet change nothing.
    steps.push_back(std::make_shared<Step>(StepType::JOIN, StepParams{{StepParam::JOIN_TECHNIQUE, "left"}}));
    steps.push_back(std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::RIGHT_WS_UUID, "ua"}}));
    ws->set_step_list(steps);
    if (exported)
        ws->set_export_data_step(std::make_shared<Step>(StepType::SAVE, StepParams{}));
    wsm->set_ws(ws);
    return wsm;
}

} // namespace dag_test

class TestSheetView : public QObject {
    Q_OBJECT

    std::unique_ptr<TabBench> bench;
    std::unique_ptr<NoticeSeam> seam;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<WSTab> tab;

    // Columns A (int), B (float), C (text), D and E (int); `rows` rows.
    QString write_csv(const QString& name, int rows = 20)
    {
        const QString path = dir->filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Text);
        QTextStream out(&file);
        out << "A,B,C,D,E\n";
        for (int i = 0; i < rows; ++i)
            out << (rows - i) << ',' << (i * 0.5) << ",t" << (i % 3) << ',' << (i % 4) << ',' << (i * 10) << '\n';
        return path;
    }

    // A file of `rows` rows of columns A (int), B (float), C, D, E, whose
    // line `bad_line` (1 = the header) is `bad` instead.
    QString write_big_csv(int rows, int bad_line = -1, const QByteArray& bad = {})
    {
        const QString path = dir->filePath(QStringLiteral("big.csv"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray text = "A,B,C,D,E\n";
        for (int i = 0; i < rows; ++i) {
            if (i + 2 == bad_line)
                text += bad + '\n';
            else
                text += QByteArray::number(rows - i) + ',' + QByteArray::number(i * 0.5) + ",t" +
                        QByteArray::number(i % 3) + ',' + QByteArray::number(i % 4) + ",x\n";
        }
        file.write(text);
        return path;
    }

    WSTab* make_tab(const QString& path, int tab_id = 4)
    {
        tab = Tab::create<WSTab>(tab_id, QStringLiteral("sales"), bench->state.get(),
                                 std::make_shared<LocalFileConnConf>(path));
        bench->show_tab_page(*tab, QStringLiteral("sales"));
        return tab.get();
    }

    // Waits until no job of the tab changes its data any more.
    bool wait_ready(WSTab* t, int timeout_ms = 20000)
    {
        return QTest::qWaitFor(
            [t]() {
                return t->state == TabState::READY && !t->load_thread &&
                       !(t->step_thread && t->step_thread->isRunning());
            },
            timeout_ms);
    }

    WSTab* open_loaded(int rows = 20)
    {
        WSTab* t = make_tab(write_csv(QStringLiteral("data.csv"), rows));
        t->open();
        if (!wait_ready(t))
            return nullptr;
        return t;
    }

    // Every job under the main window has ended (started or not yet
    // registered) and its finish handling has run.
    bool wait_all_jobs() { return bench->wait_all_jobs(); }

    QStringList grid_headers(WSTab* t) const
    {
        QStringList out;
        QAbstractItemModel* m = t->ui->table_view->model();
        for (int c = 0; c < m->columnCount(); ++c)
            out << m->headerData(c, Qt::Horizontal).toString();
        return out;
    }
    QString cell(WSTab* t, int row, int col) const
    {
        QAbstractItemModel* m = t->ui->table_view->model();
        return m->data(m->index(row, col)).toString();
    }
    QStringList box_texts() const
    {
        QStringList out;
        for (const NoticeRecord& r : seam->boxes)
            out << r.title + QStringLiteral(" | ") + r.text;
        return out;
    }
    // Emits the grid header's signals as a user's mouse would.
    void click(WSTab* t, int section, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        set_modifiers(mods);
        QHeaderView* h = t->ui->table_view->horizontalHeader();
        emit h->sectionPressed(section);
        emit h->sectionClicked(section);
        set_modifiers(Qt::NoModifier);
    }
    void set_modifiers(Qt::KeyboardModifiers mods)
    {
        // A spontaneous key event sets the application's modifier state.
        if (mods & Qt::ControlModifier)
            QTest::keyPress(bench->win.get(), Qt::Key_Control, mods);
        else if (mods & Qt::ShiftModifier)
            QTest::keyPress(bench->win.get(), Qt::Key_Shift, mods);
        else
            QTest::keyRelease(bench->win.get(), Qt::Key_Shift, Qt::NoModifier);
        bench->state->ctl_pressed = mods & Qt::ControlModifier;
        bench->state->shift_pressed = mods & Qt::ShiftModifier;
    }

    // The save dialog proposes files in the home folder's "lumivorex".
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
    }
    void init()
    {
        bench = std::make_unique<TabBench>();
        bench->win->resize(1600, 800);
        seam = std::make_unique<NoticeSeam>();
        dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        close_test_tab(tab);
        // Jobs of closed tabs finish before the main window goes.
        wait_all_jobs();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        seam.reset();
        bench.reset();
        dir.reset();
    }

    void construction_refuses_missing_configuration()
    {
        QVERIFY_EXCEPTION_THROWN(
            Tab::create<WSTab>(4, QStringLiteral("x"), bench->state.get(), ConnConfPtr()), LVXException);
        QVERIFY_EXCEPTION_THROWN(Tab::create<WSTab>(4, QStringLiteral("x"), bench->state.get(),
                                                    std::make_shared<NodeFileConnConf>(QStringLiteral("/a.csv"))),
                                 LVXException);
        const QString long_name = QString(40, QLatin1Char('n'));
        auto t = Tab::create<WSTab>(5, long_name, bench->state.get(),
                                    std::make_shared<LocalFileConnConf>(QStringLiteral("/none.csv")));
        QCOMPARE(t->wsm->tab_name(), long_name);
        QVERIFY(!t->wsm->node());
        QCOMPARE(t->state, TabState::UNKNOWN);
        QVERIFY(!t->changed && !t->grid_items && t->undo_step_list.empty());
        QCOMPARE(t->ui->table_view->objectName(), QStringLiteral("tableView_5"));
        t->delete_();
    }

    void open_load_and_busy_notice()
    {
        WSTab* t = make_tab(write_csv(QStringLiteral("data.csv")));
        QVERIFY(t->open(QVariantMap{{QStringLiteral("initial_steps"), QVariant::fromValue(StepList{})}}));
        // Loading: busy, actions disabled, and the notice only from the 2-s check.
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(!t->_find_action("data_prep")->toolbar_action->isEnabled());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        t->_busy_notification_check();
        QCOMPARE(t->ui->tab_is_busy_label->text(), QStringLiteral("Loading ") + t->conn_conf->friendly_desc());
        QVERIFY(t->ui->tab_is_busy_label->isVisible());
        QVERIFY(!t->ui->table_view->isVisible());

        QVERIFY(wait_ready(t));
        QVERIFY(box_texts().isEmpty());
        QVERIFY(bench->win->statusbar->currentMessage().contains(QStringLiteral("Load complete")) ||
                !bench->win->statusbar->currentMessage().isEmpty());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->ui->tab_is_busy_label->text().isEmpty());
        QVERIFY(t->ui->table_view->isVisible());
        QVERIFY(t->_find_action("data_prep")->toolbar_action->isEnabled());
        QCOMPARE(grid_headers(t).size(), 5);
        QCOMPARE(t->ui->table_view->model()->rowCount(), 20);
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QVERIFY(!t->initial_steps || t->initial_steps->empty());

        // The 2-s thread ends after the load: no notice.
        QTest::qWait(2300);
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->ui->table_view->isVisible());
    }

    void broken_file_ends_ready_with_its_error()
    {
        WSTab* t = make_tab(dir->filePath(QStringLiteral("missing.csv")));
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY(t->ui->table_view->isVisible());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->_find_action("undo")->popup_action->isEnabled());

        // Nothing to save: Save says why and asks for no file.
        seam->boxes.clear();
        const QString path = dir->filePath(QStringLiteral("missing.ws"));
        seam->answer_dialog(path);
        t->save(QStringLiteral("save"));
        QCOMPARE(box_texts(), QStringList{"Error | An error occurred:\n\nThe worksheet has no data to save: its data "
                                          "source was not loaded."});
        QVERIFY(seam->dialogs.isEmpty());
        // Nor does the save dialog's OK write a file.
        seam->boxes.clear();
        SaveDialogChoice choice;
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(path, QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(choice);
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam->boxes.front().text.contains(
                     QStringLiteral("Could not save the worksheet: it holds no data because its data source was not "
                                    "loaded")),
                 qPrintable(seam->boxes.front().text));
        QVERIFY(!QFile::exists(path));
    }

    void steps_rebind_the_grid_keeping_view_state()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        // Widen A, hide D, select E then C.
        t->ui->table_view->setColumnWidth(0, 170);
        t->ui->table_view->setColumnWidth(1, 40);
        click(t, 3);
        t->on_toggle_visible_column();
        QVERIFY(record(t, "D")->is_hidden);
        click(t, 4);
        click(t, 2, Qt::ControlModifier);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E", "C"}));

        t->_run_step(sort_step({"A"}));
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(t->changed);
        QVERIFY(wait_ready(t));
        QCOMPARE(cell(t, 0, 0), QStringLiteral("1"));
        QCOMPARE(t->ui->table_view->columnWidth(0), 170);
        QCOMPARE(t->ui->table_view->columnWidth(1), 100); // stored at 40: shown at 100
        QCOMPARE(t->ui->table_view->columnWidth(3), 1);
        QVERIFY(record(t, "D")->is_hidden);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E", "C"}));

        t->_run_step(filter_step(QStringLiteral("col[A] > 10")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 10);

        t->_run_step(rename_step(QStringLiteral("C"), QStringLiteral("C2")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->get_selected_columns(), (QStringList{"E"}));

        t->_run_step(delete_step({"B"}));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->df()->columns(), (QStringList{"A", "C2", "D", "E"}));
        QCOMPARE(t->ui->table_view->model()->columnCount(), 4);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E"}));
        QVERIFY(box_texts().isEmpty());
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(5));
    }

    void step_results_are_reported()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[NOPE] > 1")));
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        seam->boxes.clear();
        t->_run_step_list({sort_step({"A"}), filter_step(QStringLiteral("col[NOPE] > 1")), sort_step({"B"})});
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QVERIFY(seam->boxes.front().text.contains(QStringLiteral("Some of the steps failed.")));
        QVERIFY(seam->boxes.front().detailed_text.startsWith(QStringLiteral("- ")));
        seam->boxes.clear();
        t->_run_step_list({sort_step({"A"}), sort_step({"B"})});
        QVERIFY(wait_ready(t));
        QVERIFY(seam->boxes.isEmpty());
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Steps completed successfully"));
    }

    // A step calling an endless user-defined function runs with a busy sign
    // and a Stop under the grid, the window answering meanwhile. Stop ends it
    // at once: no error box, the status bar says so in a line, the step is
    // not added and the grid is as before. A step that runs out of time says
    // so in one line. The next such step runs on a new worker.
    void endless_udf_step_is_stopped()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        const StepList steps_before = t->wsm->ws()->step_list();
        const DataFramePtr df_before = t->wsm->ws()->df();
        const QStringList headers = grid_headers(t);
        const QString spin = QStringLiteral("def udf_spin(v):\n    while True:\n        pass\n");
        const StepList redo{sort_step({"B"})}; // a redo history to keep
        t->undo_step_list = redo;
        QVERIFY(!t->changed);
        const auto unchanged = [&]() {
            return t->wsm->ws()->step_list() == steps_before && t->wsm->ws()->df() == df_before
                   && grid_headers(t) == headers && cell(t, 0, 0) == QStringLiteral("20");
        };

        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_SPIN(col[A])"), spin));
        PyStepRunStatus* strip = t->py_step_run_status();
        QVERIFY(strip);
        QVERIFY(strip->isVisible());
        QVERIFY(strip->stop_button->isVisible());
        QCOMPARE(strip->stop_button->text(), QStringLiteral("Stop"));
        QVERIFY2(strip->label->text().startsWith(QStringLiteral("Running \"")), qPrintable(strip->label->text()));
        QCOMPARE(t->ui->table_view->cursor().shape(), Qt::BusyCursor);
        QTest::qWait(1500); // events go on meanwhile
        QVERIFY(t->step_thread && t->step_thread->isRunning());
        QCOMPARE(t->state, TabState::PROCESSING);
        strip->stop_button->click();
        QVERIFY(wait_ready(t, 10000));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        const QString said = bench->win->statusbar->currentMessage();
        QVERIFY2(QRegularExpression(QStringLiteral("^Could not run step '[^\n]*': Stopped after \\d+ s at your "
                                                   "request\\. The worksheet is as it was before the step\\.$"))
                     .match(said)
                     .hasMatch(),
                 qPrintable(said));
        QVERIFY(unchanged());
        QVERIFY(!t->changed); // nothing to save
        QCOMPARE(t->tab_text(), t->tab_name());
        QCOMPARE(t->undo_step_list, redo);
        QVERIFY(!strip->isVisible());
        QCOMPARE(t->ui->table_view->cursor().shape(), Qt::ArrowCursor);

        // Out of time: one line, no call stack, nothing added.
        const int saved = core_conf_glbl().python__call_time_limit_secs();
        core_conf_glbl().set_python__call_time_limit_secs(1);
        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_SPIN(col[A])"), spin));
        const bool ended = wait_ready(t, 10000);
        core_conf_glbl().set_python__call_time_limit_secs(saved);
        QVERIFY(ended);
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam->boxes.front().text.endsWith(QStringLiteral("': Stopped after 1 s: the function did not return")),
                 qPrintable(seam->boxes.front().text));
        const QString box = seam->boxes.front().text;
        QVERIFY2(box.mid(box.lastIndexOf('\n') + 1).startsWith(QStringLiteral("Could not run step '")), qPrintable(box));
        QVERIFY(seam->boxes.front().detailed_text.isEmpty());
        QVERIFY(unchanged());
        seam->boxes.clear();

        // The next step with a function runs.
        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_TWICE(col[A])"),
                              QStringLiteral("def udf_twice(v):\n    return v * 2\n")));
        QVERIFY(wait_ready(t));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QCOMPARE(grid_headers(t), headers + QStringList{"y"});
        QCOMPARE(cell(t, 0, 5), QStringLiteral("40"));
        QCOMPARE(t->wsm->ws()->step_list().size(), steps_before.size() + 1);
        QVERIFY(!strip->isVisible());
    }

    void undo_redo_sequences()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        auto steps = [t]() {
            QStringList out;
            for (const StepPtr& s : t->wsm->ws()->step_list())
                out << enum_name(s->step_type);
            return out;
        };
        t->on_undo();
        QCOMPARE(box_texts(), (QStringList{"Error | An error occurred:\n\nCannot undo first data loading step."}));
        seam->boxes.clear();
        t->on_redo();
        QCOMPARE(box_texts(), (QStringList{"Error | An error occurred:\n\nNo Steps found to redo."}));
        seam->boxes.clear();

        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        t->_run_step(filter_step(QStringLiteral("col[A] > 5")));
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(), (QStringList{"LOAD", "SORT", "RUN_FILTER"}));
        const QString logged = t->wsm->ws()->get_activity_text();
        t->on_undo();
        QVERIFY(wait_ready(t));
        // The activity log says what was undone, not every replayed step again.
        const QString added = t->wsm->ws()->get_activity_text().mid(logged.size());
        const QString sort_name = sort_step({"A"})->get_friendly_name();
        QVERIFY2(logged.contains(sort_name) && !added.contains(sort_name), qPrintable(added));
        QVERIFY2(added.contains(QStringLiteral("Undo: ") + filter_step(QStringLiteral("col[A] > 5"))->get_friendly_name()),
                 qPrintable(added));
        t->on_undo();
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(), (QStringList{"LOAD"}));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 20);
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QCOMPARE(t->undo_step_list.size(), std::size_t(2));
        t->on_redo();
        QVERIFY(wait_ready(t));
        t->on_redo();
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(), (QStringList{"LOAD", "SORT", "RUN_FILTER"}));
        QVERIFY(t->undo_step_list.empty());
        QCOMPARE(t->ui->table_view->model()->rowCount(), 15);

        // A new step ends the redo history.
        t->on_undo();
        QVERIFY(wait_ready(t));
        t->_run_step(sort_step({"B"}));
        QVERIFY(wait_ready(t));
        t->on_redo();
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nNo Steps found to redo."));

        // Busy: refused.
        t->_run_step(sort_step({"A"}));
        t->on_undo();
        QCOMPARE(box_texts().last(), QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy.."));
        QVERIFY(wait_ready(t));
    }

    void node_only_step_is_refused_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(std::make_shared<Step>(StepType::NODE_PREDICT));
        QCOMPARE(box_texts(), (QStringList{"Node only step | A system error occurred:\n\nThis advanced step can only "
                                           "run on a cloud node.\nPlease start a new cloud node or use an existing one "
                                           "to run this step."}));
        QCOMPARE(t->state, TabState::READY);
        QVERIFY(!t->changed);
        QVERIFY(!t->step_thread);
    }

    void column_selection_data()
    {
        QTest::addColumn<QString>("gestures");
        QTest::addColumn<QStringList>("expected");
        // c = click, C = Ctrl-click, S = Shift-click; a drag is a press (p),
        // entered sections (e) and the release over the last one (r).
        QTest::newRow("click") << "c3" << QStringList{"D"};
        QTest::newRow("ctrl clicks in order") << "C2 C0 C4" << QStringList{"C", "A", "E"};
        QTest::newRow("ctrl toggles off") << "C2 C0 C4 C0" << QStringList{"C", "E"};
        QTest::newRow("shift range") << "c1 S4" << QStringList{"B", "C", "D", "E"};
        QTest::newRow("shift back past anchor") << "c1 S4 S0" << QStringList{"E", "A", "B", "C", "D"};
        QTest::newRow("shift without anchor") << "S3" << QStringList{};
        QTest::newRow("drag right to left") << "c0 p4 e3 e1 r1" << QStringList{"B", "C", "D", "E"};
        QTest::newRow("click replaces") << "C1 C2 c4" << QStringList{"E"};
    }
    void column_selection()
    {
        QFETCH(QString, gestures);
        QFETCH(QStringList, expected);
        WSTab* t = open_loaded();
        QVERIFY(t);
        QHeaderView* h = t->ui->table_view->horizontalHeader();
        for (const QString& g : gestures.split(QLatin1Char(' '))) {
            const int s = g.mid(1).toInt();
            switch (g.at(0).toLatin1()) {
            case 'c': click(t, s); break;
            case 'C': click(t, s, Qt::ControlModifier); break;
            case 'S': click(t, s, Qt::ShiftModifier); break;
            case 'p': emit h->sectionPressed(s); break;
            case 'e': emit h->sectionEntered(s); break;
            case 'r': emit h->sectionClicked(s); break;
            }
        }
        QCOMPARE(t->get_selected_columns(false), expected);
        // The grid highlights the selected columns.
        for (const QString& name : expected)
            QVERIFY(t->ui->table_view->selectionModel()->isSelected(
                t->ui->table_view->model()->index(0, record(t, name)->view_index)));
    }

    void selection_click_order_kept_across_rename()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 3);
        click(t, 1, Qt::ControlModifier);
        click(t, 2, Qt::ControlModifier);
        t->_run_step(rename_step(QStringLiteral("B"), QStringLiteral("B2")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->get_selected_columns(), (QStringList{"D", "C"}));
        QCOMPARE(record(t, "D")->select_order, 0);
        QCOMPARE(record(t, "C")->select_order, 1);
    }

    void statistics_line_and_mini_histogram()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4); // E: 0, 10, ..., 190
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        QCOMPARE(t->last_hist_col_name, QStringLiteral("E"));
        QCOMPARE(t->col_stats_cache_list.size(), std::size_t(1));
        const QString line = bench->win->statusbar->floating_status_label->text();
        NumberFormatUtil fmt;
        // The sum (0 + 10 + ... + 190) in groups of three digits.
        QCOMPARE(line, QStringLiteral(" Count: 20   |   Sum: 1,") +
                           fmt.format_number(QVariant(1900.0)).mid(1) +
                           QStringLiteral("   |   Std Dev: ") + fmt.format_number(QVariant(10 * std::sqrt(35.0))) +
                           QStringLiteral(" "));
        QCOMPARE(t->ui->mini_hist->lvx_stats_chart_view->bin_edges.front(), 0.0);

        // A text column hides them; back to E shows them from the cache.
        click(t, 2);
        QVERIFY(!t->ui->mini_hist_action->isVisible());
        QVERIFY(bench->win->statusbar->floating_status_label->text().isEmpty());
        click(t, 4);
        QVERIFY(t->ui->mini_hist_action->isVisible());

        // A result for a column no longer selected is cached, not shown.
        click(t, 2);
        auto* job = new ColStatsThread(bench->win.get(), bench->state.get(), t->wsm, QStringLiteral("A"));
        job->start();
        QVERIFY(job->wait(10000));
        t->_col_stats_thread_finished(job);
        QVERIFY(!t->ui->mini_hist_action->isVisible());
        QCOMPARE(t->col_stats_cache_list.size(), std::size_t(2));

        // A result describing a replaced frame is dropped.
        auto* stale = new ColStatsThread(bench->win.get(), bench->state.get(), t->wsm, QStringLiteral("D"));
        stale->start();
        QVERIFY(stale->wait(10000));
        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        QVERIFY(t->col_stats_cache_list.empty());
        click(t, 3);
        t->_col_stats_thread_finished(stale);
        QVERIFY(std::none_of(t->col_stats_cache_list.begin(), t->col_stats_cache_list.end(),
                             [stale](const ColStatsPtr& c) { return c == stale->col_stats; }));
        delete job;
        delete stale;
    }

    // A column holding an infinite value has no histogram: the statistics
    // line gives the figures and says why.
    void statistics_line_says_why_there_is_no_histogram()
    {
        const QString path = dir->filePath(QStringLiteral("inf.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("A,X\n1,1.5\n2,-inf\n3,2.5\n");
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        click(t, 1);
        QTRY_COMPARE(t->col_stats_cache_list.size(), std::size_t(1));
        NumberFormatUtil fmt;
        const QString line = bench->win->statusbar->floating_status_label->text();
        QVERIFY2(line.startsWith(QStringLiteral(" Count: ") + fmt.format_number(QVariant::fromValue(int64_t(3))) +
                                 QStringLiteral("   |   Sum: ")) &&
                     line.endsWith(QStringLiteral("   |   Column 'X' holds infinite values: it has no histogram ")),
                 qPrintable(line));
        QVERIFY(!t->ui->mini_hist_action->isVisible());
    }

    void copy_selected_columns()
    {
        WSTab* t = open_loaded(5);
        QVERIFY(t);
        click(t, 4);
        click(t, 0, Qt::ControlModifier);
        t->copy();
        QCOMPARE(QApplication::clipboard()->text().split(QLatin1Char('\n')).mid(0, 3),
                 (QStringList{"E\tA", "0\t5", "10\t4"}));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows and 2 columns copied to the clipboard"));
        QVERIFY(seam->dialogs.isEmpty());
        t->clear_selection();
        t->copy();
        QVERIFY(QApplication::clipboard()->text().startsWith(QStringLiteral("A\tB\tC\tD\tE\n")));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows copied to the clipboard"));

        // With none selected, what the grid shows: E moved left twice, B hidden.
        click(t, 4);
        t->on_move_column_left();
        t->on_move_column_left();
        t->clear_selection();
        click(t, 1);
        t->on_toggle_visible_column();
        t->clear_selection();
        t->copy();
        QCOMPARE(QApplication::clipboard()->text().split(QLatin1Char('\n')).mid(0, 2),
                 (QStringList{"A\tE\tC\tD", "5\t0\tt0\t0"}));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows copied to the clipboard"));
    }

    void copy_asks_above_100000_rows()
    {
        WSTab* t = open_loaded(100001);
        QVERIFY(t);
        QApplication::clipboard()->setText(QStringLiteral("before"));
        seam->answer_dialog(QVariant()); // cancelled
        t->copy();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(seam->dialogs.size(), 1);
        const DialogRecord& d = seam->dialogs.front();
        QCOMPARE(d.kind, DialogKind::Int);
        QCOMPARE(d.title, QStringLiteral("Copy Worksheet content"));
        QCOMPARE(d.label, QStringLiteral("Worksheet has 100001 rows.\nHow many would you like to copy?"));
        QCOMPARE(d.initial.toInt(), 100000);
        QCOMPARE(d.minimum, 1);
        QCOMPARE(d.maximum, 100001);
        QCOMPARE(d.step, 1000);
        seam->answer_dialog(5000);
        click(t, 1);
        click(t, 0, Qt::ControlModifier);
        t->copy();
        const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5001);
        QCOMPARE(lines.front(), QStringLiteral("B\tA"));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5000 rows and 2 columns copied to the clipboard"));
    }

    void activity_log_saved_as_text_or_markdown_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("markdown");
        QTest::newRow("md") << "log.md" << true;
        QTest::newRow("txt") << "log.txt" << false;
        QTest::newRow("no suffix") << "log" << false;
        QTest::newRow("capital MD") << "log.MD" << false;
        QTest::newRow("dot file") << ".md" << false;
    }
    void activity_log_saved_as_text_or_markdown()
    {
        QFETCH(QString, file_name);
        QFETCH(bool, markdown);
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->wsm->add_log(QStringLiteral("Ünïcode note"));
        const QString path = dir->filePath(file_name);
        QFile old(path);
        old.open(QIODevice::WriteOnly);
        old.write("old content that is longer than nothing");
        old.close();
        seam->answer_dialog(path);
        QVERIFY(t->_save_activity_log());
        QCOMPARE(seam->dialogs.front().filter, QStringLiteral("Text File (*.txt);;Markdown (*.md)"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QCOMPARE(text, t->wsm->ws()->get_activity_text(markdown));
        QVERIFY(text.contains(QStringLiteral("Ünïcode note")));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Saved activity log to ") + path);
        seam->answer_dialog(QVariant());
        QVERIFY(!t->_save_activity_log());
    }

    // The "Logs" action shows the log read-only; OK closes it, Save goes on
    // to the file dialog and writes the file.
    void activity_log_action_shows_and_saves_the_log_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("written");
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << false;
        QTest::newRow("save") << int(QDialogButtonBox::Save) << true;
        QTest::newRow("close") << int(QDialogButtonBox::NoButton) << false;
    }
    void activity_log_action_shows_and_saves_the_log()
    {
        QFETCH(int, button);
        QFETCH(bool, written);
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->wsm->add_log(QStringLiteral("a line of the log"));
        const QString path = dir->filePath(QStringLiteral("activity.md"));
        QFile::remove(path);
        seam->answer_dialog(path);
        QString shown, title;
        QTimer::singleShot(0, [&]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            title = dialog->windowTitle();
            if (auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("activityLogsTextEdit")))
                shown = text->toPlainText();
            auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (button == QDialogButtonBox::NoButton || !box)
                dialog->reject();
            else
                box->button(QDialogButtonBox::StandardButton(button))->click();
        });
        TabAction* action = t->_find_action(QStringLiteral("activity_log"));
        QVERIFY(action);
        QCOMPARE(action->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
        action->toolbar_action->trigger();
        QCOMPARE(title, QStringLiteral("Activity Log"));
        QCOMPARE(shown, t->wsm->ws()->get_activity_text(false));
        QVERIFY(shown.contains(QStringLiteral("a line of the log")));
        QCOMPARE(QFile::exists(path), written);
        QCOMPARE(seam->dialogs.size(), written ? 1 : 0);
        if (written) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(file.readAll()), t->wsm->ws()->get_activity_text(true));
        }
    }

    void save_and_export()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        QTabWidget* holder = bench->win->tab_holder;
        QVERIFY(!t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales"));
        t->_run_step(filter_step(QStringLiteral("col[A] > 15")));
        QVERIFY(wait_ready(t));
        // Unsaved steps show on the tab's name.
        QVERIFY(t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));
        QCOMPARE(t->tab_name(), QStringLiteral("sales"));

        // A worksheet file that cannot be written keeps the mark.
        QFile blocker(dir->filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SaveDialogChoice bad_choice;
        bad_choice.output_conn_conf = std::make_shared<LocalFileConnConf>(
            dir->filePath(QStringLiteral("blocker/sheet.ws")), QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(bad_choice);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Error);
        QVERIFY(t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));

        SaveDialogChoice none;
        none.output_conn_conf = nullptr;
        t->_on_save_dialog_ok(none);
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nPlease select destination to save"));

        // A worksheet file.
        SaveDialogChoice ws_choice;
        ws_choice.output_conn_conf =
            std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("sheet.ws")), QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(ws_choice);
        QVERIFY(QFile::exists(dir->filePath(QStringLiteral("sheet.ws"))));
        QCOMPARE(t->state, TabState::READY);
        // Saved: the mark goes.
        QVERIFY(!t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales"));

        // A worksheet file only goes to a local file.
        SaveDialogChoice node_choice;
        node_choice.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/a.ws"));
        seam->boxes.clear();
        t->_on_save_dialog_ok(node_choice);
        QCOMPARE(seam->boxes.size(), 1);
        QVERIFY(seam->boxes.front().text.contains(QStringLiteral("local file")));

        // Data export with an upper-case suffix, recorded as the export step.
        SaveDialogChoice export_choice;
        export_choice.save_mode = false;
        export_choice.output_conn_conf =
            std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("DATA.CSV")), QStringLiteral("ALL"), 100);
        seam->boxes.clear();
        t->_on_save_dialog_ok(export_choice);
        QCOMPARE(t->state, TabState::PROCESSING);
        // A second export while the first runs is refused.
        t->_on_save_dialog_ok(export_choice);
        QCOMPARE(box_texts(), (QStringList{"Busy | An error occurred:\n\nWorksheet is busy.."}));
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 2);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QVERIFY(seam->boxes.last().text.contains(QStringLiteral("Data export completed")));
        QVERIFY(t->wsm->ws()->export_data_step());
        QFile exported(dir->filePath(QStringLiteral("DATA.CSV")));
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 6);
        // A data export neither sets nor clears the mark; the next step sets it.
        QVERIFY(!t->changed);
        t->_run_step(sort_step({QStringLiteral("A")}));
        QVERIFY(wait_ready(t));
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));
    }

    // A worksheet loaded as the top rows of a larger file exports and copies
    // that sample; the success box and the copy's status give the rows
    // written and the source's row count. A whole load has no sample to tell.
    void export_and_copy_of_a_sample_give_the_counts()
    {
        const QString path = write_csv(QStringLiteral("big.csv"), 1000);
        tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                                 std::make_shared<LocalFileConnConf>(path, QStringLiteral("TOP"), 100));
        bench->show_tab_page(*tab, QStringLiteral("sales"));
        WSTab* t = tab.get();
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(100));
        // E = 10 * row: 50 of the sample's rows, 500 of the file's.
        t->_run_step(filter_step(QStringLiteral("col[E] < 500")));
        QVERIFY(wait_ready(t));

        SaveDialogChoice choice;
        choice.save_mode = false;
        const QString out = dir->filePath(QStringLiteral("out.csv"));
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(out);
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QFile exported(out);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 51);
        const QString text = seam->boxes.last().text;
        QVERIFY2(text.contains(QStringLiteral("50 ")) && text.contains(QStringLiteral("100 "))
                     && text.contains(QStringLiteral("1,000 ")),
                 qPrintable(text));

        t->copy();
        QCOMPARE(QApplication::clipboard()->text().count(QLatin1Char('\n')), 51);
        const QString status = bench->win->statusbar->currentMessage();
        QVERIFY2(status.startsWith(QStringLiteral("50 rows")) && status.contains(QStringLiteral("1,000 ")),
                 qPrintable(status));

        // The whole file loaded: nothing of a sample.
        close_test_tab(tab);
        WSTab* whole = open_loaded(30);
        QVERIFY(whole);
        QVERIFY(worksheet_sample_note(whole->wsm->ws()).isEmpty());
        whole->copy();
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("30 rows copied to the clipboard"));
    }

    // A frame without rows (a header-only file, a filter that keeps nothing)
    // still shows its column names in the grid's header.
    void frames_without_rows_show_their_columns()
    {
        const QString path = dir->filePath(QStringLiteral("header_only.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("region,units\n");
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 0);
        QCOMPARE(grid_headers(t), (QStringList{"region", "units"}));
        QCOMPARE(t->ui->table_view->horizontalHeader()->count(), 2);
        close_test_tab(tab);

        t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 1000")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 0);
        QCOMPARE(grid_headers(t), (QStringList{"A", "B", "C", "D", "E"}));
        QVERIFY(!t->ui->table_view->model()->headerData(0, Qt::Horizontal, Qt::DecorationRole).isNull());
    }

    // Above the rows a worksheet file is advised to carry, a data export
    // still writes every row; only the worksheet file keeps the top rows.
    void save_writes_every_row_of_an_export_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<int>("rows_written");
        const int above = AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE + 1;
        QTest::newRow("export csv") << "export_data" << "all.csv" << above;
        QTest::newRow("save as csv") << "save" << "all.csv" << above;
        QTest::newRow("worksheet file") << "save" << "sheet.ws" << int(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE);
    }
    void save_writes_every_row_of_an_export()
    {
        QFETCH(QString, mode);
        QFETCH(QString, file_name);
        QFETCH(int, rows_written);
        WSTab* t = open_loaded(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE + 1);
        QVERIFY(t);
        const QString path = dir->filePath(file_name);
        seam->answer_dialog(path);
        SaveDialogScript{}.arm();
        t->save(mode);
        QVERIFY(wait_ready(t));
        QVERIFY(wait_all_jobs());
        for (const NoticeRecord& r : seam->boxes)
            QVERIFY2(r.kind != NoticeKind::Error, qPrintable(r.text));
        int64_t rows = -1;
        if (file_name.endsWith(QLatin1String(".ws"))) {
            const WsFileData read = WsFile::read(path);
            QVERIFY(read.df);
            rows = read.df->row_count();
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            rows = file.readAll().count('\n') - 1;
        }
        QCOMPARE(rows, int64_t(rows_written));
    }

    // Save through the dialog to ".ws", close the tab, open the file: the
    // same frame and the same steps.
    void save_dialog_worksheet_file_round_trip()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_run_step_list({filter_step(QStringLiteral("col[A] > 5")), sort_step({"B"}, false)});
        QVERIFY(wait_ready(t));
        const DataFramePtr before = t->wsm->ws()->df();
        const QString first_b_shown = cell(t, 0, 1);
        QStringList steps_before;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            steps_before << s->get_friendly_name();
        const QString path = dir->filePath(QStringLiteral("round.ws"));
        seam->answer_dialog(path);
        SaveDialogScript script;
        script.arm();
        t->save(QStringLiteral("save"));
        QVERIFY(*script.ran);
        QVERIFY2(QFile::exists(path), qPrintable(box_texts().join('\n')));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!t->save_dlg); // the dialog is gone once its run has ended
        close_test_tab(tab);
        QVERIFY(wait_all_jobs());

        WSTab* reopened = make_tab(path, 5);
        reopened->open();
        QVERIFY(wait_ready(reopened));
        QVERIFY(wait_all_jobs());
        const DataFramePtr after = reopened->wsm->ws()->df();
        QVERIFY(after);
        QCOMPARE(after->columns(), before->columns());
        QCOMPARE(after->row_count(), before->row_count());
        QCOMPARE(after->row_count(), int64_t(15));
        QCOMPARE(after->cell_text(0, 1), QStringLiteral("7.0")); // sorted by B, descending
        QCOMPARE(after->cell_text(14, 0), before->cell_text(14, 0));
        QCOMPARE(cell(reopened, 0, 1), first_b_shown);
        QStringList steps_after;
        for (const StepPtr& s : reopened->wsm->ws()->step_list())
            steps_after << s->get_friendly_name();
        QCOMPARE(steps_after.mid(1), steps_before.mid(1)); // the load step names the file read
        QCOMPARE(steps_after.size(), 3);
    }

    // Export through the dialog, then read the file back with Debian's
    // pandas: the filtered rows, in order, with their values.
    void save_dialog_export_read_back_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("reader");
        QTest::newRow("csv") << "out.csv" << "pd.read_csv(sys.argv[1])";
        QTest::newRow("json") << "out.json" << "pd.read_json(sys.argv[1], orient='records')";
        QTest::newRow("excel") << "out.xlsx" << "pd.read_excel(sys.argv[1], engine='openpyxl')";
        QTest::newRow("parquet") << "out.parquet" << "pd.read_parquet(sys.argv[1])";
    }
    void save_dialog_export_read_back()
    {
        QFETCH(QString, file_name);
        QFETCH(QString, reader);
        QVERIFY(oracle::available());
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 15")));
        QVERIFY(wait_ready(t));
        const QString path = dir->filePath(file_name);
        seam->answer_dialog(path);
        SaveDialogScript script;
        script.operation = SaveMode::EXPORT_DATA;
        script.arm();
        t->save(QStringLiteral("save"));
        QVERIFY(*script.ran);
        QVERIFY(wait_ready(t));
        QVERIFY(wait_all_jobs());
        QVERIFY2(!seam->boxes.isEmpty() && seam->boxes.last().kind == NoticeKind::Success,
                 qPrintable(box_texts().join('\n')));
        QVERIFY(seam->boxes.last().text.contains(QStringLiteral("Data export completed")));
        QVERIFY2(seam->boxes.last().text.contains(file_name), qPrintable(seam->boxes.last().text));
        QVERIFY(QFile::exists(path));

        QString expr = reader;
        if (file_name.endsWith(QLatin1String(".xlsx"))) {
            // A spreadsheet program, where one is installed, converts it
            // to CSV; otherwise openpyxl reads it.
            const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
            const QString ssconvert = QStandardPaths::findExecutable(QStringLiteral("ssconvert"));
            const QString csv = dir->filePath(QStringLiteral("out-converted.csv"));
            if (!ssconvert.isEmpty())
                QCOMPARE(QProcess::execute(ssconvert, {path, csv}), 0);
            else if (!soffice.isEmpty())
                QCOMPARE(QProcess::execute(soffice, {QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                                                     QStringLiteral("csv"), QStringLiteral("--outdir"),
                                                     dir->filePath(QStringLiteral("conv")), path}),
                         0);
            if (!ssconvert.isEmpty())
                expr = QStringLiteral("pd.read_csv('%1')").arg(csv);
            else if (!soffice.isEmpty())
                expr = QStringLiteral("pd.read_csv('%1')").arg(dir->filePath(QStringLiteral("conv/out.csv")));
        }
        QJsonObject got = oracle::frame(expr, {path});
        if (got.isEmpty() && file_name.endsWith(QLatin1String(".parquet"))) {
            // Debian's pandas has no parquet engine: the engine's own reader
            // reads the file instead.
            const ReadResult read = FileReader::read(path);
            QVERIFY2(read.df, qPrintable(read.op_result.msg));
            QCOMPARE(read.df->columns(), QStringList({"A", "B", "C", "D", "E"}));
            QCOMPARE(read.df->row_count(), int64_t(5));
            return;
        }
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.value("columns").toArray(), QJsonArray({"A", "B", "C", "D", "E"}));
        QCOMPARE(got.value("shape").toArray(), QJsonArray({5, 5}));
        const QJsonArray cells = got.value("cells").toArray();
        QCOMPARE(cells.at(0).toArray().at(0).toString(), QStringLiteral("20"));
        QCOMPARE(cells.at(4).toArray().at(0).toString(), QStringLiteral("16"));
        QCOMPARE(cells.at(4).toArray().at(1).toString(), QStringLiteral("2.0"));
        QCOMPARE(cells.at(4).toArray().at(2).toString(), QStringLiteral("t1"));
    }

    // "Apply Steps" left without a source is refused, never run as a data
    // export.
    void apply_steps_without_source_is_refused()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        SaveDialogChoice choice;
        choice.save_mode = false;
        choice.apply_steps_mode = true;
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("x.csv")));
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QCOMPARE(box_texts(), QStringList{"Error | An error occurred:\n\nPlease select the data source to apply the "
                                          "steps to"});
        QCOMPARE(t->state, TabState::READY);
        QVERIFY(!t->export_data_thread);
        QVERIFY(!t->wsm->ws()->export_data_step());
        QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("x.csv"))));

        // The command (no cloud node) says so before any dialog opens: the
        // question offers a node, and declining it opens nothing.
        seam->boxes.clear();
        seam->answer(QMessageBox::No);
        t->save(QStringLiteral("apply_steps"));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->save_dlg);
        QVERIFY(wait_all_jobs());
        QVERIFY(!t->export_data_thread);
    }

    // The worksheet's "Config" on a local file says it is not available;
    // the save dialog closes with its tab.
    void cloud_connect_and_save_dialog_follow_the_tab()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_find_action("cloud_connect")->popup_action->trigger();
        QCOMPARE(box_texts(), QStringList{"Error | A system error occurred:\n\nCloud connect is not available for "
                                          "local file"});
        QVERIFY(!t->cloud_connect_dlg);
        QVERIFY(!t->refresh_memory_stat_thread);
    }

    void histogram_filter_refused_while_busy()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        t->ui->mini_hist_filter_action_low_op = QStringLiteral(">=");
        t->ui->mini_hist_filter_action_low_val = QStringLiteral("1,000");
        t->_run_step(sort_step({"A"}));
        t->ui->action_filter_hist_show_low->trigger();
        t->_on_filter_hist_low();
        QCOMPARE(box_texts().last(), QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy.."));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(2));
        t->_on_filter_hist_low();
        QVERIFY(wait_ready(t));
        const StepList steps = t->wsm->ws()->step_list();
        // The filter takes the bar's exact edge, not the entry's text.
        QCOMPARE(steps.back()->step_params.value(StepParam::FILTER_EXPRESSION).to_text(),
                 QStringLiteral("col[E] >= 19.0"));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 18);
    }

    // A run that lasts shows that the worksheet is busy (status line and
    // cursor) until it ends; a command given meanwhile is refused in a box,
    // not lost, and does not run.
    void work_under_way_is_shown_and_refuses_commands()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        seam->boxes.clear();
        click(t, 0);
        StepHold hold;
        TabAction* sort_desc = t->_find_action(QStringLiteral("sort_desc"));
        TabAction* sort_asc = t->_find_action(QStringLiteral("sort_asc"));
        TabAction* undo = t->_find_action(QStringLiteral("undo"));
        // The menu entries, which carry the shortcuts (Ctrl+Up, Ctrl+Down, Ctrl+Z).
        QVERIFY(sort_desc && sort_asc && undo && sort_desc->popup_action && sort_asc->popup_action &&
                undo->popup_action);
        sort_desc->popup_action->trigger();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QCOMPARE(t->state, TabState::PROCESSING);
        const QString before = bench->win->statusbar->currentMessage();
        QTRY_VERIFY(bench->win->statusbar->currentMessage() != before);
        const QString shown = bench->win->statusbar->currentMessage();
        QVERIFY2(shown.contains(t->step_thread->step_list.front()->get_friendly_name()), qPrintable(shown));
        QCOMPARE(t->ui->cursor().shape(), Qt::BusyCursor);

        // Commands given meanwhile: each is refused in words.
        QVERIFY(sort_asc->popup_action->isEnabled());
        sort_asc->popup_action->trigger();
        QVERIFY(undo->popup_action->isEnabled());
        undo->popup_action->trigger();
        QCOMPARE(seam->boxes.size(), 2);
        for (const NoticeRecord& box : seam->boxes) {
            QCOMPARE(box.kind, NoticeKind::Error);
            QCOMPARE(box.title, QStringLiteral("Busy"));
        }
        seam->boxes.clear();

        hold.release->release();
        QVERIFY(wait_ready(t));
        QVERIFY(seam->boxes.isEmpty());
        // One sort ran, descending; the refused one left no step.
        const StepList steps = t->wsm->ws()->step_list();
        QCOMPARE(steps.size(), std::size_t(2));
        QCOMPARE(steps.back()->step_params.value(StepParam::ASCENDING_LIST).to_bool_list(), std::vector<bool>{false});
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QVERIFY(!t->ui->testAttribute(Qt::WA_SetCursor));
        QVERIFY(bench->win->statusbar->currentMessage() != shown);
    }

    // Each column opens as wide as its header and its first values need,
    // within a cap; a column a user narrowed keeps its width after a step.
    void columns_open_wide_enough_to_read()
    {
        const QString path = dir->filePath(QStringLiteral("wide.csv"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray text = "acquisition_federal_supply_code,id,name,n,notes\n";
            for (int i = 0; i < 30; ++i)
                text += "1005-00-0" + QByteArray::number(i % 10) + "-12," + QByteArray::number(1609545601234LL + i) +
                        ",Adams Montgomery Wellington " + QByteArray::number(i) + "," + QByteArray::number(i % 3) +
                        "," + QByteArray(500, 'x') + "\n";
            file.write(text);
        }
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QTableView* view = t->ui->table_view;
        QAbstractItemModel* model = view->model();
        QCOMPARE(model->columnCount(), 5);
        const QFontMetrics metrics(view->font());
        for (int c = 0; c < 4; ++c) {
            const int width = view->columnWidth(c);
            const QString header = model->headerData(c, Qt::Horizontal).toString();
            QVERIFY2(width >= metrics.horizontalAdvance(header), qPrintable(header));
            for (int r = 0; r < model->rowCount(); ++r) {
                const QString value = qobject_cast<QStyledItemDelegate*>(view->itemDelegate())
                                          ->displayText(model->data(model->index(r, c)), view->locale());
                QVERIFY2(width > metrics.horizontalAdvance(value), qPrintable(header + ": " + value));
            }
        }
        QCOMPARE(view->columnWidth(3), int(ColViewStat::DEFAULT_WIDTH)); // a short column keeps the usual width
        QVERIFY(view->columnWidth(4) <= 400); // a long text is capped
        QVERIFY(view->columnWidth(4) > 200);

        view->setColumnWidth(2, 120);
        t->_run_step(sort_step({"n"}));
        QVERIFY(wait_ready(t));
        QCOMPARE(view->columnWidth(2), 120);
    }

    // Hiding the column whose figures show takes them away with it.
    void statistics_go_with_a_hidden_column()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        QLabel* line = bench->win->statusbar->floating_status_label;
        QVERIFY(!line->text().isEmpty());
        t->on_toggle_visible_column();
        QVERIFY(record(t, "E")->is_hidden);
        QVERIFY(line->text().isEmpty() || !line->isVisible());
        QVERIFY(!t->ui->mini_hist_action->isVisible());
    }

    void hide_show_and_move_columns()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->on_toggle_visible_column();
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nPlease select column(s) to hide."));
        click(t, 2);
        click(t, 3, Qt::ShiftModifier);
        t->on_toggle_visible_column();
        QCOMPARE(t->ui->table_view->columnWidth(2), 0);
        QCOMPARE(t->ui->table_view->columnWidth(3), 1);
        QVERIFY(t->get_selected_columns(false).isEmpty());
        seam->answer(QMessageBox::Yes);
        t->on_toggle_visible_column();
        QVERIFY(!record(t, "C")->is_hidden && !record(t, "D")->is_hidden);
        QVERIFY(t->ui->table_view->columnWidth(2) >= 100);

        click(t, 2);
        click(t, 3, Qt::ControlModifier);
        t->on_move_column_left();
        QCOMPARE(record(t, "C")->view_index, 1);
        QCOMPARE(record(t, "D")->view_index, 2);
        QCOMPARE(record(t, "B")->view_index, 3);
        QCOMPARE(grid_headers(t).join(","), QStringLiteral("A,C,D,B,E"));
        t->on_move_column_right();
        t->on_move_column_right();
        QCOMPARE(grid_headers(t).join(","), QStringLiteral("A,B,E,C,D"));
        QVERIFY(!t->changed);
    }

    void worksheet_file_steps_run_only_when_confirmed_data()
    {
        QTest::addColumn<bool>("agreed");
        QTest::newRow("declined") << false;
        QTest::newRow("agreed") << true;
    }
    void worksheet_file_steps_run_only_when_confirmed()
    {
        QFETCH(bool, agreed);
        // A worksheet file without data whose steps rename a column, save
        // over a file of the user's and run custom code.
        const QString csv = write_csv(QStringLiteral("src.csv"));
        const QString important = dir->filePath(QStringLiteral("important.csv"));
        {
            QFile f(important);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me\n");
        }
        WsFileData data;
        data.step_list = {
            std::make_shared<Step>(StepType::LOAD,
                                   StepParams{{StepParam::CONN_CONF, StepValue(std::make_shared<LocalFileConnConf>(csv))}}),
            rename_step(QStringLiteral("A"), QStringLiteral("Z")),
            std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF,
                                                               StepValue(std::make_shared<LocalFileConnConf>(important))}}),
            std::make_shared<Step>(StepType::RUN_CODE,
                                   StepParams{{StepParam::CODE_BLOCK, StepValue(QStringLiteral(
                                                                          "def f(df):\n    return df.head(2)\n"))}}),
        };
        const QString path = dir->filePath(QStringLiteral("coded.ws"));
        WsFile::write(path, data);

        WSTab* t = make_tab(path);
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(t->open());
        QVERIFY(wait_ready(t, 60000));
        QCOMPARE(seam->boxes.size(), 1);
        const NoticeRecord& q = seam->boxes.front();
        QCOMPARE(q.kind, NoticeKind::Question);
        QCOMPARE(q.default_button, QMessageBox::No);
        // The question shows where the file would write and the code it runs.
        QVERIFY2(q.text.contains(important), qPrintable(q.text));
        QVERIFY2(q.text.contains(QStringLiteral("Custom code: f()")), qPrintable(q.text));
        QVERIFY(q.detailed_text.contains(QStringLiteral("return df.head(2)")));

        QFile target(important);
        QVERIFY(target.open(QIODevice::ReadOnly));
        const QByteArray written = target.readAll();
        QStringList step_names;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            step_names << s->get_friendly_name();
        if (agreed) {
            QVERIFY2(written.startsWith("Z,B,C,D,E\n"), written.constData());
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(2));
            QCOMPARE(step_names.size(), 3); // the save is the export step, not a recorded one
        } else {
            // Opened without them: nothing written, no code run.
            QCOMPARE(written, QByteArray("keep me\n"));
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
            QCOMPARE(grid_headers(t).first(), QStringLiteral("Z"));
            QCOMPARE(step_names.size(), 2);
        }
    }

    void worksheet_file_database_query_runs_only_when_agreed_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<qint64>("loaded"); // rows in the worksheet; -1: the read fails
        QTest::newRow("declined") << "DELETE FROM t RETURNING *" << false << qint64(0);
        QTest::newRow("agreed, a read") << "SELECT id FROM t" << true << qint64(3);
        QTest::newRow("agreed, a write") << "DELETE FROM t RETURNING *" << true << qint64(-1);
    }
    // A worksheet file whose load step queries a database: the query is shown
    // and runs only once agreed to, and then only reads.
    void worksheet_file_database_query_runs_only_when_agreed()
    {
        QFETCH(QString, sql);
        QFETCH(bool, agreed);
        QFETCH(qint64, loaded);
        const QString db_path = dir->filePath(QStringLiteral("victim.db"));
        const auto table_rows = [&db_path](const QString& statement) {
            int n = -1;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("victim"));
                db.setDatabaseName(db_path);
                if (db.open()) {
                    QSqlQuery q(db);
                    if (!statement.isEmpty())
                        q.exec(statement);
                    q.exec(QStringLiteral("SELECT count(*) FROM t"));
                    n = q.next() ? q.value(0).toInt() : -1;
                    db.close();
                }
            }
            QSqlDatabase::removeDatabase(QStringLiteral("victim"));
            return n;
        };
        QCOMPARE(table_rows(QStringLiteral("CREATE TABLE t AS SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3")), 3);
        WsFileData data;
        data.step_list = {std::make_shared<Step>(
            StepType::LOAD,
            StepParams{{StepParam::CONN_CONF,
                        StepValue(ConnConfClass::of(LVXConn::SQLITE)(false, sql, {{"db_path", db_path}}))}})};
        const QString path = dir->filePath(QStringLiteral("query.ws"));
        WsFile::write(path, data);

        WSTab* t = make_tab(path);
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        seam->answer(QMessageBox::No); // the offer to reload from the database, when made
        t->open();
        QVERIFY(wait_ready(t, 60000));
        // The question came first and shows the database and the query.
        QVERIFY2(!seam->boxes.isEmpty(), "no question");
        const NoticeRecord& q = seam->boxes.front();
        QCOMPARE(q.kind, NoticeKind::Question);
        QCOMPARE(q.default_button, QMessageBox::No);
        QVERIFY2(q.text.contains(QStringLiteral("Load: SQLite")), qPrintable(q.text));
        QVERIFY2(q.detailed_text.contains(db_path), qPrintable(q.detailed_text));
        QVERIFY2(q.detailed_text.contains(sql), qPrintable(q.detailed_text));
        QCOMPARE(table_rows(QString()), 3);
        // A declined read is not offered again (Yes, the offer's default,
        // would run it); after an agreed one the offer stands.
        const QStringList boxes = box_texts();
        QCOMPARE(boxes.filter(QStringLiteral("Load data from its original source?")).size(), agreed ? 1 : 0);
        if (loaded >= 0) {
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(loaded));
        } else { // the write is refused: the worksheet opens with its steps only, and says why
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(0));
            const QString status = bench->win->statusbar->currentMessage();
            QVERIFY2(status.contains(QStringLiteral("could not be read")) && status.contains(QStringLiteral("readonly")),
                     qPrintable(status));
        }
    }

    void worksheet_file_without_actions_opens_without_question()
    {
        const QString csv = write_csv(QStringLiteral("src.csv"));
        // A worksheet file without code opens without a question.
        SaveDialogChoice plain;
        WSTab* src = nullptr;
        {
            auto other = Tab::create<WSTab>(6, QStringLiteral("src"), bench->state.get(),
                                            std::make_shared<LocalFileConnConf>(csv));
            src = other.get();
            src->open();
            QVERIFY(wait_ready(src));
            plain.output_conn_conf = std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("plain.ws")),
                                                                         QStringLiteral("ALL"), 20);
            src->_on_save_dialog_ok(plain);
            src->delete_();
        }
        seam->boxes.clear();
        auto reopened = Tab::create<WSTab>(7, QStringLiteral("plain"), bench->state.get(), plain.output_conn_conf);
        reopened->open();
        QVERIFY(wait_ready(reopened.get()));
        QVERIFY(seam->boxes.isEmpty());
        QCOMPARE(reopened->wsm->ws()->row_count(), int64_t(20));
        reopened->delete_();
    }

    void resample_asks_for_a_new_tab_on_a_copy()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        int calls = 0;
        int got_id = -1;
        QString got_name;
        ConnConfPtr got_conf;
        StepList got_steps;
        bench->state->signals_->connect_on_replace_sheet_view(
            [&](int id, const QString& name, const CloudNodePtr&, const ConnConfPtr& conf, const EngConfPtr&,
                const SamplingSettingsPtr&, const StepList& steps) {
                ++calls;
                got_id = id;
                got_name = name;
                got_conf = conf;
                got_steps = steps;
            },
            bench->win.get());
        const QString method_before = t->conn_conf->sampling_method;
        auto settings = std::make_shared<SamplingSettings>();
        settings->sampling_technique = QStringLiteral("Random");
        settings->sample_size_app = 7;
        settings->sample_size_node = 9;
        t->_resample(nullptr, settings);
        QCOMPARE(calls, 1);
        QCOMPARE(got_id, 4);
        QCOMPARE(got_name, QStringLiteral("sales"));
        QVERIFY(got_conf && got_conf != t->conn_conf);
        QCOMPARE(got_conf->sampling_method, QStringLiteral("Random"));
        QCOMPARE(got_conf->sample_size_app, std::optional<int64_t>(7));
        QCOMPARE(got_conf->sample_size, std::optional<int64_t>(9));
        QCOMPARE(t->conn_conf->sampling_method, method_before);
        QCOMPARE(t->_original_conn_conf()->sampling_method, method_before);
        QCOMPARE(got_steps.size(), std::size_t(1));
        QCOMPARE(got_steps.front()->step_type, StepType::SORT);
        QVERIFY(!t->_cloud_connect_available());
    }

    void closing_during_a_load_is_harmless()
    {
        WSTab* t = make_tab(write_csv(QStringLiteral("big.csv"), 200000));
        t->open();
        QPointer<LoaderThread> loader = t->load_thread;
        QVERIFY(loader);
        t->delete_();
        QVERIFY(t->is_deleted());
        QVERIFY(!t->wsm->ws() || !t->wsm->ws()->holds_data());
        QVERIFY(!t->grid_items);
        QVERIFY(QTest::qWaitFor([&loader]() { return !loader || loader->isFinished(); }, 20000));
        QTest::qWait(50);
        // The load's finish handler did nothing on the closed tab.
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->grid_items);
        tab.reset();
        QVERIFY(wait_all_jobs());
        QCoreApplication::processEvents();
        QVERIFY(bench->state->thread_manager->running_threads().isEmpty());
    }

    // --- the first rows of a large file -----------------------------------------

    void first_rows_then_the_whole_file_data()
    {
        QTest::addColumn<int>("bad_line");
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("a_dtype"); // after the load; "" when it fails
        QTest::newRow("clean") << -1 << QByteArray() << QStringLiteral("int64");
        // The first rows said integer; the whole read finds a text.
        QTest::newRow("text in a number column") << 25000 << QByteArray("n/a?,1,t,1,x") << QStringLiteral("object");
        QTest::newRow("row with too many fields") << 25000 << QByteArray("1,2,t,3,x,9") << QString();
    }
    // The grid shows a large file's first rows while the rest loads, the tab
    // busy meanwhile; then the whole frame in the same place, or, when the
    // file fails part-way, the error with nothing kept.
    void first_rows_then_the_whole_file()
    {
        QFETCH(int, bad_line);
        QFETCH(QByteArray, bad);
        QFETCH(QString, a_dtype);
        constexpr int ROWS = 30000;
        LoadHold hold;
        WSTab* t = make_tab(write_big_csv(ROWS, bad_line, bad));
        t->open();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QVERIFY(QTest::qWaitFor([t]() { return t->showing_first_rows(); }, 20000));
        QTableView* view = t->ui->table_view;
        QVERIFY(view->isVisible());
        QCOMPARE(view->model()->rowCount(), 20000);
        QCOMPARE(grid_headers(t).size(), 5);
        QCOMPARE(cell(t, 0, 0), QString::number(ROWS));
        QCOMPARE(cell(t, 19999, 2), QStringLiteral("t1"));
        QVERIFY(bench->win->statusbar->currentMessage().contains(QStringLiteral("the rest of the file loads")));
        // Busy: every command off, and those that run anyway wait.
        QCOMPARE(t->state, TabState::PROCESSING);
        for (const auto& action : t->tab_action_list) {
            QVERIFY2(!action->toolbar_action || !action->toolbar_action->isEnabled(), qPrintable(action->name));
            QVERIFY2(!action->popup_action || !action->popup_action->isEnabled(), qPrintable(action->name));
        }
        t->on_steps();
        t->save(QStringLiteral("save"));
        const QString busy = QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy..");
        QCOMPARE(box_texts(), QStringList({busy, busy}));
        seam->boxes.clear();
        QVERIFY(!t->wsm->ws());
        // The busy notice does not hide the rows.
        t->_busy_notification_check();
        QVERIFY(view->isVisible());
        // A user scrolls and picks a cell.
        const QModelIndex picked = view->model()->index(15010, 2);
        view->selectionModel()->setCurrentIndex(picked, QItemSelectionModel::ClearAndSelect);
        view->verticalScrollBar()->setValue(15000);
        QCOMPARE(view->verticalScrollBar()->value(), 15000);

        hold.release->release();
        QVERIFY(wait_ready(t));
        if (a_dtype.isEmpty()) {
            QCOMPARE(seam->boxes.size(), 1);
            QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
            const QString shown = seam->boxes.front().text + seam->boxes.front().informative_text;
            QVERIFY2(shown.contains(QStringLiteral("line %1 has 6 fields, but the header has 5").arg(bad_line)),
                     qPrintable(shown));
            QVERIFY(!t->grid_items && !view->model());
            QVERIFY(!t->wsm->ws()->holds_data());
            QVERIFY(t->load_failed_after_first_rows());
            return;
        }
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->showing_first_rows());
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(ROWS));
        QCOMPARE(t->wsm->ws()->df()->dtype(0), a_dtype);
        QCOMPARE(view->model()->rowCount(), ROWS);
        QCOMPARE(view->verticalScrollBar()->value(), 15000);
        QCOMPARE(view->currentIndex().row(), 15010);
        QCOMPARE(view->currentIndex().column(), 2);
        QVERIFY(view->selectionModel()->isSelected(view->model()->index(15010, 2)));
        QCOMPARE(cell(t, ROWS - 1, 0), QStringLiteral("1"));
        QVERIFY(t->_find_action("data_prep")->toolbar_action->isEnabled());
        QVERIFY(!t->load_failed_after_first_rows());
    }

    // Closing the tab while it shows the first rows: no crash, the load
    // stops and keeps nothing (no frame, no engine table), its end reaches
    // nothing, no job is left.
    void closing_while_the_first_rows_show()
    {
        const int64_t tables = store_table_count();
        LoadHold hold;
        WSTab* t = make_tab(write_big_csv(30000));
        t->open();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QVERIFY(QTest::qWaitFor([t]() { return t->showing_first_rows(); }, 20000));
        QPointer<LoaderThread> loader = t->load_thread;
        t->delete_();
        QVERIFY(!t->grid_items);
        hold.release->release();
        QVERIFY(QTest::qWaitFor([&loader]() { return !loader || loader->isFinished(); }, 20000));
        QTest::qWait(50);
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->wsm->ws() || !t->wsm->ws()->holds_data());
        tab.reset();
        QVERIFY(wait_all_jobs());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(bench->state->thread_manager->running_threads().isEmpty());
        QCOMPARE(store_table_count(), tables);
    }

    // --- code export ----------------------------------------------------------

    // The Export action without a cloud node says so before its dialog: the
    // question offers a node, declining it opens no dialog and starts no job,
    // and the tab stays ready.
    void code_export_command_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        TabAction* action = t->_find_action(QStringLiteral("export_code"));
        QVERIFY(action);
        QCOMPARE(action->toolbar_action->text(), QStringLiteral("Export"));
        QCOMPARE(action->toolbar_action->toolTip(), QStringLiteral("Export to Python code to run on another system"));
        bool dialog_shown = false;
        QTimer::singleShot(0, [&]() {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog_shown = true;
                dialog->reject();
            }
        });
        seam->answer(QMessageBox::No);
        action->toolbar_action->trigger();
        QCoreApplication::processEvents();
        QVERIFY(!dialog_shown);
        QCOMPARE(box_texts().size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->export_code_thread);
        QCOMPARE(t->state, TabState::READY);
    }

    // Profile on a changed worksheet without a node: the node is asked for
    // first, and declining it asks nothing more (no comparison question)
    // and starts no job.
    void profile_command_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 10")));
        QVERIFY(wait_ready(t));
        QVERIFY(box_texts().isEmpty());
        TabAction* action = t->_find_action(QStringLiteral("profile"));
        QVERIFY(action);
        seam->answer(QMessageBox::No);
        action->toolbar_action->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->create_profile_thread);
        QCOMPARE(t->state, TabState::READY);
    }

    void code_export_flow_data()
    {
        QTest::addColumn<QStringList>("sheets"); // "uuid:name:exported:join,join"
        QTest::addColumn<QString>("with_uuids");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("flow");
        QTest::newRow("two joined") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:", "uc:nc:1:"} << "[ub, uc] >> ua"
                                    << QStringList{"nb", "nc", "na"} << "[nb, nc] >> na";
        QTest::newRow("no data export") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:", "uc:nc:0:"} << "ub >> ua"
                                        << QStringList{"nb", "na"} << "nb >> na";
        QTest::newRow("closed tab") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:"} << "ub >> ua"
                                    << QStringList{"nb", "na"} << "nb >> na";
        QTest::newRow("chain") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:ud", "uc:nc:1:", "ud:nd:1:"}
                               << "[ud >> ub, uc] >> ua" << QStringList{"nd", "nb", "nc", "na"}
                               << "[nd >> nb, nc] >> na";
        QTest::newRow("nested") << QStringList{"ua:na:0:ub", "ub:nb:1:uc,ud", "uc:nc:1:", "ud:nd:1:"}
                                << "[[uc, ud] >> ub] >> ua" << QStringList{"nc", "nd", "nb", "na"}
                                << "[[nc, nd] >> nb] >> na";
        QTest::newRow("shared") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:ud", "uc:nc:1:ud", "ud:nd:1:"}
                                << "[ud >> ub, ud >> uc] >> ua" << QStringList{"nd", "nb", "nc", "na"}
                                << "[nd >> nb, nd >> nc] >> na";
        QTest::newRow("twice") << QStringList{"ua:na:0:ub,ub", "ub:nb:1:"} << "[ub, ub] >> ua"
                               << QStringList{"nb", "na"} << "[nb, nb] >> na";
        QTest::newRow("alone") << QStringList{"ua:na:0:"} << "ua" << QStringList{"na"} << "na";
        // Tab names that make one code name: the later worksheet's gets a
        // number that no other worksheet's name is.
        QTest::newRow("one code name") << QStringList{"ua:Sales 1:0:ub,uc,ud", "ub:sales-1:1:", "uc:sales_1_2:1:", "ud:SALES.1:1:"}
                                       << "[ub, uc, ud] >> ua" << QStringList{"sales_1", "sales_1_2", "sales_1", "sales_1"}
                                       << "[sales_1, sales_1_2, sales_1_3] >> sales_1_4";
        QTest::newRow("cycle ends quietly") << QStringList{"ua:na:0:ub", "ub:nb:1:ua"} << "ub >> ua"
                                            << QStringList{"nb", "na"} << "nb >> na";
    }

    // The joined worksheets stand left of " >> " under their code names, in
    // the order of the join steps; each is listed once, before those joining it.
    void code_export_flow()
    {
        QFETCH(QStringList, sheets);
        QFETCH(QString, with_uuids);
        QFETCH(QStringList, listed);
        QFETCH(QString, flow);
        AppState::WorksheetManagerList all;
        for (const QString& d : sheets) {
            const QStringList f = d.split(':');
            all.push_back(dag_test::sheet(f[0], f[1], f[2] == "1", f[3].split(',', Qt::SkipEmptyParts)));
        }
        QCOMPARE(WSTab::_generate_dag_flow(all, "ua"), with_uuids);
        const auto details = WSTab::_get_final_dag_flow_details(all, with_uuids);
        QStringList names;
        for (const auto& m : details.first)
            names << m->get_code_friendly_ws_name();
        QCOMPARE(names, listed);
        QCOMPARE(details.second, flow);
    }

    // 500 nested joins complete; one more, or a cycle of exported
    // worksheets, is the depth error.
    void code_export_flow_depth()
    {
        auto chain = [](int length) {
            AppState::WorksheetManagerList all;
            for (int i = 0; i <= length; ++i)
                all.push_back(dag_test::sheet(QString("u%1").arg(i), QString("n%1").arg(i), i > 0,
                                              i < length ? QStringList{QString("u%1").arg(i + 1)} : QStringList{}));
            return all;
        };
        const QString flow = WSTab::_generate_dag_flow(chain(500), "u0");
        QVERIFY(flow.startsWith("u500 >> u499 >> "));
        QVERIFY(flow.endsWith(" >> u0"));
        try {
            WSTab::_generate_dag_flow(chain(501), "u0");
            QFAIL("no error at depth 501");
        } catch (const lumivorexcore::LVXException& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("Infinite loop detected. Did you join worksheets recursively?"));
        }
        const AppState::WorksheetManagerList cycle{dag_test::sheet("ua", "na", true, {"ub"}),
                                                   dag_test::sheet("ub", "nb", true, {"ua"})};
        QVERIFY_EXCEPTION_THROWN(WSTab::_generate_dag_flow(cycle, "ua"), lumivorexcore::LVXException);
    }

    void code_export_pages_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("pages"); // "path|simple" in request order
        QTest::newRow("two folders")
            << QStringList{"/home/ubuntu/x/a.py", "/home/ubuntu/x/b.ipynb", "/home/ubuntu/y/c.py"}
            << QStringList{"/home/ubuntu/y/c.py|1", "/home/ubuntu/x/b.ipynb|0"};
        // A folder whose name extends another's is a folder of its own.
        QTest::newRow("similar names") << QStringList{"/n/lib/a.py", "/n/lib2/b.py"}
                                       << QStringList{"/n/lib2/b.py|1", "/n/lib/a.py|1"};
        QTest::newRow("nested folder") << QStringList{"/n/lib/a.py", "/n/lib/sub/b.py"}
                                       << QStringList{"/n/lib/sub/b.py|1", "/n/lib/a.py|0"};
    }

    // One page per folder of generated files, the full interface when the
    // folder holds more than one.
    void code_export_pages()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, pages);
        QStringList got;
        for (const auto& p : WSTab::_exported_code_pages(files))
            got << p.first + (p.second ? "|1" : "|0");
        QCOMPARE(got, pages);
    }

    // The steps dialog works on copies: an edit confirmed in it and then
    // cancelled leaves the worksheet's steps; an accepted removal re-runs the
    // rest from the loaded data and ends the redo history.
    void steps_dialog_edits_copies_and_reruns()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        QCOMPARE(t->_find_action(QStringLiteral("steps"))->text, std::optional<QString>(QStringLiteral("Steps")));
        QCOMPARE(t->_find_action(QStringLiteral("undo"))->toolbar_parent_name,
                 std::optional<QString>(QStringLiteral("steps")));
        t->_run_step_list({filter_step(QStringLiteral("col[A] > 5")), rename_step(QStringLiteral("B"), QStringLiteral("B2")),
                           sort_step({QStringLiteral("A")})});
        QVERIFY(wait_ready(t));
        t->on_undo(); // the sort waits for a redo
        QVERIFY(wait_ready(t));
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));
        const StepPtr recorded_filter = t->wsm->ws()->step_list()[1];
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(15));

        // Edit the filter, confirm the edit, cancel the steps dialog.
        bool edited = false;
        when_modal<StepsDialog>([&](StepsDialog* d) {
            QCOMPARE(d->ui->stepsListWidget->count(), 3);
            d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            when_modal<FlexEditDialog>([&](FlexEditDialog* editor) {
                editor->ui->mainPlainTextEdit->setPlainText(QStringLiteral("col[A] > 15"));
                editor->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            });
            d->ui->viewEditStepPushButton->click();
            edited = d->change_made;
            d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        });
        t->on_steps();
        QVERIFY(edited);
        QCOMPARE(recorded_filter->step_params.value(StepParam::FILTER_EXPRESSION).to_text(), QStringLiteral("col[A] > 5"));
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(15));
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));

        // Accepted without a change: nothing runs, redo stays possible.
        when_modal<StepsDialog>([](StepsDialog* d) { d->ui->buttonBox->button(QDialogButtonBox::Ok)->click(); });
        t->on_steps();
        QCOMPARE(t->state, TabState::READY);
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));

        // Remove the filter and accept: the rename runs again on all rows.
        when_modal<StepsDialog>([](StepsDialog* d) {
            d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            d->ui->removeStep->click();
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        t->on_steps();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(2));
        QCOMPARE(t->wsm->ws()->step_list()[1]->step_type, StepType::RENAME_COLUMN);
        QVERIFY(t->undo_step_list.empty());
        seam->boxes.clear();
        t->on_redo();
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().text, QStringLiteral("An error occurred:\n\nNo Steps found to redo."));
    }

    // Steps read from a data-preparation text that run code or write files
    // run only after the user has seen them with their code and agreed.
    void data_prep_code_runs_only_when_agreed_data()
    {
        QTest::addColumn<bool>("with_code");
        QTest::addColumn<bool>("agreed");
        QTest::newRow("code, agreed") << true << true;
        QTest::newRow("code, refused") << true << false;
        QTest::newRow("no code") << false << false;
    }
    void data_prep_code_runs_only_when_agreed()
    {
        QFETCH(bool, with_code);
        QFETCH(bool, agreed);
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        QString text = QStringLiteral("RENAME_COLUMN FROM_COLUMN_NAME=\"A\" TO_COLUMN_NAME=\"Z\"\n");
        if (with_code)
            text += QStringLiteral("RUN_CODE CODE_BLOCK=\"def f(df):\\n    return df.head(2)\\n\" "
                                   "CODE_BLOCK_IS_ENCODED=false\n");
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        bool reviewed = false;
        when_modal<StepsDialog>([&](StepsDialog* d) {
            reviewed = d->windowTitle() == QStringLiteral("Detected Data Prep steps for sales");
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        t->_handle_dp_file(text, QString(), QStringLiteral("The data prep file /in/p.dp"));
        QVERIFY(reviewed);
        QVERIFY(wait_ready(t, 60000));
        QCOMPARE(seam->boxes.size(), with_code ? 1 : 0);
        QStringList names;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            names << s->get_friendly_name();
        if (with_code) {
            const NoticeRecord& q = seam->boxes.front();
            QCOMPARE(q.kind, NoticeKind::Question);
            QCOMPARE(q.default_button, QMessageBox::No);
            QVERIFY2(q.text.startsWith(QStringLiteral("The data prep file /in/p.dp holds steps")), qPrintable(q.text));
            QVERIFY(q.detailed_text.contains(QStringLiteral("return df.head(2)")));
        }
        if (with_code && !agreed) {
            // Nothing of the text ran, not even the rename.
            QCOMPARE(names.size(), 1);
            QCOMPARE(grid_headers(t).first(), QStringLiteral("A"));
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
        } else {
            QCOMPARE(names.size(), with_code ? 3 : 2);
            QCOMPARE(grid_headers(t).first(), QStringLiteral("Z"));
            QCOMPARE(t->wsm->ws()->row_count(), with_code ? int64_t(2) : int64_t(20));
        }
    }
};

QTEST_MAIN(TestSheetView)
#include "test_sheet_view.moc"
