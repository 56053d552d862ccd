#pragma once
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QWidget>

#include <memory>

class AppState;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QVBoxLayout;

namespace lumivorexcore {
class CloudManager;
class Logger;
} // namespace lumivorexcore

// The tool-bar node chooser: "Cloud Node" and a combo box listing the ready
// cloud nodes behind a "Please select" and a "Create New" entry.
//
// It keeps the application's current ready node (AppState::current_ready_node)
// and is the only writer of it. After every refresh and after every pick of a
// known node it emits on_selected_cloud_node_changed; a pick of "Create New"
// emits on_create_new_node. Node entries carry the node's uuid as item data.
// GUI thread only.
class CloudNodeSelect : public QWidget {
    Q_OBJECT

public:
    // Item data of the two marker entries.
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString CREATE_NEW = QStringLiteral("CREATE_NEW");

    CloudNodeSelect(QWidget* parent, std::shared_ptr<lumivorexcore::CloudManager> cloud_manager,
                    AppState* bench_state);

    lumivorexcore::Logger& logger;
    const std::shared_ptr<lumivorexcore::CloudManager> cloud_manager;
    AppState* const bench_state;
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QLabel* cloud_node_label = nullptr;
    QComboBox* cloud_node_combobox = nullptr;

    // Rebuilds the entries from the cloud manager's ready nodes, keeps the
    // chosen node while it is ready, otherwise takes the engine's next ready
    // node in line, stores it and announces it. A failure of the engine still
    // leaves the combo box live and announced, then reaches the caller.
    void refresh_cloud_nodes();
    // The two marker entries; in debug mode also a local test node in the
    // cloud manager's list, added once (a listed local node is kept).
    void add_default_items();

    void _update_current_ready_node(const lumivorexcore::CloudNodePtr& new_node = nullptr,
                                    bool notify_others = true);
    void _selected_cloud_node_changed();
    void _setup_ui();
};
