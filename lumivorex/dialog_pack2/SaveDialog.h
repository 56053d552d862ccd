#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class Ui_SaveDialog;

namespace lumivorexcore {
class WorksheetManager;
}

// The four operations of the save dialog; a member's value is its entry's
// index in the dialog's operation list.
enum class SaveMode {
    SAVE = 0,
    SAVE_AS = 1,
    EXPORT_DATA = 2,
    APPLY_STEPS = 3,
};

// The member whose value is `value`; throws std::invalid_argument
// "<value> is not a valid save mode" for any other value.
SaveMode save_mode_from_value(int value);
// The text form in which tabs receive a save mode: "save", "save_as",
// "export_data", "apply_steps".
QString save_mode_text(SaveMode save_mode);
// The member of a text form; none for any other text.
std::optional<SaveMode> save_mode_from_text(const QString& text);

// One dialog behind the worksheet's four save commands: save the worksheet to
// a ".ws" file (save, save as), export its data, or apply its steps to another
// data source. The user picks the operation, the destination and, to apply
// steps, the source: a local file through a save-file dialog, any other kind
// through the Explore tab (an explore task sent through the signal hub; the
// dialog hides until the tab manager calls back with the answer, then shows
// itself modally again).
//
// OK accepts the dialog and hands it to `on_dialog_ok`, which reads the result
// (output_conn_conf first, then the mode flags, input_conn_conf,
// input_eng_conf, save_secrets()). The dialog refuses at once what the
// worksheet could not do (a kind that needs a cloud node on a worksheet
// without one, a local parquet file in a save, a rows count that is not a
// whole number) and otherwise leaves judging the result to its caller.
//
// Lifetime: the caller runs it modally. While an explore task is out
// (awaiting_explore()) the dialog is hidden and must stay alive; the answer's
// modal run deletes it (deleteLater) once it ends without another task. The
// worksheet closes and deletes a waiting dialog when its tab closes; an answer
// that arrives after that finds no dialog and does nothing. GUI thread only.
class SaveDialog : public LVXDialog {
    Q_OBJECT

public:
    using OkHandler = std::function<void(SaveDialog&)>;

    SaveDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
               int parent_tab_id, const QString& tab_name, SaveMode save_mode, OkHandler on_dialog_ok,
               int64_t row_count);
    ~SaveDialog() override;

    // The input source: null on the prompt entry; a new local-file
    // configuration for the typed path; otherwise the Explore tab's last
    // answer for the input when it is of the kind shown.
    lumivorexcore::ConnConfPtr input_conn_conf() const;
    // The destination: for the prompt or the local-file entry a new
    // local-file configuration for the typed path (with the included-data
    // choice in the save operations, every row otherwise); otherwise the
    // Explore tab's last answer for the output when it is of the kind shown.
    // Throws std::invalid_argument for a rows text that is not a whole number.
    lumivorexcore::ConnConfPtr output_conn_conf() const;
    // True when the user chose to write the worksheet's secrets (passwords,
    // keys) into the worksheet file; offered only in the save operations of
    // a worksheet whose steps hold secrets.
    bool save_secrets() const;
    // An explore task is out: the dialog is hidden and waits for its answer.
    bool awaiting_explore() const { return _awaiting_explore; }

    std::unique_ptr<Ui_SaveDialog> ui;
    std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    int parent_tab_id = -1;
    QString tab_name;
    OkHandler on_dialog_ok;
    int64_t row_count = 0;

    // Result: exactly one flag is true after each operation switch.
    bool save_mode = false;
    bool export_data_mode = false;
    bool apply_steps_mode = false;

    // The Explore tab's last completed answer for each side.
    lumivorexcore::ConnConfPtr _input_conn_conf;
    lumivorexcore::CloudNodePtr input_node;
    lumivorexcore::EngConfPtr input_eng_conf;
    lumivorexcore::ConnConfPtr _output_conn_conf;
    lumivorexcore::CloudNodePtr output_node;
    lumivorexcore::EngConfPtr output_eng_conf;

    // The folder "lumivorex" in the user's home folder, created when missing.
    static QString _get_app_path();
    // `name` as a file name that stays inside its folder: separators,
    // characters that file systems refuse and leading dots are replaced; an
    // empty result becomes "worksheet".
    static QString _safe_file_name(const QString& name);
    static QString _get_save_mode_combo_text(SaveMode save_mode);
    // Makes the entry carrying `conn_type_to_select` current; no such entry
    // changes nothing.
    static void _set_combo_selected_data(QComboBox* data_combo, lumivorexcore::LVXConn conn_type_to_select);
    // Makes the entry carrying `conn_type` current unless it already is; no
    // such entry leaves the list without a current entry.
    static void _update_data_combo(QComboBox* data_combo, lumivorexcore::LVXConn conn_type);

    void _set_operation_combo_with_mode(SaveMode save_mode);
    void _set_defaults(SaveMode save_mode);
    // Throws std::invalid_argument "Unknown mode <n>" for a value outside the
    // four members.
    void _update_mode(SaveMode save_mode);
    void _include_data_sampling_combo_changed();
    void _handle_widget_visibility();
    void _operation_changed();
    void _display_warning(const QString& warning);
    void _hide_warning();
    // "ALL", "TOP" or "BOTTOM".
    QString _get_include_data_sampling_combo_value() const;
    void _include_data_changed();
    void _handle_conn_widgets(bool is_input, QComboBox* data_combo, QLabel* conn_summary_label, QLineEdit* conn_edit,
                              QToolButton* conn_browse_button);
    // The chosen file name, or none when the user cancelled.
    std::optional<QString> _show_local_file_dialog();
    void _start_explore(bool is_input, std::optional<lumivorexcore::LVXConn> conn_type = std::nullopt);
    void _input_data_combo_changed();
    void _output_data_combo_changed();
    void _conn_browse_button_clicked(bool is_input, QComboBox* data_combo);
    void _input_conn_browse_button_clicked();
    void _output_conn_browse_button_clicked();
    // The Explore tab's answer. Throws lumivorexcore::LVXException for a task
    // whose tag is neither "input" nor "output".
    void _explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result);
    void _populate_combos();
    void _populate_operation_combo();
    void _populate_input_output_combos(bool include_local_file = true);
    // Accepts and calls on_dialog_ok; a local destination whose rows text is
    // not a whole number is refused first and the dialog stays open. An
    // export onto a local file that is already there asks first (see
    // _settle_existing_output).
    void _on_ok();
    // True to go on with the export's local destination: none is there yet,
    // or the user chose Replace, or Keep Both (the destination becomes the
    // first free "<name> (n).<ext>" beside it). Skip: false, the dialog
    // stays open.
    bool _settle_existing_output();

private:
    // True while a list is moved to the kind of an Explore answer: its change
    // handling then starts no location choice.
    bool _moving_to_answer = false;
    bool _awaiting_explore = false;
    // The worksheet's steps hold secrets: the save operations offer
    // save_secrets_check.
    bool _ws_holds_secrets = false;
    // The rows text as a count, or none when it is no whole number >= 0.
    std::optional<int64_t> _rows_value() const;
    // The local-file side of the output (prompt or local-file entry).
    bool _output_is_local_file() const;
};
