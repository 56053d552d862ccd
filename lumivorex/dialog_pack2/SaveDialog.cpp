/*
 * Lets the user choose how a worksheet is saved, exported or has its steps applied to another
 * source, and hands the choice to the caller's OK handler. The operation list drives everything:
 * its row sets one of three mode flags, and the flags decide which widgets show and which
 * locations are listed. The handler reads the outcome back through the getters, which combine the
 * widgets' current state with the last Explore answers. For a location that is not a local file
 * the dialog hides, starts an Explore task tagged as input or output, and runs modally again once
 * the answer has been stored.
 */
#include "lumivorex/dialog_pack2/SaveDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/notice_box/ReplaceQuestion.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_contract/ExploreTask.h"
#include "lumivorex/ui/Ui_SaveDialog.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FileTransferManager.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFileInfo>
#include <QIntValidator>
#include <QPointer>

#include <limits>
#include <stdexcept>

using namespace lumivorexcore;

namespace {

// Shown in two situations where the worksheet has no webs_client: Apply Steps is chosen, or a
// listed location other than a local file is chosen.
const QString NOT_FOR_LOCAL_FILES =
    QStringLiteral("Selected destination is not supported for Local Files\nPlease upload data to a cloud node and try "
                   "again");
const QString APPLY_STEPS_SOURCE_NOTE =
    QStringLiteral("The steps are applied on the cloud node, which reads the source itself: files on this computer "
                   "are not offered. Upload them to the node first (Explore, Cloud Node Files, Upload).");
const QString NO_DATA_WARNING = QStringLiteral(
    "Warning: If you do not include any data and loose access to the current data sources, opening the worksheet "
    "later will result in an empty view with steps only. We recommended you to include at least some data.");

// Gives the kind stored with the current row, or nullopt when no row is current or the row carries
// no kind. The "Please select ..." row at index 0 has no user data, so it reads as "nothing
// chosen".
std::optional<LVXConn> combo_kind(const QComboBox* combo)
{
    if (combo->currentIndex() < 0)
        return std::nullopt;
    const QVariant data = combo->currentData(Qt::UserRole);
    if (!data.isValid() || data.userType() != qMetaTypeId<LVXConn>())
        return std::nullopt;
    return data.value<LVXConn>();
}

// The result is -1 for a kind that is not listed, for example LOCAL_FILE after the lists were
// filled without local files. Callers have to decide what that means for them.
int find_kind(const QComboBox* combo, LVXConn kind)
{
    return combo->findData(QVariant::fromValue(kind), Qt::UserRole);
}

// A stored Explore answer counts only for the kind the side's list shows.
ConnConfPtr stored_for_kind(const ConnConfPtr& stored, LVXConn kind)
{
    // Explore answers stay stored when the user moves the list to another kind. An S3 answer
    // followed by a switch to a different kind therefore gives null here instead of the outdated
    // location.
    return stored && stored->conn_type() == kind ? stored : nullptr;
}

// Dereferences its argument, so callers test the pointer first.
QString eng_type_text(const EngConfPtr& eng_conf) { return eng_conf->eng_type_text(); }

} // namespace

// ---------------------------------------------------------------------------
// Save modes

SaveMode save_mode_from_value(int value)
{
    // Turns an operation row into its mode. A value outside the listed modes, such as -1 for a
    // combo box with no selection, throws instead of falling back to a mode.
    for (SaveMode m : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS})
        if (int(m) == value)
            return m;
    throw std::invalid_argument(QStringLiteral("%1 is not a valid save mode").arg(value).toStdString());
}

// These names are also what save_mode_from_text matches against, so changing one changes the text
// that is recognised there.
QString save_mode_text(SaveMode save_mode)
{
    switch (save_mode) {
    case SaveMode::SAVE: return QStringLiteral("save");
    case SaveMode::SAVE_AS: return QStringLiteral("save_as");
    case SaveMode::EXPORT_DATA: return QStringLiteral("export_data");
    case SaveMode::APPLY_STEPS: return QStringLiteral("apply_steps");
    }
    // Reached only with a value outside the enumeration, for instance one made by a cast; the
    // empty text then stands for no mode.
    return QString();
}

// Reverses save_mode_text by comparing against its results, so the two cannot drift apart. The
// match is exact and case-sensitive: "save_as" gives SAVE_AS, while "Save_As" gives nullopt. A new
// mode has to be added to this list as well as to the switch.
std::optional<SaveMode> save_mode_from_text(const QString& text)
{
    for (SaveMode m : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS})
        if (save_mode_text(m) == text)
            return m;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Construction and defaults

