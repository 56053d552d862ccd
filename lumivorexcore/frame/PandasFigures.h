#pragma once
// A column's figures as pandas 1.5 computes them (Series.mean, std, var,
// quantile), as SQL over the column's values read with their rows'
// positions in the frame: numpy's sums add the values in frame order,
// pairwise in blocks (lvx_numpy_sum), and its quantiles interpolate between
// two sorted values.
#include <QString>

#include <cstdint>

namespace lumivorexcore {

// numpy's float64 sum of `x` (SQL of a numeric column), each row at
// position `pos`, in frame order, missing values as 0; NULL for no rows.
QString numpy_sum_sql(const QString& x, const QString& pos);

// The mean of `x` (SQL of a column of type `dtype`), each row at position
// `pos`: numpy's sum of the values in frame order, missing ones as 0, over
// the count; a float32 column's in float32. As DOUBLE.
QString pandas_mean_sql(const QString& x, const QString& dtype, const QString& pos);

// The mean pandas' variance takes of a float32 column `x`: numpy's float64
// sum of its values over the count as a float32. (That of any other column
// is its pandas_mean_sql.)
QString float32_variance_mean_sql(const QString& x, const QString& pos);

// numpy's float64 sum, in frame order, of the squared deviations of `x`
// from `mean` (a DOUBLE), a missing value's as 0, as pandas' variance adds
// them: a float32 column's deviations are float32, from the mean rounded
// to float32.
QString pandas_squared_deviations_sql(const QString& x, const QString& dtype, const QString& mean,
                                      const QString& pos);

// Where numpy's linear quantile q of n sorted values (n > 0) lies: between
// the values at `below` and `above`, at `t`. At the end (q = 1, or a single
// value) both are the last, at the t numpy then takes.
struct QuantileSpan {
    int64_t below = 0, above = 0;
    double t = 0;
};
QuantileSpan quantile_span(double q, int64_t n);

// The fraction at which the engine's quantile_disc gives the value at
// `index` of n sorted values (midway between two, clear of its rounding).
QString quantile_place_sql(int64_t index, int64_t n);

// numpy's linear interpolation from `a` to `b` (SQL of two values of a
// column of type `dtype`) at t, as DOUBLE: their difference in the column's
// own arithmetic (an integer one without wrapping around, where numpy's
// small integers would), then a + d * t below t = 0.5 and b - d * (1 - t)
// from it.
QString numpy_lerp_sql(const QString& a, const QString& b, double t, const QString& dtype);

} // namespace lumivorexcore
