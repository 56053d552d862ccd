/*
 * Shows a node and a worker in labels and turns the node combo into a choice that can be read
 * back. The item data decides what an entry means: a node entry holds a CloudNodePtr, the two
 * fixed entries hold marker strings, and the readers tell them apart by the variant's type. The
 * combo's change signal is connected before the list is filled, so the handler also runs for
 * changes made by code and must do nothing for the placeholder or a node. Labels whose figures are
 * unknown keep the text they had.
 */
#include "lumivorex/dialog_pack2/CloudConnectDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_CloudConnectDialogBase.h"

#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"

#include <algorithm>
#include <cmath>

using namespace lumivorexcore;

const QString CloudConnectDialog::PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
const QString CloudConnectDialog::LAUNCH_NEW = QStringLiteral("LAUNCH_NEW");

CloudConnectDialog::CloudConnectDialog(QWidget* parent_, AppState* bench_state_, SamplingSettingsPtr sampling_settings,
                                       CloudNodePtr node_, std::optional<int> worker_id_)
    : LVXDialog(parent_, bench_state_), ui(std::make_unique<Ui_CloudConnectDialogBase>()),
      _sampling_settings(std::move(sampling_settings)), node(std::move(node_)), worker_id(worker_id_)
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    connect(ui->cloud_nodes_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { _selected_cloud_node_changed(); });

    // Qt's parent tree owns the editor; the member is a plain pointer for reading the settings
    // back and must not be deleted here.
    sampling_settings_widget = new SamplingSettingsWidget(this, bench_state, _sampling_settings);
    ui->sampling_settings_vertical_layout->addWidget(sampling_settings_widget);

    _populate_cloud_nodes_combo();
    refresh_ui();
}

CloudConnectDialog::~CloudConnectDialog() = default;

// If the dialog's node is not ready or not in the list, no entry is marked as current and the
// placeholder stays selected.
void CloudConnectDialog::_populate_cloud_nodes_combo()
{
    QComboBox* combo = ui->cloud_nodes_combo;
    combo->clear();
    combo->addItem(QStringLiteral("Please select"), PLEASE_SELECT);
    int to_select = -1;
    const QList<CloudNodePtr> node_list =
        bench_state && bench_state->cloud_manager ? bench_state->cloud_manager->node_list() : QList<CloudNodePtr>();
    for (const CloudNodePtr& n : node_list) {
        if (!n || !n->ready())
            continue;
        QString text = n->name;
        // Matched by instance id, so the current node is found even when the dialog holds another
        // object for the same instance.
        if (node && node->instance_id == n->instance_id) {
            text += QStringLiteral(" - current");
            // The count before the insertion is the index the new entry will get: with the
            // placeholder and two nodes already present it is 3.
            to_select = combo->count();
        }
        combo->addItem(text, QVariant::fromValue(n));
    }
    if (to_select >= 0)
        combo->setCurrentIndex(to_select);
    combo->addItem(QStringLiteral("Launch New"), LAUNCH_NEW);
}

// Panels hidden here need no code to show them again, since node is const and a dialog made
// without one never gets one. The combo is not refilled, so a refresh keeps the user's choice.
void CloudConnectDialog::refresh_ui()
{
    if (!node) {
        ui->cloud_node_group_box->hide();
        ui->cloud_node_status_group_box->hide();
        ui->worker_status_group_box->hide();
        adjustSize();
        return;
    }
    _bind_node_info();
    _bind_worker_status();
}

