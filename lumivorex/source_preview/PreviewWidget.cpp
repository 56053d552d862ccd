/*
 * Shows a frame through a table model that the widget owns and the view only borrows, so the view
 * is moved off a model before that model is destroyed. Column picks live in the view's selection,
 * and their names are worked out from it and the current frame on request. The check box decides
 * whether columns can be picked at all.
 */
#include "lumivorex/source_preview/PreviewWidget.h"

#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/ui/Ui_PreviewWidgetBase.h"

#include "lumivorexcore/frame/DataFrame.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include <algorithm>

PreviewWidget::PreviewWidget(QWidget* parent_widget, lumivorexcore::DataFramePtr initial_df)
    : QWidget(parent_widget), ui(std::make_unique<Ui_PreviewWidgetBase>())
{
    ui->setupUi(this);
    ui->selected_columns_label->hide();
    connect(ui->read_all_columns_check, &QCheckBox::clicked, this, [this] { _on_read_all_check_box(); });
    // Kept before a pick overwrites the label; _on_read_all_check_box puts it back.
    select_columns_message = ui->selected_columns_label->text();
    ui->table_view->setSelectionMode(QAbstractItemView::NoSelection);
    // The handler hangs on signals of the view and its headers, which outlive a model. Each
    // setModel gives the view a new selection model, so a connection to that would have to be
    // renewed in update_df.
    auto changed = [this] { _on_column_selection_changed(); };
    connect(ui->table_view->horizontalHeader(), &QHeaderView::sectionPressed, this, changed);
    connect(ui->table_view->horizontalHeader(), &QHeaderView::sectionClicked, this, changed);
    connect(ui->table_view->horizontalHeader(), &QHeaderView::sectionEntered, this, changed);
    connect(ui->table_view, &QTableView::pressed, this, changed);
    connect(ui->table_view, &QTableView::clicked, this, changed);
    connect(ui->table_view->verticalHeader(), &QHeaderView::sectionEntered, this, changed);
    update_df(std::move(initial_df));
}

PreviewWidget::~PreviewWidget()
{
    // The view must let go of the model before the model goes.
    ui->table_view->setModel(nullptr);
}

void PreviewWidget::update_df(lumivorexcore::DataFramePtr preview_df)
{
    if (preview_df) {
        df = preview_df;
        auto model = std::make_unique<LVXTM>(nullptr, df, false);
        grid_items = model.get();
        // The view takes the new model first; the assignment to _bound_model then destroys the old
        // one.
        ui->table_view->setModel(model.get());
        _bound_model = std::move(model);
        ui->read_all_columns_check->setEnabled(true);
        ui->table_view->setEnabled(true);
    } else {
        // _bound_model stays, so the old rows remain visible, but without df
        // get_selected_column_names returns nothing for them.
        df = nullptr;
        grid_items = nullptr;
        ui->read_all_columns_check->setEnabled(false);
        ui->table_view->setEnabled(false);
    }
}

void PreviewWidget::clear()
{
    update_df(nullptr);
    ui->table_view->setModel(nullptr);
    _bound_model.reset();
}

QStringList PreviewWidget::get_selected_column_names() const
{
    QStringList names;
    QItemSelectionModel* selection = ui->table_view->selectionModel();
    if (!selection || !df)
        return names;
    QList<int> positions;
    // A column is listed only when all its rows are selected, in no promised order. Positions 2
    // and 0 over columns a, b, c sort to 0, 2 and give a, c.
    for (const QModelIndex& index : selection->selectedColumns())
        positions << index.column();
    std::sort(positions.begin(), positions.end());
    const QStringList& columns = df->columns();
    for (int position : positions)
        if (position >= 0 && position < columns.size())
            names << columns.at(position);
    return names;
}

void PreviewWidget::_on_column_selection_changed()
{
    const QStringList names = get_selected_column_names();
    if (names.isEmpty())
        return;
    QString text = QStringLiteral("Will read: ");
    for (const QString& name : names)
        text += QStringLiteral(" [") + name + QStringLiteral("] ");
    ui->selected_columns_label->setText(text);
}

void PreviewWidget::_on_read_all_check_box()
{
    const bool checked = ui->read_all_columns_check->isChecked();
    ui->selected_columns_label->setVisible(!checked);
    if (checked) {
        // NoSelection only stops new picks; the existing ones must be cleared too, or
        // get_selected_column_names would still return them.
        ui->table_view->setSelectionMode(QAbstractItemView::NoSelection);
        ui->table_view->clearSelection();
        ui->selected_columns_label->setText(select_columns_message);
    } else {
        ui->table_view->setSelectionMode(QAbstractItemView::MultiSelection);
    }
}
