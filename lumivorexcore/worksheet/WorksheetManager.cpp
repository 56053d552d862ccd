/*
 * Reads a data source or a saved worksheet file into a Worksheet, applies steps to its frame,
 * saves and exports it, and answers questions about single columns. load() and run_step_list()
 * hold _run_mutex for their whole run; _mutex guards the manager's own fields and is held just for
 * short copies. A run of steps works on local handles and publishes frame, original frame and step
 * list together at its end. Loading, running steps, saving a worksheet and importing turn
 * exceptions into results through failure() and log them; the exports and the column queries throw
 * UserError instead.
 */
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include "lumivorexcore/node/NodeWorksheet.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/EngineMessage.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/pyworker/PyTestOutcome.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/ColumnHistogram.h"
#include "lumivorexcore/worksheet/ExactFigures.h"
#include "lumivorexcore/worksheet/DpCommands.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/WsFile.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <map>

namespace lumivorexcore {

namespace {

// True for a Python call stopped by its time limit or on request.
bool is_python_stop(const std::exception_ptr& e)
{
    // Rethrowing is how the type behind an exception_ptr can be tested. A null pointer and any
    // other exception both give false.
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const PyCallStopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

// An error result for the exception being handled: the message says what
// failed and why; a system error keeps its traceback in the details. The
// failure is logged as an error in debug mode, at debug level otherwise. A
// reason that starts by naming the file `named`, which `what` names, is
// given without that start: the message names the file once.
OPResult failure(const QString& what, const QString& named = {})
{
    // Must run inside a catch block: std::current_exception() gives null outside one, and there
    // would be no reason to report.
    OPResult r = OPResult::from_exception(what);
    const std::exception_ptr e = std::current_exception();
    // Python code that was stopped says in one line how it ended.
    const QString raw = is_python_stop(e) ? PyTestOutcome::of(e).message : Err::exception_text(e);
    // The engine's SQL and words stay in the log; the user reads the reason.
    const QString text = engine_message::for_user(raw);
    Logger& log = log_manager_glbl().get_logger();
    if (text != raw)
        log.debug(QStringLiteral("%1: the engine said: %2").arg(what, raw));
    // A reader's message starts by naming the file `what` names.
    const QRegularExpression names_file(
        QStringLiteral("^Could not read (?:the file )?'%1'( as \\S+)?: ")
            .arg(QRegularExpression::escape(QDir::toNativeSeparators(named))));
    // Example: with `named` a.csv, the reason "Could not read 'a.csv' as UTF-8: bad byte" matches,
    // the group captures " as UTF-8", and the message becomes `what` followed by " as UTF-8: bad
    // byte". The path is escaped because dots and backslashes are regular expression syntax.
    // Without a file name the match object is empty and the next cases decide.
    const QRegularExpressionMatch start = named.isEmpty() ? QRegularExpressionMatch() : names_file.match(text);
    if (start.hasMatch())
        r.msg = what + start.captured(1) + QStringLiteral(": ") + text.mid(start.capturedLength());
    else if (text.startsWith(what + QStringLiteral(": "))) // a node's worksheet manager said what failed already
        r.msg = text;
    else if (!text.isEmpty())
        r.msg = what + QStringLiteral(": ") + text;
    if (r.is_user_error)
        r.details.reset();
    if (CoreDef::DEBUG)
        log.error(r.msg, !r.is_user_error);
    else
        log.debug(r.msg, !r.is_user_error);
    return r;
}

QString count_text(int64_t n) { return NumberUtil::count_text(n); }

// The new view state for `names`, carrying the state of `old` by name.
ColViewStatList build_col_view(const QStringList& names, const ColViewStatList& old)
{
    // Takes the first entry of each name; later entries of the same name are ignored. Entries
    // whose column is gone from `names` are never picked up below, so their state is dropped.
    std::map<QString, ColViewStatPtr> by_name;
    for (const ColViewStatPtr& o : old)
        if (o && !by_name.count(o->col_name))
            by_name[o->col_name] = o;

    ColViewStatList out;
    std::vector<int> carried; // frame columns that existed before
    // Indexed by frame position; -1 marks a column that has no earlier view position and is placed
    // in the second pass.
    std::vector<int> old_pos(std::size_t(names.size()), -1);
    for (int i = 0; i < names.size(); ++i) {
        auto rec = std::make_shared<ColViewStat>();
        rec->col_name = names[i];
        auto it = by_name.find(names[i]);
        if (it != by_name.end()) {
            rec->width = it->second->width;
            rec->is_hidden = it->second->is_hidden;
            old_pos[std::size_t(i)] = it->second->view_index;
            carried.push_back(i);
            by_name.erase(it); // a repeated name gets the defaults
        }
        out.push_back(rec);
    }
    // Carried columns keep their relative view order; a new column goes
    // right after its left neighbour in the frame.
    std::stable_sort(carried.begin(), carried.end(),
                     [&](int a, int b) { return old_pos[std::size_t(a)] < old_pos[std::size_t(b)]; });
    // `order` lists frame positions in view order. Example: the old view shows b, a and the frame
    // is now a, x, b. The carried positions sort to 2, 0; x at position 1 goes after position 0,
    // giving 2, 0, 1, so the view reads b, a, x.
    std::vector<int> order = carried;
    for (int i = 0; i < names.size(); ++i) {
        if (old_pos[std::size_t(i)] >= 0)
            continue;
        // Going up through the frame means the left neighbour is already in `order`, either
        // carried or just inserted, so a run of new columns stays in frame order. A new first
        // column has no left neighbour and goes to the front of the view.
        auto left = i == 0 ? order.end() : std::find(order.begin(), order.end(), i - 1);
        order.insert(i == 0 ? order.begin() : (left == order.end() ? order.end() : left + 1), i);
    }
    for (std::size_t v = 0; v < order.size(); ++v)
        out[std::size_t(order[v])]->view_index = int(v);
    return out;
}

bool is_python_keyword(const QString& s)
{
    // All entries are in lower case, also those Python writes with a capital such as None, because
    // get_code_friendly_ws_name() passes a lower-case name.
    static const QSet<QString> kw = {
        "false", "none", "true", "and", "as", "assert", "async", "await", "break", "class", "continue", "def",
        "del", "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is",
        "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    return kw.contains(s);
}

} // namespace

// The result of one read. total_rows describes the source as far as the read counted it and can
// exceed the rows of df when df is a sample. A null df stands for a read that did not take place,
// which _load_ws_file() tests for.
struct WorksheetManager::LoadedData {
    DataFramePtr df;
    int64_t total_rows = 0;
    int64_t total_size_in_bytes = 0;
    SamplingMethod method = SamplingMethod::ALL;
    QString note; // what the read had to say beyond its rows (a file's encoding)
    SqlSourceTypes source_types; // a database load's declared column types
};

// The settings are kept as a copy of the caller's, and may be null. The one activity log made here
// is handed to each worksheet that load() creates, so the log carries on when the worksheet is
// replaced.
WorksheetManager::WorksheetManager(const CloudNodePtr& node, const std::shared_ptr<CloudManager>& cloud_manager,
                                   const SamplingSettingsPtr& sampling_settings)
    : _node(node), _cloud_manager(cloud_manager), _sampling_settings(sampling_settings ? sampling_settings->copy() : nullptr),
      _activity_log(std::make_shared<ActivityLog>())
{
}

QString WorksheetManager::tab_name() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _tab_name;
}

void WorksheetManager::set_tab_name(const QString& tab_name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _tab_name = tab_name;
}

// Returns a handle copied under the lock. A caller goes on with the worksheet it got even if
// set_ws() puts another in its place meanwhile, so a method that needs one consistent worksheet
// should fetch it once.
WorksheetPtr WorksheetManager::ws() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _ws;
}

void WorksheetManager::set_ws(const WorksheetPtr& ws)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _ws = ws;
}

