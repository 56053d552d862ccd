#pragma once
// Cell values of frames, pandas-style type names and the Python text forms
// of values.
#include "lumivorexcore/frame/DuckDb.h"

#include <QString>
#include <QStringList>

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

// Python's repr of a float ("3.0", "1e+16", "1e-05", "0.1", "nan", "inf").
QString python_float_repr(double v);
// The same for a 32-bit float (numpy's shortest form of a float32).
QString python_float32_repr(float v);
// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the fraction is not zero.
QString timestamp_text(int64_t micros);
// pandas' text of a duration: "1 days 02:03:04", "0 days 00:00:01.500000",
// "-1 days +23:59:59".
QString timedelta_text(int64_t micros);
// Microseconds since 1970-01-01 of a date and time (no time zone).
int64_t timestamp_micros(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int64_t micro = 0);

// The text Python's str() gives of a cell of a column of type `dtype`:
// integers in decimal, floats as their repr (32-bit floats when `dtype` is
// "float32"), booleans "True"/"False", timestamps as timestamp_text, missing
// values "".
QString cell_text(const CellValue& v, const QString& dtype = {});

} // namespace lumivorexcore
