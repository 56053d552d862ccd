/*
 * Decides how a frame's values and column types appear as text and as SQL. Most functions only
 * build a string, often an SQL expression for a caller to place in a query; time_forms alone runs
 * one, on a connection leased from FrameStore. For times, time_form_sql yields a number for a
 * column, time_form_of turns it back into a TimeForm, and time_form_text cuts the full timestamp
 * text to it. For dates in text, date_forms lists the accepted layouts, form_sql makes each a CASE
 * branch, and text_to_datetime_sql joins them and puts the real column expression in last.
 */
#include "lumivorexcore/frame/FrameValue.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumivorexcore {

// Missing is either the empty alternative or a NaN double; cell_text shows both as empty text.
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

// Names must match exactly, case included. For an unknown name `out` is left as it was.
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

// "bool" is in neither group and so is not numeric.
bool is_numeric(const QString& t) { return is_integer(t) || is_float(t); }

// The widest signed, unsigned and float widths are gathered separately, so neither order nor
// duplicates matter. The list must hold at least one type: with none, the widths stay 0 and the
// name built is "uint0".
QString common_numeric(const QStringList& types)
{
    // numpy's promotion: the smallest type that holds every value of each.
    int sbits = 0, ubits = 0, fbits = 0;
    // A type that is neither an integer nor float32 counts as float64 here, "bool" included.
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
    // A signed type needs twice the bits to hold an unsigned one: int8 with uint16 gives max(8,
    // 32), so int32. For uint64 that would be 128 bits, and int64 with uint64 ends as float64.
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

// "object" and "category" share VARCHAR, so the type cannot be told back from the SQL name. An
// unknown type gives a null string, which the caller must check before building a cast.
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

// One infinite or NaN value makes the whole result missing, while NULLs are skipped, since
// bool_and ignores them. The finite test is repeated inside the aggregate because the engine
// computes aggregates whichever way the outer CASE goes, and the deviation functions raise an
// error on infinities.
QString sample_std_sql(const QString& x, bool variance)
{
    return QStringLiteral("CASE WHEN bool_and(isfinite(%1)) THEN %2(CASE WHEN isfinite(%1) THEN %1 END) END")
        .arg(x, variance ? QStringLiteral("var_samp") : QStringLiteral("stddev_samp"));
}

// Relies on the engine treating NaN as equal to itself, unlike IEEE comparison. A width other than
// 32 or 64 leaves the expression as it is.
QString nan_as_missing_sql(const QString& e, int float_bits)
{
    if (float_bits == 32)
        return QStringLiteral("nullif(%1, CAST('NaN' AS FLOAT))").arg(e);
    return float_bits == 64 ? QStringLiteral("lvx_nan_null(%1)").arg(e) : e;
}

// 0.0 and -0.0 compare equal but print differently. Every zero becomes the one with the lowest
// rowid, so if -0.0 comes first in the table, all zeros share the key -0.0. Other types have a
// single zero and need no rewriting.
QString first_zero_key_sql(const QString& col, const QString& dtype, const QString& table)
{
    if (!dtype::is_float(dtype))
        return col;
    return QStringLiteral("CASE WHEN %1 = 0 THEN (SELECT arg_min(%1, rowid) FROM %2 WHERE %1 = 0) ELSE %1 END")
        .arg(col, table);
}

QString column_sample_std_sql(const QString& col, const QString& dtype, const QString& table)
{
    if (dtype::is_integer(dtype)) {
        // Over the distances from the minimum. While n^2 * range^2 stays below
        // 2^124, n * sum(d^2) - sum(d)^2 is exact in HUGEINT whatever the order
        // the engine adds in, so the figure is the same on every run; past
        // that, the floating-point spread of the distances.
        const QString d = QStringLiteral("(CAST(%1 AS HUGEINT) - (SELECT min(%1) FROM %2))").arg(col, table);
        // The bound is worked out in DOUBLE, where it cannot overflow as the integer product
        // could. A thousand rows over a range of a million give 10^18, far below 2^124 (about 2 *
        // 10^37).
        const QString exact =
            QStringLiteral("(SELECT pow(CAST(max(%1) AS DOUBLE) - CAST(min(%1) AS DOUBLE), 2) * "
                           "pow(CAST(count(%1) AS DOUBLE), 2) < pow(2.0, 124) FROM %2)")
                .arg(col, table);
        // For 1, 2, 4 the distances are 0, 1, 3: 3 * 10 - 4 * 4 = 14, divided by 3 * 2, and the
        // root is about 1.53. The bound is tested again inside each sum, because the sums are
        // computed even when the ELSE branch is taken and their products could overflow HUGEINT.
        // Fewer than two values would divide by zero, hence the first WHEN.
        return QStringLiteral("CASE WHEN count(%1) < 2 THEN NULL WHEN %3 THEN "
                              "sqrt(CAST(count(%1) * sum(CASE WHEN %3 THEN %2 * %2 END) - "
                              "sum(CASE WHEN %3 THEN %2 END) * sum(CASE WHEN %3 THEN %2 END) AS DOUBLE) / "
                              "(CAST(count(%1) AS DOUBLE) * (count(%1) - 1))) "
                              "ELSE stddev_samp(CAST(%2 AS DOUBLE)) END")
            .arg(col, d, exact);
    }
    return sample_std_sql(QStringLiteral("CAST(%1 AS DOUBLE)").arg(col));
}

namespace {

// Python's repr layout of shortest round-trip digits: exponent notation when
// the decimal exponent is below -4 or at least 16.
template <typename F>
QString repr_of(F v)
{
    // NaN and the infinities have no digits or exponent to take apart, so they leave before the
    // parsing below.
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same F. The
    // type therefore matters: 0.1 held as float gives "1e-01", but widened to double it gives
    // "1.0000000149011612e-01".
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    std::string sign;
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const std::size_t epos = s.find('e');
    // The scientific form has an exponent with a sign, which atoi reads: "1.2345e+03" gives 3, and
    // the digits become "12345".
    const int exp = std::atoi(s.c_str() + epos + 1);
    std::string digits = s.substr(0, epos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // One digit is kept, so zero stays "0" and comes out as "0.0", or "-0.0" with its sign.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out;
    // 1e16 becomes "1e+16" and 0.00000015 becomes "1.5e-07"; the exponent has at least two digits.
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    } else {
        // decpt is where the point falls, counted from the first digit. 0.00125 has digits "125"
        // and decpt -2, so two zeros go in front; 1500 has "15" and decpt 4, so two follow, then
        // ".0"; 12.345 has decpt 2 and is split.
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
    // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last of its
    // year, and the month lengths follow one formula.
    z += 719468;
    // Division rounds towards zero, so a negative day is lowered first to land in the era before.
    // An era is 400 years, or 146097 days.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Day 0 (1970-01-01) is 719468 after the shift: era 4, day 135080 of the era, year 369 of it.
    // That makes March-based year 1969, day 306, month 10, which is 1 January; the last line adds
    // the year back for January and February.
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
    // The inverse of civil_from_days: January and February count to the year before. 2021-03-04
    // gives era 5, day 7673 of it, and 730485 + 7673 - 719468 = 18690. Month and day are not
    // checked for range.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// The cast comes first because the product, 8.64 * 10^10, does not fit an int.
constexpr int64_t DAY_MICROS = int64_t(86400) * 1000000;

} // namespace

QString python_float_repr(double v) { return repr_of(v); }

// The float must arrive unwidened: repr_of picks the shortest digits for the type it is given.
QString python_float32_repr(float v) { return repr_of(v); }

// Flooring keeps the time of day positive before 1970: -1 is day -1 with 86399999999 microseconds,
// on 1969-12-31. time_form_text and cell_text cut this text at fixed positions, so the date has to
// stay ten characters wide, as it does for years 0 to 9999.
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

// Only the days carry a sign: minus one hour is day -1 plus 23 hours, written "-1 days +" and the
// clock.
QString timedelta_text(int64_t micros)
{
    const int64_t days = duck::floor_div(micros, DAY_MICROS);
    const int64_t rest = micros - days * DAY_MICROS;
    return QStringLiteral("%1 days %2%3").arg(days).arg(days < 0 ? QStringLiteral("+") : QString()).arg(duck::clock_text(rest));
}

// The result is a TimeForm as an integer, to be read back by time_form_of with the same `dt`. With
// no values the aggregates are NULL and ELSE applies: LONG for durations, SECONDS for timestamps.
QString time_form_sql(const QString& dt, const QString& x)
{
    const QString us = QStringLiteral("epoch_us(%1)").arg(x);
    if (dt == dtype::TIMEDELTA)
        return QStringLiteral("CASE WHEN bool_and(%1 % 86400000000 = 0) THEN %2 ELSE %3 END")
            .arg(us)
            .arg(int(TimeForm::DAYS))
            .arg(int(TimeForm::LONG));
    // After whole days the finest unit is tested first, since one value with microseconds settles
    // the column. The space after each modulo sign is needed: arg() would take "%1000" for a place
    // marker.
    return QStringLiteral("CASE WHEN bool_and(%1 % 86400000000 = 0) THEN %2 WHEN bool_or(%1 % 1000 <> 0) THEN %3 "
                          "WHEN bool_or(%1 % 1000000 <> 0) THEN %4 ELSE %5 END")
        .arg(us)
        .arg(int(TimeForm::DATE))
        .arg(int(TimeForm::MICROS))
        .arg(int(TimeForm::MILLIS))
        .arg(int(TimeForm::SECONDS));
}

// A missing number, or a form that does not belong to `dt`, falls back to the most detailed form,
// so no part of a value is hidden.
TimeForm time_form_of(const QString& dt, const CellValue& number)
{
    const bool durations = dt == dtype::TIMEDELTA;
    const int64_t* n = std::get_if<int64_t>(&number);
    if (!n)
        return durations ? TimeForm::LONG : TimeForm::MICROS;
    const TimeForm f = TimeForm(*n);
    if (durations)
        return f == TimeForm::DAYS ? f : TimeForm::LONG;
    return f == TimeForm::DATE || f == TimeForm::SECONDS || f == TimeForm::MILLIS ? f : TimeForm::MICROS;
}

QString time_form_text(const CellValue& v, TimeForm form)
{
    if (const duck::Timedelta* d = std::get_if<duck::Timedelta>(&v)) {
        // The form was chosen for a column, so the value is tested again: one with hours in it is
        // written in full rather than cut to days.
        if (form == TimeForm::DAYS && d->micros % DAY_MICROS == 0)
            return QStringLiteral("%1 days").arg(d->micros / DAY_MICROS);
        return timedelta_text(d->micros);
    }
    const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v);
    if (!t)
        return cell_text(v);
    const QString full = timestamp_text(t->micros);
    // Floored like the days, the fraction lies in 0 to 999999 before 1970 too; a plain remainder
    // would be negative there.
    const int64_t frac = t->micros - duck::floor_div(t->micros, 1000000) * 1000000;
    switch (form) {
    case TimeForm::DATE: return full.left(10);
    case TimeForm::SECONDS: return full.left(19);
    // The fraction is cut, not rounded: 999999 microseconds show as ".999", which keeps the
    // seconds in front of it right.
    case TimeForm::MILLIS: return full.left(19) + QStringLiteral(".%1").arg(frac / 1000, 3, 10, QLatin1Char('0'));
    default: return full.left(19) + QStringLiteral(".%1").arg(frac, 6, 10, QLatin1Char('0'));
    }
}

// The result has one entry for each column, at the column's index. Those not asked about keep
// MICROS, including the timestamps when `durations_only` is set.
std::vector<TimeForm> time_forms(const DataFrame& df, bool durations_only)
{
    std::vector<TimeForm> out(std::size_t(df.column_count()), TimeForm::MICROS);
    QStringList exprs;
    std::vector<int> cols;
    for (int c = 0; c < df.column_count(); ++c)
        if ((df.dtype(c) == dtype::DATETIME && !durations_only) || df.dtype(c) == dtype::TIMEDELTA) {
            exprs << time_form_sql(df.dtype(c), df.column_sql(c));
            cols.push_back(c);
        }
    if (cols.empty())
        return out;
    // Leasing throws UserError when this thread's task has been cancelled. A query that fails does
    // not throw: its columns get the most detailed forms.
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    // All columns are settled by one scan. The expressions are aggregates, so one row comes back,
    // whose k-th value belongs to cols[k].
    const bool failed =
        con->execute(QStringLiteral("SELECT %1 FROM %2").arg(exprs.join(QStringLiteral(", ")), df.table_sql()), &q).error;
    for (std::size_t k = 0; k < cols.size(); ++k) {
        const int c = cols[k];
        out[std::size_t(c)] = time_form_of(df.dtype(c), failed ? CellValue{} : q.value(int(k), 0));
    }
    return out;
}

// The clock fields are added without a range check, so hour 24 is midnight of the next day. The
// month must be 1 to 12. Widening the hour first keeps the sums in 64 bits.
int64_t timestamp_micros(int year, int month, int day, int hour, int minute, int second, int64_t micro)
{
    return days_from_civil(year, unsigned(month), unsigned(day)) * DAY_MICROS
           + ((int64_t(hour) * 60 + minute) * 60 + second) * 1000000 + micro;
}

namespace {

// One form of date text: a regular expression over the trimmed, lower-case
// text whose groups are named by `names`, and the SQL of the year, month and
// day over those groups (fields of lvx_r); the time of day follows in the
// groups h, mi, sec, frac, ap when the form has them.
struct DateForm {
    QString pattern;
    // In the order of the capture groups: the name at index i stands for group i + 1.
    QStringList names;
    QString year, month, day;
};

// A time of day after a date: "10", "10:20", "10:20:30", "10:20:30.123456789",
// each with "am" or "pm" if any.
const char* TIME_OF_DAY = R"((?:(?:t|\s+)(\d{1,2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?\s*(am|pm)?)?)";
// Only the outer parentheses capture, so a month takes one place in `names` however it is spelled.
const char* MONTH_NAME = "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?"
                         "|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
// This and the two pieces below capture nothing and may match nothing, so adding them to a pattern
// does not shift its group numbers. An empty GAP is what lets "4mar2021" through.
const char* WEEKDAY = R"((?:(?:mon(?:day)?|tue(?:sday)?|wed(?:nesday)?|thu(?:rsday)?|fri(?:day)?|sat(?:urday)?|sun(?:day)?)[.,]?\s*)?)";
const char* ORDINAL = "(?:st|nd|rd|th)?";
const char* GAP = "[-/ ,.]*";

// "lvx_r.<name>" is a marker that form_sql replaces by the group's text, not a real column. An
// optional group that did not match is '', which NULLIF makes NULL.
QString field(const QString& name) { return QStringLiteral("TRY_CAST(NULLIF(lvx_r.%1, '') AS INTEGER)").arg(name); }

// dateutil's reading of a year of one or two digits: the year of this
// century, moved by 100 years to lie within 50 years of the current one
// (the year this process started in).
QString short_year(const QString& name)
{
    // If the current year is 2024, "30" gives 2030, while "99" gives 2099, which is not below 2074
    // and becomes 1999. A year of more than two digits is taken as written.
    static const int now = QDate::currentDate().year();
    const QString y = field(name);
    const QString near = QStringLiteral("(%1 + %2)").arg(y).arg(now / 100 * 100);
    return QStringLiteral("CASE WHEN length(lvx_r.%1) > 2 THEN %2 WHEN %3 >= %4 THEN %3 - 100 WHEN %3 < %5 THEN %3 + 100 "
                          "ELSE %3 END")
        .arg(name, y, near, QString::number(now + 50), QString::number(now - 50));
}

QString month_number(const QString& name)
{
    // Positions and slices count from 1 in the engine, and three letters tell the months apart:
    // "sept" and "september" both give 9.
    return QStringLiteral("list_position(['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', "
                          "'nov', 'dec'], lvx_r.%1[1:3])")
        .arg(name);
}

// The branch of a CASE that reads one form: the timestamp of a text of
// that form, missing when no such date exists.
QString form_sql(const DateForm& f)
{
    const bool timed = f.names.contains(QLatin1String("h"));
    QString clock = QStringLiteral("0, 0, 0");
    QString fraction;
    if (timed) {
        const QString h = QStringLiteral("COALESCE(%1, 0)").arg(field(QStringLiteral("h")));
        // 12 am becomes 0 and 12 pm stays 12 through the remainder by 12. "13 pm" meets no branch,
        // so the hour is NULL and so is the timestamp.
        const QString hour = QStringLiteral("CASE WHEN lvx_r.ap = '' THEN %1 WHEN %1 BETWEEN 1 AND 12 THEN %1 % 12 + "
                                            "CASE WHEN lvx_r.ap = 'pm' THEN 12 ELSE 0 END END")
                                 .arg(h);
        // Parts the text leaves out count as 0. The fraction is added separately as whole
        // microseconds, padded on the right: "5" means 500000.
        clock = QStringLiteral("%1, COALESCE(%2, 0), CAST(COALESCE(%3, 0) AS DOUBLE)")
                    .arg(hour, field(QStringLiteral("mi")), field(QStringLiteral("sec")));
        // Nanoseconds are cut to microseconds.
        fraction = QStringLiteral(" + to_microseconds(CAST(rpad(lvx_r.frac, 6, '0') AS BIGINT))");
    }
    // try(): a date or time that does not exist gives a missing value.
    QString text = QStringLiteral("try(make_timestamp(%1, %2, %3, %4))%5").arg(f.year, f.month, f.day, clock, fraction);
    // Each group read where it is used: a lambda binding all of them would
    // be run for every text, not only for those of this form.
    const QString pattern = duck::Connection::quote_literal(QStringLiteral("^(?:%1)$").arg(f.pattern));
    static const QRegularExpression group(QStringLiteral("lvx_r\\.(\\w+)"));
    QString built;
    int at = 0;
    // One pass copies the text between markers, so a pattern just inserted is never searched for
    // markers itself.
    for (auto it = group.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        built += text.mid(at, m.capturedStart() - at);
        // Group 0 is the whole match, hence the + 1. A field absent from `names` would turn into
        // group 0 and read the entire text, so a form must name each field its SQL uses.
        built += QStringLiteral("regexp_extract(lvx_s, %1, %2)").arg(pattern).arg(f.names.indexOf(m.captured(1)) + 1);
        at = m.capturedEnd();
    }
    built += text.mid(at);
    return QStringLiteral("WHEN regexp_matches(lvx_s, %1) THEN %2").arg(pattern, built);
}

const std::vector<DateForm>& date_forms()
{
    static const std::vector<DateForm> forms = [] {
        const QString t = QString::fromLatin1(TIME_OF_DAY);
        const QString mon = QString::fromLatin1(MONTH_NAME);
        const QString wd = QString::fromLatin1(WEEKDAY);
        const QString ord = QString::fromLatin1(ORDINAL);
        const QString gap = QString::fromLatin1(GAP);
        const QStringList clock{QStringLiteral("h"), QStringLiteral("mi"), QStringLiteral("sec"), QStringLiteral("frac"),
                                QStringLiteral("ap")};
        const QString y = field(QStringLiteral("y")), m = field(QStringLiteral("m")), d = field(QStringLiteral("d"));
        const QString a = field(QStringLiteral("a")), b = field(QStringLiteral("b"));
        const QString one = QStringLiteral("1");
        // Month first, unless the first number cannot be a month.
        const QString mf_month = QStringLiteral("CASE WHEN %1 <= 12 THEN %1 WHEN %2 <= 12 THEN %2 END").arg(a, b);
        // 03/04/2021 is 4 March. In 13/02/2021 the 13 cannot be a month, so it is 13 February. In
        // 13/14/2021 neither can, the month is NULL and the date is missing.
        const QString mf_day = QStringLiteral("CASE WHEN %1 <= 12 THEN %2 ELSE %1 END").arg(a, b);
        const QString named = month_number(QStringLiteral("mon"));
        std::vector<DateForm> out;
        out.push_back({QString(R"((\d{4})[-/. ](\d{1,2})[-/. ](\d{1,2}))" + t), QStringList{"y", "m", "d"} + clock, y, m, d});
        out.push_back({QString(R"((\d{4})(\d{2})(\d{2}))" + t), QStringList{"y", "m", "d"} + clock, y, m, d});
        // Digits without colons, as in "20210304t102030". The two empty groups stand in for the
        // fraction and am/pm, which form_sql reads whenever a form has an "h".
        out.push_back({QString(R"((\d{4})(\d{2})(\d{2})[t ](\d{2})(\d{2})(\d{2})()())"),
                       {"y", "m", "d", "h", "mi", "sec", "frac", "ap"}, y, m, d});
        out.push_back({QString(R"((\d{4})[-/.](\d{1,2}))"), {"y", "m"}, y, m, one});
        // Parts a form lacks are set to 1: "2021" is read as 1 January 2021, and "3/2021" as 1
        // March.
        out.push_back({QString(R"((\d{4}))"), {"y"}, y, one, one});
        out.push_back({QString(R"((\d{1,2})[-/. ](\d{1,2})[-/. ](\d{4}|\d{1,2}))" + t), QStringList{"a", "b", "y"} + clock,
                       short_year(QStringLiteral("y")), mf_month, mf_day});
        out.push_back({QString(R"((\d{1,2})[-/](\d{4}))"), {"m", "y"}, y, m, one});
        // Reads "thu, 4th of march 2021"; the weekday is accepted but not compared with the date.
        out.push_back({QString(wd + R"((\d{1,2}))" + ord + R"(\s*(?:of\s+)?)" + gap + mon + gap + R"((\d{4}))" + t),
                       QStringList{"d", "mon", "y"} + clock, y, named, d});
        out.push_back({QString(wd + mon + gap + R"((\d{1,2}))" + ord + gap + R"((\d{4}))" + t),
                       QStringList{"mon", "d", "y"} + clock, y, named, d});
        out.push_back({QString(R"((\d{4}))" + gap + mon + gap + R"((\d{1,2}))" + ord + t),
                       QStringList{"y", "mon", "d"} + clock, y, named, d});
        out.push_back({QString(mon + gap + R"((\d{4}))"), {"mon", "y"}, y, named, one});
        out.push_back({QString(R"((\d{4}))" + gap + mon), {"y", "mon"}, y, named, one});
        return out;
    }();
    return forms;
}

// An ISO date and time with a zone ("2021-03-04t10:20:30z",
// "2021-03-04 10:20:30.5+02:00", "+0200", "-05"): the same instant in UTC,
// as pandas reads it with utc=True, without the zone.
QString zoned_iso_sql()
{
    // Groups 1 to 3 are the date, the clock and the fraction, 5 to 7 the offset's sign, hours and
    // minutes; group 4, the whole zone, is not read.
    const QString pattern = duck::Connection::quote_literal(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})[t ]((?:[01]\\d|2[0-3]):[0-5]\\d(?::[0-5]\\d)?)(?:[.,](\\d{1,9}))?\\s*"
                       "(z|([+-])(\\d{2})(?::?([0-5]\\d))?)$"));
    auto group = [&](int i) { return QStringLiteral("regexp_extract(lvx_s, %1, %2)").arg(pattern).arg(i); };
    const QString local = QStringLiteral("TRY_CAST(%1 || ' ' || %2 AS TIMESTAMP) + to_microseconds(CAST(rpad(%3, 6, '0') AS "
                                         "BIGINT))")
                              .arg(group(1), group(2), group(3));
    // "+02:00" gives 120 minutes, which are subtracted: 10:20 becomes 08:20 UTC. "-05" gives -300,
    // so five hours are added. For "z" the groups are empty and the outer COALESCE gives 0.
    const QString minutes = QStringLiteral("COALESCE(TRY_CAST(NULLIF(%1, '') AS INTEGER) * 60 + COALESCE(TRY_CAST(NULLIF(%2, "
                                           "'') AS INTEGER), 0), 0) * CASE WHEN %3 = '-' THEN -1 ELSE 1 END")
                                .arg(group(6), group(7), group(5));
    return QStringLiteral("WHEN regexp_matches(lvx_s, %1) THEN %2 - to_minutes(CAST(%3 AS BIGINT))").arg(pattern, local, minutes);
}

} // namespace

