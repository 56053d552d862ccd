/*
 * Does the blocking work behind the worksheet tab's jobs: loading data, running steps, computing
 * column and frame statistics, building a quick pivot, and writing or reading a workbook. The
 * _run() bodies that touch data go through the shared worksheet manager and store their outcome in
 * fields of the job. The statistics and pivot jobs first take a frame handle through
 * require_frame(), which turns a missing manager, worksheet or frame into one exception.
 * StepThread and ColStatsThread handle exceptions from their main work themselves, while the other
 * jobs let theirs leave _run().
 */
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/NumberFormatUtil.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/ExactFigures.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QHash>
#include <QtGlobal>

#include <algorithm>

using namespace lumivorexcore;

namespace {

// Sleeps `msec` in short slices; false when the thread was asked to stop.
bool interruptible_sleep(QThread* thread, int64_t msec)
{
    // Bounds how long a stop request can go unnoticed: at most about one slice.
    constexpr int64_t SLICE_MSEC = 50;
    for (int64_t slept = 0; slept < msec; slept += SLICE_MSEC) {
        if (thread->isInterruptionRequested())
            return false;
        // The last slice is cut to what is left, so 120 ms is slept as 50, 50 and 20.
        QThread::msleep(static_cast<unsigned long>(std::min(SLICE_MSEC, msec - slept)));
    }
    // Catches a request made during the last slice. With `msec` at zero or below the loop is
    // skipped and this check alone decides.
    return !thread->isInterruptionRequested();
}

// Never returns null, so callers use the result unchecked. The shared handle also keeps the frame
// alive for the caller if the worksheet moves on to another one meanwhile.
DataFramePtr require_frame(const WorksheetManagerPtr& wsm)
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        throw LVXException(QStringLiteral("The worksheet has no data"));
    return df;
}

// `described` (describe() of `df`) with each integer column whose values
// reach past 2^53 as text: its figures as the column holds them where they
// can be had (least, greatest, quartiles on a row), else the digits their
// floats hold, marked as rounded.
DataFramePtr with_exact_figures(const DataFrame& df, const DataFramePtr& described)
{
    const NumberFormatUtil format;
    QStringList dtypes = described->dtypes();
    // A working copy of all cells. Only columns that need it are changed, and `described` itself
    // stays untouched.
    std::vector<std::vector<CellValue>> rows(std::size_t(described->row_count()));
    QHash<QString, int64_t> row_of;
    for (int64_t r = 0; r < described->row_count(); ++r) {
        // Column 0 holds the row labels ("count", "min", ...), which is why the column loop
        // further down starts at 1.
        row_of.insert(described->cell_text(r, 0), r);
        for (int c = 0; c < described->column_count(); ++c)
            rows[std::size_t(r)].push_back(described->value(r, c));
    }
    // Reads one statistic by its row label. A missing row or a cell that is not a double counts as
    // 0, so callers need no separate check.
    const auto figure = [&](const char* label, int c) {
        const auto r = row_of.constFind(QLatin1String(label));
        const CellValue v = r == row_of.constEnd() ? CellValue() : described->value(*r, c);
        const double* x = std::get_if<double>(&v);
        return x ? *x : 0.0;
    };
    bool changed = false;
    for (int c = 1; c < described->column_count(); ++c) {
        const int col = df.column_index(described->column_name(c));
        // A column of `described` that `df` does not have is skipped. Both ends are tested because
        // a large negative value loses digits just as a large positive one does: 9007199254740993
        // (2^53 + 1) becomes 9007199254740992 as a double.
        if (col < 0 || !dtype::is_integer(df.dtype(col)) ||
            !(figure_is_rounded(figure("min", c)) || figure_is_rounded(figure("max", c))))
            continue;
        const QMap<QString, CellValue> exact = exact_figures(df, col, int64_t(figure("count", c)));
        for (int64_t r = 0; r < described->row_count(); ++r) {
            CellValue& cell = rows[std::size_t(r)][std::size_t(c)];
            const QString label = described->cell_text(r, 0);
            // An exact figure wins over the float. Of the remaining cells only doubles are turned
            // into text, and "count" is formatted without the rounded mark because it is a number
            // of rows, not a value from the column.
            if (exact.contains(label))
                cell = cell_text(exact.value(label));
            else if (const double* x = std::get_if<double>(&cell))
                cell = label == QLatin1String("count") ? format.format_number(*x) : format.format_figure(*x, true);
        }
        // The figures are now text, so the declared type has to change with them before the frame
        // is rebuilt.
        dtypes[c] = dtype::OBJECT;
        changed = true;
    }
    // With nothing to correct, the caller gets the same handle back and no frame is built.
    return changed ? DataFrame::from_rows(described->columns(), dtypes, rows) : described;
}