SaveDialog::SaveDialog(QWidget* parent_, AppState* bench_state_, std::shared_ptr<WorksheetManager> wsm_,
                       int parent_tab_id_, const QString& tab_name_, SaveMode save_mode_, OkHandler on_dialog_ok_,
                       int64_t row_count_)
    : LVXDialog(parent_, bench_state_), ui(std::make_unique<Ui_SaveDialog>())
{
    ui->setupUi(this);
    wsm = std::move(wsm_);
    // Filled before the signals are connected below, so that filling the lists does not run those
    // handlers while the dialog's fields are still unset.
    _populate_combos();

    change_font_size(ui->input_data_label, std::nullopt, std::nullopt, true, std::nullopt, 75);
    change_font_size(ui->input_conn_summary_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, true);
    change_font_size(ui->output_data_label, std::nullopt, std::nullopt, true, std::nullopt, 75);
    change_font_size(ui->output_conn_summary_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, true);
    change_font_size(ui->cloud_node_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50, true);
    change_font_size(ui->warning_label, std::nullopt, std::nullopt, true, std::nullopt, 75);

    // These fields have to be set before the handlers below can run: changing the sampling choice,
    // which this constructor may do itself, reads row_count.
    parent_tab_id = parent_tab_id_;
    tab_name = tab_name_;
    on_dialog_ok = std::move(on_dialog_ok_);
    row_count = row_count_;

    // Only whole row counts can be typed.
    ui->include_data_rows_edit->setValidator(
        new QIntValidator(0, std::numeric_limits<int>::max(), ui->include_data_rows_edit));
    // Secrets go into a worksheet file only when the user asks for it.
    _ws_holds_secrets = wsm && wsm->holds_secrets();
    ui->save_secrets_check->setChecked(false);

    connect(ui->operation_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { _operation_changed(); });
    connect(ui->include_data_sampling_combo, &QComboBox::currentTextChanged, this,
            [this] { _include_data_sampling_combo_changed(); });
    connect(ui->show_advanced_options_check, &QCheckBox::clicked, this, [this] { _handle_widget_visibility(); });
    connect(ui->input_data_combo, &QComboBox::currentTextChanged, this, [this] { _input_data_combo_changed(); });
    connect(ui->output_data_combo, &QComboBox::currentTextChanged, this, [this] { _output_data_combo_changed(); });
    connect(ui->input_conn_browse_button, &QToolButton::clicked, this, [this] { _input_conn_browse_button_clicked(); });
    connect(ui->output_conn_browse_button, &QToolButton::clicked, this,
            [this] { _output_conn_browse_button_clicked(); });
    // OK accepts through _on_ok alone, which first checks the rows count.
    disconnect(ui->buttonBox, SIGNAL(accepted()), this, SLOT(accept()));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });

    ui->include_supporting_files_combo->hide();

    // A large worksheet starts out limited to its top rows, with the advanced options open so that
    // the limit is visible. Selecting "Include Top" already runs _include_data_changed, which
    // writes the same capped number.
    if (row_count > AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE) {
        ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Include Top"));
        ui->include_data_rows_edit->setText(QString::number(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE));
        // setChecked does not emit clicked, so this alone does not show the options. The mode
        // switch further down does, through _handle_widget_visibility.
        ui->show_advanced_options_check->setChecked(true);
    } else {
        ui->include_data_rows_edit->setText(QString::number(row_count));
    }

    // Runs the mode switch even when the wanted row is already current, which gives the flags and
    // the visibility their first values.
    _set_operation_combo_with_mode(save_mode_);
    // Has to follow the mode switch: selecting Local File as the destination there runs
    // _handle_conn_widgets, which clears the path edit and would wipe out the default path.
    _set_defaults(save_mode_);
}

// Defined here, where Ui_SaveDialog is a complete type, as the unique_ptr needs to delete it.
SaveDialog::~SaveDialog() = default;

// Returns the folder for default worksheet paths, creating it together with its parents when it
// does not exist yet.
QString SaveDialog::_get_app_path()
{
    const QString path = lumivorexcore::CoreDef::user_home();
    if (!QFileInfo::exists(path))
        QDir().mkpath(path);
    return path;
}

