#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <QStringList>

#include <memory>

class Ui_QuickPivotDialog;

// Collects the choices of a quick pivot: up to five grouping levels, an
// optional column-label column, the summary column and the summary method.
// Fills the lists and preselects from the selected columns; the caller reads
// the combo boxes' current texts after an accepted run (a text beginning with
// "select", in any case, means no choice).
class QuickPivotDialog : public LVXDialog {
    Q_OBJECT

public:
    QuickPivotDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_columns,
                     const QStringList& arr_numeric_columns, const QStringList& arr_selected_columns);
    ~QuickPivotDialog() override;

    std::unique_ptr<Ui_QuickPivotDialog> ui;
};
