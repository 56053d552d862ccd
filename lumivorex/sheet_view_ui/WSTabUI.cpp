/*
 * Builds the widgets of one worksheet tab and manages its items on the tool bar held by AppState.
 * The table and busy label go into the parent page; the tool-bar widgets are wrapped in actions
 * once, in the constructor. insert_actions() then puts those actions on the bar hidden,
 * display_mini_hist() and hide_mini_hist() switch the histogram group, and remove_actions() takes
 * them off without destroying them. A press on a histogram bar becomes two filter conditions,
 * stored as text and offered in a pop-up menu.
 */
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/NumberFormatUtil.h"

#include <QCursor>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

WSTabUI::WSTabUI(QWidget* parent, AppState* bench_state, int tab_id)
    : QWidget(parent), parent_page(parent), bench_state(bench_state), tab_id(tab_id)
{
    hide();
    _create_widgets_core();
    _create_widgets_additional();
}

WSTabUI::~WSTabUI() = default;

// These three read AppState at each call and keep no copy, so bench_state must not be null and
// must outlive their use.
QToolBar* WSTabUI::toolbar() const { return bench_state->toolbar; }
QStatusBar* WSTabUI::statusbar() const { return bench_state->statusbar; }
QTabWidget* WSTabUI::tab_holder() const { return bench_state->tab_holder; }