void WorksheetManager::set_agreed_file_steps(const StepList& steps)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _agreed_file_steps = steps;
}

StepList WorksheetManager::agreed_file_steps() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _agreed_file_steps;
}

StepList WorksheetManager::withheld_file_steps() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _withheld_file_steps;
}

void WorksheetManager::set_file_rule(FileRule rule)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _file_rule = std::move(rule);
}

void WorksheetManager::set_node_step_runner(NodeStepRunner runner)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _node_step_runner = std::move(runner);
}

ConnConfPtr WorksheetManager::_file_conf(const ConnConfPtr& conn_conf) const
{
    // The rule is copied out and called without the lock, so it may take its time or use the
    // manager's locking accessors; calling it under the non-recursive mutex would block on those.
    FileRule rule;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        rule = _file_rule;
    }
    // Settings that do not name a file of these three kinds, null ones included, come back as the
    // same handle. _confined_step() relies on that to tell that nothing changed.
    if (!rule || !conn_conf
        || (conn_conf->conn_type() != LVXConn::LOCAL_FILE && conn_conf->conn_type() != LVXConn::NODE_FILE
            && conn_conf->conn_type() != LVXConn::SQLITE))
        return conn_conf;
    return rule(conn_conf);
}

// Gives a copy of the step with the settings the file rule returned, or nothing when the step can
// run as it stands. The given step is not edited, because it is shared with the recorded list.
std::optional<Step> WorksheetManager::_confined_step(const Step& step) const
{
    if (!step.step_params.contains(StepParam::CONN_CONF))
        return std::nullopt;
    const ConnConfPtr conf = step.step_params.value(StepParam::CONN_CONF).to_conn_conf();
    const ConnConfPtr confined = _file_conf(conf);
    // Compares handles, not contents: the same handle means the rule left the settings alone. Two
    // null handles are equal as well, so a step with null settings needs no copy.
    if (confined == conf)
        return std::nullopt;
    Step copy(step);
    copy.step_params.set(StepParam::CONN_CONF, StepValue(confined));
    return copy;
}

WorksheetPtr WorksheetManager::_require_ws() const
{
    // Null until the first load() or set_ws(). Callers with a try block turn this error into a
    // result; the others pass it on to their caller.
    WorksheetPtr w = ws();
    if (!w)
        throw UserError(QStringLiteral("The worksheet holds no data yet"));
    return w;
}

DataFramePtr WorksheetManager::_require_df() const
{
    // An empty frame passes this test; the frame is null after Worksheet::delete_(), for one.
    DataFramePtr df = _require_ws()->df();
    if (!df)
        throw UserError(QStringLiteral("The worksheet holds no data"));
    return df;
}

// --- loading -------------------------------------------------------------------

WorksheetManager::LoadedData
WorksheetManager::_read_source(const ConnConfPtr& named_conn_conf,
                               const std::function<void(const DataFramePtr&)>& on_first_rows) const
{
    // The file rule is applied here, at the point of reading, so loads, load steps and the source
    // of a reopened worksheet file all go through it. It lets null through, which the next test
    // reports.
    const ConnConfPtr conn_conf = _file_conf(named_conn_conf);
    if (!conn_conf)
        throw UserError(QStringLiteral("No data source was given"));
    LoadedData out;
    switch (conn_conf->conn_type()) {
    case LVXConn::IN_MEMORY: {
        const auto* mem = static_cast<const InMemoryConnConf*>(conn_conf.get());
        if (!mem->df)
            throw UserError(QStringLiteral("The in-memory data source holds no data"));
        out.total_rows = mem->df->row_count();
        out.method = conn_conf->sampling().value_or(SamplingMethod::ALL);
        const int64_t n = conn_conf->sample_size.value_or(-1);
        // Sampling needs both a method other than ALL and a size. A method with a missing or
        // negative size gives the whole frame, sharing the source's handle.
        out.df = out.method == SamplingMethod::ALL || n < 0 ? mem->df : mem->df->sample(out.method, n);
        return out;
    }
    case LVXConn::LOCAL_FILE: {
        if (conn_conf->file_path.isEmpty())
            throw UserError(QStringLiteral("No file was given"));
        // The method comes from the connection first, then from the manager's settings, and is ALL
        // when neither names one.
        std::optional<SamplingMethod> method = conn_conf->sampling();
        if (!method && _sampling_settings)
            method = _sampling_settings->sampling();
        out.method = method.value_or(SamplingMethod::ALL);
        // A local file's sample size is the workbench's row count.
        std::optional<int64_t> n = conn_conf->sample_size;
        // A size of 0 or less counts as not given, and the next place is asked. Example:
        // sample_size 0 and sample_size_app 5000 give 5000; if that is missing too, the manager's
        // settings decide.
        if (!n || *n <= 0)
            n = conn_conf->sample_size_app;
        if ((!n || *n <= 0) && _sampling_settings)
            n = _sampling_settings->sample_size_app;
        ReadSpec spec;
        spec.method = out.method;
        // ALL, a missing size and a negative size are all handed to the reader as -1, so a
        // leftover size has no effect on a full read.
        spec.sample_size = out.method == SamplingMethod::ALL || !n || *n < 0 ? -1 : *n;
        // Of the sources read here, just the local file reports its first rows early; the
        // in-memory and the relational branch do not call on_first_rows.
        spec.on_first_rows = on_first_rows;
        ReadResult r = FileReader::read(conn_conf->file_path, spec);
        if (r.op_result.error || !r.df)
            throw UserError(r.op_result.msg.isEmpty() ? QStringLiteral("The file could not be read") : r.op_result.msg);
        out.df = r.df;
        out.total_rows = r.total_rows;
        out.total_size_in_bytes = r.total_size_in_bytes;
        // A successful read can still carry a message. It is kept as the note that load() appends
        // to its own text.
        out.note = r.op_result.msg;
        return out;
    }
    default: break;
    }
    if (RelationalConnConf::is_relational(conn_conf->conn_type())) {
        // Ties the read to this manager for the length of this scope. cancel_database_reads()
        // passes the same pointer to find it, so the owner has to exist before the read starts.
        const RelationalClient::ReadOwner owner(this);
        const RelationalRead r = RelationalClient::read_sampled(static_cast<const RelationalConnConf&>(*conn_conf));
        out.df = r.df;
        out.method = conn_conf->sampling().value_or(SamplingMethod::ALL);
        // When the read did not count the source, the rows received stand in for the total.
        out.total_rows = r.total_rows.value_or(r.df->row_count());
        out.source_types = r.source_types;
        return out;
    }
    throw UserError(QStringLiteral("Reading from %1 needs a cloud node; this is not supported yet")
                        .arg(LVXConnNames::get_name(conn_conf->conn_type())));
}