// Makes a tab name usable as a single file name. Separators, characters that Windows refuses and
// control characters each become an underscore, so "Q1/Q2: sales" turns into "Q1_Q2_ sales".
QString SaveDialog::_safe_file_name(const QString& name)
{
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name)
        out.append(refused.contains(c) || c.category() == QChar::Other_Control ? QLatin1Char('_') : c);
    // A leading dot would hide the file, and "." or ".." name folders.
    int dots = 0;
    while (dots < out.size() && out.at(dots) == QLatin1Char('.'))
        ++dots;
    // Each leading dot is replaced by one underscore, so the length stays the same: "..a" becomes
    // "__a", and ".." becomes "__". Dots further inside the name are kept.
    if (dots > 0)
        out.replace(0, dots, QString(dots, QLatin1Char('_')));
    out = out.trimmed();
    // An empty name, or one made of spaces, has nothing left after trimming and gets a fixed name,
    // so that the default path is not a bare ".ws".
    return out.isEmpty() ? QStringLiteral("worksheet") : out;
}

// Proposes a path for the two worksheet modes; the others start without one. With a tab named
// "Q1/Q2" the proposal is "Q1_Q2.ws" in the user's folder.
void SaveDialog::_set_defaults(SaveMode save_mode_arg)
{
    if (save_mode_arg != SaveMode::SAVE && save_mode_arg != SaveMode::SAVE_AS)
        return;
    // The name is cleaned before it is joined, because QDir::filePath returns an absolute name
    // unchanged and a separator would lead into another folder.
    const QString path = QDir(_get_app_path()).filePath(_safe_file_name(tab_name) + QStringLiteral(".ws"));
    ui->output_conn_edit->setText(path);
}

// ---------------------------------------------------------------------------
// Operation list and result

void SaveDialog::_populate_combos()
{
    _populate_input_output_combos();
    _populate_operation_combo();
}

void SaveDialog::_populate_operation_combo()
{
    // The order matters: _set_operation_combo_with_mode uses the mode's number as a row index, and
    // _operation_changed turns the row index back into a mode. A mode added or moved here must
    // keep its row equal to its enumeration value.
    for (SaveMode m : {SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS})
        ui->operation_combo->addItem(_get_save_mode_combo_text(m), int(m));
}

QString SaveDialog::_get_save_mode_combo_text(SaveMode save_mode_arg)
{
    // _start_explore finds the export row by searching for the text "Export Data". If that label
    // changes here alone, the search gives -1 and the operation switch throws.
    switch (save_mode_arg) {
    case SaveMode::SAVE: return QStringLiteral("Save Worksheet");
    case SaveMode::SAVE_AS: return QStringLiteral("Save Worksheet As");
    case SaveMode::EXPORT_DATA: return QStringLiteral("Export Data");
    case SaveMode::APPLY_STEPS: return QStringLiteral("Apply Steps to another Data Source");
    }
    return QString();
}

void SaveDialog::_set_operation_combo_with_mode(SaveMode save_mode_arg)
{
    // A combo box signals only a real change of index, and filling the list has already made row 0
    // current. Opening the dialog in that row's mode would send no signal, hence the direct call,
    // without which no mode flag would be set.
    const int index = int(save_mode_arg);
    if (ui->operation_combo->currentIndex() != index)
        ui->operation_combo->setCurrentIndex(index); // runs the switch
    else
        _operation_changed();
}

// Null means that no usable source has been chosen: the placeholder row is current, the local path
// is empty, or the stored Explore answer is missing or of another kind. A local path is read from
// the edit on every call, so later typing counts.
ConnConfPtr SaveDialog::input_conn_conf() const
{
    const std::optional<LVXConn> kind = combo_kind(ui->input_data_combo);
    if (!kind)
        return nullptr;
    if (*kind == LVXConn::LOCAL_FILE) {
        const QString path = lumivorexcore::FilePathUtil::expand_home(ui->input_conn_edit->text());
        return path.isEmpty() ? nullptr : std::make_shared<LocalFileConnConf>(path);
    }
    return stored_for_kind(_input_conn_conf, *kind);
}

bool SaveDialog::_output_is_local_file() const
{
    // No chosen kind counts as a local file because the save modes hide the destination list and
    // take the path from the edit alone. In the other modes the path is empty while the
    // placeholder is current, so output_conn_conf still gives null.
    const std::optional<LVXConn> kind = combo_kind(ui->output_data_combo);
    return !kind || *kind == LVXConn::LOCAL_FILE;
}

// Surrounding spaces are ignored, so " 250 " gives 250, and 0 is a valid count. Empty text, text
// that is not a number and negative numbers give nullopt, which _on_ok reports to the user.
std::optional<int64_t> SaveDialog::_rows_value() const
{
    bool ok = false;
    const qlonglong rows = ui->include_data_rows_edit->text().trimmed().toLongLong(&ok);
    if (!ok || rows < 0)
        return std::nullopt;
    return int64_t(rows);
}

