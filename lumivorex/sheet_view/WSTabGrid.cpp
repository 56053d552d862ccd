// The grid of a worksheet tab: column selection, headers, cells and scrolling,
// the grid model and column widths, column statistics, and copying.
#include "lumivorex/sheet_view/WSTab.h"



#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/sheet_view_ui/CellMenuKeys.h"
#include "lumivorex/grid_items/GridCellDelegate.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFile>
#include <QFontMetrics>
#include <QHash>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMenu>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

using namespace lumivorexcore;
// ---------------------------------------------------------------------------
// Column selection

namespace {
// Gives an empty list when the manager or its worksheet is missing, so callers can loop without a
// null check of their own. The list holds pointers, so writing to a record through it changes the
// stored selection, hiding and width of that column.
ColViewStatList view_list(const std::shared_ptr<WorksheetManager>& wsm)
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    return ws ? ws->col_view_stat_list() : ColViewStatList{};
}
} // namespace

// Names come back in the order of select_order, not in screen order: with A, B, C on screen,
// selecting C and then A gives C, A. When nothing qualifies, the error box is a message and no
// more. The caller still gets an empty list and has to stop by itself.
QStringList WSTab::get_selected_columns(bool err_if_not_selected, bool visible_column_needed)
{
    ColViewStatList sorted = view_list(wsm);
    // Sorts a local copy, so the worksheet's own list keeps its order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ColViewStatPtr& a, const ColViewStatPtr& b) { return a->select_order < b->select_order; });
    QStringList out;
    for (const ColViewStatPtr& rec : sorted) {
        if (!rec->is_selected)
            continue;
        if (visible_column_needed && rec->is_hidden)
            continue;
        out << rec->col_name;
    }
    if (err_if_not_selected && out.isEmpty())
        notice_box->error(QStringLiteral("Please select ") +
                              (visible_column_needed ? QStringLiteral("visible ") : QString()) +
                              QStringLiteral("column(s) for this step."),
                          QString(), QString(), true);
    return out;
}

// Restarts the counter as well, so the next column selected gets order 0; -1 marks a column that
// is not selected. The highlight in the view is not touched here.
void WSTab::clear_selection()
{
    select_order_last_used = 0;
    for (const ColViewStatPtr& rec : view_list(wsm)) {
        rec->is_selected = false;
        rec->select_order = -1;
    }
}

// Keeps names rather than records, so the selection can be found again among new records. Hidden
// columns are included, and the names stay in selection order for
// select_previously_selected_columns to renumber.
void WSTab::save_selected_columns()
{
    const QStringList names = get_selected_columns(false, false);
    arr_prev_selected_columns_ordered.assign(names.begin(), names.end());
}

// Saved names that no longer exist are skipped: with B, X, A saved and X gone, B gets order 0, A
// gets 1 and the result is 2. The saved list is emptied at the end, so a second call selects
// nothing and returns 0.
int WSTab::select_previously_selected_columns()
{
    select_order_last_used = 0;
    int count = 0;
    const ColViewStatList list = view_list(wsm);
    for (const QString& name : arr_prev_selected_columns_ordered)
        for (const ColViewStatPtr& rec : list)
            if (rec->col_name == name) {
                rec->is_selected = true;
                rec->select_order = select_order_last_used++;
                ++count;
            }
    arr_prev_selected_columns_ordered.clear();
    return count;
}

