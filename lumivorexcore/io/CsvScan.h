#pragma once
// Small, quote-aware look at the start of a CSV file: its encoding, its
// delimiter and its first records. The bulk of a file is read by DuckDB.
#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace lumivorexcore::csv {

struct Sample {
    // Records split into fields: enough to settle the delimiter and the header.
    static constexpr int MAX_RECORDS = 64;

    QString text;                // decoded start of the file, without a byte-order mark
    bool latin1 = false;         // the bytes are not UTF-8
    bool binary = false;         // the bytes hold a NUL: no UTF-8 or Latin-1 text
    bool complete = false;       // the text is the whole file
    int64_t bytes = 0;           // bytes the complete records take
    int64_t record_count = 0;    // complete records in the text, blank lines left out
    QList<QStringList> records;  // the first of them (MAX_RECORDS at most)
    int leading_blank_lines = 0; // blank lines before the first record
};

// Reads the start of a file (at least its first record) split on commas.
// Throws LVXException when the file cannot be opened.
Sample read_sample(const QString& path);
// The same text split on `delimiter`.
Sample reparse(const Sample& s, QChar delimiter);
// The delimiter among ",", tab, ";" and "|" that splits the records most
// consistently into more than one field; a comma when none does.
QChar detect_delimiter(const Sample& s);
// True when a first line looks like data rather than names: it holds a number.
bool looks_like_data(const QStringList& fields);
// The 1-based line of a file on which a record starts; records are counted
// the way DuckDB reports them (from 1, blank lines included, a quoted line
// break staying inside its record).
int64_t physical_line_of_record(const QString& path, int64_t record);

} // namespace lumivorexcore::csv
