/*
 * Fills the three hooks with empty bodies, because the versions in Tab throw std::logic_error when
 * called.
 */
#include "lumivorex/tab/DeletedTab.h"

DeletedTab::DeletedTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state)
    : Tab(key, tab_id, tab_name, bench_state, QString(), TabState::DELETED)
{
}

void DeletedTab::_create_actions() {}

bool DeletedTab::open(const std::optional<QVariantMap>&) { return true; }

void DeletedTab::_create_widgets() {}
