#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/shared/NumberFormatUtil.h"

#include "lumivorexcore/dataprep/LVXFunction.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

class FormulaTestRun;
class LVXCodeTextEdit;
class LVXHighlighter;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTreeWidgetItem;
class Ui_FormulaDialog;

namespace lumivorexcore {
class DataPrepC;
}

// The formula builder: composes a formula over a worksheet's frame from the
// engine's function catalogue (a tree by category), a typed parameter grid per
// function, live tests of the function being built and of the whole formula on
// one row, a fuzzy function search, and an editor for the user's Python UDFs.
//
// The frame is never changed. After an accepted run the caller reads
// get_formula_text(), ui->newColumnNameLineEdit's text (untrimmed) and
// arr_used_udf (the stored code of every UDF call in the formula).
//
// UDF code is validated by the engine before it runs, and runs (with its test
// call) in the Python worker's lasting user namespace under the worker's time
// limit. Row tests turn a UDF's warnings into errors for that evaluation
// alone. Problems of the row numbers are shown in the tests' result labels.
// A UDF's Test Run and Register and the row tests of a call of a UDF run the
// user's code off the GUI thread (FormulaTestRun), with a Stop; a failure
// reads in one line, details with Python's traceback. GUI thread only.
class FormulaDialog : public LVXDialog {
    Q_OBJECT

public:
    // The placeholder hints of the parameter boxes.
    static inline const QString SELECT_OR_TYPE = QStringLiteral("Select column or type a value");
    static inline const QString SELECT_OR_TYPE_OPTIONAL = QStringLiteral("Select column or type a value (optional)");
    // What Add UDF puts into the code editor.
    static const QString UDF_TEMPLATE;
    // The hint shown in the UDF result label until a test writes there.
    static const QString UDF_HELP_TEXT;

    FormulaDialog(QWidget* parent, AppState* bench_state, const lumivorexcore::DataFramePtr& df);
    ~FormulaDialog() override;

    // The final formula without surrounding white space and without line feeds.
    QString get_formula_text() const;

    // Help pages open only from http, https and file addresses.
    static bool is_openable_help_url(const QUrl& url);
    // Opens a help page (the system browser); tests replace it.
    static std::function<bool(const QUrl&)> help_url_opener;

    // The formula text of one typed or chosen parameter value: a column of
    // `arr_column` as a column reference, a number as typed, true/false as
    // True/False, a complete quoted literal as typed, anything else as quoted
    // text with its quotes and backslashes escaped.
    static QString param_value_text(const QString& combo_val, const QStringList& arr_column);
    // A row-number text read as Python's int() reads it; none when it is not one.
    static std::optional<int64_t> read_row_number(const QString& text);

    std::unique_ptr<Ui_FormulaDialog> ui;
    lumivorexcore::DataFramePtr df;
    std::unique_ptr<lumivorexcore::DataPrepC> dpc;
    // The parameter grid, one entry per row in row order.
    QList<QLabel*> arr_param_label;
    QList<QSizePolicy> arr_param_label_size_policy;
    QList<QComboBox*> arr_param_combo;
    QList<QLabel*> arr_param_test_label;
    std::optional<lumivorexcore::LVXFunction> current_lvx_function;
    QStringList arr_used_udf;
    NumberFormatUtil lvx_number_format_util;
    int fn_param_grid_last_processed_param_id = -1;
    int fn_param_grid_total_dynamic_param_shown = 0;
    QStringList arr_column;
    int64_t row_count = 0;
    bool new_column_name_edited_by_user = false;
    QSizePolicy h_pref_v_fixed_size_policy;
    LVXCodeTextEdit* udf_code_text_edit = nullptr;
    QHBoxLayout* code_box_layout = nullptr;
    bool edit_udf_mode = false;
    // The category items of the function tree, made by each rebuild.
    QTreeWidgetItem* cat_math_tree_item = nullptr;
    QTreeWidgetItem* cat_text_tree_item = nullptr;
    QTreeWidgetItem* cat_statistics_tree_item = nullptr;
    QTreeWidgetItem* cat_datetime_tree_item = nullptr;
    QTreeWidgetItem* cat_logic_tree_item = nullptr;
    QTreeWidgetItem* cat_udf_tree_item = nullptr;
    // The final formula box's highlighter, told the listed function names.
    QPointer<LVXHighlighter> formula_highlighter;
    // The tests that run user code: the UDF's Test Run (its button is the
    // Stop), the function's and the formula's row tests.
    QPointer<FormulaTestRun> udf_test_run;
    QPointer<FormulaTestRun> function_test_run;
    QPointer<FormulaTestRun> formula_test_run;

