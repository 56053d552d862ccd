// Connection::scan_by_position and lvx_put_rows(), the function through which
// the engine's threads hand the scanned rows over where they are.
#include "lumivorexcore/frame/DuckDbPrivate.h"

#include "lumivorexcore/result/Err.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace lumivorexcore::duck {

// One running scan: the callback it hands rows to and the positions met.
struct PositionedScan {
    int64_t token = 0;
    int64_t rows = 0;
    const std::function<void(const Chunk&, int64_t, int64_t, int64_t)>* each = nullptr;
    // Guards `runs` and `failure`, which the engine's threads write.
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> runs; // [at, count] of the rows handed over
    std::exception_ptr failure;                    // the first thrown by `each`
    std::atomic<bool> out_of_range{false};
    std::atomic<bool> ended{false}; // failed or out of range: no more rows are taken

    // Hands over the rows of `input` (token, position, then the columns).
    void take(duckdb_data_chunk input, idx_t n);
};

namespace {

Registry<PositionedScan>& live_scans()
{
    static Registry<PositionedScan> scans;
    return scans;
}

// Handing over the rows is what the scan is run for; the true given for each row only gives
// count() a value to take.
void put_rows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    bool* out = static_cast<bool*>(duckdb_vector_get_data(output));
    std::fill(out, out + n, true);
    if (n == 0)
        return;
    // The statement gives one constant token for all its rows, so the first row's stands for the
    // chunk.
    const int64_t token = static_cast<const int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)))[0];
    const std::shared_ptr<PositionedScan> scan = live_scans().find(token);
    if (!scan) {
        duckdb_scalar_function_set_error(info, "No such scan");
        return;
    }
    scan->take(input, n);
    // Also set when another thread ended the scan: the error makes the engine give up the
    // statement instead of reading on.
    if (scan->ended)
        duckdb_scalar_function_set_error(info, "The scan was ended");
}

} // namespace

void PositionedScan::take(duckdb_data_chunk input, idx_t n)
{
    if (ended)
        return;
    duckdb_vector pv = duckdb_data_chunk_get_vector(input, 1);
    const int64_t* pos = static_cast<const int64_t*>(duckdb_vector_get_data(pv));
    if (const uint64_t* valid = duckdb_vector_get_validity(pv))
        for (idx_t r = 0; r < n; ++r)
            if (!duckdb_validity_row_is_valid(const_cast<uint64_t*>(valid), r)) {
                // A row without a position is nowhere to go.
                out_of_range = true;
                ended = true;
                return;
            }
    // `each` sees the input without a copy: its columns start at the third vector, past token and
    // position, and the data last only for this call.
    Chunk ch;
    ch._chunk = input;
    ch._first = 2;
    ch._rows = int64_t(n);
    const idx_t ncol = duckdb_data_chunk_get_column_count(input);
    for (idx_t c = 2; c < ncol; ++c) {
        duckdb_logical_type t = duckdb_vector_get_column_type(duckdb_data_chunk_get_vector(input, c));
        ch._kinds.push_back(kind_of(duckdb_get_type_id(t)));
        duckdb_destroy_logical_type(&t);
    }
    // Kept apart from `runs` so that `each` runs outside the lock, which is then taken once a
    // chunk.
    std::vector<std::pair<int64_t, int64_t>> met;
    try {
        // Each run of consecutive positions goes at once (a table's scan
        // gives whole chunks of them).
        for (int64_t i = 0, k = int64_t(n); i < k;) {
            int64_t j = i + 1;
            // Positions 5, 6, 7, 20, 21 give two calls: three rows from row 0 at position 5, then
            // two from row 3 at position 20.
            while (j < k && uint64_t(pos[j]) == uint64_t(pos[j - 1]) + 1)
                ++j;
            if (pos[i] < 0 || pos[j - 1] >= rows) {
                out_of_range = true;
                ended = true;
                return;
            }
            (*each)(ch, i, j - i, pos[i]);
            met.emplace_back(pos[i], j - i);
            i = j;
        }
    } catch (...) {
        // An exception must not pass through DuckDB's C interface, so the first is kept for
        // scan_by_position to rethrow to its caller. This lock ends with the handler, before the
        // same mutex is locked below.
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure)
            failure = std::current_exception();
        ended = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    runs.insert(runs.end(), met.begin(), met.end());
}

