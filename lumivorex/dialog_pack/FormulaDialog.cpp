/*
 * Runs the formula builder: a tree of functions, a grid of parameter boxes for the picked one, the
 * formula text and an editor for user defined functions. Picking a tree item sets
 * current_lvx_function and rebuilds the grid; build_function turns the grid into a call,
 * _on_add_function puts it into the formula and _on_ok checks the whole before accepting. Row
 * tests follow edits while they are switched on: text with a UDF call goes through a
 * FormulaTestRun, other text is evaluated at once. The tests and OK share arr_used_udf, which is
 * refilled from a text with UDF calls before that text runs.
 */
#include "lumivorex/dialog_pack/FormulaDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/common_widgets/LVXHighlighter.h"
#include "lumivorex/dialog_pack/FilterExprText.h"
#include "lumivorex/dialog_pack/FormulaTestRun.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/ui/Ui_FormulaDialog.h"

#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/dataprep/ExprLexer.h"
#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/EngineMessage.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/pyworker/PyTestOutcome.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <charconv>
#include <cmath>

using lumivorexcore::CellValue;
using lumivorexcore::DataPrepC;
using lumivorexcore::LVXFunction;
using lumivorexcore::PyTestOutcome;

namespace {

// Text that contains this prefix takes the UDF path: the code of the called UDFs is collected and
// a row test goes through a FormulaTestRun. The comparison is case-sensitive.
const QString UDF_MARK = QStringLiteral("UDF_");

// Scrolls its widget when the dialog is shorter than the widget needs; as
// tall as the widget wants otherwise.
class BuilderScrollArea : public QScrollArea {
public:
    explicit BuilderScrollArea(QWidget* parent) : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        // The content follows the viewport's size; otherwise it would keep its own size and not
        // fill the dialog's width.
        setWidgetResizable(true);
    }
    // QScrollArea bounds its own hint, so a tall builder would scroll even with room to spare. The
    // bar's width is added so that a vertical scroll bar does not take it from the content.
    QSize sizeHint() const override
    {
        return widget() ? widget()->sizeHint() + QSize(verticalScrollBar()->sizeHint().width(), 0)
                        : QScrollArea::sizeHint();
    }
};

// The error of a test evaluation in the formula's words: the engine's SQL
// and its own names left out.
QString type_and_message(const std::exception_ptr& e)
{
    return lumivorexcore::formula_error_type(e) + QStringLiteral(": ")
           + lumivorexcore::engine_message::for_user(lumivorexcore::Err::exception_text(e));
}

