#include "lumivorex/source_contract/ExploreTask.h"

#include <stdexcept>

ExploreTask::ExploreTask(ExploreMode mode, std::optional<int> tab_id, TaskCompleteHandler task_complete_handler,
                         std::optional<QStringList> allowed_file_type_list,
                         std::optional<ConnTypeList> enabled_conn_type_list,
                         std::optional<ConnTypeList> disabled_conn_type_list,
                         std::optional<lumivorexcore::LVXConn> default_conn_type, const QString& ok_button_text,
                         const QString& toolbar_title, const QString& tag)
    : mode(mode), tab_id(tab_id), task_complete_handler(std::move(task_complete_handler)),
      allowed_file_type_list(std::move(allowed_file_type_list)),
      enabled_conn_type_list(std::move(enabled_conn_type_list)),
      disabled_conn_type_list(std::move(disabled_conn_type_list)), default_conn_type(default_conn_type),
      ok_button_text(ok_button_text), toolbar_title(toolbar_title), tag(tag)
{
    if (this->enabled_conn_type_list && !this->enabled_conn_type_list->empty() && this->disabled_conn_type_list
        && !this->disabled_conn_type_list->empty())
        throw std::invalid_argument("Cannot provide both enabled and disabled connection types. Pick one only, "
                                    "or provide neither to show all");
}

ExploreResult::ExploreResult(lumivorexcore::ConnConfPtr conn_conf, lumivorexcore::CloudNodePtr node,
                             lumivorexcore::EngConfPtr eng_conf, lumivorexcore::SamplingSettingsPtr sampling_settings,
                             bool cancelled)
    : conn_conf(std::move(conn_conf)), node(std::move(node)), eng_conf(std::move(eng_conf)),
      sampling_settings(std::move(sampling_settings)), cancelled(cancelled)
{
}