// Several threads may call `each` at the same time, so it must allow that. `table` and `columns`
// go into the statement as SQL text just as given; quoting names is up to the caller.
OPResult scan_by_position(duckdb_connection con, const QString& table, const QStringList& columns, int64_t rows,
                          const std::function<void(const Chunk&, int64_t, int64_t, int64_t)>& each)
{
    auto scan = std::make_shared<PositionedScan>();
    scan->rows = rows;
    scan->each = &each;
    scan->token = live_scans().add(scan);
    // Takes the token back on every way out, the rethrow included.
    struct Forget {
        int64_t token;
        ~Forget() { live_scans().remove(token); }
    } forget{scan->token};
    QString args = QStringLiteral("CAST(%1 AS BIGINT), rowid").arg(scan->token);
    for (const QString& c : columns)
        args += QStringLiteral(", ") + c;
    // One arg() call fills both markers, so a % in a column's text is not taken for one. Token 5
    // with columns a and b gives lvx_put_rows(CAST(5 AS BIGINT), rowid, a, b).
    const QByteArray sql = QStringLiteral("SELECT count(lvx_put_rows(%1)) FROM %2").arg(args, table).toUtf8();
    duckdb_result res;
    const duckdb_state state = duckdb_query(con, sql.constData(), &res);
    const QString error = state == DuckDBError ? QString::fromUtf8(duckdb_result_error(&res)) : QString();
    duckdb_destroy_result(&res);
    // The statement has ended: no thread calls `each` any more.
    if (scan->failure)
        std::rethrow_exception(scan->failure);
    // Looked at before the statement's state: an ended scan also fails the statement, with a
    // message that says less.
    if (scan->out_of_range)
        return OPResult::make_error(QStringLiteral("A row's position lies outside the table"));
    if (state == DuckDBError)
        return OPResult::make_error(QStringLiteral("The statement failed"), error);
    std::vector<std::pair<int64_t, int64_t>>& runs = scan->runs;
    // Threads finish in no fixed order, so the runs are sorted and must then join end to end: for
    // 3000 rows, (0, 2048) and (2048, 952) pass, while a gap or a position met twice fails. No
    // runs pass when `rows` is 0.
    std::sort(runs.begin(), runs.end());
    int64_t next = 0;
    for (const auto& [at, count] : runs) {
        if (at != next)
            return OPResult::make_error(QStringLiteral("The rows scanned do not cover each position once"));
        next = at + count;
    }
    if (next != rows)
        return OPResult::make_error(QStringLiteral("The rows scanned do not cover each position once"));
    return OPResult::make_success();
}

void register_positioned_scan_function(duckdb_connection con)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "lvx_put_rows");
    duckdb_logical_type integer = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
    duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    duckdb_scalar_function_add_parameter(f, integer);
    duckdb_scalar_function_add_parameter(f, integer);
    // After the two BIGINTs come the scanned columns, of any number and type.
    duckdb_scalar_function_set_varargs(f, any);
    duckdb_scalar_function_set_return_type(f, boolean);
    // Called for every row, NULL values included, and never folded away.
    duckdb_scalar_function_set_special_handling(f);
    duckdb_scalar_function_set_volatile(f);
    duckdb_destroy_logical_type(&integer);
    duckdb_destroy_logical_type(&any);
    duckdb_destroy_logical_type(&boolean);
    duckdb_scalar_function_set_function(f, put_rows);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);
}

} // namespace lumivorexcore::duck
