#include "lumivorexcore/frame/FrameValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumivorexcore {

bool is_na(const CellValue& v)
{
    if (std::holds_alternative<std::monostate>(v))
        return true;
    if (const double* d = std::get_if<double>(&v))
        return std::isnan(*d);
    return false;
}

namespace dtype {

namespace {

struct IntInfo {
    bool is_signed;
    int bits;
};

bool int_info(const QString& t, IntInfo* out)
{
    static const struct {
        const char* name;
        IntInfo info;
    } table[] = {{"int8", {true, 8}},    {"int16", {true, 16}},   {"int32", {true, 32}},   {"int64", {true, 64}},
                 {"uint8", {false, 8}},  {"uint16", {false, 16}}, {"uint32", {false, 32}}, {"uint64", {false, 64}}};
    for (const auto& e : table)
        if (t == QLatin1String(e.name)) {
            *out = e.info;
            return true;
        }
    return false;
}

} // namespace

bool is_integer(const QString& t)
{
    IntInfo i{};
    return int_info(t, &i);
}

bool is_float(const QString& t) { return t == FLOAT32 || t == FLOAT64; }

bool is_numeric(const QString& t) { return is_integer(t) || is_float(t); }

QString common_numeric(const QStringList& types)
{
    // numpy's promotion: the smallest type that holds every value of each.
    int sbits = 0, ubits = 0, fbits = 0;
    for (const QString& t : types) {
        IntInfo i{};
        if (int_info(t, &i))
            (i.is_signed ? sbits : ubits) = std::max(i.is_signed ? sbits : ubits, i.bits);
        else if (t == FLOAT32)
            fbits = std::max(fbits, 32);
        else
            fbits = 64;
    }
    // Integer part first: a signed type must hold the unsigned values too.
    int ibits = 0; // bits of the common integer type, 128 = none fits
    bool isigned = sbits > 0;
    if (sbits && ubits)
        ibits = ubits >= 64 ? 128 : std::max(sbits, ubits * 2);
    else
        ibits = std::max(sbits, ubits);
    if (fbits == 0) {
        if (ibits > 64)
            return FLOAT64;
        return QStringLiteral("%1int%2").arg(isigned ? "" : "u").arg(ibits);
    }
    // A float32 holds integers of up to 16 bits exactly; wider ones need float64.
    if (fbits == 32 && ibits <= 16)
        return FLOAT32;
    return FLOAT64;
}

QString sql_type(const QString& t)
{
    static const struct {
        const char* name;
        const char* sql;
    } table[] = {{"bool", "BOOLEAN"},   {"int8", "TINYINT"},       {"int16", "SMALLINT"},
                 {"int32", "INTEGER"},  {"int64", "BIGINT"},       {"uint8", "UTINYINT"},
                 {"uint16", "USMALLINT"}, {"uint32", "UINTEGER"},  {"uint64", "UBIGINT"},
                 {"float32", "FLOAT"},  {"float64", "DOUBLE"},     {"object", "VARCHAR"},
                 {"category", "VARCHAR"}, {"datetime64[ns]", "TIMESTAMP"}, {"timedelta64[ns]", "INTERVAL"}};
    for (const auto& e : table)
        if (t == QLatin1String(e.name))
            return QString::fromLatin1(e.sql);
    return {};
}

} // namespace dtype

QString sample_std_sql(const QString& x, bool variance)
{
    return QStringLiteral("CASE WHEN bool_and(isfinite(%1)) THEN %2(CASE WHEN isfinite(%1) THEN %1 END) END")
        .arg(x, variance ? QStringLiteral("var_samp") : QStringLiteral("stddev_samp"));
}

namespace {

// Python's repr layout of shortest round-trip digits: exponent notation when
// the decimal exponent is below -4 or at least 16.
template <typename F>
QString repr_of(F v)
{
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const std::size_t epos = s.find('e');
    const int exp = std::atoi(s.c_str() + epos + 1);
    std::string digits = s.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out;
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    } else {
        const int decpt = exp + 1;
        const int nd = int(digits.size());
        if (decpt <= 0)
            out = "0." + std::string(std::size_t(-decpt), '0') + digits;
        else if (decpt >= nd)
            out = digits + std::string(std::size_t(decpt - nd), '0') + ".0";
        else
            out = digits.substr(0, std::size_t(decpt)) + "." + digits.substr(std::size_t(decpt));
    }
    return QString::fromLatin1((sign + out).c_str());
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

constexpr int64_t DAY_MICROS = int64_t(86400) * 1000000;

} // namespace

QString python_float_repr(double v) { return repr_of(v); }

QString python_float32_repr(float v) { return repr_of(v); }

QString timestamp_text(int64_t micros)
{
    const int64_t days = duck::floor_div(micros, DAY_MICROS);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    return QStringLiteral("%1-%2-%3 ")
               .arg(y, 4, 10, QLatin1Char('0'))
               .arg(m, 2, 10, QLatin1Char('0'))
               .arg(d, 2, 10, QLatin1Char('0'))
           + duck::clock_text(micros - days * DAY_MICROS);
}

QString timedelta_text(int64_t micros)
{
    const int64_t days = duck::floor_div(micros, DAY_MICROS);
    const int64_t rest = micros - days * DAY_MICROS;
    return QStringLiteral("%1 days %2%3").arg(days).arg(days < 0 ? QStringLiteral("+") : QString()).arg(duck::clock_text(rest));
}

int64_t timestamp_micros(int year, int month, int day, int hour, int minute, int second, int64_t micro)
{
    return days_from_civil(year, unsigned(month), unsigned(day)) * DAY_MICROS
           + ((int64_t(hour) * 60 + minute) * 60 + second) * 1000000 + micro;
}

QString cell_text(const CellValue& v, const QString& t)
{
    return std::visit(
        [&](const auto& x) -> QString {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return QString();
            else if constexpr (std::is_same_v<T, bool>)
                return x ? QStringLiteral("True") : QStringLiteral("False");
            else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
                return QString::number(x);
            else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(x))
                    return QString();
                return t == dtype::FLOAT32 ? python_float32_repr(float(x)) : python_float_repr(x);
            } else if constexpr (std::is_same_v<T, QString>)
                return x;
            else if constexpr (std::is_same_v<T, duck::Timestamp>)
                return timestamp_text(x.micros);
            else if constexpr (std::is_same_v<T, duck::Date>)
                return timestamp_text(int64_t(x.days) * DAY_MICROS).left(10);
            else
                return timedelta_text(x.micros);
        },
        v);
}

} // namespace lumivorexcore
