// The layouts of the forms: the sampling forms, previews, S3, transfers,
// the about and settings pages.
#include "UiForms.h"

// Builds each form through an apply helper and compares the resulting widget tree with literal
// expectations: layout names and item order, size policies, spacers, value ranges, focus order and
// button wiring. Each test makes an Applied of its own and reaches widgets through its root by
// object name, so tests share no state and do not depend on one another's order. Tests that read
// geometry show the root, wait for exposure and let events run before they measure. Slots ending
// in _data supply the rows for the slot of the same name.
class TestUiLayouts : public QObject {
    Q_OBJECT

private slots:
    void strip_layout();
    void strip_ranges_and_free_text();
    void strip_spacer_takes_extra_width();
    void strip_focus_follows_the_form();

    void advanced_layout();
    void advanced_ranges_and_free_text();
    void advanced_button_box_not_wired();
    void advanced_sampling_group_takes_extra_height();

    void preview_layout_and_state();
    // Qt Test calls a _data slot before the slot that has the same name without the suffix, then
    // runs that slot once per row. The two names must stay in step, or QFETCH finds no data.
    void preview_button_box_wired_data();
    void preview_button_box_wired();
    void preview_spacers();

    void profiling_layout();

    void s3_layout();
    void s3_layout_moves_with_its_widgets();
    void transfer_layout();
    void test_dialog_layout();

    void about_layout_and_links();
    void welcome_has_no_layout();
    void settings_buttons_reach_the_root_data();
    void settings_buttons_reach_the_root();
    void settings_pages_layout_data();
    void settings_pages_layout();
};

// The outer grid holds a single item, the named sampling grid, which is one row of eight widgets
// followed by a spacer.
void TestUiLayouts::strip_layout()
{
    Applied a = apply_strip();
    auto* grid = a.root->findChild<QGridLayout*>(QStringLiteral("sampling_grid_layout"));
    auto* outer = qobject_cast<QGridLayout*>(a.root->layout());
    // QVERIFY returns from the test on failure, so a layout that is missing or of another type
    // stops here instead of being dereferenced below.
    QVERIFY(grid && outer);
    QCOMPARE(outer->objectName(), QStringLiteral("gridLayout"));
    QCOMPARE(outer->count(), 1);
    QCOMPARE(outer->itemAtPosition(0, 0)->layout(), grid);

    // The position in this list is the expected grid column: read_label sits in column 0 and the
    // description label in column 7. That leaves column 8 for the spacer, which has no object name
    // to list and is checked separately.
    const QStringList columns = {"read_label",
                                 "sampling_technique_combobox",
                                 "read_rows_app_line_edit",
                                 "label",
                                 "read_percentage_app_spin_box",
                                 "label_2",
                                 "advanced_settings_push_button",
                                 "selected_advanced_settings_description_label"};
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->columnCount(), 9);
    for (int c = 0; c < columns.size(); ++c)
        QCOMPARE(grid->itemAtPosition(0, c)->widget()->objectName(), columns.at(c));
    QSpacerItem* spacer = grid->itemAtPosition(0, 8)->spacerItem();
    QVERIFY(spacer);
    // The hint gives only the preferred size. The Expanding horizontal policy is what lets this
    // column absorb spare width.
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

    // Expected size policy of one strip widget, horizontal before vertical.
    struct Policy {
        const char* name;
        QSizePolicy::Policy h;
        QSizePolicy::Policy v;
    };
    for (const Policy& p : {Policy{"read_label", QSizePolicy::Fixed, QSizePolicy::Preferred},
                            Policy{"sampling_technique_combobox", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"read_rows_app_line_edit", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"label", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"read_percentage_app_spin_box", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"label_2", QSizePolicy::Fixed, QSizePolicy::Preferred},
                            Policy{"advanced_settings_push_button", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"selected_advanced_settings_description_label", QSizePolicy::Preferred,
                                   QSizePolicy::Preferred}}) {
        const QSizePolicy sp = child<QWidget>(a.root.get(), p.name)->sizePolicy();
        QCOMPARE(sp.horizontalPolicy(), p.h);
        QCOMPARE(sp.verticalPolicy(), p.v);
        // Zero stretch on these widgets matters for the spacer: with no stretch set, the grid
        // gives spare width to expanding columns first. A stretch on a widget would make its
        // column compete with the spacer.
        QCOMPARE(sp.horizontalStretch(), 0);
        QCOMPARE(sp.verticalStretch(), 0);
    }
}

void TestUiLayouts::strip_ranges_and_free_text()
{
    Applied a = apply_strip();
    auto* spin = child<QSpinBox>(a.root.get(), "read_percentage_app_spin_box");
    // An out-of-range value is moved to the nearest limit, so this reads the range without asking
    // for it: 0 becomes 1 and 250 becomes 100.
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(250);
    QCOMPARE(spin->value(), 100);

    auto* edit = child<QLineEdit>(a.root.get(), "read_rows_app_line_edit");
    // Without a validator the edit takes any character. The typed sample mixes digits, a comma, a
    // letter, a space and a minus sign, so a numeric filter would drop part of it and fail the
    // comparison.
    QVERIFY(!edit->validator());
    edit->clear();
    QTest::keyClicks(edit, "12,5a -x");
    QCOMPARE(edit->text(), QStringLiteral("12,5a -x"));
}

