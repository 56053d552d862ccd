/*
 * Builds the connection form from the field descriptions of a relational configuration. Each field
 * marked for display gets a row with a label and an edit, and fixed rows for the destination
 * table, the saving options and the test button follow. The edits carry their field's name as a
 * property, from which RelationalExplorer later reads the form back into a configuration.
 */
#include "lumivorex/sql_source/RelationalWidget.h"

#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/result/Err.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QVBoxLayout>

using namespace lumivorexcore;

namespace {

void apply_policy(QWidget* w, QSizePolicy policy)
{
    // The new policy replaces the whole old one, so the widget's own height-for-width flag is
    // copied over first or it would be lost.
    policy.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
    w->setSizePolicy(policy);
}

} // namespace

void RelationalWidgetBase::setupUi(QWidget* widget_base, const ConnConfPtr& conn_conf)
{
    // The cast also gives null for a null configuration. The check comes before any widget or
    // layout is created, so a refused call leaves widget_base untouched.
    const auto* relational = dynamic_cast<const RelationalConnConf*>(conn_conf.get());
    if (!relational)
        throw LVXException(QStringLiteral("The connection form needs a database configuration"));
    if (widget_base->objectName().isEmpty())
        widget_base->setObjectName(QStringLiteral("RelationalWidgetBase"));
    // Constructed with widget_base, it becomes that widget's layout, the one RelationalExplorer
    // hands to its collapsible box.
    relational_vertical_layout = new QVBoxLayout(widget_base);
    relational_vertical_layout->setObjectName(QStringLiteral("relational_vertical_layout"));
    relational_vertical_layout->setContentsMargins(20, 10, 5, 5);
    fields_grid_layout = new QGridLayout();
    fields_grid_layout->setObjectName(QStringLiteral("fields_grid_layout"));

    QSizePolicy fixed_size_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed_size_policy.setHorizontalStretch(0);
    fixed_size_policy.setVerticalStretch(0);
    QSizePolicy horizontal_expanding_size_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    horizontal_expanding_size_policy.setHorizontalStretch(1);
    horizontal_expanding_size_policy.setVerticalStretch(0);

    // Both lists grow together, so label i belongs to edit i, and i is also the grid row.
    dynamic_field_labels.clear();
    dynamic_field_line_edits.clear();
    grid_row_index = 0;
    for (const ConnFieldDesc& field : relational->fields()) {
        const auto it = field.metadata.find(QStringLiteral("ui_map"));
        if (it == field.metadata.end())
            continue;
        const UIMap ui_map = it->second.value<UIMap>();
        if (!ui_map.auto_display)
            continue;
        // Only displayed fields take a row. With A shown, B skipped and C shown, C gets row 1 and
        // "dynamic_field_label_1". A skipped field has no edit, so RelationalExplorer passes no
        // value for it.
        const int r = grid_row_index;
        auto* label = new QLabel(widget_base);
        label->setObjectName(QStringLiteral("dynamic_field_label_%1").arg(r));
        label->setText(ui_map.visible_name + (ui_map.is_required ? QStringLiteral(" : ") : QStringLiteral(" (Optional): ")));
        apply_policy(label, fixed_size_policy);
        fields_grid_layout->addWidget(label, r, 0, 1, 1, Qt::AlignLeft);
        dynamic_field_labels.append(label);

        auto* edit = new QLineEdit(widget_base);
        edit->setObjectName(QStringLiteral("dynamic_field_line_edit_%1").arg(r));
        edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
        // RelationalExplorer::update_conn_conf reads this property by the same name; the two must
        // change together.
        edit->setProperty("field_name", field.name);
        // A default is real text and is submitted if left alone. A tip is only a placeholder: the
        // edit's text() stays empty until the user types.
        if (!ui_map.default_value.isEmpty())
            edit->setText(ui_map.default_value);
        if (!ui_map.tip.isEmpty())
            edit->setPlaceholderText(ui_map.tip);
        if (ui_map.is_password)
            edit->setEchoMode(QLineEdit::Password);
        apply_policy(edit, horizontal_expanding_size_policy);
        fields_grid_layout->addWidget(edit, r, 1, 1, 1);
        dynamic_field_line_edits.append(edit);
        ++grid_row_index;
    }

    // Fixed here, as the rows below count from n while grid_row_index moves on. With 5 fields the
    // destination is in row 5, the saving option in 6, the connection name in 7 and the button in
    // 8.
    const int n = grid_row_index;
    // Left visible here; RelationalExplorer::display shows or hides the label and edit by the
    // task's mode.
    target_table_label = new QLabel(widget_base);
    target_table_label->setObjectName(QStringLiteral("target_table_label"));
    target_table_label->setText(QStringLiteral("Destination Table Name : "));
    fields_grid_layout->addWidget(target_table_label, n, 0, 1, 1, Qt::AlignLeft);
    target_table_line_edit = new QLineEdit(widget_base);
    target_table_line_edit->setObjectName(QStringLiteral("target_table_line_edit"));
    target_table_line_edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
    fields_grid_layout->addWidget(target_table_line_edit, n, 1, 1, 1);
    // Keeps the row 10 pixels high while its widgets are hidden.
    vertical_fixed_spacer = new QSpacerItem(10, 10, QSizePolicy::Fixed, QSizePolicy::Fixed);
    fields_grid_layout->addItem(vertical_fixed_spacer, n, 0, 1, 1);
    ++grid_row_index;

    save_for_future_use_label = new QLabel(widget_base);
    save_for_future_use_label->setObjectName(QStringLiteral("save_for_future_use_label"));
    apply_policy(save_for_future_use_label, fixed_size_policy);
    save_for_future_use_label->setText(QStringLiteral("Save for Future Use: "));
    save_for_future_use_label->setVisible(false);
    fields_grid_layout->addWidget(save_for_future_use_label, n + 1, 0, 1, 1);
    save_for_future_use_check_box = new QCheckBox(widget_base);
    save_for_future_use_check_box->setObjectName(QStringLiteral("save_for_future_use_check_box"));
    save_for_future_use_check_box->setText(QString());
    save_for_future_use_check_box->setVisible(false);
    fields_grid_layout->addWidget(save_for_future_use_check_box, n + 1, 1, 1, 1);
    // A spacer is not a widget, so it still works while the others in its row are hidden. Its
    // expanding column 2 can take width that the edits, capped in size, leave over.
    horizontal_spacer = new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    fields_grid_layout->addItem(horizontal_spacer, n + 1, 2, 1, 1);
    ++grid_row_index;

    connection_name_label = new QLabel(widget_base);
    connection_name_label->setObjectName(QStringLiteral("connection_name_label"));
    apply_policy(connection_name_label, fixed_size_policy);
    connection_name_label->setText(QStringLiteral("Connection Name:"));
    fields_grid_layout->addWidget(connection_name_label, n + 2, 0, 1, 1);
    connection_name_label->setVisible(false);
    connection_name_line_edit = new QLineEdit(widget_base);
    connection_name_line_edit->setObjectName(QStringLiteral("connection_name_line_edit"));
    connection_name_line_edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
    fields_grid_layout->addWidget(connection_name_line_edit, n + 2, 1, 1, 1);
    connection_name_line_edit->setVisible(false);
    ++grid_row_index;

    test_connection_button = new QPushButton(widget_base);
    test_connection_button->setObjectName(QStringLiteral("test_connection_button"));
    test_connection_button->setText(QStringLiteral("Test connection"));
    fields_grid_layout->addWidget(test_connection_button, n + 3, 0, 1, 1);

    relational_vertical_layout->addLayout(fields_grid_layout);
    // Matches slots to children by object name, so it has to come after all widgets are created
    // and named.
    QMetaObject::connectSlotsByName(widget_base);
}

RelationalWidget::RelationalWidget(QWidget* parent, ConnConfPtr conf, Qt::WindowFlags flags)
    : QWidget(parent, flags), conn_conf(std::move(conf))
{
    // Passes the member, since conf has already been moved from. An exception from setupUi leaves
    // the constructor, and no widget results.
    ui.setupUi(this, conn_conf);
}
