#pragma once
#include "lumivorex/tab/Tab.h"

// The inert tab that takes a closed tab's place in the tab manager's list, so
// that the list keeps its length and the other tabs their positions. Built in
// the state DELETED with the base page, Back action and notice box only; it is
// never shown. Made with Tab::create<DeletedTab>(tab_id, tab_name, bench_state).
class DeletedTab : public Tab {
public:
    DeletedTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state);

    // Always true; `open_dict` is ignored.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;

protected:
    void _create_actions() override;
    void _create_widgets() override;
};