// The user's code was stopped (out of time or on request), not failed.
bool is_stop(const std::exception_ptr& e)
{
    // The type inside an exception_ptr can be found only by rethrowing it. A null pointer means no
    // failure and gives false; it must not be rethrown. Other exception types are swallowed here
    // and give false as well.
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const lumivorexcore::PyCallStopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

// A row test's failure: how a stopped UDF ended, else its type and message.
QString test_failure_text(const std::exception_ptr& e, int elapsed_secs)
{
    if (is_stop(e))
        return lumivorexcore::PyTestOutcome::of(e, elapsed_secs).message;
    return type_and_message(e);
}

// The UDF result's height before it scrolls.
constexpr int UDF_RESULT_MAX_HEIGHT = 240;

// Python's float() of the text succeeds.
bool is_python_float(const QString& text)
{
    // Accepts 12, 5., .5, -1e3, inf and NaN, with blanks around them. A number needs at least one
    // digit, so a lone sign, a lone point and e5 do not match.
    static const QRegularExpression re(
        QStringLiteral("\\A\\s*[+-]?(?:(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\\s*\\z"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

// Python's int() of the text equals its float() exactly.
bool is_exact_integer(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("\\A\\s*[+-]?([0-9]+)\\s*\\z"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return false;
    // std::to_chars writes no leading zeros, so they are dropped before the comparison: 007 is
    // compared as 7. The loop keeps the last digit, so 000 becomes 0. The sign is left out on both
    // sides.
    QString digits = m.captured(1);
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    const double d = std::fabs(text.trimmed().toDouble());
    // A number too large for a double becomes infinite and has no digits to compare.
    if (!std::isfinite(d))
        return false;
    // The largest finite double has 309 digits before the point, so the fixed form without
    // decimals fits and the conversion does not run out of room.
    char buffer[400];
    // This writes the double's exact value, so a difference shows that the text lost digits on the
    // way. 9007199254740992 comes back unchanged; 9007199254740993 is rounded to 9007199254740992
    // and is therefore not exact.
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::fixed, 0);
    return QString::fromLatin1(buffer, int(r.ptr - buffer)) == digits;
}

// A lenient reading of dates, times and date-times in their common written forms.
bool is_date_time(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    if (QDateTime::fromString(t, Qt::ISODateWithMs).isValid() || QDate::fromString(t, Qt::ISODate).isValid())
        return true;
    // The caller learns only whether some form fits, not which one, so day and month order need
    // not be settled: 25/12/2024 fails as M/d/yyyy and passes as d/M/yyyy.
    static const QStringList date_formats = {
        QStringLiteral("yyyy-M-d"), QStringLiteral("yyyy/M/d"), QStringLiteral("yyyy.M.d"), QStringLiteral("M/d/yyyy"),
        QStringLiteral("d/M/yyyy"), QStringLiteral("d.M.yyyy"), QStringLiteral("M-d-yyyy"), QStringLiteral("d-M-yyyy"),
        QStringLiteral("MMM d yyyy"), QStringLiteral("MMM d, yyyy"), QStringLiteral("MMMM d yyyy"),
        QStringLiteral("MMMM d, yyyy"), QStringLiteral("d MMM yyyy"), QStringLiteral("d MMMM yyyy"),
        QStringLiteral("yyyyMMdd")};
    static const QStringList time_formats = {QStringLiteral("H:mm"), QStringLiteral("H:mm:ss"),
                                             QStringLiteral("H:mm:ss.zzz"), QStringLiteral("h:mm AP"),
                                             QStringLiteral("h:mm:ss AP"), QStringLiteral("h AP")};
    // With the C locale, month names and AM/PM are read in English whatever the system's language
    // is.
    const QLocale c = QLocale::c();
    for (const QString& tf : time_formats)
        if (c.toTime(t, tf).isValid())
            return true;
    for (const QString& df : date_formats) {
        if (c.toDate(t, df).isValid())
            return true;
        // Each date form is also tried with each time form behind a blank or a T: 3/4/2024 5:30 PM
        // fits M/d/yyyy, a blank and h:mm AP.
        for (const QString& tf : time_formats)
            for (const QString& sep : {QStringLiteral(" "), QStringLiteral("T")})
                if (c.toDateTime(t, df + sep + tf).isValid())
                    return true;
    }
    return false;
}

// Moves a widget of the grid (or a new one) to another cell.
void move_in_grid(QGridLayout* grid, QWidget* w, int row, int column, int column_span = 1)
{
    // removeWidget takes the widget out of the layout without deleting it and does nothing for one
    // the grid does not hold, so the helper serves first placing and moving alike.
    grid->removeWidget(w);
    grid->addWidget(w, row, column, 1, column_span);
}

} // namespace

// The text a new UDF starts from. Its name is in small letters, as _register_udf demands.
const QString FormulaDialog::UDF_TEMPLATE = QStringLiteral(
    "def udf_my_sine(some_number: float) -> float:\n"
    "    \"\"\"\n"
    "    (Optional) Describe what the UDF does here\n"
    "    :param some_number: The number to calculate Sine of\n"
    "    :return: Sine of given number\n"
    "    \"\"\"\n"
    "    import math\n"
    "\n"
    "    return math.sin(some_number)");

const QString FormulaDialog::UDF_HELP_TEXT = QStringLiteral(
    "Although you can code old school Python functions like: \n\ndef udf_my_function(i, j, k):\n\nWe recommended "
    "you to define data types of parameters and the return value\nThese are then used to hint the user for "
    "compatible types.\n\nSample:\n\nudf_xyz(i: int, j: float, k: bool) -> int:\n\nSupported types are:  int  "
    "float  str  bool  datetime\n\nFor the rest of the types, you can leave data type empty (old school / dynamic)");

// Held in a variable that can be replaced at run time. _on_formula_help calls it after
// is_openable_help_url has accepted the address.
std::function<bool(const QUrl&)> FormulaDialog::help_url_opener = [](const QUrl& url) {
    return QDesktopServices::openUrl(url);
};

FormulaDialog::FormulaDialog(QWidget* parent, AppState* bench_state, const lumivorexcore::DataFramePtr& df)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_FormulaDialog>())
{
    ui->setupUi(this);
    change_font_size(ui->addFunctionGroupBox, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->paramErrorLabel, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 75);
    change_font_size(ui->formulaTextEdit, 3, std::nullopt, std::nullopt, QStringLiteral("Courier New"));

    // The parameter hides the member of the same name, so the member needs this-> throughout the
    // constructor. A null frame is replaced by an empty one, so later code uses df without a null
    // test.
    this->df = df ? df : lumivorexcore::DataFrame::empty();
    dpc = std::make_unique<DataPrepC>();

    ui->functionsTreeWidget->clear();
    // Needs dpc, which was created just above. The tree's selection handler is connected further
    // down, so this first filling does not start it.
    _populate_function_tree();

    // Both are read once and used by the parameter boxes, the call builder and the row tests, so
    // they must match df for as long as the dialog lives.
    arr_column = this->df->columns();
    row_count = this->df->row_count();

    connect(ui->functionsTreeWidget, &QTreeWidget::itemSelectionChanged, this,
            &FormulaDialog::_on_function_tree_item_selection_changed);
    connect(ui->addFunctionPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_add_function);
    connect(ui->testFunctionUsingRowLineEdit, &QLineEdit::textChanged, this,
            &FormulaDialog::_on_test_function_row_no_edited);
    connect(ui->prevRowTestFuncToolButton, &QToolButton::clicked, this,
            [this]() { _step_row(ui->testFunctionUsingRowLineEdit, ui->testFunctionResultLabel, -1); });
    connect(ui->nextRowTestFuncToolButton, &QToolButton::clicked, this,
            [this]() { _step_row(ui->testFunctionUsingRowLineEdit, ui->testFunctionResultLabel, 1); });
    new_column_name_edited_by_user = false;
    // textEdited fires for typing but not for setText, so the names that _on_add_function
    // generates do not count as the user's own.
    connect(ui->newColumnNameLineEdit, &QLineEdit::textEdited, this, &FormulaDialog::_on_new_column_name_edited);
    connect(ui->testFormulaUsingRowLineEdit, &QLineEdit::textChanged, this,
            &FormulaDialog::_on_test_formula_row_no_edited);
    connect(ui->prevRowTestFormulaToolButton, &QToolButton::clicked, this,
            [this]() { _step_row(ui->testFormulaUsingRowLineEdit, ui->testFormulaResultLabel, -1); });
    connect(ui->nextRowTestFormulaToolButton, &QToolButton::clicked, this,
            [this]() { _step_row(ui->testFormulaUsingRowLineEdit, ui->testFormulaResultLabel, 1); });
    // textChanged also fires when code sets the text, so a call added by _on_add_function is
    // tested without a further step.
    connect(ui->formulaTextEdit, &QTextEdit::textChanged, this, &FormulaDialog::_on_final_formula_text_changed);
    // A formula is one line of text, however it wraps: Tab moves on, and
    // Enter in a line box presses OK.
    ui->formulaTextEdit->setTabChangesFocus(true);
    ui->okPushButton->setDefault(true);
    connect(ui->cancelPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_cancel);
    connect(ui->okPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_ok);

    // The UDF editor, the function list and the call editor scroll between
    // the search box and the formula, which stay in view with the buttons
    // however small the screen.
    if (auto* top = qobject_cast<QBoxLayout*>(layout())) {
        auto* scroll = new BuilderScrollArea(this);
        scroll->setObjectName(QStringLiteral("builderScrollArea"));
        auto* content = new QWidget(scroll);
        auto* inner = new QVBoxLayout(content);
        inner->setContentsMargins(0, 0, 0, 0);
        // The position is read while udfGroupBox is still in the layout: once it is removed,
        // indexOf would give -1 and the scroll area could not take its place.
        const int at = top->indexOf(ui->udfGroupBox);
        for (QWidget* w : {static_cast<QWidget*>(ui->udfGroupBox), static_cast<QWidget*>(ui->functionsTreeWidget),
                           static_cast<QWidget*>(ui->addFunctionGroupBox)}) {
            top->removeWidget(w);
            inner->addWidget(w);
        }
        // Set once the content has its layout and widgets, as QScrollArea needs for the content to
        // show.
        scroll->setWidget(content);
        // The stretch of 1 lets the scroll area take up spare height, so extra room goes to the
        // builder part.
        top->insertWidget(at, scroll, 1);
    }

    ui->addFunctionGroupBox->hide();
    // A QLabel has no signal for a double click, so eventFilter catches it there and opens the
    // function's help page.
    ui->functionDescriptionLabel->installEventFilter(this);
    h_pref_v_fixed_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // These three widgets of the form are hidden, not deleted, and their pointers are cleared
    // below. Parameter rows are made in _add_param_to_function_grid instead; using one of the
    // three pointers after this would be a null access.
    for (QWidget* w : {static_cast<QWidget*>(ui->param1Label), static_cast<QWidget*>(ui->param1ComboBox),
                       static_cast<QWidget*>(ui->paramTest1LineEdit)})
        w->hide();
    ui->param1Label = nullptr;
    ui->param1ComboBox = nullptr;
    ui->paramTest1LineEdit = nullptr;
    ui->paramErrorLabel->hide();
    // The type warning (three lines) keeps its room when hidden, so the
    // boxes below do not move as warnings come and go.
    QSizePolicy keep_room = ui->paramErrorLabel->sizePolicy();
    keep_room.setRetainSizeWhenHidden(true);
    ui->paramErrorLabel->setSizePolicy(keep_room);
    // A fixed height: a warning's own height hint would still shift the
    // layout by a pixel when the dialog is at its largest.
    ui->paramErrorLabel->setFixedHeight(3 * QFontMetrics(ui->paramErrorLabel->font()).lineSpacing()
                                        + 2 * ui->paramErrorLabel->margin());
    // Its lines wrap within the editor's width rather than widen it.
    ui->paramErrorLabel->setWordWrap(true);
    ui->testFunctionDetailsFrame->hide();
    ui->testFunctionResultLabel->hide();

    // Room for the highest row number and one digit more: 1500 rows give the width of "15000".
    // Both row boxes use it.
    const int row_width = QFontMetrics(ui->testFunctionUsingRowLineEdit->font())
                              .horizontalAdvance(QString::number(row_count) + QLatin1Char('0'));
    ui->testFunctionUsingRowLineEdit->setMaximumWidth(row_width);
    connect(ui->testFunctionCheckBox, &QCheckBox::clicked, this, &FormulaDialog::_on_test_function_checkbox_clicked);
    ui->testFunctionResultLabel->setText(QString());

    ui->testFormulaFrame->hide();
    ui->testFormulaUsingRowLineEdit->setMaximumWidth(row_width);
    connect(ui->testFormulaCheckBox, &QCheckBox::clicked, this, &FormulaDialog::_on_test_formula_checkbox_clicked);
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));

    connect(ui->searchLineEdit, &QLineEdit::textChanged, this, &FormulaDialog::_on_search_text_changed);

    // The editor is made in code and fills the form's placeholder frame through a layout without
    // margins. The frame is its parent and deletes it.
    udf_code_text_edit = new LVXCodeTextEdit(ui->codePlaceholderFrame, true);
    udf_code_text_edit->setObjectName(QStringLiteral("code_text_edit"));
    code_box_layout = new QHBoxLayout(ui->codePlaceholderFrame);
    code_box_layout->setObjectName(QStringLiteral("code_box_layout"));
    code_box_layout->setContentsMargins(0, 0, 0, 0);
    code_box_layout->addWidget(udf_code_text_edit);

    ui->udfTestResultLabel->setText(UDF_HELP_TEXT);
    ui->udfGroupBox->hide();

    connect(ui->addUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_add_udf);
    connect(ui->editUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_edit_udf);
    connect(ui->deleteUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_delete_udf);
    connect(ui->registerUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_register_or_update_udf);
    connect(ui->ignoreUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_ignore_udf);
    connect(ui->runUDFPushButton, &QPushButton::clicked, this, &FormulaDialog::_on_run_udf);
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();

    // Tests of user code run off the GUI thread; their results scroll rather
    // than grow the dialog past the screen.
    udf_test_run = new FormulaTestRun(this, bench_state, ui->udfTestResultLabel, ui->runUDFPushButton, false);
    FormulaTestRun::bound_height(this, ui->udfTestResultLabel, UDF_RESULT_MAX_HEIGHT);
    function_test_run =
        new FormulaTestRun(this, bench_state, ui->testFunctionResultLabel,
                           FormulaTestRun::make_stop_button_beside(this, ui->testFunctionResultLabel), true);
    formula_test_run =
        new FormulaTestRun(this, bench_state, ui->testFormulaResultLabel,
                           FormulaTestRun::make_stop_button_beside(this, ui->testFormulaResultLabel), true);

    edit_udf_mode = false;
}

FormulaDialog::~FormulaDialog() = default;

bool FormulaDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true ends the event here, so the label does not handle the double click as well.
    // Other events go on to the base class.
    if (watched == ui->functionDescriptionLabel && event->type() == QEvent::MouseButtonDblClick) {
        _on_formula_help();
        return true;
    }
    return LVXDialog::eventFilter(watched, event);
}

// --- results -----------------------------------------------------------------

QString FormulaDialog::get_formula_text() const
{
    // Line breaks are removed, not turned into blanks. _on_add_function therefore joins calls with
    // a blank ahead of the break: "A(1) + \nB(2)" becomes "A(1) + B(2)".
    return ui->formulaTextEdit->toPlainText().trimmed().remove(QLatin1Char('\n'));
}

