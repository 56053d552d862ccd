#include "lumivorexcore/frame/DuckDb.h"

#include "lumivorexcore/result/Err.h"

#include <duckdb.h>

#include <QFile>

namespace lumivorexcore::duck {

// --- Database --------------------------------------------------------------

struct Database::Impl {
    duckdb_database db = nullptr;
};

Database::Database(const QString& path) : _d(std::make_unique<Impl>())
{
    const QByteArray p = (path.isEmpty() || path == QLatin1String(":memory:")) ? QByteArray()
                                                                                 : QFile::encodeName(path);
    char* err = nullptr;
    if (duckdb_open_ext(p.isEmpty() ? nullptr : p.constData(), &_d->db, nullptr, &err) == DuckDBError) {
        const QString msg = err ? QString::fromUtf8(err) : QStringLiteral("unknown error");
        if (err)
            duckdb_free(err);
        throw LVXException(QStringLiteral("Cannot open the database %1: %2")
                               .arg(path.isEmpty() ? QStringLiteral(":memory:") : path, msg));
    }
}

Database::~Database()
{
    if (_d->db)
        duckdb_close(&_d->db);
}

QString Database::library_version() { return QString::fromLatin1(duckdb_library_version()); }

// --- QueryResult -----------------------------------------------------------

struct QueryResult::Impl {
    duckdb_result res{};
    bool has_res = false;
    std::vector<duckdb_data_chunk> chunks;
    std::vector<int64_t> offsets; // first row of each chunk
    int64_t rows = 0;
    std::vector<duckdb_type> types;

    ~Impl()
    {
        for (auto& c : chunks)
            duckdb_destroy_data_chunk(&c);
        if (has_res)
            duckdb_destroy_result(&res);
    }

    void read_all()
    {
        const idx_t ncol = duckdb_column_count(&res);
        for (idx_t c = 0; c < ncol; ++c)
            types.push_back(duckdb_column_type(&res, c));
        while (duckdb_data_chunk ch = duckdb_fetch_chunk(res)) {
            const idx_t n = duckdb_data_chunk_get_size(ch);
            if (n == 0) {
                duckdb_destroy_data_chunk(&ch);
                continue;
            }
            offsets.push_back(rows);
            chunks.push_back(ch);
            rows += int64_t(n);
        }
    }

    // The chunk holding `row` and the row's index inside it.
    std::pair<duckdb_data_chunk, idx_t> locate(int64_t row) const
    {
        auto it = std::upper_bound(offsets.begin(), offsets.end(), row);
        const std::size_t i = std::size_t(it - offsets.begin()) - 1;
        return {chunks[i], idx_t(row - offsets[i])};
    }
};

QueryResult::QueryResult() : _d(std::make_unique<Impl>()) {}
QueryResult::~QueryResult() = default;
QueryResult::QueryResult(QueryResult&&) noexcept = default;
QueryResult& QueryResult::operator=(QueryResult&&) noexcept = default;

int64_t QueryResult::row_count() const { return _d->rows; }

int QueryResult::column_count() const { return int(_d->types.size()); }

QString QueryResult::column_name(int col) const
{
    if (!_d->has_res || col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in the result").arg(col));
    return QString::fromUtf8(duckdb_column_name(&_d->res, idx_t(col)));
}

ColumnKind QueryResult::column_kind(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in the result").arg(col));
    switch (_d->types[std::size_t(col)]) {
    case DUCKDB_TYPE_BOOLEAN: return ColumnKind::Boolean;
    case DUCKDB_TYPE_TINYINT: return ColumnKind::Int8;
    case DUCKDB_TYPE_SMALLINT: return ColumnKind::Int16;
    case DUCKDB_TYPE_INTEGER: return ColumnKind::Int32;
    case DUCKDB_TYPE_BIGINT: return ColumnKind::Int64;
    case DUCKDB_TYPE_UTINYINT: return ColumnKind::UInt8;
    case DUCKDB_TYPE_USMALLINT: return ColumnKind::UInt16;
    case DUCKDB_TYPE_UINTEGER: return ColumnKind::UInt32;
    case DUCKDB_TYPE_UBIGINT: return ColumnKind::UInt64;
    case DUCKDB_TYPE_FLOAT: return ColumnKind::Float;
    case DUCKDB_TYPE_DOUBLE: return ColumnKind::Double;
    case DUCKDB_TYPE_VARCHAR: return ColumnKind::Varchar;
    case DUCKDB_TYPE_TIMESTAMP: return ColumnKind::Timestamp;
    case DUCKDB_TYPE_DATE: return ColumnKind::Date;
    default: return ColumnKind::Other;
    }
}

bool QueryResult::is_null(int col, int64_t row) const
{
    if (col < 0 || col >= column_count() || row < 0 || row >= _d->rows)
        throw LVXException(QStringLiteral("No cell (%1, %2) in the result").arg(col).arg(row));
    const auto [chunk, i] = _d->locate(row);
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, idx_t(col));
    uint64_t* validity = duckdb_vector_get_validity(vec);
    return validity && !duckdb_validity_row_is_valid(validity, i);
}

Value QueryResult::value(int col, int64_t row) const
{
    if (is_null(col, row))
        return std::monostate{};
    const auto [chunk, i] = _d->locate(row);
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, idx_t(col));
    void* data = duckdb_vector_get_data(vec);
    switch (_d->types[std::size_t(col)]) {
    case DUCKDB_TYPE_BOOLEAN: return static_cast<bool*>(data)[i];
    case DUCKDB_TYPE_TINYINT: return int64_t(static_cast<int8_t*>(data)[i]);
    case DUCKDB_TYPE_SMALLINT: return int64_t(static_cast<int16_t*>(data)[i]);
    case DUCKDB_TYPE_INTEGER: return int64_t(static_cast<int32_t*>(data)[i]);
    case DUCKDB_TYPE_BIGINT: return static_cast<int64_t*>(data)[i];
    case DUCKDB_TYPE_UTINYINT: return int64_t(static_cast<uint8_t*>(data)[i]);
    case DUCKDB_TYPE_USMALLINT: return int64_t(static_cast<uint16_t*>(data)[i]);
    case DUCKDB_TYPE_UINTEGER: return int64_t(static_cast<uint32_t*>(data)[i]);
    case DUCKDB_TYPE_UBIGINT: return static_cast<uint64_t*>(data)[i];
    case DUCKDB_TYPE_FLOAT: return double(static_cast<float*>(data)[i]);
    case DUCKDB_TYPE_DOUBLE: return static_cast<double*>(data)[i];
    case DUCKDB_TYPE_VARCHAR: {
        duckdb_string_t* s = &static_cast<duckdb_string_t*>(data)[i];
        return QString::fromUtf8(duckdb_string_t_data(s), int(duckdb_string_t_length(*s)));
    }
    case DUCKDB_TYPE_TIMESTAMP: return Timestamp{static_cast<duckdb_timestamp*>(data)[i].micros};
    case DUCKDB_TYPE_DATE: return Date{static_cast<duckdb_date*>(data)[i].days};
    default:
        throw LVXException(QStringLiteral("Column '%1' has a type that cannot be read here").arg(column_name(col)));
    }
}

