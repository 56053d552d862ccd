#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/result/Err.h"

ExploreTask::ExploreTask(ExploreMode mode_, std::optional<int> tab_id_, CompleteHandler task_complete_handler_,
                         std::optional<QStringList> allowed_file_type_list_,
                         std::optional<ConnTypeList> enabled_conn_type_list_,
                         std::optional<ConnTypeList> disabled_conn_type_list_,
                         std::optional<lumivorexcore::LVXConn> default_conn_type_, const QString& ok_button_text_,
                         const QString& toolbar_title_, const QString& tag_)
    : mode(mode_), tab_id(tab_id_), task_complete_handler(std::move(task_complete_handler_)),
      allowed_file_type_list(std::move(allowed_file_type_list_)),
      enabled_conn_type_list(std::move(enabled_conn_type_list_)),
      disabled_conn_type_list(std::move(disabled_conn_type_list_)), default_conn_type(default_conn_type_),
      ok_button_text(ok_button_text_), toolbar_title(toolbar_title_), tag(tag_)
{
    const bool enabled = enabled_conn_type_list && !enabled_conn_type_list->empty();
    const bool disabled = disabled_conn_type_list && !disabled_conn_type_list->empty();
    if (enabled && disabled)
        throw lumivorexcore::UserError(QStringLiteral("Cannot provide both enabled and disabled connection types. Pick "
                                                      "one only, or provide neither to show all"));
}

ExploreResult::ExploreResult(lumivorexcore::ConnConfPtr conn_conf_, lumivorexcore::CloudNodePtr node_,
                             lumivorexcore::EngConfPtr eng_conf_, lumivorexcore::SamplingSettingsPtr sampling_settings_,
                             bool cancelled_)
    : conn_conf(std::move(conn_conf_)), node(std::move(node_)), eng_conf(std::move(eng_conf_)),
      sampling_settings(std::move(sampling_settings_)), cancelled(cancelled_)
{
}
