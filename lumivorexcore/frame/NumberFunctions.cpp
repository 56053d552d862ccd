#include "lumivorexcore/frame/NumberFunctions.h"

#include "lumivorexcore/frame/DuckDbPrivate.h"

#include <duckdb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace lumivorexcore::duck {

namespace {

// Runs `f` on each value of the first input vector (of In values) into the
// output (of Out values): f(x, out) gives false for a NULL result. NULL
// stays NULL.
template <typename In, typename Out, typename F>
void map_values(duckdb_data_chunk input, duckdb_vector output, F f)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
    In* x = static_cast<In*>(duckdb_vector_get_data(in));
    const uint64_t* in_valid = duckdb_vector_get_validity(in);
    Out* out = static_cast<Out*>(duckdb_vector_get_data(output));
    duckdb_vector_ensure_validity_writable(output);
    uint64_t* out_valid = duckdb_vector_get_validity(output);
    const idx_t words = (n + 63) / 64;
    if (in_valid)
        std::memcpy(out_valid, in_valid, words * sizeof(uint64_t));
    else
        std::memset(out_valid, 0xff, words * sizeof(uint64_t));
    for (idx_t i = 0; i < n; ++i) {
        if (in_valid && !((in_valid[i >> 6] >> (i & 63)) & 1))
            continue;
        if (!f(x[i], out[i]))
            duckdb_validity_set_row_invalid(out_valid, i);
    }
}

template <typename F>
void map_doubles(duckdb_data_chunk input, duckdb_vector output, F f)
{
    map_values<const double, double>(input, output, f);
}

void nan_null(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_doubles(input, output, [](double x, double& r) {
        r = x;
        return !std::isnan(x);
    });
}

void rint(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    // The default rounding mode: halves to even.
    map_doubles(input, output, [](double x, double& r) {
        r = std::nearbyint(x);
        return true;
    });
}

void positive(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_doubles(input, output, [](double x, double& r) {
        r = x;
        return x > 0 || std::isnan(x);
    });
}

void square_root(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    // As pow(x, 0.5): +0 for -0, +inf for -inf; sqrt() rounds exactly.
    map_doubles(input, output, [](double x, double& r) {
        if (x == 0 || std::isinf(x))
            r = std::fabs(x);
        else
            r = std::sqrt(x);
        return !std::isnan(r);
    });
}

// lvx_is_int(text): is_int_text of the text.
void is_int(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_values<duckdb_string_t, bool>(input, output, [](duckdb_string_t& x, bool& r) {
        r = is_int_text(duckdb_string_t_data(&x), duckdb_string_t_length(x));
        return true;
    });
}

// lvx_int64(text): the integer is_int_text takes, an error for other text
// and for one beyond int64.
void int64_of_text(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    bool ok = true;
    map_values<duckdb_string_t, int64_t>(input, output, [&ok](duckdb_string_t& x, int64_t& r) {
        ok = ok && int64_text(duckdb_string_t_data(&x), duckdb_string_t_length(x), &r);
        return true;
    });
    if (!ok)
        duckdb_scalar_function_set_error(info, INT64_TEXT_ERROR);
}

// lvx_finite(x): x, an error where it is infinite or NaN.
void finite(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    bool ok = true;
    map_doubles(input, output, [&ok](double x, double& r) {
        r = x;
        ok = ok && std::isfinite(x);
        return true;
    });
    if (!ok)
        duckdb_scalar_function_set_error(info, FINITE_ERROR);
}

// lvx_iso_date(text): the DATE the text writes, an error for other text.
void iso_date(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    bool ok = true;
    map_values<duckdb_string_t, int32_t>(input, output, [&ok](duckdb_string_t& x, int32_t& r) {
        ok = ok && iso_date_days(duckdb_string_t_data(&x), duckdb_string_t_length(x), &r);
        return true;
    });
    if (!ok)
        duckdb_scalar_function_set_error(info, ISO_DATE_ERROR);
}

// lvx_fmod(x, y): Python's float x % y (numpy's too): fmod, then y added
// where the remainder's sign differs from y's; a zero remainder takes y's
// sign. Adding y to x % y and taking % again would lose digits (0.1 % 1e6
// is 0.1, not 0.09999999997671694) and can round to y itself.
void float_mod(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_pairs<double, double, double>(input, output, [](double x, double y, double& r) {
        if (y == 0)
            return false;
        r = python_float_mod(x, y);
        return !std::isnan(r);
    });
}

// lvx_imod(x, y): Python's integer x % y, which cannot overflow.
void int_mod(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_pairs<int64_t, int64_t, int64_t>(input, output, [](int64_t x, int64_t y, int64_t& r) {
        if (y == 0)
            return false;
        r = python_int_mod(x, y);
        return true;
    });
}