// Takes no lock on purpose: load() and run_step_list() hold _run_mutex while they read, so waiting
// for it here would put off the cancel until the read had ended.
int WorksheetManager::cancel_database_reads() { return RelationalClient::cancel_reads_of(this); }

WorksheetManager::LoadedData WorksheetManager::_read_on_node(const ConnConfPtr& conn_conf,
                                                            const EngConfPtr& node_eng_conf)
{
    // Example: the node sends 1,000,000 rows without a separate count and _app_sample() keeps
    // 10,000. total_rows is then 1,000,000 and df holds 10,000, which makes load() report both
    // figures.
    std::optional<int64_t> node_rows;
    const DataFramePtr node_df = _load_on_node(conn_conf, node_eng_conf, &node_rows);
    LoadedData out;
    // A Dask cluster sends a sample and counts the whole frame.
    out.total_rows = node_rows.value_or(node_df->row_count());
    // The workbench reads its rows from what the node read.
    out.method = _app_sampling(conn_conf).first;
    out.df = _app_sample(node_df, conn_conf);
    return out;
}

OPResult WorksheetManager::load(const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                                const std::function<void(const DataFramePtr&)>& on_first_rows)
{
    // Held to the end, so a load and a run of steps cannot overlap. _load_ws_file() and
    // _apply_steps() are called with it held and must not take it again, and on_first_rows must
    // not wait for another load() or run_step_list() of this manager.
    std::lock_guard<std::mutex> run_lock(_run_mutex);
    const QString desc = conn_conf ? conn_conf->friendly_long_desc() : QStringLiteral("the data source");
    {
        // Cleared before anything can fail, so steps withheld from an earlier file are not
        // reported for this load.
        std::lock_guard<std::mutex> lock(_mutex);
        _withheld_file_steps.clear();
    }
    try {
        // A worksheet file brings its own steps and log and builds its own worksheet, so the rest
        // of this method does not apply to it. Exceptions it throws are still handled by the catch
        // below.
        if (conn_conf && conn_conf->conn_type() == LVXConn::LOCAL_FILE && WsFile::is_ws_path(conn_conf->file_path))
            return _load_ws_file(_file_conf(conn_conf)->file_path);
        const LoadedData d = _reads_on_node(conn_conf) ? _read_on_node(conn_conf, node_eng_conf)
                                                       : _read_source(conn_conf, on_first_rows);

        // The step records a clone of the settings as they were given, not what the file rule made
        // of them; the rule is asked again at each later read. Cloning keeps later edits by the
        // caller out of the recorded step.
        StepParams params{{StepParam::CONN_CONF, conn_conf->clone()}};
        if (node_eng_conf)
            params.set(StepParam::NODE_ENG_CONF, node_eng_conf->clone());
        auto ws = std::make_shared<Worksheet>(_activity_log);
        // Current and original frame are the same handle, since no step has run on the data.
        // save_ws() compares the two handles to avoid sampling twice.
        ws->publish(d.df, d.df, {std::make_shared<Step>(StepType::LOAD, params)});
        ws->set_source_sql_types(d.source_types);

        SamplingSettingsPtr s = _sampling_settings ? _sampling_settings->copy() : nullptr;
        // Without settings of its own the manager describes this load: the source's total and the
        // rows held. Given settings keep their values, and just the totals they lack are filled
        // in.
        if (!s) {
            s = std::make_shared<SamplingSettings>(d.total_rows, d.df->row_count(), d.df->row_count(),
                                                   d.total_size_in_bytes);
            s->sampling_technique = sampling_method_title(d.method);
            s->initialize();
        } else {
            if (!s->total_rows)
                s->total_rows = d.total_rows;
            if (!s->total_size_in_bytes)
                s->total_size_in_bytes = d.total_size_in_bytes;
        }
        ws->set_sampling_settings(s);
        ws->set_col_view_stat_list(build_col_view(d.df->columns(), {}));
        // The worksheet is put in place once frame, settings and view are complete, so another
        // thread calling ws() does not meet a half-filled one.
        set_ws(ws);

        // A node that keeps more rows than the workbench says both counts.
        const bool sampled_from_node = _reads_on_node(conn_conf) && d.total_rows > d.df->row_count();
        // The counts are filled in first and the description in the last arg() call. A file name
        // may itself contain a mark such as %1, which a later arg() call would replace.
        QString msg = sampled_from_node
                          ? QStringLiteral("Loaded %1 rows and %2 columns from %3 on the cloud node; the workbench "
                                           "holds a sample of %4 of them")
                                .arg(count_text(d.total_rows))
                                .arg(d.df->column_count())
                                .arg(desc, count_text(d.df->row_count()))
                          : QStringLiteral("Loaded %1 rows and %2 columns from %3")
                                .arg(count_text(d.df->row_count()))
                                .arg(d.df->column_count())
                                .arg(desc);
        if (!d.note.isEmpty())
            msg += QStringLiteral(". ") + d.note;
        _activity_log->add(msg);
        return OPResult::make_success(msg);
    } catch (...) {
        OPResult r = failure(QStringLiteral("Could not load %1").arg(desc), conn_conf ? conn_conf->file_path : QString());
        _activity_log->add(r.msg, true);
        // A failed load leaves an earlier worksheet and its data as they were. If there was none,
        // an empty one is set so that ws() is not null afterwards; its holds_data() is false, so
        // save_ws() refuses it.
        if (!ws())
            set_ws(std::make_shared<Worksheet>(_activity_log));
        return r;
    }
}