// Python's repr() of a text.
QString py_repr(const QString& text)
{
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's". With both kinds present the single quote stays the delimiter and is escaped inside.
    const QChar quote = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"')) ? QLatin1Char('"')
                                                                                              : QLatin1Char('\'');
    QString out(quote);
    // Newline, return and tab get their short escapes. Other characters below 0x20, and 0x7f,
    // become two padded hex digits, so character 1 is written \x01.
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == quote)
            out += QStringLiteral("\\") + c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + quote;
}

} // namespace

// --- LoaderThread -----------------------------------------------------------

LoaderThread::LoaderThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_, ConnConfPtr conn_conf_,
                           EngConfPtr node_eng_conf_, DataFramePtr instant_df_, std::function<void()> on_finished,
                           const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      conn_conf(std::move(conn_conf_)), node_eng_conf(std::move(node_eng_conf_)), instant_df(std::move(instant_df_))
{
    // Tests the members, not the parameters, since those have been moved from by now.
    Q_ASSERT(conn_conf || instant_df);
}

void LoaderThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet to load into"));
    // A connection wins when both sources were given; instant_df is then ignored.
    ConnConfPtr source = conn_conf;
    if (!source && instant_df)
        source = std::make_shared<InMemoryConnConf>(instant_df);
    // Stays empty when nobody asked for the first rows, and load() then receives an empty
    // callback.
    std::function<void(const DataFramePtr&)> hand_over;
    if (on_first_rows)
        hand_over = [this](const DataFramePtr& df) {
            // hand_over is called in the load's thread, but this object belongs to the thread that
            // created it, so the queued call runs there. Capturing `df` by value keeps the frame
            // alive until delivery, and Qt drops the call if the job is destroyed first.
            QMetaObject::invokeMethod(
                this,
                [this, df]() {
                    if (on_first_rows)
                        on_first_rows(df);
                },
                Qt::QueuedConnection);
            if (hold_after_first_rows)
                hold_after_first_rows();
        };
    // Has to be created before load() and last until it returns, so that the whole load runs
    // inside the scope cancel() acts on.
    const FrameStore::Cancellable::Scope cancellable(_cancellable);
    op_result = wsm->load(source, node_eng_conf, hand_over);
}

// Uses only the shared _cancellable, whose pointer is const and set at construction, so another
// thread can read it without a lock.
void LoaderThread::cancel() { _cancellable->cancel(); }

std::function<void()> LoaderThread::hold_after_first_rows;

// --- BusyNotificationThread -------------------------------------------------

void BusyNotificationThread::_run()
{
    // The cast comes before the multiplication, so the product is computed in 64 bits. The return
    // value is ignored: an interrupted wait ends _run() normally, just like a full one.
    interruptible_sleep(this, int64_t(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC) * 1000);
}

// --- StepThread -------------------------------------------------------------

StepThread::StepThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_, const StepList& step_list_,
                       bool reset_steps_, std::function<void()> on_finished, const QString& success_msg_,
                       const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      step_list(step_list_), reset_steps(reset_steps_)
{
}

std::function<void()> StepThread::hold_before_run;

void StepThread::_run()
{
    // Runs outside the try block, so an exception from the hook is not turned into a step failure.
    if (hold_before_run)
        hold_before_run();
    try {
        // Thrown inside the try block so that a missing manager also ends up as an entry in
        // op_result_list.
        if (!wsm)
            throw LVXException(QStringLiteral("No worksheet to run the steps on"));
        op_result_list = wsm->run_step_list(step_list, reset_steps);
    } catch (...) {
        // When run_step_list() throws, the assignment never happens and a fresh job still has no
        // list. A list that already exists is kept and the failure goes at its end.
        if (!op_result_list)
            op_result_list.emplace();
        // Takes no exception argument, so it has to be called inside the handler, while the
        // exception is still current.
        op_result_list->push_back(OPResult::from_exception(QStringLiteral("Could not run step")));
    }
}

// --- ColStatsThread ---------------------------------------------------------

ColStatsThread::ColStatsThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                               const QString& col_name_, std::function<void()> on_finished,
                               const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      col_name(col_name_)
{
}

void ColStatsThread::_run()
{
    try {
        // Holding `before` through the computation keeps its address from being reused, so
        // comparing the two handles reliably shows whether the frame was replaced.
        const DataFramePtr before = require_frame(wsm);
        ColStatsPtr stats = wsm->get_col_stats(col_name);
        const DataFramePtr after = require_frame(wsm);
        // A step published a new frame meanwhile: the figures may describe
        // either frame, so they are dropped.
        if (before != after || (stats && stats->col_name != col_name))
            return;
        // Set together with col_stats, after the comparison; a dropped result sets neither.
        frame = before;
        col_stats = std::move(stats);
    } catch (...) {
        if (CoreDef::DEBUG)
            log_manager_glbl().get_logger().debug(QStringLiteral("Could not create col stats"), true);
    }
}

