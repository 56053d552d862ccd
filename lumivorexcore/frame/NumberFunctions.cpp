#include "lumivorexcore/frame/NumberFunctions.h"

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

// lvx_is_int(text): whether the text is an optionally signed run of digits
// with blanks (spaces, tabs) around it.
void is_int(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output)
{
    map_values<duckdb_string_t, bool>(input, output, [](duckdb_string_t& x, bool& r) {
        const uint32_t len = duckdb_string_t_length(x);
        const char* p = duckdb_string_t_data(&x);
        uint32_t a = 0, b = len;
        while (a < b && (p[a] == ' ' || p[a] == '\t'))
            ++a;
        while (b > a && (p[b - 1] == ' ' || p[b - 1] == '\t'))
            --b;
        if (a < b && (p[a] == '+' || p[a] == '-'))
            ++a;
        r = a < b;
        for (uint32_t k = a; k < b && r; ++k)
            r = p[k] >= '0' && p[k] <= '9';
        return true;
    });
}

void add(duckdb_connection con, const char* name, duckdb_scalar_function_t fn)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, name);
    duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
    duckdb_scalar_function_add_parameter(f, t);
    duckdb_scalar_function_set_return_type(f, t);
    duckdb_destroy_logical_type(&t);
    duckdb_scalar_function_set_function(f, fn);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);
}

} // namespace

void register_number_functions(duckdb_connection con)
{
    add(con, "lvx_nan_null", nan_null);
    add(con, "lvx_rint", rint);
    add(con, "lvx_positive", positive);
    add(con, "lvx_sqrt", square_root);

    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "lvx_is_int");
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    duckdb_scalar_function_add_parameter(f, text);
    duckdb_scalar_function_set_return_type(f, boolean);
    duckdb_destroy_logical_type(&text);
    duckdb_destroy_logical_type(&boolean);
    duckdb_scalar_function_set_function(f, is_int);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);
}

} // namespace lumivorexcore::duck
