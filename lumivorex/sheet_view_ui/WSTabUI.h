#pragma once
#include <QAction>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QWidget>

#include <memory>

class AppState;
class MiniHist;
class NumberFormatUtil;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTableView;
class QToolBar;
class QVBoxLayout;
class QWidgetAction;

// The widgets of one worksheet tab.
//
// On the tab page: the grid `table_view` and, below it, the busy label
// `tab_is_busy_label`, both hidden until the worksheet tab shows one of them.
// In the main tool bar, while the worksheet's actions are there: the
// mini-histogram group (expanding spacer, mini histogram, 3-pixel spacer, and
// the two filter actions of the histogram's pop-up menu) and the sampling
// group (sampling button, 6-pixel spacer, quick-pivot summary frame), all
// hidden at every insertion.
//
// The tool-bar actions that wrap the extras, the two filter actions and the
// pop-up menu are made once, with the widget set, and put into the tool bar
// again at every insertion; so the worksheet tab connects the filter actions
// once and their enabled state survives focus changes. The widget set binds no
// model and connects none of the grid's signals: the worksheet tab does.
// GUI thread only.
class WSTabUI : public QWidget {
public:
    // `parent` is the worksheet tab's page; the grid, the layout and the busy
    // label are made on it.
    WSTabUI(QWidget* parent, AppState* bench_state, int tab_id);
    ~WSTabUI() override;

    // The main window's tool bar, status bar and tab holder, read afresh.
    QToolBar* toolbar() const;
    QStatusBar* statusbar() const;
    QTabWidget* tab_holder() const;

    // Appends the extras after the last item of the tool bar, all hidden.
    void insert_actions();
    // Takes them out of the tool bar; nothing is deleted.
    void remove_actions();
    // Shows or hides the mini-histogram group (tool-bar items and the two
    // filter actions).
    void display_mini_hist();
    void hide_mini_hist();

    QWidget* parent_page = nullptr;
    AppState* const bench_state;
    const int tab_id;

    // The actions of each group, in tool-bar order; filled by insert_actions.
    QList<QAction*> toolbar_mini_hist_actions;
    QList<QAction*> toolbar_other_actions;

    // Cleared by the worksheet tab when it closes; the view stays on the page.
    QPointer<QTableView> table_view;
    QVBoxLayout* vbox_layout = nullptr;
    QFont table_view_font;
    QLabel* tab_is_busy_label = nullptr;

    // Tool-bar extras, made once. Owned by their wrapping actions, which the
    // widget set owns.
    QWidget* toolbar_spacer = nullptr;
    QPushButton* sampling_button = nullptr;
    MiniHist* mini_hist = nullptr;
    QSizePolicy mini_hist_size_policy;
    std::unique_ptr<NumberFormatUtil> lvx_number_format_util;
    QWidget* toolbar_spacer_hist_sampling = nullptr;
    QWidget* toolbar_spacer_right_most = nullptr;

    // The bar-click choice: operator and value of each filter entry.
    QString mini_hist_filter_action_low_op = QStringLiteral(">");
    QString mini_hist_filter_action_low_val = QStringLiteral("0.0");
    QString mini_hist_filter_action_high_op = QStringLiteral("<");
    QString mini_hist_filter_action_high_val = QStringLiteral("0.0");

    // The wrapping tool-bar actions and the histogram's pop-up menu.
    QWidgetAction* toolbar_spacer_action = nullptr;
    QWidgetAction* mini_hist_action = nullptr;
    QAction* action_filter_hist_show_low = nullptr;
    QAction* action_filter_hist_show_high = nullptr;
    QMenu* popup_menu_mini_hist = nullptr;
    QWidgetAction* toolbar_spacer_right_most_action = nullptr;
    QWidgetAction* sampling_button_action = nullptr;
    QWidgetAction* toolbar_spacer_hist_sampling_action = nullptr;
    QWidgetAction* pivot_summary_frame_action = nullptr;

    // Quick-pivot summary frame (always hidden in the tool bar).
    QFrame* pivotSummaryFrame = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* quickPivotHeaderLabel = nullptr;
    QLabel* quickPivotColLabel = nullptr;
    QLabel* quickPivotCellSummaryLabel = nullptr;

    // Bar-click handler of the mini histogram: fills the two filter entries
    // from the pressed bar and pops the menu up at the pointer. A press
    // outside the bars is ignored. Public for tests; the chart view calls it.
    void _on_mini_hist_lvx_click_handler();
    // Where the pop-up menu opened last (screen coordinates).
    QPoint last_popup_pos;

private:
    void _create_widgets_core();
    void _create_widgets_additional();
    void _create_quick_pivot_summary_frame();
    void _on_sampling();
    QWidgetAction* _wrap(QWidget* widget, const QString& name);
};