// --- Connection ------------------------------------------------------------

struct Connection::Impl {
    duckdb_connection con = nullptr;
};

Connection::Connection(const std::shared_ptr<Database>& db) : _db(db), _d(std::make_unique<Impl>())
{
    if (!db)
        throw LVXException(QStringLiteral("No database to connect to"));
    if (duckdb_connect(db->_d->db, &_d->con) == DuckDBError)
        throw LVXException(QStringLiteral("Cannot connect to the database"));
}

Connection::~Connection()
{
    if (_d->con)
        duckdb_disconnect(&_d->con);
}

void Connection::interrupt() { duckdb_interrupt(_d->con); }

namespace {

duckdb_state bind_value(duckdb_prepared_statement st, idx_t idx, const Value& v)
{
    return std::visit(
        [&](const auto& x) -> duckdb_state {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return duckdb_bind_null(st, idx);
            else if constexpr (std::is_same_v<T, bool>)
                return duckdb_bind_boolean(st, idx, x);
            else if constexpr (std::is_same_v<T, int64_t>)
                return duckdb_bind_int64(st, idx, x);
            else if constexpr (std::is_same_v<T, uint64_t>)
                return duckdb_bind_uint64(st, idx, x);
            else if constexpr (std::is_same_v<T, double>)
                return duckdb_bind_double(st, idx, x);
            else if constexpr (std::is_same_v<T, QString>) {
                const QByteArray u = x.toUtf8();
                return duckdb_bind_varchar_length(st, idx, u.constData(), idx_t(u.size()));
            } else if constexpr (std::is_same_v<T, Timestamp>)
                return duckdb_bind_timestamp(st, idx, duckdb_timestamp{x.micros});
            else
                return duckdb_bind_date(st, idx, duckdb_date{x.days});
        },
        v);
}

} // namespace

OPResult Connection::execute(const QString& sql, QueryResult* out, const std::vector<Value>& params)
{
    const QByteArray text = sql.toUtf8();
    QueryResult local;
    QueryResult& qr = out ? *out : local;
    qr = QueryResult();
    duckdb_state state;
    if (params.empty()) {
        state = duckdb_query(_d->con, text.constData(), &qr._d->res);
        qr._d->has_res = true;
    } else {
        duckdb_prepared_statement st = nullptr;
        if (duckdb_prepare(_d->con, text.constData(), &st) == DuckDBError) {
            const QString err = QString::fromUtf8(duckdb_prepare_error(st));
            duckdb_destroy_prepare(&st);
            return OPResult::make_error(QStringLiteral("The statement could not be prepared"), err);
        }
        for (std::size_t i = 0; i < params.size(); ++i)
            if (bind_value(st, idx_t(i + 1), params[i]) == DuckDBError) {
                duckdb_destroy_prepare(&st);
                return OPResult::make_error(QStringLiteral("The statement could not be prepared"),
                                            QStringLiteral("Cannot bind parameter %1").arg(i + 1));
            }
        state = duckdb_execute_prepared(st, &qr._d->res);
        qr._d->has_res = true;
        duckdb_destroy_prepare(&st);
    }
    if (state == DuckDBError) {
        const QString err = QString::fromUtf8(duckdb_result_error(&qr._d->res));
        const bool interrupted = duckdb_result_error_type(&qr._d->res) == DUCKDB_ERROR_INTERRUPT;
        qr = QueryResult();
        return OPResult::make_error(interrupted ? QStringLiteral("The statement was cancelled")
                                                : QStringLiteral("The statement failed"),
                                    err, interrupted ? OPResultErrorCode::CANCELLED : OPResultErrorCode::NONE);
    }
    qr._d->read_all();
    return OPResult::make_success();
}

QString Connection::quote_identifier(const QString& name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString Connection::quote_literal(const QString& text)
{
    QString q = text;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace lumivorexcore::duck