// The header handlers store a section in one of the column_ fields and call this, which works out
// what the gesture means. The branches are in order of priority: right click, Ctrl click, Shift
// click, drag, plain click. Whichever runs, or none, the statistics and the highlight are brought
// up to date at the end.
void WSTab::_handle_column_selection()
{
    // With no modifier held, key flags still set are out of date. Left alone, they would turn a
    // plain click into a Ctrl or Shift click.
    if (QApplication::keyboardModifiers() == Qt::NoModifier) {
        bench_state->ctl_pressed = false;
        bench_state->shift_pressed = false;
    }
    const ColViewStatList list = view_list(wsm);
    // Selecting a column that is already selected gives it a new, higher number. The numbers may
    // therefore have gaps; their relative order is what counts.
    auto select = [this](const ColViewStatPtr& rec) {
        rec->is_selected = true;
        rec->select_order = select_order_last_used++;
    };
    auto deselect = [](const ColViewStatPtr& rec) {
        rec->is_selected = false;
        rec->select_order = -1;
    };
    auto first_at = [&list](int section) -> ColViewStatPtr {
        for (const ColViewStatPtr& rec : list)
            if (rec->view_index == section)
                return rec;
        return nullptr;
    };

    // A right click inside the selection keeps all of it, so that the menu can act on several
    // columns. A right click on an unselected column makes that column the whole selection.
    if (column_right_clicked > -1) {
        const ColViewStatPtr rec = first_at(column_right_clicked);
        if (!rec || !rec->is_selected)
            for (const ColViewStatPtr& r : list) {
                if (r->view_index == column_right_clicked)
                    select(r);
                else
                    deselect(r);
            }
        column_right_clicked = -1;
    } else if (bench_state->ctl_pressed && column_clicked > -1) {
        // Ctrl toggles the clicked column and leaves the others as they are.
        for (const ColViewStatPtr& r : list)
            if (r->view_index == column_clicked) {
                if (r->is_selected)
                    deselect(r);
                else
                    select(r);
            }
        // The clicked column becomes the anchor of a later Shift click, even if this click has
        // just deselected it.
        previous_column_clicked = column_clicked;
        column_clicked = -1;
    } else if (bench_state->shift_pressed && column_clicked > -1) {
        const int a = previous_column_clicked;
        const int b = column_clicked;
        // The range is extended only from an anchor that is still selected. Otherwise the
        // selection stays as it is and the clicked column merely becomes the new anchor.
        bool anchor_selected = false;
        for (const ColViewStatPtr& r : list)
            if (r->view_index == a && r->is_selected)
                anchor_selected = true;
        if (anchor_selected)
            for (const ColViewStatPtr& r : list) {
                const int v = r->view_index;
                // The anchor is left out because it is already selected and should keep its
                // earlier order. With a = 2 and b = 5 this takes 3, 4, 5; with a = 5 and b = 2 it
                // takes 2, 3, 4; with a = b it takes nothing. Hidden columns within the range are
                // selected too.
                if ((a < b && a < v && v <= b) || (a >= b && b <= v && v < a))
                    select(r);
            }
        previous_column_clicked = b;
        column_clicked = -1;
    } else if (column_pressed > -1 && column_entered > -1) {
        // Ordering the two ends lets a drag go either way: pressed at 6 and entered at 3 selects 3
        // to 6. The whole range is applied again for every section entered, so dragging back
        // shrinks it.
        const int lo = std::min(column_pressed, column_entered);
        const int hi = std::max(column_pressed, column_entered);
        for (const ColViewStatPtr& r : list) {
            if (lo <= r->view_index && r->view_index <= hi) {
                select(r);
                // Remembered for the click that may follow when the button is released, which must
                // not reduce the range to one column.
                drag_selecting = true;
            } else {
                deselect(r);
            }
        }
    } else if (column_clicked > -1) {
        // This click ends a drag, so the dragged range stays and just the flag is reset. The next
        // plain click selects a single column again.
        if (drag_selecting) {
            drag_selecting = false;
        } else {
            for (const ColViewStatPtr& r : list) {
                if (r->view_index == column_clicked)
                    select(r);
                else
                    deselect(r);
            }
        }
        previous_column_clicked = column_clicked;
        column_clicked = -1;
    }
    _handle_col_stats_change();
    _highlight_selected_columns();
}

// The reference is column_pressed or column_entered, depending on the handler. A negative section
// clears it without changing the selection. Using the header also forgets the last cell clicked.
void WSTab::_track_header_section(int& column, int item)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0) {
        column = -1;
        return;
    }
    column = item;
    _handle_column_selection();
}

void WSTab::_on_table_section_pressed(int item) { _track_header_section(column_pressed, item); }

void WSTab::_on_table_section_clicked(int item)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0) {
        previous_column_clicked = column_clicked;
        column_clicked = -1;
        return;
    }
    column_clicked = item;
    // The drag branch is tested before the plain click branch. If these two kept their values, a
    // click ending a drag would be handled as one more drag step.
    column_entered = -1;
    column_pressed = -1;
    _handle_column_selection();
}

void WSTab::_on_table_section_entered(int item) { _track_header_section(column_entered, item); }

