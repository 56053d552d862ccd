#pragma once
// Scalar SQL functions that the engine lacks in one vectorised call; every
// database opened through duck::Connection has them:
//
//   lvx_nan_null(x)  x, or NULL where x is NaN
//   lvx_rint(x)      C's rint(): the nearest whole number, an exact half to
//                    the even one; NaN and infinities as they are
//   lvx_positive(x)  x where x > 0 or NaN, else NULL (where logarithms are
//                    not defined)
//   lvx_sqrt(x)      pow(x, 0.5) rounded as sqrt(): NULL for a negative
//                    number or NaN, +0 for -0, +inf for -inf
//   lvx_is_int(t)    whether the text t is an optionally signed run of
//                    digits, blanks (spaces, tabs) around it allowed
//
// Each reads its argument once, so nested calls keep the statement small,
// and NULL gives NULL.
#include <duckdb.h>

namespace lumivorexcore::duck {

// Makes the functions above known to the database of `con`.
void register_number_functions(duckdb_connection con);

} // namespace lumivorexcore::duck
