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
//   lvx_numpy_sum(x, pos)     numpy's sum of a whole column of DOUBLE values
//                             (x.sum(), no NULL; pos 0, 1, ... n - 1 each
//                             once): pairwise summation of each block of
//                             8192 positions, the blocks added in order
//   lvx_numpy_sum32(x, pos)   the same for FLOAT values, in float arithmetic
//
// NULL values are skipped (an aggregate of none is NULL), and so are rows
// without a position; positions are distinct. The values are held until the
// end of the statement (16 bytes a value).
#include <cstdint>

struct _duckdb_connection; // duckdb.h's duckdb_connection points to one

namespace lumivorexcore::duck {

// numpy's pairwise sum of n values (its float add reduction over one
// contiguous block), in T's arithmetic.
template <typename T>
T numpy_pairwise_sum(const T* a, int64_t n);

void register_ordered_aggregates(_duckdb_connection* con);

} // namespace lumivorexcore::duck
