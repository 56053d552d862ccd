// The preview panel form, the collapsible section, the preview table with its
// column choice and the preview manager, on real widgets.
#include "FakeMainWin.h"

#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/source_preview/PreviewWidget.h"
#include "lumivorex/ui/Ui_PreviewWidgetBase.h"

#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// A text that does not parse ends the whole program. QVERIFY cannot be used here, because it
// leaves with a bare return and this function returns a value.
DataFramePtr frame(const QString& csv)
{
    const ReadResult r = FileReader::read_csv_text(csv);
    if (!r.op_result.success)
        qFatal("%s", qPrintable(r.op_result.msg));
    return r.df;
}

} // namespace

// Each test builds its own widgets, going from the bare form and the collapsible box up to the
// manager that puts them together. They share only the icon store, which is reset before the first
// of them.
class TestSourcePreview : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { icons_glbl.reset_icons(); }

    // The form is set up on a plain QWidget, so this checks the layout alone, without anything
    // PreviewWidget adds to it.
    void form_layout()
    {
        QWidget root;
        Ui_PreviewWidgetBase ui;
        ui.setupUi(&root);
        QCOMPARE(root.layout(), ui.widget_vertical_Layout);
        QCOMPARE(ui.widget_vertical_Layout->count(), 1);
        QCOMPARE(ui.widget_vertical_Layout->itemAt(0)->layout(), ui.main_vertical_layout);
        QCOMPARE(ui.main_vertical_layout->itemAt(0)->widget(), ui.read_all_columns_check);
        QCOMPARE(ui.main_vertical_layout->itemAt(1)->widget(), ui.selected_columns_label);
        QCOMPARE(ui.main_vertical_layout->itemAt(2)->widget(), ui.table_view);
        QCOMPARE(ui.widget_vertical_Layout->contentsMargins(), QMargins(20, 10, 5, 5));
        QVERIFY(ui.read_all_columns_check->isChecked());
        QVERIFY(ui.selected_columns_label->wordWrap());
        QCOMPARE(ui.table_view->selectionBehavior(), QAbstractItemView::SelectColumns);
        // Rows are 24 pixels tall, as far as the style allows.
        QTableView plain;
        QTableView set;
        // A style may force a larger row height, so the expected value is read back from a view
        // set to 24 and not compared with 24 itself. The check below makes sure that this differs
        // from the default; otherwise the comparison would prove nothing.
        set.verticalHeader()->setDefaultSectionSize(24);
        QVERIFY(plain.verticalHeader()->defaultSectionSize() != set.verticalHeader()->defaultSectionSize());
        QCOMPARE(ui.table_view->verticalHeader()->defaultSectionSize(), set.verticalHeader()->defaultSectionSize());
        QCOMPARE(root.windowTitle(), QString());
    }

    // Follows one box through its states: open at first, closed by a press, opened by
    // expand_layout(), hidden and shown again, then closed once more.
    void collapsible_box_states()
    {
        QWidget host;
        auto* lay = new QVBoxLayout(&host);
        auto* box = new CollapsibleBox(&host, QStringLiteral("Preview"));
        lay->addWidget(box);
        auto* content = new QVBoxLayout();
        content->addWidget(new QLabel(QStringLiteral("inside")));
        box->setContentLayout(content);
        // The first content layout stays and a second one is not taken over. It therefore has no
        // owner, and the test deletes it.
        auto* second = new QVBoxLayout();
        box->setContentLayout(second);
        QCOMPARE(box->content_area->layout(), content);
        delete second;
        host.show();
        QCOMPARE(box->toggle_button->text(), QStringLiteral("Preview"));
        QCOMPARE(box->toggle_button->arrowType(), Qt::RightArrow);
        QVERIFY(box->content_area->isVisible());
        // A new box closes on its first press, with the arrow left as it was.
        QTest::mousePress(box->toggle_button, Qt::LeftButton);
        // The box reacts to the press, so the check stands between press and release.
        QVERIFY(!box->content_area->isVisible());
        QTest::mouseRelease(box->toggle_button, Qt::LeftButton);
        box->expand_layout();
        // The second call shows that expanding an open box leaves it open and does not toggle it.
        box->expand_layout();
        QVERIFY(box->content_area->isVisible());
        QVERIFY(box->toggle_button->isChecked());
        QCOMPARE(box->toggle_button->arrowType(), Qt::DownArrow);
        // Hiding the whole box must not lose its open state.
        box->hide();
        box->show();
        QVERIFY(box->content_area->isVisible());
        QTest::mousePress(box->toggle_button, Qt::LeftButton);
        QVERIFY(!box->content_area->isVisible());
        QCOMPARE(box->toggle_button->arrowType(), Qt::RightArrow);
        QVERIFY(!box->toggle_button->isChecked());
        QTest::mouseRelease(box->toggle_button, Qt::LeftButton);
        LVXToolButton plain;
        QVERIFY(plain.isCheckable());
        QVERIFY(!plain.isChecked());
    }

    void font_size_changes()
    {
        QLabel label;
        QFont f = label.font();
        // The size is set in points first, because a font sized in pixels reports a point size of
        // -1.
        f.setPointSize(10);
        f.setBold(true);
        label.setFont(f);
        CollapsibleBox::change_font_size(&label);
        QCOMPARE(label.font().pointSize(), 10);
        CollapsibleBox::change_font_size(&label, 2, 1, false);
        QCOMPARE(label.font().pointSize(), 11);
        QVERIFY(!label.font().bold());
    }

    // The check box decides whether header clicks count. While it is checked all columns are read
    // and clicks pick nothing; once it is off, the clicks build a selection that the label spells
    // out.
    void column_choice_lists_picked_columns_in_frame_order()
    {
        QWidget host;
        auto* w = new PreviewWidget(&host);
        // The widget needs a size and must be shown, so that the header has laid out its sections
        // before positions in it are clicked.
        host.resize(800, 400);
        host.show();
        QVERIFY(!w->ui->read_all_columns_check->isEnabled());
        QVERIFY(!w->ui->table_view->isEnabled());
        QCOMPARE(w->ui->table_view->selectionMode(), QAbstractItemView::NoSelection);
        QVERIFY(!w->df);
        w->update_df(frame(QStringLiteral("a,b,7,d\n1,2,3,4\n5,6,7,8\n")));
        QVERIFY(w->ui->read_all_columns_check->isEnabled());
        QHeaderView* header = w->ui->table_view->horizontalHeader();
        auto click_header = [&](int section) {
            // Aims at the middle of the section: one that starts at 100 and is 100 wide is hit at
            // x = 150. The click goes to the viewport, which is the widget that takes a header's
            // mouse events.
            const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                            header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        };
        // All-columns state: clicks pick nothing.
        click_header(1);
        QVERIFY(w->get_selected_column_names().isEmpty());
        QVERIFY(w->ui->selected_columns_label->isHidden());
        w->ui->read_all_columns_check->click();
        QVERIFY(!w->ui->read_all_columns_check->isChecked());
        QVERIFY(w->ui->selected_columns_label->isVisible());
        QCOMPARE(w->ui->selected_columns_label->text(), w->select_columns_message);
        // Section 3, "d", is clicked before section 2, "7", yet the names come back in frame
        // order. The second click adds to the first without a modifier key.
        click_header(3);
        click_header(2);
        QCOMPARE(w->get_selected_column_names(), (QStringList{"7", "d"}));
        QCOMPARE(w->ui->selected_columns_label->text(), QStringLiteral("Will read:  [7]  [d] "));
        // A new frame keeps the choice state with an empty selection.
        w->update_df(frame(QStringLiteral("x,y\n1,2\n")));
        QVERIFY(!w->ui->read_all_columns_check->isChecked());
        QVERIFY(w->get_selected_column_names().isEmpty());
        // A new frame leaves the label's text alone. The text returns to the message only when all
        // columns are chosen again.
        QCOMPARE(w->ui->selected_columns_label->text(), QStringLiteral("Will read:  [7]  [d] "));
        w->ui->read_all_columns_check->click();
        QVERIFY(w->ui->selected_columns_label->isHidden());
        QCOMPARE(w->ui->selected_columns_label->text(), w->select_columns_message);
        // Clearing keeps the last rows on show, disabled.
        w->update_df(nullptr);
        QVERIFY(!w->ui->table_view->isEnabled());
        // The one row left is that of the x,y frame shown last.
        QCOMPARE(w->ui->table_view->model()->rowCount(), 1);
        QVERIFY(!w->grid_items);
    }

    // The section is built on first use, between the explorer and the stretch, and then used
    // again: the column goes from 2 items to 3 and stays there. The callback counts the frames
    // shown, so it must not run for display_start().
    void manager_builds_one_section_above_the_stretch()
    {
        BenchFixture bench;
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        auto* top = new QLabel(QStringLiteral("explorer"));
        column->addWidget(top);
        column->addStretch(100);
        int ready = 0;
        PreviewManager manager(&page, bench.state.get(), column, [&ready] { ++ready; });
        // Hiding before anything was shown must work and must not build the section.
        manager.hide();
        manager.hide_data();
        QVERIFY(!manager.widget_box);
        QVERIFY(!manager.get_selected_sampling_settings());
        page.show();
        manager.display_start();
        QCOMPARE(column->count(), 3);
        QCOMPARE(column->itemAt(1)->widget(), manager.widget_box.data());
        QVERIFY(manager.is_visible());
        QVERIFY(manager.widget->ui->read_all_columns_check->isHidden());
        QCOMPARE(ready, 0);
        SamplingSettingsPtr start = manager.get_selected_sampling_settings();
        QVERIFY(start);
        QCOMPARE(start->total_rows, std::optional<int64_t>(1000000));
        QCOMPARE(start->sample_size_node, std::optional<int64_t>(10000));
        manager.hide();
        QVERIFY(!manager.is_visible());
        // Once the section is hidden, a new start does not bring it back; only the data passed to
        // display() does.
        manager.display_start();
        QVERIFY(!manager.is_visible());

        // The figures end up in the settings: 2048 as the size in bytes, 2 as the rows in the app
        // and 50000 as the total, in place of the starting 1000000.
        manager.display(nullptr, frame(QStringLiteral("a,b\n1,2\n3,4\n")), 2048, 2, 50000);
        QCOMPARE(ready, 1);
        QVERIFY(manager.is_visible());
        SamplingSettingsPtr chosen = manager.get_selected_sampling_settings();
        QVERIFY(chosen && chosen != start);
        QCOMPARE(chosen->total_rows, std::optional<int64_t>(50000));
        QCOMPARE(chosen->sample_size_app, std::optional<int64_t>(2));
        QCOMPARE(chosen->total_size_in_bytes, std::optional<int64_t>(2048));
        // Counts as a frame shown, but keeps the settings object from display(): the comparison
        // below is between pointers.
        manager.display_simple(frame(QStringLiteral("c\n1\n")));
        QCOMPARE(ready, 2);
        QCOMPARE(manager.get_selected_sampling_settings(), chosen);
        // Goes further than update_df(nullptr), which leaves the last rows on show: here the
        // frame, the rows and the sampling settings all go, while the section itself stays in the
        // column.
        manager.hide_data();
        QVERIFY(!manager.widget->ui->table_view->isEnabled());
        // Nothing of the source shown before stays on show.
        QVERIFY(!manager.widget->df);
        const QAbstractItemModel* rows = manager.widget->ui->table_view->model();
        QVERIFY(!rows || (rows->rowCount() == 0 && rows->columnCount() == 0));
        QVERIFY(!manager.get_selected_sampling_settings());
        QVERIFY(manager.sampling_settings_widget->isHidden());
        QCOMPARE(column->count(), 3);
        // The next source's figures bring the strip back.
        manager.display_start();
        QVERIFY(manager.get_selected_sampling_settings());
        QVERIFY(!manager.sampling_settings_widget->isHidden());
        manager.hide_data();
        // After hide_data() a plain frame without figures is enough to bring the settings back,
        // with no display_start() in between.
        manager.display_simple(frame(QStringLiteral("c\n2\n")));
        QVERIFY(manager.get_selected_sampling_settings());
    }
};

QTEST_MAIN(TestSourcePreview)
#include "test_source_preview.moc"
