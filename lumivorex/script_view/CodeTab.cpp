/*
 * Lets a user write a Python function over a data frame, try it on a sample of the worksheet's
 * data and send it to the worksheet. Widgets must exist before open() fills them and takes the
 * first sample. Each test passes its checks on the GUI side, then runs in its own worker, whose
 * finish handler writes to the console and, for the latest test, replaces the grid's model. The
 * test_code_thread pointer is the shared state that decides which worker is the latest and whether
 * Cancel stops a test or closes the tab.
 */
#include "lumivorex/script_view/CodeTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/script_view/TestCodeThread.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>

#include <chrono>

using namespace lumivorexcore;

namespace {

// Used both for the sample taken by open() and for the text first put in the size field, so the
// field agrees with what the grid was asked to show.
constexpr int64_t FIRST_SAMPLE_SIZE = 10000;
const char* const TEST_ERROR_MSG = "Could not test code";

// Fixed in both directions, keeping the widget's height-for-width flag.
void set_fixed_size_policy(QWidget* widget)
{
    // setSizePolicy replaces the whole policy, so the height-for-width flag has to be read from
    // the widget's current policy before the new one is installed.
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

} // namespace

// The function's name has no leading underscore, which the message in _show_no_method_found_err
// asks for. With a value of 3 in some_column, the sample line writes 6 into new_column.
const QString CodeTab::CODE_TEMPLATE = QStringLiteral(
    "def some_operation(df):\n    \n    df['new_column'] = df['some_column'] * 2\n\n    return df\n");

// The worksheet's id is copied now, because the pointer may not be followed once that tab is gone;
// a null worksheet gives the id -1 and a null context, which parent_sheet_view_is_open reads as
// closed.
CodeTab::CodeTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                 WSTab* parent_sheet_view_, TabState state, const QString& tool_tip)
    : Tab(key, tab_id, tab_name, bench_state, tool_tip, state), parent_sheet_view(parent_sheet_view_),
      parent_sheet_view_id(parent_sheet_view_ ? parent_sheet_view_->tab_id : -1),
      _parent_context(parent_sheet_view_ ? parent_sheet_view_->handler_context() : nullptr)
{
    // No worker exists yet at this point; _on_test puts a new one in this member for each test.
    _register_thread_member(QStringLiteral("test_code_thread"), test_code_thread);
}

// The view is detached first so that it never refers to a model that is going away. The view
// pointer is null if Qt has already destroyed the widget.
CodeTab::~CodeTab()
{
    if (code_result_table_view)
        code_result_table_view->setModel(nullptr);
    if (grid_items) {
        grid_items->delete_();
        // release() gives up the unique_ptr's ownership before deletion is handed to the event
        // loop; with get() the model would be deleted twice.
        grid_items.release()->deleteLater();
    }
}

// ---------------------------------------------------------------------------
// Widgets and actions

