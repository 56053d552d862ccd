#pragma once
// Wide JSON files for the benches: pandas' to_json of a frame of 5 rows and
// many columns, its cells text, with every fourth column of mixed kinds.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace bench {

// A cell of the wide layouts: text, or in every fourth column values of
// mixed kinds.
inline QByteArray wide_cell(int c, int r)
{
    if (c % 4 == 3) {
        static const char* const mixed[] = {"\"t\"", "true", "null", "1.5"};
        return r % 5 == 0 ? QByteArray::number(r * c) : QByteArray(mixed[r % 4]);
    }
    return "\"word " + QByteArray::number(c) + ' ' + QByteArray::number(r) + '"';
}

// {"j0":{"0":...,"4":...},...}: 5 rows of `columns` columns, as to_json
// writes a frame (its index layout reads the same way).
inline bool write_index(const QString& path, int columns)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray b = "{";
    for (int c = 0; c < columns; ++c) {
        b += (c ? ",\"j" : "\"j") + QByteArray::number(c) + "\":{";
        for (int r = 0; r < 5; ++r)
            b += (r ? ",\"" : "\"") + QByteArray::number(r) + "\":" + wide_cell(c, r);
        b += '}';
    }
    b += '}';
    return f.write(b) == b.size();
}

} // namespace bench