ConnConfPtr SaveDialog::output_conn_conf() const
{
    // Dereferencing the kind is sound in this branch: _output_is_local_file answers false only
    // when a kind is chosen.
    if (!_output_is_local_file())
        return stored_for_kind(_output_conn_conf, *combo_kind(ui->output_data_combo));
    const QString path = lumivorexcore::FilePathUtil::expand_home(ui->output_conn_edit->text());
    if (path.isEmpty())
        return nullptr;
    // The included-data choice is a worksheet file's; an export, whose
    // choice is not shown, writes every row.
    if (!save_mode)
        return std::make_shared<LocalFileConnConf>(path, QStringLiteral("ALL"), row_count);
    const std::optional<int64_t> rows = _rows_value();
    // _on_ok makes the same check before it calls the handler, so the throw concerns callers that
    // read the destination at another time.
    if (!rows)
        throw std::invalid_argument(
            QStringLiteral("The number of rows to include is not a whole number: %1")
                .arg(ui->include_data_rows_edit->text())
                .toStdString());
    return std::make_shared<LocalFileConnConf>(path, _get_include_data_sampling_combo_value(), *rows);
}

// The check box keeps its state when the user moves to another operation and the box is hidden.
// Testing save_mode as well stops a tick made earlier from counting for an export.
bool SaveDialog::save_secrets() const
{
    return save_mode && _ws_holds_secrets && ui->save_secrets_check->isChecked();
}

// Checks first, then closes, then hands over. Each failed check returns before accept(), which
// leaves the dialog open with its entries so that the user can correct them.
void SaveDialog::_on_ok()
{
    if (save_mode && _output_is_local_file() && !_rows_value()) {
        notice_box->error(QStringLiteral("Please enter the number of rows to include as a whole number"), QString(),
                          QString(), true);
        return;
    }
    if (export_data_mode && _output_is_local_file() && !_settle_existing_output())
        return;
    // accept() hides the dialog but leaves its widgets in place, so the handler can still read the
    // paths and choices through the getters.
    accept();
    if (on_dialog_ok)
        on_dialog_ok(*this);
}