void FormulaDialog::_add_used_udf_to_list(const QString& formula_text)
{
    // The list is rebuilt, not extended, so UDFs of an earlier text do not stay in it. A UDF
    // called twice is listed twice.
    arr_used_udf.clear();
    QRegularExpressionMatchIterator it = DataPrepC::UDF_FORMULA_REGEX.globalMatch(formula_text);
    while (it.hasNext()) {
        // The match ends with the opening bracket of the call, which is not part of the name, and
        // code is stored under names in small letters: UDF_ABC( is looked up as udf_abc.
        const QString name = it.next().captured(0).remove(QLatin1Char('(')).toLower();
        // A call without stored code is passed over here; _on_ok finds it through
        // _unknown_udf_calls and refuses the formula.
        const QString code = DataPrepC::get_udf_code(name);
        if (!code.isEmpty())
            arr_used_udf << code;
    }
}

QStringList FormulaDialog::_unknown_udf_calls(const QString& formula_text) const
{
    QStringList out;
    QRegularExpressionMatchIterator it = DataPrepC::UDF_FORMULA_REGEX.globalMatch(formula_text);
    while (it.hasNext()) {
        const QString name = it.next().captured(0).remove(QLatin1Char('('));
        // The lookup uses small letters, but the name is reported as the user wrote it, and once
        // however often it is called.
        if (DataPrepC::get_udf_code(name.toLower()).isEmpty() && !out.contains(name))
            out << name;
    }
    return out;
}

void FormulaDialog::_on_cancel() { reject(); }

