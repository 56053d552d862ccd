#include "lumivorex/node_common/CloudLaunchDialog.h"

#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_LaunchAdvancedWidgetBase.h"
#include "lumivorex/ui/Ui_LaunchCoreWidgetBase.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/UserNodeConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace lumivorexcore;

namespace {
// The text shown when the shut-down minutes are not a whole number.
const QString INVALID_MINUTES_MSG =
    QStringLiteral("Please enter the auto shutdown time as a whole number of minutes, or uncheck Auto shutdown.");

// A dotted release number ("22.10.1") as its numbers; anything else fails.
QList<int> parse_version(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^\\d+(\\.\\d+)*$"));
    if (!form.match(text.trimmed()).hasMatch())
        throw LVXException(QStringLiteral("Not a version number: '%1'").arg(text));
    QList<int> parts;
    for (const QString& part : text.trimmed().split(QLatin1Char('.')))
        parts << part.toInt();
    while (parts.size() > 1 && parts.last() == 0)
        parts.removeLast();
    return parts;
}

bool is_newer(const QString& version, const QString& than)
{
    const QList<int> a = parse_version(version);
    const QList<int> b = parse_version(than);
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// 2.0 as "2", 0.5 as "0.5".
QString plain_number(double value)
{
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return QString::number(qint64(value));
    return QString::number(value, 'g', 15);
}

QString gpu_model(const QString& instance_type)
{
    if (instance_type.startsWith(QLatin1String("g4")))
        return QStringLiteral("Nvidia T4");
    if (instance_type.startsWith(QLatin1String("g5")))
        return QStringLiteral("Nvidia A10");
    if (instance_type.startsWith(QLatin1String("p3")))
        return QStringLiteral("Nvidia V100");
    if (instance_type.startsWith(QLatin1String("p4")))
        return QStringLiteral("Nvidia A100");
    return QStringLiteral(" ");
}

} // namespace

LaunchCoreWidget::LaunchCoreWidget(QWidget* parent_widget_, Qt::WindowFlags flags)
    : QWidget(parent_widget_, flags), ui(std::make_unique<Ui_LaunchCoreWidgetBase>()), parent_widget(parent_widget_)
{
    ui->setupUi(this);
}

LaunchCoreWidget::~LaunchCoreWidget() = default;

LaunchAdvancedWidget::LaunchAdvancedWidget(QWidget* parent_widget_, Qt::WindowFlags flags)
    : QWidget(parent_widget_, flags), ui(std::make_unique<Ui_LaunchAdvancedWidgetBase>()),
      parent_widget(parent_widget_)
{
    ui->setupUi(this);
}

LaunchAdvancedWidget::~LaunchAdvancedWidget() = default;

CloudLaunchDialog::CloudLaunchDialog(QWidget* parent, AppState* bench_state_, const CloudRegionDef& region_,
                                     const QList<InstanceTemplatePtr>& instance_templates)
    : LVXDialog(parent, bench_state_), region(region_), _instance_templates(instance_templates),
      core_conf(core_conf_glbl()), user_node_conf(user_node_conf_glbl())
{
    _create_widgets();
    _create_constraints();
    advanced_options_widget->ui->disk_size_edit->setText(QString::number(core_conf.cloud__default_cpu_node_disk_size()));
    advanced_options_widget_box->collapse_layout();
    _initialize();
    _create_event_handlers();
}

CloudLaunchDialog::~CloudLaunchDialog() = default;

void CloudLaunchDialog::_create_widgets()
{
    setWindowTitle(QStringLiteral("Launch new AWS cloud node"));
    primary_v_layout = new QVBoxLayout(this);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    primary_v_layout->setContentsMargins(12, 12, 12, 12);

    launch_core_widget = new LaunchCoreWidget(this);
    launch_core_widget->setObjectName(QStringLiteral("launch_core_widgets"));
    primary_v_layout->addWidget(launch_core_widget, 0, Qt::AlignTop);

    advanced_options_widget_box = new CollapsibleBox(this, QStringLiteral("Advanced Options"));
    advanced_options_widget = new LaunchAdvancedWidget(this);
    advanced_options_widget->setObjectName(QStringLiteral("advanced_options_widget"));
    advanced_options_v_layout = new QVBoxLayout();
    advanced_options_v_layout->setObjectName(QStringLiteral("advanced_options_v_layout"));
    advanced_options_v_layout->setContentsMargins(10, 0, 0, 0);
    advanced_options_v_layout->addWidget(advanced_options_widget);
    advanced_options_widget_box->setContentLayout(advanced_options_v_layout);
    primary_v_layout->addWidget(advanced_options_widget_box, 1, Qt::AlignTop);
    primary_v_layout->setAlignment(Qt::AlignTop);
    primary_v_layout->addStretch(100);

    button_box = new QDialogButtonBox(Qt::Horizontal, this);
    button_box->setObjectName(QStringLiteral("button_box"));
    button_box->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    primary_v_layout->addWidget(button_box);
}

void CloudLaunchDialog::_create_constraints()
{
    advanced_options_widget->ui->disk_size_edit->setValidator(new QIntValidator(0, 999, this));
}

void CloudLaunchDialog::_initialize()
{
    _load_instance_families();
    _instance_family_changed();
    _instance_template_changed();
    advanced_options_widget->ui->name_edit->setText(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX +
                                                    QString::number(core_conf.cloud_latest_node_number() + 1));
    const int minutes = user_node_conf.user_settings__auto_shut_down_minutes();
    if (minutes > 0)
        advanced_options_widget->ui->auto_shutdown_line_edit->setText(QString::number(minutes));
    else
        advanced_options_widget->ui->auto_shutdown_check->setChecked(false);
}

void CloudLaunchDialog::_create_event_handlers()
{
    connect(button_box, &QDialogButtonBox::accepted, this, &CloudLaunchDialog::_on_ok);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(launch_core_widget->ui->instance_type_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _instance_type_changed(); });
    connect(launch_core_widget->ui->instance_family_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _instance_family_changed(); });
    connect(advanced_options_widget->ui->instance_template_combobox,
            qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { _instance_template_changed(); });
}