void TestUiLayouts::strip_spacer_takes_extra_width()
{
    Applied a = apply_strip();
    QWidget* root = a.root.get();
    auto* edit = child<QLineEdit>(root, "read_rows_app_line_edit");
    auto* label = child<QLabel>(root, "selected_advanced_settings_description_label");
    edit->setText(QString(60, QLatin1Char('9'))); // asks for more than 100 pixels
    root->resize(656, 62);
    root->show();
    // The layout has given the widgets their real positions only once the window is shown, so
    // geometry is recorded after exposure.
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // These are copies of the rectangles, so the resize below cannot change them.
    const QRect narrow_label = label->geometry();
    const QRect narrow_edit = edit->geometry();

    root->resize(1600, 62);
    // The window system may deliver the new size late. The short wait and the event pass let the
    // layout settle before the geometry is read again.
    QTest::qWait(20);
    QCoreApplication::processEvents();
    // Everything left of the spacer keeps its place and width.
    QCOMPARE(label->geometry(), narrow_label);
    QCOMPARE(edit->geometry(), narrow_edit);
    QVERIFY(edit->width() <= 100);
    // The root is 1600 wide, so a right edge below 800 leaves at least the right half of the strip
    // free of the labels and controls.
    QVERIFY(label->geometry().right() < 800);
}

// Tab goes left to right through the strip, the spin box before the
// "Advanced" button that stands right of it.
void TestUiLayouts::strip_focus_follows_the_form()
{
    Applied a = apply_strip();
    QWidget* root = a.root.get();
    // The expected Tab order. It also matches the columns of the grid, where the line edit comes
    // before the spin box.
    const QStringList controls = {"sampling_technique_combobox", "read_rows_app_line_edit",
                                  "read_percentage_app_spin_box", "advanced_settings_push_button"};
    // The walk starts at the first control in the list, and the lists are compared in order, so a
    // skipped or swapped control fails the test.
    QCOMPARE(focus_chain(child<QWidget>(root, "sampling_technique_combobox"), controls, 50), controls);
}

