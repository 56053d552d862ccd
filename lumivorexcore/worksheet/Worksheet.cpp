/*
 * Keeps the state of one worksheet behind a single mutex: getters copy a handle or a list out
 * under the lock, and setters replace the whole value under it. The mutex is not recursive, so
 * code that holds it must not call another locking method of the class. The id and the log pointer
 * are const from construction on and are read without the lock. publish() and snapshot() treat
 * frame, original frame and steps as one unit, while set_df() and set_step_list() change one of
 * them alone.
 */
#include "lumivorexcore/worksheet/Worksheet.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QUuid>

namespace lumivorexcore {

// A null log is replaced by a new one, so get_activity_text() can use the pointer without a test.
// The current frame starts as the empty frame, while the original frame stays null until publish()
// sets it.
Worksheet::Worksheet(ActivityLogPtr activity_log, const QString& ws_uuid)
    : _ws_uuid(ws_uuid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : ws_uuid),
      _activity_log(activity_log ? std::move(activity_log) : std::make_shared<ActivityLog>()),
      _df(DataFrame::empty())
{
}

DataFramePtr Worksheet::df() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _df;
}

DataFramePtr Worksheet::original_df() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _original_df;
}

int64_t Worksheet::row_count() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _df ? _df->row_count() : 0;
}

bool Worksheet::holds_data() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Steps alone are enough, whatever the frame; without steps, a frame with columns counts even
    // if it has 0 rows.
    return !_step_list.empty() || (_df && _df->column_count() > 0);
}

Worksheet::State Worksheet::snapshot() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return {_df, _original_df, _step_list};
}

StepList Worksheet::step_list() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _step_list;
}

void Worksheet::set_step_list(const StepList& step_list)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _step_list = step_list;
}

ConnConfPtr Worksheet::load_step_conn_conf() const
{
    // Works on a copy: step_list() takes the lock for itself, and the factory call then runs
    // without it.
    const StepList steps = step_list();
    for (const StepPtr& s : steps)
        if (s && s->step_type == StepType::LOAD)
            return ConnConfFactory::create_or_get(s->step_params.value(StepParam::CONN_CONF));
    return nullptr;
}

ColViewStatList Worksheet::col_view_stat_list() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _col_view_stat_list;
}

ColViewStatPtr Worksheet::col_view_stat(int i) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return i >= 0 && std::size_t(i) < _col_view_stat_list.size() ? _col_view_stat_list[std::size_t(i)] : nullptr;
}

void Worksheet::set_col_view_stat_list(const ColViewStatList& list)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _col_view_stat_list = list;
}

SamplingSettingsPtr Worksheet::sampling_settings() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _sampling_settings;
}

void Worksheet::set_sampling_settings(const SamplingSettingsPtr& sampling_settings)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _sampling_settings = sampling_settings;
}

StepPtr Worksheet::export_data_step() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _export_data_step;
}

void Worksheet::set_export_data_step(const StepPtr& step)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _export_data_step = step;
}

StepPtr Worksheet::build_model_step() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _build_model_step;
}

void Worksheet::set_build_model_step(const StepPtr& step)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _build_model_step = step;
}

QString Worksheet::get_activity_text(bool use_markdown) const { return _activity_log->text(use_markdown); }

// The id, the log, the sampling settings and the source SQL types stay. df() is null and
// row_count() is 0 until publish() or set_df() gives a frame again.
void Worksheet::delete_()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _df.reset();
    _original_df.reset();
    _step_list.clear();
    _col_view_stat_list.clear();
    _export_data_step.reset();
    _build_model_step.reset();
}

void Worksheet::publish(const DataFramePtr& df, const DataFramePtr& original_df, const StepList& step_list)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _df = df;
    _original_df = original_df;
    _step_list = step_list;
}

SqlSourceTypes Worksheet::source_sql_types() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _source_sql_types;
}

void Worksheet::set_source_sql_types(const SqlSourceTypes& types)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _source_sql_types = types;
}

void Worksheet::set_df(const DataFramePtr& df)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _df = df;
}

} // namespace lumivorexcore