    // The details text of a catalogue entry: description, return type and
    // one line per parameter.
    static QString get_function_details(const lumivorexcore::LVXFunction& lvx_function);
    // The call of the function prepared in the grid, whether every required
    // parameter is given, and the proposed column name (not yet cut).
    std::tuple<QString, bool, QString> build_function() const;
    // Display text of one value of the frame or of a formula.
    QString get_val_formatted(const lumivorexcore::CellValue& value) const;
    // The type warning of a column or a typed value for a parameter; "" when it
    // fits, and "" (the failure logged) when it cannot be told.
    QString check_df_param_type(const QString& param_name, const QString& dtype, const QString& expected_type) const;
    QString check_typed_param_type(const QString& param_name, const QString& typed_text,
                                   const QString& expected_type) const;
    // The columns a parameter of `expected_type` lists: those without a type warning.
    QStringList fitting_columns(const QString& expected_type) const;
    // True for a parameter box with no value: empty (its hint is a placeholder)
    // or holding a hint text.
    static bool is_unset_param(const QString& text);

private:
    QString _check_df_param_type(const QString& param_name, const QString& dtype, const QString& expected_type) const;
    QString _check_typed_param_type(const QString& param_name, const QString& typed_text,
                                    const QString& expected_type) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _populate_function_tree();
    void _on_function_tree_item_selection_changed();
    void _on_formula_help();
    void _populate_add_function_grid();
    void _add_param_to_function_grid();
    void _add_function_grid_bottom_widgets();
    void _handle_param_combo(QComboBox* param_combo_box, const QString& text = QString());
    void _on_add_function();
    void _on_new_column_name_edited();
    void _on_final_formula_text_changed();
    void _on_test_function_checkbox_clicked();
    void _on_test_formula_checkbox_clicked();
    // Steps a row box by `step` within 0 .. row_count - 1.
    void _step_row(QLineEdit* row_edit, QLabel* result_label, int step);
    void _on_test_function_row_no_edited();
    void _on_test_formula_row_no_edited();
    void _test_function();
    void _test_formula();
    // The row of a row box; none after the problem is shown in `result_label`.
    std::optional<int64_t> _test_row(QLineEdit* row_edit, QLabel* result_label) const;
    // Evaluates a formula calling a UDF on one row in `run`: the value after
    // `value_prefix`, or the failure after `error_prefix`, in `result_label`.
    void _run_row_test(FormulaTestRun* run, QLabel* result_label, const QString& formula, int64_t row,
                       const QString& value_prefix, const QString& error_prefix);
    void _on_search_text_changed();
    // (category index, function index) of the best match, (-1, -1) for none.
    std::pair<int, int> _find_closest_match_in_function_tree(const QString& search_text);
    void _toggle_udf_editing_mode(bool udf_components_visible);
    void _on_add_udf();
    void _on_edit_udf();
    void _on_delete_udf();
    void _on_register_or_update_udf();
    void _on_ignore_udf();
    void _on_run_udf();
    // Stores code that was checked and ran: its name checked, an overwrite
    // asked for.
    void _register_udf(const QString& udf_code);
    void _highlight_error(const QString& udf_code, const QString& err_details);
    void _add_used_udf_to_list(const QString& formula_text);
    // The UDF calls of the text with no stored code ("UDF_GONE", ...).
    QStringList _unknown_udf_calls(const QString& formula_text) const;
    void _on_cancel();
    void _on_ok();
};
