// Row sets and position maps in memory, and lvx_row_in() and
// lvx_place_of(), the functions that read them.
#include "lumivorexcore/frame/DuckDbPrivate.h"

#include "lumivorexcore/result/Err.h"

namespace lumivorexcore::duck {

struct RowSet::Impl {
    int64_t token = 0;
    int64_t rows = 0;
    std::vector<uint64_t> bits;
};

namespace {

Registry<const RowSet::Impl>& live_sets()
{
    static Registry<const RowSet::Impl> sets;
    return sets;
}

void row_in(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    std::shared_ptr<const RowSet::Impl> set; // the set of the rows before, looked up again when another is named
    bool missing = false;
    map_pairs<int64_t, int64_t, bool>(input, output, [&](int64_t token, int64_t r, bool& out) {
        if (missing)
            return false;
        if (!set || set->token != token) {
            set = live_sets().find(token);
            missing = !set;
            if (missing)
                return false;
        }
        out = r >= 0 && r < set->rows && (set->bits[std::size_t(r >> 6)] >> (r & 63)) & 1;
        return true;
    });
    if (missing)
        duckdb_scalar_function_set_error(info, "No such row set");
}

} // namespace

struct PositionMap::Impl {
    int64_t token = 0;
    std::vector<int64_t> places;
};

namespace {

Registry<const PositionMap::Impl>& live_maps()
{
    static Registry<const PositionMap::Impl> maps;
    return maps;
}

void place_of(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    std::shared_ptr<const PositionMap::Impl> map;
    bool missing = false;
    map_pairs<int64_t, int64_t, int64_t>(input, output, [&](int64_t token, int64_t r, int64_t& out) {
        if (missing)
            return false;
        if (!map || map->token != token) {
            map = live_maps().find(token);
            missing = !map;
            if (missing)
                return false;
        }
        if (r < 0 || r >= int64_t(map->places.size()) || map->places[std::size_t(r)] < 0)
            return false;
        out = map->places[std::size_t(r)];
        return true;
    });
    if (missing)
        duckdb_scalar_function_set_error(info, "No such position map");
}

} // namespace

PositionMap::PositionMap(std::vector<int64_t> places) : _d(std::make_shared<Impl>())
{
    _d->places = std::move(places);
    _d->token = live_maps().add(_d);
}

PositionMap::~PositionMap() { live_maps().remove(_d->token); }

QString PositionMap::lookup_sql(const QString& row) const
{
    return QStringLiteral("lvx_place_of(%1, %2)").arg(_d->token).arg(row);
}

RowSet::RowSet(std::vector<uint64_t> bits, int64_t rows) : _d(std::make_shared<Impl>())
{
    if (rows < 0 || bits.size() < std::size_t((rows + 63) / 64))
        throw LVXException(QStringLiteral("A row set needs a bit for each of its %1 rows").arg(rows));
    _d->rows = rows;
    _d->bits = std::move(bits);
    _d->token = live_sets().add(_d);
}

RowSet::~RowSet() { live_sets().remove(_d->token); }

QString RowSet::test_sql(const QString& row) const
{
    return QStringLiteral("lvx_row_in(%1, %2)").arg(_d->token).arg(row);
}

void register_row_set_function(duckdb_connection con)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, "lvx_row_in");
    duckdb_logical_type integer = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    duckdb_scalar_function_add_parameter(f, integer);
    duckdb_scalar_function_add_parameter(f, integer);
    duckdb_scalar_function_set_return_type(f, boolean);
    duckdb_destroy_logical_type(&integer);
    duckdb_destroy_logical_type(&boolean);
    duckdb_scalar_function_set_function(f, row_in);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);

    duckdb_scalar_function g = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(g, "lvx_place_of");
    integer = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(g, integer);
    duckdb_scalar_function_add_parameter(g, integer);
    duckdb_scalar_function_set_return_type(g, integer);
    duckdb_destroy_logical_type(&integer);
    duckdb_scalar_function_set_function(g, place_of);
    duckdb_register_scalar_function(con, g);
    duckdb_destroy_scalar_function(&g);
}

} // namespace lumivorexcore::duck