void WSTab::_on_table_section_right_clicked(const QPoint& event)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (!ui->table_view)
        return;
    const QModelIndex index = ui->table_view->indexAt(event);
    // A position that is over no cell gives column -1, and then neither the selection changes nor
    // a menu opens.
    if (index.column() == -1)
        return;
    column_right_clicked = index.column();
    // Drops left-button state that is still pending, so a later call does not take it for a drag
    // or a click.
    column_pressed = column_entered = column_clicked = -1;
    // The selection has to be settled before the menu opens, since the menu is for the columns
    // selected by then.
    _handle_column_selection();
    for (const auto& action : tab_action_list)
        if (action->name == QLatin1String("data_prep") && action->popup_menu) {
            last_popup_pos = QCursor::pos() + QPoint(10, 10);
            action->popup_menu->popup(last_popup_pos);
            return;
        }
}

// ---------------------------------------------------------------------------
// Highlighting, rows, cells, scrolling

void WSTab::_highlight_selected_columns()
{
    // Selects a band of rows around last_displayed_row instead of whole columns, which keeps the
    // selection small however many rows there are. _on_table_vertical_scrolled calls this again so
    // that the band follows the scrolling.
    const ColViewStatList list = view_list(wsm);
    if (!ui->table_view || !ui->table_view->model())
        return;
    // Returns before clearSelection, so with no column selected the view keeps its present
    // highlight, such as a row picked in _on_table_row_pressed.
    if (std::none_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_selected; }))
        return;
    const int window = AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK;
    QAbstractItemModel* model = ui->table_view->model();
    // Both ends are cut to the model's rows. With a window of 100, last_displayed_row at 30 and 80
    // rows, the band is 0 to 79.
    const int first_row_to_highlight = std::max(0, last_displayed_row - window);
    const int total_row_count = model->rowCount();
    const int last_row_to_highlight = std::min(last_displayed_row + window, total_row_count - 1);
    // The Select flag used below adds to what is selected, so the old band has to go first.
    ui->table_view->clearSelection();
    // An empty model gives a last row of -1, for which there are no valid indexes to select.
    if (last_row_to_highlight < first_row_to_highlight)
        return;
    QItemSelection selection;
    for (const ColViewStatPtr& r : list)
        if (r->is_selected)
            selection.select(model->index(first_row_to_highlight, r->view_index),
                             model->index(last_row_to_highlight, r->view_index));
    ui->table_view->selectionModel()->select(selection, QItemSelectionModel::Select);
}

void WSTab::_on_table_row_pressed(int item)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0 || !ui->table_view)
        return;
    // Pressing a row ends the column selection, so the next scroll does not replace the row's
    // highlight with that of the columns.
    clear_selection();
    // selectRow needs a mode and a behaviour that allow a whole row. Both are switched for this
    // one call and then set to single items, so that ordinary clicks pick one cell.
    ui->table_view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    ui->table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui->table_view->selectRow(item);
    ui->table_view->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->table_view->setSelectionBehavior(QAbstractItemView::SelectItems);
}

void WSTab::_on_table_cell_clicked(const QModelIndex& item)
{
    table_cell_click_row_index = item.row();
    table_cell_click_column_index = item.column();
    const ColViewStatList list = view_list(wsm);
    // Has to be read before clear_selection wipes the flags. It makes the first click on a cell
    // just drop a column selection; the menu opens on a click made with no column selected.
    const bool have_column_selected =
        std::any_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_selected; });
    clear_selection();
    _hide_col_stats();
    if (!have_column_selected)
        _popup_cell_popup();
}

void WSTab::_on_table_cell_right_clicked(const QPoint& event)
{
    if (!ui->table_view)
        return;
    // Away from any cell the index is invalid, so row and column both become -1 and the menu still
    // opens. Unlike a left click, this leaves the column selection alone.
    const QModelIndex index = ui->table_view->indexAt(event);
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    _popup_cell_popup();
}

// Both callers store the clicked row and column first, so these are already set when the menu
// appears.
void WSTab::_popup_cell_popup()
{
    for (const auto& action : tab_action_list)
        if (action->name == QLatin1String("cell_popup") && action->location == TabAction::LOCATION_POPUP &&
            action->popup_menu) {
            last_popup_pos = QCursor::pos() + QPoint(10, 10);
            CellMenuKeys::install(action->popup_menu);
            action->popup_menu->popup(last_popup_pos);
        }
}

