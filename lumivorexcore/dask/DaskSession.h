#pragma once
// The node's Dask engine process: /usr/bin/python3 running the Dask runner
// (lvx_dask_runner.py, built into the engine library), connected to a Dask
// scheduler or to a LocalCluster it starts on loopback (every connection
// mutual TLS with temporary credentials only the runner holds, so no other
// process of the machine can use the cluster). One JSON object a
// line each way over its pipes. The process runs in a process group of its
// own (through the node's run-child when given), so the LocalCluster's
// processes end with it; stop() and the destructor end the whole group.
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace lumivorexcore {

class DaskEngConf;

// What a run leaves on the cluster: its size and its first rows.
struct DaskFrameInfo {
    int64_t row_count = 0;
    int npartitions = 0;
    DataFramePtr sample;
};

class DaskSession {
public:
    // `node_program`: the node program, whose "run-child" ties the runner to
    // the calling process; empty starts the runner directly.
    explicit DaskSession(QString node_program = {});
    ~DaskSession();
    DaskSession(const DaskSession&) = delete;
    DaskSession& operator=(const DaskSession&) = delete;

    // Starts the runner and connects it as `conf` says. Answers the runner's
    // "info" ({"scheduler", "workers": {address: {"keys", "memory_limit"}}}).
    // Throws UserError when the scheduler cannot be reached or the cluster
    // cannot start.
    QJsonObject start(const DaskEngConf& conf);
    // Runs the library module `code` (CodeGenerator::library_code for DASK):
    // build(current frame or None, first_step), persisted on the cluster.
    // The runner's current frame changes only when the run succeeds. Throws
    // UserError with the runner's message; a cluster lost during the run
    // ends the runner (is_running() false afterwards).
    DaskFrameInfo run(const QString& code, int first_step, bool from_current, qint64 partition_bytes,
                      int64_t sample_rows);
    // Statistics of a column of the current frame, computed on the cluster:
    // {"column", "dtype", "count", "missing", and "min", "max", "mean",
    // "std", "histogram": {"counts", "edges"} (numpy's bars over min..max),
    // "sum" for integers (exact, in decimal digits),
    // "quantiles": {"25%", "50%", "75%"} (exact, as pandas) for numbers,
    // "unique", "top": [[value, count], ...] for texts}.
    QJsonObject stats(const QString& column, int bins);
    // Writes the current frame's rows that `sampling_method` ("ALL", "TOP",
    // "BOTTOM", "RANDOM") and `sample_size` (below 0: every row) pick to
    // `path` as "csv", "json" or "parquet", from the cluster, a partition
    // at a time; the file appears complete or not at all. Answers the rows
    // written. Throws UserError.
    int64_t export_frame(const QString& path, const QString& format, const QString& sampling_method,
                         int64_t sample_size);
    QJsonObject info();

    // Asks the runner to stop the request it answers (safe from any
    // thread): an export stops before its next partition and leaves no
    // file, its call failing with a UserError. The runner keeps its frame.
    void interrupt();
    // Ends the runner, its cluster and every process they started (safe
    // from any thread; a call waiting on the runner fails).
    void stop();
    bool is_running() const { return _pid.load() > 0; }
    // The runner's process id (its run-child's when one is used), 0 when
    // not running.
    int64_t pid() const { return _pid.load(); }

    static QByteArray runner_source();

private:
    QJsonObject _call(const QJsonObject& request);
    // Writes the whole line to the runner; false when it could not.
    bool _send_line(int fd, const QByteArray& line);
    void _spawn();
    void _reap_locked();

    QString _node_program;
    std::mutex _call_mutex; // one request at a time
    std::mutex _send_mutex; // one line at a time to the runner
    std::mutex _proc_mutex; // the fields below
    std::atomic<int64_t> _pid{0};
    int _fd = -1; // the runner's standard input and output
    QByteArray _pending; // read past the last answer
};

} // namespace lumivorexcore