void CodeTab::_create_widgets()
{
    // Everything below is parented to this page, directly or through its layouts, so Qt destroys
    // it with the page and the QPointer members then read null. The order of the addWidget calls
    // is the order on screen: grid, editor, control row, console.
    QWidget* page = tab_widget.data();

    vertical_layout = new QVBoxLayout();
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    page->setLayout(vertical_layout);

    code_result_table_view = new QTableView(page);
    code_result_table_view->setObjectName(QStringLiteral("code_result_table_view"));
    // 16777215 is Qt's own upper limit for a widget's size, so only the height is bounded here.
    code_result_table_view->setMaximumSize(16777215, 300);
    code_result_table_view->setContentsMargins(0, 0, 0, 0);
    change_font_size(code_result_table_view, std::nullopt, 1);
    code_result_table_view->verticalHeader()->setDefaultSectionSize(18);
    code_result_table_view->setSelectionMode(QAbstractItemView::SingleSelection);
    code_result_table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    vertical_layout->addWidget(code_result_table_view);

    code_text_edit = new LVXCodeTextEdit(page);
    code_text_edit->setObjectName(QStringLiteral("code_text_edit"));
    vertical_layout->addWidget(code_text_edit);

    code_horizontal_layout = new QHBoxLayout();
    code_horizontal_layout->setObjectName(QStringLiteral("code_horizontal_layout"));

    // The labels and fields of this row read as one sentence, such as "Test using Top 10000 rows.
    // Engine: Local (Pandas)", so their order matters.
    test_label = new QLabel(page);
    set_fixed_size_policy(test_label);
    test_label->setObjectName(QStringLiteral("test_label"));
    test_label->setText(QStringLiteral("Test using"));
    code_horizontal_layout->addWidget(test_label);

    sampling_combo = new QComboBox(page);
    set_fixed_size_policy(sampling_combo);
    sampling_combo->setObjectName(QStringLiteral("sampling_combo"));
    code_horizontal_layout->addWidget(sampling_combo);

    sample_size_edit = new QLineEdit(page);
    set_fixed_size_policy(sample_size_edit);
    sample_size_edit->setMaximumSize(70, 16777215);
    sample_size_edit->setObjectName(QStringLiteral("sample_size_edit"));
    code_horizontal_layout->addWidget(sample_size_edit);

    rows_label = new QLabel(page);
    set_fixed_size_policy(rows_label);
    rows_label->setObjectName(QStringLiteral("rows_label"));
    rows_label->setText(QStringLiteral("rows.   Engine:"));
    code_horizontal_layout->addWidget(rows_label);

    engine_combo = new QComboBox(page);
    set_fixed_size_policy(engine_combo);
    engine_combo->setObjectName(QStringLiteral("engine_combo"));
    code_horizontal_layout->addWidget(engine_combo);

    // Adds a button to the end of the control row and ties its click to a member function. The
    // inner lambda copies the handler instead of referring to it, because clicks arrive long after
    // this function has returned. Using handler_context() as the receiver ends the connection when
    // that object is destroyed.
    auto make_button = [&](const char* name, const char* text, const QIcon& icon, void (CodeTab::*handler)()) {
        auto* button = new QPushButton(page);
        set_fixed_size_policy(button);
        button->setObjectName(QString::fromLatin1(name));
        button->setText(QString::fromLatin1(text));
        button->setIcon(icon);
        QObject::connect(button, &QPushButton::clicked, handler_context(), [this, handler] { (this->*handler)(); });
        code_horizontal_layout->addWidget(button);
        return button;
    };
    test_button = make_button("test_button", "Test Code", icons()->test_icon(), &CodeTab::_on_test);
    apply_button = make_button("apply_button", "Apply Code", icons()->checked_icon(), &CodeTab::_on_apply);
    cancel_button = make_button("cancel_button", "Cancel", icons()->cancel_icon(), &CodeTab::_on_cancel);

    // The expanding spacer takes up the spare width, which keeps the fixed-size controls together
    // at the left.
    code_horizontal_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum));
    vertical_layout->addLayout(code_horizontal_layout);

    console_label = new QLabel(page);
    console_label->setObjectName(QStringLiteral("console_label"));
    console_label->setText(QStringLiteral("Test Run Status:"));
    vertical_layout->addWidget(console_label);

    console_text_edit = new QPlainTextEdit(page);
    console_text_edit->setObjectName(QStringLiteral("console_text_edit"));
    console_text_edit->setMaximumSize(16777215, 120);
    console_text_edit->setAutoFillBackground(false);
    console_text_edit->setFrameShape(QFrame::NoFrame);
    console_text_edit->setFrameShadow(QFrame::Plain);
    console_text_edit->setReadOnly(true);
    console_text_edit->setBackgroundVisible(false);
    vertical_layout->addWidget(console_text_edit);
}