// Called by load() with _run_mutex held and inside its try block. There are three outcomes: a
// worksheet with the file's own data, one whose data are read from the source with the steps
// re-applied, or one with its steps only.
OPResult WorksheetManager::_load_ws_file(const QString& path)
{
    WsFileData d = WsFile::read(path);
    // Steps that reach beyond the data run only when agreed to, each
    // agreement standing for one step.
    StepList withheld;
    StepList agreed = agreed_file_steps();
    // A file that holds its data does not read its source again: its load
    // needs no agreement.
    if (d.df)
        for (const StepPtr& s : d.step_list)
            if (s && is_load_step(s->step_type))
                agreed.push_back(s);
    // Splits the file's steps: the agreed ones stay in d.step_list and the others land in
    // `withheld`. What follows works on the shortened list.
    d.step_list = WsFile::agreed_steps(d.step_list, agreed, &withheld);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Kept for withheld_file_steps(). Steps passed to set_agreed_file_steps() are taken into
        // account the next time the file is loaded.
        _withheld_file_steps = withheld;
    }
    auto with_withheld = [&withheld](const QString& msg) {
        if (withheld.empty())
            return msg;
        QStringList names;
        for (const StepPtr& s : withheld)
            names << s->get_friendly_name();
        return QStringLiteral("%1; %2 step(s) that write files, run code or query a database were left out, not "
                              "agreed to: %3")
            .arg(msg, QString::number(withheld.size()), names.join(QStringLiteral("; ")));
    };
    // Entries added while the file was being read stay after the file's own.
    std::vector<ActivityLog::Entry> entries = d.activity_log;
    for (const auto& e : _activity_log->entries())
        entries.push_back(e);
    // This replaces the log's content, which is why the current entries were appended to the
    // file's first. The log object itself stays, shared with the worksheets that already use it.
    _activity_log->set_entries(entries);

    // The file's id is kept, so a worksheet is known by the same id after reopening. An empty id
    // gets a new one from the constructor.
    auto ws = std::make_shared<Worksheet>(_activity_log, d.ws_uuid);
    ws->set_export_data_step(d.export_data_step);
    ws->set_build_model_step(d.build_model_step);
    ws->set_sampling_settings(d.sampling_settings ? d.sampling_settings
                                                  : (_sampling_settings ? _sampling_settings->copy() : nullptr));
    // Copied into handles as build_col_view() expects them. They are applied at the end, when the
    // final columns are known, because the match is made by column name.
    ColViewStatList saved_view;
    for (const ColViewStat& c : d.col_view_stat_list)
        saved_view.push_back(std::make_shared<ColViewStat>(c));

    const QString name = QFileInfo(path).fileName();
    OPResult result;
    if (d.df) {
        // No step runs in this case: the saved frame already has them applied. If the file has no
        // separate original frame, the current one takes its place.
        ws->publish(d.df, d.original_df ? d.original_df : d.df, d.step_list);
        result = OPResult::make_success(
            with_withheld(QStringLiteral("Opened worksheet %1 (%2 rows)").arg(name, count_text(d.df->row_count()))));
    } else {
        // No data in the file: read its data source again and re-apply the
        // steps after the load.
        ConnConfPtr source;
        StepList rest;
        // Splits the list at the first load step. Example: load, filter, sort gives the load's
        // connection as `source` and filter, sort as `rest`. Without a load step `rest` stays
        // empty and the steps are not replayed.
        for (const StepPtr& s : d.step_list) {
            if (!source && s && s->step_type == StepType::LOAD)
                source = ConnConfFactory::create_or_get(s->step_params.value(StepParam::CONN_CONF));
            else if (source)
                rest.push_back(s);
        }
        // A load that was left out keeps its place in the steps: it is the
        // worksheet's source, read once agreed to.
        const auto withheld_load = std::find_if(withheld.begin(), withheld.end(),
                                                [](const StepPtr& s) { return s && is_load_step(s->step_type); });
        if (!source && withheld_load != withheld.end())
            d.step_list.insert(d.step_list.begin(), *withheld_load);
        LoadedData src;
        QString why;
        // A source that cannot be read does not fail the opening. The two throws here use the same
        // path as a real read error, so all reasons end up in `why` and src.df stays null.
        try {
            if (!source && withheld_load != withheld.end())
                throw UserError(QStringLiteral("its query of %1 was not agreed to")
                                    .arg((*withheld_load)->step_params.value(StepParam::CONN_CONF).display_text()));
            if (!source)
                throw UserError(QStringLiteral("it records no data source"));
            src = _read_source(source);
        } catch (const std::exception& e) {
            why = QString::fromUtf8(e.what());
        }
        if (!src.df) {
            // The steps are published beside an empty frame, so holds_data() is true as long as
            // there is a step, and the worksheet can be saved again without losing them. The
            // result is a success, but the log line is marked as an error.
            ws->publish(DataFrame::empty(), nullptr, d.step_list);
            ws->set_col_view_stat_list({});
            set_ws(ws);
            const QString msg = with_withheld(QStringLiteral("Opened worksheet %1 with its steps only: it holds no "
                                                             "data and its data source could not be read (%2)")
                                                  .arg(name, why));
            _activity_log->add(msg, true);
            return OPResult::make_success(msg);
        }
        // _apply_steps() appends each step it runs to the list it finds. Publishing just the steps
        // up to the load avoids recording the later ones twice.
        StepList load_only;
        for (const StepPtr& s : d.step_list) {
            load_only.push_back(s);
            if (s && s->step_type == StepType::LOAD)
                break;
        }
        ws->publish(src.df, src.df, load_only);
        ws->set_source_sql_types(src.source_types);
        const std::vector<OPResult> replay = _apply_steps(ws, rest, false);
        for (const OPResult& r : replay)
            if (!r.success) {
                // The frame of the last step that ran, and every step of the
                // file, so that saving the worksheet again loses none.
                ws->publish(ws->df(), ws->original_df(), d.step_list);
                ws->set_col_view_stat_list(build_col_view(ws->df()->columns(), saved_view));
                // The worksheet is set before the error is returned, so ws() gives the state up to
                // the failed step. load() returns this result as it is; the failing step has
                // already been logged by _apply_steps().
                set_ws(ws);
                return OPResult::make_error(
                    QStringLiteral("Could not re-apply the steps of worksheet %1: %2").arg(name, r.msg), r.details);
            }
        result = OPResult::make_success(with_withheld(
            QStringLiteral("Opened worksheet %1, reading its data from %2").arg(name, source->friendly_long_desc())));
    }
    // Built from the final frame, because replayed steps may have added, dropped or renamed
    // columns. Those still present get their saved width, visibility and order back.
    ws->set_col_view_stat_list(build_col_view(ws->df()->columns(), saved_view));
    set_ws(ws);
    _activity_log->add(result.msg);
    return result;
}

// --- steps -----------------------------------------------------------------