// The checks run in a fixed order: a formula, a column name, missing parameters, an existing
// column, known UDFs and last a check of the formula itself. Each refusal, and each question not
// answered with Yes, returns with the dialog open and the text kept.
void FormulaDialog::_on_ok()
{
    QString formula_text = ui->formulaTextEdit->toPlainText();
    if (formula_text.isEmpty()) {
        // With an empty formula box, the call set up in the grid is taken. Adding it can also fill
        // in the new column name, which is why the name is tested after this step.
        _on_add_function();
        formula_text = ui->formulaTextEdit->toPlainText();
        if (formula_text.isEmpty()) {
            notice_box->error(QStringLiteral("There is no formula to add.\nPlease add functions to build the formula or"
                                             "type one inside the final formula text box."),
                              QString(), QString(), true);
            return;
        }
    }
    if (ui->newColumnNameLineEdit->text().isEmpty()) {
        notice_box->error(QStringLiteral("Please enter a new column name for the formula."), QString(), QString(), true);
        return;
    }
    const QString& mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    if (formula_text.contains(mark)) {
        // The mark may stand inside a text literal, so the user may run the
        // formula as it is; one that cannot run is refused below.
        const QString msg =
            QStringLiteral("Looks like a required parameter is missing.Your formula will probably fail.\n\nYou can do "
                           "one of the following to replace the missing parameter(s) shown between %1\n\n1) Manually "
                           "type a fixed value\n2) Replace with a column, col[column name]\n3) Click on the missing "
                           "parameter name and then click to add another function which will automatically "
                           "replace\n\nWould you like to try running the formula as-is anyways?")
                .arg(mark);
        if (notice_box->question(msg, QString(), QStringLiteral("Required parameter is missing"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
            return;
    }
    const QString new_column_name = ui->newColumnNameLineEdit->text();
    // Overwriting a column is allowed, but only after the user agrees. The comparison is exact, so
    // Price and price are two names.
    if (df->columns().contains(new_column_name)) {
        if (notice_box->question(QStringLiteral("%1 column already exists. Overwrite with formula result?")
                                     .arg(new_column_name),
                                 QString(), QStringLiteral("Overwrite column"), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) != QMessageBox::Yes)
            return;
    }
    if (formula_text.contains(UDF_MARK)) {
        // A deleted UDF cannot run in the step: refuse it here.
        const QStringList unknown = _unknown_udf_calls(formula_text);
        if (!unknown.isEmpty()) {
            notice_box->error(QStringLiteral("The formula calls %1(), which is not a stored User Defined Function "
                                             "(it may have been deleted).")
                                  .arg(unknown.join(QStringLiteral("(), "))),
                              QString(), QString(), true);
            return;
        }
        // check_formula below gets its UDF definitions from this list, so the list has to be
        // filled from the final text first.
        _add_used_udf_to_list(formula_text);
    }
    // A formula that cannot run is refused here: the dialog stays open with
    // what was typed, and the reason is a user's error.
    try {
        // Checks the trimmed one-line text of get_formula_text, the form that the formula's row
        // test evaluates, and not the raw text in formula_text.
        lumivorexcore::check_formula(get_formula_text(), df, lumivorexcore::udf_defs_from_code_list(arr_used_udf));
    } catch (...) {
        notice_box->error(QStringLiteral("The formula cannot run:\n%1").arg(type_and_message(std::current_exception())),
                          QString(), QStringLiteral("Formula error"), true);
        return;
    }
    accept();
}

// --- function tree -----------------------------------------------------------

void FormulaDialog::_populate_function_tree()
{
    // Runs first because the loops below read the functions from dpc. _register_udf and
    // _on_delete_udf call this method again so that the tree follows what is stored.
    dpc->populate_arr_udf_related();
    QTreeWidget* tree = ui->functionsTreeWidget;
    // clear() deletes the items, the categories among them, so the cat_ pointers are stale until
    // they are set again below.
    tree->clear();
    auto category = [&](const QString& text, const QIcon& icon) {
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, text);
        item->setIcon(0, icon);
        return item;
    };
    cat_math_tree_item = category(QStringLiteral("MATH"), icons->formula_math_icon());
    cat_text_tree_item = category(QStringLiteral("TEXT"), icons->formula_text_icon());
    cat_statistics_tree_item = category(QStringLiteral("STATISTICS"), icons->formula_statistics_icon());
    cat_datetime_tree_item = category(QStringLiteral("DATE TIME"), icons->formula_datetime_icon());
    cat_logic_tree_item = category(QStringLiteral("LOGIC"), icons->formula_logic_icon());
    cat_udf_tree_item = category(QStringLiteral("USER DEFINED (UDF)"), icons->formula_udf_icon());

    QStringList arr_function_name;
    auto add = [&](QTreeWidgetItem* parent, const LVXFunction& f) {
        auto* item = new QTreeWidgetItem(parent);
        const QString name = f.name.toUpper();
        item->setText(0, name);
        // The description is kept on one line in the tree. _find_closest_match_in_function_tree
        // compares the search text with this column too.
        item->setText(1, QString(f.description).replace(QLatin1Char('\n'), QStringLiteral("  ")));
        arr_function_name << name;
    };
    // Ties the category names of the functions to the tree items. DATETIME is shown as DATE TIME,
    // and _on_function_tree_item_selection_changed turns the shown text back, so a changed title
    // has to be changed there too.
    const std::pair<const char*, QTreeWidgetItem*> builtin[] = {{"MATH", cat_math_tree_item},
                                                                {"TEXT", cat_text_tree_item},
                                                                {"STATISTICS", cat_statistics_tree_item},
                                                                {"DATETIME", cat_datetime_tree_item},
                                                                {"LOGIC", cat_logic_tree_item}};
    for (const LVXFunction& f : dpc->arr_f) {
        QTreeWidgetItem* parent = nullptr;
        for (const auto& [cat, item] : builtin)
            if (f.category == QLatin1String(cat))
                parent = item;
        // A function whose category is not in the table raises an error instead of silently
        // staying out of the tree.
        if (!parent)
            throw lumivorexcore::LVXException(QStringLiteral("Unknown function category %1").arg(f.category));
        add(parent, f);
    }
    for (const LVXFunction& f : dpc->arr_udf) {
        // Has to come before the next test, which would throw for this category.
        if (f.category == QLatin1String("DELETED"))
            continue;
        if (f.category != QLatin1String("UDF"))
            throw lumivorexcore::LVXException(QStringLiteral("Unknown function category %1").arg(f.category));
        add(cat_udf_tree_item, f);
    }
    // The highlighter gets the function names when it is made, so a changed list needs a new one.
    // The old one is deleted first, so that two do not format the same document.
    delete formula_highlighter;
    formula_highlighter = new LVXHighlighter(ui->formulaTextEdit->document(), true, arr_function_name);
    tree->resizeColumnToContents(0);
}

void FormulaDialog::_on_function_tree_item_selection_changed()
{
    // A warning about the previous function's parameters would be misleading beside the new one.
    ui->paramErrorLabel->hide();
    const QList<QTreeWidgetItem*> selected = ui->functionsTreeWidget->selectedItems();
    auto hide_all = [this]() {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
        ui->addFunctionGroupBox->hide();
    };
    // Nothing is selected after clearSelection, which the search uses when it finds no match;
    // there is then no function to show.
    if (selected.size() != 1)
        return hide_all();
    QTreeWidgetItem* item = selected.first();
    QTreeWidgetItem* parent = item->parent();
    // An item without a parent is a category and cannot be added to a formula.
    if (!parent)
        return hide_all();
    QString category = parent->text(0);
    // The shown titles differ from the category names in the data for two categories, so they are
    // translated before the comparison: USER DEFINED (UDF) to UDF and DATE TIME to DATETIME.
    const bool is_udf = category == QLatin1String("USER DEFINED (UDF)");
    if (is_udf)
        category = QStringLiteral("UDF");
    else if (category == QLatin1String("DATE TIME"))
        category = QStringLiteral("DATETIME");
    const QList<LVXFunction> all = dpc->arr_f + dpc->arr_udf;
    for (const LVXFunction& f : all) {
        // Category and name must both match exactly, since the same name might stand in two
        // categories. The tree shows names in capitals, so the name in the data has to be in
        // capitals too.
        if (f.category == category && f.name == item->text(0)) {
            ui->addFunctionGroupBox->show();
            // Copied out of the local list, and set before the next call, which builds the grid
            // from it.
            current_lvx_function = f;
            _populate_add_function_grid();
        }
    }
    ui->editUDFPushButton->setVisible(is_udf);
    ui->deleteUDFPushButton->setVisible(is_udf);
}

QString FormulaDialog::get_function_details(const LVXFunction& lvx_function)
{
    QString parameters_info;
    for (const QStringList& p : lvx_function.arr_param) {
        // An entry holds the name, the data type and the description in that order; value() gives
        // an empty text for a part that is absent. A star before the name marks a repeatable
        // parameter, an exclamation mark a required one.
        QString name = p.value(0);
        // The star is taken off first because each mark is looked for only at the start. *!number
        // becomes !number[1..n] and then number[1..n], without the word optional.
        if (name.startsWith(QLatin1Char('*')))
            name = name.remove(QLatin1Char('*')) + QStringLiteral("[1..n]");
        QString optional_param_text = QStringLiteral("(optional) ");
        if (name.startsWith(QLatin1Char('!'))) {
            name.remove(QLatin1Char('!'));
            optional_param_text.clear();
        }
        parameters_info += QStringLiteral("%1: %2%3 (%4)\n").arg(name, optional_param_text, p.value(2), p.value(1));
    }
    if (parameters_info.isEmpty())
        parameters_info = QStringLiteral("None");
    return QStringLiteral("%1  \nReturn Type: %2\n\nParameters:\n%3")
        .arg(lvx_function.description, lvx_function.return_type, parameters_info);
}

bool FormulaDialog::is_openable_help_url(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Other schemes, such as mailto, are refused, because the desktop would pass them to whatever
    // program is registered for them. The scheme is put in small letters first, so HTTPS counts
    // too.
    return url.isValid()
           && (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("file"));
}

void FormulaDialog::_on_formula_help()
{
    // Reached by a double click on the description. A function without a help address does
    // nothing, with no message.
    if (!current_lvx_function || current_lvx_function->help_url.isEmpty())
        return;
    const QUrl url(current_lvx_function->help_url);
    if (!is_openable_help_url(url)) {
        notice_box->error(QStringLiteral("The help page of %1 cannot be opened: only http, https and file addresses "
                                         "are opened (%2).")
                              .arg(current_lvx_function->name, current_lvx_function->help_url),
                          QString(), QString(), true);
        return;
    }
    help_url_opener(url);
}

// --- parameter grid ----------------------------------------------------------

void FormulaDialog::_populate_add_function_grid()
{
    QGridLayout* grid = ui->addFunctionGridLayout;
    // The three lists run in parallel: one index gives the label, the box and the test label of
    // one row. They must be filled and cleared together.
    const int n = int(arr_param_label.size());
    for (int p = 0; p < n; ++p) {
        if (p >= arr_param_combo.size() || p >= arr_param_test_label.size()) {
            logger.error(QStringLiteral("Could not clear dynamic combos"), true);
            break;
        }
        for (QWidget* w : {static_cast<QWidget*>(arr_param_label[p]), static_cast<QWidget*>(arr_param_combo[p]),
                           static_cast<QWidget*>(arr_param_test_label[p])}) {
            // The old widgets are hidden and taken out of the layout but not deleted. They remain
            // children of addFunctionGroupBox, which deletes them with itself.
            w->setVisible(false);
            grid->removeWidget(w);
        }
    }
    arr_param_label.clear();
    arr_param_label_size_policy.clear();
    arr_param_combo.clear();
    arr_param_test_label.clear();
    ui->testFunctionResultLabel->setText(QStringLiteral(" "));
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    // Has to be 0 before the first row is added, because grid positions, object names and the
    // numbering of a repeatable parameter are all worked out from it.
    fn_param_grid_total_dynamic_param_shown = 0;
    ui->addFunctionGroupBox->setTitle(current_lvx_function->name);
    ui->functionDescriptionLabel->setText(get_function_details(*current_lvx_function));
    // A column span of -1 stretches the description to the right edge of the grid.
    move_in_grid(grid, ui->functionDescriptionLabel, 0, 0, -1);
    for (int i = 0; i < current_lvx_function->arr_param.size(); ++i) {
        // After the loop this stays at the last parameter. _handle_param_combo adds further rows
        // for that one, so a repeatable parameter has to be the last of its function.
        fn_param_grid_last_processed_param_id = i;
        _add_param_to_function_grid();
    }
    _add_function_grid_bottom_widgets();
}

void FormulaDialog::_add_param_to_function_grid()
{
    // Rows start at 2, and both numbers are taken before the count goes up below. For the
    // parameters x and *value, x gets row 2 and id 0, value 1 gets row 3 and id 1, and a grown
    // value 2 gets row 4 and id 2.
    const int current_row = 2 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    const int current_with_dynamic_param_id = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    const QStringList entry = current_lvx_function->arr_param.value(fn_param_grid_last_processed_param_id);
    QString param_name = entry.value(0);
    const QString param_description = entry.value(2);
    const QString param_data_type = entry.value(1);
    const bool is_dynamic_param = param_name.startsWith(QLatin1Char('*'));
    if (is_dynamic_param) {
        // The number keeps the rows of a repeatable parameter apart: *value becomes value 1, then
        // value 2. _handle_param_combo finds a row's test label by this name, so names must not
        // repeat within a grid.
        param_name = param_name.remove(QLatin1Char('*')) + QLatin1Char(' ')
                     + QString::number(fn_param_grid_total_dynamic_param_shown + 1);
        ++fn_param_grid_total_dynamic_param_shown;
    }
    bool is_optional_param = true;
    if (param_name.startsWith(QLatin1Char('!'))) {
        param_name.remove(QLatin1Char('!'));
        // A repeatable parameter's further rows are optional: the row
        // grown for one more value may stay empty.
        is_optional_param = is_dynamic_param && fn_param_grid_total_dynamic_param_shown > 1;
    }
    const QString tool_tip = QStringLiteral("%1 (%2)").arg(param_description, param_data_type);
    const QString id = QString::number(current_with_dynamic_param_id);

    auto* label = new QLabel(ui->addFunctionGroupBox);
    label->setObjectName(QStringLiteral("param_label_") + id);
    QSizePolicy label_policy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    label_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    arr_param_label_size_policy << label_policy;
    label->setSizePolicy(label_policy);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    label->setText(param_name + QStringLiteral(" :"));
    label->setToolTip(tool_tip);
    label->setToolTipDuration(5000);
    arr_param_label << label;

    auto* combo = new QComboBox(ui->addFunctionGroupBox);
    combo->setObjectName(QStringLiteral("param_combo_") + id);
    combo->setMaximumSize(700, 16777215);
    fix_dark_mode(combo);
    QSizePolicy combo_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo_policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(combo_policy);
    combo->setEditable(true);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    // The hint is a placeholder, never part of the value (as an item it could
    // be picked and sent as the parameter). Only columns whose type fits are
    // listed, so the list offers no pick that the formula's test then
    // refuses; any column can still be typed.
    combo->lineEdit()->setPlaceholderText(is_optional_param ? SELECT_OR_TYPE_OPTIONAL : SELECT_OR_TYPE);
    // Adding items to an empty combo box selects the first one, so the index is set to -1
    // afterwards; otherwise each new box would start with a column already chosen. Both steps come
    // before the connect and do not start the handler.
    combo->addItems(fitting_columns(param_data_type));
    combo->setCurrentIndex(-1);
    // The facts about a row travel with its box as dynamic properties, which _handle_param_combo
    // and build_function read back by name. A misspelt property name yields an empty value, not an
    // error.
    combo->setProperty("Param_Required", !is_optional_param);
    combo->setProperty("Param_Name", param_name);
    // The box is captured so that the handler knows which row changed. The signal fires for typing
    // as well as for a pick from the list.
    connect(combo, &QComboBox::currentTextChanged, this,
            [this, combo](const QString& text) { _handle_param_combo(combo, text); });
    arr_param_combo << combo;

    auto* test_label = new QLabel(ui->addFunctionGroupBox);
    test_label->setObjectName(QStringLiteral("param_test_label_") + id);
    h_pref_v_fixed_size_policy.setHeightForWidth(test_label->sizePolicy().hasHeightForWidth());
    test_label->setSizePolicy(h_pref_v_fixed_size_policy);
    // A row can be added while a test is on, so its value label has to start in the state that the
    // other labels already have.
    test_label->setVisible(ui->testFunctionCheckBox->isChecked());
    test_label->setProperty("Param_Name", param_name);
    combo->setProperty("Param_Type", param_data_type);
    // The original name with its marks. A non-empty value is what tells _handle_param_combo that
    // the box belongs to a repeatable parameter.
    const QString dynamic_name = is_dynamic_param ? entry.value(0) : QString();
    combo->setProperty("Dynamic_Param_Name", dynamic_name);
    test_label->setProperty("Dynamic_Param_Name", dynamic_name);
    arr_param_test_label << test_label;

    QGridLayout* grid = ui->addFunctionGridLayout;
    grid->addWidget(label, current_row, 0, 1, 1);
    grid->addWidget(combo, current_row, 1, 1, 1);
    grid->addWidget(test_label, current_row, 2, 1, 1);
}

void FormulaDialog::_add_function_grid_bottom_widgets()
{
    // Always below the last parameter row. Three plain parameters fill rows 2 to 4 and give 5.
    // With x and value 1 in rows 2 and 3, the count of 1 also gives 5, so row 4 is free for value
    // 2 until this method moves the widgets on to row 6.
    const int b = 3 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    QGridLayout* grid = ui->addFunctionGridLayout;
    move_in_grid(grid, ui->addFunctionButtonFrame, b, 1);
    move_in_grid(grid, ui->testFunctionButtonsFrame, b, 2);
    // The result goes one row below the buttons, in the column of the test labels.
    move_in_grid(grid, ui->testFunctionResultLabel, b + 1, 2);
}

// --- parameter values and type checks -----------------------------------------

void FormulaDialog::_handle_param_combo(QComboBox* param_combo_box, const QString& text_in)
{
    const QString param_name = param_combo_box->property("Param_Name").toString();
    const QString param_type = param_combo_box->property("Param_Type").toString();
    const QString dynamic_param_name = param_combo_box->property("Dynamic_Param_Name").toString();
    // An empty text can mean that the caller passed none, so the box is asked. For a box that was
    // really cleared the answer is empty as well.
    const QString text = text_in.isEmpty() ? param_combo_box->currentText() : text_in;
    QString test_value;
    if (!is_unset_param(text)) {
        QString warning;
        // A text equal to a column name counts as that column, as it does in param_value_text, so
        // the warning and the written call agree.
        if (arr_column.contains(text)) {
            const int col = df->column_index(text);
            // A row box that is no row, or a row past the data, leaves the
            // value empty; the function test shows the problem.
            const std::optional<int64_t> row = read_row_number(ui->testFunctionUsingRowLineEdit->text());
            // Negative numbers are let through down to -row_count: with 10 rows, -10 and 9 are
            // read, while -11 and 10 leave the value empty.
            if (row && *row < row_count && *row >= -row_count)
                test_value = get_val_formatted(df->value(*row, col));
            // A column is judged by its dtype, not by the value in the row, so the warning does
            // not depend on the row number.
            warning = check_df_param_type(param_name, df->dtype(col), param_type);
        } else {
            test_value = text;
            warning = check_typed_param_type(param_name, text, param_type);
        }
        if (!warning.isEmpty()) {
            ui->paramErrorLabel->setText(warning);
            ui->paramErrorLabel->show();
        } else {
            ui->paramErrorLabel->hide();
        }
    }
    // An unset parameter gets an empty text here, which wipes the value shown before.
    for (QLabel* label : arr_param_test_label) {
        if (label->property("Param_Name").toString() == param_name) {
            label->setText(test_value);
            break;
        }
    }
    if (!dynamic_param_name.isEmpty()) {
        // The index of the last row in the parallel lists: with x, value 1 and value 2 the
        // parameter id is 1 and the count 2, which gives 2.
        const int newest = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown - 1;
        if (newest >= 0 && newest < arr_param_combo.size()) {
            const QString newest_text = arr_param_combo[newest]->currentText();
            // A row is added only when the newest box is filled, so there is an empty box for one
            // more value, and changing an earlier box while the newest is empty adds nothing.
            if (!is_unset_param(newest_text)) {
                _add_param_to_function_grid();
                // The buttons and the result must move down again, since the new row has used up
                // the free one above them.
                _add_function_grid_bottom_widgets();
            }
        }
    }
    // Comes last, when the rows are complete, and covers the whole call because one changed
    // parameter can alter the result.
    _test_function();
}

namespace {

QString type_warning(const QString& param_name, const QString& expected_type, const QString& provided)
{
    // The text fills the three lines for which the constructor reserves height on the warning
    // label.
    return QStringLiteral("Potential parameter type error: \n Parameter [%1] expects [%2] data type(s) but was "
                          "provided [%3] \n Function might fail")
        .arg(param_name, expected_type, provided);
}

} // namespace

bool FormulaDialog::is_unset_param(const QString& text)
{
    // The hint texts count as unset too, so a hint that ends up as text in the box is not taken
    // for a value.
    return text.isEmpty() || text == SELECT_OR_TYPE || text == SELECT_OR_TYPE_OPTIONAL;
}

QStringList FormulaDialog::fitting_columns(const QString& expected_type) const
{
    QStringList out;
    for (const QString& name : arr_column)
        if (check_df_param_type(name, df->dtype(df->column_index(name)), expected_type).isEmpty())
            out << name;
    return out;
}

QString FormulaDialog::check_df_param_type(const QString& param_name, const QString& dtype,
                                           const QString& expected_type) const
{
    // The type check is only a hint to the user. If it fails, that is logged and treated as no
    // warning, so it cannot block the editing.
    try {
        return _check_df_param_type(param_name, dtype, expected_type);
    } catch (...) {
        logger.error(QStringLiteral("Can't verify dataframe type"), true);
        return {};
    }
}

QString FormulaDialog::_check_df_param_type(const QString& param_name, const QString& dtype,
                                            const QString& expected_type) const
{
    // Any accepts all dtypes, also when it stands beside other type names.
    if (expected_type.contains(QLatin1String("Any")))
        return {};
    QStringList accepted;
    QString provided;
    if (dtype == QLatin1String("int8") || dtype == QLatin1String("int16") || dtype == QLatin1String("int32")
        || dtype == QLatin1String("int64")) {
        // An integer column suits a parameter that wants a decimal, but not the other way round: a
        // float64 column gets a warning where only Integer is expected.
        accepted = QStringList{QStringLiteral("Integer"), QStringLiteral("Decimal")};
        provided = QStringLiteral("Integer (%1)").arg(dtype);
    } else if (dtype == QLatin1String("float32") || dtype == QLatin1String("float64")) {
        accepted = QStringList{QStringLiteral("Decimal")};
        provided = QStringLiteral("Decimal (%1)").arg(dtype);
    } else if (dtype == QLatin1String("object") || dtype == QLatin1String("str")) {
        accepted = QStringList{QStringLiteral("Text")};
        provided = QStringLiteral("Text");
    } else if (dtype == QLatin1String("bool")) {
        accepted = QStringList{QStringLiteral("Boolean")};
        provided = QStringLiteral("Boolean");
    } else if (dtype.startsWith(QLatin1String("datetime64"))) {
        accepted = QStringList{QStringLiteral("DateTime")};
        provided = QStringLiteral("Date Time (%1)").arg(dtype);
    } else {
        // A dtype outside these groups, such as category, gives no warning because nothing is
        // known about what it fits.
        return {};
    }
    // One match is enough, and it may stand anywhere in the text: an expected type of "Integer or
    // Text" accepts an int64 column as well as a text column.
    for (const QString& a : accepted)
        if (expected_type.contains(a))
            return {};
    return type_warning(param_name, expected_type, provided);
}

QString FormulaDialog::check_typed_param_type(const QString& param_name, const QString& typed_text,
                                              const QString& expected_type) const
{
    // As with columns, a check that fails must not disturb the typing, so it ends in a log entry
    // and no warning.
    try {
        return _check_typed_param_type(param_name, typed_text, expected_type);
    } catch (...) {
        logger.error(QStringLiteral("Can't verify entered value type"), true);
        return {};
    }
}

QString FormulaDialog::_check_typed_param_type(const QString& param_name, const QString& typed_text,
                                               const QString& expected_type) const
{
    if (typed_text.isEmpty() || expected_type.contains(QLatin1String("Any")))
        return {};
    QStringList accepted;
    QString provided;
    // The order of the tests decides. 20240131 would also fit the date form yyyyMMdd, but it is a
    // number first; what fits nothing else is Text.
    if (is_python_float(typed_text)) {
        // Only digits with an optional sign count as an integer, so 12 also fits Integer while
        // 12.0 is a Decimal.
        if (is_exact_integer(typed_text)) {
            accepted = QStringList{QStringLiteral("Integer"), QStringLiteral("Decimal")};
            provided = QStringLiteral("Integer");
        } else {
            accepted = QStringList{QStringLiteral("Decimal")};
            provided = QStringLiteral("Decimal");
        }
    } else if (typed_text.toLower() == QLatin1String("true") || typed_text.toLower() == QLatin1String("false")) {
        accepted = QStringList{QStringLiteral("Boolean"), QStringLiteral("Text")};
        provided = QStringLiteral("Boolean");
    } else if (is_date_time(typed_text)) {
        // A typed date also fits Text, because param_value_text writes it as a quoted text. A
        // datetime column does not get this allowance in _check_df_param_type.
        accepted = QStringList{QStringLiteral("DateTime"), QStringLiteral("Text")};
        provided = QStringLiteral("Date Time");
    } else {
        accepted = QStringList{QStringLiteral("Text")};
        provided = QStringLiteral("Text");
    }
    for (const QString& a : accepted)
        if (expected_type.contains(a))
            return {};
    return type_warning(param_name, expected_type, provided);
}

QString FormulaDialog::get_val_formatted(const CellValue& value) const
{
    // A missing value is shown as nothing at all. Numbers then follow the dialog's number format,
    // and other types use their default text form.
    if (lumivorexcore::is_na(value))
        return {};
    if (const double* d = std::get_if<double>(&value))
        return lvx_number_format_util.format_float(*d);
    if (const int64_t* i = std::get_if<int64_t>(&value))
        return lvx_number_format_util.format_int(*i);
    if (const uint64_t* u = std::get_if<uint64_t>(&value))
        return lvx_number_format_util.format_int(quint64(*u));
    return lumivorexcore::cell_text(value);
}

// --- function call builder -----------------------------------------------------

QString FormulaDialog::param_value_text(const QString& combo_val, const QStringList& arr_column)
{
    // Comes first, so a column that is named 2024 or true wins over the number or the boolean.
    if (arr_column.contains(combo_val))
        return FilterExprText::column_ref(combo_val);
    // Numbers as the formula language writes them: 12, -3.5, .5, 5., 1e3, +5.
    static const QRegularExpression number(
        QStringLiteral("\\A[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    // Allows repeated minus signs, so --5 stays bare. It knows no exponent: --1e3 fits neither
    // pattern and is quoted as text.
    static const QRegularExpression negated(QStringLiteral("\\A-+(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)\\z"));
    if (number.match(combo_val).hasMatch() || negated.match(combo_val).hasMatch())
        return combo_val;
    const QString lower = combo_val.toLower();
    if (lower == QLatin1String("true"))
        return QStringLiteral("True");
    if (lower == QLatin1String("false"))
        return QStringLiteral("False");
    if (combo_val.startsWith(QLatin1Char('\'')) || combo_val.startsWith(QLatin1Char('"'))) {
        // A complete quoted literal stays as typed; anything else is text.
        try {
            lumivorexcore::ExprLexer lexer(combo_val, {});
            const lumivorexcore::ExprToken t = lexer.next();
            // The token must reach the end of the text. 'a' + 'b' begins with a complete literal
            // but goes on after it, so the whole is quoted as one text.
            if (t.kind == lumivorexcore::ExprToken::Kind::String && t.end == combo_val.size())
                return combo_val;
        } catch (const lumivorexcore::ExprFailure&) {
        }
    }
    return FilterExprText::quote_text(combo_val);
}

// Returns the call, whether all required parameters are filled, and a proposed column name. If
// ROUND has the column price and 2 in its boxes, the result is ROUND(col[price], 2), true and
// ROUND_price_2. Without a picked function the call is empty, and callers test for that.
std::tuple<QString, bool, QString> FormulaDialog::build_function() const
{
    if (!current_lvx_function)
        return {QString(), false, QString()};
    // The prefix is left out of the proposed name only: UDF_TAX is still called as UDF_TAX, while
    // the column name begins with TAX.
    QString potential_formula_name = QString(current_lvx_function->name).remove(UDF_MARK);
    QString params;
    bool all_required_params_entered = true;
    const QString& mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    for (QComboBox* combo : arr_param_combo) {
        const QString combo_val = combo->currentText();
        // A required box showing its hint is missing, whether it was never
        // filled or was cleared: the hint is a placeholder (typing needs no
        // erasing), so both look the same to the user and mean the same.
        const bool param_missing = is_unset_param(combo_val) && combo->property("Param_Required").toBool();
        // A missing required parameter holds its place with its name between two marks, so the
        // user sees the gap and _on_ok can find it. An unset optional parameter is left out
        // together with its comma.
        if (param_missing)
            all_required_params_entered = false;
        else if (is_unset_param(combo_val))
            continue;
        if (!params.isEmpty())
            params += QStringLiteral(", ");
        if (param_missing) {
            params += mark + combo->property("Param_Name").toString() + mark;
            continue;
        }
        // These removals affect the proposed column name alone: "unit price" adds _unitprice to
        // it, while the call keeps the full text.
        QString name_part = combo_val;
        for (const QChar c : {QLatin1Char(' '), QLatin1Char('.'), QLatin1Char('"'), QLatin1Char('\''), QLatin1Char(':')})
            name_part.remove(c);
        potential_formula_name += QLatin1Char('_') + name_part;
        params += param_value_text(combo_val, arr_column);
    }
    return {current_lvx_function->name + QLatin1Char('(') + params + QLatin1Char(')'), all_required_params_entered,
            potential_formula_name};
}

void FormulaDialog::_on_add_function()
{
    const auto [function_code, all_required_params_entered, potential_formula_name] = build_function();
    // An incomplete call is added too. Its marks show the gaps, and _on_ok asks about them before
    // it accepts.
    Q_UNUSED(all_required_params_entered)
    if (function_code.isEmpty())
        return;
    const QString current_formula = ui->formulaTextEdit->toPlainText();
    QString name = potential_formula_name;
    if (current_formula.isEmpty()) {
        ui->formulaTextEdit->setPlainText(function_code);
    } else {
        // The proposal grows with the formula: ROUND_price followed by ABS_cost gives
        // ROUND_price_ABS_cost.
        name = ui->newColumnNameLineEdit->text() + QLatin1Char('_') + potential_formula_name;
        const QTextCursor cursor = ui->formulaTextEdit->textCursor();
        const int selection_start = cursor.selectionStart();
        const int selection_end = cursor.selectionEnd();
        const QString& mark = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
        const QString appended = current_formula + QStringLiteral(" + \n") + function_code;
        QString new_formula;
        // The cursor decides where the call goes. At the end it is appended, a selection is
        // replaced, and a cursor between two marks replaces the marked parameter together with its
        // marks. In other places the call is appended, so that it does not split the text.
        if (selection_start == current_formula.size()) {
            new_formula = appended;
        } else if (selection_start != selection_end) {
            new_formula = current_formula.left(selection_start) + function_code + current_formula.mid(selection_end);
        } else {
            // The search backwards starts one mark length before the cursor, so the mark it finds
            // lies wholly before it. Suppose the mark were ##: in F(##x##) with the cursor after
            // x, before is 2 and after is 5, and adding G(1) gives F(G(1)). The size test avoids a
            // negative start, which lastIndexOf would count from the end.
            const int before = selection_start >= mark.size()
                                   ? current_formula.lastIndexOf(mark, selection_start - mark.size())
                                   : -1;
            const int after = current_formula.indexOf(mark, selection_start);
            if (before > 0 && after > 0)
                new_formula = current_formula.left(before) + function_code + current_formula.mid(after + mark.size());
            else
                new_formula = appended;
        }
        // Setting the text moves the cursor to the start and starts the formula's row test. The
        // next call is thus appended unless the user places the cursor first.
        ui->formulaTextEdit->setPlainText(new_formula);
    }
    // A name that the user typed is never overwritten. A generated one is cut to the maximum
    // length, since it grows with each added call.
    if (!new_column_name_edited_by_user)
        ui->newColumnNameLineEdit->setText(name.left(AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME));
    ui->addFunctionGroupBox->hide();
    ui->searchLineEdit->setFocus();
}

void FormulaDialog::_on_new_column_name_edited() { new_column_name_edited_by_user = true; }

void FormulaDialog::_on_final_formula_text_changed() { _test_formula(); }

// --- live row tests ------------------------------------------------------------

std::optional<int64_t> FormulaDialog::read_row_number(const QString& text)
{
    // At most 18 digits are read, because every number of that length fits into 64 bits and the
    // conversion cannot overflow.
    static const QRegularExpression re(QStringLiteral("\\A\\s*([+-]?[0-9]{1,18})\\s*\\z"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toLongLong();
}

// Returns the row number or writes the reason into the result label. Only the form is checked, not
// the range: with 10 rows, 999 is still returned.
std::optional<int64_t> FormulaDialog::_test_row(QLineEdit* row_edit, QLabel* result_label) const
{
    const QString text = row_edit->text();
    const std::optional<int64_t> row = read_row_number(text);
    if (row)
        return row;
    // Rows count from 0, so 10 rows give "from 0 to 9". Without rows there is no range to name.
    const QString range = row_count > 0 ? QStringLiteral("a row number from 0 to %1").arg(row_count - 1)
                                        : QStringLiteral("a row number (the data has no rows)");
    result_label->setText(text.trimmed().isEmpty()
                              ? QStringLiteral("Enter %1").arg(range)
                              : QStringLiteral("'%1' is not a row number. Enter %2").arg(text, range));
    return std::nullopt;
}

void FormulaDialog::_on_test_function_checkbox_clicked()
{
    // isHidden tells whether the frame itself was hidden, whatever its parents do. Each click
    // flips it, so frame and check box have to start in step, the frame hidden and the box
    // unchecked.
    const bool on = ui->testFunctionDetailsFrame->isHidden();
    ui->testFunctionDetailsFrame->setVisible(on);
    ui->testFunctionResultLabel->setVisible(on);
    for (QLabel* label : arr_param_test_label)
        label->setVisible(on);
    if (on) {
        ui->testFunctionCheckBox->setText(QStringLiteral("Test using row #"));
        // Edits made while the test was off were not evaluated, so the result is brought up to
        // date now. The box is already checked when clicked arrives, so the test does not return
        // early.
        _test_function();
    } else {
        ui->testFunctionCheckBox->setText(QStringLiteral("Test"));
    }
}

void FormulaDialog::_on_test_formula_checkbox_clicked()
{
    const bool on = ui->testFormulaFrame->isHidden();
    ui->testFormulaFrame->setVisible(on);
    // Blanked both ways, so an old result does not show up when the frame is opened again.
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    if (on) {
        ui->testFormulaCheckBox->setText(QStringLiteral("Test using row #"));
        _test_formula();
    } else {
        ui->testFormulaCheckBox->setText(QStringLiteral("Test"));
    }
}

void FormulaDialog::_step_row(QLineEdit* row_edit, QLabel* result_label, int step)
{
    const std::optional<int64_t> row = _test_row(row_edit, result_label);
    if (!row)
        return;
    // The arrows stop at the first and the last row: with 10 rows, previous does nothing at 0 and
    // next does nothing at 9. A typed 12 can still be stepped back to 11.
    if (step < 0 && *row <= 0)
        return;
    if (step > 0 && *row + 1 >= row_count)
        return;
    // Setting the text fires textChanged, and the handler connected to it runs the test, so no
    // call is needed here.
    row_edit->setText(QString::number(*row + step));
}

void FormulaDialog::_on_test_function_row_no_edited()
{
    // Loops over a copy, because _handle_param_combo may add a row and so append to
    // arr_param_combo during the loop.
    const QList<QComboBox*> combos = arr_param_combo;
    for (QComboBox* combo : combos)
        _handle_param_combo(combo);
    // Needed for a function without parameters, for which the loop does nothing.
    _test_function();
}

void FormulaDialog::_on_test_formula_row_no_edited() { _test_formula(); }

void FormulaDialog::_test_function()
{
    if (!ui->testFunctionCheckBox->isChecked())
        return;
    // Appears in the message only when build_function itself throws, before there is a call to
    // show.
    QString function_code = QStringLiteral("NO_FUNC");
    // Comes before the returns below, so an earlier run is let go even when no new one follows and
    // the label is left to the newest test.
    function_test_run->drop();
    const std::optional<int64_t> row = _test_row(ui->testFunctionUsingRowLineEdit, ui->testFunctionResultLabel);
    if (!row)
        return;
    try {
        function_code = std::get<0>(build_function());
        if (function_code.isEmpty()) {
            ui->testFunctionResultLabel->setText(QString());
            return;
        }
        if (function_code.contains(UDF_MARK)) {
            // Must come before _run_row_test, which copies the list into the run.
            _add_used_udf_to_list(function_code);
            _run_row_test(function_test_run, ui->testFunctionResultLabel, function_code, *row,
                          function_code + QStringLiteral(" = "), function_code + QStringLiteral(" =\n "));
            return;
        }
        // Without a UDF the call is evaluated here in the GUI thread, and the result is there at
        // once.
        const CellValue value = dpc->instant_eval(function_code, df, *row, arr_used_udf, true);
        ui->testFunctionResultLabel->setText(function_code + QStringLiteral(" = ") + get_val_formatted(value));
    } catch (...) {
        ui->testFunctionResultLabel->setText(function_code + QStringLiteral(" =\n ")
                                             + type_and_message(std::current_exception()));
    }
}

void FormulaDialog::_test_formula()
{
    if (!ui->testFormulaCheckBox->isChecked())
        return;
    // As in _test_function, the earlier run is let go first, also when the formula has become
    // empty or the row number is unreadable.
    formula_test_run->drop();
    const QString formula_text = get_formula_text();
    // An emptied formula box clears the result instead of showing an error about an empty formula.
    if (formula_text.isEmpty()) {
        ui->testFormulaResultLabel->setText(QStringLiteral(" "));
        return;
    }
    const std::optional<int64_t> row = _test_row(ui->testFormulaUsingRowLineEdit, ui->testFormulaResultLabel);
    if (!row)
        return;
    try {
        if (formula_text.contains(UDF_MARK)) {
            // The code of the called UDFs must be in the list before the run copies it.
            _add_used_udf_to_list(formula_text);
            _run_row_test(formula_test_run, ui->testFormulaResultLabel, formula_text, *row, QStringLiteral(" = "),
                          QString());
            return;
        }
        const CellValue value = dpc->instant_eval(formula_text, df, *row, arr_used_udf, true);
        ui->testFormulaResultLabel->setText(QStringLiteral(" = %1").arg(get_val_formatted(value)));
    } catch (...) {
        ui->testFormulaResultLabel->setText(type_and_message(std::current_exception()));
    }
}

void FormulaDialog::_run_row_test(FormulaTestRun* run, QLabel* result_label, const QString& formula, int64_t row,
                                  const QString& value_prefix, const QString& error_prefix)
{
    // A UDF may run for long: the evaluation owns its copies of what it reads.
    auto value = std::make_shared<CellValue>();
    // The first function uses a DataPrepC of its own rather than the dialog's dpc and touches no
    // widget, so it can run off the GUI thread. The second sets a label and so belongs to the GUI
    // thread.
    run->start(
        [formula, frame = df, row, udfs = arr_used_udf, value]() {
            *value = DataPrepC().instant_eval(formula, frame, row, udfs, true);
        },
        [this, result_label, value, value_prefix, error_prefix](const std::exception_ptr& failure, int elapsed_secs) {
            if (!failure)
                result_label->setText(value_prefix + get_val_formatted(*value));
            else
                result_label->setText(error_prefix + test_failure_text(failure, elapsed_secs));
        });
}

// --- function search -------------------------------------------------------------

void FormulaDialog::_on_search_text_changed()
{
    const QString search_text = ui->searchLineEdit->text().toLower();
    // One or two letters would match too much. A text that short leaves the present selection as
    // it is.
    if (search_text.size() <= 2)
        return;
    const auto [c, f] = _find_closest_match_in_function_tree(search_text);
    QTreeWidget* tree = ui->functionsTreeWidget;
    if (c > -1 && f > -1) {
        QTreeWidgetItem* category = tree->invisibleRootItem()->child(c);
        QTreeWidgetItem* item = category->child(f);
        // Clearing and selecting both start the selection handler: the first hides the old
        // function's boxes, the second fills the grid for the match, so a hit can be used without
        // a click.
        tree->clearSelection();
        // The search has collapsed the categories it walked through, so the one with the match is
        // opened again.
        category->setExpanded(true);
        item->setSelected(true);
        tree->setCurrentItem(item);
        tree->scrollToItem(item);
    } else {
        tree->clearSelection();
    }
}

// Scores with TextUtil::fuzzy_search_multi_word itself: the dialog keeps no
// private copy of that comparison.
std::pair<int, int> FormulaDialog::_find_closest_match_in_function_tree(const QString& search_text)
{
    // Names and descriptions are ranked apart, because the end of the method weighs the two best
    // against each other.
    double best_name = 0.0;
    double best_description = 0.0;
    std::pair<int, int> name_pos{-1, -1};
    std::pair<int, int> description_pos{-1, -1};
    QTreeWidgetItem* root = ui->functionsTreeWidget->invisibleRootItem();
    for (int c = 0; c < root->childCount(); ++c) {
        QTreeWidgetItem* category = root->child(c);
        category->setExpanded(false);
        for (int f = 0; f < category->childCount(); ++f) {
            QTreeWidgetItem* item = category->child(f);
            const double name_score = TextUtil::fuzzy_search_multi_word(search_text, item->text(0).toLower());
            const double description_score = TextUtil::fuzzy_search_multi_word(search_text, item->text(1).toLower());
            // Only a better score replaces the best one, so of two equal matches the one higher up
            // in the tree stays.
            if (name_score > best_name) {
                best_name = name_score;
                name_pos = {c, f};
                // A practically exact name cannot be beaten, so the rest of the tree is not
                // searched.
                if (name_score > 0.99)
                    return name_pos;
            }
            if (description_score > best_description) {
                best_description = description_score;
                description_pos = {c, f};
            }
        }
    }
    // Below 0.6 on both sides nothing is similar enough, and the caller clears the selection.
    if (best_name < 0.6 && best_description < 0.6)
        return {-1, -1};
    // A name counts a fifth more than a description. A name at 0.7 beats a description at 0.8,
    // since 0.84 is larger, but loses to one at 0.9. One score of 0.6 or more is enough to get
    // here, so a name at 0.55 still wins over a description at 0.62.
    return best_name * 1.2 > best_description ? name_pos : description_pos;
}

// --- user-defined functions ---------------------------------------------------------

void FormulaDialog::_toggle_udf_editing_mode(bool udf_components_visible)
{
    ui->udfGroupBox->setVisible(udf_components_visible);
    ui->searchFrame->setVisible(!udf_components_visible);
    ui->functionsTreeWidget->setVisible(!udf_components_visible);
    if (udf_components_visible)
        ui->addFunctionGroupBox->hide();
    ui->finalFormulaGroupBox->setVisible(!udf_components_visible);
    ui->addUDFPushButton->setVisible(!udf_components_visible);
    if (udf_components_visible) {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
    }
    ui->okPushButton->setVisible(!udf_components_visible);
}

void FormulaDialog::_on_add_udf()
{
    udf_code_text_edit->setPlainText(UDF_TEMPLATE);
    // Makes _register_udf ask before it overwrites a stored UDF of the same name. In edit mode
    // overwriting is expected and the question is skipped.
    edit_udf_mode = false;
    _toggle_udf_editing_mode(true);
}

void FormulaDialog::_on_edit_udf()
{
    edit_udf_mode = true;
    QString udf_content;
    if (current_lvx_function) {
        // Looks through the UDFs alone, so a built-in function finds no code and the editor stays
        // closed.
        for (const LVXFunction& f : dpc->arr_udf) {
            if (f.category == current_lvx_function->category && f.name == current_lvx_function->name) {
                udf_content = DataPrepC::get_udf_code(f.name);
                break;
            }
        }
    }
    if (!udf_content.isEmpty()) {
        udf_code_text_edit->setPlainText(udf_content);
        _toggle_udf_editing_mode(true);
    }
}

void FormulaDialog::_on_delete_udf()
{
    if (!current_lvx_function)
        return;
    const QString name = current_lvx_function->name;
    // No is the default button, so pressing Enter by habit does not delete anything.
    if (notice_box->question(QStringLiteral("Are you sure that you want to delete the below User Defined "
                                            "Function?\n%1.")
                                 .arg(name),
                             QString(), QStringLiteral("Confirm deleting UDF"), QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::No) != QMessageBox::Yes)
        return;
    if (!DataPrepC::delete_udf(name)) {
        notice_box->information(
            QStringLiteral("Could not delete UDF %1(). \n\nPlease try to close and re-open formula dialog.").arg(name));
        return;
    }
    notice_box->information(QStringLiteral("UDF %1() has been deleted").arg(name));
    // The deleted UDF leaves the tree and can no longer be added.
    current_lvx_function.reset();
    // Rebuilding the tree deletes its items, and the selection handler must not run in the middle
    // of that. Since it stays silent, the function box and the two buttons are hidden by hand
    // below.
    ui->functionsTreeWidget->blockSignals(true);
    _populate_function_tree();
    ui->functionsTreeWidget->blockSignals(false);
    ui->addFunctionGroupBox->hide();
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    // The formula may still call the deleted UDF, so the result on show could be out of date.
    _test_formula();
}

void FormulaDialog::_on_register_or_update_udf()
{
    // One run of user code at a time; a running test's Stop is Test Run.
    if (udf_test_run->is_running())
        return;
    const QString udf_code = udf_code_text_edit->toPlainText();
    // Checked and run in the worker thread: top-level code may not end.
    auto udf_err = std::make_shared<QString>();
    udf_test_run->start(
        [udf_code, udf_err]() {
            *udf_err = DataPrepC::validate_udf(udf_code);
            // Code that was refused is not run. The refusal travels in udf_err and not as an
            // exception, so the second function has two kinds of failure to tell apart.
            if (udf_err->isEmpty())
                DataPrepC::run_in_user_namespace(udf_code);
        },
        [this, udf_code, udf_err](const std::exception_ptr& failure, int elapsed_secs) {
            // Tested first: a refused text has a message but no exception and would otherwise be
            // taken for a success and saved.
            if (!udf_err->isEmpty()) {
                ui->udfTestResultLabel->setText(QStringLiteral("Error: ") + *udf_err);
                return;
            }
            if (failure) {
                const PyTestOutcome outcome = PyTestOutcome::of(failure, elapsed_secs);
                // A stop says nothing about a line of the code, so its message is shown without a
                // search for a line to mark.
                if (is_stop(failure))
                    ui->udfTestResultLabel->setText(outcome.message);
                else
                    _highlight_error(udf_code, outcome.text());
                return;
            }
            // Reached only when the code was accepted and ran without an exception, so a UDF that
            // cannot even be loaded is not stored.
            _register_udf(udf_code);
        });
}

void FormulaDialog::_register_udf(const QString& udf_code)
{
    const QString udf_method_name = lumivorexcore::Step::get_method_name_in_code(udf_code);
    if (udf_method_name.isEmpty())
        return;
    // Formulas look their UDFs up in small letters. A UDF stored as udf_Tax would be searched for
    // as udf_tax and not found.
    if (udf_method_name.toLower() != udf_method_name) {
        ui->udfTestResultLabel->setText(QStringLiteral("UDF name must bu all small letters. E.g. ")
                                        + udf_method_name.toLower());
        return;
    }
    const QString existing_udf_code = DataPrepC::get_udf_code(udf_method_name);
    if (!edit_udf_mode && !existing_udf_code.isEmpty()) {
        if (notice_box->question(udf_method_name.toUpper() + QStringLiteral(" already exists.\nWould you like to "
                                                                            "overwrite?"),
                                 QString(), QStringLiteral("Overwrite UDF?"), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    DataPrepC::save_udf(udf_method_name, udf_code);
    notice_box->information(udf_method_name.toUpper() + QStringLiteral("() has been saved."), QString(),
                            QStringLiteral("UDF Saved"));
    // Puts the saved UDF into the tree and its name into the highlighter. The rebuilt tree has no
    // selection, so Edit and Delete have nothing to act on and are hidden.
    _populate_function_tree();
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    _toggle_udf_editing_mode(false);
}

// The editor's text is not saved, and the next Add or Edit replaces it.
void FormulaDialog::_on_ignore_udf() { _toggle_udf_editing_mode(false); }

void FormulaDialog::_on_run_udf()
{
    // While a test runs the button is its Stop.
    if (udf_test_run->is_running()) {
        udf_test_run->stop();
        return;
    }
    const QString udf_code = udf_code_text_edit->toPlainText();
    const QString test_code = ui->testUDFLineEdit->text();
    // Checked, run and called in the worker thread; how far it came tells
    // where a failure lies.
    struct Progress {
        QString udf_err;
        // Set once the definition has run. A failure while it is false comes from the UDF's own
        // code; while it is true, from the test line.
        bool code_ran = false;
        QString eval_result;
    };
    auto progress = std::make_shared<Progress>();
    udf_test_run->start(
        [udf_code, test_code, progress]() {
            progress->udf_err = DataPrepC::validate_udf(udf_code);
            if (!progress->udf_err.isEmpty())
                return;
            // Has to come before the test line, which calls a function that exists in the user
            // namespace only after this.
            DataPrepC::run_in_user_namespace(udf_code);
            progress->code_ran = true;
            if (!test_code.isEmpty())
                progress->eval_result = DataPrepC::eval_in_user_namespace(test_code);
        },
        [this, udf_code, test_code, progress](const std::exception_ptr& failure, int elapsed_secs) {
            const PyTestOutcome outcome = PyTestOutcome::of(failure, elapsed_secs);
            const bool stopped = is_stop(failure);
            // The order matters. A refused text raises no exception, so it is tested first. A stop
            // also arrives as an exception and would be shown as an error in the code if it came
            // later. Only a failure of the definition marks a line, because only then does the
            // line number refer to the editor's text.
            if (!progress->udf_err.isEmpty())
                ui->udfTestResultLabel->setText(QStringLiteral("Error: ") + progress->udf_err);
            else if (stopped)
                ui->udfTestResultLabel->setText(outcome.message);
            else if (failure && !progress->code_ran)
                _highlight_error(udf_code, outcome.text());
            else if (failure)
                ui->udfTestResultLabel->setText(QStringLiteral("Error in your test code: \n") + outcome.text());
            else if (test_code.isEmpty())
                ui->udfTestResultLabel->setText(
                    QStringLiteral("Error: Please enter the name of your udf and the parameters to test with. "
                                   "\nSuch as: udf_abc(123)"));
            else
                ui->udfTestResultLabel->setText(progress->eval_result);
        });
}

void FormulaDialog::_highlight_error(const QString& udf_code, const QString& err_details)
{
    ui->udfTestResultLabel->setText(err_details);
    const int line_txt_loc = err_details.indexOf(QLatin1String("line "));
    if (line_txt_loc < 0)
        return;
    const int number_start = line_txt_loc + 5;
    const int next_bracket_loc = err_details.indexOf(QLatin1Char(')'), number_start);
    if (next_bracket_loc < 0)
        return;
    bool ok = false;
    const int line_no = err_details.mid(number_start, next_bracket_loc - number_start).toInt(&ok);
    if (!ok)
        return;
    QTextDocument* doc = udf_code_text_edit->document();
    const QTextBlock begin_block = doc->findBlockByLineNumber(line_no - 1);
    if (!begin_block.isValid())
        return;
    QTextCursor cursor(doc);
    cursor.setPosition(begin_block.position());
    // The marked part ends one position before the next line starts, which leaves out the line
    // break. The last line has no next block and is marked to the end of the text.
    const QTextBlock next_line_block = doc->findBlockByLineNumber(line_no);
    if (next_line_block.isValid() && next_line_block.position() > 0)
        cursor.setPosition(next_line_block.position() - 1, QTextCursor::KeepAnchor);
    else
        cursor.setPosition(int(udf_code.size()), QTextCursor::KeepAnchor);
    // The cursor built above is a separate object; the selection shows only once the editor takes
    // it over.
    udf_code_text_edit->setTextCursor(cursor);
}
