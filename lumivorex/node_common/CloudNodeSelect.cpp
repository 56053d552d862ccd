#include "lumivorex/node_common/CloudNodeSelect.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <optional>

using namespace lumivorexcore;

CloudNodeSelect::CloudNodeSelect(QWidget* parent, std::shared_ptr<CloudManager> cloud_manager_,
                                 AppState* bench_state_)
    : QWidget(parent), logger(log_manager_glbl().get_logger()), cloud_manager(std::move(cloud_manager_)),
      bench_state(bench_state_)
{
    _setup_ui();
    connect(cloud_node_combobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _selected_cloud_node_changed(); });
}

void CloudNodeSelect::_setup_ui()
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    setSizePolicy(policy);
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    cloud_node_label = new QLabel(this);
    cloud_node_label->setObjectName(QStringLiteral("cloud_node_label"));
    cloud_node_label->setText(QStringLiteral("Cloud Node"));
    horizontalLayout->addWidget(cloud_node_label);
    cloud_node_combobox = new QComboBox(this);
    cloud_node_combobox->setObjectName(QStringLiteral("cloud_node_combobox"));
    cloud_node_combobox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    horizontalLayout->addWidget(cloud_node_combobox);
    verticalLayout->addLayout(horizontalLayout);
}

void CloudNodeSelect::add_default_items()
{
    cloud_node_combobox->clear();
    cloud_node_combobox->addItem(QStringLiteral("Please select"), PLEASE_SELECT);
    if (CoreDef::DEBUG) {
        // One local test node for the whole run: a node listed by an earlier
        // refresh is kept rather than joined by another one.
        bool listed = false;
        for (const CloudNodePtr& node : cloud_manager->node_list())
            if (node && node->is_local())
                listed = true;
        if (!listed) {
            auto local_node = std::make_shared<LocalTestCloudNode>(NodeState::RUNNING);
            local_node->set_ready(true);
            cloud_manager->append_node(local_node);
        }
    }
    cloud_node_combobox->addItem(QStringLiteral("Create New"), CREATE_NEW);
}

void CloudNodeSelect::refresh_cloud_nodes()
{
    cloud_node_combobox->blockSignals(true);
    CloudNodePtr node_to_apply;
    bool notify = true;
    try {
        const QVariant data = cloud_node_combobox->currentData();
        cloud_node_combobox->clear();
        add_default_items();
        for (const CloudNodePtr& node : cloud_manager->node_list())
            if (node && node->ready())
                cloud_node_combobox->addItem(node->name, node->uuid);
        const QString key = data.toString();
        if (data.isValid() && (key == PLEASE_SELECT || key == CREATE_NEW)) {
            node_to_apply = cloud_manager->get_ready_node_next_in_line();
        } else {
            const std::optional<QString> uuid = data.isValid() ? std::optional<QString>(key) : std::nullopt;
            CloudNodePtr previous = cloud_manager->find_node_by_uuid(uuid);
            if (previous && previous->ready()) {
                node_to_apply = previous;
                notify = false;
            } else {
                node_to_apply = cloud_manager->get_ready_node_next_in_line();
            }
        }
    } catch (...) {
        cloud_node_combobox->blockSignals(false);
        _update_current_ready_node(nullptr, true);
        cloud_node_combobox->adjustSize();
        throw;
    }
    cloud_node_combobox->blockSignals(false);
    _update_current_ready_node(node_to_apply, notify);
    cloud_node_combobox->adjustSize();
}

void CloudNodeSelect::_update_current_ready_node(const CloudNodePtr& new_node, bool notify_others)
{
    if (new_node) {
        const int index = cloud_node_combobox->findData(new_node->uuid, Qt::UserRole, Qt::MatchExactly);
        if (index > 0) {
            cloud_node_combobox->setCurrentIndex(index);
            bench_state->set_current_ready_node(new_node);
        } else {
            logger.debug(QStringLiteral("Could not find node index in combo ") + new_node->uuid);
        }
    }
    if (notify_others)
        bench_state->signals_->on_selected_cloud_node_changed();
}

void CloudNodeSelect::_selected_cloud_node_changed()
{
    const QVariant data = cloud_node_combobox->currentData();
    if (!data.isValid()) {
        logger.debug(QStringLiteral("selected_node_uuid should not be none?"));
        return;
    }
    const QString key = data.toString();
    if (key == CREATE_NEW) {
        bench_state->signals_->on_create_new_node();
        return;
    }
    if (key == PLEASE_SELECT)
        return;
    if (CloudNodePtr node = cloud_manager->find_node_by_uuid(key))
        _update_current_ready_node(node, true);
}
