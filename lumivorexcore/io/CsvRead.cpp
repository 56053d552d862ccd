// The read of a CSV file: its plan (CsvPlan), its typed reads (CsvTyped)
// and the pass over the whole file (CsvScan) run together, and the frame
// that comes of them sampled as asked.
#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/CsvPlan.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvTyped.h"
#include "lumivorexcore/io/WideCsv.h"
#include "lumivorexcore/result/Err.h"

#include <QFile>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>

namespace lumivorexcore::file_read {

namespace {

// A quick look at a text file larger than this reads its start only.
constexpr int64_t ESTIMATE_ABOVE_BYTES = int64_t(64) << 20;
// A whole CSV file of this size or less is stored in memory, where DuckDB
// stores it in about two thirds of the time it takes to write it compressed
// to the store's database file (1,000,000 rows, 50 MB: 0.20 s against
// 0.33 s) at no higher peak.
constexpr int64_t IN_MEMORY_BYTES = int64_t(64) << 20;
// A larger file is stored in memory too while memory is free for this many
// times its size (its table and the read's buffers take about 1.7 times
// it, the rest is for the work on the frame after, which the engine's
// memory limit keeps within bounds), else in the store's file, where it is
// written compressed at about half DuckDB's pace in memory (50,000,000 rows,
// 2.7 GB: 18 s against 10 s).
constexpr int64_t FREE_MEMORY_PER_BYTE = 3;

// The memory the system can give without swapping (MemAvailable), in bytes;
// 0 when unknown.
int64_t available_memory()
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

// Whether the whole of a CSV file of `bytes` is read into a table in memory
// rather than the store's file.
bool read_into_memory(int64_t bytes)
{
    return bytes <= IN_MEMORY_BYTES || bytes * FREE_MEMORY_PER_BYTE <= available_memory();
}

// The file read as text (its first `limit` rows when not negative), then
// typed over all its values: the read when the typed reads do not apply.
// Throws UserError naming `path` when DuckDB cannot read it.
DataFramePtr read_as_text_and_type(const QString& path, const DuckPath& dpath, CsvPlan& plan, int64_t limit)
{
    QStringList raw_names;
    for (int i = 0; i < plan.names.size(); ++i)
        raw_names << QStringLiteral("c%1").arg(i);
    QString last_error;
    DataFramePtr raw;
    for (int attempt = 0; attempt < 2 && !raw; ++attempt) {
        QString sql = QStringLiteral("SELECT * FROM %1").arg(csv_source(dpath, plan));
        if (limit >= 0)
            sql += QStringLiteral(" LIMIT %1").arg(limit);
        try {
            raw = ordered_frame(sql, raw_names, false);
        } catch (const UserError& e) {
            last_error = QString::fromUtf8(e.what());
            if (!drop_parallel_scanner(plan, last_error))
                break;
        }
    }
    if (!raw) {
        const ReadError err = csv_error(path, last_error, plan.delimiter);
        throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
    }
    return type_csv_columns(raw, plan.names);
}

// The records of the file as DuckDB reads it. Throws UserError naming
// `path` when DuckDB cannot read it.
int64_t count_records(const QString& path, const DuckPath& dpath, CsvPlan& plan)
{
    auto con = FrameStore::instance().connection();
    OPResult r;
    int64_t n = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        n = count_of(*con, QStringLiteral("SELECT count(*) FROM %1").arg(csv_source(dpath, plan)), &r);
        if (!r.error || !drop_parallel_scanner(plan, r.details.value_or(r.msg)))
            break;
    }
    if (r.error) {
        const ReadError err = csv_error(path, r.details.value_or(r.msg), plan.delimiter);
        throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
    }
    return n;
}

} // namespace

