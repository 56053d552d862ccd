#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/dialog_pack/PickValueDialog.h"

#include "lumivorexcore/frame/FrameValue.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class LVXHighlighter;
class Ui_FilterDialog;

// Composes the filter expression of a filter step: a column, a condition
// that suits the column's type and a value make one condition, which Add
// appends to the editable filter box. The caller reads the plain text of
// ui->filterTextEdit after an accepted run. With a `check`, OK first checks
// the text: one it refuses keeps the dialog open with the text and says why.
class FilterDialog : public LVXDialog {
    Q_OBJECT

public:
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");

    // `cell_value` is the clicked cell's value (monostate for none); its text
    // form goes into the value box. `col_type_list` holds one type name per
    // entry of `column_list`.
    FilterDialog(QWidget* parent, AppState* bench_state, UniqueValueProvider unique_value_provider,
                 const QString& selected_column, const lumivorexcore::CellValue& cell_value,
                 const QStringList& column_list, const QStringList& col_type_list);
    ~FilterDialog() override;

    // The conditions offered for a column type, in order.
    static QStringList condition_list(const QString& dtype);
    struct Operator {
        QString text;
        bool closing_bracket = false;
    };
    // The operator text of a condition of the list.
    static Operator operator_text(const QString& condition);
    // "Is True", "Is False", "Is Blank" and "Is Not Blank" take no value.
    static bool needs_value(const QString& condition);

    // Why the filter text cannot run over the worksheet ("" when it can).
    using FilterCheck = std::function<QString(const QString& filter_text)>;
    FilterCheck check;

    std::unique_ptr<Ui_FilterDialog> ui;
    UniqueValueProvider unique_value_provider;
    QStringList arr_column;
    QStringList arr_type;
    QString selected_column;
    QString selected_column_type;
    lumivorexcore::CellValue selected_cell_value;
    LVXHighlighter* highlighter = nullptr; // owned by the filter box's document

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _on_ok();
    void _on_tip_button();
    void _on_column_name_changed();
    void _on_filter_condition_changed();
    void _on_pick_value();
    void _on_add_clicked();
    // Appends the top row's condition to the filter box; false (and a notice) when the row is incomplete.
    bool _on_add();

    // The value box text put there from the clicked cell or by a pick, and
    // what it is: one value still to be quoted (Cell, Picked) or filter text
    // already (Written: a list, BLANK). Typing in the box ends it.
    enum class Given { Cell, Picked, Written };
    std::optional<QString> _given_value;
    Given _given_kind = Given::Cell;
};
