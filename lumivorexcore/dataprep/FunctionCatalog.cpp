/*
 * Turns each built-in formula function into DuckDB SQL that is meant to give the figures numpy,
 * pandas and Python give. A table built once on first use pairs the description shown to users
 * with a builder. The formula compiler looks a name up, hands the builder its compiled arguments
 * as SQL text with a kind, and gets back SQL text with a kind. Row functions give an expression
 * evaluated on each row, while statistics functions give a whole query with one value. Builders
 * run while a formula is compiled, so a builder that throws stops the formula before its SQL runs.
 * The first lookup also writes the HTML help pages to disk.
 */
#include "lumivorexcore/dataprep/FunctionCatalog.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/dataprep/FormulaFunctions.h"
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/PandasFigures.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace lumivorexcore {

namespace formula {

// These names go into error messages such as common_type()'s, and they are the words the
// catalogue's parameter types are written with. The switch has no default, so a compiler that
// checks enum switches points here when a kind is added; the empty name after it is reached only
// by a value outside the enum.
QString type_name(FType t)
{
    switch (t) {
    case FType::Null: return QStringLiteral("Blank");
    case FType::Int: return QStringLiteral("Integer");
    case FType::Float: return QStringLiteral("Decimal");
    case FType::Bool: return QStringLiteral("Boolean");
    case FType::Text: return QStringLiteral("Text");
    case FType::Date: return QStringLiteral("DateTime");
    case FType::Dur: return QStringLiteral("Duration");
    }
    return {};
}

// Null shares DOUBLE with Float: a bare missing value must still get some SQL type when it is
// cast, and a missing decimal fits wherever a number is expected.
QString sql_type(FType t)
{
    switch (t) {
    case FType::Int: return QStringLiteral("BIGINT");
    case FType::Bool: return QStringLiteral("BOOLEAN");
    case FType::Text: return QStringLiteral("VARCHAR");
    case FType::Date: return QStringLiteral("TIMESTAMP");
    case FType::Dur: return QStringLiteral("INTERVAL");
    case FType::Null:
    case FType::Float: break;
    }
    return QStringLiteral("DOUBLE");
}

// Text is the fallback, so a column type that none of the tests recognises is treated as text. The
// two prefix tests accept a date or duration type whatever unit or time zone follows the name in
// the type string.
FType type_of_dtype(const QString& dt)
{
    if (dtype::is_integer(dt))
        return FType::Int;
    if (dtype::is_float(dt))
        return FType::Float;
    if (dt == dtype::BOOL)
        return FType::Bool;
    if (dt.startsWith(QLatin1String("datetime64")))
        return FType::Date;
    if (dt.startsWith(QLatin1String("timedelta64")))
        return FType::Dur;
    return FType::Text;
}

// Every builder reports a bad argument through this one function, so the caller sees a
// FormulaError with a Python-style type name. It never returns, which is why common_type() can end
// on a call of it without a return value.
void fail(const QString& type, const QString& msg) { throw FormulaError(type, msg); }

QString nan_to_missing(const QString& sql)
{
    return QStringLiteral("lvx_nan_null(%1)").arg(sql);
}

// The order of tests matters: a decimal on either side settles it before the integer flags are
// read. A uint64 column with the literal -1 meets as Float, because one side is unsigned and the
// other signed. The same column with the literal 1 stays Int, since a non-negative literal that
// fits int64 carries neither flag.
FType meeting_type(const FVal& a, const FVal& b)
{
    if (a.type == FType::Float || b.type == FType::Float)
        return FType::Float;
    if ((a.u64 && b.signed_int) || (a.signed_int && b.u64))
        return FType::Float;
    return FType::Int;
}

// A value already of the wanted kind is passed on without a cast, which keeps nested SQL short. A
// Null value is cast even when t is Null, so that DuckDB sees a typed missing value, CAST(... AS
// DOUBLE), and not a bare NULL that could match several overloads.
QString cast_to(const FVal& v, FType t)
{
    if (v.type == t && t != FType::Null)
        return v.sql;
    return QStringLiteral("CAST(%1 AS %2)").arg(v.sql, sql_type(t));
}

// Equal kinds are tested first, so two missing values give Null and the later tests can assume the
// kinds differ. IF(c, 1, 2.5) gives Float, and IF(c, 1, BLANK) gives Int. A boolean next to an
// integer is refused, although is_number() counts both as numbers. The caller still has to cast
// both values to the returned kind.
FType common_type(const FVal& a, const FVal& b, const QString& what)
{
    if (a.type == b.type)
        return a.type;
    if (a.type == FType::Null)
        return b.type;
    if (b.type == FType::Null)
        return a.type;
    if ((a.type == FType::Int && b.type == FType::Float) || (a.type == FType::Float && b.type == FType::Int))
        return FType::Float;
    fail(QStringLiteral("TypeError"),
         QStringLiteral("%1: '%2' gives %3 values but '%4' gives %5 values; both must give one type")
             .arg(what, a.source, type_name(a.type), b.source, type_name(b.type)));
}

namespace {

// --- SQL helpers --------------------------------------------------------

QString dbl(const FVal& v) { return cast_to(v, FType::Float); }
// An integer passes through unchanged, and other kinds are cast to BIGINT.
QString big(const FVal& v) { return cast_to(v, FType::Int); }
// A decimal result; NaN (an undefined result) becomes a missing value, as
// pandas shows it.
FVal of(FType t, const QString& sql)
{
    FVal v;
    v.sql = sql;
    v.type = t;
    return v;
}
FVal decimal(const QString& sql) { return of(FType::Float, sql); }
// A decimal result that may be NaN (an undefined result such as the root of
// a negative number), made missing as pandas shows it.
FVal undefined_is_missing(const QString& sql) { return of(FType::Float, nan_to_missing(sql)); }

// The number kind of an integer-or-decimal argument list.
FType num_type(const std::vector<FVal>& args)
{
    FType t = FType::Null;
    for (const FVal& a : args)
        if (a.type == FType::Float)
            return FType::Float;
        else if (a.type == FType::Int)
            t = FType::Int;
    return t == FType::Null ? FType::Float : t;
}

// The callback decides how each argument is written, for example cast to a common kind or with
// missing values replaced, so one helper serves argument lists and chains of AND or OR.
QString joined(const std::vector<FVal>& args, const std::function<QString(const FVal&)>& f, const char* sep)
{
    QStringList parts;
    for (const FVal& a : args)
        parts << f(a);
    return parts.join(QLatin1String(sep));
}

// SQL logic has three states, and a missing condition would make AND, OR and NOT give a missing
// result. Turning it into false first keeps these functions two-valued: NOT of a missing condition
// is true, and AND with one is false.
QString cond(const FVal& v) { return QStringLiteral("COALESCE(%1, false)").arg(v.sql); }
// A number, or missing when it is not above zero (where logarithms are not
// defined), with the number's SQL written once: nested calls stay small.
QString positive(const FVal& v) { return QStringLiteral("lvx_positive(%1)").arg(dbl(v)); }
// The characters Python's str.strip() removes by default.
const QString& WHITE = python_whitespace();

// A statistics query of the engine's aggregate `f` over the column as it
// is (%X).
AggImpl agg(const QString& f, FType (*type)(const std::vector<FVal>&))
{
    // Only the first argument is used. The marker %X is replaced in a copy of f, because the
    // stored lambda may be called for many formulas and must keep its pattern. Both texts are then
    // passed to one arg() call, so a percent sign inside the argument's SQL or the FROM clause is
    // not taken for a placeholder.
    AggImpl a;
    a.query = [f](const std::vector<FVal>& args, const QString& from, const ScalarOf&) {
        return QStringLiteral("SELECT %1 FROM %2").arg(QString(f).replace(QLatin1String("%X"), args[0].sql), from);
    };
    a.type = type;
    return a;
}

// MIN and MAX return a value of the column itself, so its kind is kept and a text column gives a
// text. A column with no kind has no SQL type to keep and is declared decimal.
FType keep_type(const std::vector<FVal>& a) { return a[0].type == FType::Null ? FType::Float : a[0].type; }
FType int_type(const std::vector<FVal>&) { return FType::Int; }
FType float_type(const std::vector<FVal>&) { return FType::Float; }
// Only integers sum to an integer. Booleans are added as decimals, and the SUM query casts its
// column to this same kind, so the declared kind and the SQL agree.
FType sum_type(const std::vector<FVal>& a) { return a[0].type == FType::Int ? FType::Int : FType::Float; }

// pandas' figures of a column (as its Series gives them, which the code
// exported runs): numpy's sums over the values in frame order (s.rowid).
const QString ROW_POS = QStringLiteral("s.rowid");

// Wraps a query that needs its column as DOUBLE. The argument is cast here once, so the wrapped
// query may pass x to the numpy-style helpers as a FLOAT64 column whether the formula gave
// integers, decimals or booleans. The result is declared decimal in every case.
AggImpl pandas_figure(std::function<QString(const QString& x, const QString& from, const ScalarOf& scalar)> query)
{
    AggImpl a;
    a.query = [query](const std::vector<FVal>& args, const QString& from, const ScalarOf& scalar) {
        return query(dbl(args[0]), from, scalar);
    };
    a.type = float_type;
    return a;
}

// The values `v` of DOUBLE `x`, each with its position `p` and the mean `m`
// pandas' std and mad take.
QString with_mean_sql(const QString& x, const QString& from)
{
    return QStringLiteral("(SELECT %1 AS v, %2 AS p FROM %3), (SELECT %4 AS m FROM %3)")
        .arg(x, ROW_POS, from, pandas_mean_sql(x, dtype::FLOAT64, ROW_POS));
}

// Series.var() (ddof 1), or std(): the squared deviations from the mean
// added as numpy adds, over n - 1; missing below two values or with an
// infinite one.
QString spread_sql(const QString& x, const QString& from, bool variance)
{
    const QString var = QStringLiteral("%1 / (count(v) - 1)")
                            .arg(pandas_squared_deviations_sql(QStringLiteral("v"), dtype::FLOAT64, QStringLiteral("m"),
                                                               QStringLiteral("p")));
    return QStringLiteral("SELECT CASE WHEN count(v) >= 2 AND bool_and(isfinite(v)) THEN %1 END FROM %2")
        .arg(variance ? var : QStringLiteral("sqrt(%1)").arg(var), with_mean_sql(x, from));
}

// --- the catalogue ------------------------------------------------------

struct Def {
    // Exactly one of row and agg is filled: row_fn() sets the first and stat_fn() the second, and
    // is_aggregate() tells the two apart by whether a query is set. total stays empty until
    // mark_total() fills it for a few functions.
    LVXFunction meta;
    RowImpl row;
    AggImpl agg;
    std::function<bool(const std::vector<FVal>&)> total;
};

using P = QStringList;
const QString NUM = QStringLiteral("Integer, Decimal");
const QString INT = QStringLiteral("Integer");
const QString TXT = QStringLiteral("Text");
const QString BOOL = QStringLiteral("Boolean");
const QString DT = QStringLiteral("DateTime");
const QString ANY = QStringLiteral("Any");

// Each entry of params is a list of three texts: name, accepted types and meaning. In the name a
// leading "*" marks a repeatable parameter and "!" a required one, in that order when both are
// there, and a name without "!" is optional. help_page() reads the same markers, so a new entry
// has to follow this form.
Def row_fn(const char* name, const char* cat, const char* ret, const char* desc, QList<QStringList> params,
           RowImpl impl)
{
    Def d;
    d.meta.name = QString::fromLatin1(name);
    d.meta.category = QString::fromLatin1(cat);
    d.meta.return_type = QString::fromLatin1(ret);
    d.meta.description = QString::fromUtf8(desc);
    d.meta.arr_param = std::move(params);
    d.row = std::move(impl);
    return d;
}

// Reuses row_fn() with an empty row builder, so a statistics function carries the same description
// fields and only the query is set.
Def stat_fn(const char* name, const char* ret, const char* desc, QList<QStringList> params, AggImpl impl)
{
    Def d = row_fn(name, "STATISTICS", ret, desc, std::move(params), {});
    d.agg = std::move(impl);
    return d;
}

// Integers stay integers; decimals go through `fn`.
RowImpl rounding(const char* fn)
{
    const QString f = QString::fromLatin1(fn);
    return [f](std::vector<FVal>& a, Emitter&) {
        if (a[0].type == FType::Int)
            return a[0];
        return decimal(QStringLiteral("%1(%2)").arg(f, dbl(a[0])));
    };
}

// numpy's power_of_ten(): exact up to 1e22, past 1e8 a product of tens
// (infinite past 1e308).
double numpy_power_of_ten(int64_t n)
{
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9)
        return p10[n];
    double r = 1e9;
    for (int64_t i = 9; i < n && std::isfinite(r); ++i)
        r *= 10.;
    return r;
}

// C's rint() of a double: the nearest whole number, an exact half to the
// even one (round() takes halves away from zero; the engine's round_even
// misses halves past 1e15). `y` is evaluated once.
QString rint(const QString& y)
{
    return QStringLiteral("lvx_rint(%1)").arg(y);
}

// ROUND as numpy.round (and so pandas) rounds the binary double: scaled by a
// power of ten, rint, scaled back. The decimal text is not looked at:
// 128.85 / 3 is 42.949999... and gives 42.9. Whole numbers keep their value
// for places >= 0; for fewer places they go through a double and back, as
// in numpy.
FVal numpy_round(std::vector<FVal>& a, Emitter& e)
{
    const bool whole = a[0].type == FType::Int;
    const QString x = dbl(a[0]);
    // Gives the result the kind of the input: a rounded integer is worked out as a DOUBLE and has
    // to be cast back, otherwise the declared kind and the SQL type would differ.
    auto back = [whole](const QString& r) {
        return whole ? of(FType::Int, QStringLiteral("CAST(%1 AS BIGINT)").arg(r)) : decimal(r);
    };
    // Null unless the places are an integer written in the formula. Only then is the power of ten
    // known while compiling; anything else goes to the SQL version further down.
    const int64_t* places = a.size() > 1 && a[1].is_literal ? std::get_if<int64_t>(&a[1].literal) : nullptr;
    if (a.size() < 2 || places) {
        const int64_t d = places ? *places : 0;
        // Returned before a factor is bound, so no unused placeholder is left behind, and integers
        // past 2^53 keep their last digits.
        if (whole && d >= 0)
            return a[0];
        // Past 1e308 the factor is infinite and numpy gives NaN: missing.
        const double f = numpy_power_of_ten(std::min<int64_t>(d < 0 ? -d : d, 400));
        const QString factor = e.bind(f, FType::Float);
        // Negative places divide first and multiply afterwards with the positive power, as a
        // factor such as 0.01 has no exact double while 100 has. Swapping the two steps would
        // change the last bits of some results.
        const QString r = d >= 0 ? QStringLiteral("(%1 / %2)").arg(rint(QStringLiteral("(%1) * %2").arg(x, factor)), factor)
                                 : QStringLiteral("(%1 * %2)").arg(rint(QStringLiteral("(%1) / %2").arg(x, factor)), factor);
        // Only an infinite factor needs the NaN check: it gives inf / inf for places above zero
        // and 0 * inf for places below zero. With a finite factor the wrapper is left out and the
        // SQL stays shorter.
        return back(std::isfinite(f) ? r : nan_to_missing(r));
    }
    // Places from a column or an expression (pandas takes a number only).
    const QString d = big(a[1]);
    // The sign of the places is known only per row, so both scalings are written out and the CASE
    // picks one. A row whose places are missing falls to ELSE, where pow() of a missing value
    // makes the result missing.
    const QString up = rint(QStringLiteral("(%1) * pow(10, %2)").arg(x, d));
    const QString down = rint(QStringLiteral("(%1) / pow(10, -%2)").arg(x, d));
    const QString r = nan_to_missing(
        QStringLiteral("(CASE WHEN %1 >= 0 THEN %2 / pow(10, %1) ELSE %3 * pow(10, -%1) END)").arg(d, up, down));
    // The original integer is returned for places of zero or more and never passes through DOUBLE;
    // only the other rows take the rounded value.
    if (whole)
        return of(FType::Int, QStringLiteral("(CASE WHEN %2 >= 0 THEN %1 ELSE CAST(%3 AS BIGINT) END)")
                                  .arg(big(a[0]), d, r));
    return decimal(r);
}

// DuckDB's logarithms raise an error for zero and negative numbers, which would stop the whole
// query over one row. Passing the argument through positive() turns such a number into a missing
// value first.
RowImpl log_fn(const char* fn)
{
    const QString f = QString::fromLatin1(fn);
    return [f](std::vector<FVal>& a, Emitter&) {
        return decimal(QStringLiteral("%1(%2)").arg(f, positive(a[0])));
    };
}

// Fills a pattern in which %1, %2 and so on stand for the arguments. Placeholders are replaced
// from the highest number down, so that the marker of a low number could not match the start of a
// longer one such as %10. Number arguments are written as BIGINT, because counts and positions in
// DuckDB's text functions are whole numbers.
RowImpl text_fn(FType ret, const char* pattern)
{
    const QString p = QString::fromLatin1(pattern);
    return [ret, p](std::vector<FVal>& a, Emitter&) {
        QString sql = p;
        for (std::size_t i = a.size(); i-- > 0;)
            sql.replace(QStringLiteral("%%1").arg(i + 1), a[i].type == FType::Int || a[i].type == FType::Float
                                                                ? big(a[i])
                                                                : a[i].sql);
        return of(ret, sql);
    };
}

// The characters to strip are bound as a second argument, since DuckDB's trim functions remove
// only spaces when called with the text alone. The function name chooses the end: trim, ltrim or
// rtrim.
RowImpl trim_fn(const char* fn)
{
    const QString f = QString::fromLatin1(fn);
    return [f](std::vector<FVal>& a, Emitter& e) {
        return of(FType::Text, QStringLiteral("%1(%2, %3)").arg(f, a[0].sql, e.bind(WHITE, FType::Text)));
    };
}

// Python's upper(): the full case mapping, where some letters become two or
// three ("ß" becomes "SS", "ﬁ" "FI"). The engine's upper() maps letter to
// letter ("ß" to "ẞ"), so those letters are replaced first; only texts that
// hold one pay for the replacements.
RowImpl python_upper()
{
    static const struct {
        const char16_t* from;
        const char16_t* to;
    } table[] = {
        {u"\u00df", u"SS"}, {u"\u0149", u"\u02bcN"}, {u"\u01f0", u"J\u030c"}, {u"\u0390", u"\u0399\u0308\u0301"},
        {u"\u03b0", u"\u03a5\u0308\u0301"}, {u"\u0587", u"\u0535\u0552"}, {u"\u1e96", u"H\u0331"},
        {u"\u1e97", u"T\u0308"}, {u"\u1e98", u"W\u030a"}, {u"\u1e99", u"Y\u030a"}, {u"\u1e9a", u"A\u02be"},
        {u"\u1f50", u"\u03a5\u0313"}, {u"\u1f52", u"\u03a5\u0313\u0300"}, {u"\u1f54", u"\u03a5\u0313\u0301"},
        {u"\u1f56", u"\u03a5\u0313\u0342"}, {u"\u1f80", u"\u1f08\u0399"}, {u"\u1f81", u"\u1f09\u0399"},
        {u"\u1f82", u"\u1f0a\u0399"}, {u"\u1f83", u"\u1f0b\u0399"}, {u"\u1f84", u"\u1f0c\u0399"},
        {u"\u1f85", u"\u1f0d\u0399"}, {u"\u1f86", u"\u1f0e\u0399"}, {u"\u1f87", u"\u1f0f\u0399"},
        {u"\u1f88", u"\u1f08\u0399"}, {u"\u1f89", u"\u1f09\u0399"}, {u"\u1f8a", u"\u1f0a\u0399"},
        {u"\u1f8b", u"\u1f0b\u0399"}, {u"\u1f8c", u"\u1f0c\u0399"}, {u"\u1f8d", u"\u1f0d\u0399"},
        {u"\u1f8e", u"\u1f0e\u0399"}, {u"\u1f8f", u"\u1f0f\u0399"}, {u"\u1f90", u"\u1f28\u0399"},
        {u"\u1f91", u"\u1f29\u0399"}, {u"\u1f92", u"\u1f2a\u0399"}, {u"\u1f93", u"\u1f2b\u0399"},
        {u"\u1f94", u"\u1f2c\u0399"}, {u"\u1f95", u"\u1f2d\u0399"}, {u"\u1f96", u"\u1f2e\u0399"},
        {u"\u1f97", u"\u1f2f\u0399"}, {u"\u1f98", u"\u1f28\u0399"}, {u"\u1f99", u"\u1f29\u0399"},
        {u"\u1f9a", u"\u1f2a\u0399"}, {u"\u1f9b", u"\u1f2b\u0399"}, {u"\u1f9c", u"\u1f2c\u0399"},
        {u"\u1f9d", u"\u1f2d\u0399"}, {u"\u1f9e", u"\u1f2e\u0399"}, {u"\u1f9f", u"\u1f2f\u0399"},
        {u"\u1fa0", u"\u1f68\u0399"}, {u"\u1fa1", u"\u1f69\u0399"}, {u"\u1fa2", u"\u1f6a\u0399"},
        {u"\u1fa3", u"\u1f6b\u0399"}, {u"\u1fa4", u"\u1f6c\u0399"}, {u"\u1fa5", u"\u1f6d\u0399"},
        {u"\u1fa6", u"\u1f6e\u0399"}, {u"\u1fa7", u"\u1f6f\u0399"}, {u"\u1fa8", u"\u1f68\u0399"},
        {u"\u1fa9", u"\u1f69\u0399"}, {u"\u1faa", u"\u1f6a\u0399"}, {u"\u1fab", u"\u1f6b\u0399"},
        {u"\u1fac", u"\u1f6c\u0399"}, {u"\u1fad", u"\u1f6d\u0399"}, {u"\u1fae", u"\u1f6e\u0399"},
        {u"\u1faf", u"\u1f6f\u0399"}, {u"\u1fb2", u"\u1fba\u0399"}, {u"\u1fb3", u"\u0391\u0399"},
        {u"\u1fb4", u"\u0386\u0399"}, {u"\u1fb6", u"\u0391\u0342"}, {u"\u1fb7", u"\u0391\u0342\u0399"},
        {u"\u1fbc", u"\u0391\u0399"}, {u"\u1fc2", u"\u1fca\u0399"}, {u"\u1fc3", u"\u0397\u0399"},
        {u"\u1fc4", u"\u0389\u0399"}, {u"\u1fc6", u"\u0397\u0342"}, {u"\u1fc7", u"\u0397\u0342\u0399"},
        {u"\u1fcc", u"\u0397\u0399"}, {u"\u1fd2", u"\u0399\u0308\u0300"}, {u"\u1fd3", u"\u0399\u0308\u0301"},
        {u"\u1fd6", u"\u0399\u0342"}, {u"\u1fd7", u"\u0399\u0308\u0342"}, {u"\u1fe2", u"\u03a5\u0308\u0300"},
        {u"\u1fe3", u"\u03a5\u0308\u0301"}, {u"\u1fe4", u"\u03a1\u0313"}, {u"\u1fe6", u"\u03a5\u0342"},
        {u"\u1fe7", u"\u03a5\u0308\u0342"}, {u"\u1ff2", u"\u1ffa\u0399"}, {u"\u1ff3", u"\u03a9\u0399"},
        {u"\u1ff4", u"\u038f\u0399"}, {u"\u1ff6", u"\u03a9\u0342"}, {u"\u1ff7", u"\u03a9\u0342\u0399"},
        {u"\u1ffc", u"\u03a9\u0399"}, {u"\ufb00", u"FF"}, {u"\ufb01", u"FI"}, {u"\ufb02", u"FL"}, {u"\ufb03", u"FFI"},
        {u"\ufb04", u"FFL"}, {u"\ufb05", u"ST"}, {u"\ufb06", u"ST"}, {u"\ufb13", u"\u0544\u0546"},
        {u"\ufb14", u"\u0544\u0535"}, {u"\ufb15", u"\u0544\u053b"}, {u"\ufb16", u"\u054e\u0546"},
        {u"\ufb17", u"\u0544\u053d"}
    };
    // The table is static, so the lambda can use it without capturing it. No replacement text
    // contains a letter from the table's left column, which means the order of the nested
    // replace() calls does not matter. None of the letters is a quote, a bracket or a regex sign
    // either, so they can be pasted into the SQL strings and the character class as they are.
    return [](std::vector<FVal>& a, Emitter&) {
        const QString x = a[0].type == FType::Int || a[0].type == FType::Float ? big(a[0]) : a[0].sql;
        QString chars, replaced = x;
        for (const auto& m : table) {
            const QString from = QString::fromUtf16(m.from);
            chars += from;
            replaced = QStringLiteral("replace(%1, '%2', '%3')").arg(replaced, from, QString::fromUtf16(m.to));
        }
        // The regex test decides per row whether the long replace() chain runs. "straße" matches,
        // becomes "straSSe" and then "STRASSE"; a text without such a letter goes straight to
        // upper().
        return of(FType::Text, QStringLiteral("(CASE WHEN regexp_matches(%1, '[%2]') THEN upper(%3) ELSE upper(%1) END)")
                                   .arg(x, chars, replaced));
    };
}

// Python's str.lower(): a capital dotted I becomes "i" and a combining dot,
// and a capital sigma ending a word (after a cased letter, not before one,
// case-ignorable characters between) becomes the final sigma. DuckDB's
// lower() does neither; texts holding a capital sigma are lowered character
// by character.
RowImpl python_lower()
{
    return [](std::vector<FVal>& a, Emitter&) {
        const QString x = a[0].type == FType::Int || a[0].type == FType::Float ? big(a[0]) : a[0].sql;
        // The dotted capital is replaced before anything else, so every later expression, the
        // sigma test included, works on the text with the combining dot already in it.
        const QString t = QStringLiteral("replace(%1, '\u0130', 'i\u0307')").arg(x);
        const QString cased = QStringLiteral("[\\p{Lu}\\p{Ll}\\p{Lt}]");
        // The quote is doubled because this class ends up inside a quoted SQL string. The class
        // lists what may stand between a sigma and the nearest letter without ending the word,
        // such as accents, apostrophes and full stops.
        const QString ignorable =
            QStringLiteral("[\\p{Mn}\\p{Me}\\p{Cf}\\p{Lm}\\p{Sk}''.:\u00b7\u2018\u2019\u2024\u2027\ufe52\uff07\uff0e]");
        // Walks positions 1 to length, as the end of range() is not included. A sigma becomes
        // final when the text before it ends in a cased letter and the text after it does not
        // begin with one, ignorable characters skipped on both sides. In "ΣΑΣ" the first sigma has
        // nothing before it and gives "σ", while the last gives "ς", so the result is "σας".
        const QString each = QStringLiteral(
            "array_to_string(list_transform(range(1, length(%1) + 1), lambda i: CASE WHEN substring(%1, i, 1) = "
            "'\u03a3' AND regexp_matches(substring(%1, 1, i - 1), '%2%3*$') AND NOT "
            "regexp_matches(substring(%1, i + 1), '^%3*%2') THEN '\u03c2' ELSE lower(substring(%1, i, 1)) END), '')")
                                 .arg(t, cased, ignorable);
        // The walk over single characters is costly and runs two regexes per sigma, so texts
        // without a capital sigma use lower() on the whole text.
        return of(FType::Text, QStringLiteral("(CASE WHEN contains(%1, '\u03a3') THEN %2 ELSE lower(%1) END)").arg(t, each));
    };
}

// Python's strftime (glibc's directives, flags "-", "_", "0", "^" and a
// width) as SQL over the timestamp `x`, for a format written in the
// formula. DuckDB's strftime lacks several directives and reads others
// differently (%n, %g).
QString python_strftime_sql(const QString& x, const QString& format)
{
    struct Number {
        const char* sql; // over %X
        int width;
        char pad;
    };
    // Each entry gives the number's SQL, its default width and its padding. The 12-hour formula
    // maps 0 to 12, as (0 + 11) % 12 + 1 = 12, and 13 to 1, as 24 % 12 + 1 = 1. The week numbers
    // %U and %W come from DuckDB as padded text and are cast to integers, so that flags and widths
    // can pad them anew.
    static const QHash<QChar, Number> numbers = {
        {'d', {"day(%X)", 2, '0'}},           {'e', {"day(%X)", 2, ' '}},
        {'H', {"hour(%X)", 2, '0'}},          {'k', {"hour(%X)", 2, ' '}},
        {'I', {"(hour(%X) + 11) % 12 + 1", 2, '0'}}, {'l', {"(hour(%X) + 11) % 12 + 1", 2, ' '}},
        {'M', {"minute(%X)", 2, '0'}},        {'S', {"second(%X)", 2, '0'}},
        {'m', {"month(%X)", 2, '0'}},         {'j', {"dayofyear(%X)", 3, '0'}},
        {'y', {"year(%X) % 100", 2, '0'}},    {'Y', {"year(%X)", 1, '0'}},
        {'C', {"year(%X) // 100", 2, '0'}},   {'u', {"isodow(%X)", 1, '0'}},
        {'w', {"dayofweek(%X)", 1, '0'}},     {'V', {"week(%X)", 2, '0'}},
        {'G', {"isoyear(%X)", 1, '0'}},       {'g', {"isoyear(%X) % 100", 2, '0'}},
        {'U', {"CAST(strftime(%X, '%U') AS INTEGER)", 2, '0'}},
        {'W', {"CAST(strftime(%X, '%W') AS INTEGER)", 2, '0'}},
    };
    // Directives that stand for a longer format. They are expanded by a recursive call, and no
    // entry contains another composite, so the recursion is one level deep.
    static const QHash<QChar, QString> composite = {
        {'c', QStringLiteral("%a %b %e %H:%M:%S %Y")}, {'x', QStringLiteral("%m/%d/%y")},
        {'X', QStringLiteral("%H:%M:%S")},             {'D', QStringLiteral("%m/%d/%y")},
        {'F', QStringLiteral("%Y-%m-%d")},             {'R', QStringLiteral("%H:%M")},
        {'T', QStringLiteral("%H:%M:%S")},             {'r', QStringLiteral("%I:%M:%S %p")},
    };
    QStringList parts;
    QString text; // literal text not yet added
    // Must run before any SQL piece is added, or the literal text in front of a directive would
    // land behind it. quote_literal() deals with quotes in the user's format text.
    auto flush = [&] {
        if (!text.isEmpty())
            parts << duck::Connection::quote_literal(text);
        text.clear();
    };
    for (int i = 0; i < format.size(); ++i) {
        // A percent sign at the very end of the format starts no directive and is kept as ordinary
        // text.
        if (format[i] != QLatin1Char('%') || i + 1 == format.size()) {
            text += format[i];
            continue;
        }
        int j = i + 1;
        QChar flag;
        // Several flags may stand in a row, and the last one wins. Flags are read before digits,
        // so the 0 in %05d is taken as a flag and the 5 as the width.
        while (j < format.size() && QStringLiteral("-_0^#").contains(format[j]))
            flag = format[j++];
        int width = -1;
        // -1 means that no width was written. The max() turns it into 0 at the first digit, so
        // "12" is read as 1 and then 12.
        while (j < format.size() && format[j].isDigit())
            width = std::max(width, 0) * 10 + format[j++].digitValue();
        if (j == format.size()) { // a stray directive is written as it stands
            text += format.mid(i);
            break;
        }
        const QChar d = format[j];
        const QString directive = format.mid(i, j - i + 1);
        // Moves the loop to the directive's letter, so the loop's own step continues behind it.
        // This has to happen before the branches that use continue.
        i = j;
        if (d == QLatin1Char('%') || d == QLatin1Char('n') || d == QLatin1Char('t')) {
            text += d == QLatin1Char('%') ? QLatin1Char('%') : d == QLatin1Char('n') ? QLatin1Char('\n') : QLatin1Char('\t');
            continue;
        }
        // They add nothing, as Python writes an empty text for a time without a zone. The literal
        // text before and after them stays in one buffer.
        if (d == QLatin1Char('z') || d == QLatin1Char('Z'))
            continue; // timestamps without a time zone
        if (d == QLatin1Char('s'))
            fail(QStringLiteral("ValueError"), QStringLiteral("FORMAT_DATE: %s (seconds since 1970) depends on the "
                                                              "computer's time zone and cannot be used"));
        flush();
        if (auto it = composite.constFind(d); it != composite.constEnd()) {
            // The parentheses keep the joined pieces of the expanded format together as one
            // operand of the outer ||.
            parts << QStringLiteral("(%1)").arg(python_strftime_sql(x, *it));
        } else if (auto n = numbers.constFind(d); n != numbers.constEnd()) {
            const QString v = QString::fromLatin1(n->sql).replace(QLatin1String("%X"), x);
            const char pad = flag == QLatin1Char('_') ? ' ' : flag == QLatin1Char('0') ? '0' : n->pad;
            // The "-" flag overrides a written width, and a written width overrides the default.
            // For the fifth of a month %d gives "05" from printf('%02d'), %e gives " 5" from
            // '%2d', and %-d gives "5", because padding to a width of 1 adds nothing.
            const int w = flag == QLatin1Char('-') ? 1 : width >= 0 ? width : n->width;
            // The first percent sign in the pattern is part of the SQL and only the numbered
            // markers are filled, so a zero pad and a width of 2 give '%02d'. All values go into
            // one arg() call, which keeps a %U inside the number's SQL untouched.
            parts << QStringLiteral("printf('%%1%2d', %3)")
                         .arg(QLatin1String(pad == '0' ? "0" : ""), QString::number(std::max(w, 1)), v);
        } else if (QStringLiteral("aAbBhpPf").contains(d)) {
            // Names, AM/PM and the fraction of a second come from DuckDB's own strftime. %h is the
            // same as %b, and %P, which DuckDB does not have, is %p in small letters.
            const QString native = QStringLiteral("strftime(%1, '%%2')")
                                       .arg(x, d == QLatin1Char('h') ? QStringLiteral("b")
                                               : d == QLatin1Char('P') ? QStringLiteral("p") : QString(d));
            parts << (d == QLatin1Char('P') ? QStringLiteral("lower(%1)").arg(native)
                      : flag == QLatin1Char('^') ? QStringLiteral("upper(%1)").arg(native) : native);
        } else {
            text += directive; // glibc writes an unknown directive as it stands
        }
    }
    flush();
    // Reached for an empty format, or one made only of zone directives. The CASE still reads the
    // date, so a missing date gives a missing text and not an empty one.
    if (parts.isEmpty())
        return QStringLiteral("CASE WHEN %1 IS NULL THEN NULL ELSE '' END").arg(x);
    return QStringLiteral("(%1)").arg(parts.join(QStringLiteral(" || ")));
}

// The pattern holds the date as %X, possibly inside a larger expression such as "isodow(%X) - 1".
// The outer cast to BIGINT makes the SQL type match the Int kind that is declared, whatever
// integer type DuckDB's part function returns.
RowImpl date_part(const char* pattern)
{
    const QString p = QString::fromLatin1(pattern);
    return [p](std::vector<FVal>& a, Emitter&) {
        // A typed argument: BLANK alone matches several overloads.
        const QString x = cast_to(a[0], FType::Date);
        return of(FType::Int, QStringLiteral("CAST(%1 AS BIGINT)").arg(QString(p).replace(QLatin1String("%X"), x)));
    };
}

// All arguments are cast to one number kind before they are compared, so GREATEST(1, 2.5) compares
// decimals and the declared kind holds whichever argument wins. DuckDB's greatest and least skip
// missing values themselves.
RowImpl extreme(const char* fn)
{
    const QString f = QString::fromLatin1(fn);
    return [f](std::vector<FVal>& a, Emitter&) {
        const FType t = num_type(a);
        return of(t, QStringLiteral("%1(%2)").arg(f, joined(a, [t](const FVal& v) { return cast_to(v, t); }, ", ")));
    };
}

// The math functions whose SQL never fails and reads its argument on every
// row: over decimals (whole numbers may leave the integer range in ABS and
// in ROUND to tens; places from a column are read under a condition).
void mark_total(QList<Def>& defs)
{
    auto decimal_arg = [](const std::vector<FVal>& a) { return a[0].type == FType::Float; };
    for (Def& d : defs) {
        const QString& n = d.meta.name;
        if (n == QLatin1String("SQRT") || n == QLatin1String("LN") || n == QLatin1String("LOG10") ||
            n == QLatin1String("EXP"))
            d.total = [](const std::vector<FVal>&) { return true; };
        else if (n == QLatin1String("ABS") || n == QLatin1String("CEIL") || n == QLatin1String("FLOOR") ||
                 n == QLatin1String("TRUNC"))
            d.total = decimal_arg;
        else if (n == QLatin1String("ROUND"))
            d.total = [](const std::vector<FVal>& a) {
                // Matches the branch of numpy_round() that works with a known factor. With places
                // from a column the SQL has a CASE, which does not read its arguments on every
                // row.
                return a[0].type == FType::Float && (a.size() < 2 || (a[1].is_literal && std::holds_alternative<int64_t>(a[1].literal)));
            };
    }
}

// The order of the entries is the order in which the catalogue lists the functions. Names must be
// written in capitals, because lookups turn the name they are given into upper case, and they must
// be unique, because a later entry would take over an earlier name in the index.
QList<Def> make_defs()
{
    QList<Def> d;
    // MATH ---------------------------------------------------------------
    d << row_fn("ABS", "MATH", "Decimal", "The absolute value of a number (its distance from zero).",
                {P{"!number", NUM, "the number"}}, [](std::vector<FVal>& a, Emitter&) {
                    // An integer stays an integer, so large values keep every digit; other numbers
                    // are worked out as decimals.
                    return a[0].type == FType::Int ? of(FType::Int, QStringLiteral("abs(%1)").arg(big(a[0])))
                                                   : decimal(QStringLiteral("abs(%1)").arg(dbl(a[0])));
                });
    d << row_fn("ROUND", "MATH", "Decimal",
                "Rounds a number to a number of decimal places (0 when not given); halves go to the even "
                "neighbour, as pandas rounds. A negative number of places rounds to tens, hundreds...",
                {P{"!number", NUM, "the number to round"}, P{"digits", INT, "decimal places (default 0)"}},
                numpy_round);
    d << row_fn("CEIL", "MATH", "Decimal", "The smallest whole number not below a number.",
                {P{"!number", NUM, "the number"}}, rounding("ceil"));
    d << row_fn("FLOOR", "MATH", "Decimal", "The largest whole number not above a number.",
                {P{"!number", NUM, "the number"}}, rounding("floor"));
    d << row_fn("TRUNC", "MATH", "Decimal", "A number with its decimal part dropped (rounded toward zero).",
                {P{"!number", NUM, "the number"}}, rounding("trunc"));
    d << row_fn("SQRT", "MATH", "Decimal", "The square root of a number; missing for a negative number.",
                {P{"!number", NUM, "the number"}}, [](std::vector<FVal>& a, Emitter&) {
                    // Missing for a negative number, where the engine's sqrt() fails.
                    return decimal(QStringLiteral("lvx_sqrt(%1)").arg(dbl(a[0])));
                });
    d << row_fn("POWER", "MATH", "Decimal", "A number raised to a power.",
                {P{"!base", NUM, "the number to raise"}, P{"!exponent", NUM, "the power"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // pow() gives NaN for a negative base with a fractional exponent, such as
                    // POWER(-8, 0.5), and that becomes a missing value.
                    return undefined_is_missing(QStringLiteral("pow(%1, %2)").arg(dbl(a[0]), dbl(a[1])));
                });
    d << row_fn("EXP", "MATH", "Decimal", "e raised to the power of a number.", {P{"!number", NUM, "the power"}},
                [](std::vector<FVal>& a, Emitter&) {
                    return decimal(QStringLiteral("exp(%1)").arg(dbl(a[0])));
                });
    d << row_fn("LN", "MATH", "Decimal", "The natural logarithm of a number; missing for zero or a negative number.",
                {P{"!number", NUM, "the number"}}, log_fn("ln"));
    d << row_fn("LOG10", "MATH", "Decimal", "The base-10 logarithm of a number; missing for zero or a negative number.",
                {P{"!number", NUM, "the number"}}, log_fn("log10"));
    d << row_fn("LOG", "MATH", "Decimal",
                "The logarithm of a number to a base; missing when the number or the base is not positive or "
                "the base is 1.",
                {P{"!number", NUM, "the number"}, P{"!base", NUM, "the base"}}, [](std::vector<FVal>& a, Emitter&) {
                    // For LOG(8, 2) this divides ln(8) by ln(2) and gives about 3. A base of 1 has
                    // a logarithm of 0, which nullif() turns into a missing value before the
                    // division.
                    return decimal(QStringLiteral("(ln(%1) / nullif(ln(%2), 0))").arg(positive(a[0]), positive(a[1])));
                });
    d << row_fn("MOD", "MATH", "Decimal",
                "The remainder of a division, with the sign of the divisor (as Python's %); missing when "
                "dividing by zero.",
                {P{"!dividend", NUM, "the number to divide"}, P{"!divisor", NUM, "the number to divide by"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // Python's %: x % 0 and undefined results are missing.
                    const FType t = num_type(a);
                    // The integer and the decimal remainder are separate SQL functions, so
                    // integers are not sent through DOUBLE. With the divisor's sign, MOD(-7, 3) is
                    // 2 and MOD(7, -3) is -2.
                    return of(t, QStringLiteral("%1(%2, %3)")
                                     .arg(t == FType::Int ? QStringLiteral("lvx_imod") : QStringLiteral("lvx_fmod"),
                                          cast_to(a[0], t), cast_to(a[1], t)));
                });
    d << row_fn("SIGN", "MATH", "Integer", "-1 for a negative number, 0 for zero, 1 for a positive number.",
                {P{"!number", NUM, "the number"}}, [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Int, QStringLiteral("CAST(sign(%1) AS BIGINT)").arg(dbl(a[0])));
                });
    d << row_fn("PI", "MATH", "Decimal", "The number pi (3.14159...).", {},
                [](std::vector<FVal>&, Emitter&) { return of(FType::Float, QStringLiteral("pi()")); });
    d << row_fn("GREATEST", "MATH", "Decimal", "The largest of the values of a row; missing values are skipped.",
                {P{"*!number", NUM, "a number"}}, extreme("greatest"));
    d << row_fn("LEAST", "MATH", "Decimal", "The smallest of the values of a row; missing values are skipped.",
                {P{"*!number", NUM, "a number"}}, extreme("least"));

    // TEXT ---------------------------------------------------------------
    d << row_fn("UPPER", "TEXT", "Text", "The text in capital letters.", {P{"!text", TXT, "the text"}},
                python_upper());
    d << row_fn("LOWER", "TEXT", "Text", "The text in small letters.", {P{"!text", TXT, "the text"}},
                python_lower());
    d << row_fn("LEN", "TEXT", "Integer", "The number of characters of a text.", {P{"!text", TXT, "the text"}},
                text_fn(FType::Int, "CAST(length(%1) AS BIGINT)"));
    d << row_fn("TRIM", "TEXT", "Text", "The text without blanks, tabs and line breaks at either end.",
                {P{"!text", TXT, "the text"}}, trim_fn("trim"));
    d << row_fn("LTRIM", "TEXT", "Text", "The text without blanks, tabs and line breaks at its start.",
                {P{"!text", TXT, "the text"}}, trim_fn("ltrim"));
    d << row_fn("RTRIM", "TEXT", "Text", "The text without blanks, tabs and line breaks at its end.",
                {P{"!text", TXT, "the text"}}, trim_fn("rtrim"));
    d << row_fn("LEFT", "TEXT", "Text", "The first characters of a text.",
                {P{"!text", TXT, "the text"}, P{"!count", INT, "how many characters"}},
                text_fn(FType::Text, "left(%1, %2)"));
    d << row_fn("RIGHT", "TEXT", "Text", "The last characters of a text.",
                {P{"!text", TXT, "the text"}, P{"!count", INT, "how many characters"}},
                text_fn(FType::Text, "right(%1, %2)"));
    d << row_fn("MID", "TEXT", "Text",
                "Part of a text: from a position (1 is the first character), a number of characters or, when "
                "not given, up to the end.",
                {P{"!text", TXT, "the text"}, P{"!start", INT, "position of the first character, from 1"},
                 P{"length", INT, "how many characters (default: up to the end)"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // Clamped to 1 because DuckDB's substring() counts a negative position from
                    // the end of the text. MID(t, -2, 3) therefore gives the first three
                    // characters.
                    const QString start = QStringLiteral("greatest(%1, 1)").arg(big(a[1]));
                    if (a.size() < 3)
                        return of(FType::Text, QStringLiteral("substring(%1, %2)").arg(a[0].sql, start));
                    // A negative length is raised to 0 and gives an empty text, because DuckDB
                    // would read it as characters before the start position.
                    return of(FType::Text, QStringLiteral("substring(%1, %2, greatest(%3, 0))")
                                               .arg(a[0].sql, start, big(a[2])));
                });
    d << row_fn("REPLACE", "TEXT", "Text", "The text with every occurrence of a part replaced by another text.",
                {P{"!text", TXT, "the text"}, P{"!old", TXT, "the part to replace"},
                 P{"!new", TXT, "the text to put in its place"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // Python's (and pandas') rule: an empty part occurs before
                    // every character and at the end ("ab" gives "-a-b-").
                    // The engine's replace() leaves the text as it is.
                    const QString plain = QStringLiteral("replace(%1, %2, %3)").arg(a[0].sql, a[1].sql, a[2].sql);
                    // The empty pattern matches before each character and at the end. Backslashes
                    // in the new text are doubled first, since regexp_replace() would otherwise
                    // read a part such as \1 as a reference to a group and not as plain text.
                    const QString around =
                        QStringLiteral("regexp_replace(%1, '', replace(%2, '\\', '\\\\'), 'g')").arg(a[0].sql, a[2].sql);
                    // When the old part is written in the formula, the choice is made here and the
                    // SQL holds one call. For a part from a column it is made per row; a missing
                    // part is not equal to '', so it falls to replace() and gives a missing value.
                    if (a[1].is_literal && std::holds_alternative<QString>(a[1].literal))
                        return of(FType::Text, std::get<QString>(a[1].literal).isEmpty() ? around : plain);
                    return of(FType::Text,
                              QStringLiteral("(CASE WHEN %1 = '' THEN %2 ELSE %3 END)").arg(a[1].sql, around, plain));
                });
    d << row_fn("CONCAT", "TEXT", "Text",
                "Joins texts into one; a missing value counts as empty text (the + sign gives a missing value "
                "instead).",
                {P{"*!text", TXT, "a text"}}, [](std::vector<FVal>& a, Emitter&) {
                    // Each argument is cast to text and its missing values become '', so
                    // CONCAT("a", BLANK, "b") gives "ab".
                    return of(FType::Text, QStringLiteral("concat(%1)").arg(joined(a, [](const FVal& v) {
                        return QStringLiteral("COALESCE(%1, '')").arg(cast_to(v, FType::Text));
                    }, ", ")));
                });
    d << row_fn("CONTAINS", "TEXT", "Boolean", "True when a text holds a part (exact letter case).",
                {P{"!text", TXT, "the text"}, P{"!part", TXT, "the part to look for"}},
                text_fn(FType::Bool, "contains(%1, %2)"));
    d << row_fn("STARTS_WITH", "TEXT", "Boolean", "True when a text starts with a part (exact letter case).",
                {P{"!text", TXT, "the text"}, P{"!part", TXT, "the start to look for"}},
                text_fn(FType::Bool, "starts_with(%1, %2)"));
    d << row_fn("ENDS_WITH", "TEXT", "Boolean", "True when a text ends with a part (exact letter case).",
                {P{"!text", TXT, "the text"}, P{"!part", TXT, "the end to look for"}},
                text_fn(FType::Bool, "suffix(%1, %2)"));
    d << row_fn("FIND", "TEXT", "Integer",
                "The position (from 1) where a part first occurs in a text, 0 when it does not occur.",
                {P{"!text", TXT, "the text"}, P{"!part", TXT, "the part to look for"}},
                text_fn(FType::Int, "CAST(strpos(%1, %2) AS BIGINT)"));
    d << row_fn("REPEAT", "TEXT", "Text", "A text repeated a number of times.",
                {P{"!text", TXT, "the text"}, P{"!count", INT, "how many times"}},
                text_fn(FType::Text, "repeat(%1, greatest(%2, 0))"));
    d << row_fn("REVERSE", "TEXT", "Text", "The characters of a text in reverse order.",
                {P{"!text", TXT, "the text"}}, text_fn(FType::Text, "reverse(%1)"));
    d << row_fn("SPLIT_PART", "TEXT", "Text",
                "One part of a text split at a delimiter (1 is the first part); empty when there is no such "
                "part.",
                {P{"!text", TXT, "the text"}, P{"!delimiter", TXT, "the text between parts"},
                 P{"!index", INT, "which part, from 1"}},
                text_fn(FType::Text, "split_part(%1, %2, %3)"));
    d << row_fn("TEXT", "TEXT", "Text",
                "A value written as text: numbers as Python writes them, True/False, dates as pandas writes "
                "a column of them (YYYY-MM-DD when every time is midnight, else YYYY-MM-DD HH:MM:SS).",
                {P{"!value", ANY, "the value"}}, [](std::vector<FVal>& a, Emitter& e) {
                    const FVal& x = a[0];
                    // The kind is known while compiling, so one form is chosen for the whole
                    // column and a duration is refused before any row is read.
                    switch (x.type) {
                    case FType::Null: return of(FType::Text, QStringLiteral("CAST(NULL AS VARCHAR)"));
                    case FType::Text: return x;
                    case FType::Bool:
                        // A plain cast would write the booleans in small letters. A missing value
                        // matches neither WHEN and stays missing.
                        return of(FType::Text,
                                  QStringLiteral("(CASE %1 WHEN true THEN 'True' WHEN false THEN 'False' END)").arg(x.sql));
                    case FType::Date:
                        // pandas' astype(str): one form for the whole column
                        // (dates alone when every time is midnight).
                        if (const auto form = e.whole_frame_value(time_form_sql(dtype::DATETIME, x.sql)))
                            return of(FType::Text,
                                      timestamp_form_sql(x.sql, time_form_of(dtype::DATETIME, *form)));
                        // The fraction of a second only when it is not zero.
                        return of(FType::Text, QStringLiteral("regexp_replace(strftime(%1, '%Y-%m-%d %H:%M:%S.%f'), "
                                                              "'\\.000000$', '')")
                                                   .arg(x.sql));
                    case FType::Dur:
                        fail(QStringLiteral("TypeError"), QStringLiteral("TEXT: durations cannot be turned into text"));
                    case FType::Int:
                    case FType::Float: break;
                    }
                    // Reached by integers and decimals only, as every other kind has returned or
                    // thrown inside the switch.
                    return of(FType::Text, QStringLiteral("CAST(%1 AS VARCHAR)").arg(x.sql));
                });
    d << row_fn("VALUE", "TEXT", "Decimal", "The number a text holds; missing when it holds no number.",
                {P{"!text", TXT, "the text"}}, [](std::vector<FVal>& a, Emitter& e) {
                    // TRY_CAST gives a missing value for text that is no number, where a plain
                    // cast would stop the query. The text "nan" does parse, to NaN, and is made
                    // missing as well.
                    return undefined_is_missing(QStringLiteral("TRY_CAST(trim(%1, %2) AS DOUBLE)")
                                                    .arg(a[0].sql, e.bind(python_whitespace(true), FType::Text)));
                });

    // STATISTICS ---------------------------------------------------------
    d << stat_fn("SUM", "Decimal", "The sum of all values of a column (0 when none), on every row.",
                 {P{"!numbers", NUM, "the column"}}, [] {
                     AggImpl a;
                     a.query = [](const std::vector<FVal>& x, const QString& from, const ScalarOf&) {
                         // The column is cast to the same kind that the type function declares.
                         // Integers are added exactly by DuckDB in a wider type, and the cast back
                         // to BIGINT fails if the total does not fit. An empty column has no sum,
                         // and COALESCE turns that into 0.
                         const QString v = cast_to(x[0], sum_type(x));
                         // (Decimals as numpy adds them, missing ones as 0.)
                         const QString total =
                             x[0].type == FType::Int
                                 ? QStringLiteral("CAST(COALESCE(sum(%1), 0) AS BIGINT)").arg(v)
                                 : QStringLiteral("COALESCE(%1, 0.0)").arg(numpy_sum_sql(v, ROW_POS));
                         return QStringLiteral("SELECT %1 FROM %2").arg(total, from);
                     };
                     a.type = sum_type;
                     return a;
                 }());
    d << stat_fn("MEAN", "Decimal", "The average of all values of a column, on every row; missing values are skipped.",
                 {P{"!numbers", NUM, "the column"}},
                 pandas_figure([](const QString& x, const QString& from, const ScalarOf&) {
                     return QStringLiteral("SELECT %1 FROM %2").arg(pandas_mean_sql(x, dtype::FLOAT64, ROW_POS), from);
                 }));
    d << stat_fn("MEDIAN", "Decimal", "The middle value of a column, on every row; missing values are skipped.",
                 {P{"!numbers", NUM, "the column"}},
                 pandas_figure([](const QString& x, const QString& from, const ScalarOf&) {
                     // numpy's median: the middle value, or the mean of the
                     // two (the upper the lower of the values negated).
                     return QStringLiteral("SELECT CASE WHEN count(v) % 2 = 1 THEN quantile_disc(v, 0.5) "
                                           "ELSE (quantile_disc(v, 0.5) + -quantile_disc(-v, 0.5)) / 2 END "
                                           "FROM (SELECT %1 AS v FROM %2)")
                         .arg(x, from);
                 }));
    d << stat_fn("MIN", "Any", "The smallest value of a column, on every row; missing values are skipped.",
                 {P{"!values", QStringLiteral("Integer, Decimal, Text, DateTime"), "the column"}},
                 agg("min(%X)", keep_type));
    d << stat_fn("MAX", "Any", "The largest value of a column, on every row; missing values are skipped.",
                 {P{"!values", QStringLiteral("Integer, Decimal, Text, DateTime"), "the column"}},
                 agg("max(%X)", keep_type));
    d << stat_fn("STD", "Decimal",
                 "The standard deviation of a column (divided by n - 1, as pandas does), on every row.",
                 {P{"!numbers", NUM, "the column"}},
                 pandas_figure([](const QString& x, const QString& from, const ScalarOf&) {
                     return spread_sql(x, from, false);
                 }));
    d << stat_fn("VAR", "Decimal", "The variance of a column (divided by n - 1, as pandas does), on every row.",
                 {P{"!numbers", NUM, "the column"}},
                 pandas_figure([](const QString& x, const QString& from, const ScalarOf&) {
                     return spread_sql(x, from, true);
                 }));
    d << stat_fn("COUNT", "Integer", "The number of values of a column that are not missing, on every row.",
                 {P{"!values", ANY, "the column"}}, agg("count(%X)", int_type));
    // count(*) counts every row and count(%X) only those with a value, so the difference is the
    // number of missing ones.
    d << stat_fn("COUNT_MISSING", "Integer", "The number of missing values of a column, on every row.",
                 {P{"!values", ANY, "the column"}}, agg("count(*) - count(%X)", int_type));
    d << stat_fn("COUNT_UNIQUE", "Integer",
                 "The number of different values of a column, missing values left out, on every row.",
                 {P{"!values", ANY, "the column"}}, agg("count(DISTINCT %X)", int_type));
    d << stat_fn("QUANTILE", "Decimal",
                 "The value below which a share of a column's values lie (0.5 is the median; linear "
                 "interpolation, as pandas does), on every row.",
                 {P{"!numbers", NUM, "the column"}, P{"!q", NUM, "the share, a number from 0 to 1"}}, [] {
                     AggImpl a;
                     a.query = [](const std::vector<FVal>& x, const QString& from, const ScalarOf& scalar) {
                         // Read from the literal itself, as the share is needed here, before the
                         // query is written, to work out which values to fetch.
                         const CellValue& q = x[1].literal;
                         // -1 lies outside the accepted range, so a literal that is no number
                         // fails the check below. The check is written as a negated "inside the
                         // range", which also refuses NaN, because every comparison with NaN is
                         // false.
                         double qv = -1;
                         if (const int64_t* i = std::get_if<int64_t>(&q))
                             qv = double(*i);
                         else if (const double* f = std::get_if<double>(&q))
                             qv = *f;
                         if (!x[1].is_literal || !(qv >= 0 && qv <= 1))
                             fail(QStringLiteral("ValueError"),
                                  QStringLiteral("QUANTILE: the share q must be a number from 0 to 1 written in the "
                                                 "formula, not '%1'")
                                      .arg(x[1].source));
                         // numpy's interpolation between the two values around
                         // the share pandas asks for: q * 100 per cent, over 100.
                         const double share = (qv * 100.0) / 100.0;
                         const QString v = dbl(x[0]);
                         // Runs a statement of its own while the query is being built. The two
                         // places to read depend on how many values are not missing, and that
                         // count is not known from the formula.
                         const CellValue count = scalar(QStringLiteral("SELECT count(%1) FROM %2").arg(v, from));
                         const int64_t* n = std::get_if<int64_t>(&count);
                         // Without values there is no place to interpolate between. The missing
                         // result is typed as DOUBLE to match the declared kind.
                         if (!n || *n == 0)
                             return QStringLiteral("SELECT CAST(NULL AS DOUBLE)");
                         // Holds the places below and above the share and the weight t between
                         // them. With 10, 20, 30 and 40 and a share of 0.25, numpy's linear rule
                         // lands three quarters of the way from the first value to the second and
                         // gives 17.5.
                         const QuantileSpan at = quantile_span(share, *n);
                         // Both values are fetched by one quantile_disc() call with a list of
                         // shares, and the list it returns is indexed from 1 in SQL.
                         return QStringLiteral("SELECT %1 FROM (SELECT quantile_disc(%2, [%3, %4]) AS q FROM %5)")
                             .arg(numpy_lerp_sql(QStringLiteral("q[1]"), QStringLiteral("q[2]"), at.t,
                                                 dtype::FLOAT64),
                                  v, quantile_place_sql(at.below, *n), quantile_place_sql(at.above, *n), from);
                     };
                     a.type = float_type;
                     return a;
                 }());
    d << stat_fn("MAD", "Decimal",
                 "The mean absolute deviation of a column (the average distance of the values from their "
                 "mean), on every row.",
                 {P{"!numbers", NUM, "the column"}},
                 pandas_figure([](const QString& x, const QString& from, const ScalarOf&) {
                     // (x - x.mean()).abs().mean(): a deviation that is NaN, inf
                     // from an infinite mean, is missing, as pandas has it.
                     return QStringLiteral("SELECT lvx_numpy_sum(CASE WHEN isnan(d) THEN 0.0 "
                                           "ELSE COALESCE(d, 0.0) END, p) "
                                           "/ CAST(NULLIF(count(d) FILTER (WHERE NOT isnan(d)), 0) AS DOUBLE) "
                                           "FROM (SELECT abs(v - m) AS d, p FROM %1)")
                         .arg(with_mean_sql(x, from));
                 }));

    // DATETIME -----------------------------------------------------------
    const P date_arg{"!datetime", DT, "the date and time"};
    d << row_fn("YEAR", "DATETIME", "Integer", "The year of a date.", {date_arg}, date_part("year(%X)"));
    d << row_fn("MONTH", "DATETIME", "Integer", "The month of a date (1 to 12).", {date_arg}, date_part("month(%X)"));
    d << row_fn("DAY", "DATETIME", "Integer", "The day of the month of a date (1 to 31).", {date_arg},
                date_part("day(%X)"));
    d << row_fn("HOUR", "DATETIME", "Integer", "The hour of a time (0 to 23).", {date_arg}, date_part("hour(%X)"));
    d << row_fn("MINUTE", "DATETIME", "Integer", "The minute of a time (0 to 59).", {date_arg},
                date_part("minute(%X)"));
    d << row_fn("SECOND", "DATETIME", "Integer", "The whole seconds of a time (0 to 59).", {date_arg},
                date_part("second(%X)"));
    // isodow() counts Monday as 1 to Sunday as 7, so taking 1 away gives pandas' 0 to 6.
    d << row_fn("WEEKDAY", "DATETIME", "Integer", "The day of the week of a date: 0 for Monday to 6 for Sunday.",
                {date_arg}, date_part("isodow(%X) - 1"));
    d << row_fn("QUARTER", "DATETIME", "Integer", "The quarter of the year of a date (1 to 4).", {date_arg},
                date_part("quarter(%X)"));
    d << row_fn("DAY_OF_YEAR", "DATETIME", "Integer", "The day of the year of a date (1 to 366).", {date_arg},
                date_part("dayofyear(%X)"));
    d << row_fn("DATE", "DATETIME", "DateTime",
                "The date of a year, month and day (at midnight); missing when there is no such day or it "
                "lies outside the dates pandas holds (1677-09-22 to 2262-04-11).",
                {P{"!year", INT, "the year"}, P{"!month", INT, "the month, 1 to 12"}, P{"!day", INT, "the day, 1 to 31"}},
                [](std::vector<FVal>& a, Emitter& e) {
                    // An impossible date (month 13, 31 February) is missing,
                    // and so is one outside pandas' range (1677-09-22 to
                    // 2262-04-11 at midnight). Leap years repeat every 400
                    // years: the length of a month is read in a year of the
                    // same place in the cycle.
                    const QString y = big(a[0]), m = big(a[1]), day = big(a[2]);
                    // The double remainder keeps the cycle position between 0 and 399 for negative
                    // years too: -1 gives 399 and so the year 2399. For 1900 the position is 300,
                    // and 2300 is likewise no leap year, so 29 February is refused. The month test
                    // comes first, because make_date() and last_day() need a valid month.
                    const QString real =
                        QStringLiteral("(CASE WHEN %2 BETWEEN 1 AND 12 THEN %3 >= 1 AND %3 <= day(last_day(make_date(2000 + "
                                       "((%1 % 400) + 400) % 400, %2, 1))) ELSE false END)")
                            .arg(y, m, day);
                    // Packs the date into one number that sorts like the date, so 4 March 2021 is
                    // 20210304 and a single BETWEEN covers the range. The year is multiplied as a
                    // DOUBLE, since a huge integer year times 10000 would overflow BIGINT.
                    const QString in_range =
                        QStringLiteral("(CAST(%1 AS DOUBLE) * 10000 + %2 * 100 + %3 BETWEEN 16770922 AND 22620411)")
                            .arg(y, m, day);
                    // Counts only days that exist but lie outside the range. An impossible day is
                    // missing without being counted, and COALESCE keeps rows with a missing year,
                    // month or day out of the count.
                    e.dates_out_of_range(QStringLiteral("(COALESCE(%1, false) AND NOT %2)").arg(real, in_range));
                    // The conditions are nested so that make_date() is reached only for a real day
                    // within the range; it raises an error for a day that does not exist.
                    return of(FType::Date,
                              QStringLiteral("(CASE WHEN %1 THEN (CASE WHEN %2 THEN CAST(make_date(%3, %4, %5) AS "
                                             "TIMESTAMP) END) END)")
                                  .arg(real, in_range, y, m, day));
                });
    d << row_fn("TO_DATETIME", "DATETIME", "DateTime",
                "The date and time a text holds, read as pandas reads it (2021-03-04, 20210304, 03/04/2021, "
                "4 Mar 2021, March 4 2021 10:20...); missing when it holds none.",
                {P{"!text", TXT, "the text"}}, [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Date, text_to_datetime_sql(a[0].sql));
                });
    d << row_fn("ADD_DAYS", "DATETIME", "DateTime", "A date moved by a number of days (negative: back; may hold a "
                                                    "fraction of a day); missing when it leaves the dates pandas "
                                                    "holds (1677-09-21 to 2262-04-11).",
                {date_arg, P{"!days", NUM, "the number of days"}}, [](std::vector<FVal>& a, Emitter& e) {
                    // Missing where the date leaves pandas' range.
                    const QString t = cast_to(a[0], FType::Date), days = dbl(a[1]);
                    const QString moved = QStringLiteral("lvx_add_days(%1, %2)").arg(t, days);
                    // A missing result counts as out of range only when both inputs were usable.
                    // isnan() of missing days is itself missing, and COALESCE reads that as
                    // unusable, so such rows are not reported.
                    e.dates_out_of_range(QStringLiteral("(%1 IS NOT NULL AND NOT COALESCE(isnan(%2), true) AND %3 IS NULL)")
                                             .arg(t, days, moved));
                    return of(FType::Date, moved);
                });
    d << row_fn("DAYS_BETWEEN", "DATETIME", "Integer",
                "The number of whole days from a start to an end date (negative when the end comes first), "
                "as pandas' (end - start).days gives it.",
                {P{"!end", DT, "the later date"}, P{"!start", DT, "the earlier date"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // The difference in microseconds is divided by the length of a day and rounded
                    // down, not toward zero. From 2 January 00:00 back to 1 January 12:00 it is
                    // -0.5 days and gives -1, as pandas' days do.
                    return of(FType::Int, QStringLiteral("CAST(floor((epoch_us(%1) - epoch_us(%2)) / 86400000000.0) "
                                                         "AS BIGINT)")
                                              .arg(a[0].sql, a[1].sql));
                });
    d << row_fn("FORMAT_DATE", "DATETIME", "Text",
                "A date written with a format of % codes, as Python's strftime: %Y year, %m month, %d day, %H "
                "hour, %M minute, %S second, %A weekday name, %B month name.",
                {date_arg, P{"!format", TXT, "the format, e.g. '%d/%m/%Y'"}}, [](std::vector<FVal>& a, Emitter&) {
                    // Only a format written in the formula can be translated while compiling. A
                    // format taken from a column is unknown until the query runs and is left to
                    // DuckDB's strftime().
                    if (a[1].is_literal && std::holds_alternative<QString>(a[1].literal))
                        return of(FType::Text,
                                  python_strftime_sql(cast_to(a[0], FType::Date), std::get<QString>(a[1].literal)));
                    return of(FType::Text, QStringLiteral("strftime(%1, %2)").arg(a[0].sql, a[1].sql));
                });

    // LOGIC --------------------------------------------------------------
    d << row_fn("IF", "LOGIC", "Any",
                "One value when a condition holds and another when it does not; missing when the condition "
                "is missing.",
                {P{"!condition", BOOL, "the condition, e.g. col[Age] > 30"},
                 P{"!value_if_true", ANY, "the value when the condition holds"},
                 P{"!value_if_false", ANY, "the value when it does not"}},
                [](std::vector<FVal>& a, Emitter&) {
                    const FType t = common_type(a[1], a[2], QStringLiteral("IF"));
                    // Both states are spelled out and there is no ELSE, so a missing condition
                    // matches neither branch and gives a missing value. An ELSE for the second
                    // value would treat a missing condition as false.
                    return of(t, QStringLiteral("(CASE %1 WHEN true THEN %2 WHEN false THEN %3 END)")
                                     .arg(a[0].sql, cast_to(a[1], t), cast_to(a[2], t)));
                });
    d << row_fn("AND", "LOGIC", "Boolean", "True when every condition holds (a missing value does not hold).",
                {P{"*!condition", BOOL, "a condition"}}, [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Bool, QStringLiteral("(%1)").arg(joined(a, cond, " AND ")));
                });
    d << row_fn("OR", "LOGIC", "Boolean", "True when at least one condition holds (a missing value does not hold).",
                {P{"*!condition", BOOL, "a condition"}}, [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Bool, QStringLiteral("(%1)").arg(joined(a, cond, " OR ")));
                });
    d << row_fn("NOT", "LOGIC", "Boolean", "True when a condition does not hold (also when it is missing).",
                {P{"!condition", BOOL, "the condition"}}, [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Bool, QStringLiteral("(NOT %1)").arg(cond(a[0])));
                });
    d << row_fn("XOR", "LOGIC", "Boolean", "True when exactly one of two conditions holds.",
                {P{"!condition1", BOOL, "the first condition"}, P{"!condition2", BOOL, "the second condition"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // Both sides go through cond(), so neither is missing and the comparison
                    // always gives true or false. A missing condition next to a true one gives
                    // true.
                    return of(FType::Bool, QStringLiteral("(%1 <> %2)").arg(cond(a[0]), cond(a[1])));
                });
    d << row_fn("IS_BLANK", "LOGIC", "Boolean", "True when a value is missing.", {P{"!value", ANY, "the value"}},
                [](std::vector<FVal>& a, Emitter&) {
                    return of(FType::Bool, QStringLiteral("(%1 IS NULL)").arg(a[0].sql));
                });
    d << row_fn("IF_BLANK", "LOGIC", "Any", "A value, or a replacement when it is missing.",
                {P{"!value", ANY, "the value"}, P{"!fallback", ANY, "the value to use when it is missing"}},
                [](std::vector<FVal>& a, Emitter&) {
                    // The value and its fallback share one column, so both are cast to a common
                    // kind; an integer column with the fallback 0.5 becomes decimal.
                    const FType t = common_type(a[0], a[1], QStringLiteral("IF_BLANK"));
                    return of(t, QStringLiteral("COALESCE(%1, %2)").arg(cast_to(a[0], t), cast_to(a[1], t)));
                });
    d << row_fn("BETWEEN", "LOGIC", "Boolean",
                "True when a value lies between a lower and an upper bound, both included; False when any is "
                "missing.",
                {P{"!value", QStringLiteral("Integer, Decimal, Text, DateTime"), "the value"},
                 P{"!low", QStringLiteral("Integer, Decimal, Text, DateTime"), "the lower bound"},
                 P{"!high", QStringLiteral("Integer, Decimal, Text, DateTime"), "the upper bound"}},
                [](std::vector<FVal>& a, Emitter&) {
                    FType t = common_type(a[0], a[1], QStringLiteral("BETWEEN"));
                    FVal tv;
                    tv.type = t;
                    t = common_type(tv, a[2], QStringLiteral("BETWEEN"));
                    return of(FType::Bool, QStringLiteral("COALESCE(%1 BETWEEN %2 AND %3, false)")
                                               .arg(cast_to(a[0], t), cast_to(a[1], t), cast_to(a[2], t)));
                });
    // Has to come after the last entry is added, as it goes through the list by name.
    mark_total(d);
    return d;
}

// impls[i] belongs to functions[i], and by_name maps an upper-case name to that shared index. Each
// FunctionImpl also points into functions, so that list must not grow or be modified once the
// pointers are set.
struct Catalogue {
    QList<LVXFunction> functions;
    std::vector<FunctionImpl> impls;
    QHash<QString, int> by_name;
    QString help_dir;
};

QString html_escape(const QString& s) { return s.toHtmlEscaped(); }

// Builds the page from the catalogue entry alone. Each text is escaped as it goes in, except
// params, which already holds finished table rows and would show its tags if it were escaped
// again.
QString help_page(const LVXFunction& f)
{
    QString params;
    for (const QStringList& p : f.arr_param) {
        QString name = p.value(0);
        QStringList notes;
        // The "*" has to be taken off before the "!" is looked for, because a repeatable required
        // parameter begins with "*!".
        if (name.startsWith(QLatin1Char('*'))) {
            name.remove(0, 1);
            notes << QStringLiteral("repeatable");
        }
        if (name.startsWith(QLatin1Char('!')))
            name.remove(0, 1);
        else
            notes << QStringLiteral("optional");
        params += QStringLiteral("<tr><td><code>%1</code></td><td>%2</td><td>%3%4</td></tr>\n")
                      .arg(html_escape(name), html_escape(p.value(1)), html_escape(p.value(2)),
                           notes.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(notes.join(QStringLiteral(", "))));
    }
    QStringList call;
    for (const QStringList& p : f.arr_param) {
        QString name = p.value(0);
        const bool rep = name.startsWith(QLatin1Char('*'));
        name.remove(QLatin1Char('*'));
        const bool req = name.startsWith(QLatin1Char('!'));
        name.remove(QLatin1Char('!'));
        // Optional parameters get square brackets and repeatable ones a trailing ", ...", so ROUND
        // is shown as ROUND(number, [digits]) and GREATEST as GREATEST(number, ...).
        call << (req ? name : QStringLiteral("[%1]").arg(name)) + (rep ? QStringLiteral(", ...") : QString());
    }
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head>\n<body>\n"
                          "<h1>%1</h1>\n<p>Category: %2. Gives: %3.</p>\n<p>%4</p>\n<p><code>%1(%5)</code></p>\n"
                          "<table border=\"1\" cellpadding=\"4\">\n<tr><th>Parameter</th><th>Types</th>"
                          "<th>Meaning</th></tr>\n%6</table>\n<p>Columns are written col[Name], text in quotes, "
                          "and calls can be nested or joined with +.</p>\n</body></html>\n")
        .arg(html_escape(f.name), html_escape(f.category), html_escape(f.return_type), html_escape(f.description),
             html_escape(call.join(QStringLiteral(", "))), params);
}

// Writes the help pages that are missing or out of date.
void write_help_pages(const QString& dir, const QList<LVXFunction>& functions)
{
    if (!QDir().mkpath(dir)) {
        log_manager_glbl().get_logger().warning(QStringLiteral("Cannot create the function help folder %1").arg(dir));
        return;
    }
    for (const LVXFunction& f : functions) {
        const QString path = dir + QLatin1Char('/') + f.name + QStringLiteral(".html");
        const QByteArray page = help_page(f).toUtf8();
        // The page on disk is compared byte for byte with the new one, so an unchanged page is not
        // written again and a changed description replaces its page on the next start.
        QFile old(path);
        if (old.open(QIODevice::ReadOnly) && old.readAll() == page)
            continue;
        // The old file is closed before the new one takes its place, as Windows does not let an
        // open file be replaced.
        old.close();
        // QSaveFile writes to a temporary file and renames it on commit(), so a failed write
        // leaves the old page whole.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size() || !out.commit())
            log_manager_glbl().get_logger().warning(QStringLiteral("Cannot write the help page %1").arg(path));
    }
}

const Catalogue& catalogue()
{
    // Built on the first call, and C++ guarantees that this happens once even when several threads
    // arrive together. The object is never deleted, so pointers handed out by function_impl() and
    // find_builtin_function() hold until the process ends. Building it needs CoreDef::engine_dir()
    // to be usable by then.
    static Catalogue* cat = [] {
        auto* c = new Catalogue;
        QList<Def> defs = make_defs();
        c->help_dir = QDir::cleanPath(CoreDef::engine_dir() + QStringLiteral("/function_help"));
        for (Def& d : defs) {
            d.meta.help_url = QUrl::fromLocalFile(c->help_dir + QLatin1Char('/') + d.meta.name + QStringLiteral(".html"))
                                  .toString();
            // Copies the description while the builders stay in defs; those are moved out in the
            // second loop.
            c->functions << d.meta;
        }
        c->impls.resize(std::size_t(defs.size()));
        for (int i = 0; i < defs.size(); ++i) {
            FunctionImpl& impl = c->impls[std::size_t(i)];
            // Taken in a second loop, after every function has been added, because adding to the
            // list can move its elements and leave earlier pointers dangling.
            impl.meta = &c->functions[i];
            impl.row = std::move(defs[i].row);
            impl.agg = std::move(defs[i].agg);
            impl.total = std::move(defs[i].total);
            c->by_name.insert(c->functions[i].name, i);
        }
        write_help_pages(c->help_dir, c->functions);
        return c;
    }();
    return *cat;
}

} // namespace

// Case does not matter, so "sum" finds SUM. An unknown name gives null, which leaves it to the
// caller to report it. The pointer belongs to the catalogue and must not be deleted.
const FunctionImpl* function_impl(const QString& name)
{
    const Catalogue& c = catalogue();
    const auto it = c.by_name.constFind(name.toUpper());
    return it == c.by_name.constEnd() ? nullptr : &c.impls[std::size_t(*it)];
}

} // namespace formula

// Gives a reference to the catalogue's own list, and the first call may be the one that builds it
// and writes the help pages.
const QList<LVXFunction>& builtin_functions() { return formula::catalogue().functions; }

// Goes through function_impl(), so it ignores case in the same way and gives null for an unknown
// name.
const LVXFunction* find_builtin_function(const QString& name)
{
    const formula::FunctionImpl* f = formula::function_impl(name);
    return f ? f->meta : nullptr;
}

QString function_help_dir() { return formula::catalogue().help_dir; }

} // namespace lumivorexcore
