#include "lumivorexcore/frame/NumberFunctions.h"

#include <duckdb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

void add(duckdb_connection con, const char* name, DUCKDB_TYPE param, DUCKDB_TYPE result, duckdb_scalar_function_t fn)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, name);
    duckdb_logical_type in = duckdb_create_logical_type(param);
    duckdb_logical_type out = duckdb_create_logical_type(result);
    duckdb_scalar_function_add_parameter(f, in);
    duckdb_scalar_function_set_return_type(f, out);
    duckdb_destroy_logical_type(&in);
    duckdb_destroy_logical_type(&out);
    duckdb_scalar_function_set_function(f, fn);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);
}

} // namespace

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
    add(con, "lvx_nan_null", number, number, nan_null);
    add(con, "lvx_rint", number, number, rint);
    add(con, "lvx_positive", number, number, positive);
    add(con, "lvx_sqrt", number, number, square_root);
    add(con, "lvx_is_int", text, DUCKDB_TYPE_BOOLEAN, is_int);
    add(con, "lvx_iso_date", text, DUCKDB_TYPE_DATE, iso_date);
}

} // namespace lumivorexcore::duck
