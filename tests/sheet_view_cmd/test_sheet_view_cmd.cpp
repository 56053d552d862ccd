// The worksheet's data-preparation commands driven offscreen through their
// actions, with scripted answers to their boxes: the recorded steps, the
// resulting frame and the refusals.
#include "SaveDialogScript.h"
#include "TempHome.h"
#include "TabFixture.h"

#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/dialog_pack/FormulaDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_FormulaDialog.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <functional>

using namespace lumivorexcore;

// Each test loads a small text file into a real worksheet tab through open_tab, marks columns with
// select or a cell with click_cell, and fires the command through trigger. Answers must be in
// place before trigger: simple questions are queued in the seam, while larger dialogs are filled
// by a zero-delay timer that runs inside the dialog's own event loop. Steps run on a thread, so
// wait_ready stands between a trigger and the checks of the step list, the frame and the grid. The
// join tests also open a second worksheet and list both in a fake tab manager. The fixtures are
// built anew before each test run and taken down in a fixed order after it, tabs first and the
// folder last.
class TestSheetViewCmd : public QObject {
    Q_OBJECT

    // The save dialog makes its folder in the home folder.
    TempHome temp_home;
    // The tabs are created with this bench's state and shown in its window, so it has to outlive
    // them. The tab members stand below it, and cleanup closes them before it resets the bench.
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<NoticeSeam> seam;
    std::unique_ptr<QTemporaryDir> dir;
    // The current worksheet, owned here; open_tab replaces it and hands out a raw pointer. The
    // member after it is the second worksheet, filled by the join helpers and empty in the other
    // tests.
    std::unique_ptr<WSTab> tab;
    std::unique_ptr<WSTab> right_tab;
    FakeTabManager tab_deck;