Loaded load_csv(const QString& path, const ReadSpec& spec, int64_t file_size)
{
    // The engine's store opens (once per process) while the file's start is
    // looked at.
    std::future<void> store_ready = std::async(std::launch::async, []() { FrameStore::instance(); });
    csv::Sample sample = csv::read_sample(path);
    if (sample.binary)
        throw UserError(not_text_message(path));
    const bool top = spec.method == SamplingMethod::TOP && spec.sample_size >= 0;
    // A quick look at the first rows (a TOP read that takes an estimate of
    // the total) reads only the file's start: when a sample of the start
    // holds the rows asked for and a header, the look takes those records
    // alone (their encoding, their blank lines), DuckDB reads a copy of them,
    // and the total is estimated from the sample's bytes per record. Rows too
    // long for a sample to hold that many: a file past ESTIMATE_ABOVE_BYTES
    // is looked at over its first ESTIMATE_ABOVE_BYTES and estimated, a
    // smaller one read and counted whole.
    const int64_t head_records = spec.sample_size + 1;
    if (top && !sample.complete && !spec.exact_total_rows && sample.record_count < head_records)
        sample = csv::read_sample(path, head_records);
    const bool quick = top && !sample.complete && !spec.exact_total_rows;
    const int64_t head_bytes = quick && sample.record_count >= head_records ? csv::records_end(sample, head_records) : -1;
    const bool estimate = quick && (head_bytes >= 0 || file_size > ESTIMATE_ABOVE_BYTES);
    const int64_t scan_bytes = head_bytes >= 0 ? head_bytes : estimate ? ESTIMATE_ABOVE_BYTES : -1;
    const csv::Sample file_start = sample; // `sample` may become the cleaned text's
    QChar delimiter = spec.csv.delimiter.isEmpty() ? csv::detect_delimiter(sample) : spec.csv.delimiter.at(0);
    // The pass over the whole file runs beside the read of the first rows,
    // which takes the file as it stands. When the pass finds that DuckDB
    // must read a cleaned copy or Latin-1, or the first read fails, the plan
    // and the first rows are made again afterwards; a fault the pass finds is
    // reported first, as the pass would have been first alone.
    const CsvShape shape = csv_shape(csv::reparse(sample, delimiter, false), spec);
    std::future<CsvSource> scan = std::async(std::launch::async, [&path, delimiter, shape, scan_bytes, head_bytes]() {
        return prepare_csv_source(path, delimiter, shape, scan_bytes, head_bytes >= 0);
    });
    const bool wide = small_wide_csv(sample, delimiter, file_size);
    const bool wants_head = !(top && spec.sample_size <= CsvHead::HEAD_ROWS) && !wide;
    // For a read of the whole file beside the pass: whether numbers can be
    // read as numbers (no "_" between digits) is known long before the pass
    // ends.
    std::future<bool> underscore;
    if (wants_head && head_bytes < 0)
        underscore = std::async(std::launch::async,
                                [&path, scan_bytes]() { return csv::file_holds(path, '_', scan_bytes); });
    std::unique_ptr<DuckPath> dpath;
    std::optional<CsvPlan> early_plan;
    CsvHead head;
    try {
        dpath = std::make_unique<DuckPath>(path);
        store_ready.get();
        early_plan = make_csv_plan(path, sample, delimiter, false, spec);
        if (wants_head)
            head = read_csv_head(*dpath, *early_plan);
    } catch (const OrderNotKept&) {
        throw;
    } catch (...) {
        early_plan.reset();
        head = {};
    }
    // The first rows go over once, from whichever read comes first.
    const FirstRowsReceiver wanted = spec.method == SamplingMethod::ALL || top ? spec.on_first_rows : nullptr;
    bool first_rows_given = false;
    const FirstRowsReceiver first_rows = [&](const DataFramePtr& df) {
        if (wanted && !first_rows_given)
            wanted(df);
        first_rows_given = true;
    };
    const bool stored_in_file = head_bytes < 0 && !read_into_memory(file_size);
    // Asked once the first rows have gone over.
    std::optional<bool> underscore_found;
    const auto has_underscore = [&]() {
        if (!underscore_found) {
            try {
                underscore_found = underscore.get();
            } catch (const std::exception&) {
                underscore_found = true;
            }
        }
        return *underscore_found;
    };
    // The whole file is read while the pass runs, as the file stands. The
    // read is dropped when the pass finds that DuckDB must read a cleaned
    // copy or Latin-1, and a fault the pass finds is reported before its own.
    DataFramePtr early;
    const bool read_early = underscore.valid() && early_plan && head.rows;
    if (read_early) {
        try {
            const FrameStore::FileBacked file_backed(stored_in_file);
            early = read_csv_typed(*dpath, *early_plan, top ? spec.sample_size : -1, has_underscore,
                                   std::move(head), wanted ? first_rows : nullptr);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const OrderNotKept&) {
            throw;
        } catch (const std::exception&) {
            early.reset();
        }
        head = {};
    }
    const CsvSource source = scan.get();
    // The file as it stands is what DuckDB reads.
    const bool plan_kept = early_plan && !source.cleaned && !source.latin1;
    CsvPlan plan;
    if (plan_kept) {
        plan = *early_plan;
    } else {
        early.reset();
        head = {};
        if (source.cleaned) {
            if (source.rewritten)
                sample = csv::read_sample(source.path); // the text as DuckDB reads it
            dpath = std::make_unique<DuckPath>(source.path);
        } else if (!dpath) {
            dpath = std::make_unique<DuckPath>(path);
        }
        plan = make_csv_plan(path, sample, delimiter, source.latin1, spec);
        if (wants_head)
            head = read_csv_head(*dpath, plan);
    }
    // A copy of the start is read on one thread: the parallel scanner would
    // read ahead a buffer per thread, far more than those records.
    if (head_bytes >= 0)
        plan.parallel = false;

    // A small file, and the few rows of a file's start, stay in memory.
    const FrameStore::FileBacked file_backed(stored_in_file);
    Loaded out;
    out.note = source.note;
    if (wide && !plan.latin1 && plan.skip_lines == 0) {
        const csv::WideRead in_memory{source.cleaned ? source.path : path,
                                      plan.delimiter,
                                      plan.header,
                                      plan.names,
                                      plan.new_line,
                                      top ? spec.sample_size : -1,
                                      na_words()};
        out.df = csv::read_in_memory(in_memory);
    }
    if (wide && !out.df)
        out.df = read_wide_csv(*dpath, plan, top ? spec.sample_size : -1);
    if (read_early && plan_kept)
        out.df = std::move(early); // null: a value broke its column's type, or the read failed
    else if (wants_head)
        out.df = read_csv_typed(*dpath, plan, top ? spec.sample_size : -1,
                                [&source]() { return source.has_underscore; }, std::move(head),
                                wanted && !first_rows_given ? first_rows : nullptr);
    if (!out.df)
        out.df = read_as_text_and_type(path, *dpath, plan, top ? spec.sample_size : -1);
    if (!top) {
        out.total_rows = out.df->row_count();
        out.df = out.df->sample(spec.method, spec.sample_size, spec.seed);
        return out;
    }
    if (estimate) {
        const int64_t records = csv::reparse(file_start, plan.delimiter).record_count;
        const double per_record = double(file_start.bytes) / double(std::max<int64_t>(1, records));
        out.total_rows = int64_t(double(file_size) / per_record) - (plan.header ? 1 : 0);
    } else {
        out.total_rows = count_records(path, *dpath, plan);
    }
    return out;
}

} // namespace lumivorexcore::file_read

