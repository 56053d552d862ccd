#pragma once
// A worksheet that a node worker runs on Dask: its load and steps become the
// library code the code generator writes for Dask, run by a DaskSession on a
// scheduler or a LocalCluster. The frame stays on the cluster; the worksheet
// keeps its row count and a sample of its first rows. A load or a batch of
// steps that fails leaves the worksheet as it was (its steps, its frame on
// the cluster, its sample). When the cluster is lost (the engine ended with
// it), the worksheet keeps its steps and sample; the next run or statistics
// start the engine again and rebuild the frame from the recorded steps.
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/dask/DaskSession.h"
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <functional>
#include <mutex>

namespace lumivorexcore {

class DaskWorksheet {
public:
    // `file_path` gives the local path of a file a step names (the load's
    // source, a join's right data); `predict_model` where the model of a
    // prediction step is (see CodeGenRequest::predict_model; unset:
    // predictions are refused).
    DaskWorksheet(QString node_program, std::function<QString(const ConnConfPtr&)> file_path,
                  std::function<QJsonObject(const Step&)> predict_model = nullptr);
    ~DaskWorksheet();

    // Starts the engine as `conf` says (a running engine of the same
    // scheduler, or a LocalCluster of the same size, is kept; the partition
    // size is the run's) and loads the file of `conn_conf` with its
    // sampling, then runs `steps` (a worksheet file's), all as one run; the
    // sample holds up to `sample_rows` rows. Throws UserError.
    void load(const ConnConfPtr& conn_conf, const DaskEngConf& conf, int64_t sample_rows, const StepList& steps = {});
    // Runs steps after the recorded ones, or with `reset` in their place.
    // Throws UserError naming the step Dask has no form for, or with the
    // cluster's error.
    void run_steps(const StepList& steps, bool reset);

    bool loaded() const;
    // The load step first (its source and engine), then the steps that ran.
    StepList step_list() const;
    DaskFrameInfo frame() const;
    // Computed on the cluster (DaskSession::stats).
    QJsonObject column_stats(const QString& column, int bins);
    // Written on the cluster (DaskSession::export_frame); the format comes
    // from the file's extension (".csv", ".json", ".parquet").
    int64_t export_frame(const QString& path, const QString& sampling_method, int64_t sample_size);
    // The sample of the frame as loaded, before any step; null when the
    // load ran with steps.
    DataFramePtr original_sample() const;
    QJsonObject cluster_info();
    // The runner's process id, 0 when it does not run.
    int64_t runner_pid() const { return _session.pid(); }
    // Asks the engine to stop what it runs (DaskSession::interrupt): an
    // export under way fails, leaving no file. Safe from any thread.
    void interrupt();
    // Ends the engine and its cluster.
    void stop();

    // The error to give for an engine that does not run on this node, or
    // an empty text for PANDAS and DASK.
    static QString engine_refusal(LVXEng engine);

private:
    // The library code of the load step and `steps`.
    QString _code(const StepList& steps) const;
    // Starts the engine again when it ended; true when it did (the frame
    // must then be rebuilt). Throws UserError.
    bool _revive();
    void _run(const StepList& steps, int first_step, bool from_current);

    DaskSession _session;
    std::function<QString(const ConnConfPtr&)> _file_path;
    std::function<QJsonObject(const Step&)> _predict_model;
    mutable std::mutex _mutex; // the fields below
    std::mutex _run_mutex;     // one load or run at a time
    std::shared_ptr<DaskEngConf> _conf;
    StepList _steps;           // load step first
    DaskFrameInfo _frame;
    DataFramePtr _original_sample;
    int64_t _sample_rows = 0;
};

} // namespace lumivorexcore
