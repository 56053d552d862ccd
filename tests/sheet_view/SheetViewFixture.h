#pragma once
// The fixture of the worksheet tab tests: a main window, a tab over a CSV
// file written for the case, and the grid as a user reads it.
// The worksheet tab driven offscreen: a real WSTab on a real main window,
// loading real CSV files through its jobs and the engine.
#include "WhenModal.h"
#include "PandasOracle.h"
#include "SaveDialogScript.h"
#include "TabFixture.h"

#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/dialog_pack/FilterDialog.h"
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
#include "lumivorex/ui/Ui_FilterDialog.h"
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

namespace sheet_view_test {

inline StepPtr sort_step(const QStringList& cols, bool ascending = true)
{
    return std::make_shared<Step>(StepType::SORT,
                                  StepParams{{StepParam::COLUMN_LIST, StepValue(cols)},
                                             {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>(cols.size(), ascending))}});
}
inline StepPtr filter_step(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(expression)}});
}
inline StepPtr rename_step(const QString& from, const QString& to)
{
    return std::make_shared<Step>(StepType::RENAME_COLUMN, StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(from)},
                                                                      {StepParam::TO_COLUMN_NAME, StepValue(to)}});
}
// A formula step that makes the column `name` with one user-defined function.
inline StepPtr udf_step(const QString& name, const QString& formula, const QString& code)
{
    return std::make_shared<Step>(StepType::RUN_FORMULA,
                                  StepParams{{StepParam::NEW_COLUMN_NAME, StepValue(name)},
                                             {StepParam::FORMULA_EXPRESSION, StepValue(formula)},
                                             {StepParam::UDF_DEF_CODE_LIST, StepValue(QStringList{code})}});
}
inline StepPtr delete_step(const QStringList& cols)
{
    return std::make_shared<Step>(StepType::DELETE_COLUMNS, StepParams{{StepParam::COLUMN_LIST, StepValue(cols)}});
}

// Tables in the engine's store.
inline int64_t store_table_count()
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
inline ColViewStatPtr record(WSTab* tab, const QString& name)
{
    for (const ColViewStatPtr& r : tab->wsm->ws()->col_view_stat_list())
        if (r->col_name == name)
            return r;
    return nullptr;
}

} // namespace sheet_view_test

using namespace sheet_view_test;


namespace dag_test {

using namespace lumivorexcore;

// An open worksheet for the dependency flow: its uuid, code name, whether it
// has a data export, and the uuids it joins (in step order).
inline std::shared_ptr<WorksheetManager> sheet(const QString& uuid, const QString& name, bool exported,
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

class SheetViewFixture : public QObject {
protected:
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

    void init_test_case()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
    }
    void init_case()
    {
        bench = std::make_unique<TabBench>();
        bench->win->resize(1600, 800);
        seam = std::make_unique<NoticeSeam>();
        dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup_case()
    {
        close_test_tab(tab);
        // Jobs of closed tabs finish before the main window goes.
        wait_all_jobs();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        seam.reset();
        bench.reset();
        dir.reset();
    }
};