std::vector<OPResult> WorksheetManager::run_step_list(const StepList& step_list, bool reset_steps)
{
    // The result list has one entry for each given step, in the same order, also when there is no
    // worksheet to run them on.
    std::lock_guard<std::mutex> run_lock(_run_mutex);
    const WorksheetPtr ws = this->ws();
    if (!ws) {
        std::vector<OPResult> out;
        for (std::size_t i = 0; i < step_list.size(); ++i)
            out.push_back(OPResult::make_error(QStringLiteral("The worksheet holds no data yet")));
        return out;
    }
    return _apply_steps(ws, step_list, reset_steps);
}

// Takes the worksheet's state once, works on local handles and writes it back at the end. Two
// overlapping runs would therefore lose the steps of one, which is why callers hold _run_mutex.
// The column view list is not touched; refresh_col_view_stat() brings it in line with the new
// columns.
std::vector<OPResult> WorksheetManager::_apply_steps(const WorksheetPtr& ws, const StepList& step_list,
                                                     bool reset_steps)
{
    const Worksheet::State start = ws->snapshot();
    SqlSourceTypes source_types = ws->source_sql_types();
    bool reloaded = false;
    DataFramePtr original = start.original_df;
    DataFramePtr frame;
    StepList recorded;
    const StepList& existing = start.step_list;
    if (reset_steps) {
        // A reset run starts from the loaded data and keeps the leading load step. Example: with
        // load, A, B recorded, a reset run of A alone ends with load, A on the original frame. The
        // current frame is used when there is no original.
        frame = original ? original : start.df;
        if (!existing.empty() && existing.front() && is_load_step(existing.front()->step_type))
            recorded.push_back(existing.front());
    } else {
        frame = start.df;
        recorded = existing;
    }

    std::vector<OPResult> results;
    bool stopped = false;
    for (const StepPtr& step : step_list) {
        QString name = QStringLiteral("(empty step)");
        // Asking for the name may throw. That must not end the run, so the placeholder name stays
        // and the step itself is still tried.
        try {
            if (step)
                name = step->get_friendly_name();
        } catch (...) {
        }
        // Later steps expect the result of the failed one, so they are not run but still get a
        // result. Example: of four steps the second fails; the results are success, failure and
        // twice "Not run".
        if (stopped) {
            results.push_back(OPResult::make_error(QStringLiteral("Not run because an earlier step failed: %1").arg(name)));
            continue;
        }
        try {
            if (!step)
                throw UserError(QStringLiteral("An empty step was given"));
            QString msg;
            if (step->step_type == StepType::LOAD) {
                // A load starts the data afresh; later steps follow it.
                const LoadedData d = _read_source(ConnConfFactory::create_or_get(step->step_params.value(StepParam::CONN_CONF)));
                // Both frames now come from this read, and the steps recorded so far, including
                // earlier ones of this run, are replaced by the load. The column types wait in a
                // local variable until the run is published.
                frame = d.df;
                original = d.df;
                source_types = d.source_types;
                reloaded = true;
                recorded = {step};
                msg = QStringLiteral("Loaded %1 rows").arg(count_text(frame->row_count()));
            } else if (step->step_type == StepType::SAVE) {
                // Saves the frame as it stands after the steps before this one, which is not
                // published yet. A save does not change the frame, so it is kept as the export
                // step and not added to the recorded list.
                msg = _run_save_step(*step, frame, source_types);
                ws->set_export_data_step(step);
            } else {
                const std::optional<Step> confined = _confined_step(*step);
                NodeStepRunner node_runner;
                // The runner is copied under the lock and called without it, since a step can take
                // long. When none is set, a node-only step goes to StepExecutor::apply() like the
                // others.
                if (StepExecutor::is_node_only(step->step_type)) {
                    std::lock_guard<std::mutex> lock(_mutex);
                    node_runner = _node_step_runner;
                }
                const StepOutcome out = node_runner ? node_runner(frame, confined ? *confined : *step)
                                                    : StepExecutor::apply(frame, confined ? *confined : *step);
                frame = out.df;
                // The step is recorded as given, not its confined copy, so its file settings stay
                // as the user entered them and the rule is applied anew on a replay.
                recorded.push_back(step);
                msg = out.msg;
            }
            results.push_back(OPResult::make_success(msg));
            // A reset run replays steps the log already lists (an undo, an
            // edited step list): one line below says so instead.
            if (!reset_steps)
                _activity_log->add(QStringLiteral("%1 (%2)").arg(name, msg));
        } catch (...) {
            OPResult r = failure(QStringLiteral("Could not run step '%1'").arg(name));
            // A reset run replaces the steps only once all of them ran.
            if (reset_steps)
                r.msg += QLatin1String(r.msg.endsWith(QLatin1Char('.')) ? " " : ". ")
                         + QStringLiteral("The worksheet keeps its steps and data as they were.");
            _activity_log->add(r.msg, true);
            results.push_back(r);
            stopped = true;
        }
    }
    // `frame` and `recorded` change after a step succeeded, so after a failure they describe the
    // steps that ran. Example: A succeeds and B fails. A normal run publishes the result of A; a
    // reset run publishes nothing and the worksheet keeps its former steps and frames.
    if (!(reset_steps && stopped)) {
        ws->publish(frame, original, recorded);
        if (reloaded)
            ws->set_source_sql_types(source_types);
    }
    if (reset_steps && !stopped && !step_list.empty())
        _activity_log->add(QStringLiteral("Ran %1 step(s) again from the loaded data").arg(step_list.size()));
    return results;
}

QString WorksheetManager::_run_save_step(const Step& step, const DataFramePtr& df, const SqlSourceTypes& source_types)
{
    const ConnConfPtr target = _file_conf(ConnConfFactory::create_or_get(step.step_params.value(StepParam::CONN_CONF)));
    if (!target)
        throw UserError(QStringLiteral("The save step names no destination"));
    if (RelationalConnConf::is_relational(target->conn_type())) {
        const auto& table_conf = static_cast<const RelationalConnConf&>(*target);
        const std::optional<SamplingMethod> method = target->sampling();
        // For a table, the rows are sampled when the method is not ALL and a size of 0 or more is
        // given; otherwise the whole frame is written.
        const bool sampled = method && *method != SamplingMethod::ALL && target->sample_size && *target->sample_size >= 0;
        RelationalClient::write_table(table_conf, *(sampled ? df->sample(*method, *target->sample_size) : df),
                                      table_conf.target_table_name, source_types);
        return QStringLiteral("Saved data to the table %1").arg(table_conf.target_table_name);
    }
    if (target->conn_type() != LVXConn::LOCAL_FILE)
        throw UserError(QStringLiteral("Saving to %1 needs a cloud node; this is not supported yet")
                            .arg(LVXConnNames::get_name(target->conn_type())));
    // For a file, a size of 0 or less is dropped, and _export() then writes all rows.
    const std::optional<int64_t> n = target->sample_size && *target->sample_size > 0 ? target->sample_size : std::nullopt;
    _export(df, target->file_path, target->sampling_method, n);
    return QStringLiteral("Saved data to %1").arg(target->file_path);
}

