#include "lumivorexcore/pyworker/FrameCodec.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace lumivorexcore {

namespace {

// Rows read per window: few queries, a bounded amount of cells in memory.
constexpr int64_t kChunkRows = 262144;

enum class Wire { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Micros, Text };

Wire wire_of(const QString& t)
{
    if (t == dtype::BOOL) return Wire::Bool;
    if (t == dtype::INT8) return Wire::I8;
    if (t == dtype::INT16) return Wire::I16;
    if (t == dtype::INT32) return Wire::I32;
    if (t == dtype::INT64) return Wire::I64;
    if (t == dtype::UINT8) return Wire::U8;
    if (t == dtype::UINT16) return Wire::U16;
    if (t == dtype::UINT32) return Wire::U32;
    if (t == dtype::UINT64) return Wire::U64;
    if (t == dtype::FLOAT32) return Wire::F32;
    if (t == dtype::FLOAT64) return Wire::F64;
    if (t == dtype::DATETIME || t == dtype::TIMEDELTA) return Wire::Micros;
    if (t == dtype::OBJECT || t == dtype::CATEGORY) return Wire::Text;
    throw LVXException(QStringLiteral("Columns of type '%1' cannot be passed to Python").arg(t));
}

int item_size(Wire w)
{
    switch (w) {
    case Wire::Bool:
    case Wire::I8:
    case Wire::U8: return 1;
    case Wire::I16:
    case Wire::U16: return 2;
    case Wire::I32:
    case Wire::U32:
    case Wire::F32: return 4;
    case Wire::Text: return 0;
    default: return 8;
    }
}

template <class T>
void put(char* dst, T v)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(dst, &v, sizeof(T)); // the engine runs on little-endian machines only
}

template <class T>
T get(const char* src)
{
    T v;
    std::memcpy(&v, src, sizeof(T));
    return v;
}

int64_t as_int(const CellValue& v)
{
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    if (const uint64_t* u = std::get_if<uint64_t>(&v)) return int64_t(*u);
    if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (const double* d = std::get_if<double>(&v)) return int64_t(*d);
    if (const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v)) return t->micros;
    if (const duck::Timedelta* t = std::get_if<duck::Timedelta>(&v)) return t->micros;
    if (const duck::Date* d = std::get_if<duck::Date>(&v)) return int64_t(d->days) * 86400000000LL;
    throw LVXException(QStringLiteral("A value of the frame does not fit its column type"));
}

double as_double(const CellValue& v)
{
    if (const double* d = std::get_if<double>(&v)) return *d;
    if (const int64_t* i = std::get_if<int64_t>(&v)) return double(*i);
    if (const uint64_t* u = std::get_if<uint64_t>(&v)) return double(*u);
    throw LVXException(QStringLiteral("A value of the frame does not fit its column type"));
}

// Appends the UTF-8 form of `s` to `out` without a temporary for ASCII text.
void append_utf8(QByteArray& out, const QString& s)
{
    const int n = s.size();
    const QChar* p = s.constData();
    const int old = out.size();
    out.resize(old + n);
    char* d = out.data() + old;
    int i = 0;
    for (; i < n && p[i].unicode() < 0x80; ++i)
        d[i] = char(p[i].unicode());
    if (i == n)
        return;
    out.resize(old + i);
    out += QStringView(s).mid(i).toUtf8();
}

struct ColumnOut {
    Wire wire;
    QByteArray data;
    QByteArray mask;
    QByteArray offsets;
    bool any_missing = false;
};

} // namespace