void WSTab::_on_table_vertical_scrolled(int value)
{
    table_cell_click_row_index = table_cell_click_column_index = -1;
    // The scroll bar's value is taken as a row number, which holds as long as the view scrolls by
    // item and not by pixel.
    last_displayed_row = value;
    if (!wsm || !wsm->ws())
        return;
    const ColViewStatList list = view_list(wsm);
    if (std::any_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_selected; }))
        _highlight_selected_columns();
}

// ---------------------------------------------------------------------------
// Grid model, widths, hidden columns, moves

void WSTab::_update_grid_items()
{
    // Needs a worksheet manager and a table view, as neither is checked here. The old model is
    // kept aside until the view has the new one, and is released last.
    LVXTM* previous = grid_items;
    // While this is null, refresh_model_view does nothing, so a call made during the change cannot
    // reach the outgoing model.
    grid_items = nullptr;
    auto* model = new LVXTM(wsm->ws());
    grid_items = model;
    // Qt's setModel creates a new selection model and leaves the old one to the caller. It is
    // deleted after the switch because the view uses it until then.
    QItemSelectionModel* old_selection = ui->table_view->selectionModel();
    ui->table_view->setModel(model);
    delete old_selection;
    ui->table_view->selectionModel()->clear();
    clear_selection();
    refresh_model_view();
    if (previous) {
        previous->delete_();
        previous->deleteLater();
    }
}

void WSTab::refresh_model_view()
{
    // Resets the view only if the table really shows the current grid model, not another one or
    // none.
    if (ui->table_view && ui->table_view->model() == grid_items && grid_items)
        grid_items->reset_view();
}

void WSTab::store_column_widths()
{
    if (!ui->table_view)
        return;
    // Hidden columns are skipped because on screen they are 0 or 1 pixel wide, and storing that
    // would lose the width to return to. The second copy, kept by name, serves records that are
    // created anew with the default width.
    for (const ColViewStatPtr& rec : view_list(wsm))
        if (!rec->is_hidden) {
            rec->width = ui->table_view->columnWidth(rec->view_index);
            _column_widths.insert(rec->col_name, rec->width);
        }
}

// Takes the widest of the header and the first COLUMN_FIT_SAMPLE_ROWS values, then keeps the
// result between the default and the maximum width. A longer value further down is not seen, in
// exchange for a cost that does not grow with the rows.
int WSTab::_fitting_width(int view_col) const
{
    QTableView* view = ui->table_view;
    QAbstractItemModel* model = view->model();
    if (!model || view_col < 0 || view_col >= model->columnCount())
        return ColViewStat::DEFAULT_WIDTH;
    int needed = view->horizontalHeader()->sectionSizeHint(view_col);
    const QFontMetrics metrics(view->font());
    // Room on both sides of the text, plus a little slack: a style margin of 2 gives 2 * (2 + 1) +
    // 6 = 12 pixels.
    const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 6;
    // The values as the grid writes them.
    const auto* delegate = qobject_cast<const QStyledItemDelegate*>(view->itemDelegate());
    const int rows = std::min(model->rowCount(), COLUMN_FIT_SAMPLE_ROWS);
    // Stops early once the maximum is reached, since the clamp would cut off anything wider.
    for (int row = 0; row < rows && needed < COLUMN_FIT_MAX_WIDTH; ++row) {
        const QVariant value = model->data(model->index(row, view_col));
        const QString text = delegate ? delegate->displayText(value, view->locale()) : value.toString();
        needed = std::max(needed, metrics.horizontalAdvance(text) + margins);
    }
    return std::clamp(needed, int(ColViewStat::DEFAULT_WIDTH), COLUMN_FIT_MAX_WIDTH);
}

