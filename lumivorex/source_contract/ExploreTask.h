#pragma once
// An explore task asks the single Explore tab for a data location; an explore
// result is the tab's answer. Both are plain records, built and read in the
// GUI thread and shared by handle (compared by identity, never copied).
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// What the Explore tab is asked for.
enum class ExploreMode {
    LOAD = 1,        // a source to open as a new worksheet
    SAVE = 2,        // a save dialog's input or output location
    SELECT_PATH = 3, // a path (a model configuration file)
};

class ExploreTask {
public:
    // Called with the task and the answer after the tab manager's own
    // handling of the answer, for a cancelled answer too.
    using CompleteHandler = std::function<void(const ExploreTaskPtr&, const ExploreResultPtr&)>;
    using ConnTypeList = std::vector<lumivorexcore::LVXConn>;

    // Stores every argument unchanged. Throws lumivorexcore::UserError when
    // both kind lists are non-empty.
    explicit ExploreTask(ExploreMode mode, std::optional<int> tab_id = std::nullopt,
                         CompleteHandler task_complete_handler = nullptr,
                         std::optional<QStringList> allowed_file_type_list = std::nullopt,
                         std::optional<ConnTypeList> enabled_conn_type_list = std::nullopt,
                         std::optional<ConnTypeList> disabled_conn_type_list = std::nullopt,
                         std::optional<lumivorexcore::LVXConn> default_conn_type = std::nullopt,
                         const QString& ok_button_text = QStringLiteral("Load"),
                         const QString& toolbar_title = QString(), const QString& tag = QString());

    const ExploreMode mode;
    // The tab that asked; null for a load that opens a new worksheet.
    const std::optional<int> tab_id;
    const CompleteHandler task_complete_handler;
    // File extensions without the dot.
    const std::optional<QStringList> allowed_file_type_list;
    const std::optional<ConnTypeList> enabled_conn_type_list;
    const std::optional<ConnTypeList> disabled_conn_type_list;
    const std::optional<lumivorexcore::LVXConn> default_conn_type;
    const QString ok_button_text;
    const QString toolbar_title;
    // The requester's own label, returned untouched with the task.
    const QString tag;
};

class ExploreResult {
public:
    explicit ExploreResult(lumivorexcore::ConnConfPtr conn_conf = nullptr, lumivorexcore::CloudNodePtr node = nullptr,
                           lumivorexcore::EngConfPtr eng_conf = nullptr,
                           lumivorexcore::SamplingSettingsPtr sampling_settings = nullptr, bool cancelled = false);

    const lumivorexcore::ConnConfPtr conn_conf;
    const lumivorexcore::CloudNodePtr node;
    const lumivorexcore::EngConfPtr eng_conf;
    const lumivorexcore::SamplingSettingsPtr sampling_settings;
    // True when the user gave no answer; a cancelled result carries nothing
    // else.
    const bool cancelled;
};