std::pair<StepList, QString> WorksheetManager::process_dp_commands(const QString& dp_text)
{
    // Parsing does not run or record anything: the steps have an effect once the caller passes
    // them to run_step_list().
    DpCommands::ParseResult parsed = DpCommands::parse(dp_text);
    return {std::move(parsed.steps), parsed.errors_and_warnings};
}

bool WorksheetManager::has_node_only_step(const StepList& step_list) const
{
    return std::any_of(step_list.begin(), step_list.end(),
                       [](const StepPtr& s) { return s && StepExecutor::is_node_only(s->step_type); });
}

StepList WorksheetManager::get_steps_from_dict(const QJsonArray& step_dict_list) const
{
    return Step::from_dict_list(step_dict_list);
}

// Replaces the recorded list without running it, so the frame stays as it is; run_step_list() with
// reset_steps is the way to get both changed together.
void WorksheetManager::update_steps(const StepList& new_step_list) { _require_ws()->set_step_list(new_step_list); }

void WorksheetManager::update_df(const DataFramePtr& df) { _require_ws()->set_df(df); }

// --- view state ------------------------------------------------------------

void WorksheetManager::refresh_col_view_stat()
{
    // Call this after the frame's columns changed. Width, visibility and order carry over by
    // column name, and a null frame gives an empty list.
    const WorksheetPtr ws = _require_ws();
    const DataFramePtr df = ws->df();
    ws->set_col_view_stat_list(build_col_view(df ? df->columns() : QStringList(), ws->col_view_stat_list()));
}

// With the list emptied, the next refresh finds nothing to carry over and gives all columns their
// defaults in frame order.
void WorksheetManager::reset_col_view_stat_list() { _require_ws()->set_col_view_stat_list({}); }

// --- saving and exports ------------------------------------------------------

namespace {

// The step's connection settings without their secrets; the step itself when
// it records none.
StepPtr step_without_secrets(const StepPtr& step)
{
    // The recorded step is shared with the live worksheet, which still needs its secrets to
    // connect, so a changed copy is built instead of editing it. The given handle comes back when
    // no setting had to change.
    if (!step)
        return step;
    bool changed = false;
    StepParams params;
    for (const StepParams::Item& item : step->step_params) {
        if (item.second.kind() == StepValue::Kind::CONN_CONF) {
            const ConnConfPtr conf = item.second.to_conn_conf();
            const ConnConfPtr plain = ConnConf::without_secrets(conf);
            changed = changed || plain != conf;
            params.set(item.first, StepValue(plain));
        } else {
            params.set(item.first, item.second);
        }
    }
    return changed ? std::make_shared<Step>(step->step_type, params) : step;
}

bool step_holds_secrets(const StepPtr& step)
{
    if (!step)
        return false;
    for (const StepParams::Item& item : step->step_params)
        if (item.second.kind() == StepValue::Kind::CONN_CONF && item.second.to_conn_conf() &&
            item.second.to_conn_conf()->has_secrets())
            return true;
    return false;
}

} // namespace

bool WorksheetManager::holds_secrets() const
{
    // Looks at the recorded steps, the export step and the model step, the same three places that
    // save_ws() strips. A further step written to the file would have to be added to both.
    const WorksheetPtr ws = this->ws();
    if (!ws)
        return false;
    for (const StepPtr& step : ws->step_list())
        if (step_holds_secrets(step))
            return true;
    return step_holds_secrets(ws->export_data_step()) || step_holds_secrets(ws->build_model_step());
}

// Without `include_secrets` the secrets are stripped from the copies that go into the file, and
// the worksheet in memory keeps them. Failures come back as a result and are logged, not thrown.
OPResult WorksheetManager::save_ws(const ConnConfPtr& conn_conf, bool include_secrets)
{
    try {
        if (!conn_conf || conn_conf->conn_type() != LVXConn::LOCAL_FILE)
            throw UserError(QStringLiteral("A worksheet can only be saved to a local file"));
        const QString path = conn_conf->file_path;
        if (!WsFile::is_ws_path(path))
            throw UserError(QStringLiteral("A worksheet file name must end in \".ws\": %1").arg(path));
        const WorksheetPtr ws = _require_ws();
        if (!ws->holds_data())
            throw UserError(QStringLiteral("it holds no data because its data source was not loaded"));

        // Which rows of the data go into the file.
        const ConnConfPtr source = ws->load_step_conn_conf();
        // An in-memory source cannot be read again from a file's settings, so its data go into the
        // file even when the caller asked for none.
        const bool in_memory = source && source->conn_type() == LVXConn::IN_MEMORY;
        std::optional<SamplingMethod> method = conn_conf->sampling();
        const std::optional<int64_t> n = conn_conf->sample_size;
        // Data are included when a sampling method is given and the size is not 0. Otherwise the
        // file holds its steps alone, and opening it reads the source again.
        bool include = method && !(n && *n == 0);
        if (!include && in_memory) {
            include = true;
            method = SamplingMethod::ALL;
        }
        // -1 stands for all rows. Example: a method other than ALL with size 100 gives 100, and
        // pick() samples each frame to that size; ALL gives -1 whatever the size.
        const int64_t rows = !include || *method == SamplingMethod::ALL || !n || *n < 0 ? -1 : *n;
        auto pick = [&](const DataFramePtr& df) -> DataFramePtr {
            if (!include || !df)
                return nullptr;
            return rows < 0 ? df : df->sample(*method, rows);
        };

        // One snapshot, so the frame written matches the steps written even if a run publishes a
        // new state meanwhile.
        const Worksheet::State state = ws->snapshot();
        WsFileData data;
        data.ws_uuid = ws->ws_uuid();
        data.tab_name = tab_name();
        data.step_list = state.step_list;
        data.export_data_step = ws->export_data_step();
        data.build_model_step = ws->build_model_step();
        if (!include_secrets) {
            // data.step_list is a list of its own, so putting other handles into it leaves the
            // worksheet's list unchanged.
            for (StepPtr& step : data.step_list)
                step = step_without_secrets(step);
            data.export_data_step = step_without_secrets(data.export_data_step);
            data.build_model_step = step_without_secrets(data.build_model_step);
        }
        for (const ColViewStatPtr& c : ws->col_view_stat_list())
            if (c)
                data.col_view_stat_list.push_back(*c);
        data.sampling_settings = ws->sampling_settings();
        const QString msg = QStringLiteral("Saved worksheet to %1").arg(path);
        // The entry goes into the file too.
        data.activity_log = _activity_log->entries();
        data.activity_log.push_back({QDateTime::currentDateTimeUtc(), false, msg});
        data.df = pick(state.df);
        // When no step changed the data, both frames are one handle. Reusing the picked frame
        // samples it once and keeps the two equal in the file as well.
        data.original_df = state.original_df == state.df ? data.df : pick(state.original_df);
        WsFile::write(path, data);
        // The live log gets the "Saved" entry after the write returned. If the write throws, the
        // log shows the failure instead.
        _activity_log->set_entries(data.activity_log);
        return OPResult::make_success(msg);
    } catch (...) {
        OPResult r = failure(QStringLiteral("Could not save the worksheet"));
        _activity_log->add(r.msg, true);
        return r;
    }
}