bool ColStatsThread::is_current_for(const DataFramePtr& current_df, const QString& selected_col_name) const
{
    if (!col_stats || !current_df || selected_col_name != col_name)
        return false;
    // Locking gives null once the described frame is gone, so a newer frame that happens to sit at
    // the same address cannot pass for it.
    const DataFramePtr described = frame.lock();
    return described && described == current_df;
}

// --- QuickStatThread --------------------------------------------------------

QuickStatThread::QuickStatThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                 std::function<void()> on_finished, const QString& success_msg_,
                                 const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_))
{
}

void QuickStatThread::_run()
{
    const DataFramePtr df = require_frame(wsm);
    // Both calls work on the one handle taken above, so the exact figures come from the same frame
    // as the description even if the worksheet changes meanwhile.
    quick_stat_df = with_exact_figures(*df, df->describe());
}

// --- QuickPivotThread -------------------------------------------------------

QuickPivotThread::QuickPivotThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                   const QString& value_column_, const QStringList& arr_index_col_name_,
                                   const std::optional<QString>& column_name_, const QString& summary_method_,
                                   std::function<void()> on_finished, const QString& success_msg_,
                                   const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      value_column(value_column_), arr_index_col_name(arr_index_col_name_), column_name(column_name_),
      summary_method(summary_method_)
{
}

void QuickPivotThread::_run()
{
    // No prefix here begins another one, so the order of the entries does not affect the match.
    // "Maximum" is lower-cased and matches "max"; a text that matches nothing ends in the
    // UserError before any pivot is computed.
    static const std::vector<std::pair<const char*, PivotAgg>> aggs = {
        {"average", PivotAgg::MEAN}, {"sum", PivotAgg::SUM}, {"median", PivotAgg::MEDIAN},
        {"min", PivotAgg::MIN},      {"max", PivotAgg::MAX}, {"std", PivotAgg::STD},
        {"var", PivotAgg::VAR},      {"prod", PivotAgg::PROD},
    };
    const QString method = summary_method.toLower();
    std::optional<PivotAgg> agg;
    for (const auto& [prefix, a] : aggs) {
        if (method.startsWith(QLatin1String(prefix))) {
            agg = a;
            break;
        }
    }
    if (!agg)
        throw UserError(QStringLiteral("Unknown Aggregation function for quick pivot: ") + summary_method);

    DataFramePtr pivot = require_frame(wsm)->pivot_table(value_column, arr_index_col_name, column_name, *agg);
    quick_pivot_df = pivot;
    if (!column_name) {
        // The one cell column follows the group columns.
        QStringList names = pivot->columns();
        // Starting past the group columns keeps a group column from being renamed. Grouped by
        // Region with value column Sales and method "Sum", the columns Region and Sales become
        // Region and "Sum of Sales"; the method keeps the letter case it was given in.
        for (int i = int(arr_index_col_name.size()); i < names.size(); ++i) {
            if (names[i] == value_column)
                names[i] = summary_method + QStringLiteral(" of ") + value_column;
        }
        quick_pivot_df = pivot->with_column_names(names);
    }

    // Only the group names are quoted, giving a list such as ['Region', 'Year']. The column and
    // cell texts go into the summary as they are.
    QStringList group_by;
    for (const QString& name : arr_index_col_name)
        group_by << py_repr(name);
    quick_pivot_summary = QStringLiteral("Quick pivot summary: \nColumn: ") +
                          (column_name ? *column_name : QStringLiteral("None")) + QStringLiteral(" \nCells: ") +
                          summary_method + QStringLiteral(" of ") + value_column + QStringLiteral(" \nGroup by: [") +
                          group_by.join(QStringLiteral(", ")) + QStringLiteral("] ");
}

// --- XLExportThread ---------------------------------------------------------

XLExportThread::XLExportThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                               const QString& export_file_path_, const QString& sampling_technique_,
                               std::optional<int64_t> sample_size_, std::function<void()> on_finished,
                               const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      export_file_path(export_file_path_), sampling_technique(sampling_technique_), sample_size(sample_size_)
{
}

void XLExportThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet to export"));
    // No size means every row the technique picks.
    op_result = wsm->export_to_xl(export_file_path, sampling_technique, sample_size ? *sample_size : -1);
}

XLImportThread::XLImportThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                               const QString& import_file_path_, std::function<void()> on_finished,
                               const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      import_file_path(import_file_path_)
{
}

void XLImportThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet to import into"));
    // `questions` and `spread_changes` are handed over by pointer, while the three returned values
    // reach their fields only after the call. If it throws, this method leaves dp_content,
    // dp_err_warning and op_result as they were.
    auto [content, warnings, result] = wsm->import_from_xl(import_file_path, answers, &questions, &spread_changes);
    dp_content = content;
    dp_err_warning = warnings;
    op_result = result;
}