void CloudConnectDialog::_bind_node_info()
{
    if (!node)
        return;
    ui->region_name_value_label->setText(node->region.name);
    ui->cloud_node_name_value_label->setText(node->name);
    ui->instance_id_value_label->setText(node->instance_id);
    const std::shared_ptr<CloudInstanceTypeDef> type = node->instance_type_def;
    if (type)
        ui->instance_type_value_label->setText(type->instance_type);
    ui->cloud_node_state_value_label->setText(node->state().to_display_state());
    if (type) {
        ui->cpu_value_label->setText(QString::number(type->cpu_cores));
        ui->gpu_value_label->setText(QString::number(type->gpu_cores));
        ui->total_memory_value_label->setText(QString::number(type->memory_gb) + QStringLiteral(" GB"));
    }
    // Without a memory stat, the free memory, its percentage and also the worker count at the end
    // are left as they are.
    if (!node->memory_stat())
        return;
    const std::optional<qint64> free_bytes = node->free_mem_bytes();
    ui->free_memory_value_label->setText(TextUtil::bytes_to_text(free_bytes));
    // Of the machine's memory as its agent reports it, else the type's; no
    // percentage without either, and never past 100.
    const std::optional<qint64> reported_total = node->total_mem_bytes();
    // The type's size is converted to bytes, as free_mem_bytes counts bytes: 16 GB becomes
    // 17179869184.
    const double total = reported_total && *reported_total > 0 ? double(*reported_total)
                         : type && type->memory_gb > 0       ? type->memory_gb * 1024.0 * 1024.0 * 1024.0
                                                             : 0.0;
    if (total > 0) {
        // An unknown free amount counts as 0. The fraction is cut off, not rounded: 6 GB free of
        // 16 GB is 37.5 and shows as 37.
        const double percentage = std::min(100.0, double(free_bytes.value_or(0)) * 100.0 / total);
        ui->free_memory_percentage_value_label->setText(QString::number(qint64(std::trunc(percentage))));
    }
    ui->workers_value_label->setText(QString::number(node->workers_count()));
}

void CloudConnectDialog::_bind_worker_status()
{
    if (!node)
        return;
    ui->worker_id_value_label->setText(worker_id ? QString::number(*worker_id) : QStringLiteral("None"));
    // The node looks a worker up by the decimal text of its id. Without a worker it is asked with
    // no id, and only the figures it returns are written to the labels.
    const WorkerStat stat =
        node->get_worker_stat(worker_id ? std::optional<QString>(QString::number(*worker_id)) : std::nullopt);
    if (stat.mem_bytes)
        ui->worker_memory_value_label->setText(TextUtil::bytes_to_text(stat.mem_bytes));
    if (stat.pid)
        ui->process_id_value_label->setText(QString::number(*stat.pid));
}

void CloudConnectDialog::_on_ok() { accept(); }

void CloudConnectDialog::_on_cancel() { reject(); }

// Compares pointers and not instance ids, so `choice` must be the very object the list was filled
// with. A null choice, or one that is not found, leaves the current entry alone.
void CloudConnectDialog::preselect_node(const CloudNodePtr& choice)
{
    QComboBox* combo = ui->cloud_nodes_combo;
    for (int i = 0; choice && i < combo->count(); ++i) {
        const QVariant data = combo->itemData(i);
        if (data.userType() == qMetaTypeId<CloudNodePtr>() && data.value<CloudNodePtr>() == choice) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

CloudNodePtr CloudConnectDialog::get_selected_node() const
{
    const QVariant data = ui->cloud_nodes_combo->currentData();
    // An empty combo gives an invalid variant and the fixed entries hold a QString; in both cases
    // there is no node to return.
    if (!data.isValid() || data.userType() != qMetaTypeId<CloudNodePtr>())
        return nullptr;
    return data.value<CloudNodePtr>();
}

SamplingSettingsPtr CloudConnectDialog::get_selected_sampling_settings() const
{
    return sampling_settings_widget->get_selected_sampling_settings();
}

void CloudConnectDialog::_selected_cloud_node_changed()
{
    const QVariant data = ui->cloud_nodes_combo->currentData();
    if (data.userType() == qMetaTypeId<CloudNodePtr>())
        return;
    if (data.toString() == LAUNCH_NEW) {
        // Rejecting first hides the dialog before the launch is requested. If the dialog runs
        // under exec, that call returns only after this slot has finished, so the request is made
        // before the caller sees the rejection.
        _on_cancel();
        if (bench_state && bench_state->signals_)
            bench_state->signals_->on_create_new_node();
    }
}
