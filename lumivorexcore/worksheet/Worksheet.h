#pragma once
// A worksheet: the loaded data, the frame after the recorded steps, the steps
// themselves, the column view state and the activity log.
#include "lumivorexcore/conn/SqlSourceTypes.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/ColViewStat.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

namespace lumivorexcore {

class Worksheet;
using WorksheetPtr = std::shared_ptr<Worksheet>;

// A worker thread replaces the frame and the steps while the GUI thread reads
// them: every accessor returns a snapshot taken under the worksheet's lock,
// and the frame with its step list is published in one go, so a reader never
// sees a frame with the steps of another. Frames and steps themselves are
// shared handles (frames are immutable).
class Worksheet {
public:
    // A worksheet with no data yet. An empty `ws_uuid` makes a new one.
    explicit Worksheet(ActivityLogPtr activity_log, const QString& ws_uuid = {});

    // The worksheet's unique id (for joins and generated code).
    QString ws_uuid() const { return _ws_uuid; }

    // The current frame, the recorded steps applied; an empty frame before
    // data arrive, null after delete_().
    DataFramePtr df() const;
    // The frame as loaded, before the steps; null when there is none.
    DataFramePtr original_df() const;
    // Rows of the current frame.
    int64_t row_count() const;
    // False while nothing was loaded (before a load, after a failed one): no
    // steps and a frame without columns. A worksheet opened from a file with
    // its steps only holds data in this sense: its steps.
    bool holds_data() const;

    // The frames and the steps as one consistent snapshot.
    struct State {
        DataFramePtr df;
        DataFramePtr original_df;
        StepList step_list;
    };
    State snapshot() const;

    // The recorded steps, the load step first after a load.
    StepList step_list() const;
    // Assigns a new list (e.g. the sort command drops earlier sorts).
    void set_step_list(const StepList& step_list);
    // The connection of the first LOAD step, or null.
    ConnConfPtr load_step_conn_conf() const;

    // One entry per frame column (entry i = column i), edited in place by
    // the workbench.
    ColViewStatList col_view_stat_list() const;
    void set_col_view_stat_list(const ColViewStatList& list);
    // Entry i of that list without copying the rest; null past its end.
    ColViewStatPtr col_view_stat(int i) const;

    SamplingSettingsPtr sampling_settings() const;
    void set_sampling_settings(const SamplingSettingsPtr& sampling_settings);

    // The declared SQL types of the loaded columns that the frame cannot hold
    // as they are (a database load; empty otherwise), for writing back.
    SqlSourceTypes source_sql_types() const;
    void set_source_sql_types(const SqlSourceTypes& types);

    // The last data export target: a Step(SAVE, {CONN_CONF}); null until set.
    StepPtr export_data_step() const;
    void set_export_data_step(const StepPtr& step);
    // The model build recorded for code export: Step(MODEL_BUILD, {MODEL_CONF}).
    StepPtr build_model_step() const;
    void set_build_model_step(const StepPtr& step);

    // The activity log, plain or as Markdown.
    QString get_activity_text(bool use_markdown = false) const;
    const ActivityLogPtr& activity_log() const { return _activity_log; }

    // Releases the frames, the steps and the view state.
    void delete_();

    // Publishes a new state at once (engine use).
    void publish(const DataFramePtr& df, const DataFramePtr& original_df, const StepList& step_list);
    void set_df(const DataFramePtr& df);

private:
    const QString _ws_uuid;
    const ActivityLogPtr _activity_log;
    mutable std::mutex _mutex;
    DataFramePtr _df;
    DataFramePtr _original_df;
    StepList _step_list;
    ColViewStatList _col_view_stat_list;
    SamplingSettingsPtr _sampling_settings;
    SqlSourceTypes _source_sql_types;
    StepPtr _export_data_step;
    StepPtr _build_model_step;
};

} // namespace lumivorexcore