void CloudLaunchDialog::_on_ok()
{
    int minutes = -1;
    if (advanced_options_widget->ui->auto_shutdown_check->isChecked()) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        const QString text = advanced_options_widget->ui->auto_shutdown_line_edit->text();
        bool ok = digits.match(text).hasMatch();
        if (ok)
            minutes = text.toInt(&ok);
        if (!ok) {
            // A checked box with minutes that are no whole number would turn
            // the shut-down off unnoticed: the user corrects it first.
            advanced_options_widget_box->expand_layout();
            notice_box->error(INVALID_MINUTES_MSG);
            advanced_options_widget->ui->auto_shutdown_line_edit->setFocus();
            return;
        }
    }
    user_node_conf.set_user_settings__auto_shut_down_minutes(minutes);
    accept();
}

InstanceTemplatePtr CloudLaunchDialog::selected_instance_template() const
{
    const QComboBox* combo = advanced_options_widget->ui->instance_template_combobox;
    if (combo->currentIndex() < 0)
        return nullptr;
    return combo->currentData().value<InstanceTemplatePtr>();
}

CloudInstanceTypeDefPtr CloudLaunchDialog::selected_cloud_instance_type_def() const
{
    const QComboBox* combo = launch_core_widget->ui->instance_type_combo;
    if (combo->currentIndex() < 0)
        return nullptr;
    return combo->currentData().value<CloudInstanceTypeDefPtr>();
}

std::optional<int> CloudLaunchDialog::entered_disk_size() const
{
    bool ok = false;
    const int size = advanced_options_widget->ui->disk_size_edit->text().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return size;
}

QString CloudLaunchDialog::entered_name() const { return advanced_options_widget->ui->name_edit->text(); }

// ---------------------------------------------------------------------------
// Catalogue

void CloudLaunchDialog::_load_instance_families()
{
    for (const CloudInstanceFamily& family : CloudInstanceFamily::to_list())
        launch_core_widget->ui->instance_family_combo->addItem(family.value(), int(family.get()));
}

void CloudLaunchDialog::_instance_family_changed()
{
    const QVariant data = launch_core_widget->ui->instance_family_combo->currentData();
    if (!data.isValid())
        return;
    const CloudInstanceFamily family(static_cast<CloudInstanceFamily::Value>(data.toInt()));
    _load_instance_types(
        CloudInstances::filter(family, region.name, core_conf.development_settings__use_development_ami()));
    _instance_type_changed();
}

void CloudLaunchDialog::_load_instance_types(const QList<CloudInstanceTypeDefPtr>& instance_types)
{
    QComboBox* combo = launch_core_widget->ui->instance_type_combo;
    const QSignalBlocker blocker(combo);
    combo->clear();
    CloudInstanceTypeDefPtr default_type;
    for (const CloudInstanceTypeDefPtr& type : instance_types) {
        if (!type || type->cloud.toLower().startsWith(QLatin1String("local")))
            continue;
        combo->addItem(_get_instance_type_text(*type), QVariant::fromValue(type));
        if (CoreDef::DEBUG && type->instance_type == QLatin1String("t3.small"))
            default_type = type;
        else if (type->instance_type == QLatin1String("m5.large"))
            default_type = type;
    }
    if (default_type) {
        for (int i = 0; i < combo->count(); ++i)
            if (combo->itemData(i).value<CloudInstanceTypeDefPtr>() == default_type) {
                combo->setCurrentIndex(i);
                break;
            }
    }
}

void CloudLaunchDialog::_instance_type_changed()
{
    const CloudInstanceTypeDefPtr type = selected_cloud_instance_type_def();
    if (!type) {
        // No type of the family in this region: nothing to describe or size.
        advanced_options_widget->ui->instance_template_combobox->clear();
        launch_core_widget->ui->instance_details_label->setText(QString());
        return;
    }
    advanced_options_widget->ui->disk_size_edit->setText(QString::number(
        type->gpu_cores > 0 ? core_conf.cloud__default_gpu_node_disk_size() : core_conf.cloud__default_cpu_node_disk_size()));
    _populate_instance_template_combobox();
    launch_core_widget->ui->instance_details_label->setText(_get_instance_type_text(*type, true));
}

