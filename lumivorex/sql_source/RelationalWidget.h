#pragma once
// The connection form of a relational explorer, built at run time from the
// field descriptions of the engine's connection configuration: one labelled
// line editor per displayed field, then the destination-table row, two rows
// kept hidden (save for future use, connection name) and the "Test
// connection" button. GUI thread only.
#include "lumivorexcore/fwd.h"

#include <QList>
#include <QWidget>

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

// The form object: builds the form into a widget and keeps references to its
// layouts and widgets, which the widget owns.
class RelationalWidgetBase {
public:
    static constexpr int MAX_WIDTH_FOR_LINE_EDITS = 500;

    // Builds the form for the fields of `conn_conf` (a relational
    // configuration; another kind throws LVXException). The editors start
    // from the fields' metadata, never from the configuration's values.
    void setupUi(QWidget* widget_base, const lumivorexcore::ConnConfPtr& conn_conf);

    QVBoxLayout* relational_vertical_layout = nullptr;
    QGridLayout* fields_grid_layout = nullptr;
    QList<QLabel*> dynamic_field_labels;
    // Each carries the dynamic property "field_name": its field's name.
    QList<QLineEdit*> dynamic_field_line_edits;
    int grid_row_index = 0;
    QLabel* target_table_label = nullptr;
    QLineEdit* target_table_line_edit = nullptr;
    QSpacerItem* vertical_fixed_spacer = nullptr;
    QLabel* save_for_future_use_label = nullptr;
    QCheckBox* save_for_future_use_check_box = nullptr;
    QSpacerItem* horizontal_spacer = nullptr;
    QLabel* connection_name_label = nullptr;
    QLineEdit* connection_name_line_edit = nullptr;
    QPushButton* test_connection_button = nullptr;
};

// The widget that carries the form; its layout is the form's vertical layout
// until the explorer moves it into its connection section.
class RelationalWidget : public QWidget {
    Q_OBJECT

public:
    RelationalWidget(QWidget* parent, lumivorexcore::ConnConfPtr conn_conf, Qt::WindowFlags flags = Qt::WindowFlags());

    lumivorexcore::ConnConfPtr conn_conf;
    RelationalWidgetBase ui;
};