void CodeTab::_create_actions()
{
    const QString code_menu = QStringLiteral("code_menu");
    // This entry has no handler of its own; the three actions below pass its name as their last
    // argument.
    create_action(code_menu, QStringLiteral("Custom Code"), icons()->code_icon(), nullptr,
                  TabAction::LOCATION_MAIN_MENU);
    create_action(QStringLiteral("test"), QStringLiteral("Test Code"), icons()->test_icon(), [this] { _on_test(); },
                  TabAction::LOCATION_BOTH, QStringLiteral("Test code (Shift + F10)"), QStringLiteral("Shift+F10"),
                  code_menu);
    create_action(QStringLiteral("apply"), QStringLiteral("Apply Code"), icons()->checked_icon(),
                  [this] { _on_apply(); }, TabAction::LOCATION_BOTH,
                  QStringLiteral("Accept code, close the code tab and apply it to the worksheet"), std::nullopt,
                  code_menu);
    create_action(QStringLiteral("cancel"), QStringLiteral("Cancel"), icons()->cancel_icon(), [this] { _on_cancel(); },
                  TabAction::LOCATION_BOTH, QStringLiteral("Cancel and close the code tab"), std::nullopt, code_menu);
}

std::optional<QIcon> CodeTab::icon() const { return bench_state->icons->code_icon(); }

// ---------------------------------------------------------------------------
// Opening and the result grid

bool CodeTab::open(const std::optional<QVariantMap>&)
{
    // The editor, console and choices are filled before the sample is tried, so they are set even
    // when the answer is false. In that case grid_items stays null and the grid gets no model.
    code_text_edit->setPlainText(CODE_TEMPLATE);
    console_text_edit->setPlainText(QStringLiteral("Test code result will appear here.. \n"));
    engine_combo->addItems({QStringLiteral("Local (Pandas)"), QStringLiteral("Cloud Node")});
    sampling_combo->addItems({QStringLiteral("Top"), QStringLiteral("Bottom"), QStringLiteral("Random"),
                              QStringLiteral("All")});
    sample_size_edit->setText(QString::number(FIRST_SAMPLE_SIZE));

    DataFramePtr first_sample;
    try {
        // Any missing link, be it a closed worksheet, no manager, no current worksheet or no
        // frame, ends as a null df. The throw below then sends it down the same path as a failure
        // inside the sampling.
        const WorksheetPtr ws =
            parent_sheet_view_is_open() && parent_sheet_view->wsm ? parent_sheet_view->wsm->ws() : nullptr;
        const DataFramePtr df = ws ? ws->df() : nullptr;
        if (!df)
            throw UserError(QStringLiteral("The worksheet holds no data"));
        first_sample = DataPrepC::sample(df, QStringLiteral("TOP"), FIRST_SAMPLE_SIZE);
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Could not take the first sample for the code tab"), true);
        popup_error(QStringLiteral("Could not open the code tab"), QString::fromUtf8(e.what()));
        return false;
    }
    update_grid_items(first_sample);
    return true;
}

void CodeTab::update_grid_items(const DataFramePtr& new_df)
{
    // The old model is moved aside rather than overwritten, because assigning to grid_items
    // directly would destroy it while the view still uses it.
    std::unique_ptr<LVXTM> previous = std::move(grid_items);
    grid_items = std::make_unique<LVXTM>(nullptr, new_df, true);
    // Fetched before setModel, since afterwards the view returns the new selection model and the
    // old one could no longer be reached. It is null on the first call.
    QItemSelectionModel* previous_selection = code_result_table_view->selectionModel();
    code_result_table_view->setModel(grid_items.get());
    // The view makes a new selection model with every model and keeps the
    // old one alive.
    if (previous_selection && previous_selection != code_result_table_view->selectionModel())
        previous_selection->deleteLater();
    code_result_table_view->selectionModel()->clear();
    refresh_model_view();
    if (previous) {
        previous->delete_();
        previous.release()->deleteLater();
    }
}

void CodeTab::refresh_model_view()
{
    // Without a model, as before open() has taken its sample, the cast gives null and the call
    // does nothing.
    auto* model = qobject_cast<LVXTM*>(code_result_table_view->model());
    if (!model)
        return;
    model->reset_view();
}

bool CodeTab::parent_sheet_view_is_open() const
{
    // The order of the tests matters: _parent_context turns null when the worksheet tab is
    // destroyed, and only while it is set may the raw pointer be followed to ask is_deleted().
    // That last question covers a tab that is closed but still in memory.
    return parent_sheet_view && _parent_context && !parent_sheet_view->is_deleted();
}