// Works through the view_index of each record, so it has to run again whenever columns are hidden,
// shown or moved.
void WSTab::restore_column_widths()
{
    if (!ui->table_view)
        return;
    const ColViewStatList list = view_list(wsm);
    QTableView* view = ui->table_view;
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    QAbstractItemModel* model = view->model();
    // Looked up once: a frame may have thousands of columns.
    QSet<int> hidden_at;
    for (const ColViewStatPtr& rec : list)
        if (rec->is_hidden)
            hidden_at.insert(rec->view_index);
    QHash<QString, int> frame_col_of;
    if (df) {
        const QStringList names = df->columns();
        // Runs backwards so that the first of several equal names wins, as indexOf would have it:
        // for a, b, a the entry for a is first 2 and then overwritten with 0.
        for (int i = names.size() - 1; i >= 0; --i)
            frame_col_of.insert(names[i], i);
    }
    for (const ColViewStatPtr& rec : list) {
        if (rec->is_hidden) {
            // In a run of hidden columns the last keeps one pixel and the others get none. With 3,
            // 4 and 5 hidden, 3 and 4 are 0 wide and 5 is 1 wide.
            const bool right_hidden = hidden_at.contains(rec->view_index + 1);
            view->setColumnWidth(rec->view_index, right_hidden ? 0 : 1);
            continue;
        }
        // A column shown for the first time is as wide as its header and
        // its first values need; one that comes back has the width it had.
        if (rec->width == ColViewStat::DEFAULT_WIDTH) {
            const auto known = _column_widths.constFind(rec->col_name);
            rec->width = known != _column_widths.constEnd() ? *known : _fitting_width(rec->view_index);
        }
        const int frame_col = frame_col_of.value(rec->col_name, -1);
        // Header text and data type together stand for what the width was made for. When either
        // differs from last time, the column may grow to fit but does not shrink. With no earlier
        // entry, the width is left as it is.
        const QString fitted_to =
            (model ? model->headerData(rec->view_index, Qt::Horizontal).toString() : QString()) + QLatin1Char('\n') +
            (frame_col >= 0 ? df->dtype(frame_col) : QString());
        const auto last = _column_fitted_to.constFind(rec->col_name);
        if (last != _column_fitted_to.constEnd() && *last != fitted_to)
            rec->width = std::max(rec->width, _fitting_width(rec->view_index));
        _column_fitted_to.insert(rec->col_name, fitted_to);
        _column_widths.insert(rec->col_name, rec->width);
        if (view->columnWidth(rec->view_index) != rec->width)
            view->setColumnWidth(rec->view_index, rec->width);
        // A column of 50 pixels or less is shown at 100. The record keeps the smaller number until
        // store_column_widths next reads the view.
        if (view->columnWidth(rec->view_index) <= 50)
            view->setColumnWidth(rec->view_index, 100);
    }
}