// Answers whether OK may go on. Skipping gives false, and the dialog stays open for another
// choice.
bool SaveDialog::_settle_existing_output()
{
    const QString path = lumivorexcore::FilePathUtil::expand_home(ui->output_conn_edit->text());
    // Nothing needs asking when the path is empty, is new, or names a folder, for which isFile is
    // false.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return true;
    const QFileInfo file(path);
    switch (ask_replace(this, QDir::toNativeSeparators(file.absolutePath()), file.fileName(),
                        QStringLiteral("the exported data"))) {
    case ReplaceAnswer::REPLACE:
        return true;
    case ReplaceAnswer::KEEP_BOTH: {
        // The test accepts any existing entry as taken, so a folder that bears the candidate name
        // is passed over as well.
        const QString beside =
            lumivorexcore::free_path_beside(path, [](const QString& p) { return QFileInfo::exists(p); });
        // The new path has to go into the edit, because output_conn_conf reads the destination
        // from there when the handler asks for it.
        ui->output_conn_edit->setText(beside);
        ui->output_conn_summary_label->setText(beside);
        return true;
    }
    case ReplaceAnswer::SKIP:
        break;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Operation switch, visibility and included data

void SaveDialog::_operation_changed()
{
    const SaveMode mode = save_mode_from_value(ui->operation_combo->currentIndex());
    // The mode is applied before the notice below, so the dialog already shows Apply Steps, with
    // its note about sources, when the message appears.
    _update_mode(mode);
    // Only a choice made in the shown dialog is answered here: the command
    // that opens the dialog in this mode has already said that a node is
    // needed, and a box before the dialog shows would stand alone at the
    // screen's corner.
    if (mode == SaveMode::APPLY_STEPS && !(wsm && wsm->webs_client()) && isVisible())
        notice_box->error(NOT_FOR_LOCAL_FILES, QString(), QString(), true);
}

// Clears the three flags and sets one, so that exactly one mode is active afterwards. Saving and
// saving under another name behave alike in this dialog. Export and Apply Steps refill the
// location lists, since they differ in whether local files are offered.
void SaveDialog::_update_mode(SaveMode mode)
{
    save_mode = false;
    export_data_mode = false;
    apply_steps_mode = false;
    switch (mode) {
    case SaveMode::SAVE:
    case SaveMode::SAVE_AS:
        save_mode = true;
        setWindowTitle(QStringLiteral("Save Worksheet"));
        break;
    case SaveMode::EXPORT_DATA:
        export_data_mode = true;
        setWindowTitle(QStringLiteral("Export Data"));
        _populate_input_output_combos(true);
        break;
    case SaveMode::APPLY_STEPS:
        apply_steps_mode = true;
        setWindowTitle(QStringLiteral("Apply Steps"));
        _populate_input_output_combos(false);
        break;
    default:
        throw std::invalid_argument(QStringLiteral("Unknown mode %1").arg(int(mode)).toStdString());
    }
    // The node reads the source itself, so files on this computer are not
    // offered as one; the label says so until a source is chosen.
    ui->cloud_node_label->setText(apply_steps_mode ? APPLY_STEPS_SOURCE_NOTE : QString());
    // Comes before the list selections below, because it hides the path widgets outside the save
    // modes. In an export without a webs_client, selecting Local File afterwards runs
    // _handle_conn_widgets, which shows the path edit and its button again; in the reverse order
    // they would end up hidden.
    _handle_widget_visibility();
    ui->input_data_combo->setCurrentIndex(0);
    // Without a webs_client a local file is the one destination that can be used, so it is
    // preselected. Apply Steps does not list local files, and there the placeholder stays current.
    if (!(wsm && wsm->webs_client()))
        _set_combo_selected_data(ui->output_data_combo, LVXConn::LOCAL_FILE);
    else
        ui->output_data_combo->setCurrentIndex(0);
}

// Sets the starting visibility for the active mode. The summary labels and the input path widgets
// start hidden whatever the mode is; _handle_conn_widgets shows the ones that fit a location once
// it is chosen.
void SaveDialog::_handle_widget_visibility()
{
    const bool advanced = ui->show_advanced_options_check->isChecked();
    ui->show_advanced_options_check->setVisible(save_mode);
    ui->include_data_frame->setVisible(save_mode && advanced);
    ui->output_conn_edit->setVisible(save_mode);
    ui->output_conn_browse_button->setVisible(save_mode);
    ui->input_data_label->setVisible(apply_steps_mode);
    ui->input_data_combo->setVisible(apply_steps_mode);
    ui->cloud_node_label->setVisible(apply_steps_mode);
    ui->input_conn_summary_label->setVisible(false);
    ui->input_conn_edit->setVisible(false);
    ui->input_conn_browse_button->setVisible(false);
    ui->output_data_label->setVisible(export_data_mode || apply_steps_mode);
    ui->output_data_combo->setVisible(export_data_mode || apply_steps_mode);
    ui->output_conn_summary_label->setVisible(false);
    // Offered only where a worksheet file would carry secrets.
    ui->save_secrets_check->setVisible(save_mode && _ws_holds_secrets);
    ui->warning_label->setVisible(false);
    adjustSize();
}

// There is a single warning label, so a later text replaces an earlier one. The dialog is resized
// because the label takes up room only while it is visible.
void SaveDialog::_display_warning(const QString& warning)
{
    ui->warning_label->setText(warning);
    ui->warning_label->setVisible(true);
    adjustSize();
}

void SaveDialog::_hide_warning()
{
    ui->warning_label->setVisible(false);
    adjustSize();
}

void SaveDialog::_include_data_sampling_combo_changed() { _include_data_changed(); }

QString SaveDialog::_get_include_data_sampling_combo_value() const
{
    // The choice is recognised by the start of its text, in any letter case, so the entries in the
    // form have to keep these beginnings.
    const QString text = ui->include_data_sampling_combo->currentText().toLower();
    if (text.startsWith(QLatin1String("include all")))
        return QStringLiteral("ALL");
    if (text.startsWith(QLatin1String("include top")))
        return QStringLiteral("TOP");
    if (text.startsWith(QLatin1String("include bottom")))
        return QStringLiteral("BOTTOM");
    // The "Do not ..." choice also ends here. It travels as "ALL" with a count of 0, which
    // _include_data_changed has written into the rows edit.
    return QStringLiteral("ALL");
}

// Overwrites a typed row count whenever the sampling choice changes. If the recommended limit were
// 1000, a worksheet of 5000 rows would get 5000 for all rows and 1000 for the top or bottom ones,
// while one of 300 rows would get 300 in each case.
void SaveDialog::_include_data_changed()
{
    const QString text = ui->include_data_sampling_combo->currentText().toLower();
    const bool no_data = text.startsWith(QLatin1String("do not"));
    const bool all_rows = text.startsWith(QLatin1String("include all"));
    // Held as int64_t because std::min needs two arguments of the same type.
    const int64_t max_rows = AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE;
    ui->include_data_rows_edit->setText(QString::number(all_rows ? row_count : std::min(row_count, max_rows)));
    ui->include_data_rows_edit->setVisible(!no_data);
    ui->include_data_rows_label->setVisible(!no_data);
    if (no_data) {
        _display_warning(NO_DATA_WARNING);
        // The hidden edit still has to hold a whole number, since _on_ok and output_conn_conf read
        // it in the save modes.
        ui->include_data_rows_edit->setText(QStringLiteral("0"));
    } else {
        _hide_warning();
    }
}

// ---------------------------------------------------------------------------
// Data-source lists

void SaveDialog::_populate_input_output_combos(bool include_local_file)
{
    // Once the handlers are connected, clearing and refilling also runs them. They then find no
    // chosen kind, so typed paths are cleared and the location widgets hidden.
    ui->input_data_combo->clear();
    ui->input_data_combo->addItem(QString());
    ui->input_data_combo->setItemText(0, QStringLiteral("Please select source"));
    ui->output_data_combo->clear();
    ui->output_data_combo->addItem(QString());
    ui->output_data_combo->setItemText(0, QStringLiteral("Please select destination"));
    for (LVXConn kind : enum_members<LVXConn>()) {
        // Data held in memory is not a place the user could pick, so neither list offers it.
        if (kind == LVXConn::IN_MEMORY)
            continue;
        if (kind == LVXConn::LOCAL_FILE && !include_local_file)
            continue;
        QIcon icon;
        icon.addFile(LVXConnIcons::get_icon_path(kind), QSize(), QIcon::Normal, QIcon::Off);
        const QString name = LVXConnNames::get_name(kind);
        ui->input_data_combo->addItem(icon, name, QVariant::fromValue(kind));
        ui->output_data_combo->addItem(icon, name, QVariant::fromValue(kind));
    }
}

// Leaves the selection as it is when the kind is not listed, unlike _update_data_combo, which then
// selects nothing.
void SaveDialog::_set_combo_selected_data(QComboBox* data_combo, LVXConn conn_type_to_select)
{
    const int index = find_kind(data_combo, conn_type_to_select);
    if (index >= 0)
        data_combo->setCurrentIndex(index);
}

// An index of -1 for an unlisted kind clears the selection, and combo_kind then reads it as no
// choice. When the kind is already current nothing happens, so the path and summary belonging to
// it are kept.
void SaveDialog::_update_data_combo(QComboBox* data_combo, LVXConn conn_type)
{
    const std::optional<LVXConn> current = combo_kind(data_combo);
    if (current && *current == conn_type)
        return;
    data_combo->setCurrentIndex(find_kind(data_combo, conn_type));
}

void SaveDialog::_input_data_combo_changed()
{
    _handle_conn_widgets(true, ui->input_data_combo, ui->input_conn_summary_label, ui->input_conn_edit,
                         ui->input_conn_browse_button);
}

void SaveDialog::_output_data_combo_changed()
{
    _handle_conn_widgets(false, ui->output_data_combo, ui->output_conn_summary_label, ui->output_conn_edit,
                         ui->output_conn_browse_button);
}

// Resets one side's widgets and then shows those for the chosen kind: a path edit for a local
// file, a summary label for other locations, and the browse button for both. Choosing another
// location also opens Explore at once, without waiting for the button.
void SaveDialog::_handle_conn_widgets(bool is_input, QComboBox* data_combo, QLabel* conn_summary_label,
                                      QLineEdit* conn_edit, QToolButton* conn_browse_button)
{
    conn_summary_label->setVisible(false);
    conn_summary_label->setText(QStringLiteral("Please click ... to select"));
    conn_edit->setVisible(false);
    conn_edit->setPlaceholderText(QStringLiteral("Please type path or click ... to select"));
    // A path typed for the previous kind must not carry over. Code that selects a kind and fills
    // in a path therefore has to select first.
    conn_edit->clear();
    conn_browse_button->setVisible(false);
    const std::optional<LVXConn> kind = combo_kind(data_combo);
    if (!kind)
        return;
    conn_browse_button->setVisible(true);
    if (*kind == LVXConn::LOCAL_FILE) {
        conn_edit->setVisible(true);
        return;
    }
    conn_summary_label->setVisible(true);
    // Set while _explore_task_complete moves the list to the kind of an answer. Without this test,
    // showing the answer would start another Explore task.
    if (_moving_to_answer)
        return;
    if (!(wsm && wsm->webs_client())) {
        notice_box->error(NOT_FOR_LOCAL_FILES, QString(), QString(), true);
        return;
    }
    _start_explore(is_input, *kind);
}

// ---------------------------------------------------------------------------
// Location choice

void SaveDialog::_input_conn_browse_button_clicked() { _conn_browse_button_clicked(true, ui->input_data_combo); }

void SaveDialog::_output_conn_browse_button_clicked() { _conn_browse_button_clicked(false, ui->output_data_combo); }

void SaveDialog::_conn_browse_button_clicked(bool is_input, QComboBox* data_combo)
{
    // The destination list is hidden in the save modes, so its kind is left out and the file
    // dialog opens. In the other modes the chosen kind decides between the file dialog and
    // Explore.
    _start_explore(is_input, save_mode ? std::nullopt : combo_kind(data_combo));
}

std::optional<QString> SaveDialog::_show_local_file_dialog()
{
    // An export asks about a file already there itself, on OK.
    // An export writes data: its types alone are offered.
    const QString data_types = QStringLiteral(
        "Comma Separated (*.csv);; Excel (*.xlsx);; Parquet (*.parquet);; JavaScript Object Notation (*.json);;");
    const QString name = FileDialogs::get_save_file_name(
        this, QStringLiteral("Save File"), bench_state ? bench_state->last_used_folder : QString(),
        export_data_mode ? data_types : QStringLiteral("Lumivorex AI Worksheet (*.ws);; ") + data_types, nullptr,
        export_data_mode ? QFileDialog::DontConfirmOverwrite : QFileDialog::Options());
    if (name.isEmpty())
        return std::nullopt;
    // The folder is remembered after a real choice only; cancelling returns above and leaves the
    // earlier one in place.
    if (bench_state)
        bench_state->last_used_folder = QFileInfo(name).path();
    return name;
}

// Takes one of two routes. A local file, or no given kind, is settled here with a file dialog.
// Other kinds go to the Explore tab, and their answer arrives later in _explore_task_complete.
void SaveDialog::_start_explore(bool is_input, std::optional<LVXConn> conn_type)
{
    QLabel* summary_label = is_input ? ui->input_conn_summary_label : ui->output_conn_summary_label;
    QLineEdit* conn_edit = is_input ? ui->input_conn_edit : ui->output_conn_edit;

    if (!conn_type || *conn_type == LVXConn::LOCAL_FILE) {
        const std::optional<QString> name = _show_local_file_dialog();
        if (!name)
            return;
        // Tested before the operation changes, since switching to Export Data clears save_mode
        // while the checks below still have to run for this choice. Picking "sales.csv" while
        // saving, for example, moves the dialog to Export Data and selects Local File as the
        // destination.
        if (save_mode) {
            if (!name->endsWith(QLatin1String(".ws")))
                ui->operation_combo->setCurrentIndex(ui->operation_combo->findText(QStringLiteral("Export Data")));
            if (name->endsWith(QLatin1String(".parquet"))) {
                notice_box->error(QStringLiteral("Parquet files need to be processed on a cloud node. \nPlease "
                                                 "select a cloud file as data destination"),
                                  QString(), QStringLiteral("Cloud node needed"), true);
                return;
            }
            if (name->endsWith(QLatin1String(".csv")) || name->endsWith(QLatin1String(".xlsx")) ||
                name->endsWith(QLatin1String(".json")))
                _update_data_combo(ui->output_data_combo, LVXConn::LOCAL_FILE);
        }
        // Written last, because the operation switch and the change of destination above both
        // reset the path edit and the summary.
        summary_label->setText(*name);
        conn_edit->setText(*name);
        return;
    }

    SignalRegistry* hub = bench_state ? bench_state->signals_.get() : nullptr;
    if (!hub || !hub->has_explore_task_receiver()) {
        // Nobody would answer: hiding would lose the dialog.
        notice_box->error(QStringLiteral("The Explore tab is not available to select this location"), QString(),
                          QString(), true);
        return;
    }
    // The task keeps the handler and may answer after the dialog is gone, for instance when its
    // tab was closed. The guarded pointer turns such an answer into a no-op.
    QPointer<SaveDialog> self(this);
    auto handler = [self](const ExploreTaskPtr& task, const ExploreResultPtr& result) {
        if (self)
            self->_explore_task_complete(task, result);
    };
    // The last argument is the tag by which _explore_task_complete tells which side the answer
    // belongs to; another text would make it throw.
    auto task = std::make_shared<ExploreTask>(
        ExploreMode::SAVE, parent_tab_id, handler, std::nullopt, std::nullopt, std::nullopt, conn_type,
        is_input ? QStringLiteral("Select input") : QStringLiteral("Select output"),
        is_input ? QStringLiteral("Select input data") : QStringLiteral("Select output destination"),
        is_input ? QStringLiteral("input") : QStringLiteral("output"));
    // Must be set before hide(): when that ends a run started by _explore_task_complete, the code
    // after exec() reads this flag to decide whether the dialog may be deleted.
    _awaiting_explore = true;
    hub->on_start_explore_task(task);
    // Starting the task runs code outside the dialog, so its existence is checked again before it
    // is touched.
    if (self)
        hide(); // ends the modal run; the answer shows the dialog again
}

// Takes over an Explore answer and shows the dialog again. A cancelled or missing result skips the
// update, so the dialog returns with its earlier choices.
void SaveDialog::_explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result)
{
    QPointer<SaveDialog> self(this);
    // Cleared before the new modal run, so that after exec() a true value can only come from a
    // further task started during that run.
    _awaiting_explore = false;
    if (bench_state && bench_state->signals_)
        bench_state->signals_->on_display_tab(parent_tab_id);
    if (!self)
        return; // closed with its tab meanwhile
    if (explore_result && !explore_result->cancelled) {
        const QString tag = explore_task ? explore_task->tag : QString();
        bool is_input;
        if (tag == QLatin1String("input"))
            is_input = true;
        else if (tag == QLatin1String("output"))
            is_input = false;
        else
            throw LVXException(QStringLiteral("Unknown explore task tag ") + tag);

        const ConnConfPtr conn_conf = explore_result->conn_conf;
        (is_input ? _input_conn_conf : _output_conn_conf) = conn_conf;
        (is_input ? input_node : output_node) = explore_result->node;
        (is_input ? input_eng_conf : output_eng_conf) = explore_result->eng_conf;

        if (conn_conf) {
            // Moving the list resets this side's summary and path edit, so it happens before the
            // texts are written below. The flag is lowered right after, because later changes by
            // the user should open Explore again.
            _moving_to_answer = true;
            _update_data_combo(is_input ? ui->input_data_combo : ui->output_data_combo, conn_conf->conn_type());
            _moving_to_answer = false;
            (is_input ? ui->input_conn_summary_label : ui->output_conn_summary_label)
                ->setText(is_input ? conn_conf->friendly_desc() : conn_conf->friendly_long_desc());
            (is_input ? ui->input_conn_edit : ui->output_conn_edit)->setText(conn_conf->friendly_desc());
        }
        // Replaces the Apply Steps note once both the node and the engine of the source are known.
        // The source's pair is named because it, and not the destination's, does the work.
        if (input_node && input_eng_conf)
            ui->cloud_node_label->setText(input_node->short_desc + QStringLiteral(" Cloud Node and ") +
                                          eng_type_text(input_eng_conf) +
                                          QStringLiteral(" engine will be used to apply steps."));
        if (input_node && output_node && input_node->instance_id != output_node->instance_id)
            _display_warning(QStringLiteral("Warning: Data source and destination Cloud Nodes are different. "
                                            "\nSource: ") +
                             input_node->short_desc + QStringLiteral(" (will be used)\nDestination: ") +
                             output_node->short_desc + QStringLiteral(" (will be ignored)"));
        // Compares the configurations themselves rather than the pointers, since the two sides'
        // answers may hold equal settings in separate objects.
        if (input_eng_conf && output_eng_conf && *input_eng_conf != *output_eng_conf)
            _display_warning(QStringLiteral("Warning: Data processing engines are different. \nSource: ") +
                             eng_type_text(input_eng_conf) + QStringLiteral(" (will be used)\nDestination: ") +
                             eng_type_text(output_eng_conf) + QStringLiteral(" (will be ignored)"));
    }
    adjustSize();
    // Blocks until the dialog closes or hides again. If the user picks a source, returns, and then
    // browses for a destination, this run ends with the flag set and the dialog survives; the
    // second answer enters this method anew.
    exec();
    // The run ended for good (OK, Cancel, closed) unless another task is out.
    if (self && !_awaiting_explore)
        deleteLater();
}
