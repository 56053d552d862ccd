#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <QList>
#include <QStringList>

#include <memory>

class QComboBox;
class Ui_SortDialog;

// Up to five sort keys, one per row: a column and a direction. After an
// accepted run arr_selected_col_name holds the chosen columns in row order
// and arr_asc one ascending flag for each. Validates nothing.
class SortDialog : public LVXDialog {
    Q_OBJECT

public:
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");
    static inline const QString SORT_A_TO_Z = QStringLiteral("Sort A to Z");
    static inline const QString SORT_Z_TO_A = QStringLiteral("Sort Z to A");
    static constexpr int ROW_COUNT = 5;

    SortDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_column_names,
               const QStringList& arr_selected_col_name);
    ~SortDialog() override;

    // Selects the column by text (a name not in the box leaves it as it is)
    // and sets the order to "Sort A to Z".
    static void pre_populate_combo(QComboBox* column_combo, const QString& selected_col_name,
                                   QComboBox* sort_order_combo);
    // "Select column", then every column name.
    void populate_column_combo(QComboBox* column_combo);
    // Appends one row's choice to the result lists; a row at "Select column"
    // adds nothing.
    void handle_column_combo(QComboBox* column_combo, QComboBox* sort_order_combo);

    std::unique_ptr<Ui_SortDialog> ui;
    QStringList arr_all_column_names;
    QStringList arr_selected_col_name;
    QList<bool> arr_asc;

private:
    void _on_ok();
    QList<QComboBox*> _column_combos() const;
    QList<QComboBox*> _order_combos() const;
};
