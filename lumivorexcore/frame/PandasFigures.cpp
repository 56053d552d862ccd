/*
 * Builds SQL text for a column's means, squared deviations and quantiles; no statement runs here.
 * A mean is a sum with missing values as 0, divided by the count of the others. For a quantile,
 * quantile_span picks two indexes and a weight, quantile_place_sql turns an index into a fraction,
 * and numpy_lerp_sql blends the two values.
 */
#include "lumivorexcore/frame/PandasFigures.h"

#include "lumivorexcore/frame/FrameValue.h"

#include <cmath>

namespace lumivorexcore {

namespace {

// A double as an exact DOUBLE literal.
QString double_sql(double v) { return QStringLiteral("CAST('%1' AS DOUBLE)").arg(QString::number(v, 'g', 17)); }

} // namespace

QString numpy_sum_sql(const QString& x, const QString& pos)
{
    // A missing value must still fill its position, as the aggregate takes positions without gaps.
    return QStringLiteral("lvx_numpy_sum(COALESCE(CAST(%1 AS DOUBLE), 0.0), %2)").arg(x, pos);
}

QString pandas_mean_sql(const QString& x, const QString& dtype, const QString& pos)
{
    // count skips NULL, and NULLIF makes the mean of no values NULL.
    if (dtype == dtype::FLOAT32)
        return QStringLiteral("CAST(CAST(lvx_numpy_sum32(COALESCE(%1, CAST(0 AS FLOAT)), %2) / "
                              "CAST(NULLIF(count(%1), 0) AS FLOAT) AS FLOAT) AS DOUBLE)")
            .arg(x, pos);
    return QStringLiteral("%1 / CAST(NULLIF(count(%2), 0) AS DOUBLE)").arg(numpy_sum_sql(x, pos), x);
}

QString float32_variance_mean_sql(const QString& x, const QString& pos)
{
    // A FLOAT count is exact only up to 16777216: 16777217 values are divided by 16777216.
    return QStringLiteral("%1 / CAST(CAST(NULLIF(count(%2), 0) AS FLOAT) AS DOUBLE)").arg(numpy_sum_sql(x, pos), x);
}

QString pandas_squared_deviations_sql(const QString& x, const QString& dtype, const QString& mean, const QString& pos)
{
    const QString d = dtype == dtype::FLOAT32
                          ? QStringLiteral("(CAST(CAST(%1 AS DOUBLE) AS FLOAT) - %2)").arg(mean, x)
                          : QStringLiteral("(CAST(%1 AS DOUBLE) - CAST(%2 AS DOUBLE))").arg(mean, x);
    return QStringLiteral("lvx_numpy_sum(CASE WHEN %1 IS NULL THEN 0.0 ELSE CAST(%2 * %2 AS DOUBLE) END, %3)")
        .arg(x, d, pos);
}

QuantileSpan quantile_span(double q, int64_t n)
{
    // (numpy's index past the end is -1, which its t counts from.)
    const double h = double(n - 1) * q;
    // For n = 5, q = 1 gives h = 4 and t = 4 - (-1) = 5.
    if (h >= double(n - 1))
        return {n - 1, n - 1, h + 1.0};
    const auto i = int64_t(std::floor(h));
    return {i, i + 1, h - double(i)};
}

QString quantile_place_sql(int64_t index, int64_t n)
{
    // Index 2 of 5 gives 2.5 / 5 = 0.5.
    return QString::number((double(index) + 0.5) / double(n), 'e', 17);
}

QString numpy_lerp_sql(const QString& a, const QString& b, double t, const QString& dtype)
{
    QString d;
    if (dtype == dtype::FLOAT32)
        d = QStringLiteral("CAST(CAST(%2 AS FLOAT) - CAST(%1 AS FLOAT) AS DOUBLE)").arg(a, b);
    else if (dtype::is_integer(dtype))
        d = QStringLiteral("CAST(CAST(%2 AS HUGEINT) - CAST(%1 AS HUGEINT) AS DOUBLE)").arg(a, b);
    else
        d = QStringLiteral("(CAST(%2 AS DOUBLE) - CAST(%1 AS DOUBLE))").arg(a, b);
    // From 10 to 20, t = 0.75 gives 20 - 10 * 0.25 = 17.5.
    if (t >= 0.5)
        return QStringLiteral("(CAST(%1 AS DOUBLE) - %2 * %3)").arg(b, d, double_sql(1.0 - t));
    return QStringLiteral("(CAST(%1 AS DOUBLE) + %2 * %3)").arg(a, d, double_sql(t));
}

} // namespace lumivorexcore