// lvx_add_days(t, days): the timestamp moved by a number of days, to the
// microsecond (halves to even, as numpy rounds); NULL where the result
// leaves pandas' range or the days are not finite.
void add_days(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_pairs<int64_t, double, int64_t>(input, output, [](int64_t t, double days, int64_t& r) {
        return add_days_micros(t, days, &r);
    });
}

} // namespace

double python_float_mod(double x, double y)
{
    double m = std::fmod(x, y);
    if (m != 0) {
        if ((y < 0) != (m < 0))
            m += y;
    } else {
        m = std::copysign(0.0, y);
    }
    return m;
}

int64_t python_int_mod(int64_t x, int64_t y)
{
    if (y == -1)
        return 0; // INT64_MIN % -1 would trap
    const int64_t m = x % y;
    // The signs differ: m + y lies between them, so it cannot overflow.
    return m != 0 && ((m < 0) != (y < 0)) ? m + y : m;
}

bool add_days_micros(int64_t t, double days, int64_t* out)
{
    const double us = std::nearbyint(days * 86400000000.0);
    // Beyond 2^62 microseconds no start inside the range stays inside it.
    if (!(std::fabs(us) < 4611686018427387904.0))
        return false;
    int64_t sum = 0;
    if (__builtin_add_overflow(t, int64_t(us), &sum) || sum < PANDAS_MIN_MICROS || sum > PANDAS_MAX_MICROS)
        return false;
    *out = sum;
    return true;
}

bool is_int_text(const char* v, std::size_t n)
{
    std::size_t a = 0, b = n;
    while (a < b && (v[a] == ' ' || v[a] == '\t'))
        ++a;
    while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t'))
        --b;
    if (a < b && (v[a] == '+' || v[a] == '-'))
        ++a;
    return a < b && std::all_of(v + a, v + b, [](char c) { return c >= '0' && c <= '9'; });
}

bool int64_text(const char* v, std::size_t n, int64_t* out)
{
    std::size_t a = 0, b = n;
    while (a < b && (v[a] == ' ' || v[a] == '\t'))
        ++a;
    while (b > a && (v[b - 1] == ' ' || v[b - 1] == '\t'))
        --b;
    const bool negative = a < b && v[a] == '-';
    if (a < b && (v[a] == '+' || v[a] == '-'))
        ++a;
    if (a == b)
        return false;
    // Counted towards the negative side, which holds one more value.
    int64_t m = 0;
    for (std::size_t i = a; i < b; ++i) {
        const char c = v[i];
        if (c < '0' || c > '9' || __builtin_mul_overflow(m, int64_t(10), &m)
            || __builtin_sub_overflow(m, int64_t(c - '0'), &m))
            return false;
    }
    if (!negative && m == std::numeric_limits<int64_t>::min())
        return false;
    *out = negative ? m : -m;
    return true;
}

bool iso_date_days(const char* v, std::size_t n, int32_t* days)
{
    if (n != 10 || v[4] != '-' || v[7] != '-')
        return false;
    int d[8];
    const int at[8] = {0, 1, 2, 3, 5, 6, 8, 9};
    for (int k = 0; k < 8; ++k) {
        const char c = v[at[k]];
        if (c < '0' || c > '9')
            return false;
        d[k] = c - '0';
    }
    const int year = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    const int month = d[4] * 10 + d[5];
    const int day = d[6] * 10 + d[7];
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > month_days[month - 1] + (month == 2 && leap))
        return false;
    // Days from 1970-01-01 in the proleptic Gregorian calendar, counted in
    // 400-year eras of years starting in March.
    const int y = year - (month <= 2);
    const int era = y / 400; // y >= 0
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    *days = era * 146097 + doe - 719468;
    return true;
}

void register_number_functions(duckdb_connection con)
{
    constexpr DUCKDB_TYPE number = DUCKDB_TYPE_DOUBLE, text = DUCKDB_TYPE_VARCHAR;
    add_scalar_function(con, "lvx_nan_null", {number}, number, nan_null);
    add_scalar_function(con, "lvx_rint", {number}, number, rint);
    add_scalar_function(con, "lvx_positive", {number}, number, positive);
    add_scalar_function(con, "lvx_sqrt", {number}, number, square_root);
    add_scalar_function(con, "lvx_is_int", {text}, DUCKDB_TYPE_BOOLEAN, is_int);
    add_scalar_function(con, "lvx_iso_date", {text}, DUCKDB_TYPE_DATE, iso_date);
    add_scalar_function(con, "lvx_int64", {text}, DUCKDB_TYPE_BIGINT, int64_of_text);
    add_scalar_function(con, "lvx_finite", {number}, number, finite);
    add_scalar_function(con, "lvx_fmod", {number, number}, number, float_mod);
    add_scalar_function(con, "lvx_imod", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_BIGINT, int_mod);
    add_scalar_function(con, "lvx_add_days", {DUCKDB_TYPE_TIMESTAMP, number}, DUCKDB_TYPE_TIMESTAMP, add_days);
}

} // namespace lumivorexcore::duck
