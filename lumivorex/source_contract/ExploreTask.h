#pragma once
// The request with which a part of the workbench asks the Explore tab for a
// data location, and the Explore tab's answer. Tasks and results are shared
// by handle and compared by identity. GUI thread only.
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

enum class ExploreMode {
    LOAD = 1,        // data to open as a worksheet
    SAVE = 2,        // a target to write to
    SELECT_PATH = 3, // a path to pick
};

class ExploreTask;
class ExploreResult;
using ExploreTaskPtr = std::shared_ptr<ExploreTask>;
using ExploreResultPtr = std::shared_ptr<ExploreResult>;
using ConnTypeList = std::vector<lumivorexcore::LVXConn>;

class ExploreTask {
public:
    using TaskCompleteHandler = std::function<void(const ExploreTaskPtr&, const ExploreResultPtr&)>;

    // Throws std::invalid_argument when both kind lists are non-empty.
    explicit ExploreTask(ExploreMode mode, std::optional<int> tab_id = std::nullopt,
                         TaskCompleteHandler task_complete_handler = nullptr,
                         std::optional<QStringList> allowed_file_type_list = std::nullopt,
                         std::optional<ConnTypeList> enabled_conn_type_list = std::nullopt,
                         std::optional<ConnTypeList> disabled_conn_type_list = std::nullopt,
                         std::optional<lumivorexcore::LVXConn> default_conn_type = std::nullopt,
                         const QString& ok_button_text = QStringLiteral("Load"),
                         const QString& toolbar_title = QString(), const QString& tag = QString());

    const ExploreMode mode;
    const std::optional<int> tab_id;
    const TaskCompleteHandler task_complete_handler;
    const std::optional<QStringList> allowed_file_type_list;
    const std::optional<ConnTypeList> enabled_conn_type_list;
    const std::optional<ConnTypeList> disabled_conn_type_list;
    const std::optional<lumivorexcore::LVXConn> default_conn_type;
    const QString ok_button_text;
    const QString toolbar_title;
    const QString tag;
};

class ExploreResult {
public:
    explicit ExploreResult(lumivorexcore::ConnConfPtr conn_conf = nullptr, lumivorexcore::CloudNodePtr node = nullptr,
                           lumivorexcore::EngConfPtr eng_conf = nullptr,
                           lumivorexcore::SamplingSettingsPtr sampling_settings = nullptr, bool cancelled = false);
    static ExploreResultPtr make_cancelled() { return std::make_shared<ExploreResult>(nullptr, nullptr, nullptr, nullptr, true); }

    const lumivorexcore::ConnConfPtr conn_conf;
    const lumivorexcore::CloudNodePtr node;
    const lumivorexcore::EngConfPtr eng_conf;
    const lumivorexcore::SamplingSettingsPtr sampling_settings;
    const bool cancelled;
};
