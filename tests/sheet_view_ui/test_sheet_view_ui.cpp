// The worksheet widget set: page widgets, tool-bar extras, bar-click filter
// choice and the quick-pivot summary frame, on a real main window.
#include "TabFixture.h"

#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view_ui/CellMenuKeys.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include <QFrame>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>
#include <QWidgetAction>

// The hist and edges columns of the bar-click rows travel through QVariant, so addColumn and
// QFETCH need both vector types known to the meta-type system.
Q_DECLARE_METATYPE(std::vector<int64_t>)
Q_DECLARE_METATYPE(std::vector<double>)

class TestSheetViewUi : public QObject {
    Q_OBJECT

    std::unique_ptr<TabBench> bench;

    // A page in the tab holder, as the tab base makes it.
    QWidget* new_page(int tab_id)
    {
        // The holder is the parent from the start, so the holder owns the page and no test deletes
        // it. The object name carries the tab id.
        auto* page = new QWidget(bench->win->tab_holder);
        page->setObjectName(QStringLiteral("tabwidget_%1").arg(tab_id));
        bench->win->tab_holder->addTab(page, QStringLiteral("t%1").arg(tab_id));
        return page;
    }
    // A copied list, not a live view: a test can keep one from before a change and compare it with
    // a later one, pointers and order included.
    QList<QAction*> tool_bar_items() const { return bench->win->toolbar->actions(); }

private slots:
    // QTest calls init() and cleanup() around each test function and each data row, so tool-bar
    // items and tab ids of one row never reach the next.
    void init() { bench = std::make_unique<TabBench>(); }
    void cleanup() { bench.reset(); }