// With no selection it offers to show everything that is hidden. Otherwise it hides the selected
// columns, or shows hidden ones if the selection contains any. In both of these cases the
// selection is gone afterwards.
void WSTab::on_toggle_visible_column()
{
    if (!_ws_ready_check())
        return;
    const ColViewStatList list = view_list(wsm);
    const bool any_selected = std::any_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_selected; });
    const bool any_hidden = std::any_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_hidden; });
    if (!any_selected) {
        if (any_hidden) {
            const auto answer = notice_box->question(
                QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"), QString(),
                QStringLiteral("Make all columns visible?"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
            // A question left without an answer counts as No.
            if (answer && *answer == QMessageBox::Yes) {
                for (const ColViewStatPtr& r : list)
                    r->is_hidden = false;
                restore_column_widths();
                refresh_model_view();
            }
        } else {
            notice_box->error(QStringLiteral("Please select column(s) to hide."), QString(), QString(), true);
        }
        return;
    }
    // Has to come before the flags change, because a column already marked hidden is passed over
    // and its current width would be lost.
    store_column_widths();
    // A single hidden column within the selection, picked up by a Shift range or a drag, turns the
    // action into showing.
    const bool hide_operation =
        std::none_of(list.begin(), list.end(), [](const ColViewStatPtr& r) { return r->is_selected && r->is_hidden; });
    if (hide_operation) {
        for (const ColViewStatPtr& r : list)
            if (r->is_selected) {
                r->is_hidden = true;
                r->is_selected = false;
                r->select_order = -1;
            }
    } else {
        for (const ColViewStatPtr& i : list) {
            if (!i->is_selected)
                continue;
            // Finds the nearest visible column on each side and shows all between them. With 3 to
            // 5 hidden and 4 selected, left is 2 and right is 6, so 3, 4 and 5 appear. The
            // starting values lie beyond both ends, so they also cover a run that reaches the
            // edge. For a visible column both ends are the column itself.
            int left = -1;
            int right = 100000000;
            for (const ColViewStatPtr& j : list) {
                if (j->is_hidden)
                    continue;
                if (left <= j->view_index && j->view_index <= i->view_index)
                    left = j->view_index;
                if (i->view_index <= j->view_index && j->view_index <= right)
                    right = j->view_index;
            }
            for (const ColViewStatPtr& j : list)
                if (left <= j->view_index && j->view_index <= right) {
                    j->is_hidden = false;
                    // Deselecting here makes the outer loop skip other selected columns of the
                    // same run, which is already shown.
                    j->is_selected = false;
                    j->select_order = -1;
                }
        }
    }
    restore_column_widths();
    refresh_model_view();
    if (ui->table_view)
        ui->table_view->clearSelection();
    // No column is selected any more: the figures of the one that was go.
    _hide_col_stats();
}

void WSTab::on_move_column_left() { _move_selected_columns(-1); }

void WSTab::on_move_column_right() { _move_selected_columns(1); }

void WSTab::_move_selected_columns(int step)
{
    if (!_ws_ready_check())
        return;
    // Widths are read by place, so they are stored before the places change and put back on the
    // new places afterwards.
    store_column_widths();
    const ColViewStatList list = view_list(wsm);
    const int n = static_cast<int>(list.size());
    auto at = [&list](int place) -> ColViewStatPtr {
        for (const ColViewStatPtr& r : list)
            if (r->view_index == place)
                return r;
        return nullptr;
    };
    // Places nearest the target side go first, so a selected block moves as
    // one.
    for (int i = 0; i < n; ++i) {
        // With A, B, C, D, where B and C are selected, a move left swaps B with A and then C with
        // A, giving B, C, A, D. In the other order C would be blocked by the selected B.
        const int p = step < 0 ? i : n - 1 - i;
        const ColViewStatPtr rec = at(p);
        const ColViewStatPtr neighbour = at(p + step);
        // A column at the edge has no neighbour and stays. Selected columns next to it then stay
        // too, as they do not swap with one another, so a block keeps its order.
        if (rec && rec->is_selected && neighbour && !neighbour->is_selected) {
            rec->view_index = p + step;
            neighbour->view_index = p;
        }
    }
    refresh_model_view();
    restore_column_widths();
    // With no header gesture pending, this just redraws the highlight at the new places and checks
    // the statistics.
    _handle_column_selection();
}

// ---------------------------------------------------------------------------
// Column statistics

void WSTab::clear_col_stats_cache() { col_stats_cache_list.clear(); }

void WSTab::_hide_col_stats()
{
    ui->hide_mini_hist();
    // The status bar text is cleared only for the tab on screen, so a tab in the background does
    // not wipe what another tab shows there.
    if (_is_shown_tab())
        show_status_bar2(QString());
}

bool WSTab::_is_shown_tab() const
{
    QTabWidget* holder = bench_state->tab_holder;
    return holder && tab_widget && holder->currentWidget() == tab_widget.data();
}

void WSTab::lost_focus()
{
    Tab::lost_focus();
    // Cleared directly and not through _hide_col_stats, which would leave the text standing if the
    // tab holder had already moved to another tab.
    show_status_bar2(QString());
}

void WSTab::gained_focus()
{
    Tab::gained_focus();
    // A load or a run under way shows the statistics when it ends.
    if (state != TabState::READY || !ui || !wsm || !wsm->ws())
        return;
    const QStringList selected = get_selected_columns(false, true);
    // Tried first because _handle_col_stats_change returns early while the histogram of this
    // column is still visible. The status bar text that lost_focus cleared would then not come
    // back.
    if (selected.size() == 1 && display_col_stats(selected.front()))
        return;
    _handle_col_stats_change();
}

bool WSTab::_is_numeric_dtype(const QString& dtype) const
{
    // Matches by prefix and case, so int64, uint8 and float32 count as numeric while bool does
    // not.
    return dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint")) ||
           dtype.startsWith(QLatin1String("float"));
}

QStringList WSTab::_numeric_columns(const DataFrame& df) const
{
    const QStringList names = df.columns();
    QStringList numeric;
    for (int i = 0; i < df.column_count(); ++i)
        if (_is_numeric_dtype(df.dtype(i)))
            numeric << names[i];
    return numeric;
}

void WSTab::_handle_col_stats_change()
{
    // Statistics need exactly one visible selected column of a numeric type. They come from the
    // cache if they are there, and otherwise from a thread whose end calls display_col_stats.
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() != 1) {
        _hide_col_stats();
        return;
    }
    const QString column = selected.front();
    if (ui->mini_hist_action->isVisible() && last_hist_col_name == column)
        return;
    // One selected name means that view_list found a worksheet, so wsm is not null here.
    const WorksheetPtr ws = wsm->ws();
    const DataFramePtr df = ws ? ws->df() : nullptr;
    const int col = df ? df->columns().indexOf(column) : -1;
    if (col < 0 || !_is_numeric_dtype(df->dtype(col))) {
        _hide_col_stats();
        return;
    }
    if (display_col_stats(column))
        return;
    _start_col_stats_thread(column);
}

