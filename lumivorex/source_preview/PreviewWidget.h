#pragma once
// A read-only table of a data sample, with a column choice: clearing "Read
// all columns" lets the user pick whole columns, which the label lists as
// "Will read: [a]  [b] ". GUI thread only.
#include "lumivorexcore/fwd.h"

#include <QStringList>
#include <QWidget>

#include <memory>

class LVXTM;
class Ui_PreviewWidgetBase;

class PreviewWidget : public QWidget {
    Q_OBJECT

public:
    explicit PreviewWidget(QWidget* parent_widget, lumivorexcore::DataFramePtr df = nullptr);
    ~PreviewWidget() override;

    // Shows a frame, or with none disables the panel (the table keeps showing
    // its last rows, disabled).
    void update_df(lumivorexcore::DataFramePtr preview_df = nullptr);
    // Shows no rows and no columns, disabled: nothing of an earlier source
    // stays on show.
    void clear();
    // Names of the picked columns in ascending position; empty when none.
    QStringList get_selected_column_names() const;

    std::unique_ptr<Ui_PreviewWidgetBase> ui;
    QString select_columns_message;
    lumivorexcore::DataFramePtr df;
    LVXTM* grid_items = nullptr;

private:
    void _on_column_selection_changed();
    void _on_read_all_check_box();
    // The models bound so far; the view keeps the last one on show.
    std::unique_ptr<LVXTM> _bound_model;
};