// ---------------------------------------------------------------------------
// Testing

void CodeTab::_show_no_method_found_err()
{
    popup_error(QStringLiteral("Please have at least one data processing function defined which doesn't start with "
                               "underscore (_). Such as:\n\ndef some_function(df):\n    # some operation on your "
                               "DataFrame\n    return df"));
}

void CodeTab::add_to_console_text(const QString& message, bool newest_at_top)
{
    if (message.isEmpty())
        return;
    const QString current = console_text_edit->toPlainText();
    if (newest_at_top)
        console_text_edit->setPlainText(message + QStringLiteral("\n\n--- Previous message ---\n") + current);
    else
        console_text_edit->setPlainText(current + QLatin1Char('\n') + message);
}

std::optional<int64_t> CodeTab::parse_sample_size(const QString& text)
{
    // For " +250 " the trimmed text is "+250", the digit check starts at index 1 and the result is
    // 250. "1e4" is turned down at the "e", and a lone "-" because nothing follows the sign.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Digits after an optional sign only: no blanks, points or exponents.
    const int start = (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) ? 1 : 0;
    if (start == trimmed.size())
        return std::nullopt;
    for (int i = start; i < trimmed.size(); ++i)
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    // Digits alone do not prove the number fits: "9223372036854775808" passes the loop but is one
    // more than 64 signed bits hold, so ok stays false and none is returned.
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

QString CodeTab::test_started_message(bool is_local, const QString& engine, const QDateTime& now, int microseconds)
{
    QString time = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The fraction is padded to six digits, so 1234 microseconds become ".001234"; without the
    // padding it would read as a larger fraction. Zero leaves the fraction out.
    if (microseconds != 0)
        time += QStringLiteral(".%1").arg(microseconds, 6, 10, QLatin1Char('0'));
    return QStringLiteral("Started testing code ") + (is_local ? QStringLiteral("locally") : QStringLiteral("in cloud"))
           + QStringLiteral(" using ") + engine + QStringLiteral(" at ") + time + QStringLiteral("\n\n");
}

void CodeTab::_on_test()
{
    // All checks come before the console or the thread is touched, so a refused test leaves the
    // earlier result and any running test as they were.
    const QString code_block = code_text_edit->toPlainText();
    const QString method_name = Step::get_method_name_in_code(code_block);
    const QString sampling_method = sampling_combo->currentText().toUpper();
    std::optional<int64_t> sample_size;
    // "All" needs no size: the field is not even parsed, and the worker is given no value.
    if (sampling_method != QLatin1String("ALL")) {
        sample_size = parse_sample_size(sample_size_edit->text());
        if (!sample_size) {
            popup_error(QStringLiteral("Please enter an integer for sample size"));
            return;
        }
    }
    if (!Step::is_valid_method_name(method_name)) {
        _show_no_method_found_err();
        return;
    }
    // A closed worksheet has released its data: nothing is left to test on.
    if (!parent_sheet_view_is_open()) {
        popup_error(QStringLiteral("The worksheet of this code tab is closed, so the code cannot be tested"),
                    QString(), QString(), QString(), true);
        return;
    }
    // Depends on the wording of the choices added in open(): "Local (Pandas)" gives true and
    // "Cloud Node" false. Renaming the local entry changes where tests run.
    const bool is_local = engine_combo->currentText().toLower().startsWith(QLatin1String("local"));
    const QString engine = lvx_eng_text(LVXEng::PANDAS);

    // One clock reading supplies both parts of the time. For 1700000000123456 microseconds the
    // date is built from 1700000000123 milliseconds and the fraction is 123456; two readings could
    // fall on either side of a second.
    const auto now = std::chrono::system_clock::now();
    const int64_t micros_since_epoch =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    add_to_console_text(test_started_message(is_local, engine,
                                             QDateTime::fromMSecsSinceEpoch(micros_since_epoch / 1000),
                                             static_cast<int>(micros_since_epoch % 1000000)),
                        true);

    // The finish handler is handed the worker that finished, not whichever
    // worker the tab holds by then.
    auto finished_worker = std::make_shared<QPointer<TestCodeThread>>();
    // The handler is needed before the worker exists, so it captures a shared QPointer that is
    // filled right after construction and before start(). Should the worker be gone when the
    // handler runs, the pointer reads null and _on_test_code_finished returns.
    auto* worker = new TestCodeThread(
        tab_widget.data(), bench_state, parent_sheet_view->wsm, sampling_method, sample_size, code_block, is_local,
        guarded_handler([this, finished_worker] { _on_test_code_finished(finished_worker->data()); }), QString(),
        QString::fromLatin1(TEST_ERROR_MSG));
    *finished_worker = worker;
    // Reported workers go; the grid's model keeps its own handle on the frame.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Set before start() so that the finish handler already finds this worker to be the latest. An
    // earlier worker that is still running loses its place here but reports through its own
    // handler.
    test_code_thread = worker;
    worker->start();
    _show_test_running(true);
}

// The pointer clears itself when the worker is deleted, and isFinished() covers the time between
// the end of the run and that deletion.
bool CodeTab::is_test_running() const { return test_code_thread && !test_code_thread->isFinished(); }

void CodeTab::_show_test_running(bool running)
{
    // While a test runs, Cancel is its Stop.
    if (test_button)
        test_button->setText(running ? QStringLiteral("Testing...") : QStringLiteral("Test Code"));
    if (cancel_button) {
        cancel_button->setText(running ? QStringLiteral("Stop") : QStringLiteral("Cancel"));
        cancel_button->setToolTip(running ? QStringLiteral("Stop the running test")
                                          : QStringLiteral("Cancel and close the code tab"));
    }
    if (tab_widget) {
        if (running)
            tab_widget->setCursor(Qt::BusyCursor);
        else
            tab_widget->unsetCursor();
    }
}

void CodeTab::_on_test_code_finished(TestCodeThread* thread)
{
    if (!thread)
        return;
    const OPResult result = thread->op_result;
    // If test B is started while A runs, A's finish compares unequal: the buttons keep their busy
    // look for B, and A's text is marked as an earlier test.
    const bool is_latest = thread == test_code_thread.data();
    if (is_latest)
        _show_test_running(false);
    QString console_message = result.msg;
    const QString details = result.details.value_or(QString());
    if (!details.isEmpty())
        console_message += QLatin1Char('\n') + details;
    // A message "Done" with the output "5" becomes "Done", an empty line, "Printed:" and "5". The
    // separator is left out when there is no text before it.
    if (!thread->printed_output.isEmpty())
        console_message += (console_message.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                           QStringLiteral("Printed:\n") + thread->printed_output;
    if (!is_latest && !console_message.isEmpty())
        console_message = QStringLiteral("Earlier test: ") + console_message;
    add_to_console_text(console_message, true);
    if (!is_latest) {
        // A newer test was started after this one: its result is the one to show.
        logger.info(QStringLiteral("An earlier code test ended after a newer one started; its result is not shown: ")
                    + result.msg);
        return;
    }
    // Success without a frame is handled like a failure: the grid is emptied and a notice is
    // raised unless the user stopped the test.
    if (result.success && thread->test_df) {
        update_grid_items(thread->test_df);
    } else {
        // The grid would otherwise show an earlier test's result as this one's.
        update_grid_items(DataFrame::empty());
        if (!thread->stopped_by_user) // the user knows: the console says it
            notify_thread_result(thread);
    }
}

// ---------------------------------------------------------------------------
// Apply and Cancel

void CodeTab::_on_apply()
{
    // Uses the stored id rather than the worksheet pointer, so nothing of the worksheet is read
    // here.
    signals_()->on_apply_code(parent_sheet_view_id, tab_id, code_text_edit->toPlainText());
}

void CodeTab::_on_cancel()
{
    if (is_test_running()) {
        // The test's Python worker ends at once; its finish reports the stop.
        test_code_thread->requestInterruption();
        return;
    }
    signals_()->on_close_current_tab();
}
