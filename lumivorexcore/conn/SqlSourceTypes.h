#pragma once
// The SQL types a database declared for the columns a query read, kept so
// that a frame written back to that kind of database can create its columns
// with the same types where the frame's values still fit them. The frame
// itself has no decimal or zoned type, and holds a date as its ISO text:
// without this a numeric(12,2) would come back as a double, a date as text and
// a timestamptz without its zone. A MariaDB/MySQL date is kept the same way.
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

class QSqlField;

namespace lumivorexcore {

struct SqlSourceType {
    enum class Kind { NONE, NUMERIC, DATE, TIMESTAMPTZ };
    Kind kind = Kind::NONE;
    // NUMERIC: total digits and digits after the point.
    int precision = 0;
    int scale = 0;
    bool operator==(const SqlSourceType& o) const
    {
        return kind == o.kind && precision == o.precision && scale == o.scale;
    }
};

// By frame column name. A column only where its declared type is one the
// frame cannot hold as it is.
using SqlSourceTypes = QMap<QString, SqlSourceType>;

namespace sql_source_types {

// The kept type of a field a query of `kind` read; NONE for any other.
// PostgreSQL keeps its numeric, date and timestamptz; MariaDB/MySQL its date.
SqlSourceType of_field(LVXConn kind, const QSqlField& field);

// How a frame column is written to a new table of `kind`.
struct ColumnWrite {
    QString sql_type; // empty: the frame type's own mapping
    SqlSourceType as; // the kept type the values are bound as; NONE: as they are
};
// The kept type of column `col` when `kind` is the database it came from
// (PostgreSQL, or MariaDB/MySQL for a date) and the column still holds what
// that type holds: a number column whose values all fit numeric(p,s), a
// column of ISO dates ("2024-09-12") or a date-time column with no time of
// day for a date, any date-time column for a timestamptz (its values are
// UTC, as read).
ColumnWrite column_write(LVXConn kind, const DataFrame& df, int col, const SqlSourceTypes& source_types);

// A cell bound for a column written `as` a kept type; none when the cell is
// bound as it is.
std::optional<QVariant> bind_as(const SqlSourceType& as, const CellValue& v);

} // namespace sql_source_types
} // namespace lumivorexcore
