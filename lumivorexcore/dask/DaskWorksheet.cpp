/*
 * Keeps a list of steps whose first entry is the load, turns the list into Python library code and
 * has a DaskSession run it. The steps, row count and sample are recorded only after a run
 * succeeds. _run_mutex is held through a whole load, run, statistics or export, while _mutex is
 * held just long enough to copy or store fields, so the getters answer during a long run. Work on
 * a loaded worksheet first goes through _revive(), and when that had to start the engine the
 * recorded steps are run again from the load.
 */
#include "lumivorexcore/dask/DaskWorksheet.h"

#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QFileInfo>

namespace lumivorexcore {

DaskWorksheet::DaskWorksheet(QString node_program, std::function<QString(const ConnConfPtr&)> file_path,
                             std::function<QJsonObject(const Step&)> predict_model)
    : _session(std::move(node_program)), _file_path(std::move(file_path)), _predict_model(std::move(predict_model))
{
}

DaskWorksheet::~DaskWorksheet() { stop(); }

// An empty text means the engine is not refused; engines not named in the switch fall through to
// it.
QString DaskWorksheet::engine_refusal(LVXEng engine)
{
    switch (engine) {
    case LVXEng::RAPIDS:
    case LVXEng::RAPIDS_MULTI:
        // One arg() call fills both %1 places, as Qt replaces each occurrence of the
        // lowest-numbered marker.
        return QStringLiteral("The %1 engine cannot run on this node: it needs a GPU with RAPIDS, which this "
                              "system does not have. Choose Pandas or Dask; the %1 code export still works.")
            .arg(lvx_eng_text(engine));
    case LVXEng::SPARK:
        return QStringLiteral("The Spark engine cannot run on this node: Spark is not packaged for this system. "
                              "Choose Pandas or Dask; the Spark code export still works.");
    default: break;
    }
    return QString();
}

// Takes _mutex itself, so it must not be called with that lock held. The lock is released before
// the generator runs, so a slow generation does not block the getters.
QString DaskWorksheet::_code(const StepList& steps) const
{
    codegen::CodeGenRequest g;
    g.engine = QStringLiteral("DASK");
    g.template_list = QStringList{QStringLiteral("PYTHON_LIB")};
    g.worksheet_name = QStringLiteral("worksheet");
    g.export_name = QStringLiteral("node");
    g.step_list = steps;
    g.file_path = _file_path;
    g.predict_model = _predict_model;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Before the first successful run there is no sample, and the generator is then given no
        // column names.
        if (_frame.sample)
            g.known_columns = _frame.sample->columns();
    }
    try {
        return codegen::CodeGenerator::library_code(g);
    } catch (const UserError& e) {
        throw UserError(QStringLiteral("The Dask engine cannot run this worksheet: %1").arg(QString::fromUtf8(e.what())));
    }
}

// The caller holds _run_mutex but not _mutex, and _conf must already be set. first_step is an
// index into steps, where the load is 0. An exception from code generation or from the session
// leaves before the assignments at the end, so _steps and _frame keep describing the last run that
// worked.
void DaskWorksheet::_run(const StepList& steps, int first_step, bool from_current)
{
    const QString code = _code(steps);
    std::shared_ptr<DaskEngConf> conf;
    int64_t sample_rows = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        conf = _conf;
        sample_rows = _sample_rows;
    }
    // Run without _mutex, on copies taken above, because it can last as long as the whole
    // computation.
    const DaskFrameInfo info = _session.run(code, first_step, from_current, conf->partition_bytes, sample_rows);
    std::lock_guard<std::mutex> lock(_mutex);
    _steps = steps;
    _frame = info;
}

namespace {

// Configurations that make the same cluster (the partition size is the
// run's, not the cluster's).
bool same_cluster(const DaskEngConf& a, const DaskEngConf& b)
{
    // Compares effective values, so two configurations written differently still match when they
    // resolve to the same sizes.
    return a.scheduler_address == b.scheduler_address && a.effective_n_workers() == b.effective_n_workers() &&
           a.effective_threads_per_worker() == b.effective_threads_per_worker() &&
           a.effective_memory_limit_mb() == b.effective_memory_limit_mb();
}

} // namespace

