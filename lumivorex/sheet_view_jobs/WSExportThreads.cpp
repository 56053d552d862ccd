/*
 * Exports a worksheet's data and words the note on how much of its source a worksheet holds. The
 * export job checks the target first: a local file is written here from the frame in memory, or
 * through the node when the data is there, and other targets go through the node. Row counts are
 * kept in the thread's members as the export goes on, and the progress callback also carries a
 * stop request to the CSV writers.
 */
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

using namespace lumivorexcore;

namespace {

// A null configuration counts as not local.
bool is_local_file(const ConnConfPtr& conf)
{
    return conf && conf->conn_type() == LVXConn::LOCAL_FILE;
}

// Turns a failed write into an exception, so the log entry and the row count after it are reached
// only when the file was written.
void throw_unless_written(const OPResult& r)
{
    if (!r.success)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
}

} // namespace

// Gives an empty text when there is nothing to tell: no worksheet, an unknown total, a full read,
// or at least as many rows held as the source is estimated to have. held_rows, when given,
// replaces the row count of the loaded frame.
QString worksheet_sample_note(const WorksheetPtr& ws, bool on_node, bool brief, std::optional<int64_t> held_rows)
{
    if (!ws)
        return QString();
    const DataFramePtr loaded = ws->original_df();
    const SamplingSettingsPtr sampling = ws->sampling_settings();
    if (!loaded || !sampling || !sampling->total_rows)
        return QString();
    // Read with "All", the worksheet holds every row, whatever the estimate.
    const ConnConfPtr source = ws->load_step_conn_conf();
    // The sampling of the load step's own source goes first; the worksheet's settings count only
    // when the source names none.
    std::optional<SamplingMethod> method = source ? source->sampling() : std::nullopt;
    if (!method)
        method = sampling->sampling();
    if (method == SamplingMethod::ALL)
        return QString();
    // With 1000 loaded rows and an estimate of 50000 the note is given; with held_rows at 50000 it
    // is not, although the frame still has 1000.
    const int64_t rows = held_rows.value_or(loaded->row_count());
    if (rows >= *sampling->total_rows)
        return QString();
    const QString held = NumberUtil::count_text(rows);
    const QString total = NumberUtil::count_text(*sampling->total_rows);
    // Applying the steps to other data runs on a node; without one, the way
    // to every row is loading the source whole.
    if (brief)
        return on_node ? QStringLiteral("A sample: %1 of ~%2 rows (Apply Steps to Other Data for all)")
                             .arg(held, total)
                       : QStringLiteral("A sample: %1 of ~%2 rows (load with sampling All for all)")
                             .arg(held, total);
    if (on_node)
        return QStringLiteral("The worksheet holds a sample: %1 of the source's estimated %2 rows. To get the whole "
                              "data with the steps applied, apply the steps to the source (Apply Steps to Other "
                              "Data).")
            .arg(held, total);
    return QStringLiteral("The worksheet holds a sample: %1 of the source's estimated %2 rows. To get every row, load "
                          "the source again with the sampling set to All.")
        .arg(held, total);
}

ExportDataThread::ExportDataThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                   ConnConfPtr output_conn_conf_, ConnConfPtr input_conn_conf_,
                                   EngConfPtr node_eng_conf_, std::optional<StepList> step_list_,
                                   std::function<void()> on_finished, const QString& success_msg_,
                                   const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      output_conn_conf(std::move(output_conn_conf_)), input_conn_conf(std::move(input_conn_conf_)),
      node_eng_conf(std::move(node_eng_conf_)), step_list(std::move(step_list_))
{
}

// Checks the request before anything is written. A local target with an input source is refused
// whatever the input is, only with different messages, so _export_local_file always deals with the
// worksheet's own data.
void ExportDataThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet to export"));
    if (!output_conn_conf)
        throw UserError(QStringLiteral("Please select destination to save"));
    if (is_local_file(output_conn_conf)) {
        if (input_conn_conf) {
            if (!is_local_file(input_conn_conf))
                throw UserError(QStringLiteral("If output is local file for apply steps, input must be local file too"));
            throw UserError(QStringLiteral("Applying steps to another data source and saving the result to a local "
                                           "file is not supported"));
        }
        _export_local_file();
        return;
    }
    _export_through_node();
}