QJsonObject FrameCodec::encode(const DataFramePtr& df, std::vector<QByteArray>& buffers)
{
    const int64_t n = df ? df->row_count() : 0;
    const int nc = df ? df->column_count() : 0;
    std::vector<ColumnOut> cols(static_cast<std::size_t>(nc));
    for (int c = 0; c < nc; ++c) {
        ColumnOut& o = cols[std::size_t(c)];
        o.wire = wire_of(df->dtype(c));
        o.mask = QByteArray(int(n), '\1');
        if (o.wire == Wire::Text) {
            o.offsets = QByteArray(int((n + 1) * 8), '\0');
        } else {
            o.data = QByteArray(int(n * item_size(o.wire)), '\0');
        }
    }
    // Rows are read in table order (a frame's row position is its table's
    // rowid), a block at a time, column by column.
    QStringList sel;
    for (int c = 0; c < nc; ++c)
        sel << df->column_sql(c);
    const QString sql = nc == 0 ? QString()
                                : QStringLiteral("SELECT %1 FROM %2 WHERE rowid >= $1 AND rowid < $2 ORDER BY rowid")
                                      .arg(sel.join(QStringLiteral(", ")), df->table_sql());
    auto con = FrameStore::instance().connection();
    for (int64_t begin = 0; begin < n && nc > 0; begin += kChunkRows) {
        const int64_t end = std::min(n, begin + kChunkRows);
        duck::QueryResult q;
        const OPResult res = con->execute(sql, &q, {begin, end});
        if (res.error || q.row_count() != end - begin)
            throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read%3")
                                   .arg(begin)
                                   .arg(end)
                                   .arg(res.details ? QStringLiteral(": ") + *res.details : QString()));
        for (int c = 0; c < nc; ++c) {
            ColumnOut& o = cols[std::size_t(c)];
            const int sz = item_size(o.wire);
            for (int64_t r = 0; r < q.row_count(); ++r) {
                const int64_t i = begin + r;
                const CellValue v = q.value(c, r);
                if (is_na(v)) {
                    o.mask[int(i)] = '\0';
                    o.any_missing = true;
                    if (o.wire == Wire::Text)
                        put<int64_t>(o.offsets.data() + (i + 1) * 8, int64_t(o.data.size()));
                    continue;
                }
                char* dst = o.data.data() + i * sz;
                switch (o.wire) {
                case Wire::Bool: put<uint8_t>(dst, uint8_t(as_int(v) != 0)); break;
                case Wire::I8: put<int8_t>(dst, int8_t(as_int(v))); break;
                case Wire::I16: put<int16_t>(dst, int16_t(as_int(v))); break;
                case Wire::I32: put<int32_t>(dst, int32_t(as_int(v))); break;
                case Wire::I64:
                case Wire::Micros: put<int64_t>(dst, as_int(v)); break;
                case Wire::U8: put<uint8_t>(dst, uint8_t(as_int(v))); break;
                case Wire::U16: put<uint16_t>(dst, uint16_t(as_int(v))); break;
                case Wire::U32: put<uint32_t>(dst, uint32_t(as_int(v))); break;
                case Wire::U64: put<uint64_t>(dst, uint64_t(as_int(v))); break;
                case Wire::F32: put<float>(dst, float(as_double(v))); break;
                case Wire::F64: put<double>(dst, as_double(v)); break;
                case Wire::Text: {
                    const QString* s = std::get_if<QString>(&v);
                    append_utf8(o.data, s ? *s : cell_text(v));
                    put<int64_t>(o.offsets.data() + (i + 1) * 8, int64_t(o.data.size()));
                    break;
                }
                }
            }
        }
    }
    QJsonArray columns;
    for (int c = 0; c < nc; ++c) {
        ColumnOut& o = cols[std::size_t(c)];
        QJsonObject col{{QStringLiteral("name"), df->column_name(c)}, {QStringLiteral("dtype"), df->dtype(c)}};
        col.insert(QStringLiteral("data"), int(buffers.size()));
        buffers.push_back(std::move(o.data));
        if (o.wire == Wire::Text) {
            col.insert(QStringLiteral("offsets"), int(buffers.size()));
            buffers.push_back(std::move(o.offsets));
        }
        if (o.any_missing) {
            col.insert(QStringLiteral("mask"), int(buffers.size()));
            buffers.push_back(std::move(o.mask));
        }
        columns.append(col);
    }
    return QJsonObject{{QStringLiteral("rows"), double(n)}, {QStringLiteral("columns"), columns}};
}