// The dialog nests its layouts: an outer column holds one inner column, which stacks three group
// boxes over the button box. Each group box again wraps an inner form in an outer one, which the
// table of groups below describes.
void TestUiLayouts::advanced_layout()
{
    Applied a = apply_advanced();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(outer), QStringList{"main_vertical_layout"});
    auto* main = root->findChild<QVBoxLayout*>(QStringLiteral("main_vertical_layout"));
    QCOMPARE(box_items(main),
             (QStringList{"file_info_group_box", "sampling_groupbox", "advanced_sampling_group_box", "button_box"}));

    // Expected content of one group box: the names of its outer and inner form layouts, and the
    // widgets of the inner one.
    struct Group {
        const char* box;
        const char* outer;
        const char* inner;
        QStringList rows; // label, field, label, field...
    };
    // Two names make one row, so the six names of sampling_groupbox stand for three rows. A new
    // row in the form needs both its label and its field added here.
    const QVector<Group> groups = {
        {"file_info_group_box", "formLayout_6", "file_info_form_layout",
         {"label_7", "estimated_total_rows_label", "label_8", "file_size_label"}},
        {"sampling_groupbox", "formLayout_2", "sampling_form_layout",
         {"label", "sampling_technique_combobox", "label_2", "read_percentage_app_spin_box", "label_4",
          "read_rows_app_line_edit"}},
        {"advanced_sampling_group_box", "formLayout_4", "advanced_sampling_form_layout",
         {"label_5", "engine_combo_box", "read_rows_node_label", "read_rows_node_line_edit"}},
    };
    for (const Group& g : groups) {
        auto* box = child<QGroupBox>(root, g.box);
        auto* outer_form = qobject_cast<QFormLayout*>(box->layout());
        QVERIFY(outer_form);
        QCOMPARE(outer_form->objectName(), QString::fromLatin1(g.outer));
        QCOMPARE(outer_form->rowCount(), 1);
        // The inner form sits in the label position of the outer form's only row. The field
        // position stays empty, which the check on FieldRole below confirms.
        auto* inner = qobject_cast<QFormLayout*>(outer_form->itemAt(0, QFormLayout::LabelRole)->layout());
        QVERIFY(inner);
        QCOMPARE(inner->objectName(), QString::fromLatin1(g.inner));
        QVERIFY(!outer_form->itemAt(0, QFormLayout::FieldRole));
        QCOMPARE(inner->rowCount(), g.rows.size() / 2);
        for (int r = 0; r < inner->rowCount(); ++r) {
            QWidget* label = inner->itemAt(r, QFormLayout::LabelRole)->widget();
            QWidget* field = inner->itemAt(r, QFormLayout::FieldRole)->widget();
            // Row r takes the names at 2r and 2r + 1. In sampling_groupbox, row 1 reads entries 2
            // and 3: label_2 and read_percentage_app_spin_box.
            QCOMPARE(label->objectName(), g.rows.at(2 * r));
            QCOMPARE(field->objectName(), g.rows.at(2 * r + 1));
            // Layouts are not widgets, so however deeply forms are nested, the parent of a
            // laid-out widget is the widget that carries the outermost layout, here the group box.
            QCOMPARE(label->parentWidget(), box);
            QCOMPARE(field->parentWidget(), box);
        }
    }
    // The Expanding vertical policy is what makes this group the one that grows when the dialog
    // gets taller.
    const QSizePolicy group_policy = child<QWidget>(root, "sampling_groupbox")->sizePolicy();
    QCOMPARE(group_policy.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(group_policy.verticalPolicy(), QSizePolicy::Expanding);
    const QSizePolicy spin_policy = child<QWidget>(root, "read_percentage_app_spin_box")->sizePolicy();
    QCOMPARE(spin_policy.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(spin_policy.verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(child<QWidget>(root, "button_box")->parentWidget(), root);

    // Tab runs down the rows and from one group into the next. Here the percentage spin box comes
    // before the rows edit, the reverse of the strip.
    const QStringList controls = {"sampling_technique_combobox", "read_percentage_app_spin_box",
                                  "read_rows_app_line_edit", "engine_combo_box", "read_rows_node_line_edit"};
    QCOMPARE(focus_chain(child<QWidget>(root, "sampling_technique_combobox"), controls, 80), controls);
}

// Reads the spin box limits by setting values outside them, and checks that both line edits are
// free of validator, mask and length limit.
void TestUiLayouts::advanced_ranges_and_free_text()
{
    Applied a = apply_advanced();
    auto* spin = child<QSpinBox>(a.root.get(), "read_percentage_app_spin_box");
    // The lower limit is 0 in this dialog, while the strip starts at 1: -5 becomes 0, and 150
    // becomes 100.
    spin->setValue(-5);
    QCOMPARE(spin->value(), 0);
    spin->setValue(150);
    QCOMPARE(spin->value(), 100);
    for (const char* name : {"read_rows_app_line_edit", "read_rows_node_line_edit"}) {
        auto* edit = child<QLineEdit>(a.root.get(), name);
        QVERIFY(!edit->validator());
        QCOMPARE(edit->inputMask(), QString());
        // 32767 is the default maximum of a QLineEdit, so this shows that the form sets no shorter
        // limit.
        QCOMPARE(edit->maxLength(), 32767);
        // Clearing first removes text the form may have put there, so the comparison sees only the
        // typed keys.
        edit->clear();
        QTest::keyClicks(edit, "1.5e3 rows");
        QCOMPARE(edit->text(), QStringLiteral("1.5e3 rows"));
    }
}

// The button box reports both clicks through its own signals, but neither reaches the dialog.
// Whoever uses this form has to connect accepted and rejected, or the dialog stays open.
void TestUiLayouts::advanced_button_box_not_wired()
{
    Applied a = apply_advanced();
    auto* dialog = qobject_cast<QDialog*>(a.root.get());
    auto* box = child<QDialogButtonBox>(dialog, "button_box");
    QSignalSpy accepted(box, &QDialogButtonBox::accepted);
    QSignalSpy rejected(box, &QDialogButtonBox::rejected);
    // QDialog emits finished from both accept() and reject(), so a count of zero covers the two
    // routes at once.
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    box->button(QDialogButtonBox::Ok)->click();
    // Cancel can be clicked after Ok because Ok left the dialog open. A form that wired Ok to
    // accept() would hide the dialog at the first click.
    box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(finished.count(), 0);
    QVERIFY(dialog->isVisible());
}

// Of the four stacked parts, only the sampling group may grow when the dialog gets taller. The
// test adds a known height and looks for it in that group alone.
void TestUiLayouts::advanced_sampling_group_takes_extra_height()
{
    Applied a = apply_advanced();
    QWidget* root = a.root.get();
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // Reads the heights from top to bottom, so the same index means the same part in both
    // snapshots.
    const auto heights = [root] {
        return QVector<int>{child<QWidget>(root, "file_info_group_box")->height(),
                            child<QWidget>(root, "sampling_groupbox")->height(),
                            child<QWidget>(root, "advanced_sampling_group_box")->height(),
                            child<QWidget>(root, "button_box")->height()};
    };
    QCoreApplication::processEvents();
    const QVector<int> before = heights();
    const int root_before = root->height();
    root->resize(330, root_before + 200);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    const QVector<int> after = heights();
    QCOMPARE(after[0], before[0]);
    // The full difference must land here. If the group was 120 high, it has to be 320 now, while
    // the other three keep their old heights to the pixel.
    QCOMPARE(after[1], before[1] + 200);
    QCOMPARE(after[2], before[2]);
    QCOMPARE(after[3], before[3]);
}

// Covers the static structure first, then the table and spin box state, then the behaviour on a
// taller window, and last the focus order.
void TestUiLayouts::preview_layout_and_state()
{
    Applied a = apply_preview();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    // The item lists give widgets and nested layouts by object name and show a spacer as
    // "<spacer>", so the comparison fixes both the kind and the order of the items.
    QCOMPARE(box_items(outer), (QStringList{"previewTableView", "fileSummaryLabel", "frame_2", "buttonBox"}));
    auto* row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(box_items(row), (QStringList{"label_3", "samplingTechniqueComboBox", "<spacer>", "samplingFrame",
                                          "<spacer>", "summaryLabel"}));
    QCOMPARE(row->contentsMargins(), QMargins(0, 5, 0, 0));
    auto* inner = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_3"));
    QCOMPARE(box_items(inner), (QStringList{"samplingLabel", "readRowsLineEdit", "label_4",
                                            "readPercentageSpinBox", "label_5"}));
    QCOMPARE(inner->contentsMargins(), QMargins(0, 0, 0, 0));
    // samplingFrame is a widget with a layout of its own, so its five controls belong to it.
    // Hiding that frame hides them together, while summaryLabel stays, because it is a child of
    // frame_2.
    for (const char* name : {"samplingLabel", "readRowsLineEdit", "label_4", "readPercentageSpinBox", "label_5"})
        QCOMPARE(child<QWidget>(root, name)->parentWidget(), child<QWidget>(root, "samplingFrame"));
    QCOMPARE(child<QWidget>(root, "summaryLabel")->parentWidget(), child<QWidget>(root, "frame_2"));

    auto* table = child<QTableView>(root, "previewTableView");
    // The form leaves the view without a model, so it has no rows until its user sets one.
    QVERIFY(!table->model());
    auto* spin = child<QSpinBox>(root, "readPercentageSpinBox");
    // The range is 1 to 100, as in the strip: 0 becomes 1 and 101 becomes 100.
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(101);
    QCOMPARE(spin->value(), 100);

    // Taller root: the summary and the sampling row keep their heights.
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    // Both heights are taken after exposure, when the first layout pass has been done. Values read
    // earlier would not be comparable with those after the resize.
    const int summary_h = child<QWidget>(root, "fileSummaryLabel")->height();
    const int row_h = child<QWidget>(root, "frame_2")->height();
    root->resize(1045, 800);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    QCOMPARE(child<QWidget>(root, "fileSummaryLabel")->height(), summary_h);
    QCOMPARE(child<QWidget>(root, "frame_2")->height(), row_h);

    const QStringList controls = {"previewTableView", "samplingTechniqueComboBox", "readRowsLineEdit",
                                  "readPercentageSpinBox"};
    QCOMPARE(focus_chain(table, controls, 80), controls);
}

// Crosses three forms with two buttons, giving six rows with names such as "preview: ok accepts".
// The enum values are cast to int because each streamed value must have exactly the type declared
// for its column.
void TestUiLayouts::preview_button_box_wired_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    for (const char* form : {"preview", "profiling", "test dialog"}) {
        QTest::addRow("%s: ok accepts", form) << form << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
        QTest::addRow("%s: cancel rejects", form) << form << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    }
}

// Unlike the advanced dialog, these forms connect their button box to the dialog, so one click
// must finish it, set the matching result and hide it.
void TestUiLayouts::preview_button_box_wired()
{
    QFETCH(QString, form);
    QFETCH(int, button);
    QFETCH(int, result);
    Applied a = apply_form(form);
    auto* dialog = qobject_cast<QDialog*>(a.root.get());
    auto* box = child<QDialogButtonBox>(dialog, "buttonBox");
    // Rejected is 0, which is also the result of a fresh dialog. Starting from -1 makes a Cancel
    // click that never reached the dialog show up as a failure.
    dialog->setResult(-1);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    box->button(QDialogButtonBox::StandardButton(button))->click();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dialog->result(), result);
    QVERIFY(!dialog->isVisible());
}

