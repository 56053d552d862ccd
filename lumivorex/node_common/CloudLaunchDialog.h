#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/cloud/CloudInstances.h"
#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class CollapsibleBox;
class QDialogButtonBox;
class QVBoxLayout;
class Ui_LaunchAdvancedWidgetBase;
class Ui_LaunchCoreWidgetBase;

namespace lumivorexcore {
class CoreConf;
class UserNodeConf;
} // namespace lumivorexcore

Q_DECLARE_METATYPE(lumivorexcore::CloudInstanceTypeDefPtr)
Q_DECLARE_METATYPE(lumivorexcore::InstanceTemplatePtr)

// Upper part of the launch dialog: family, type and the type's description.
class LaunchCoreWidget : public QWidget {
    Q_OBJECT

public:
    explicit LaunchCoreWidget(QWidget* parent_widget, Qt::WindowFlags flags = Qt::WindowFlags());
    ~LaunchCoreWidget() override;

    std::unique_ptr<Ui_LaunchCoreWidgetBase> ui;
    QWidget* const parent_widget;
};

// Advanced options of the launch dialog: template and its version warning,
// name, disk size and automatic shut-down.
class LaunchAdvancedWidget : public QWidget {
    Q_OBJECT

public:
    explicit LaunchAdvancedWidget(QWidget* parent_widget, Qt::WindowFlags flags = Qt::WindowFlags());
    ~LaunchAdvancedWidget() override;

    std::unique_ptr<Ui_LaunchAdvancedWidgetBase> ui;
    QWidget* const parent_widget;
};

// The modal dialog that describes a new cloud node: instance family and type
// (from the engine's catalogue, for the dialog's region), node version (one
// of the region's instance templates of the type's kind, newest first), disk
// size, name and automatic shut-down. It launches nothing: after OK its
// caller reads the four accessors.
//
// OK writes the shut-down minutes into the node-side user settings: the typed
// minutes while the box is checked, -1 (off) while it is not. Minutes that
// are not a whole number while the box is checked are refused with a message
// and the dialog stays open. A template that needs a newer application
// disables the buttons and shows a warning. GUI thread only.
class CloudLaunchDialog : public LVXDialog {
    Q_OBJECT

public:
    CloudLaunchDialog(QWidget* parent, AppState* bench_state, const lumivorexcore::CloudRegionDef& region,
                      const QList<lumivorexcore::InstanceTemplatePtr>& instance_templates);
    ~CloudLaunchDialog() override;

    QVBoxLayout* primary_v_layout = nullptr;
    LaunchCoreWidget* launch_core_widget = nullptr;
    CollapsibleBox* advanced_options_widget_box = nullptr;
    LaunchAdvancedWidget* advanced_options_widget = nullptr;
    QVBoxLayout* advanced_options_v_layout = nullptr;
    QDialogButtonBox* button_box = nullptr;
    const lumivorexcore::CloudRegionDef region;
    const QList<lumivorexcore::InstanceTemplatePtr> _instance_templates;
    lumivorexcore::CoreConf& core_conf;
    lumivorexcore::UserNodeConf& user_node_conf;

    // The choice, read after OK. No value when the combo box is empty or the
    // text does not convert.
    lumivorexcore::InstanceTemplatePtr selected_instance_template() const;
    lumivorexcore::CloudInstanceTypeDefPtr selected_cloud_instance_type_def() const;
    std::optional<int> entered_disk_size() const;
    QString entered_name() const;

    static QString _get_instance_type_text(const lumivorexcore::CloudInstanceTypeDef& instance_type,
                                           bool long_text = false);

protected:
    void _create_widgets() override;

public:
    void _create_event_handlers();
    void _on_ok();
    void _create_constraints();
    void _instance_family_changed();
    void _instance_type_changed();
    void _instance_template_changed();
    void _compare_selected_version_with_app_version_and_warn_user();
    void _show_version_warning_message(const QString& message);
    void _hide_version_warning_message();
    void _load_instance_families();
    void _load_instance_types(const QList<lumivorexcore::CloudInstanceTypeDefPtr>& instance_types);
    std::optional<QList<lumivorexcore::InstanceTemplatePtr>> _get_prepared_instance_templates() const;
    void _populate_instance_template_combobox();
    void _initialize();
};
