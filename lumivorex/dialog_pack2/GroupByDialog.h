#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/worksheet/StepValue.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

class QComboBox;
class Ui_GroupByDialog;

// Composes a group-by step: rows of columns to group by and rows of columns to
// summarise, each with an aggregation method. A real choice in the last row of
// either side adds a further row; rows are never removed, and a row at its
// placeholder (any text beginning with "select") is skipped when read.
class GroupByDialog : public LVXDialog {
    Q_OBJECT

public:
    // Column name to aggregation code names, keys in first-insertion order.
    using AggDict = lumivorexcore::TextListDict;

    GroupByDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_columns,
                  const QStringList& arr_numeric_columns);
    ~GroupByDialog() override;

    // The group-by columns in row order, and the aggregation mapping. Reads
    // the widgets only.
    std::pair<QStringList, AggDict> get_dialog_output() const;

    std::unique_ptr<Ui_GroupByDialog> ui;
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    int last_group_by_id = 1;
    QList<QComboBox*> arr_group_by_combo;
    int last_summary_id = 1;
    QList<QComboBox*> arr_summary_combo;
    QList<QComboBox*> arr_summary_method_combo;

private:
    void _add_group_by_combo();
    void _add_summary_combos();
    void _handle_group_by_combo();
    void _handle_summary_combo();
    // Gives an added chooser its common settings.
    void _prepare_combo(QComboBox* combo, const QString& tool_tip);
};
