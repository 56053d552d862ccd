#include "lumivorex/prefs_dialog/SettingsTab.h"

#include "lumivorexcore/log/LogManager.h"

#include <QVBoxLayout>

SettingsTab::SettingsTab(QWidget* parent, AppState* bench_state_)
    : QWidget(parent), logger(lumivorexcore::log_manager_glbl().get_logger()), bench_state(bench_state_)
{
}

bool SettingsTab::verify() { return false; }

QVBoxLayout* SettingsTab::_begin_page(const QString& object_name)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setObjectName(object_name);
    return new QVBoxLayout();
}