void WSTabUI::_create_widgets_core()
{
    table_view = new QTableView(parent_page);
    table_view->hide();
    // The page must not have a layout yet: Qt does not replace an existing one.
    vbox_layout = new QVBoxLayout(parent_page);
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    table_view->setObjectName(QStringLiteral("tableView_%1").arg(tab_id));
    table_view->setContentsMargins(0, 0, 0, 0);
    table_view->setSelectionMode(QAbstractItemView::SingleSelection);
    table_view->setSelectionBehavior(QAbstractItemView::SelectItems);

    table_view_font = QFont();
    table_view_font.setPointSize(table_view_font.pointSize() + AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
    table_view->setFont(table_view_font);
    // A point size and a pixel count added as plain numbers, used as pixels.
    const int row_height = table_view_font.pointSize() + AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT;
    QHeaderView* rows = table_view->verticalHeader();
    // The style's minimum would otherwise raise the height.
    rows->setMinimumSectionSize(std::min(rows->minimumSectionSize(), row_height));
    // The lowered minimum has to be in place first. With a style minimum of 30 and a row height of
    // 24 the minimum becomes 24, and the rows get their 24 pixels.
    rows->setDefaultSectionSize(row_height);
    // Rows scroll as whole items, columns by pixels, so a column wider than the view can be read
    // in parts.
    table_view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    table_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Under this policy the header emits customContextMenuRequested instead of handling the menu
    // itself; the table gets the same policy below.
    table_view->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    table_view->horizontalHeader()->setDefaultAlignment(Qt::AlignHCenter | Qt::AlignAbsolute);
    table_view->setContextMenuPolicy(Qt::CustomContextMenu);
    table_view->horizontalHeader()->setSectionsMovable(false);
    // Hidden columns are 1 or 0 pixels wide.
    table_view->horizontalHeader()->setMinimumSectionSize(0);
    vbox_layout->addWidget(table_view);

    // Shares the layout with the table. A hidden widget takes no room there, so when one of the
    // two is shown alone it has the page to itself.
    tab_is_busy_label = new QLabel(parent_page);
    tab_is_busy_label->setObjectName(QStringLiteral("tab_busy_label%1").arg(tab_id));
    tab_is_busy_label->setText(QString());
    tab_is_busy_label->hide();
    tab_is_busy_label->setAlignment(Qt::AlignCenter);
    vbox_layout->addWidget(tab_is_busy_label);
}

QWidgetAction* WSTabUI::_wrap(QWidget* widget, const QString& name)
{
    // The action takes ownership of the widget, which is why some widgets are created without a
    // parent. From here on visibility is switched on the action, since the tool bar shows or hides
    // the widget to match it.
    auto* action = new QWidgetAction(this);
    action->setObjectName(name);
    action->setDefaultWidget(widget);
    action->setVisible(false);
    return action;
}

void WSTabUI::_create_widgets_additional()
{
    // Takes up the free width of the bar and so pushes the items after it to the right.
    toolbar_spacer = new QWidget();
    toolbar_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    sampling_button = new QPushButton();
    sampling_button->setIconSize(QSize(24, 24));
    QFont button_font;
    button_font.setPointSize(button_font.pointSize() - 1);
    sampling_button->setFont(button_font);
    sampling_button->setStyleSheet(
        QStringLiteral("padding-left: 5px; padding-right: 2px;padding-top: 12px;padding-bottom:9px;"));
    connect(sampling_button, &QPushButton::clicked, this, [this]() { _on_sampling(); });

    mini_hist = new MiniHist(toolbar(), [this]() { _on_mini_hist_lvx_click_handler(); }, bench_state);

    // Starting values that hold until the first press on a histogram bar replaces all four.
    mini_hist_filter_action_low_op = QStringLiteral(">");
    mini_hist_filter_action_low_val = QStringLiteral("0.0");
    mini_hist_filter_action_high_op = QStringLiteral("<");
    mini_hist_filter_action_high_val = QStringLiteral("0.0");

    mini_hist_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    mini_hist_size_policy.setHorizontalStretch(0);
    mini_hist_size_policy.setVerticalStretch(0);
    mini_hist->setSizePolicy(mini_hist_size_policy);
    mini_hist->setMaximumSize(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);

    lvx_number_format_util = std::make_unique<NumberFormatUtil>();

    // Creates pivotSummaryFrame, so it has to run before the frame is wrapped in an action below.
    _create_quick_pivot_summary_frame();

    toolbar_spacer_hist_sampling = new QWidget();
    toolbar_spacer_hist_sampling->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_hist_sampling->setFixedSize(6, 1);

    // Drops a pending non-left press on the tab bar.
    if (QTabWidget* holder = tab_holder())
        holder->tabBar()->setProperty("previous_index", -1);

    toolbar_spacer_right_most = new QWidget();
    toolbar_spacer_right_most->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_right_most->setFixedSize(3, 1);

    // The wrapping actions and the pop-up menu, made once for the widget
    // set's life and put back at each insertion: wrapping the widgets anew
    // at every change of tab would leave one more tool-bar action (and one
    // more filter wiring) behind each time.
    toolbar_spacer_action = _wrap(toolbar_spacer, QStringLiteral("toolbar_spacer_action"));
    mini_hist_action = _wrap(mini_hist, QStringLiteral("mini_hist_action"));
    action_filter_hist_show_low = new QAction(bench_state->icons->filter_to_show_icon(),
                                              QStringLiteral("Filter to show x"), this);
    action_filter_hist_show_low->setObjectName(QStringLiteral("action_filter_hist_show_low"));
    action_filter_hist_show_high = new QAction(bench_state->icons->filter_to_show_icon(),
                                               QStringLiteral("Filter to show x"), this);
    action_filter_hist_show_high->setObjectName(QStringLiteral("action_filter_hist_show_high"));
    // The menu belongs to the histogram, but its two entries belong to this object: adding an
    // existing action to a menu does not pass ownership.
    popup_menu_mini_hist = new QMenu(mini_hist);
    popup_menu_mini_hist->addAction(action_filter_hist_show_low);
    popup_menu_mini_hist->addAction(action_filter_hist_show_high);
    toolbar_spacer_right_most_action =
        _wrap(toolbar_spacer_right_most, QStringLiteral("toolbar_spacer_right_most_action"));
    sampling_button_action = _wrap(sampling_button, QStringLiteral("sampling_button_action"));
    toolbar_spacer_hist_sampling_action =
        _wrap(toolbar_spacer_hist_sampling, QStringLiteral("toolbar_spacer_hist_sampling_action"));
    pivot_summary_frame_action = _wrap(pivotSummaryFrame, QStringLiteral("pivot_summary_frame_action"));
}

void WSTabUI::_create_quick_pivot_summary_frame()
{
    pivotSummaryFrame = new QFrame(this);
    pivotSummaryFrame->setObjectName(QStringLiteral("pivotSummaryFrame"));
    QSizePolicy size_policy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    size_policy.setHorizontalStretch(0);
    size_policy.setVerticalStretch(0);
    // Setting a policy replaces the whole of the old one, so the frame's own height-for-width flag
    // is carried over first.
    size_policy.setHeightForWidth(pivotSummaryFrame->sizePolicy().hasHeightForWidth());
    pivotSummaryFrame->setSizePolicy(size_policy);
    pivotSummaryFrame->setFrameShape(QFrame::NoFrame);

    verticalLayout = new QVBoxLayout(pivotSummaryFrame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(5, 0, 10, 0);

    // Uses the size policy above by reference and rewrites its height-for-width flag for each
    // label. Labels are stacked in the order of the calls.
    auto make_label = [&](const QString& name, const QString& text) {
        auto* label = new QLabel(pivotSummaryFrame);
        label->setObjectName(name);
        size_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
        label->setSizePolicy(size_policy);
        QFont font;
        font.setPointSize(font.pointSize() + 2);
        label->setFont(font);
        label->setText(text);
        verticalLayout->addWidget(label);
        return label;
    };
    quickPivotHeaderLabel = make_label(QStringLiteral("quickPivotHeaderLabel"), QStringLiteral("Quick Pivot Summary"));
    quickPivotColLabel = make_label(QStringLiteral("quickPivotColLabel"), QStringLiteral("Column "));
    quickPivotCellSummaryLabel = make_label(QStringLiteral("quickPivotCellSummaryLabel"), QStringLiteral("Avg of "));
}

void WSTabUI::insert_actions()
{
    QToolBar* bar = toolbar();
    // The lists are rebuilt at each insertion, so repeated calls do not collect duplicates.
    toolbar_mini_hist_actions.clear();
    toolbar_other_actions.clear();
    auto append = [bar](QAction* action, QList<QAction*>& list) {
        // Adding an action that is already there moves it to the end.
        bar->removeAction(action);
        bar->addAction(action);
        action->setVisible(false);
        list.append(action);
    };
    // The order of these calls is the order on the bar, with the expanding spacer first.
    append(toolbar_spacer_action, toolbar_mini_hist_actions);
    append(mini_hist_action, toolbar_mini_hist_actions);
    // The filter actions are not tool-bar items; they live in the pop-up.
    toolbar_mini_hist_actions.append(action_filter_hist_show_low);
    toolbar_mini_hist_actions.append(action_filter_hist_show_high);
    // hide_mini_hist() goes through the same list and hides these two as well, so they are made
    // visible again here for the pop-up.
    action_filter_hist_show_low->setVisible(true);
    action_filter_hist_show_high->setVisible(true);
    append(toolbar_spacer_right_most_action, toolbar_mini_hist_actions);
    append(sampling_button_action, toolbar_other_actions);
    append(toolbar_spacer_hist_sampling_action, toolbar_other_actions);
    append(pivot_summary_frame_action, toolbar_other_actions);
}

void WSTabUI::remove_actions()
{
    // The histogram list also holds the two pop-up entries, which are not on the bar; removing an
    // absent action does nothing. The lists keep their content, and the actions live on for the
    // next insert_actions().
    QToolBar* bar = toolbar();
    for (QAction* action : toolbar_mini_hist_actions)
        bar->removeAction(action);
    for (QAction* action : toolbar_other_actions)
        bar->removeAction(action);
}

// Works on the list filled by insert_actions() and does nothing before the first insertion. The
// sampling and pivot actions are in the other list and keep their own visibility.
void WSTabUI::display_mini_hist()
{
    for (QAction* action : toolbar_mini_hist_actions)
        action->setVisible(true);
}

void WSTabUI::hide_mini_hist()
{
    for (QAction* action : toolbar_mini_hist_actions)
        action->setVisible(false);
}

void WSTabUI::_on_sampling() {}

// Turns the pressed bar into two one-sided conditions, one for each menu entry. The texts and the
// stored operators and values are set before the menu opens, and an early return leaves those of
// the last press in place.
void WSTabUI::_on_mini_hist_lvx_click_handler()
{
    MiniHistChartView* view = mini_hist->lvx_stats_chart_view;
    // A press outside the bars (on the chart's margins) offers nothing.
    const std::optional<MiniHistChartView::PressedBar> bar = view->pressed_bar();
    const std::optional<double> low_edge = view->filter_edge(true);
    const std::optional<double> high_edge = view->filter_edge(false);
    if (!bar || !low_edge || !high_edge)
        return;
    const int p = bar->pos;
    const int n = bar->edge_count;
    const bool bar_graph = bar->bar_graph;
    // The same formatted text goes into the menu entry and the stored value, so the two agree.
    auto fmt = [this](double x) { return lvx_number_format_util->format_number(QVariant(x)); };

    // The outer bars compare with their inner edge, a middle bar with both.
    const QString low_val = fmt(*low_edge);
    const QString high_val = fmt(*high_edge);
    QString low_op;
    QString high_op;
    // Bars count from 0 and n edges bound n - 1 bars: with 6 edges the first bar is 0 and the last
    // is 4, as 4 + 2 == 6. The first bar is tested first, so a single bar (n = 2) counts as first.
    // If its inner edge is 10, the entries are "< 10", which keeps the pressed side, and ">= 10",
    // which keeps the rest. Without bar_graph the pair tests for equality instead.
    if (p == 0) {
        low_op = bar_graph ? QStringLiteral("<") : QStringLiteral("==");
        high_op = bar_graph ? QStringLiteral(">=") : QStringLiteral("!=");
    } else if (p + 2 == n) {
        // At the last bar the high entry keeps the pressed side: ">=" its inner edge, or "==" its
        // value without bar_graph. The low entry keeps the rest.
        low_op = bar_graph ? QStringLiteral("<") : QStringLiteral("!=");
        high_op = bar_graph ? QStringLiteral(">=") : QStringLiteral("==");
    } else {
        // A middle bar includes its low edge and excludes its high one. A bar from 20 to 30 offers
        // ">= 20" and "< 30"; each entry sets one bound, and it takes both to keep just that bar.
        low_op = QStringLiteral(">=");
        high_op = QStringLiteral("<");
    }
    action_filter_hist_show_low->setText(QStringLiteral("Filter to keep %1 %2").arg(low_op, low_val));
    action_filter_hist_show_high->setText(QStringLiteral("Filter to keep %1 %2").arg(high_op, high_val));
    // popup() returns without waiting for a choice, so the conditions are kept in members, where
    // they can be read once an entry is chosen.
    mini_hist_filter_action_low_op = low_op;
    mini_hist_filter_action_low_val = low_val;
    mini_hist_filter_action_high_op = high_op;
    mini_hist_filter_action_high_val = high_val;

    // The offset, 5 pixels right and 15 down, keeps the menu's corner clear of the pointer.
    last_popup_pos = QCursor::pos() + QPoint(5, 15);
    popup_menu_mini_hist->popup(last_popup_pos);
}