QString CloudLaunchDialog::_get_instance_type_text(const CloudInstanceTypeDef& instance_type, bool long_text)
{
    const QString power = plain_number(instance_type.power);
    const QString memory = plain_number(instance_type.memory_gb);
    if (!long_text)
        return power + QStringLiteral("x | ") + instance_type.instance_type + QStringLiteral(" ");
    QString text = QStringLiteral("<ul>");
    text += QStringLiteral("<li><b>") + power + QStringLiteral("x power ") + instance_type.instance_type +
            QStringLiteral("</b></li><li>") + QString::number(instance_type.cpu_cores) +
            QStringLiteral(" Intel vCPUs</li>");
    if (instance_type.gpu_cores > 0)
        text += QStringLiteral("<li>") + QString::number(instance_type.gpu_cores) + QStringLiteral(" ") +
                gpu_model(instance_type.instance_type) + QStringLiteral(" GPU") +
                (instance_type.gpu_cores > 1 ? QStringLiteral("s") : QString()) + QStringLiteral("</li>");
    text += QStringLiteral("<li>") + memory + QStringLiteral("GB Memory</li>");
    if (instance_type.local_ssd != 0)
        text += QStringLiteral("<li>") + QString::number(instance_type.local_ssd) + QStringLiteral("GB ") +
                (instance_type.power > 4 ? QStringLiteral("fast & ") : QString()) +
                QStringLiteral("temporary SSD storage</li>");
    QString network = instance_type.network;
    if (network.startsWith(QLatin1Char('~')))
        network.replace(QLatin1Char('~'), QStringLiteral("Up to "));
    text += QStringLiteral("<li>") + network + QStringLiteral("Gb network bandwidth</li>");
    text += QStringLiteral("</ul>");
    return text;
}

std::optional<QList<InstanceTemplatePtr>> CloudLaunchDialog::_get_prepared_instance_templates() const
{
    if (_instance_templates.isEmpty())
        return std::nullopt;
    const CloudInstanceTypeDefPtr type = selected_cloud_instance_type_def();
    const bool is_gpu = type && type->gpu_cores > 0;
    QList<InstanceTemplatePtr> kept;
    for (const InstanceTemplatePtr& t : _instance_templates)
        if (t && t->is_gpu == is_gpu)
            kept << t;
    std::stable_sort(kept.begin(), kept.end(), [](const InstanceTemplatePtr& a, const InstanceTemplatePtr& b) {
        return a->created_date > b->created_date;
    });
    return kept;
}

void CloudLaunchDialog::_populate_instance_template_combobox()
{
    QComboBox* combo = advanced_options_widget->ui->instance_template_combobox;
    combo->clear();
    const std::optional<QList<InstanceTemplatePtr>> templates = _get_prepared_instance_templates();
    if (!templates || templates->isEmpty())
        return;
    for (const InstanceTemplatePtr& t : *templates)
        combo->addItem(t->friendly_name, QVariant::fromValue(t));
}

void CloudLaunchDialog::_instance_template_changed()
{
    if (selected_instance_template())
        _compare_selected_version_with_app_version_and_warn_user();
}

void CloudLaunchDialog::_compare_selected_version_with_app_version_and_warn_user()
{
    button_box->setEnabled(true);
    _hide_version_warning_message();
    const InstanceTemplatePtr t = selected_instance_template();
    if (!t)
        return;
    try {
        if (is_newer(t->min_app_version, AppDef::APP_VERSION)) {
            button_box->setEnabled(false);
            _show_version_warning_message(QStringLiteral("You cannot use the latest node version.\nYour App Version : ") +
                                          AppDef::APP_VERSION + QStringLiteral(" \nRequired min App Version : ") +
                                          t->min_app_version +
                                          QStringLiteral(" \nPlease consider upgrading Lumivorex AI app."));
            return;
        }
        if (is_newer(t->rec_app_version, AppDef::APP_VERSION))
            _show_version_warning_message(QStringLiteral("Version ") + t->rec_app_version +
                                          QStringLiteral(" is available.\nYour App Version : ") +
                                          AppDef::APP_VERSION +
                                          QStringLiteral(" \nPlease consider upgrading Lumivorex AI app"));
    } catch (...) {
        logger.error(QStringLiteral("Unable to parse and compare versions."), true);
    }
}

void CloudLaunchDialog::_show_version_warning_message(const QString& message)
{
    advanced_options_widget_box->expand_layout();
    advanced_options_widget->ui->instance_template_warning_label->setText(message);
    advanced_options_widget->ui->instance_template_warning_label->setVisible(true);
}

void CloudLaunchDialog::_hide_version_warning_message()
{
    advanced_options_widget->ui->instance_template_warning_label->setVisible(false);
}