DataFramePtr FrameCodec::decode(const QJsonObject& meta, const std::vector<QByteArray>& buffers)
{
    auto bad = [](const QString& why) {
        return LVXException(QStringLiteral("The Python worker sent a malformed frame: %1").arg(why));
    };
    const double rows_d = meta.value(QStringLiteral("rows")).toDouble(-1);
    if (rows_d < 0 || rows_d > double(INT32_MAX))
        throw bad(QStringLiteral("row count"));
    const int64_t n = int64_t(rows_d);
    const QJsonArray columns = meta.value(QStringLiteral("columns")).toArray();
    if (columns.isEmpty())
        return DataFrame::empty();
    auto buffer = [&](const QJsonObject& col, const QString& key, int64_t size) -> const QByteArray* {
        const QJsonValue v = col.value(key);
        if (v.isUndefined() || v.isNull())
            return nullptr;
        const int i = v.toInt(-1);
        if (i < 0 || std::size_t(i) >= buffers.size())
            throw bad(QStringLiteral("buffer index"));
        const QByteArray* b = &buffers[std::size_t(i)];
        if (size >= 0 && b->size() != size)
            throw bad(QStringLiteral("buffer size of column '%1'").arg(col.value(QStringLiteral("name")).toString()));
        return b;
    };

    const int nc = columns.size();
    QStringList names, dtypes;
    struct ColumnIn {
        Wire wire;
        const QByteArray* mask;
        const QByteArray* data;
        const QByteArray* offsets;
    };
    std::vector<ColumnIn> in;
    for (int c = 0; c < nc; ++c) {
        const QJsonObject col = columns[c].toObject();
        const QString name = col.value(QStringLiteral("name")).toString();
        const QString dt = col.value(QStringLiteral("dtype")).toString();
        Wire wire;
        try {
            wire = wire_of(dt);
        } catch (const LVXException&) {
            throw bad(QStringLiteral("column '%1' has the unknown type '%2'").arg(name, dt));
        }
        names << name;
        dtypes << dt;
        ColumnIn ci{wire, buffer(col, QStringLiteral("mask"), n), nullptr, nullptr};
        ci.data = buffer(col, QStringLiteral("data"), wire == Wire::Text ? -1 : n * item_size(wire));
        if (!ci.data)
            throw bad(QStringLiteral("column '%1' has no data").arg(name));
        if (wire == Wire::Text) {
            ci.offsets = buffer(col, QStringLiteral("offsets"), (n + 1) * 8);
            if (!ci.offsets)
                throw bad(QStringLiteral("column '%1' has no offsets").arg(name));
        }
        in.push_back(ci);
    }

    // The rows go into a staging table through the appender, one reused row
    // at a time; the frame is then made from it.
    QStringList defs, select;
    std::vector<QSet<QString>> categories(static_cast<std::size_t>(nc));
    for (int c = 0; c < nc; ++c) {
        const QString p = duck::Connection::quote_identifier(QStringLiteral("c%1").arg(c));
        defs << p + QLatin1Char(' ') + dtype::sql_type(dtypes[c]);
    }
    const QString staging = FrameStore::instance().new_table_name();
    const QString staging_sql = duck::Connection::quote_identifier(staging);
    auto con = FrameStore::instance().connection();
    auto run = [&](const QString& sql) {
        const OPResult r = con->execute(sql);
        if (r.error)
            throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    };
    run(QStringLiteral("CREATE TABLE %1 (%2)").arg(staging_sql, defs.join(QStringLiteral(", "))));
    struct Drop {
        duck::Connection& con;
        QString table;
        ~Drop() { con.execute(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table)); }
    } drop{*con, staging_sql};
    {
        duck::Appender app(*con, staging);
        std::vector<CellValue> row(static_cast<std::size_t>(nc));
        for (int64_t i = 0; i < n; ++i) {
            for (int c = 0; c < nc; ++c) {
                const ColumnIn& ci = in[std::size_t(c)];
                CellValue& out = row[std::size_t(c)];
                out = std::monostate{};
                if (ci.mask && ci.mask->at(int(i)) == '\0')
                    continue; // missing
                const char* d = ci.data->constData();
                const char* p = d + i * item_size(ci.wire);
                switch (ci.wire) {
                case Wire::Bool: out = get<uint8_t>(p) != 0; break;
                case Wire::I8: out = int64_t(get<int8_t>(p)); break;
                case Wire::I16: out = int64_t(get<int16_t>(p)); break;
                case Wire::I32: out = int64_t(get<int32_t>(p)); break;
                case Wire::I64: out = get<int64_t>(p); break;
                case Wire::U8: out = int64_t(get<uint8_t>(p)); break;
                case Wire::U16: out = int64_t(get<uint16_t>(p)); break;
                case Wire::U32: out = int64_t(get<uint32_t>(p)); break;
                case Wire::U64: out = get<uint64_t>(p); break;
                case Wire::F32: {
                    const float f = get<float>(p);
                    if (f == f)
                        out = double(f);
                    break;
                }
                case Wire::F64: {
                    const double f = get<double>(p);
                    if (f == f)
                        out = f;
                    break;
                }
                case Wire::Micros:
                    if (dtypes[c] == dtype::DATETIME)
                        out = duck::Timestamp{get<int64_t>(p)};
                    else
                        out = duck::Timedelta{get<int64_t>(p)};
                    break;
                case Wire::Text: {
                    const int64_t a = get<int64_t>(ci.offsets->constData() + i * 8);
                    const int64_t b = get<int64_t>(ci.offsets->constData() + (i + 1) * 8);
                    if (a < 0 || b < a || b > ci.data->size())
                        throw bad(QStringLiteral("text offsets of column '%1'").arg(names[c]));
                    const QString text = QString::fromUtf8(d + a, int(b - a));
                    if (dtypes[c] == dtype::CATEGORY)
                        categories[std::size_t(c)].insert(text);
                    out = text;
                    break;
                }
                }
            }
            const OPResult r = app.append_row(row);
            if (r.error)
                throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
        }
        const OPResult r = app.close();
        if (r.error)
            throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    }
    for (int c = 0; c < nc; ++c) {
        const QString p = duck::Connection::quote_identifier(QStringLiteral("c%1").arg(c));
        if (dtypes[c] != dtype::CATEGORY) {
            select << p;
            continue;
        }
        // A category column becomes an enum of its sorted distinct values.
        QStringList members = categories[std::size_t(c)].values();
        std::sort(members.begin(), members.end());
        if (members.isEmpty())
            members << QString();
        for (QString& m : members)
            m = duck::Connection::quote_literal(m);
        select << QStringLiteral("CAST(%1 AS ENUM(%2))").arg(p, members.join(QStringLiteral(", ")));
    }
    return DataFrame::from_query(QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(select.join(QStringLiteral(", ")), staging_sql),
                                 {}, names);
}

} // namespace lumivorexcore