    void page_widgets_after_construction()
    {
        // Two pages with different ids, so that object names built from the id can be told apart.
        QWidget* page4 = new_page(4);
        QWidget* page5 = new_page(5);
        // The property is planted with 2 so that the -1 read below must come from building the
        // widgets. A property that was never set would read as 0.
        bench->win->tab_holder->tabBar()->setProperty("previous_index", 2);
        auto* ui4 = new WSTabUI(page4, bench->state.get(), 4);
        auto* ui5 = new WSTabUI(page5, bench->state.get(), 5);
        QCOMPARE(bench->win->tab_holder->tabBar()->property("previous_index").toInt(), -1);

        QCOMPARE(ui4->table_view->objectName(), QStringLiteral("tableView_4"));
        QCOMPARE(ui5->table_view->objectName(), QStringLiteral("tableView_5"));
        QCOMPARE(ui4->tab_is_busy_label->objectName(), QStringLiteral("tab_busy_label4"));
        QCOMPARE(ui5->tab_is_busy_label->objectName(), QStringLiteral("tab_busy_label5"));
        QCOMPARE(page4->findChild<QTableView*>("tableView_4"), ui4->table_view.data());

        // isVisible() is also false for a child of a page that is not current. With page4 in
        // front, that reason no longer explains the hidden table and label.
        bench->win->tab_holder->setCurrentWidget(page4);
        QVERIFY(!ui4->table_view->isVisible());
        QVERIFY(!ui4->tab_is_busy_label->isVisible());
        QVERIFY(ui4->tab_is_busy_label->text().isEmpty());
        QCOMPARE(page4->layout(), ui4->vbox_layout);
        // Layout index 0 is the top place, so the busy label sits under the table.
        QCOMPARE(ui4->vbox_layout->indexOf(ui4->table_view), 0);
        QCOMPARE(ui4->vbox_layout->indexOf(ui4->tab_is_busy_label), 1);
        QCOMPARE(ui4->vbox_layout->contentsMargins(), QMargins(0, 0, 0, 0));

        // Sizes follow the application's default font. With a 10 point font the cells use 10
        // points and a row is 20 pixels high.
        QCOMPARE(ui4->table_view->font().pointSize(), QFont().pointSize());
        QCOMPARE(ui4->table_view->verticalHeader()->defaultSectionSize(), QFont().pointSize() + 10);
        QVERIFY(!ui4->table_view->horizontalHeader()->sectionsMovable());
        // With this policy the view and its header emit customContextMenuRequested and show no
        // menu of their own.
        QCOMPARE(ui4->table_view->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(ui4->table_view->horizontalHeader()->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(ui4->table_view->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(ui4->table_view->verticalScrollMode(), QAbstractItemView::ScrollPerItem);

        // Nothing in the tool bar until the worksheet inserts its actions.
        QVERIFY(ui4->toolbar_mini_hist_actions.isEmpty());
        QVERIFY(ui4->toolbar_other_actions.isEmpty());
        // Counted after construction and before any insertion: showing or hiding the histogram at
        // this stage must leave the bar as it is.
        const int items = tool_bar_items().size();
        ui4->display_mini_hist();
        ui4->hide_mini_hist();
        QCOMPARE(tool_bar_items().size(), items);
    }

    void quick_pivot_summary_frame()
    {
        auto* ui = new WSTabUI(new_page(4), bench->state.get(), 4);
        // The frame, under its object name, belongs to the widget through
        // its tool-bar action (a widget action owns its default widget).
        QVERIFY(ui->pivotSummaryFrame);
        QCOMPARE(ui->pivotSummaryFrame->objectName(), QStringLiteral("pivotSummaryFrame"));
        // QCOMPARE wants the same type on both sides, hence the cast of the frame to its base
        // class pointer.
        QCOMPARE(ui->pivot_summary_frame_action->defaultWidget(), static_cast<QWidget*>(ui->pivotSummaryFrame));
        QCOMPARE(ui->pivot_summary_frame_action->parent(), static_cast<QObject*>(ui));
        QCOMPARE(ui->pivotSummaryFrame->frameShape(), QFrame::NoFrame);
        QCOMPARE(ui->pivotSummaryFrame->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // The order is left, top, right, bottom: 5 pixels on the left, 10 on the right, none above
        // or below.
        QCOMPARE(ui->verticalLayout->contentsMargins(), QMargins(5, 0, 10, 0));
        const QList<QLabel*> labels = {ui->quickPivotHeaderLabel, ui->quickPivotColLabel,
                                       ui->quickPivotCellSummaryLabel};
        // The trailing blanks in the second and third text are part of what is expected.
        const QStringList texts = {"Quick Pivot Summary", "Column ", "Avg of "};
        // One index serves the layout and both lists, so the loop fixes the order from top to
        // bottom as well as text and font size. With a 10 point default the labels have 12 points.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(ui->verticalLayout->itemAt(i)->widget(), labels[i]);
            QCOMPARE(labels[i]->text(), texts[i]);
            QCOMPARE(labels[i]->font().pointSize(), QFont().pointSize() + 2);
        }
        // Showing the histogram must not bring up the summary frame, as its action is not one of
        // the mini-histogram actions.
        ui->insert_actions();
        ui->display_mini_hist();
        QVERIFY(!ui->pivot_summary_frame_action->isVisible());
    }

    void tool_bar_extras_insert_show_hide_remove()
    {
        auto* ui = new WSTabUI(new_page(4), bench->state.get(), 4);
        // The main window's own items, taken before the insertion. The checks below compare with
        // this list to show that they are neither moved nor lost.
        const QList<QAction*> own = tool_bar_items();
        ui->insert_actions();
        QList<QAction*> items = tool_bar_items();
        // Six actions go in behind the existing ones. The first mid() checks the untouched front
        // part, the second the new tail in its exact order.
        QCOMPARE(items.size(), own.size() + 6);
        QCOMPARE(items.mid(0, own.size()), own);
        const QList<QAction*> extras = {ui->toolbar_spacer_action, ui->mini_hist_action,
                                        ui->toolbar_spacer_right_most_action, ui->sampling_button_action,
                                        ui->toolbar_spacer_hist_sampling_action, ui->pivot_summary_frame_action};
        QCOMPARE(items.mid(own.size()), extras);
        for (QAction* a : extras)
            QVERIFY(!a->isVisible());
        // This is the group that display_mini_hist() and hide_mini_hist() switch. It holds five
        // actions, but the two filter entries live in the popup menu, so only three of them are
        // tool-bar items.
        QCOMPARE(ui->toolbar_mini_hist_actions,
                 (QList<QAction*>{ui->toolbar_spacer_action, ui->mini_hist_action, ui->action_filter_hist_show_low,
                                  ui->action_filter_hist_show_high, ui->toolbar_spacer_right_most_action}));
        QCOMPARE(ui->popup_menu_mini_hist->actions(),
                 (QList<QAction*>{ui->action_filter_hist_show_low, ui->action_filter_hist_show_high}));
        // The text before any bar was clicked; the click handler replaces it.
        QCOMPARE(ui->action_filter_hist_show_low->text(), QStringLiteral("Filter to show x"));

        ui->display_mini_hist();
        for (QAction* a : ui->toolbar_mini_hist_actions)
            QVERIFY(a->isVisible());
        for (QAction* a : ui->toolbar_other_actions)
            QVERIFY(!a->isVisible());
        // Wide enough for the main window's own items and the extras.
        bench->win->resize(3000, 600);
        // The tool bar lays itself out in the event loop, so the check is repeated until the
        // histogram appears. In a bar that is too narrow it would move to the extension area and
        // stay hidden.
        QTRY_VERIFY(ui->mini_hist->isVisible());
        // The expanding spacer pushes the histogram to the right-hand end.
        QVERIFY(ui->mini_hist->geometry().right() > bench->win->toolbar->width() / 2);

        ui->hide_mini_hist();
        for (QAction* a : ui->toolbar_mini_hist_actions)
            QVERIFY(!a->isVisible());

        ui->remove_actions();
        QCOMPARE(tool_bar_items(), own);
        // A second removal finds nothing to take out and must leave the window's items alone.
        // Showing the histogram after that must not put anything back either.
        ui->remove_actions();
        QCOMPARE(tool_bar_items(), own);
        ui->display_mini_hist();
        QCOMPARE(tool_bar_items(), own);

        // A new insertion wraps the same widgets in the same actions, hidden,
        // once each, whatever was shown before.
        QAction* const low = ui->action_filter_hist_show_low;
        // Kept from the first insertion, to show by pointer that later insertions reuse the
        // actions and make no new ones.
        QAction* const hist_action = ui->mini_hist_action;
        // Inserted twice with no removal between, yet the bar must gain six items and not twelve,
        // and the group must hold five actions and not ten.
        ui->insert_actions();
        ui->insert_actions();
        items = tool_bar_items();
        QCOMPARE(items.size(), own.size() + 6);
        QCOMPARE(ui->action_filter_hist_show_low, low);
        QCOMPARE(ui->mini_hist_action, hist_action);
        QVERIFY(!ui->mini_hist_action->isVisible());
        QCOMPARE(ui->toolbar_mini_hist_actions.size(), 5);
        QCOMPARE(ui->mini_hist_action->defaultWidget(), static_cast<QWidget*>(ui->mini_hist));
    }

    // Each row gives a histogram, its edges, the clicked bar and the two menu texts. There is one
    // edge more than there are bars: bar i runs from edges[i] to edges[i + 1].
    void bar_click_filter_choice_data()
    {
        QTest::addColumn<std::vector<int64_t>>("hist");
        QTest::addColumn<std::vector<double>>("edges");
        QTest::addColumn<int>("pos");
        QTest::addColumn<QString>("low_text");
        QTest::addColumn<QString>("high_text");
        const std::vector<int64_t> three = {1, 2, 3};
        const std::vector<double> three_edges = {0, 5, 20, 30};
        // The first bar splits the data at its upper edge: bar 0 runs from 0 to 5, so the entries
        // are below 5 and from 5 on.
        QTest::newRow("vertical first bar") << three << three_edges << 0 << "Filter to keep < 5"
                                           << "Filter to keep >= 5";
        // An inner bar gives one entry for each of its edges: bar 1 runs from 5 to 20, so the low
        // entry keeps from 5 on and the high one keeps below 20.
        QTest::newRow("vertical inner bar") << three << three_edges << 1 << "Filter to keep >= 5"
                                           << "Filter to keep < 20";
        // The last bar splits at its lower edge, here 20; its upper edge 30 appears in neither
        // entry.
        QTest::newRow("vertical last bar") << three << three_edges << 2 << "Filter to keep < 20"
                                          << "Filter to keep >= 20";
        // With one or two bars the entries test for equality. A single bar uses the lower edge,
        // here 3.
        QTest::newRow("horizontal one bar") << std::vector<int64_t>{7} << std::vector<double>{3, 4} << 0
                                           << "Filter to keep == 3" << "Filter to keep != 3";
        // The second of two bars stands for the last edge, 10, and not for the middle edge 5. The
        // equality test is then the high entry.
        QTest::newRow("horizontal second of two") << std::vector<int64_t>{4, 6} << std::vector<double>{0, 5, 10}
                                                 << 1 << "Filter to keep != 10" << "Filter to keep == 10";
        // The first of two bars stands for the first edge, 0, and here the equality test is the
        // low entry.
        QTest::newRow("horizontal first of two") << std::vector<int64_t>{4, 6} << std::vector<double>{0, 5, 10}
                                                << 0 << "Filter to keep == 0" << "Filter to keep != 0";
    }
    void bar_click_filter_choice()
    {
        QFETCH(std::vector<int64_t>, hist);
        QFETCH(std::vector<double>, edges);
        QFETCH(int, pos);
        QFETCH(QString, low_text);
        QFETCH(QString, high_text);
        auto* ui = new WSTabUI(new_page(4), bench->state.get(), 4);
        ui->insert_actions();
        // The total passed on is the sum of the bars, for example 1 + 2 + 3 = 6.
        int64_t total = 0;
        for (int64_t v : hist)
            total += v;
        // The numbers after the total are the same for all rows, so the expected texts depend on
        // bars, edges and position alone.
        ui->mini_hist->update_stats(hist, edges, total, 0, 1, 2, 3, 4, 2, 1);
        ui->display_mini_hist();
        // Takes the place of a mouse click on a bar: the position is set first, since the handler
        // called next works from it.
        ui->mini_hist->lvx_stats_chart_view->current_series_pos = pos;
        ui->_on_mini_hist_lvx_click_handler();
        QCOMPARE(ui->action_filter_hist_show_low->text(), low_text);
        QCOMPARE(ui->action_filter_hist_show_high->text(), high_text);
        // The stored choice is what the entries show.
        QCOMPARE(QStringLiteral("Filter to keep %1 %2")
                     .arg(ui->mini_hist_filter_action_low_op, ui->mini_hist_filter_action_low_val),
                 low_text);
        QCOMPARE(QStringLiteral("Filter to keep %1 %2")
                     .arg(ui->mini_hist_filter_action_high_op, ui->mini_hist_filter_action_high_val),
                 high_text);
        // The menu opens 5 pixels right of the pointer and 15 below it. The pointer is read again
        // here, so it must not move between the handler and this line.
        QCOMPARE(ui->last_popup_pos, QCursor::pos() + QPoint(5, 15));
        ui->popup_menu_mini_hist->close();
    }

    void bar_click_outside_the_bars_is_ignored()
    {
        auto* ui = new WSTabUI(new_page(4), bench->state.get(), 4);
        ui->insert_actions();
        ui->mini_hist->update_stats({1, 2, 3}, {0, 5, 20, 30}, 6, 0, 1, 2, 3, 4, 2, 1);
        // A valid click first, so that the entries hold known values (>= 5 and < 20) which the
        // ignored clicks have to leave alone.
        ui->mini_hist->lvx_stats_chart_view->current_series_pos = 1;
        ui->_on_mini_hist_lvx_click_handler();
        // Closed here so that a visible menu inside the loop could only come from an ignored
        // position.
        ui->popup_menu_mini_hist->close();
        // No bar at all, the first index past the three bars, and one far beyond.
        for (int pos : {-1, 3, 99}) {
            ui->mini_hist->lvx_stats_chart_view->current_series_pos = pos;
            ui->_on_mini_hist_lvx_click_handler();
            QVERIFY(!ui->popup_menu_mini_hist->isVisible());
            QCOMPARE(ui->action_filter_hist_show_low->text(), QStringLiteral("Filter to keep >= 5"));
            QCOMPARE(ui->mini_hist_filter_action_high_val, QStringLiteral("20"));
        }
    }

    void cell_menu_keys_data()
    {
        QTest::addColumn<QString>("keys");      // key sequences, blank-separated
        QTest::addColumn<QString>("ran");       // entries of the menu run, in order
        QTest::addColumn<QString>("window");    // window actions run, in order
        QTest::addColumn<bool>("still_shown");  // the menu after the keys
        // F closes the menu, and the rest goes to the table, so no entry runs.
        QTest::newRow("typed text then Enter") << "F I Enter" << "" << "" << false;
        QTest::newRow("Enter alone") << "Enter" << "" << "" << false;
        QTest::newRow("Space alone") << "Space" << "" << "" << false;
        QTest::newRow("Ctrl+Z") << "Ctrl+Z" << "" << "undo" << false;
        QTest::newRow("Ctrl+Y") << "Ctrl+Y" << "" << "redo" << false;
        QTest::newRow("Ctrl+X") << "Ctrl+X" << "" << "cut" << false;
        // The first Down moves from no entry to the first one, which Enter then runs.
        QTest::newRow("arrow then Enter") << "Down Enter" << "change" << "" << false;
        QTest::newRow("arrows then Return") << "Down Down Return" << "keep" << "" << false;
        // Moving to an entry does not commit to it: the shortcut closes the menu and only the
        // window's action runs.
        QTest::newRow("arrow then Ctrl+Z") << "Down Ctrl+Z" << "" << "undo" << false;
        QTest::newRow("Escape") << "Escape" << "" << "" << false;
        // Shift is the start of a combination, so it must not close the menu yet.
        QTest::newRow("a modifier alone") << "Shift" << "" << "" << true;
        QTest::newRow("arrows only") << "Down End Home" << "" << "" << true;
    }

    // A cell menu opened by a click leaves the keyboard to the window: only
    // the keys the menu moves and closes with stay in it, Enter runs only an
    // entry the user moved to, anything else closes it and reaches the window.
    void cell_menu_keys()
    {
        QFETCH(QString, keys);
        QFETCH(QString, ran);
        QFETCH(QString, window);
        QFETCH(bool, still_shown);
        QMainWindow win;
        auto* table = new QTableView(&win);
        win.setCentralWidget(table);
        QStringList window_ran;
        for (const char* name : {"undo", "redo", "cut"}) {
            auto* a = new QAction(QString::fromLatin1(name), &win);
            // The name is a plain char pointer, and == on two of those would compare addresses.
            // QByteArray makes it a comparison of text.
            a->setShortcut(QKeySequence(name == QByteArray("undo")   ? "Ctrl+Z"
                                        : name == QByteArray("redo") ? "Ctrl+Y"
                                                                     : "Ctrl+X"));
            connect(a, &QAction::triggered, &win, [&window_ran, name] { window_ran << QString::fromLatin1(name); });
            win.addAction(a);
        }
        win.show();
        win.activateWindow();
        // Shortcuts fire only in the active window, so the keys have to wait until the window
        // system has activated it.
        QVERIFY(QTest::qWaitForWindowActive(&win));
        table->setFocus();

        auto* menu = new QMenu(&win);
        QStringList menu_ran;
        for (const char* name : {"change", "keep", "filter"})
            connect(menu->addAction(QString::fromLatin1(name) + QStringLiteral(" entry")), &QAction::triggered, &win,
                    [&menu_ran, name] { menu_ran << QString::fromLatin1(name); });
        // Installing a second time on the same menu must give back the object already in place.
        QCOMPARE(CellMenuKeys::install(menu), CellMenuKeys::install(menu));
        // popup() returns at once, unlike exec(), so the test can go on and send keys.
        menu->popup(win.geometry().center());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        // The rows without an arrow key depend on this: no entry is current until the user moves
        // to one.
        QVERIFY(!menu->activeAction());
        for (const QString& token : keys.split(' ', Qt::SkipEmptyParts)) {
            QWidget* to = menu->isVisible() ? static_cast<QWidget*>(menu) : table;
            if (token == "Shift") {
                // A modifier on its own is not a key sequence, so it is sent by hand as a press
                // and a release.
                QTest::sendKeyEvent(QTest::Press, to, Qt::Key_Shift, QString(), Qt::ShiftModifier);
                QTest::sendKeyEvent(QTest::Release, to, Qt::Key_Shift, QString(), Qt::NoModifier);
            } else {
                // The sequence packs key and modifiers into one integer, and the mask parts them:
                // Ctrl+Z becomes the Z key and the Control modifier.
                const int combined = QKeySequence::fromString(token)[0];
                QTest::keyClick(to, Qt::Key(combined & ~Qt::KeyboardModifierMask),
                                Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask));
            }
            // Work that the key left for the event loop has to finish before the next key looks
            // whether the menu is still open.
            QTest::qWait(1);
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        QCOMPARE(menu_ran.join(' '), ran);
        QCOMPARE(window_ran.join(' '), window);
        QCOMPARE(menu->isVisible(), still_shown);
        // Rows that expect the menu to stay open end with it on screen; for the others this does
        // nothing.
        menu->close();
    }
};

// Widgets, menus and shortcuts need a full QApplication, which this macro creates.
QTEST_MAIN(TestSheetViewUi)
#include "test_sheet_view_ui.moc"
