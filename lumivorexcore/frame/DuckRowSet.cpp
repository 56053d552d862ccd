// Row sets and position maps in memory, and lvx_row_in() and
// lvx_place_of(), the functions that read them.
#include "lumivorexcore/frame/DuckDbPrivate.h"

#include "lumivorexcore/result/Err.h"

namespace lumivorexcore::duck {

struct RowSet::Impl {
    int64_t token = 0;
    int64_t rows = 0;
    // Row r is bit r % 64 of word r / 64.
    std::vector<uint64_t> bits;
};

namespace {

// Runs f(item, row, out) on the (token, row) arguments of a scalar function,
// `item` the live object the token names (the one of the rows before, found
// again when another is named). False when a token names none.
template <typename Item, typename Out, typename F>
bool map_named(Registry<const Item>& registry, duckdb_data_chunk input, duckdb_vector output, F f)
{
    // Kept from row to row, so a constant token costs one locked lookup a chunk; it also keeps the
    // object alive meanwhile.
    std::shared_ptr<const Item> item;
    bool missing = false;
    map_pairs<int64_t, int64_t, Out>(input, output, [&](int64_t token, int64_t r, Out& out) {
        // Once a token has named nothing, the rows left give NULL without a lookup, and the caller
        // reports the error.
        if (missing)
            return false;
        if (!item || item->token != token) {
            item = registry.find(token);
            missing = !item;
            if (missing)
                return false;
        }
        return f(*item, r, out);
    });
    return !missing;
}

Registry<const RowSet::Impl>& live_sets()
{
    static Registry<const RowSet::Impl> sets;
    return sets;
}

void row_in(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const bool found = map_named<RowSet::Impl, bool>(live_sets(), input, output, [](const auto& set, int64_t r, bool& out) {
        // Row 70 is bit 6 of word 1. A row outside the set gives false, not NULL, and the range is
        // tested before the word is read.
        out = r >= 0 && r < set.rows && (set.bits[std::size_t(r >> 6)] >> (r & 63)) & 1;
        return true;
    });
    if (!found)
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
    const bool found = map_named<PositionMap::Impl, int64_t>(
        live_maps(), input, output, [](const auto& map, int64_t r, int64_t& out) {
            // A row outside the map and a negative place held in it both give NULL.
            if (r < 0 || r >= int64_t(map.places.size()) || map.places[std::size_t(r)] < 0)
                return false;
            out = map.places[std::size_t(r)];
            return true;
        });
    if (!found)
        duckdb_scalar_function_set_error(info, "No such position map");
}

} // namespace

PositionMap::PositionMap(std::vector<int64_t> places) : _d(std::make_shared<Impl>())
{
    _d->places = std::move(places);
    // Registered once the places are in, so a lookup finds the map complete.
    _d->token = live_maps().add(_d);
}

// Later lookups of the number find none; a call already reading the map holds it through its own
// pointer.
PositionMap::~PositionMap() { live_maps().remove(_d->token); }

QString PositionMap::lookup_sql(const QString& row) const
{
    // The text works only while this map lives. The number is filled in first, so a % in `row` is
    // not taken for a marker.
    return QStringLiteral("lvx_place_of(%1, %2)").arg(_d->token).arg(row);
}

RowSet::RowSet(std::vector<uint64_t> bits, int64_t rows) : _d(std::make_shared<Impl>())
{
    // 65 rows need 2 words. Throwing here, before the set is registered, leaves no number behind.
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
    // Neither is volatile: sets and maps do not change once registered, so the same arguments give
    // the same answer while the object lives.
    add_scalar_function(con, "lvx_row_in", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_BOOLEAN, row_in);
    add_scalar_function(con, "lvx_place_of", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_BIGINT, place_of);
}

} // namespace lumivorexcore::duck