void WSTab::_start_col_stats_thread(const QString& selected_column_name)
{
    auto* job = new ColStatsThread(main_frame(), bench_state, wsm, selected_column_name);
    // The handler keeps the job itself, as the result is read from it at the end; the QThread
    // pointer passed in is not needed.
    std::function<void()> finished = guarded_handler([this, job]() { _col_stats_thread_finished(job); });
    bench_state->thread_manager->start_dynamic_thread(job, [finished](QThread*) { finished(); });
}

void WSTab::_col_stats_thread_finished(ColStatsThread* col_stats_thread)
{
    // A job that ended without a result leaves both the cache and the display as they are.
    if (!col_stats_thread || !col_stats_thread->col_stats)
        return;
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    // Statistics of a frame that a step has replaced meanwhile are dropped.
    if (!ws || !col_stats_thread->is_current_for(ws->df(), col_stats_thread->col_name))
        return;
    // An existing entry is replaced rather than joined by a second one, because display_col_stats
    // takes the first match and would go on showing the old figures.
    bool replaced = false;
    for (ColStatsPtr& cached : col_stats_cache_list)
        if (cached->col_name == col_stats_thread->col_name) {
            cached = col_stats_thread->col_stats;
            replaced = true;
        }
    if (!replaced)
        col_stats_cache_list.push_back(col_stats_thread->col_stats);
    // Shown only while that column is still the one selected.
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() == 1 && selected.front() == col_stats_thread->col_name)
        display_col_stats(col_stats_thread->col_name);
}

// Shows what the cache holds and computes nothing. An empty name stands for the one selected
// visible column. False means that nothing was shown, which _handle_col_stats_change takes as the
// sign to start a thread.
bool WSTab::display_col_stats(const QString& col_name)
{
    try {
        QString column = col_name;
        if (column.isEmpty()) {
            const QStringList selected = get_selected_columns(false, true);
            if (selected.size() != 1)
                return false;
            column = selected.front();
        }
        // Set even when the cache has no entry. The early return in _handle_col_stats_change also
        // asks for a visible histogram, so the name alone does not stop a later try.
        last_hist_col_name = column;
        ColStatsPtr found;
        for (const ColStatsPtr& cached : col_stats_cache_list)
            if (cached->col_name == column) {
                found = cached;
                break;
            }
        if (!found) {
            _hide_col_stats();
            return false;
        }
        const auto stat = [&found](const char* key) { return found->stats.value(QString::fromLatin1(key)); };
        const double count = stat("count");
        // Converting NaN or infinity to int64_t is undefined in C++, so the count is checked
        // before the casts below.
        if (!std::isfinite(count))
            throw LVXException(QStringLiteral("The column statistics have no count"));
        if (found->hist_values.empty()) {
            // No histogram (a column holding an infinite value): the figures and why.
            ui->hide_mini_hist();
            _display_status_bar_stats(static_cast<int64_t>(count), stat("mean"), stat("std"), found->no_histogram,
                                      found->exact_sum);
            return true;
        }
        // An integer column's bounds and the quartiles on a row as it holds
        // them, else describe()'s.
        const QVariant min = found->min_value.isValid() ? found->min_value : QVariant(stat("min"));
        const QVariant max = found->max_value.isValid() ? found->max_value : QVariant(stat("max"));
        // Each quartile falls back on its own, so an exact median can stand beside a 25% figure
        // taken from the double statistics.
        const auto quartile = [&](const char* key) {
            return found->exact_quartiles.value(QLatin1String(key), QVariant(stat(key)));
        };
        ui->mini_hist->update_stats(found->hist_values, found->bin_edges, static_cast<int64_t>(count), min,
                                    quartile("25%"), quartile("50%"), quartile("75%"), max, stat("mean"), stat("std"),
                                    found->min_value.isValid());
        ui->display_mini_hist();
        _display_status_bar_stats(static_cast<int64_t>(count), stat("mean"), stat("std"), QString(), found->exact_sum);
        return true;
    } catch (const std::exception& e) {
        // A failure here goes to the debug log and not to a message box, since the statistics are
        // an extra beside the grid.
        logger.debug(QStringLiteral("Cannot show histogram: ") + QString::fromUtf8(e.what()));
        _hide_col_stats();
        return false;
    }
}