void TestUiLayouts::preview_spacers()
{
    Applied a = apply_preview();
    QWidget* root = a.root.get();
    auto* row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    // Positions 2 and 4 rely on the item order of horizontalLayout_2. spacerItem() returns null
    // for an item that is not a spacer, so a moved item stops at the check below.
    QSpacerItem* fixed = row->itemAt(2)->spacerItem();
    QSpacerItem* expanding = row->itemAt(4)->spacerItem();
    QVERIFY(fixed && expanding);
    QCOMPARE(fixed->sizeHint(), QSize(20, 1));
    QCOMPARE(fixed->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    // The hint is a single pixel, so this spacer nearly vanishes in a narrow window and takes the
    // spare width in a wide one.
    QCOMPARE(expanding->sizeHint(), QSize(1, 1));
    QCOMPARE(expanding->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    root->resize(1800, 456);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    // The expanding spacer pushes the save estimate to the right end of the row.
    auto* summary = child<QWidget>(root, "summaryLabel");
    auto* frame = child<QWidget>(root, "frame_2");
    // The row has no left or right margin, so the label must end exactly at the edge of the
    // frame's contents. A right margin on the row would break this equality.
    QCOMPARE(summary->geometry().right(), frame->contentsRect().right());
    // Even at a root width of 1800 the first spacer keeps its 20 pixels, so the gap between the
    // technique combo box and samplingFrame does not grow.
    QCOMPARE(fixed->geometry().width(), 20);
}

// A single column holds the heading, the grid of fields, an empty frame, a spacer and the button
// box.
void TestUiLayouts::profiling_layout()
{
    Applied a = apply_profiling();
    QWidget* root = a.root.get();
    auto* column = root->findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    QCOMPARE(root->layout(), column);
    QCOMPARE(box_items(column),
             (QStringList{"operation_label", "gridLayout", "frame_2", "<spacer>", "buttonBox"}));
    QSpacerItem* spacer = column->itemAt(3)->spacerItem();
    QCOMPARE(spacer->sizeHint(), QSize(10, 1));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    // Vertical expansion puts spare height between the frame and the buttons, which keeps the
    // button box at the bottom edge.
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    // The grid: labels left, fields right, all children of the root itself.
    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    const QStringList cells = {"label", "title_edit", "compare_to_label", "compare_to_combo",
                               "comparison_title_label", "comparison_title_edit"};
    for (int i = 0; i < cells.size(); ++i) {
        // The flat list maps to two columns: i / 2 is the row and i % 2 the column. Entry 3,
        // compare_to_combo, is expected in row 1, column 1.
        QLayoutItem* item = grid->itemAtPosition(i / 2, i % 2);
        // Stops on an empty cell before the item is dereferenced, and prints the name of the
        // widget that was expected there.
        QVERIFY2(item && item->widget(), qPrintable(cells[i]));
        QCOMPARE(item->widget()->objectName(), cells[i]);
        QCOMPARE(item->widget()->parentWidget(), root);
    }
    for (const char* name : {"label", "compare_to_label", "comparison_title_label", "frame_2"}) {
        const QSizePolicy p = child<QWidget>(root, name)->sizePolicy();
        QCOMPARE(p.horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(p.verticalPolicy(), QSizePolicy::Fixed);
    }
    const QSizePolicy heading = child<QWidget>(root, "operation_label")->sizePolicy();
    QCOMPARE(heading.horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(heading.verticalPolicy(), QSizePolicy::Fixed);

    // The frame's layout exists, without margins or items.
    auto* inner = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(child<QWidget>(root, "frame_2")->layout(), inner);
    QCOMPARE(inner->count(), 0);
    QCOMPARE(inner->contentsMargins(), QMargins(0, 0, 0, 0));
}

// Checks the panel's margins and grid, then the starting items of the bucket list, the masking of
// the secret, and the object names.
void TestUiLayouts::s3_layout()
{
    Applied a = apply_s3();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("widget_vertical_Layout"));
    // QMargins takes left, top, right, bottom, so the panel is indented by 20 on the left and 10
    // at the top.
    QCOMPARE(outer->contentsMargins(), QMargins(20, 10, 5, 5));
    QCOMPARE(box_items(outer), QStringList{"gridLayout"});

    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 4);
    // The cells are listed row by row, with an empty string for a free cell. The index is 4 * row
    // + column, so the spacer at entry 11 is in row 2, column 3. The names must match the form
    // letter for letter, "buket_label" included.
    QCOMPARE(grid_cells(grid, 4, 4),
             (QStringList{"cloud_config_label", "cloud_config_combo", "", "",
                          "aws_access_key_label", "aws_access_key_edit", "", "",
                          "aws_secret_key_label", "aws_secret_key_edit", "", "<spacer>",
                          "buket_label", "bucket_combo", "browse_bucket_button", ""}));
    QSpacerItem* spacer = grid->itemAtPosition(2, 3)->spacerItem();
    QCOMPARE(spacer->sizeHint(), QSize(1, 1));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    // The members include layouts as well as widgets, so the cast filters out what has no parent
    // widget to compare.
    for (const auto& member : a.members)
        if (qobject_cast<QWidget*>(member.second))
            QCOMPARE(static_cast<QWidget*>(member.second)->parentWidget(), root);

    auto* bucket = child<QComboBox>(root, "bucket_combo");
    // The first entry is blank and the second is a hint for the user. The hint carries no item
    // data, so code that picks a bucket by item data gets an invalid value for it.
    QCOMPARE(bucket->itemText(0), QString());
    QCOMPARE(bucket->itemText(1), QStringLiteral("Click load, or type bucket address"));
    QVERIFY(!bucket->itemData(1).isValid());
    const QSizePolicy label = child<QWidget>(root, "buket_label")->sizePolicy();
    QCOMPARE(label.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(label.verticalPolicy(), QSizePolicy::Fixed);
    const QSizePolicy config = child<QWidget>(root, "cloud_config_combo")->sizePolicy();
    QCOMPARE(config.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(config.verticalPolicy(), QSizePolicy::Fixed);

    // The secret is shown masked but read back as typed; the key ID shows plainly.
    auto* secret = child<QLineEdit>(root, "aws_secret_key_edit");
    auto* key = child<QLineEdit>(root, "aws_access_key_edit");
    QTest::keyClicks(secret, QStringLiteral("s3cr3t/Key+"));
    QTest::keyClicks(key, QStringLiteral("AKIDEXAMPLE"));
    QCOMPARE(secret->text(), QStringLiteral("s3cr3t/Key+"));
    // text() returns what was typed whatever the echo mode, while displayText() returns what is
    // drawn. The two differ only when the edit hides its input.
    QVERIFY(secret->displayText() != secret->text());
    QCOMPARE(key->displayText(), QStringLiteral("AKIDEXAMPLE"));

    // All object names are distinct.
    QStringList names{root->objectName()};
    for (const auto& member : a.members)
        names << member.first;
    // The root, nine widgets and two layouts make twelve names. The set drops duplicates, so an
    // equal size proves them distinct, which lookups by name depend on.
    QCOMPARE(names.size(), 12);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 12);
}

// Moves the whole panel into another widget and checks that the grid, the widgets and the combo
// box entries come along unchanged.
void TestUiLayouts::s3_layout_moves_with_its_widgets()
{
    Applied a = apply_s3();
    QWidget* root = a.root.get();
    // The cast is unchecked, so the type named here has to be the form class that apply_s3 built.
    auto* form = static_cast<Ui_S3WidgetBase*>(a.form.get());
    // The owner hands the panel's layout to a section of its own.
    QWidget section;
    // setLayout takes the layout away from its old widget and reparents the laid-out widgets to
    // the new one. It does so only if the new widget has no layout yet; otherwise Qt prints a
    // warning and leaves things as they are.
    section.setLayout(root->layout());
    QVERIFY(!root->layout());
    // The objects are moved, not rebuilt, so the pointers held by the form still lead to them.
    QCOMPARE(section.layout(), form->widget_vertical_Layout);
    QCOMPARE(grid_cells(form->gridLayout, 4, 4),
             (QStringList{"cloud_config_label", "cloud_config_combo", "", "",
                          "aws_access_key_label", "aws_access_key_edit", "", "",
                          "aws_secret_key_label", "aws_secret_key_edit", "", "<spacer>",
                          "buket_label", "bucket_combo", "browse_bucket_button", ""}));
    for (const auto& member : a.members)
        if (auto* w = qobject_cast<QWidget*>(member.second))
            QCOMPARE(w->parentWidget(), &section);
    // findChildren searches recursively, so an empty result means no widget was left behind at any
    // depth.
    QVERIFY(root->findChildren<QWidget*>().isEmpty());
    QCOMPARE(form->bucket_combo->count(), 2);
}

// Three rows are stacked in the inner column: the grid with a spacer beside it, the tree, and a
// bottom row that holds only a spacer.
void TestUiLayouts::transfer_layout()
{
    Applied a = apply_transfer();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(box_items(outer), QStringList{"verticalLayout"});
    auto* column = root->findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(column), (QStringList{"horizontalLayout_1", "horizontalLayout_2", "horizontalLayout_6"}));
    QCOMPARE(column->contentsMargins().bottom(), 0);
    auto* top = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_1"));
    QCOMPARE(box_items(top), (QStringList{"gridLayout", "<spacer>"}));
    auto* tree_row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(box_items(tree_row), QStringList{"file_transfer_tree_view"});
    // The top margin sets the tree apart from the grid above it.
    QCOMPARE(tree_row->contentsMargins().top(), 20);
    auto* bottom = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_6"));
    QCOMPARE(box_items(bottom), QStringList{"<spacer>"});
    // The two rows have matching spacers, so one set of expectations serves both.
    for (QSpacerItem* spacer : {top->itemAt(1)->spacerItem(), bottom->itemAt(0)->spacerItem()}) {
        QCOMPARE(spacer->sizeHint(), QSize(40, 20));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    }

    // Captions in column 0, values in column 1, the button under the values.
    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    QCOMPARE(grid->contentsMargins().right(), 0);
    QCOMPARE(grid->horizontalSpacing(), 50);
    // With two columns the index is 2 * row + column. Source is in row 1, target in row 6, the
    // totals in rows 8 and 9, and the button in row 10, column 1. Rows 0, 2 to 5 and 7 are empty
    // but still count towards the row numbers.
    QCOMPARE(grid_cells(grid, 11, 2),
             (QStringList{"", "",
                          "source_header_label", "source_label",
                          "", "", "", "", "", "", "", "",
                          "target_header_label", "target_label",
                          "", "",
                          "total_files_header_label", "total_files_label",
                          "total_size_header_label", "total_size_label",
                          "", "start_transfer_button"}));
    const QSizePolicy policy = root->sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(policy.verticalPolicy(), QSizePolicy::Expanding);
    // Either no model or a model without rows is accepted. The null test comes first, so
    // rowCount() is called only on a model that exists.
    QVERIFY(!child<QTreeView>(root, "file_transfer_tree_view")->model()
            || child<QTreeView>(root, "file_transfer_tree_view")->model()->rowCount() == 0);
}

// Follows the nesting from the dialog to the tab widget, to its first page, and to the frame with
// the row of controls.
void TestUiLayouts::test_dialog_layout()
{
    Applied a = apply_test_dialog();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(box_items(outer), (QStringList{"tabWidget", "buttonBox"}));

    auto* tabs = child<QTabWidget>(root, "tabWidget");
    QCOMPARE(tabs->tabText(0), QStringLiteral("Tab 1"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Tab 2"));
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("tab"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tab_2"));
    // The first page must be the current one after setup, whichever page was last open in the form
    // editor.
    QCOMPARE(tabs->currentWidget(), tabs->widget(0));

    QWidget* tab = tabs->widget(0);
    auto* page = qobject_cast<QVBoxLayout*>(tab->layout());
    QVERIFY(page);
    QCOMPARE(page->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(page), (QStringList{"test1TreeView", "frame"}));
    auto* frame = child<QFrame>(root, "frame");
    // A tab page is a widget with its own layout, so its contents are children of the page and not
    // of the dialog.
    QCOMPARE(frame->parentWidget(), tab);
    QCOMPARE(child<QWidget>(root, "test1TreeView")->parentWidget(), tab);
    auto* strip = qobject_cast<QHBoxLayout*>(frame->layout());
    QVERIFY(strip);
    QCOMPARE(strip->objectName(), QStringLiteral("horizontalLayout"));
    // One list serves twice: for the order of the items in the row and for the check that each of
    // them is a child of the frame.
    const QStringList strip_names{"test1LineEdit", "test1PushButton", "test2PushButton", "test1Label"};
    QCOMPARE(box_items(strip), strip_names);
    for (const QString& name : strip_names)
        QCOMPARE(root->findChild<QWidget*>(name)->parentWidget(), frame);

    // The second page is empty but laid out.
    auto* empty = qobject_cast<QVBoxLayout*>(tabs->widget(1)->layout());
    QVERIFY(empty);
    QCOMPARE(empty->objectName(), QStringLiteral("verticalLayout_3"));
    // A layout without items is still attached to its page, so widgets can be added to it without
    // creating one.
    QCOMPARE(empty->count(), 0);

    QStringList names{root->objectName()};
    for (const auto& member : a.members)
        names << member.first;
    // The root, ten widgets and four layouts make fifteen names.
    QCOMPARE(names.size(), 15);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 15);
}

// Checks the column with its two spacers, the image and heading, then the rich text of the two
// labels, and at the end the Ok button.
void TestUiLayouts::about_layout_and_links()
{
    Applied a = apply_about();
    QWidget* root = a.root.get();
    auto* top = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(top);
    QCOMPARE(box_items(top), (QStringList{"top_horizontal_layout", "summary_label", "<spacer>", "summary_label_2",
                                          "<spacer>", "buttonBox"}));
    QSpacerItem* gap = top->itemAt(2)->spacerItem();
    QCOMPARE(gap->sizeHint(), QSize(5, 5));
    // The first spacer is a constant gap of 5 pixels. Extra height goes to the second one, above
    // the button box.
    QCOMPARE(gap->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QSpacerItem* stretch = top->itemAt(4)->spacerItem();
    QCOMPARE(stretch->sizeHint(), QSize(20, 10));
    QCOMPARE(stretch->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    auto* head = root->findChild<QVBoxLayout*>("head_img_vertica_layout");
    int left = 0, top_margin = 0, right = 0, bottom = 0;
    // The call fills all four values, but only the right and bottom margins are part of the
    // expectation.
    head->getContentsMargins(&left, &top_margin, &right, &bottom);
    QCOMPARE(right, 5);
    QCOMPARE(bottom, 10);
    auto* img = child<QLabel>(root, "header_img_label");
    QCOMPARE(img->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(img->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    auto* header = child<QLabel>(root, "header_label");
    QVERIFY(header->font().bold());
    QCOMPARE(header->font().weight(), 75);
    QCOMPARE(header->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The product name opens the description as a link; the support row
    // holds four links, each to its page, separated by coloured bars.
    const QString summary = child<QLabel>(root, "summary_label")->text();
    // The pattern leaves the host open but allows only a single slash after it, so the link must
    // lead to the top page of a site. The markup around it has to match character for character.
    QVERIFY(summary.contains(QRegularExpression("<body><p><a href=\"https://[^\"/]+/\"><span style=\" "
                                                "text-decoration: underline; color:#0066ff;\">Lumivorex AI</span></a>")));
    // Counts only paragraph tags without attributes. A paragraph given an alignment would no
    // longer be included.
    QCOMPARE(summary.count("<p>"), 6);
    const QString links = child<QLabel>(root, "summary_label_2")->text();
    QVERIFY(links.contains("<p align=\"center\">"));
    const QStringList texts{"Report Issue", "Request Feature", "Feedback", "Other Questions"};
    const QStringList paths{"/report-issue/", "/feature-request/", "/feedback/", "/questions/"};
    // Group 1 takes the scheme and host, group 2 the path, group 3 the visible text. Group 1 is
    // not compared, so a change of host does not fail the test, while a changed path does.
    QRegularExpressionMatchIterator it =
        QRegularExpression("<a href=\"(https://[^\"/]+)(/[^\"]*)\"><span style=\" text-decoration: underline; "
                           "color:#0066ff;\">([^<]+)</span></a>")
            .globalMatch(links);
    QStringList found_texts, found_paths;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        found_paths << m.captured(2);
        found_texts << m.captured(3);
    }
    // Texts and paths are collected in the same pass, so equal positions belong to one link: entry
    // 2 pairs "Feedback" with "/feedback/". Comparing whole lists also catches a missing or
    // additional link.
    QCOMPARE(found_texts, texts);
    QCOMPARE(found_paths, paths);
    // Four links in a row need three bars between them.
    QCOMPARE(links.count("<span style=\" color:#0066ff;\"> | </span>"), 3);

    // Ok accepts the root.
    auto* dialog = static_cast<QDialog*>(root);
    // click() emits its signals at once, even on a hidden button, so the dialog need not be shown.
    // A fresh dialog's result is Rejected, so Accepted can only come from the click.
    child<QDialogButtonBox>(root, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
}

// This form places its children at fixed coordinates, so resizing the root must not move or
// stretch them.
void TestUiLayouts::welcome_has_no_layout()
{
    Applied a = apply_welcome();
    QWidget* root = a.root.get();
    QVERIFY(!root->layout());
    root->resize(900, 700);
    // The rectangles are x, y, width and height. At 900 by 700 the button box is still 611 wide at
    // y 390, which a layout would have changed.
    QCOMPARE(child<QWidget>(root, "buttonBox")->geometry(), QRect(10, 390, 611, 32));
    QCOMPARE(child<QWidget>(root, "welcome_label")->geometry(), QRect(30, 30, 141, 16));
    auto* box = child<QDialogButtonBox>(root, "buttonBox");
    QCOMPARE(box->buttons().size(), 1);
    box->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(static_cast<QDialog*>(root)->result(), int(QDialog::Accepted));
}

// Save has the accept role in QDialogButtonBox, so it is expected to accept the dialog just as Ok
// does elsewhere.
void TestUiLayouts::settings_buttons_reach_the_root_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("save") << int(QDialogButtonBox::Save) << int(QDialog::Accepted);
    QTest::newRow("cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
}

// Checks the tab texts and the column around the buttons as well as the wiring, so those checks
// run once for each data row.
void TestUiLayouts::settings_buttons_reach_the_root()
{
    QFETCH(int, button);
    QFETCH(int, result);
    Applied a = apply_settings();
    auto* dialog = static_cast<QDialog*>(a.root.get());
    dialog->setResult(-1);
    auto* tabs = child<QTabWidget>(dialog, "tab_holder");
    QCOMPARE(tabs->tabText(0), QString("Tab 1"));
    QCOMPARE(tabs->tabText(1), QString("Tab 2"));
    QCOMPARE(box_items(qobject_cast<QVBoxLayout*>(dialog->layout())), (QStringList{"tab_holder", "button_box"}));
    child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::StandardButton(button))->click();
    QCOMPARE(dialog->result(), result);
    // Setting the texts a second time must leave the tab title as it was after setup.
    a.retranslate();
    QCOMPARE(tabs->tabText(0), QString("Tab 1"));
}

// Each row describes one settings page. The first column is the name that apply_form looks up, and
// the test also compares it with literals to pick checks for single pages, so a renamed page has
// to change in both slots.
void TestUiLayouts::settings_pages_layout_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("form_layout");
    QTest::addColumn<QStringList>("rows"); // "label|field" top to bottom
    QTest::addColumn<QStringList>("page"); // the page layout's items
    QTest::newRow("cloud") << "settings cloud" << "cloud_conf_fl"
                           << QStringList{"config_label|config_combobox", "profile_label|profile_value_label",
                                          "account_id_label|account_id_value_label",
                                          "username_label|username_value_label",
                                          "access_key_label|access_key_value_label",
                                          "secret_key_label|secret_key_value_label",
                                          "mfa_device_label|mfa_device_value_label"}
                           << QStringList{"new_user_group_box", "existing_user_group_box"};
    QTest::newRow("mlflow") << "settings mlflow" << "mlflow_conf_fl"
                            << QStringList{"db_connection_str_label|db_connection_str_line_edit",
                                           "s3_uri_label|s3_uri_line_edit"}
                            << QStringList{"mlflow_group_box"};
    QTest::newRow("general") << "settings general" << "general_logging_fl"
                             << QStringList{"debug_mode_label|debug_mode_check_box"}
                             << QStringList{"general_logging_group_box"};
}

// One body checks the shared structure of the three pages, followed by checks that apply only to
// the cloud or the mlflow page.
void TestUiLayouts::settings_pages_layout()
{
    QFETCH(QString, form);
    QFETCH(QString, form_layout);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, page);
    Applied a = apply_form(form);
    auto* fl = a.root->findChild<QFormLayout*>(form_layout);
    QVERIFY(fl);
    QStringList found;
    // Builds strings in the format of the data, such as "debug_mode_label|debug_mode_check_box".
    // It relies on each row having a widget in both positions; a spanning row would have no field
    // of its own.
    for (int r = 0; r < fl->rowCount(); ++r)
        found << fl->itemAt(r, QFormLayout::LabelRole)->widget()->objectName() + '|'
                     + fl->itemAt(r, QFormLayout::FieldRole)->widget()->objectName();
    QCOMPARE(found, rows);
    // The expected margins are 0, so the variables start at a value that could not pass by
    // accident.
    int left = -2, top = -2, right = -2, bottom = -2;
    fl->getContentsMargins(&left, &top, &right, &bottom);
    QCOMPARE(left, 0);
    QCOMPARE(top, 0);
    QCOMPARE(box_items(qobject_cast<QBoxLayout*>(a.root->layout())), page);
    for (const QString& name : page) {
        auto* box = a.root->findChild<QGroupBox*>(name);
        // The root is not shown here, so isVisible() would be false for each box. isHidden() tells
        // whether the box itself was hidden.
        QVERIFY(!box->isHidden()); // visibility is the owner's
        // Fixed keeps the cloud boxes at the height of their contents. The other pages keep
        // Preferred, the default of a group box.
        QCOMPARE(box->sizePolicy().verticalPolicy(),
                 form == "settings cloud" ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    }
    if (form == "settings cloud") {
        auto* outer = qobject_cast<QBoxLayout*>(a.root->layout());
        // Top alignment holds each box at the upper edge of its share of the page, so spare height
        // appears below it. The flags are compared as int, which QCOMPARE can print on failure.
        QCOMPARE(int(outer->itemAt(0)->alignment()), int(Qt::AlignTop));
        QCOMPARE(int(outer->itemAt(1)->alignment()), int(Qt::AlignTop));
    }
    if (form == "settings mlflow") {
        auto* note = child<QLabel>(a.root.get(), "mlflow_note_label");
        QCOMPARE(note->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // Only part of the text is compared, so the markup around the note may change, but the
        // line break inside it is part of the expected wording.
        QVERIFY(note->text().contains("Note: S3 Artifact Uri cannot be changed after the Mlflow DB is initialized. "
                                      "<br/>If you need to store artifacts in a different location you have to "
                                      "manually update or setup a new database."));
    }
}

// Supplies main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestUiLayouts)
#include "test_ui_layouts.moc"