void DaskWorksheet::load(const ConnConfPtr& conn_conf, const DaskEngConf& conf, int64_t sample_rows,
                         const StepList& steps)
{
    std::lock_guard<std::mutex> run(_run_mutex);
    if (!conn_conf)
        throw UserError(QStringLiteral("No data source given"));
    bool restart = true;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The test for a missing _conf comes first because same_cluster() dereferences it.
        restart = !_conf || !same_cluster(*_conf, conf) || !_session.is_running();
    }
    if (restart) {
        // start() would also end an old runner, but stop() first gives an idle one the chance to
        // close its cluster by itself.
        _session.stop();
        _session.start(conf);
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Stored only once the engine is up, and before _run(), which reads both fields. The clone
        // keeps later changes to the caller's object out. A sample_rows of 0 or below becomes 1.
        _conf = std::static_pointer_cast<DaskEngConf>(conf.clone());
        _sample_rows = std::max<int64_t>(1, sample_rows);
    }
    // The load records its engine, as a load on the worker's own worksheet
    // does: the client's copy of the steps says where the frame is, and a
    // worksheet loaded again from them comes back to Dask.
    const auto load = std::make_shared<Step>(
        StepType::LOAD, StepParams{{StepParam::CONN_CONF, StepValue(conn_conf)},
                                   {StepParam::NODE_ENG_CONF, StepValue(conf.clone())}});
    // Load steps in the given list are dropped, so the one built here stays the only load and
    // stays first; run_steps() with reset relies on that position.
    StepList all{load};
    for (const StepPtr& s : steps)
        if (s && s->step_type != StepType::LOAD)
            all.push_back(s);
    _run(all, 1, false);
    std::lock_guard<std::mutex> lock(_mutex);
    // Size 1 means only the load ran, so the sample shows the data before any step. run_steps()
    // leaves this field alone.
    _original_sample = all.size() == 1 ? _frame.sample : nullptr;
}

void DaskWorksheet::run_steps(const StepList& steps, bool reset)
{
    std::lock_guard<std::mutex> run(_run_mutex);
    StepList all;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_steps.empty())
            throw UserError(QStringLiteral("The node has no worksheet loaded"));
        all = reset ? StepList{_steps.front()} : _steps;
    }
    // With a load and two steps recorded, first_step is 3, the index of the first new step. After
    // a reset the list holds just the load, so it is 1.
    const int first_step = int(all.size());
    for (const StepPtr& s : steps)
        if (s && s->step_type != StepType::LOAD)
            all.push_back(s);
    // Nothing new to run, so the engine is not even revived. With reset an empty batch still runs,
    // taking the frame back to the load.
    if (int(all.size()) == first_step && !reset)
        return;
    // A newly started engine holds no current frame, so appending to it is impossible and the
    // whole list runs from the load.
    if (_revive())
        _run(all, 1, false);
    else
        _run(all, reset ? 1 : first_step, !reset);
}

// Call with _run_mutex held and _mutex free. The engine is started with the configuration of the
// last load; a result of true obliges the caller to rebuild the frame before using it.
bool DaskWorksheet::_revive()
{
    if (_session.is_running())
        return false;
    std::shared_ptr<DaskEngConf> conf;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        conf = _conf;
    }
    if (!conf)
        throw UserError(QStringLiteral("The Dask engine is not running"));
    _session.start(*conf);
    return true;
}

bool DaskWorksheet::loaded() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return !_steps.empty();
}

StepList DaskWorksheet::step_list() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _steps;
}

DaskFrameInfo DaskWorksheet::frame() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _frame;
}

QJsonObject DaskWorksheet::column_stats(const QString& column, int bins)
{
    std::lock_guard<std::mutex> run(_run_mutex);
    if (!loaded())
        throw UserError(QStringLiteral("The node has no worksheet loaded"));
    // Runs the recorded steps unchanged, which also refreshes the stored row count and sample.
    if (_revive())
        _run(step_list(), 1, false);
    return _session.stats(column, bins);
}

int64_t DaskWorksheet::export_frame(const QString& path, const QString& sampling_method, int64_t sample_size)
{
    std::lock_guard<std::mutex> run(_run_mutex);
    if (!loaded())
        throw UserError(QStringLiteral("The node has no worksheet loaded"));
    // Only the part after the last dot counts, in any case: "Sales.CSV" gives csv, while
    // "data.csv.gz" gives gz and is refused. Checking before _revive() means a bad name does not
    // cost a rebuild.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("csv") && suffix != QLatin1String("json") && suffix != QLatin1String("parquet"))
        throw UserError(QStringLiteral("Cannot export to '%1' from the Dask engine: use a .csv, .json or .parquet file")
                            .arg(QFileInfo(path).fileName()));
    if (_revive())
        _run(step_list(), 1, false);
    return _session.export_frame(path, suffix, sampling_method, sample_size);
}

DataFramePtr DaskWorksheet::original_sample() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _original_sample;
}

// Does not revive the engine, so it throws a UserError when none is running. It takes no
// _run_mutex but waits inside the session for a request under way.
QJsonObject DaskWorksheet::cluster_info() { return _session.info(); }

// Neither this nor stop() takes _run_mutex; otherwise they would wait for the very run they are
// meant to end.
void DaskWorksheet::interrupt() { _session.interrupt(); }

void DaskWorksheet::stop() { _session.stop(); }

} // namespace lumivorexcore