void WSTab::_display_status_bar_stats(int64_t total_rows, double mean, double std_var, const QString& note,
                                      const QString& exact_sum)
{
    // A double large enough that its digits would run past its precision:
    // the digits it holds, marked as rounded.
    const auto figure = [this](double x) {
        // Doubles hold whole numbers exactly up to 2^53, about 9.007e15, and the limit stays below
        // that. NaN and infinity fail the first test and are sent to format_number by the second.
        return std::fabs(x) < 1e15 || !std::isfinite(x) ? number_format_util.format_number(QVariant(x))
                                                         : number_format_util.approximate(x);
    };
    // An integer column's sum is exact in every digit; another is made of the mean.
    const QString sum_text = !exact_sum.isEmpty() ? exact_sum : figure(static_cast<double>(total_rows) * mean);
    QString text = QStringLiteral(" Count: ") + number_format_util.format_number(QVariant::fromValue(total_rows)) +
                   QStringLiteral("   |   Sum: ") + sum_text + QStringLiteral("   |   Std Dev: ") + figure(std_var) +
                   QStringLiteral(" ");
    if (!note.isEmpty())
        text += QStringLiteral("  |   ") + note + QStringLiteral(" ");
    // A thread may finish after the user has changed tabs, and its figures must not appear under
    // another worksheet.
    if (_is_shown_tab())
        show_status_bar2(text);
}

// ---------------------------------------------------------------------------
// Copy

void WSTab::copy()
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        return;
    const int64_t row_count = df->row_count();
    int64_t rows = row_count;
    if (row_count > AppDef::COPY_ROWS_ASK_IF_BIGGER) {
        bool ok = false;
        // The dialog works with int, so a larger row count is capped at INT_MAX.
        const int maximum = static_cast<int>(std::min<int64_t>(row_count, INT_MAX));
        const int chosen = InputDialogs::get_int(
            main_frame(), QStringLiteral("Copy Worksheet content"),
            QStringLiteral("Worksheet has %1 rows.\nHow many would you like to copy?").arg(row_count),
            AppDef::COPY_ROWS_ASK_IF_BIGGER, 1, maximum, 1000, &ok);
        // Cancelling leaves the clipboard as it was.
        if (!ok)
            return;
        rows = std::min<int64_t>(chosen, row_count);
    }
    // The selected visible columns in click order; with none selected, every
    // column of the frame in the frame's order, hidden ones included.
    const QStringList columns = get_selected_columns(false, true);
    DataFramePtr data = !columns.isEmpty() ? df->select_columns(columns) : df;
    // head is skipped when all rows are wanted, so with no column selected the frame itself is
    // written out.
    if (rows != row_count)
        data = data->head(rows);
    // Tabs let a spreadsheet split the pasted text into cells. The whole text is built in memory,
    // which is why many rows are asked about first.
    const QString text = FileWriter::to_csv_text(data, QLatin1Char('\t'));
    QApplication::clipboard()->setText(text);
    QString msg = QString::number(rows) + QStringLiteral(" rows");
    if (!columns.isEmpty())
        msg += QStringLiteral(" and ") + QString::number(columns.size()) + QStringLiteral(" columns ");
    else
        msg += QStringLiteral(" ");
    msg += QStringLiteral("copied to the clipboard");
    // The grid of a worksheet on a node holds a sample of the node's rows.
    const std::optional<int64_t> node_rows = wsm->data_on_node() ? wsm->node_row_count() : std::nullopt;
    // With 1000 rows in the grid and 50000 on the node, the message says that the copy comes from
    // a sample. The comparison uses the grid's rows, not the smaller number that may have been
    // chosen for copying.
    const QString note = node_rows && *node_rows > row_count
                             ? QStringLiteral("A sample: %1 of the node's %2 rows")
                                   .arg(NumberUtil::count_text(row_count), NumberUtil::count_text(*node_rows))
                             : worksheet_sample_note(ws, wsm->node() != nullptr, true, node_rows);
    if (!note.isEmpty())
        msg += QStringLiteral(". ") + note;
    show_status_bar(msg);
}
