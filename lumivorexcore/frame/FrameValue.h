#pragma once
// Cell values of frames, pandas-style type names and the Python text forms
// of values.
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace lumivorexcore {

// A plain cell value; monostate is a missing value.
using CellValue = duck::Value;

// The null test: a missing value, or a floating-point NaN.
bool is_na(const CellValue& v);

// pandas-style column type names ("int64", "float64", "object", ...).
namespace dtype {
inline const QString BOOL = QStringLiteral("bool");
inline const QString INT8 = QStringLiteral("int8");
inline const QString INT16 = QStringLiteral("int16");
inline const QString INT32 = QStringLiteral("int32");
inline const QString INT64 = QStringLiteral("int64");
inline const QString UINT8 = QStringLiteral("uint8");
inline const QString UINT16 = QStringLiteral("uint16");
inline const QString UINT32 = QStringLiteral("uint32");
inline const QString UINT64 = QStringLiteral("uint64");
inline const QString FLOAT32 = QStringLiteral("float32");
inline const QString FLOAT64 = QStringLiteral("float64");
inline const QString OBJECT = QStringLiteral("object");
inline const QString CATEGORY = QStringLiteral("category");
inline const QString DATETIME = QStringLiteral("datetime64[ns]");
inline const QString TIMEDELTA = QStringLiteral("timedelta64[ns]");

bool is_integer(const QString& t);  // int8..int64, uint8..uint64
bool is_float(const QString& t);    // float32, float64
bool is_numeric(const QString& t);  // integer or float; bool is not numeric
// The type numpy gives an array interleaving columns of the given numeric
// types ("float64" as soon as an integer does not fit a common integer type).
QString common_numeric(const QStringList& types);
// The DuckDB column type that stores a type name; empty for an unknown name.
QString sql_type(const QString& t);
} // namespace dtype

// The SQL aggregate of the sample (n - 1) standard deviation, or variance, of
// the DOUBLE expression `x`: missing when a value is infinite, as in pandas
// (DuckDB refuses to give a non-finite result).
QString sample_std_sql(const QString& x, bool variance = false);
// `e`, a float of `float_bits` bits (32 or 64; any other value: not a float),
// with NaN as a missing value, as frames hold it.
QString nan_as_missing_sql(const QString& e, int float_bits);
// The sample standard deviation of the column `col` (its SQL) of type
// `dtype` in `table`: integers are taken as their distance from the column's
// smallest value, exact as HUGEINT before it becomes a DOUBLE, so values
// beyond 2^53 keep their spread; other numbers as sample_std_sql of their
// DOUBLE.
QString column_sample_std_sql(const QString& col, const QString& dtype, const QString& table);

// A grouping key as pandas labels it: -0.0 and 0.0 are one value, which
// every group names by the zero met first in the whole key column. For a
// float column `col` (its SQL) of `dtype` in `table` (rows in order by
// rowid): the column with each zero written as that first one; any other
// column as it is.
QString first_zero_key_sql(const QString& col, const QString& dtype, const QString& table);

// Python's repr of a float ("3.0", "1e+16", "1e-05", "0.1", "nan", "inf").
QString python_float_repr(double v);
// The same for a 32-bit float (numpy's shortest form of a float32).
QString python_float32_repr(float v);
// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the fraction is not zero.
QString timestamp_text(int64_t micros);
// pandas' text of a duration: "1 days 02:03:04", "0 days 00:00:01.500000",
// "-1 days +23:59:59".
QString timedelta_text(int64_t micros);
// pandas writes a whole column of timestamps or durations as text in one
// form (astype(str), to_csv): timestamps all at midnight as dates, else with
// the finest fraction of a second any value has; durations all of whole
// days as "30 days", else each as timedelta_text gives it.
enum class TimeForm { DATE, SECONDS, MILLIS, MICROS, DAYS, LONG };
// The SQL aggregate over the column `x` of type `dt` ("datetime64[ns]" or
// "timedelta64[ns]") that gives the number of its TimeForm.
QString time_form_sql(const QString& dt, const QString& x);
// The TimeForm a number from time_form_sql stands for; MICROS (timestamps)
// or LONG (durations) for anything else, as for a column of missing values.
TimeForm time_form_of(const QString& dt, const CellValue& number);
// The text of a timestamp or duration in its column's form.
QString time_form_text(const CellValue& v, TimeForm form);
// The SQL text of the timestamp `x` in a column's form (DATE, SECONDS,
// MILLIS or MICROS; missing kept missing).
QString timestamp_form_sql(const QString& x, TimeForm form);
// The form of each column of `df` (one query for them all): that of its
// timestamps or durations, MICROS for the other columns. With
// `durations_only`, timestamp columns are not read and stay MICROS.
std::vector<TimeForm> time_forms(const DataFrame& df, bool durations_only = false);

// Microseconds since 1970-01-01 of a date and time (no time zone).
int64_t timestamp_micros(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int64_t micro = 0);

// The characters Python takes as white space: what str.strip() removes by
// default (ASCII blanks and controls, the no-break space and the other
// Unicode spaces); `around_numbers`: what int() and float() allow around a
// number, the same but for the separators U+001C to U+001F.
const QString& python_whitespace(bool around_numbers = false);

// The timestamp pandas' to_datetime(errors="coerce") reads from a text, as
// an SQL expression over the VARCHAR expression `x`: missing when it reads
// none. Blanks around the text (python_whitespace) are ignored; month
// names are read in any letter case. The forms read:
// - year first: "2021-03-04", "2021/3/4", "2021.03.04", "20210304",
//   "2021-03" and "2021" (the first day of the month or year);
// - month first, or day first where the first number cannot be a month:
//   "03/04/2021", "3-4-21", "04.03.2021", "13/04/2021", "12/2021"; a year of
//   one or two digits lies within 50 years of the current one;
// - with a month name, and a weekday name before it if any: "4 Mar 2021",
//   "4th of March, 2021", "04-MAR-2021", "March 4 2021", "Mar. 4, 2021",
//   "Thu Mar 4 2021", "2021 March 4", "2021-Mar-04", "March 2021";
// - any of them followed by a time of day: "10:20", "10:20:30.5", "10pm",
//   "10:20 PM", after a blank or a "T" ("20210304T102030" too).
// An ISO date and time with a zone or offset ("2021-03-04T10:20:30Z",
// "2021-03-04 10:20:30+02:00") is read as the same instant in UTC without
// the zone, which our timestamps do not hold (pandas' utc=True, then the zone
// removed); a zone after the other forms, or a time without a date
// ("12:30"), is missing. A date that does not exist (30 February) or lies
// outside the range of pandas' timestamps (1677-09-21 to 2262-04-11) is
// missing too.
QString text_to_datetime_sql(const QString& x);

// The text Python's str() gives of a cell of a column of type `dtype`:
// integers in decimal, floats as their repr (32-bit floats when `dtype` is
// "float32"), booleans "True"/"False", timestamps as timestamp_text, missing
// values "".
QString cell_text(const CellValue& v, const QString& dtype = {});

} // namespace lumivorexcore
