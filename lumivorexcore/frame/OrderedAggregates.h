#pragma once
// Aggregate SQL functions that take each value with its row's position and
// compute as pandas 1.5 does over a group's values in row order, whatever
// order the engine's threads meet the rows in; every database opened
// through duck::Connection has them (for GROUP BY and whole-table
// aggregates, not windows):
//
//   lvx_kahan_sum(x, pos)     pandas' group sum of the DOUBLE values:
//                             compensated (Kahan) summation in ascending
//                             pos; the group mean is it divided by the count
//   lvx_kahan_sum32(x, pos)   the same for FLOAT values, in float arithmetic
//   lvx_group_median(x, pos)  pandas' group median of the DOUBLE values: its
//                             quickselect over them in ascending pos, which
//                             decides the sign of a zero median
//   lvx_group_prod(x, pos)    pandas' group product of the DOUBLE values:
//                             multiplied in ascending pos
//   lvx_group_prod32(x, pos)  the same for FLOAT values, in float arithmetic
//   lvx_group_var(x, pos)     pandas' group variance (ddof 1) of the DOUBLE
//                             values: Welford's updates in ascending pos;
//                             NULL below two values, NaN with an infinite one
//   lvx_group_var32(x, pos)   the same for FLOAT values, in float arithmetic
//   lvx_group_skew(x, pos)    pandas' skew of the DOUBLE values (nanskew):
//                             numpy sums in ascending pos of the values and
//                             of their deviations' squares and cubes; NULL
//                             below three values. A NaN x is a missing value
//                             of the group, which numpy adds as 0
//   lvx_group_skew32(x, pos)  the same for FLOAT values: the deviations in
//                             float arithmetic, the sums as doubles
//   lvx_group_skew32_kept(x, pos)
//                             1 where that skew is a float of its own, 0
//                             where pandas gives a double (below three
//                             values, or 0 for values all alike)
//   lvx_group_mad(x, pos)     pandas' mad, (x - x.mean()).abs().mean(), of
//                             the DOUBLE values: the means numpy sums in
//                             ascending pos over the count; a NaN x is
//                             missing, as for skew
//   lvx_group_mad32(x, pos)   the same for FLOAT values, in float arithmetic
//   lvx_numpy_sum(x, pos)     numpy's sum of a whole column of DOUBLE values
//                             (x.sum(), no NULL; pos 0, 1, ... n - 1 each
//                             once): pairwise summation of each block of
//                             8192 positions, the blocks added in order
//   lvx_numpy_sum32(x, pos)   the same for FLOAT values, in float arithmetic
//   lvx_kahan_sum_at(x, pos, slots), lvx_kahan_sum32_at(...)
//                             lvx_kahan_sum(32) for rows that come in no
//                             order, in two parts: each value goes to its
//                             place in the PositionSlots numbered `slots`,
//                             tagged with the state that met it, and the
//                             aggregate gives each group a number (BIGINT);
//   lvx_slot_sum(group, slots), lvx_slot_sum32(...)
//                             then gives that group's sum: at its first call
//                             the places are read once in order instead of
//                             sorting each group. It must be called above a
//                             step that waits for every group (the ORDER BY
//                             of the grouping statement's rows); else, or
//                             where a sum misses some of its group's values,
//                             it fails the statement
//                             (PositionSlots::is_unsettled)
//
// NULL values are skipped (an aggregate of none is NULL), and so are rows
// without a position; positions are distinct. The values are held until the
// end of the statement (16 bytes a value).
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

struct _duckdb_connection; // duckdb.h's duckdb_connection points to one

namespace lumivorexcore::duck {

// numpy's pairwise sum of n values (its float add reduction over one
// contiguous block), in T's arithmetic.
template <typename T>
T numpy_pairwise_sum(const T* a, int64_t n);

void register_ordered_aggregates(_duckdb_connection* con);

// An order of row positions read on another thread while a statement that
// reads it only at its end (PositionSlots) runs; the read starts at once.
class PendingOrder {
public:
    explicit PendingOrder(std::function<std::shared_ptr<int64_t[]>()> read);
    ~PendingOrder(); // waits for the read
    PendingOrder(const PendingOrder&) = delete;
    PendingOrder& operator=(const PendingOrder&) = delete;

    // One more reader of the positions; one fewer, for one that never took
    // them (so that the last to take them still holds them alone).
    void attach();
    void detach();
    // The positions, once read, for a reader attached; the last one to take
    // them holds them alone. Rethrows what stopped the read.
    std::shared_ptr<int64_t[]> take();
    // Waits for the read, and rethrows what stopped it.
    void rethrow_failure();

private:
    // Under _mutex: waits for the read once, and rethrows what stopped it.
    void settle();

    std::mutex _mutex;
    std::future<std::shared_ptr<int64_t[]>> _read; // valid until waited for
    std::shared_ptr<int64_t[]> _order;
    std::exception_ptr _error;
    int _readers = 0;
};

// One place per row position (0 to rows - 1) for the values of one
// aggregate of one statement (lvx_kahan_sum_at, then lvx_slot_sum), held
// in this process's memory while it lives (12.8 bytes a row, and a value's
// bytes for each value read while they are added: written over `order`
// where the slots hold it alone and a value takes 8 bytes; 4 bytes for
// each aggregate state the engine makes, where it combines them). The
// places are read in ascending position, or, given `order`, at the
// `order_rows` positions it lists in its order (places it does not list are
// not read), once it is read. They are read on several threads, each
// group's values then added on one.
class PositionSlots {
public:
    explicit PositionSlots(int64_t rows, const std::shared_ptr<PendingOrder>& order = nullptr, int64_t order_rows = 0);
    ~PositionSlots();
    PositionSlots(const PositionSlots&) = delete;
    PositionSlots& operator=(const PositionSlots&) = delete;

    // "lvx_kahan_sum_at(<x>, <pos>, <number>)", lvx_kahan_sum32_at for a
    // FLOAT x: the group's number. A statement naming slots no longer
    // alive fails.
    QString group_sql(const QString& x, const QString& pos, bool f32) const;
    // "lvx_slot_sum(<group>, <number>)", lvx_slot_sum32 for a FLOAT x: the
    // sum of the group group_sql() numbered (NULL for none).
    QString sum_sql(const QString& group, bool f32) const;
    // Whether a statement's failure is a sum that could not follow its
    // group: asked for before every group was finished, or not meeting the
    // number of values the group's states met.
    static bool is_unsettled(const QString& message);

    struct Impl;

private:
    std::shared_ptr<Impl> _d;
};

} // namespace lumivorexcore::duck