void WorksheetManager::_export(const DataFramePtr& df_in, const QString& path, const QString& sampling_method,
                               std::optional<int64_t> sample_size)
{
    if (path.isEmpty())
        throw UserError(QStringLiteral("No file name was given for the export"));
    // A blank method means ALL. A name that cannot be parsed is refused before anything is
    // written, so `method` has a value from here on.
    std::optional<SamplingMethod> method = SamplingMethod::ALL;
    if (!sampling_method.trimmed().isEmpty()) {
        method = parse_sampling_method(sampling_method);
        if (!method)
            throw UserError(QStringLiteral("Unknown sampling method '%1'").arg(sampling_method));
    }
    DataFramePtr df = df_in;
    if (*method != SamplingMethod::ALL && sample_size && *sample_size >= 0)
        df = df->sample(*method, *sample_size);

    // The file type is decided by the extension in lower case, so REPORT.CSV is written as .csv.
    // Any other extension is an error.
    const QString ext = FilePathUtil::get_extension(path).toLower();
    OPResult r;
    if (ext == QLatin1String(".xlsx"))
        r = XlsxWriter::write(df, path);
    else if (ext == QLatin1String(".csv") || ext == QLatin1String(".json") || ext == QLatin1String(".parquet"))
        r = FileWriter::write(df, path);
    else
        throw UserError(QStringLiteral("Exporting to file type not implemented: %1").arg(path));
    if (!r.success)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    // `df` is the sampled frame by now, so the count is of the rows written, not of those in the
    // worksheet.
    _activity_log->add(QStringLiteral("Exported %1 rows to %2").arg(count_text(df->row_count()), path));
}

void WorksheetManager::export_to_csv(const QString& path, const std::function<bool(int64_t)>& progress)
{
    // Writes the whole current frame with a comma as separator; sampling is not offered on this
    // path. `progress` is handed to the writer unchanged.
    const OPResult r = FileWriter::write_csv(_require_df(), path, QLatin1Char(','), progress);
    if (!r.success)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    _activity_log->add(QStringLiteral("Exported data to %1").arg(path));
}

void WorksheetManager::export_to_json(const QString& path)
{
    const OPResult r = FileWriter::write_json(_require_df(), path);
    if (!r.success)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    _activity_log->add(QStringLiteral("Exported data to %1").arg(path));
}

void WorksheetManager::export_to_parquet(const QString& path)
{
    const OPResult r = FileWriter::write_parquet(_require_df(), path);
    if (!r.success)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    _activity_log->add(QStringLiteral("Exported data to %1").arg(path));
}

OPResult WorksheetManager::export_to_xl(const QString& export_file_path, const QString& sampling_method,
                                        int64_t sample_size)
{
    const DataFramePtr df = _require_df();
    std::optional<SamplingMethod> method = SamplingMethod::ALL;
    if (!sampling_method.trimmed().isEmpty()) {
        method = parse_sampling_method(sampling_method);
        if (!method)
            throw UserError(QStringLiteral("Unknown sampling method '%1'").arg(sampling_method));
    }
    // A negative size means all rows, also when a sampling method is named.
    const DataFramePtr rows = *method == SamplingMethod::ALL || sample_size < 0
                                  ? df
                                  : df->sample(*method, sample_size);
    const WorksheetPtr ws = _require_ws();
    // The worksheet id and the number of steps go along with the rows. import_from_xl() gives the
    // same two values to the reader, so they have to be taken the same way on both sides.
    const OPResult r = xl_prep::write(rows, export_file_path, ws->ws_uuid(), int(ws->step_list().size()));
    if (!r.success)
        throw UserError(r.msg);
    _activity_log->add(r.msg);
    return r;
}

std::tuple<QString, QString, OPResult> WorksheetManager::import_from_xl(const QString& import_file_path,
                                                                        const QHash<QString, QString>& answers,
                                                                        std::vector<xl_prep::Question>* questions,
                                                                        std::vector<xl_prep::SpreadChange>* spread_changes)
{
    // Returns the workbook's changes as command text and does not run them; the caller can pass
    // the text through process_dp_commands() and run the steps.
    try {
        const WorksheetPtr ws = _require_ws();
        const xl_prep::Detected d =
            xl_prep::read(import_file_path, ws->ws_uuid(), int(ws->step_list().size()), answers);
        // Open questions stop the import. A caller that passed `questions` gets a success with
        // empty text and calls again with `answers`; one that did not gets an error, as it has no
        // way to answer.
        if (!d.questions.empty()) {
            if (questions) {
                *questions = d.questions;
                return {QString(), QString(),
                        OPResult::make_success(QStringLiteral("Some columns of %1 need a choice").arg(import_file_path))};
            }
            return {QString(), QString(),
                    OPResult::make_error(QStringLiteral("Could not import from %1: it is not certain which new "
                                                        "columns are renamed ones")
                                             .arg(import_file_path))};
        }
        QString dp = DpCommands::to_text(d.steps);
        // With no steps the text is a comment line, so an import that found nothing differs from
        // one that has questions or failed, where the text is empty.
        if (dp.trimmed().isEmpty())
            dp = QStringLiteral("# No changes were found in the workbook\n");
        const OPResult r = OPResult::make_success(
            QStringLiteral("Read %1 step(s) from %2").arg(d.steps.size()).arg(import_file_path));
        _activity_log->add(r.msg);
        if (spread_changes)
            *spread_changes = d.spread_changes;
        return {dp, d.warnings, r};
    } catch (...) {
        OPResult r = failure(QStringLiteral("Could not import from %1").arg(import_file_path));
        _activity_log->add(r.msg, true);
        return {QString(), QString(), r};
    }
}

// --- column facts --------------------------------------------------------------

std::vector<CellValue> WorksheetManager::get_unique_values(const QString& col_name, int64_t rows_to_return)
{
    const DataFramePtr df = _require_df();
    const int c = df->column_index(col_name);
    if (c < 0)
        throw UserError(QStringLiteral("Column '%1' not found").arg(col_name));
    std::vector<CellValue> out;
    // The column is checked first, so an unknown name is reported even when no rows are asked for.
    if (rows_to_return <= 0)
        return out;
    // min(rowid) orders the values by first appearance. Example: b, a, b, c with a limit of 2
    // gives b, a. Both texts go into one arg() call below, so a column name containing %2 is not
    // taken for a place to fill.
    const QString x = df->column_sql(c);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(QStringLiteral("SELECT v FROM (SELECT %1 AS v, min(rowid) AS first FROM %2 GROUP BY %1) "
                                                   "ORDER BY first LIMIT $1")
                                        .arg(x, df->table_sql()),
                                    &q, {rows_to_return});
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    for (int64_t i = 0; i < q.row_count(); ++i)
        out.push_back(q.value(0, i));
    return out;
}