// The CASE has no ELSE, so text that fits no form becomes missing instead of failing the
// statement.
QString text_to_datetime_sql(const QString& x)
{
    // The text is written out wherever it is read: bound once by a lambda,
    // it would make the engine build every form's value for every text.
    const QString text =
        QStringLiteral("lower(trim(CAST(%1 AS VARCHAR), %2))").arg(x, duck::Connection::quote_literal(python_whitespace()));
    // The forms exclude each other: a text is built by the first (only)
    // form that matches it. The plain ISO form comes first, cast directly.
    QStringList branches{QStringLiteral("WHEN regexp_matches(lvx_s, '^\\d{4}-\\d{2}-\\d{2}(?: (?:[01]\\d|2[0-3])"
                                        ":[0-5]\\d(?::[0-5]\\d(?:\\.\\d{1,6})?)?)?$') THEN TRY_CAST(lvx_s AS TIMESTAMP)")};
    branches << zoned_iso_sql();
    for (const DateForm& f : date_forms())
        branches << form_sql(f);
    // "lvx_s" is replaced once, when all branches are in place. The column's expression arrives
    // with that step, so nothing inside it is taken for a marker.
    const QString parsed = QStringLiteral("(CASE %1 END)").arg(branches.join(QLatin1Char(' '))).replace(QLatin1String("lvx_s"), text);
    // The range of pandas' nanosecond timestamps, to the microsecond: a
    // value outside it is clamped to a bound's outer neighbour, which then
    // becomes missing.
    const QString below = QStringLiteral("TIMESTAMP '1677-09-21 00:12:43.145224'");
    const QString above = QStringLiteral("TIMESTAMP '2262-04-11 23:47:16.854776'");
    // Clamping needs the long CASE only once, where a range test would repeat it. Text that could
    // not be read is missing here as well: the engine's greatest skips NULL and gives the lower
    // bound, which nullif removes.
    return QStringLiteral("nullif(nullif(least(greatest(%1, %2), %3), %2), %3)").arg(parsed, below, above);
}