void ExportDataThread::_export_local_file()
{
    const QString path = output_conn_conf->file_path;
    // Lower case is used only to recognise the ending: Report.CSV is written as CSV under the name
    // the user gave.
    const QString lower = path.toLower();
    enum class Kind { CSV, XLSX, JSON, PARQUET };
    Kind kind;
    if (lower.endsWith(QLatin1String(".csv")))
        kind = Kind::CSV;
    else if (lower.endsWith(QLatin1String(".xlsx")))
        kind = Kind::XLSX;
    else if (lower.endsWith(QLatin1String(".json")))
        kind = Kind::JSON;
    else if (lower.endsWith(QLatin1String(".parquet")))
        kind = Kind::PARQUET;
    else
        throw UserError(QStringLiteral("Exporting to file type not implemented: ") + path);

    // The rows chosen in the save dialog: a technique other than "All" with
    // a size picks that many rows; otherwise every row is written.
    std::optional<SamplingMethod> method = SamplingMethod::ALL;
    // A blank method means every row. A name that is not recognised is an error, so it does not
    // quietly turn into a full export.
    if (!output_conn_conf->sampling_method.trimmed().isEmpty()) {
        method = output_conn_conf->sampling();
        if (!method)
            throw UserError(QStringLiteral("Unknown sampling method '%1'").arg(output_conn_conf->sampling_method));
    }
    const std::optional<int64_t> size = output_conn_conf->sample_size;
    // A size of 0 counts as a choice and asks for a sample of no rows, while a missing or negative
    // size writes them all.
    const bool sampled = *method != SamplingMethod::ALL && size && *size >= 0;
    // The grid of a worksheet on a node holds a sample of the node's rows:
    // the node writes the file.
    if (wsm->data_on_node()) {
        // The node path is taken before the local frame is looked at, so an export of node data
        // does not depend on what the grid holds.
        _export_node_data_to_local_file(kind == Kind::XLSX);
        return;
    }
    const WorksheetPtr ws = wsm->ws();
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        throw UserError(QStringLiteral("The worksheet has no data to export"));
    // A workbook holds the data alone; the Excel preparation workbook (with
    // its hidden reference sheets) is written by Excel Prep only.
    const auto progress = [this](int64_t rows) {
        // Called by the CSV writers with the rows done so far; returning false passes on that the
        // job was asked to stop.
        rows_done = rows;
        return !isInterruptionRequested();
    };
    // Whole CSV and JSON exports go through the worksheet manager. Workbooks, Parquet files and
    // all samples go through the file writers below.
    if (!sampled && (kind == Kind::CSV || kind == Kind::JSON)) {
        // Set before writing, so that rows_done has a total to be measured against from the first
        // call.
        rows_total = df->row_count();
        if (kind == Kind::CSV)
            wsm->export_to_csv(path, progress);
        else
            wsm->export_to_json(path);
        rows_written = df->row_count();
        return;
    }
    // Without sampling this is the worksheet's own frame, so the two counts in the log line are
    // equal.
    const DataFramePtr rows = sampled ? df->sample(*method, *size) : df;
    rows_total = rows->row_count();
    throw_unless_written(kind == Kind::CSV    ? FileWriter::write_csv(rows, path, QLatin1Char(','), progress)
                         : kind == Kind::JSON ? FileWriter::write_json(rows, path)
                         : kind == Kind::XLSX ? XlsxWriter::write(rows, path)
                                              : FileWriter::write_parquet(rows, path));
    wsm->add_log(QStringLiteral("Exported %1 of %2 rows (%3) to %4")
                     .arg(rows->row_count())
                     .arg(df->row_count())
                     .arg(sampling_method_title(*method), path));
    // Set last: a write that threw leaves the count untouched.
    rows_written = rows->row_count();
}