int64_t WorksheetManager::get_unique_values_count(const QString& col_name)
{
    const DataFramePtr df = _require_df();
    const int c = df->column_index(col_name);
    if (c < 0)
        throw UserError(QStringLiteral("Column '%1' not found").arg(col_name));
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    // SQL's count(DISTINCT) leaves NULL out, while the GROUP BY in get_unique_values() gives NULL
    // a group of its own. For a, NULL, a, b the count is 2 and the list has 3 entries.
    const OPResult r = con->execute(
        QStringLiteral("SELECT count(DISTINCT %1) FROM %2").arg(df->column_sql(c), df->table_sql()), &q);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    return std::get<int64_t>(q.value(0, 0));
}

ColStatsPtr WorksheetManager::get_col_stats(const QString& col_name)
{
    const DataFramePtr df = _require_df();
    const int c = df->column_index(col_name);
    if (c < 0)
        throw UserError(QStringLiteral("Column '%1' not found").arg(col_name));
    // Null means there is nothing to show, here for a column that is not numeric and below for one
    // without values; an unknown column is an error instead.
    if (!dtype::is_numeric(df->dtype(c)))
        return nullptr;
    // On Dask the workbench holds a sample of the frame, so figures computed here would describe
    // the sample; the node computes them over its own frame.
    if (_frame_on_dask())
        return NodeWorksheet::col_stats(*api_manager(), webs_client(), col_name);

    auto stats = std::make_shared<ColStats>();
    stats->col_name = col_name;
    // describe() of the single column gives the names of the figures in column 0 and their values
    // in column 1. A value that is not a double is stored as NaN.
    const DataFramePtr d = df->select_columns(std::vector<int>{c})->describe();
    for (int64_t r = 0; r < d->row_count(); ++r) {
        const CellValue v = d->value(r, 1);
        const double* x = std::get_if<double>(&v);
        stats->stats.insert(d->cell_text(r, 0), x ? *x : std::nan(""));
    }
    // Tested before the minimum and maximum are used, as an empty column has neither. A missing
    // "count" reads as 0 and ends here too.
    if (stats->stats.value(QStringLiteral("count")) <= 0)
        return nullptr;
    if (dtype::is_integer(df->dtype(c))) {
        // describe()'s figures are floats; the bounds shown are the values.
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        const QString x = df->sql_columns().column_sql(c);
        // The sum is taken in 128 bits because 64 may not hold it: two values of
        // 9000000000000000000 already exceed the largest signed 64-bit integer. It is returned as
        // text so that no digit is lost on the way.
        const OPResult r = con->execute(
            QStringLiteral("SELECT min(%1), max(%1), CAST(sum(CAST(%1 AS HUGEINT)) AS VARCHAR) FROM %2")
                .arg(x, df->any_order_sql()),
            &q);
        if (r.error)
            throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
        // Signed and unsigned results arrive as different types. Anything else gives an invalid
        // QVariant, which marks that no exact figure is known.
        auto exact = [&q](int col) -> QVariant {
            const duck::Value v = q.value(col, 0);
            if (const int64_t* i = std::get_if<int64_t>(&v))
                return QVariant(qlonglong(*i));
            if (const uint64_t* u = std::get_if<uint64_t>(&v))
                return QVariant(qulonglong(*u));
            return {};
        };
        stats->min_value = exact(0);
        stats->max_value = exact(1);
        const duck::Value sum = q.value(2, 0);
        if (const QString* digits = std::get_if<QString>(&sum))
            stats->exact_sum = *digits;
        // Quartiles on a row, where their floats skip integers.
        if (figure_is_rounded(stats->stats.value(QStringLiteral("min")))
            || figure_is_rounded(stats->stats.value(QStringLiteral("max")))) {
            // Above 9007199254740992 a double can no longer hold each integer; 9007199254740993,
            // for one, is rounded. The exact figures are fetched just when a bound is that large,
            // and quartiles that are not integers are left out of exact_quartiles.
            const QMap<QString, CellValue> on_rows =
                exact_figures(*df, c, int64_t(stats->stats.value(QStringLiteral("count"))));
            for (const char* quartile : {"25%", "50%", "75%"}) {
                const CellValue v = on_rows.value(QLatin1String(quartile));
                if (const int64_t* i = std::get_if<int64_t>(&v))
                    stats->exact_quartiles.insert(QLatin1String(quartile), QVariant(qlonglong(*i)));
                else if (const uint64_t* u = std::get_if<uint64_t>(&v))
                    stats->exact_quartiles.insert(QLatin1String(quartile), QVariant(qulonglong(*u)));
            }
        }
    }

    // The histogram spans the minimum and maximum found by describe(). When there is none to draw,
    // none_reason is passed on to say why.
    ColumnHistogram h = ColumnHistogram::of(*df, c, stats->stats.value(QStringLiteral("min")),
                                            stats->stats.value(QStringLiteral("max")));
    stats->hist_values = std::move(h.counts);
    stats->bin_edges = std::move(h.edges);
    stats->no_histogram = std::move(h.none_reason);
    return stats;
}

// --- names and log -------------------------------------------------------------

QString WorksheetManager::get_code_friendly_ws_name() const
{
    // Example: "2024 Sales (EU)!" becomes 2024_sales_eu and, as it starts with a digit,
    // ws_2024_sales_eu.
    QString out;
    bool pending_sep = false;
    for (const QChar ch : tab_name().toLower()) {
        const ushort u = ch.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        if (!keep) {
            // A separator is just noted here and written when another kept character follows. Runs
            // of spaces or signs thus give one underscore, and none appears at the start or the
            // end. Letters outside a to z count as separators too.
            pending_sep = !out.isEmpty();
            continue;
        }
        if (pending_sep)
            out += QLatin1Char('_');
        pending_sep = false;
        out += ch;
    }
    // A tab name without a single kept character, or an empty one, still has to give a usable
    // identifier.
    if (out.isEmpty())
        return QStringLiteral("worksheet");
    // The prefix is needed because a Python name can neither start with a digit nor be a keyword:
    // a tab called Class gives ws_class.
    if (out.front().isDigit() || is_python_keyword(out))
        out.prepend(QStringLiteral("ws_"));
    return out;
}

void WorksheetManager::add_log(const QString& text) { _activity_log->add(text, false); }

void WorksheetManager::add_log_err(const QString& text) { _activity_log->add(text, true); }

} // namespace lumivorexcore