// The flag leaves out the four control characters U+001C to U+001F. The reference stays valid, as
// both strings are static.
const QString& python_whitespace(bool around_numbers)
{
    static const QString blanks = QString::fromUtf16(
        u"\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
        u"\u2028\u2029\u202f\u205f\u3000");
    static const QString all = blanks + QString::fromUtf16(u"\x1c\x1d\x1e\x1f");
    return around_numbers ? blanks : all;
}

// `t` matters only for doubles; the other types are written the same way whatever the column's
// type.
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
                // Narrowing back to float restores the short digits: a float32 0.1 shows as "0.1",
                // not "0.10000000149011612".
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

// The SQL counterpart of time_form_text for timestamps: %g writes three digits of milliseconds and
// %f six of microseconds. A form meant for durations gets the microsecond layout, as it does
// there.
QString timestamp_form_sql(const QString& x, TimeForm form)
{
    const char* format = form == TimeForm::DATE      ? "%Y-%m-%d"
                         : form == TimeForm::SECONDS ? "%Y-%m-%d %H:%M:%S"
                         : form == TimeForm::MILLIS  ? "%Y-%m-%d %H:%M:%S.%g"
                                                     : "%Y-%m-%d %H:%M:%S.%f";
    return QStringLiteral("strftime(%1, '%2')").arg(x, QLatin1String(format));
}

} // namespace lumivorexcore
