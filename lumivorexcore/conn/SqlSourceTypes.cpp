#include "lumivorexcore/conn/SqlSourceTypes.h"

#include "lumivorexcore/frame/DataFrame.h"

#include <QDate>
#include <QSqlField>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <optional>

namespace lumivorexcore::sql_source_types {

namespace {

// PostgreSQL's type ids (pg_type.oid) as its driver reports them.
constexpr int PG_DATE = 1082;
constexpr int PG_TIMESTAMPTZ = 1184;
constexpr int PG_NUMERIC = 1700;
// MariaDB/MySQL's field types (enum_field_types) as its driver reports them.
constexpr int MY_DATE = 10;
constexpr int MY_NEWDATE = 14;
// Digits a double holds exactly: a wider numeric is not written from one.
constexpr int DOUBLE_DIGITS = 15;
constexpr int64_t MICROS_PER_DAY = 86400LL * 1000000LL;
constexpr int64_t ROWS_PER_PASS = 50000;

// Every non-missing cell of the column passes `fits`.
template <class Fits>
bool all_cells(const DataFrame& df, int col, Fits fits)
{
    for (int64_t begin = 0; begin < df.row_count(); begin += ROWS_PER_PASS) {
        const int64_t end = std::min(df.row_count(), begin + ROWS_PER_PASS);
        const FrameWindow w = df.window(begin, end, {col}, false);
        for (int64_t r = 0; r < end - begin; ++r) {
            const CellValue& v = w.at(r, 0);
            if (!is_na(v) && !fits(v))
                return false;
        }
    }
    return true;
}

// The text of a date as a date column reads ("2024-09-12"); none for
// another value.
std::optional<QString> iso_date(const CellValue& v)
{
    const auto* text = std::get_if<QString>(&v);
    if (!text || text->size() != 10 || !QDate::fromString(*text, Qt::ISODate).isValid())
        return std::nullopt;
    return *text;
}

bool fits_numeric(const SqlSourceType& t, const CellValue& v)
{
    double d = 0;
    if (const auto* f = std::get_if<double>(&v))
        d = *f;
    else if (const auto* i = std::get_if<int64_t>(&v))
        d = double(*i);
    else
        return false;
    if (!std::isfinite(d))
        return false;
    const double scaled = d * std::pow(10.0, t.scale);
    const double whole = std::round(scaled);
    // No digits past the scale beyond a double's own rounding (a few units
    // of its last place, never a hundredth of the last decimal), and no more
    // digits than the type has.
    const double rounding = std::min(0.01, std::max(1e-9, std::fabs(scaled) * 4e-15));
    if (std::fabs(scaled - whole) > rounding)
        return false;
    return std::fabs(whole) < std::pow(10.0, t.precision);
}

} // namespace

SqlSourceType of_field(LVXConn kind, const QSqlField& field)
{
    SqlSourceType t;
    if (kind == LVXConn::MYSQL) {
        // Only its date is kept: a DECIMAL's length is its display width,
        // not its digits, and a DATETIME or TIMESTAMP is what the frame holds.
        if (field.typeID() == MY_DATE || field.typeID() == MY_NEWDATE)
            t.kind = SqlSourceType::Kind::DATE;
        return t;
    }
    if (kind != LVXConn::POSTGRESQL)
        return t;
    switch (field.typeID()) {
    case PG_NUMERIC:
        // A numeric without its precision (length -1) takes any digits: a
        // double cannot say which it held.
        if (field.length() > 0 && field.length() <= DOUBLE_DIGITS && field.precision() >= 0 &&
            field.precision() <= field.length()) {
            t.kind = SqlSourceType::Kind::NUMERIC;
            t.precision = field.length();
            t.scale = field.precision();
        }
        break;
    case PG_DATE: t.kind = SqlSourceType::Kind::DATE; break;
    case PG_TIMESTAMPTZ: t.kind = SqlSourceType::Kind::TIMESTAMPTZ; break;
    default: break;
    }
    return t;
}

ColumnWrite column_write(LVXConn kind, const DataFrame& df, int col, const SqlSourceTypes& source_types)
{
    ColumnWrite out;
    if (kind != LVXConn::POSTGRESQL && kind != LVXConn::MYSQL)
        return out;
    const auto it = source_types.find(df.column_name(col));
    if (it == source_types.end())
        return out;
    const SqlSourceType& t = *it;
    // MariaDB/MySQL has no zoned type, and a numeric kept elsewhere is not
    // carried over to it.
    if (kind == LVXConn::MYSQL && t.kind != SqlSourceType::Kind::DATE)
        return out;
    const QString dt = df.dtype(col);
    bool fits = false;
    switch (t.kind) {
    case SqlSourceType::Kind::NUMERIC:
        fits = (dtype::is_float(dt) || dt == dtype::INT64) &&
               all_cells(df, col, [&t](const CellValue& v) { return fits_numeric(t, v); });
        if (fits)
            out.sql_type = QStringLiteral("NUMERIC(%1,%2)").arg(t.precision).arg(t.scale);
        break;
    case SqlSourceType::Kind::DATE:
        // The ISO dates a date column reads as, or date-times at midnight.
        fits = (dt == dtype::OBJECT && all_cells(df, col, [](const CellValue& v) { return bool(iso_date(v)); })) ||
               (dt == dtype::DATETIME && all_cells(df, col, [](const CellValue& v) {
                    const auto* ts = std::get_if<duck::Timestamp>(&v);
                    return std::get_if<duck::Date>(&v) || (ts && ts->micros % MICROS_PER_DAY == 0);
                }));
        if (fits)
            out.sql_type = QStringLiteral("DATE");
        break;
    case SqlSourceType::Kind::TIMESTAMPTZ:
        fits = dt == dtype::DATETIME;
        if (fits)
            out.sql_type = QStringLiteral("TIMESTAMPTZ");
        break;
    case SqlSourceType::Kind::NONE: break;
    }
    if (fits)
        out.as = t;
    return out;
}

std::optional<QVariant> bind_as(const SqlSourceType& as, const CellValue& v)
{
    if (is_na(v))
        return std::nullopt;
    switch (as.kind) {
    case SqlSourceType::Kind::NUMERIC:
        // The decimal's own text, so no binary fraction reaches the table.
        if (const auto* d = std::get_if<double>(&v))
            return QVariant(QString::number(*d, 'f', as.scale));
        return std::nullopt;
    case SqlSourceType::Kind::DATE:
        if (const auto* ts = std::get_if<duck::Timestamp>(&v))
            return QVariant(timestamp_text(ts->micros).left(10));
        if (const std::optional<QString> day = iso_date(v))
            return QVariant(*day);
        return std::nullopt;
    case SqlSourceType::Kind::TIMESTAMPTZ:
        // The values were read as UTC: written with that zone.
        if (const auto* ts = std::get_if<duck::Timestamp>(&v))
            return QVariant(timestamp_text(ts->micros) + QStringLiteral("+00"));
        return std::nullopt;
    case SqlSourceType::Kind::NONE: break;
    }
    return std::nullopt;
}

} // namespace lumivorexcore::sql_source_types
