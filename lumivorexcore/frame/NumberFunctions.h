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
//   lvx_fmod(x, y)   Python's float x % y (the sign of y); NULL for y = 0 and
//                    for an undefined result (NaN)
//   lvx_imod(x, y)   Python's integer x % y; NULL for y = 0
//   lvx_add_days(t, days)  the timestamp t moved by a number of days (to
//                    the microsecond), NULL outside pandas' range
//   lvx_iso_date(t)  the DATE written t, when t is as iso_date_days takes
//                    it (so that CAST(lvx_iso_date(t) AS VARCHAR) = t); any
//                    other text fails the statement with ISO_DATE_ERROR
//   lvx_int64(t)     the integer written t, when t is as int64_text takes
//                    it; any other text fails the statement with
//                    INT64_TEXT_ERROR
//   lvx_finite(x)    x; an infinity or NaN fails the statement with
//                    FINITE_ERROR
//
// Each reads its arguments once, so nested calls keep the statement small,
// and NULL gives NULL.
#include <cstddef>
#include <cstdint>

struct _duckdb_connection; // duckdb.h's duckdb_connection points to one

namespace lumivorexcore::duck {

// The range of pandas' nanosecond timestamps, in whole microseconds since
// 1970: 1677-09-21 00:12:43.145225 to 2262-04-11 23:47:16.854775.
inline constexpr int64_t PANDAS_MIN_MICROS = -9223372036854775LL;
inline constexpr int64_t PANDAS_MAX_MICROS = 9223372036854775LL;

// Python's x % y of floats (and numpy's): the remainder of fmod, y added
// where its sign differs from y's, a zero remainder signed as y. y != 0.
double python_float_mod(double x, double y);
// Python's x % y of integers: the remainder with the sign of y. y != 0.
int64_t python_int_mod(int64_t x, int64_t y);
// `t` (microseconds since 1970) moved by `days` days rounded to the
// microsecond, halves to even; false where the result lies outside pandas'
// range or `days` is not finite.
bool add_days_micros(int64_t t, double days, int64_t* out);

// Whether the `n` bytes at `v` are an optionally signed run of digits, blanks
// (spaces, tabs) around it allowed: what lvx_is_int(t) tests.
bool is_int_text(const char* v, std::size_t n);
// The day number (days since 1970-01-01) of the `n` bytes at `v` when they
// are a date as the engine writes one: exactly "YYYY-MM-DD", a year from
// 0001 to 9999 and a day of the (proleptic) Gregorian calendar.
bool iso_date_days(const char* v, std::size_t n, int32_t* days);
// The integer of the `n` bytes at `v` when they are as is_int_text takes
// them and within int64 (INT64_MIN included); false otherwise.
bool int64_text(const char* v, std::size_t n, int64_t* out);
// The texts of lvx_int64's and lvx_finite's errors.
inline constexpr const char* INT64_TEXT_ERROR = "lvx_int64: a value is not an integer within 64 bits";
inline constexpr const char* FINITE_ERROR = "lvx_finite: a value is not a finite number";
// The text of lvx_iso_date's error.
inline constexpr const char* ISO_DATE_ERROR = "lvx_iso_date: a value is not a date written YYYY-MM-DD";

// Makes the functions above known to the database of `con`.
void register_number_functions(_duckdb_connection* con);

} // namespace lumivorexcore::duck