    // Writes the bytes into the test's temporary folder and returns the full path, ready for
    // open_tab or a connection. Writing a name twice within one test replaces the earlier content.
    QString write_text(const char* name, const QByteArray& text)
    {
        const QString path = dir->filePath(QString::fromLatin1(name));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Text);
        file.write(text);
        return path;
    }
    // Name (text), Qty (int), Price (float), Pair (text), Big (int beyond 2^53).
    QString write_small()
    {
        // Tests address these rows from zero. Row 1 holds the text BLANK as a name and has no
        // price, row 3 has no name, so real gaps and the word BLANK can be told apart. 007 checks
        // that leading zeros survive, it's and x\y need escaping in expressions, and
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating
        // point would change it.
        return write_text("small.csv", "Name,Qty,Price,Pair,Big\n"
                                       "007,3,2.5,a - b,9007199254740993\n"
                                       "BLANK,4,,c - d,1\n"
                                       "it's,3,3.0,e - f,2\n"
                                       ",5,1.5,g - h,3\n"
                                       "x\\y,3,2.5,i - j,4\n");
    }
    // Id: 51 distinct values; Half: 50; Tag: text with 51.
    QString write_wide()
    {
        // With i running from 0 to 50, i % 50 gives 0 twice, for i = 0 and i = 50. So Half has 50
        // distinct values and Id 51, one on each side of the limit at which the encoding commands
        // start to ask.
        QByteArray text = "Id,Half,Tag\n";
        for (int i = 0; i < 51; ++i)
            text += QByteArray::number(i) + ',' + QByteArray::number(i % 50) + ",t" + QByteArray::number(i) + '\n';
        return write_text("wide.csv", text);
    }

    // Opens a data file or a saved worksheet as the current tab and waits for its load. The
    // returned pointer is owned by the member, so a second call destroys the earlier tab and makes
    // pointers to it invalid. It is null when the tab is not ready within the 20 seconds of
    // wait_ready, which is why callers verify it first.
    WSTab* open_tab(const QString& path)
    {
        tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                                 std::make_shared<LocalFileConnConf>(path));
        bench->show_tab_page(*tab, QStringLiteral("sales"));
        tab->open();
        return wait_ready(tab.get()) ? tab.get() : nullptr;
    }
    // Runs the event loop until the tab is ready, its load thread is gone and its step thread no
    // longer runs. All three are asked for because a state on its own says nothing about a thread
    // that is still finishing. When the conditions already hold it returns true at once, so after
    // a refused command it costs no time and proves no run. It gives false after 20 seconds.
    bool wait_ready(WSTab* t)
    {
        return QTest::qWaitFor(
            [t]() {
                return t->state == TabState::READY && !t->load_thread &&
                       !(t->step_thread && t->step_thread->isRunning());
            },
            20000);
    }
    // Selects the columns in this click order (and nothing else).
    void select(WSTab* t, const QStringList& names)
    {
        // The flags are written straight into the column view stats instead of through header
        // clicks. The counter grows on each match: {"Pair", "Name"} gives Pair order 0 and Name
        // order 1, although Name stands further left. A name that matches no column is passed over
        // without a failure.
        t->clear_selection();
        int order = 0;
        for (const QString& name : names)
            for (const ColViewStatPtr& r : t->wsm->ws()->col_view_stat_list())
                if (r->col_name == name) {
                    r->is_selected = true;
                    r->select_order = order++;
                }
    }
    // Looks the action up by name and fires its popup entry if it has one, else its toolbar entry.
    // The enabled check matters because QAction::trigger does nothing on a disabled action, and a
    // later check would then fail with a misleading message. A failed QVERIFY2 returns from this
    // helper, not from the test that called it.
    void trigger(WSTab* t, const char* name)
    {
        TabAction* a = t->_find_action(QString::fromLatin1(name));
        QVERIFY2(a, name);
        QAction* q = a->popup_action ? a->popup_action.data() : a->toolbar_action.data();
        QVERIFY2(q && q->isEnabled(), name);
        q->trigger();
    }
    // Clicks a cell the way the grid reports it (row, frame column by name).
    void click_cell(WSTab* t, int row, const QString& col)
    {
        for (const ColViewStatPtr& r : t->wsm->ws()->col_view_stat_list())
            if (r->col_name == col) {
                t->table_cell_click_row_index = row;
                // The column is stored as its place in the view, not in the frame. The two differ
                // once a column has been moved, and the commands have to translate back. Both
                // indices return to -1 when a command has used the click.
                t->table_cell_click_column_index = r->view_index;
            }
    }
    // What the last request to show a frame in a new worksheet carried.
    struct ShownFrame {
        // A null frame means that no request has come yet. Tests poll for it to become non-null,
        // so they reset the struct before they wait for a second request.
        DataFramePtr df;
        QString tab_name;
        QString activity_log;
    };
    // Keeps every request to show a frame in a new worksheet in `shown`.
    void record_shown_frames(ShownFrame& shown)
    {
        // The lambda keeps a reference to the caller's struct, so that struct has to live as long
        // as requests can still arrive. A newer request overwrites the one before it.
        bench->state->signals_->connect_to_on_display_in_memory_conn(
            [&shown](const DataFramePtr& df, const QString& tab_name, const QString& activity_log) {
                shown = {df, tab_name, activity_log};
            });
    }
    // The list comes back by value, so a test can keep one as a snapshot and compare it after
    // further commands. A freshly opened data file already has one step, so the first command's
    // step is at index 1.
    StepList steps(WSTab* t) const { return t->wsm->ws()->step_list(); }
    // Reads from the newest step, so the list must not be empty and the run has to be over. Called
    // too early, it would look at the step before.
    StepValue last_param(WSTab* t, StepParam p) const { return steps(t).back()->step_params.value(p); }
    // The seam collects boxes over the whole test. A test that goes through several refusals
    // therefore clears the list in between, looks at the last text, or compares all the texts so
    // far.
    QStringList box_texts() const
    {
        QStringList out;
        for (const NoticeRecord& r : seam->boxes)
            out << r.text;
        return out;
    }
    // Follows the order of the column view stat list and does not look at view_index, so a moved
    // column is not necessarily listed where the grid shows it.
    QStringList view_names(WSTab* t) const
    {
        QStringList out;
        for (const ColViewStatPtr& r : t->wsm->ws()->col_view_stat_list())
            out << r->col_name;
        return out;
    }

    // Acts on the next modal dialog once it is shown: sets combo boxes by
    // object name to the given texts, then accepts (or rejects) it.
    void answer_modal(const QMap<QString, QString>& combos, bool accept = true)
    {
        // Must be called before the trigger that opens the dialog. That trigger blocks in the
        // dialog's event loop, and the pending timer fires there, when the dialog is the active
        // modal widget. If no modal dialog is up by then, nothing is filled and nothing is
        // clicked.
        QTimer::singleShot(0, [combos, accept]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // The map is walked in key order, not in the order written at the call:
            // groupBy1ComboBox comes before summary1ComboBox, which comes before
            // summaryMethod1ComboBox, so the summary column is set ahead of its method. A text
            // that the box does not offer makes findText return -1, which leaves the box without a
            // selection.
            for (auto it = combos.begin(); it != combos.end(); ++it)
                if (auto* box = dialog->findChild<QComboBox*>(it.key()))
                    box->setCurrentIndex(box->findText(it.value()));
            // Through the button box, as a user's click.
            auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (!buttons)
                return;
            if (QPushButton* b = buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel))
                b->click();
        });
    }

    // "prices" (Id, Name, Price; rows with Price > 15 kept by its own filter
    // step) opened first, then "sales" (Id, Name) as the current tab; both are
    // listed by the tab manager.
    WSTab* open_join_pair()
    {
        // The right side is opened first, so that the left one becomes the current tab. It has
        // four rows with Ids 1 to 4, while the left has Ids 1 to 3 and shares the Name column,
        // which forces a suffix in the join.
        right_tab = Tab::create<WSTab>(5, QStringLiteral("prices"), bench->state.get(),
                                       std::make_shared<LocalFileConnConf>(write_text(
                                           "right.csv", "Id,Name,Price\n1,p,10\n2,q,20\n3,r,30\n4,s,40\n")));
        bench->win->tab_holder->addTab(right_tab->tab_widget, QStringLiteral("prices"));
        right_tab->open();
        if (!wait_ready(right_tab.get()))
            return nullptr;
        // The filter drops the row with price 10 and leaves 20, 30 and 40. After it the current
        // frame and the loaded data differ in row count, three against four, so a test can tell
        // which of them a join has read.
        right_tab->_run_step(std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue("col[Price] > 15")}}));
        if (!wait_ready(right_tab.get()) || right_tab->wsm->ws()->df()->row_count() != 3)
            return nullptr;
        WSTab* t = open_tab(write_text("left.csv", "Id,Name\n1,a\n2,b\n3,c\n"));
        if (!t)
            return nullptr;
        // The worksheets count as open to the join command because this list names them. Tests
        // reach in here to act as if one had been closed, without closing its tab.
        tab_deck.wsm_list = {t->wsm, right_tab->wsm};
        bench->win->tab_deck = &tab_deck;
        return t;
    }
    // Fills the join dialog once it is shown (combos by object name and text),
    // runs `before_ok`, then clicks OK.
    void answer_join(const QMap<QString, QString>& combos, const QString& suffix = QString(),
                     std::function<void()> before_ok = nullptr)
    {
        // Works like answer_modal, with a fixed order of technique, left column and right
        // worksheet. Other names in the map are ignored, and a missing name leaves that box as the
        // dialog preset it.
        QTimer::singleShot(0, [combos, suffix, before_ok]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (const QString& name : {QStringLiteral("join_technique_combo"), QStringLiteral("left_col_combo"),
                                        QStringLiteral("right_ws_combo")})
                if (combos.contains(name))
                    if (auto* box = dialog->findChild<QComboBox*>(name))
                        box->setCurrentIndex(box->findText(combos[name]));
            // Null and empty differ here: the default argument is a null string and leaves the
            // dialog's own suffix alone, while an empty but non-null string, or a single blank, is
            // typed into the field.
            if (!suffix.isNull())
                if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("suffix_edit")))
                    edit->setText(suffix);
            // Runs with the dialog filled but not yet accepted. This lets a test change the world
            // between the choice and the OK, for example by taking the chosen worksheet off the
            // list.
            if (before_ok)
                before_ok();
            if (auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")))
                buttons->button(QDialogButtonBox::Ok)->click();
        });
    }

    // The frame as text: names, types and every cell.
    static QString frame_text(const DataFramePtr& df)
    {
        // The column names form the first line, so a test can check them with startsWith up to the
        // first line break. Each cell is followed by a bar, which keeps empty cells visible: the
        // cells a, empty and b read a||b|.
        QString out = df->columns().join(QLatin1Char('|')) + QLatin1Char('\n') + df->dtypes().join(QLatin1Char('|'));
        for (int64_t r = 0; r < df->row_count(); ++r) {
            out += QLatin1Char('\n');
            for (int c = 0; c < df->column_count(); ++c)
                out += df->cell_text(r, c) + QLatin1Char('|');
        }
        return out;
    }
    // Turns steps into their friendly names, so that lists from before and after a save, an undo
    // or a reopening can be compared, and a mismatch prints readably.
    static QStringList step_names(const StepList& list)
    {
        QStringList out;
        for (const StepPtr& s : list)
            out << s->get_friendly_name();
        return out;
    }
    // What the grid shows: its header labels and its row count.
    static QString grid_text(WSTab* t)
    {
        // Reads the table view's model instead of the worksheet's frame, so it catches a grid that
        // was not refreshed after the frame changed. Three rows of Qty and Price read as Qty|Price
        // rows 3.
        QAbstractItemModel* m = t->ui->table_view->model();
        QStringList headers;
        for (int c = 0; c < m->columnCount(); ++c)
            headers << m->headerData(c, Qt::Horizontal).toString();
        return headers.join(QLatin1Char('|')) + QStringLiteral(" rows ") + QString::number(m->rowCount());
    }

    // The worksheet a user builds on the sample sales with its customers:
    // sort, filter, group by customer, join with customers, one-hot,
    // categorical map, each through its command; the frame after the
    // one-hot is kept in `after_one_hot`.
    WSTab* build_sales_worksheet(DataFramePtr& after_one_hot)
    {
        // The customers are opened first and stay unchanged. Together with the load step, the six
        // commands below leave seven steps in the sales worksheet, with the join at index 4. Each
        // stage waits for the tab and gives null on a timeout, since a command fired during a run
        // would be refused.
        right_tab = Tab::create<WSTab>(5, QStringLiteral("customers"), bench->state.get(),
                                       std::make_shared<LocalFileConnConf>(write_text(
                                           "customers.csv", "customer_id,name,city,segment\n"
                                                            "1,Ann,Oslo,retail\n2,Bob,Rome,online\n"
                                                            "3,Cem,Oslo,online\n4,Dee,Lima,retail\n")));
        bench->win->tab_holder->addTab(right_tab->tab_widget, QStringLiteral("customers"));
        right_tab->open();
        if (!wait_ready(right_tab.get()))
            return nullptr;
        // Traced by hand: quantity > 1 drops order 102, the one order of customer 2. The sums are
        // then 5 + 3 = 8 for customer 1, 2 + 4 = 6 for customer 3 and 6 for customer 4, so three
        // rows are left. Their segments are retail, online and retail, which gives the one-hot
        // columns segment_online and segment_retail.
        WSTab* t = open_tab(write_text("sales.csv", "order_id,customer_id,quantity,region\n"
                                                    "100,3,2,north\n101,1,5,south\n102,2,1,north\n"
                                                    "103,3,4,east\n104,1,3,north\n105,4,6,south\n"));
        if (!t)
            return nullptr;
        tab_deck.wsm_list = {t->wsm, right_tab->wsm};
        bench->win->tab_deck = &tab_deck;

        select(t, {"order_id"});
        trigger(t, "sort_desc");
        if (!wait_ready(t))
            return nullptr;
        // The filter command belongs to the cell menu, so a cell is clicked first. The dialog's
        // expression is then typed as text, which answer_modal cannot do because it sets combo
        // boxes alone.
        click_cell(t, 0, "quantity");
        QTimer::singleShot(0, []() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            dialog->findChild<QTextEdit*>(QStringLiteral("filterTextEdit"))->setPlainText("col[quantity] > 1");
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        trigger(t, "filter_in_popup");
        if (!wait_ready(t))
            return nullptr;
        answer_modal({{"groupBy1ComboBox", "customer_id"},
                      {"summary1ComboBox", "quantity"},
                      {"summaryMethod1ComboBox", "Sum"}});
        trigger(t, "groupby_columns");
        if (!wait_ready(t))
            return nullptr;
        select(t, {"customer_id"});
        // Just the right worksheet is named. The technique and the left key stay as the dialog
        // offers them, with customer_id selected in the grid beforehand.
        answer_join({{"right_ws_combo", "customers"}});
        trigger(t, "join");
        if (!wait_ready(t))
            return nullptr;
        select(t, {"segment"});
        // This answer becomes the prefix of the new columns, as in segment_online. The one for the
        // map below becomes a suffix, as in city_category.
        seam->answer_dialog(QStringLiteral("segment"));
        trigger(t, "one_hot");
        if (!wait_ready(t))
            return nullptr;
        // Taken after the wait and before the last command. The shared pointer keeps this frame
        // alive, so tests can compare it with the frame that an undo of the last step brings back.
        after_one_hot = t->wsm->ws()->df();
        select(t, {"city"});
        seam->answer_dialog(QStringLiteral("category"));
        trigger(t, "categorical_map");
        if (!wait_ready(t))
            return nullptr;
        return t;
    }

    // Saves the current tab's worksheet through Save (or Save As) and its
    // file dialog.
    bool save_as(WSTab* t, const QString& path, const QString& mode)
    {
        // Both the path and the dialog script have to be set up before save is called, because
        // save opens the file dialog itself. The result is just whether the file exists, so the
        // path has to be one that was not written before in the same test.
        seam->answer_dialog(path);
        SaveDialogScript{}.arm();
        t->save(mode);
        return QFile::exists(path);
    }

    // Closes both worksheets, as the user closes their tabs.
    void close_tabs()
    {
        close_test_tab(tab);
        close_test_tab(right_tab);
        // With the list empty, a worksheet reopened later cannot find its former partner among the
        // open ones. An undo or redo that still succeeds then shows that the join's data came from
        // the file.
        tab_deck.wsm_list.clear();
    }

private slots:
    void init()
    {
        // Qt Test calls this before each test function and again before each row of a data-driven
        // one. Boxes, steps and files therefore do not carry over from one row to the next.
        bench = std::make_unique<TabBench>();
        seam = std::make_unique<NoticeSeam>();
        dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        // Runs after failed tests too, so a tab may still be open here, or may have been closed by
        // the test already. Tabs go first because they use the window and state that the bench
        // owns.
        close_test_tab(tab);
        close_test_tab(right_tab);
        // Jobs parented to the main window may not be registered yet: wait
        // for those too, or destroying the window aborts on a running thread.
        const bool idle = bench->wait_all_jobs();
        QVERIFY(idle);
        // Objects handed to deleteLater would otherwise wait for an event loop that is not running
        // here. They are destroyed now, while the window and the state they may refer to still
        // exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        seam.reset();
        bench.reset();
        // The folder goes last, after the worksheets and jobs that read files from it are gone.
        dir.reset();
    }

    // Covers three paths: no selection, a busy worksheet and the normal run. The last shows that
    // the recorded list keeps the click order, Pair before Name, although the grid has them the
    // other way round.
    void delete_columns_in_click_order_and_refusals()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        trigger(t, "delete_column");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nPlease select visible column(s) for this step."});
        select(t, {"Pair", "Name"});
        // While a run lasts the command is refused (the Delete key path).
        const StepPtr filter = std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue("col[Qty] > 0")}});
        // The condition holds for all five rows, so the step changes no data and serves to keep
        // the worksheet busy. The next line follows with no event loop in between, so the end of
        // the run cannot have been handled yet.
        t->_run_step(filter);
        // Called directly, because trigger insists on an enabled action and would fail the test
        // before the command could refuse.
        t->on_delete_column();
        // The refusal names what runs.
        QCOMPARE(box_texts().last(), QStringLiteral("An error occurred:\n\nWorksheet is busy..\n\n")
                                         + filter->get_friendly_name() + QStringLiteral(" is running."));
        QVERIFY(wait_ready(t));
        select(t, {"Pair", "Name"});
        trigger(t, "delete_column");
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).back()->step_type, StepType::DELETE_COLUMNS);
        QCOMPARE(last_param(t, StepParam::COLUMN_LIST).to_text_list(), (QStringList{"Pair", "Name"}));
        QCOMPARE(t->wsm->ws()->df()->columns(), (QStringList{"Qty", "Price", "Big"}));
    }

    // Three rounds on one worksheet: duplicate new names, a swap, and a mix of accepted and
    // cancelled boxes. The first two must leave the step count at its starting value, and the
    // third uses that value as the index of its first new step.
    void rename_refusals_and_one_list()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        const std::size_t before = steps(t).size();
        // Two columns answered with one name: refused as a whole.
        select(t, {"Name", "Qty"});
        seam->answer_dialog(QStringLiteral("X"));
        seam->answer_dialog(QStringLiteral("X"));
        trigger(t, "rename_column");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nSome new columns have the same name 'X'"});
        QCOMPARE(view_names(t), (QStringList{"Name", "Qty", "Price", "Pair", "Big"}));
        // A swap: both names are still in use.
        seam->boxes.clear();
        // Each answer is checked against the names that exist now, not against those the whole
        // list would give. Qty to Price fails because Price is still there, and Price to Qty fails
        // for the same reason, so two boxes appear.
        select(t, {"Qty", "Price"});
        seam->answer_dialog(QStringLiteral("Price"));
        seam->answer_dialog(QStringLiteral("Qty"));
        trigger(t, "rename_column");
        QCOMPARE(box_texts(), (QStringList{"An error occurred:\n\nColumn name Price already exists.",
                                           "An error occurred:\n\nColumn name Qty already exists."}));
        QCOMPARE(steps(t).size(), before);

        // Three boxes, the second cancelled; blanks stay part of the name.
        seam->boxes.clear();
        // Remembered before the rename and looked up by name, so that the check further down can
        // tell whether the renamed column stayed where it was.
        const int price_place = [&]() {
            for (const ColViewStatPtr& r : t->wsm->ws()->col_view_stat_list())
                if (r->col_name == QLatin1String("Price"))
                    return r->view_index;
            return -1;
        }();
        select(t, {"Price", "Name", "Qty"});
        // The dialogs of the first two rounds are dropped, so that first() below is the question
        // for Price, the first column in click order.
        seam->dialogs.clear();
        seam->answer_dialog(QStringLiteral(" Cost "));
        // An invalid QVariant stands for Cancel. It meets the second question, the one for Name,
        // and skips that column alone: Price and Qty are still renamed, which makes two new steps
        // from three questions.
        seam->answer_dialog(QVariant());
        seam->answer_dialog(QStringLiteral("Count"));
        trigger(t, "rename_column");
        QCOMPARE(seam->dialogs.first().title, QStringLiteral("Rename Column"));
        QCOMPARE(seam->dialogs.first().label, QStringLiteral("New Column Name:"));
        QCOMPARE(seam->dialogs.first().initial.toString(), QStringLiteral("Price"));
        QVERIFY(wait_ready(t));
        const StepList s = steps(t);
        QCOMPARE(s.size(), before + 2);
        // The old step count is the index of the first new step. The steps follow click order, so
        // Price comes here and Qty in the next one, whereas the frame below keeps its own column
        // order.
        QCOMPARE(s[before]->step_params.value(StepParam::FROM_COLUMN_NAME).to_text(), QStringLiteral("Price"));
        QCOMPARE(s[before]->step_params.value(StepParam::TO_COLUMN_NAME).to_text(), QStringLiteral(" Cost "));
        QCOMPARE(s[before + 1]->step_params.value(StepParam::FROM_COLUMN_NAME).to_text(), QStringLiteral("Qty"));
        QCOMPARE(t->wsm->ws()->df()->columns(), (QStringList{"Name", "Count", " Cost ", "Pair", "Big"}));
        // The renamed column keeps its place and stays selected.
        for (const ColViewStatPtr& r : t->wsm->ws()->col_view_stat_list())
            if (r->col_name == QLatin1String(" Cost ")) {
                QCOMPARE(r->view_index, price_place);
                QVERIFY(r->is_selected);
            }
        QVERIFY(box_texts().isEmpty());
    }

    // The selection order Qty, Name, Price decides which question gets which answer. Name is
    // cancelled, so two steps come out of three questions.
    void convert_type_one_question_per_column()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        trigger(t, "convert_column_type");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nPlease select column(s) to change data type."});
        select(t, {"Qty", "Name", "Price"});
        seam->answer_dialog(QStringLiteral("Decimal (123.45)"));
        seam->answer_dialog(QVariant());
        seam->answer_dialog(QStringLiteral("Text (ABC)"));
        const std::size_t before = steps(t).size();
        trigger(t, "convert_column_type");
        QCOMPARE(seam->dialogs.size(), 3);
        QCOMPARE(seam->dialogs[0].label, QStringLiteral("[Qty] new data type:"));
        // The initial value is an index into the list of types and follows the column's present
        // type: 1 for the integer Qty, 0 for the text Name and 2 for the decimal Price.
        QCOMPARE(seam->dialogs[0].initial.toInt(), 1);
        QCOMPARE(seam->dialogs[1].initial.toInt(), 0);
        QCOMPARE(seam->dialogs[2].initial.toInt(), 2);
        // Compares just the beginning of the entry, so the rest of the example date in it may be
        // anything.
        QVERIFY(seam->dialogs[0].items[3].startsWith(QStringLiteral("Date Time (20")));
        QVERIFY(!seam->dialogs[0].editable);
        QVERIFY(wait_ready(t));
        const StepList s = steps(t);
        QCOMPARE(s.size(), before + 2);
        QCOMPARE(s[before]->step_params.value(StepParam::COLUMN_NAME).to_text(), QStringLiteral("Qty"));
        // The step records the bare type name: the choice Decimal (123.45) is stored as Decimal,
        // without the example in brackets. The frame types checked below, float64 and object, show
        // that it was understood when the step ran.
        QCOMPARE(s[before]->step_params.value(StepParam::COLUMN_TYPE).to_text(), QStringLiteral("Decimal"));
        QCOMPARE(s[before + 1]->step_params.value(StepParam::COLUMN_TYPE).to_text(), QStringLiteral("Text"));
        const DataFramePtr df = t->wsm->ws()->df();
        QCOMPARE(df->dtype(df->column_index("Qty")), QStringLiteral("float64"));
        QCOMPARE(df->dtype(df->column_index("Price")), QStringLiteral("object"));
    }

    // With no column or with two, the command must refuse before it asks for a delimiter. A
    // cancelled question must leave the tab ready and the list unchanged.
    void split_one_column_with_typed_delimiter()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        trigger(t, "split_column");
        select(t, {"Pair", "Name"});
        trigger(t, "split_column");
        QCOMPARE(box_texts(), (QStringList{"An error occurred:\n\nPlease select a column to split.",
                                           "An error occurred:\n\nPlease select only one column to split."}));
        select(t, {"Pair"});
        seam->answer_dialog(QVariant());
        trigger(t, "split_column");
        QCOMPARE(seam->dialogs.last().title, QStringLiteral("Split Pair"));
        QCOMPARE(seam->dialogs.last().initial.toString(), QStringLiteral(","));
        const std::size_t before = steps(t).size();
        QCOMPARE(t->state, TabState::READY);
        seam->answer_dialog(QStringLiteral(" - "));
        trigger(t, "split_column");
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).size(), before + 1);
        QCOMPARE(last_param(t, StepParam::COLUMN_NAME).to_text(), QStringLiteral("Pair"));
        // The blanks around the dash are part of the delimiter and must reach the step untrimmed.
        // Trimmed to a bare dash, it would cut a - b into parts that still carry blanks.
        QCOMPARE(last_param(t, StepParam::SPLIT_USING).to_text(), QStringLiteral(" - "));
        QCOMPARE(last_param(t, StepParam::NUMBER_OF_SPLITS).to_int(), int64_t(-1));
        QVERIFY(t->wsm->ws()->df()->column_count() > 5);
    }

    // The limit is crossed between 50 and 51 distinct values: Half runs without a question, Id has
    // to be confirmed. Categorical mapping has a further question of its own for columns that are
    // not text.
    void one_hot_and_categorical_ask_above_fifty()
    {
        WSTab* t = open_tab(write_wide());
        QVERIFY(t);
        // 50 distinct values: no question, the prefix offered is the name.
        select(t, {"Half"});
        seam->answer_dialog(QStringLiteral("Half"));
        trigger(t, "one_hot");
        QVERIFY(wait_ready(t));
        QVERIFY(box_texts().isEmpty());
        QCOMPARE(seam->dialogs.last().title, QStringLiteral("One Hot Encoding for Half"));
        QCOMPARE(last_param(t, StepParam::COLUMN_PREFIX).to_text(), QStringLiteral("Half"));
        QCOMPARE(steps(t).back()->step_type, StepType::ONE_HOT);
        // Taken once the Half step is in. Two refused attempts and one accepted one follow, so a
        // final count of exactly one more shows that both No answers added nothing.
        const std::size_t after_one_hot = steps(t).size();

        // 51: the question names the count; No ends it.
        select(t, {"Id"});
        seam->answer(QMessageBox::No);
        trigger(t, "one_hot");
        QCOMPARE(box_texts().last(),
                 QStringLiteral("Selected column Id has 51 unique values.\nA new column will be created for each "
                                "unique value. \n\nDo you want to continue?"));
        QCOMPARE(seam->boxes.last().default_button, QMessageBox::No);

        // Categorical on a number: the text question first; No asks nothing more.
        seam->boxes.clear();
        seam->answer(QMessageBox::No);
        trigger(t, "categorical_map");
        QCOMPARE(box_texts(), QStringList{"Categorical mapping is usually done on Text columns. \n\nDo you want to "
                                          "continue?"});
        // Yes, then Yes to the count, then the default suffix.
        seam->boxes.clear();
        // Answers are used up in the order they are queued: the first Yes goes to the text
        // question, the second to the count, and the typed suffix to the dialog after them.
        // Another order of questions would pair them wrongly.
        seam->answer(QMessageBox::Yes);
        seam->answer(QMessageBox::Yes);
        seam->answer_dialog(QStringLiteral("category"));
        trigger(t, "categorical_map");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts().size(), 2);
        QCOMPARE(box_texts()[1], QStringLiteral("Selected column Id has 51 unique values. \n\nDo you want to continue?"));
        QCOMPARE(steps(t).size(), after_one_hot + 1);
        QCOMPARE(steps(t).back()->step_type, StepType::CATEGORICAL_MAP);
        QCOMPARE(last_param(t, StepParam::COLUMN_SUFFIX).to_text(), QStringLiteral("category"));
        // Two columns: refused.
        select(t, {"Id", "Tag"});
        trigger(t, "one_hot");
        QCOMPARE(box_texts().last(),
                 QStringLiteral("An error occurred:\n\nPlease select only one column to create one hot encoding."));
    }

    // Without a selection the command asks by message boxes, with one it asks by a list of
    // techniques. Both roads end in the same kind of step, told apart by the technique and the
    // column list.
    void missing_values_paths()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        const std::size_t before = steps(t).size();
        // No selection: Yes, then No: the information, no step.
        seam->answer(QMessageBox::Yes);
        seam->answer(QMessageBox::No);
        trigger(t, "missing");
        QCOMPARE(seam->boxes.last().title, QStringLiteral("No method selected"));
        QCOMPARE(steps(t).size(), before);
        // Yes, Yes: delete over all columns.
        seam->answer(QMessageBox::Yes);
        seam->answer(QMessageBox::Yes);
        trigger(t, "missing");
        QVERIFY(wait_ready(t));
        QCOMPARE(last_param(t, StepParam::HANDLE_MISSING_TECHNIQUE).to_text(), QStringLiteral("delete"));
        // The empty list is how the step says that all columns count, since nothing was selected.
        QVERIFY(last_param(t, StepParam::COLUMN_LIST).to_text_list().isEmpty());
        QVERIFY(last_param(t, StepParam::HANDLE_MISSING_CUSTOM_VALUE).is_null());
        // Row 1 lacks a price and row 3 lacks a name, so two of the five rows go. Had just one
        // column been looked at, four would be left.
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(3));
        // A custom value stays text.
        t->_run_step_list({}, false, true);
        QVERIFY(wait_ready(t));
        select(t, {"Price"});
        seam->answer_dialog(QStringLiteral("Replace missing values with a custom value"));
        // The replacement is typed as 0 but must be stored as text even for the numeric Price
        // column. The null count below shows that the step fills the gap all the same.
        seam->answer_dialog(QStringLiteral("0"));
        trigger(t, "missing");
        QVERIFY(wait_ready(t));
        QCOMPARE(last_param(t, StepParam::HANDLE_MISSING_TECHNIQUE).to_text(), QStringLiteral("custom"));
        QCOMPARE(last_param(t, StepParam::HANDLE_MISSING_CUSTOM_VALUE).kind(), StepValue::Kind::TEXT);
        QCOMPARE(last_param(t, StepParam::COLUMN_LIST).to_text_list(), QStringList{"Price"});
        const DataFramePtr df = t->wsm->ws()->df();
        QCOMPARE(df->null_count(df->column_index("Price")), int64_t(0));
        // The technique list cancelled: no step.
        const std::size_t n = steps(t).size();
        // No answer is queued this time, and the seam then treats the dialog as cancelled. Other
        // tests use the same trick to cancel.
        trigger(t, "missing");
        QCOMPARE(steps(t).size(), n);
    }

    // A quick sort with no column selected is refused with a user error: the
    // earlier sort and the grid stay as they were.
    void quick_sort_without_a_selection_says_so_data()
    {
        // Qt Test pairs this function with the test of the same name without the _data ending and
        // runs that test once for each row.
        QTest::addColumn<QString>("action");
        QTest::newRow("ascending") << "sort_asc";
        QTest::newRow("descending") << "sort_desc";
    }
    void quick_sort_without_a_selection_says_so()
    {
        QFETCH(QString, action);
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        select(t, {"Qty"});
        trigger(t, "sort_desc");
        QVERIFY(wait_ready(t));
        const StepList before = steps(t);
        // The top cell after the descending sort, which is 5. An ascending sort that slipped
        // through would put 3 there, so the cell would give it away even if the step list looked
        // right.
        const QString shown = t->wsm->ws()->df()->cell_text(0, t->wsm->ws()->df()->column_index("Qty"));
        t->clear_selection();
        trigger(t, qPrintable(action));
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.first().kind, NoticeKind::Error);
        QCOMPARE(steps(t).size(), before.size());
        QCOMPARE(steps(t).back()->step_params.value(StepParam::COLUMN_LIST).to_text_list(), QStringList{"Qty"});
        QCOMPARE(t->wsm->ws()->df()->cell_text(0, t->wsm->ws()->df()->column_index("Qty")), shown);
    }

    // Quick sorts replace each other in the step list, even with a filter between them. The test
    // checks that dropping the older sort leaves a list that still matches the data on screen.
    void quick_sort_keeps_recorded_steps_true_to_the_grid()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        select(t, {"Qty", "Price"});
        trigger(t, "sort_desc");
        QVERIFY(wait_ready(t));
        QCOMPARE(last_param(t, StepParam::COLUMN_LIST).to_text_list(), (QStringList{"Qty", "Price"}));
        QCOMPARE(last_param(t, StepParam::ASCENDING_LIST).to_bool_list(), (std::vector<bool>{false, false}));
        t->_run_step(std::make_shared<Step>(StepType::RUN_FILTER,
                                            StepParams{{StepParam::FILTER_EXPRESSION, StepValue("col[Qty] < 5")}}));
        QVERIFY(wait_ready(t));
        select(t, {"Big"});
        trigger(t, "sort_asc");
        QVERIFY(wait_ready(t));
        const StepList s = steps(t);
        // Load, sort, filter and sort were run, yet three steps remain: the first sort is gone,
        // the filter has moved up to index 1 and the new sort stands at the end.
        QCOMPARE(s.size(), std::size_t(3));
        QCOMPARE(s[1]->step_type, StepType::RUN_FILTER);
        QCOMPARE(s[2]->step_type, StepType::SORT);
        QCOMPARE(s[2]->step_params.value(StepParam::COLUMN_LIST).to_text_list(), QStringList{"Big"});
        // The grid is what the recorded list gives from the loaded data.
        const DataFramePtr df = t->wsm->ws()->df();
        // Qty < 5 removes the one row with 5. The remaining Big values in ascending order are 1,
        // 2, 4 and 9007199254740993, so the first and last cells prove both the numeric order and
        // the exact digits.
        QCOMPARE(df->row_count(), int64_t(4));
        QCOMPARE(df->cell_text(0, df->column_index("Big")), QStringLiteral("1"));
        QCOMPARE(df->cell_text(3, df->column_index("Big")), QStringLiteral("9007199254740993"));
        QVERIFY(box_texts().isEmpty());
    }

    // The cell menu a click opens: typed text and Enter run none of its
    // entries, Ctrl+Z closes it and undoes the last step.
    void cell_menu_leaves_the_keyboard_to_the_worksheet()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        select(t, {"Qty"});
        trigger(t, "sort_desc");
        QVERIFY(wait_ready(t));
        t->clear_selection();
        QCOMPARE(steps(t).size(), std::size_t(2));
        // Key presses need an active window, so the test waits for that before it opens the menu.
        bench->win->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(bench->win.get()));
        TabAction* cell_popup = t->_find_action(QStringLiteral("cell_popup"));
        QVERIFY(cell_popup);
        // Calls the click handler directly with a model index, then takes the menu from the action
        // that owns it. It returns null unless the menu really appears on screen, so a key test
        // cannot pass on a menu that never opened.
        auto open_menu = [&]() -> QMenu* {
            const QModelIndex cell = t->ui->table_view->model()->index(1, 1);
            t->ui->table_view->setFocus();
            t->_on_table_cell_clicked(cell);
            QMenu* menu = cell_popup->popup_menu;
            return menu && QTest::qWaitForWindowExposed(menu) ? menu : nullptr;
        };
        QMenu* menu = open_menu();
        QVERIFY(menu);
        // Enter would run an active entry, so none may be preselected when the menu opens.
        QVERIFY(!menu->activeAction());
        // The receiver is chosen again for each key, because an earlier key may have closed the
        // menu. From then on the keys go to the table, as they would for a user who keeps typing.
        for (const Qt::Key key : {Qt::Key_F, Qt::Key_I, Qt::Key_L, Qt::Key_Return})
            QTest::keyClick(QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                              : static_cast<QWidget*>(t->ui->table_view),
                            key);
        QCoreApplication::processEvents();
        QVERIFY(!menu->isVisible());
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).size(), std::size_t(2));

        QVERIFY(open_menu());
        QTest::keyClick(menu, Qt::Key_Z, Qt::ControlModifier);
        // The undo runs in the background, so the test waits for the count to fall from two to one
        // before it asks whether the tab is ready. Asked at once, wait_ready could return before
        // the undo had begun.
        QVERIFY(QTest::qWaitFor([&]() { return steps(t).size() == 1; }, 10000));
        QVERIFY(wait_ready(t));
        QVERIFY(!menu->isVisible());
        QVERIFY(box_texts().isEmpty());
    }

    void sort_dialog_and_quick_pivot()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        select(t, {"Qty"});
        // Just the first order and the second column are set. The first column comes from the
        // selected Qty, and the second order keeps its preset, which is why the step below reads
        // Qty descending and Price ascending.
        answer_modal({{"sortOrderComboBox_1", "Sort Z to A"}, {"columnComboBox_2", "Price"}});
        trigger(t, "sort_column");
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).back()->step_type, StepType::SORT);
        QCOMPARE(last_param(t, StepParam::COLUMN_LIST).to_text_list(), (QStringList{"Qty", "Price"}));
        QCOMPARE(last_param(t, StepParam::ASCENDING_LIST).to_bool_list(), (std::vector<bool>{false, true}));
        // Cancelled: nothing.
        answer_modal({}, false);
        trigger(t, "sort_column");
        QCOMPARE(steps(t).size(), std::size_t(2));

        ShownFrame shown;
        record_shown_frames(shown);
        // No group-by level: refused.
        t->clear_selection();
        // The summary column alone is not enough: without a group-by level the command must report
        // the error and leave the tab ready, with no run started.
        answer_modal({{"summaryColumnComboBox", "Price"}});
        trigger(t, "pivot");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nPlease select at least one column to group by"});
        QCOMPARE(t->state, TabState::READY);
        answer_modal({{"summaryColumnComboBox", "Price"}, {"groupByL1ComboBox", "Qty"}, {"summaryMethodComboBox", "Sum"}});
        trigger(t, "pivot");
        // The pivot result does not become a step here; it comes back as a request to show a new
        // worksheet. The macro keeps events running until the recorder has received it or the time
        // is up.
        QTRY_VERIFY_WITH_TIMEOUT(shown.df != nullptr, 20000);
        QCOMPARE(shown.tab_name, QStringLiteral("sales pivot"));
        QVERIFY(shown.activity_log.startsWith(QStringLiteral("Quick pivot summary: \nColumn: None")));
        QCOMPARE(shown.df->columns(), (QStringList{"Qty", "Sum of Price"}));
        QCOMPARE(t->state, TabState::READY);
        // A column whose name begins with "select" is a level like any other.
        shown = ShownFrame();
        // Replaces the first worksheet, so its pointer must not be used from here on. The file has
        // the keys a, b and a, hence two rows in the result.
        WSTab* s = open_tab(write_text("selected.csv", "Selected,Price\na,1.5\nb,2\na,3\n"));
        QVERIFY(s);
        answer_modal({{"summaryColumnComboBox", "Price"}, {"groupByL1ComboBox", "Selected"}, {"summaryMethodComboBox", "Sum"}});
        trigger(s, "pivot");
        QTRY_VERIFY_WITH_TIMEOUT(shown.df != nullptr, 20000);
        QCOMPARE(shown.df->columns(), (QStringList{"Selected", "Sum of Price"}));
        QCOMPARE(shown.df->row_count(), int64_t(2));
    }

    void filter_dialog_preset_and_step()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        // The clicked cell decides which column the dialog starts with, and the first combo box
        // read below proves it.
        click_cell(t, 0, "Qty");
        QString preset_column;
        QString typed = QStringLiteral("col[Qty] == 3 and col[Price] > 2.5");
        // The lambda uses the locals by reference. That holds because it fires inside the trigger
        // call, while they still exist.
        QTimer::singleShot(0, [&]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            preset_column = dialog->findChild<QComboBox*>(QStringLiteral("columnNameComboBox"))->currentText();
            dialog->findChild<QTextEdit*>(QStringLiteral("filterTextEdit"))->setPlainText(typed);
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        trigger(t, "filter_in_popup");
        QVERIFY(wait_ready(t));
        QCOMPARE(preset_column, QStringLiteral("Qty"));
        QCOMPARE(last_param(t, StepParam::FILTER_EXPRESSION).to_text(), typed);
        // Qty is 3 in rows 0, 2 and 4 with prices 2.5, 3.0 and 2.5. Just row 2 is above 2.5.
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(1));
        // The provider hands the engine's values to the receiver before it returns.
        int calls = 0;
        std::size_t count = 0;
        // No event loop runs between this call and the check, so a provider that answered later
        // would leave the count at zero and fail.
        t->unique_value_provider(QStringLiteral("Name"), 10, [&](std::vector<CellValue> values) {
            ++calls;
            count = values.size();
        });
        QCOMPARE(calls, 1);
        QCOMPARE(count, std::size_t(1)); // the filtered frame holds one row
    }

    // A formula built in the builder becomes one RUN_FORMULA step whose
    // column holds what the builder's live test showed for each row.
    void formula_through_its_dialog()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        QStringList live;
        QTimer::singleShot(0, [&live]() {
            auto* d = qobject_cast<FormulaDialog*>(QApplication::activeModalWidget());
            if (!d)
                return;
            QTreeWidgetItem* text = d->cat_text_tree_item;
            // Sets the selection of every entry in the group, not just the wanted one, so that an
            // entry selected earlier cannot stay selected beside CONCAT.
            for (int i = 0; i < text->childCount(); ++i)
                text->child(i)->setSelected(text->child(i)->text(0) == QLatin1String("CONCAT"));
            d->arr_param_combo[0]->setCurrentText("Name");
            d->arr_param_combo[1]->setCurrentText("O'Brien");
            d->arr_param_combo[2]->setCurrentText(""); // the next, empty row is left out
            d->ui->addFunctionPushButton->click();
            d->ui->testFormulaCheckBox->click();
            // The label is read before the step to the next row, so the texts line up with rows 0
            // to 4 of the frame.
            for (int r = 0; r < 5; ++r) {
                live << d->ui->testFormulaResultLabel->text();
                d->ui->nextRowTestFormulaToolButton->click();
            }
            d->ui->okPushButton->click();
        });
        trigger(t, "formula");
        QVERIFY(wait_ready(t));
        QVERIFY2(steps(t).size() == 2, qPrintable(box_texts().join(" | ") + " live: " + live.join(" | ")));
        const StepPtr step = steps(t).back();
        QCOMPARE(step->step_type, StepType::RUN_FORMULA);
        QCOMPARE(step->step_params.size(), 2);
        // The column name leaves out the apostrophe, while the expression below keeps it behind a
        // backslash. Left unescaped, it would end the quoted text after the O.
        QCOMPARE(last_param(t, StepParam::NEW_COLUMN_NAME).to_text(), QString("CONCAT_Name_OBrien"));
        QCOMPARE(last_param(t, StepParam::FORMULA_EXPRESSION).to_text(), QString("CONCAT(col[Name], 'O\\'Brien')"));
        const DataFramePtr df = t->wsm->ws()->df();
        const int col = df->column_index("CONCAT_Name_OBrien");
        QVERIFY(col >= 0);
        QCOMPARE(live.size(), 5);
        // The label shows the result behind an equals sign, so the same prefix is put before the
        // cell. Agreement in all five rows means that the live test and the recorded step compute
        // alike.
        for (int r = 0; r < 5; ++r)
            QCOMPARE(live[r], " = " + df->cell_text(r, col));
        QCOMPARE(df->cell_text(2, col), QString("it'sO'Brien"));

        // A formula calling a UDF carries the UDF's code; Cancel adds nothing.
        const QString code = "def udf_twice(x: int) -> int:\n    return x * 2\n";
        // Saved before the dialog opens, so that the formula can refer to it. It is stored apart
        // from the worksheet, which is why the test deletes it again once the step has run.
        DataPrepC::save_udf("udf_twice", code);
        QTimer::singleShot(0, []() {
            auto* d = qobject_cast<FormulaDialog*>(QApplication::activeModalWidget());
            if (!d)
                return;
            // The line break must not reach the step: the expression is expected on one line with
            // a single blank after the plus sign. The blanks around the column name, in contrast,
            // are kept.
            d->ui->formulaTextEdit->setPlainText("UDF_TWICE(col[Qty]) +\n 1");
            d->ui->newColumnNameLineEdit->setText(" twice ");
            d->ui->okPushButton->click();
        });
        trigger(t, "formula");
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).size(), std::size_t(3));
        QCOMPARE(last_param(t, StepParam::NEW_COLUMN_NAME).to_text(), QString(" twice "));
        QCOMPARE(last_param(t, StepParam::FORMULA_EXPRESSION).to_text(), QString("UDF_TWICE(col[Qty]) + 1"));
        QCOMPARE(last_param(t, StepParam::UDF_DEF_CODE_LIST).to_text_list(), QStringList{code});
        const DataFramePtr twice = t->wsm->ws()->df();
        // Qty is 4 in row 1, and 4 * 2 + 1 = 9.
        QCOMPARE(twice->cell_text(1, twice->column_index(" twice ")), QString("9"));
        DataPrepC::delete_udf("udf_twice");
        QTimer::singleShot(0, []() {
            if (auto* d = qobject_cast<FormulaDialog*>(QApplication::activeModalWidget()))
                d->ui->cancelPushButton->click();
        });
        trigger(t, "formula");
        QCOMPARE(steps(t).size(), std::size_t(3));
    }

    // A group column alone is refused and leaves just the load step. The accepted run shows that
    // the view is rebuilt for the new columns as well as the frame.
    void group_by_through_its_dialog()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        // Nothing to summarize: refused.
        answer_modal({{"groupBy1ComboBox", "Qty"}});
        trigger(t, "groupby_columns");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nPlease select one or more columns to summarize (aggregate)."});
        QCOMPARE(steps(t).size(), std::size_t(1));
        answer_modal({{"groupBy1ComboBox", "Qty"}, {"summary1ComboBox", "Price"}, {"summaryMethod1ComboBox", "Sum"}});
        trigger(t, "groupby_columns");
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).back()->step_type, StepType::GROUP_BY);
        QCOMPARE(last_param(t, StepParam::COLUMN_LIST).to_text_list(), QStringList{"Qty"});
        const TextListDict agg = last_param(t, StepParam::GROUP_BY_AGG_DICT).to_text_list_dict();
        QCOMPARE(agg.size(), 1);
        // Qty holds 3, 4, 3, 5 and 3, so there are three groups.
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(3));
        QCOMPARE(view_names(t), t->wsm->ws()->df()->columns());
    }

    // Each row names a cell, the text the box must offer for it, the text typed, and the kind and
    // text of the value expected in the step. The column's type decides the conversion: 42 stays
    // text in Name, whereas 3.0 typed into the float Price is stored as the integer 3.
    void change_value_converts_by_column_type_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("new_kind");
        QTest::addColumn<QString>("new_text");
        QTest::newRow("text keeps leading zeros") << 0 << "Name" << "007" << "007" << "text" << "007";
        QTest::newRow("text stays text") << 2 << "Name" << "it's" << "42" << "text" << "42";
        QTest::newRow("integer beyond 2^53 exact") << 1 << "Big" << "1" << "9007199254740993" << "int"
                                                  << "9007199254740993";
        QTest::newRow("float whole number") << 2 << "Price" << "3.0" << "3.0" << "int" << "3";
        QTest::newRow("float fraction") << 0 << "Price" << "2.5" << "4.5" << "double" << "4.5";
        // An empty answer for a missing number means no value at all. The word nan in the row
        // after it is not taken that way: it is kept as plain text.
        QTest::newRow("missing offered empty") << 1 << "Price" << "" << "" << "none" << "";
        QTest::newRow("nan stays text") << 0 << "Qty" << "3" << "nan" << "text" << "nan";
        // A boolean column keeps its type, also when the offered text is
        // accepted unchanged.
        QTest::newRow("bool offered text") << 0 << "Flag" << "True" << "True" << "bool" << "True";
        // Blanks around the word and its case are ignored for a boolean column. Text that is
        // neither true nor false falls back to text, as the next row shows.
        QTest::newRow("bool any case") << 0 << "Flag" << "True" << " false " << "bool" << "False";
        QTest::newRow("bool other text") << 0 << "Flag" << "True" << "maybe" << "text" << "maybe";
    }
    void change_value_converts_by_column_type()
    {
        QFETCH(int, row);
        QFETCH(QString, column);
        QFETCH(QString, offered);
        QFETCH(QString, typed);
        QFETCH(QString, new_kind);
        QFETCH(QString, new_text);
        // Flag exists in a file of its own, because the shared sample has no boolean column.
        WSTab* t = open_tab(column == QLatin1String("Flag") ? write_text("flags.csv", "Flag\nTrue\nFalse\nTrue\n")
                                                             : write_small());
        QVERIFY(t);
        click_cell(t, row, column);
        seam->answer_dialog(typed);
        trigger(t, "change_value");
        // The click is used up as soon as the command has asked, before the step has finished.
        // Otherwise a later command could act on a cell from an earlier click.
        QCOMPARE(t->table_cell_click_row_index, -1);
        QCOMPARE(seam->dialogs.last().title, QStringLiteral("Change value for ") + column);
        QCOMPARE(seam->dialogs.last().initial.toString(), offered);
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(t).back()->step_type, StepType::UPDATE_VALUES);
        const StepValue v = last_param(t, StepParam::NEW_VALUE);
        const QMap<QString, StepValue::Kind> kinds{{"text", StepValue::Kind::TEXT},
                                                  {"int", StepValue::Kind::INT},
                                                  {"double", StepValue::Kind::DOUBLE},
                                                  {"bool", StepValue::Kind::BOOL},
                                                  {"none", StepValue::Kind::NONE}};
        QCOMPARE(v.kind(), kinds.value(new_kind));
        if (v.kind() == StepValue::Kind::BOOL) {
            QCOMPARE(v.to_bool() ? QStringLiteral("True") : QStringLiteral("False"), new_text);
            const DataFramePtr df = t->wsm->ws()->df();
            QCOMPARE(df->dtype(df->column_index("Flag")), QStringLiteral("bool"));
            QCOMPARE(df->cell_text(0, df->column_index("Flag")), new_text);
        }
        // Integer and text values are compared by content as well. For a double and for no value,
        // the kind checked above is what counts.
        if (v.kind() == StepValue::Kind::INT)
            QCOMPARE(QString::number(v.to_int()), new_text);
        else if (v.kind() == StepValue::Kind::TEXT)
            QCOMPARE(v.to_text(), new_text);
        // The frame is checked too, since the exact digits could be right in the step and still be
        // lost when the column is written.
        if (column == QLatin1String("Big")) {
            const DataFramePtr df = t->wsm->ws()->df();
            QCOMPARE(df->cell_text(1, df->column_index("Big")), QStringLiteral("9007199254740993"));
        }
        if (column == QLatin1String("Name") && row == 0) {
            const DataFramePtr df = t->wsm->ws()->df();
            QCOMPARE(df->cell_text(0, df->column_index("Name")), QStringLiteral("007"));
        }
    }

    // The first trigger has no clicked cell and must not even open a question. The second has one
    // but no queued answer, so its question is cancelled; the click is cleared all the same and no
    // step is added.
    void change_value_cancel_and_no_cell()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        const std::size_t before = steps(t).size();
        trigger(t, "change_value"); // no cell: nothing
        QVERIFY(seam->dialogs.isEmpty());
        click_cell(t, 0, "Qty");
        trigger(t, "change_value"); // cancelled
        QCOMPARE(t->table_cell_click_column_index, -1);
        QCOMPARE(steps(t).size(), before);
        QVERIFY(box_texts().isEmpty());
    }

    // Each row gives a clicked cell, the expression the command must build from it and the number
    // of rows that stay. Numbers go in bare and text in quotes, so a cell holding the word BLANK
    // is compared as 'BLANK', while a missing cell gives the bare keyword.
    void quick_filter_expressions_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<int>("rows_left");
        QTest::newRow("number bare") << "filter_to_show" << 0 << "Qty" << "col[Qty] == 3" << 3;
        // The prices are 2.5, missing, 3.0, 1.5 and 2.5, so a single row reaches 3.0 and the
        // missing one does not count.
        QTest::newRow("float shortest") << "filter_to_show_ge" << 2 << "Price" << "col[Price] >= 3.0" << 1;
        QTest::newRow("less than") << "filter_to_show_l" << 3 << "Qty" << "col[Qty] < 5" << 4;
        QTest::newRow("text quoted") << "filter_to_show" << 0 << "Name" << "col[Name] == '007'" << 1;
        QTest::newRow("text BLANK quoted") << "filter_to_show" << 1 << "Name" << "col[Name] == 'BLANK'" << 1;
        QTest::newRow("missing bare BLANK") << "filter_to_remove" << 3 << "Name" << "col[Name] != BLANK" << 4;
        QTest::newRow("apostrophe escaped") << "filter_to_show" << 2 << "Name" << "col[Name] == 'it\\'s'" << 1;
        // The cell is x\y with one backslash, and the expression holds two. The four in the source
        // are those two, each escaped once more for C++.
        QTest::newRow("backslash doubled") << "filter_to_show" << 4 << "Name" << "col[Name] == 'x\\\\y'" << 1;
        QTest::newRow("missing number") << "filter_to_remove" << 1 << "Price" << "col[Price] != BLANK" << 4;
    }
    void quick_filter_expressions()
    {
        QFETCH(QString, action);
        QFETCH(int, row);
        QFETCH(QString, column);
        QFETCH(QString, expression);
        QFETCH(int, rows_left);
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        // The view order differs from the frame's: the cell is found by view.
        t->on_move_column_left();
        // Once Price has moved, its place in the view no longer matches its place in the frame.
        // Reading the frame by view position would build the filter from the wrong column.
        select(t, {"Price"});
        t->on_move_column_left();
        t->clear_selection();
        click_cell(t, row, column);
        trigger(t, action.toLatin1().constData());
        QCOMPARE(t->table_cell_click_row_index, -1);
        QVERIFY(wait_ready(t));
        QCOMPARE(last_param(t, StepParam::FILTER_EXPRESSION).to_text(), expression);
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(rows_left));
        QVERIFY(box_texts().isEmpty());
    }

    // Feeds the small histogram by hand and calls its click handler, so the test does not depend
    // on mouse positions or on how the chart is drawn.
    void histogram_filter_uses_exact_edges()
    {
        WSTab* t = open_tab(write_wide());
        QVERIFY(t);
        MiniHistChartView* view = t->ui->mini_hist->lvx_stats_chart_view;
        // Edges that the entries show rounded.
        t->ui->mini_hist->update_stats(std::vector<int64_t>{10, 10, 10, 10, 11},
                                       std::vector<double>{0.0, 10.123456789, 20.2, 30.3, 40.4, 50.0}, 51, 0.0, 12.5,
                                       25.0, 37.5, 50.0, 25.0, 14.86);
        // Position 1 is the second of the five bars, which reaches from 10.123456789 to 20.2. The
        // column name on the next line tells the filter what the bars belong to.
        view->current_series_pos = 1;
        t->last_hist_col_name = QStringLiteral("Id");
        t->ui->_on_mini_hist_lvx_click_handler();
        // The handler has opened its menu; it is closed again and the entry is fired directly.
        t->ui->popup_menu_mini_hist->hide();
        QCOMPARE(t->ui->mini_hist_filter_action_low_op, QStringLiteral(">="));
        t->ui->action_filter_hist_show_low->trigger();
        QVERIFY(wait_ready(t));
        QCOMPARE(last_param(t, StepParam::FILTER_EXPRESSION).to_text(), QStringLiteral("col[Id] >= 10.123456789"));
        // The Ids run from 0 to 50, and those from 11 on pass, which makes 40. An edge rounded to
        // 10.12 would give the same count, so it is the expression compared above that proves the
        // exact edge.
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(40));
        QCOMPARE(t->table_cell_click_row_index, -1);
    }

    void quick_stats_open_as_new_worksheet()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        ShownFrame shown;
        record_shown_frames(shown);
        trigger(t, "stats");
        // Checked straight after the trigger, before any event is handled, so the tab has to be
        // marked busy by the command itself.
        QCOMPARE(t->state, TabState::PROCESSING);
        QTRY_VERIFY_WITH_TIMEOUT(shown.df != nullptr, 20000);
        QCOMPARE(shown.tab_name, QStringLiteral("sales stats"));
        QVERIFY(shown.activity_log.isEmpty());
        QCOMPARE(shown.df->cell_text(0, 0), QStringLiteral("count"));
        QCOMPARE(t->state, TabState::READY);
        // Statistics go to a new worksheet and leave this one with just its load step.
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(1));
    }

    // The state is set by hand to imitate a run, as no thread is working. Entering data
    // preparation must then raise no error box and still show the tools. The state is set back so
    // that closing the tab does not find it busy.
    void data_prep_entry_in_every_state()
    {
        WSTab* t = open_tab(write_small());
        QVERIFY(t);
        t->state = TabState::PROCESSING;
        t->on_data_prep();
        QVERIFY(box_texts().isEmpty());
        QVERIFY(t->_find_action("missing")->toolbar_action->isVisible());
        t->state = TabState::READY;
    }

    // An inner join through the action and the dialog: the recorded step and
    // the joined frame. The right worksheet is filtered (Price > 15 leaves
    // Ids 2 to 4), yet the join reads its original data: every left Id finds
    // its right row.
    void join_reads_the_right_original_rows()
    {
        WSTab* t = open_join_pair();
        QVERIFY(t);
        select(t, {"Id"});
        const std::size_t before = steps(t).size();
        // The left key is not in the map, so it has to come from the selected Id column. The
        // suffix is a single blank, which makes the second name column read Name with a trailing
        // blank.
        answer_join({{"join_technique_combo", "Inner (Intersection)"}, {"right_ws_combo", "prices"}}, " ");
        trigger(t, "join");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts(), QStringList());
        QCOMPARE(steps(t).size(), before + 1);
        const StepPtr step = steps(t).back();
        QCOMPARE(step->step_type, StepType::JOIN);
        const std::vector<StepParam> keys{StepParam::CONN_CONF,
                                          StepParam::RIGHT_WS_UUID,
                                          StepParam::RIGHT_WS_NAME,
                                          StepParam::LEFT_KEY_COLUMN_NAME,
                                          StepParam::RIGHT_KEY_COLUMN_NAME,
                                          StepParam::JOIN_TECHNIQUE,
                                          StepParam::JOIN_SUFFIX_FOR_OVERLAP,
                                          StepParam::JOIN_SUMMARY_COLUMN};
        // Compares the whole key list with its order, so a parameter that is added, missing or
        // moved fails here, before the single values are checked.
        QVERIFY(step->step_params.keys() == keys);
        const StepParams& p = step->step_params;
        QCOMPARE(p.value(StepParam::RIGHT_WS_UUID).to_text(), right_tab->wsm->ws()->ws_uuid());
        QCOMPARE(p.value(StepParam::RIGHT_WS_NAME).to_text(), QStringLiteral("prices"));
        QCOMPARE(p.value(StepParam::LEFT_KEY_COLUMN_NAME).to_text(), QStringLiteral("Id"));
        QCOMPARE(p.value(StepParam::RIGHT_KEY_COLUMN_NAME).to_text(), QStringLiteral("Id"));
        QCOMPARE(p.value(StepParam::JOIN_TECHNIQUE).to_text(), QStringLiteral("inner"));
        QCOMPARE(p.value(StepParam::JOIN_SUFFIX_FOR_OVERLAP).to_text(), QStringLiteral(" "));
        QCOMPARE(p.value(StepParam::JOIN_SUMMARY_COLUMN).kind(), StepValue::Kind::BOOL);
        QCOMPARE(p.value(StepParam::JOIN_SUMMARY_COLUMN).to_bool(true), false);
        const ConnConfPtr conf = p.value(StepParam::CONN_CONF).to_conn_conf();
        QVERIFY(conf && conf->conn_type() == LVXConn::IN_MEMORY);
        // Four rows means that the step carries the right side as it was loaded; the filtered
        // frame has three. The cast is allowed because the type was verified on the line before.
        QCOMPARE(static_cast<const InMemoryConnConf&>(*conf).df->row_count(), int64_t(4));

        const DataFramePtr df = t->wsm->ws()->df();
        QCOMPARE(df->columns(), (QStringList{"Id", "Name", "Name ", "Price"}));
        QCOMPARE(df->row_count(), int64_t(3)); // Id 4 is on the right only.
        // Row 0 must read 1, p and 10, taken from the very row that the filter removed on the
        // right. Rows 1 and 2 follow with q and 20, then r and 30.
        for (int64_t row = 0; row < 3; ++row) {
            QCOMPARE(df->cell_text(row, 0), QString::number(row + 1));
            QCOMPARE(df->cell_text(row, 2), QString(QChar('p' + int(row))));
            QCOMPARE(df->cell_text(row, 3), QString::number(10 * (row + 1)));
        }
        // The right worksheet keeps its filter.
        QCOMPARE(right_tab->wsm->ws()->df()->row_count(), int64_t(3));

        // Saved, closed and reopened: undo and redo replay the join from the
        // right side kept in the file, the same original rows.
        const QString path = dir->filePath(QStringLiteral("joined.ws"));
        QVERIFY(save_as(t, path, QStringLiteral("save")));
        close_tabs();
        t = open_tab(path);
        QVERIFY(t);
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(3));
        trigger(t, "undo");
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(3)); // the left file's rows
        trigger(t, "redo");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts(), QStringList());
        QCOMPARE(t->wsm->ws()->df()->columns(), (QStringList{"Id", "Name", "Name ", "Price"}));
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(3));
        // The price 10 again belongs to the row that the filter had hidden, so the redo has used
        // the full right side, although no right worksheet is open any more.
        QCOMPARE(t->wsm->ws()->df()->cell_text(0, 3), QStringLiteral("10"));
    }

    // A saved worksheet whose steps include a join, reopened after its
    // tabs were closed: undo, redo, save as and another reopening keep every
    // step and show the data those steps give.
    void saved_join_worksheet_undo_redo_after_reopening()
    {
        DataFramePtr after_one_hot;
        WSTab* t = build_sales_worksheet(after_one_hot);
        QVERIFY(t && after_one_hot);
        QCOMPARE(box_texts(), QStringList());
        const QStringList names = step_names(steps(t));
        // The load step and the six commands, in the order the helper runs them.
        QCOMPARE(names.size(), 7);
        QCOMPARE(steps(t)[4]->step_type, StepType::JOIN);
        const QString full = frame_text(t->wsm->ws()->df());
        const QString five = frame_text(after_one_hot);
        QVERIFY2(full.startsWith(QStringLiteral("customer_id|quantity_sum|name|city|segment_online|segment_retail|"
                                                "city_category\n")),
                 qPrintable(full));
        // Makes the later checks meaningful: if the last step had changed nothing, an undo that
        // did nothing would pass as well.
        QVERIFY(full != five);

        const QString path = dir->filePath(QStringLiteral("sales.ws"));
        QVERIFY(save_as(t, path, QStringLiteral("save")));
        close_tabs();

        t = open_tab(path);
        QVERIFY(t);
        QCOMPARE(step_names(steps(t)), names);
        QCOMPARE(frame_text(t->wsm->ws()->df()), full);
        const QString full_grid = grid_text(t);

        trigger(t, "undo");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts(), QStringList());
        QCOMPARE(step_names(steps(t)), names.mid(0, 6));
        // The undo replays the shorter list, including the join, and must give cell for cell the
        // frame that was kept before the last command. The grid is compared separately, to show
        // that it follows.
        QCOMPARE(frame_text(t->wsm->ws()->df()), five);
        QCOMPARE(grid_text(t), QStringLiteral("customer_id|quantity_sum|name|city|segment_online|segment_retail"
                                              " rows 3"));
        // The undone step waits here for the redo that comes next.
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));

        trigger(t, "redo");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts(), QStringList());
        QCOMPARE(step_names(steps(t)), names);
        QCOMPARE(frame_text(t->wsm->ws()->df()), full);
        QCOMPARE(grid_text(t), full_grid);

        // A second trip through a file, now from a worksheet that was itself reopened, undone and
        // redone. Anything of the join's data lost on the first trip or by the replay would show
        // up in the undo at the end.
        const QString path2 = dir->filePath(QStringLiteral("sales again.ws"));
        QVERIFY(save_as(t, path2, QStringLiteral("save_as")));
        QCOMPARE(box_texts(), QStringList());
        close_tabs();
        t = open_tab(path2);
        QVERIFY(t);
        QCOMPARE(step_names(steps(t)), names);
        QCOMPARE(frame_text(t->wsm->ws()->df()), full);
        trigger(t, "undo");
        QVERIFY(wait_ready(t));
        QCOMPARE(box_texts(), QStringList());
        QCOMPARE(frame_text(t->wsm->ws()->df()), five);
    }

    // A worksheet file whose join lacks its right side's data (as files of
    // earlier versions): the undo that cannot replay the join reports it and
    // leaves the worksheet, its steps and its redo history as they were.
    void failed_undo_keeps_the_worksheet()
    {
        DataFramePtr after_one_hot;
        WSTab* t = build_sales_worksheet(after_one_hot);
        QVERIFY(t);
        const QString path = dir->filePath(QStringLiteral("sales.ws"));
        QVERIFY(save_as(t, path, QStringLiteral("save")));
        close_tabs();
        WsFileData data = WsFile::read(path);
        // Gives each join step an in-memory connection without a frame and writes the result under
        // another name. The steps stay the same in number and kind; just the data needed for a
        // replay is gone.
        for (const StepPtr& s : data.step_list)
            if (s->step_type == StepType::JOIN)
                s->step_params.set(StepParam::CONN_CONF, std::make_shared<InMemoryConnConf>(nullptr));
        const QString old_path = dir->filePath(QStringLiteral("old.ws"));
        WsFile::write(old_path, data);

        // Opening still works and shows all seven steps. The trouble starts with the undo, which
        // has to run the join again to rebuild the earlier frame.
        t = open_tab(old_path);
        QVERIFY(t);
        const QStringList names = step_names(steps(t));
        QCOMPARE(names.size(), 7);
        const DataFramePtr df = t->wsm->ws()->df();
        const QString grid = grid_text(t);
        trigger(t, "undo");
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QVERIFY(seam->boxes.front().text.contains(QStringLiteral("Some of the steps failed.")));
        QVERIFY2(seam->boxes.front().detailed_text.contains(QStringLiteral("The right worksheet holds no data")),
                 qPrintable(seam->boxes.front().detailed_text));
        QCOMPARE(step_names(steps(t)), names);
        // Compares the pointers, not the content: the worksheet must still hold the very same
        // frame, not a rebuilt copy of it.
        QCOMPARE(t->wsm->ws()->df(), df);
        QCOMPARE(grid_text(t), grid);
        // The failed undo must not leave its step in the redo history, otherwise a redo would add
        // the last step a second time. The redo below confirms it by finding nothing.
        QVERIFY(t->undo_step_list.empty());
        seam->boxes.clear();
        trigger(t, "redo");
        QCOMPARE(box_texts(), QStringList{"An error occurred:\n\nNo Steps found to redo."});
        QCOMPARE(step_names(steps(t)), names);

        // Saved again, the file still holds every step.
        const QString again = dir->filePath(QStringLiteral("old again.ws"));
        QVERIFY(save_as(t, again, QStringLiteral("save_as")));
        // Reads the new file directly instead of opening it in a tab, so the check covers what was
        // written and not what a tab makes of it.
        QCOMPARE(step_names(WsFile::read(again).step_list), names);
    }

    // The combo texts are picked in the dialog, and the two flags tell when the right worksheet
    // disappears: before the command starts or while the dialog is open. The last column is the
    // error text without its common beginning.
    void join_refusals_data()
    {
        QTest::addColumn<QString>("technique");
        QTest::addColumn<QString>("left_col");
        QTest::addColumn<QString>("right_ws");
        QTest::addColumn<bool>("only_one_open");
        QTest::addColumn<bool>("close_right");
        QTest::addColumn<QString>("message");
        const QString left = QStringLiteral("Left (Default)");
        QTest::newRow("one worksheet") << left << "Id" << "prices" << true << false
                                       << "Please open another worksheet to join with.";
        QTest::newRow("no left key") << left << "Please Select" << "prices" << false << false
                                     << "Please select left worksheet column to join on";
        QTest::newRow("right closed meanwhile") << left << "Id" << "prices" << false << true
                                                << "The right worksheet \"prices\" is no longer open.";
        QTest::newRow("cross without right") << "Cross (Cartesian)" << "Please Select" << "Please Select" << false
                                             << false << "Please select the right worksheet to join with.";
    }
    void join_refusals()
    {
        QFETCH(QString, technique);
        QFETCH(QString, left_col);
        QFETCH(QString, right_ws);
        QFETCH(bool, only_one_open);
        QFETCH(bool, close_right);
        QFETCH(QString, message);
        WSTab* t = open_join_pair();
        QVERIFY(t);
        if (only_one_open)
            tab_deck.wsm_list = {t->wsm};
        const std::size_t before = steps(t).size();
        const bool cross = technique.startsWith(QLatin1String("Cross"));
        // A cross join asks for confirmation first, so a Yes is queued for it. That question
        // counts as a box too, which is why two are expected below instead of one.
        if (cross)
            seam->answer(QMessageBox::Yes);
        bool dialog_shown = false;
        answer_join({{"join_technique_combo", technique}, {"left_col_combo", left_col}, {"right_ws_combo", right_ws}},
                    QString(), [&]() {
                        dialog_shown = true;
                        // The worksheet goes away after it was chosen and before OK is clicked, so
                        // the command has to look it up again when the dialog closes.
                        if (close_right)
                            tab_deck.wsm_list = {t->wsm};
                    });
        trigger(t, "join");
        QCoreApplication::processEvents(); // the dialog filler fires here when no dialog opened
        QVERIFY(wait_ready(t));
        // With a single open worksheet the command must refuse before it shows a dialog. In the
        // other cases the dialog opens and the refusal comes after OK.
        QCOMPARE(dialog_shown, !only_one_open);
        QCOMPARE(box_texts().size(), cross ? 2 : 1);
        if (cross)
            QCOMPARE(seam->boxes.front().title, QStringLiteral("Cross Join?"));
        QCOMPARE(box_texts().last(), QStringLiteral("An error occurred:\n\n") + message);
        QCOMPARE(steps(t).size(), before);
    }
};

// Makes the main function, which runs the private slots above as tests. The include after it is
// needed because a class with Q_OBJECT is defined in this source file and not in a header, so its
// generated code has to be compiled here.
QTEST_MAIN(TestSheetViewCmd)
#include "test_sheet_view_cmd.moc"
