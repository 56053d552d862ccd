#pragma once
// The plan of a CSV read: what the file's start and one pass over the file
// tell DuckDB (delimiter, header, column names, encoding, line end, a
// rewritten copy to read in the file's place), the read_csv call made of
// it, and DuckDB's CSV errors in the user's terms. Internal to the io
// folder.
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/ReadSupport.h"

#include <QChar>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <memory>
#include <optional>
#include <vector>

namespace lumivorexcore::file_read {

// pandas' default words for a missing value.
const QStringList& na_words();

struct CsvPlan {
    QChar delimiter;
    bool header = true;
    int skip_lines = 0;     // blank lines before the first record
    QStringList names;      // column names, made unique
    bool latin1 = false;
    bool parallel = true;
    QString new_line;       // the file's line end ("\r\n", "\n" or "\r"); empty: none found
    // Each scanning thread's read-ahead buffer: two of the longest records
    // a read takes at least, more where the records are short (make_csv_plan).
    static constexpr int64_t MIN_BUFFER_BYTES = 2 * csv::MAX_RECORD_BYTES;
    int64_t buffer_bytes = MIN_BUFFER_BYTES;
    // The first rows a head read takes (read_csv_head) to settle the types:
    // HEAD_ROWS, fewer where the records are long, so that they hold about
    // HEAD_BYTES of text, but never fewer than MIN_HEAD_ROWS (make_csv_plan).
    static constexpr int64_t HEAD_ROWS = 20000, MIN_HEAD_ROWS = 100;
    static constexpr int64_t HEAD_BYTES = int64_t(8) << 20;
    int64_t head_rows = HEAD_ROWS;
    // Records of LONG_RECORD_BYTES or more, about, in a file of at most
    // ONE_THREAD_MAX_BYTES (make_csv_plan): a read of the whole file runs
    // with the engine on one thread (FrameStore::OneThread), in the time the
    // threads take up to that size (records of 1.3 KB: 300 MB in 0.63-0.66 s
    // either way, 600 MB in 1.3 s against 1.0 s). Each scanning thread holds
    // its buffer and vectors of 2,048 values, and the order-keeping insert
    // merges the threads' small batches of rows into row groups: for long
    // records that took about twice the memory of one thread (40,000 records
    // of 3 KB: 320 to 370 MB against 176 MB).
    static constexpr int64_t LONG_RECORD_BYTES = 1024;
    static constexpr int64_t ONE_THREAD_MAX_BYTES = int64_t(320) << 20;
    bool one_thread = false;
    // Of na_words(), those the file may hold as a whole field, when a look
    // over it has told: the read compares values with these alone.
    std::optional<QStringList> na_fields;
};

// Turns the parallel scanner of `plan` off when DuckDB refused it for the
// file (`message`, its error), so that the read can run again; false when
// the failure was another.
bool drop_parallel_scanner(CsvPlan& plan, const QString& message);

// What ends a read of the file's rows: " LIMIT n" for its first `limit`
// rows when not negative, else nothing.
QString rows_clause(int64_t limit);

// The file as DuckDB reads it: columns c0, c1... as text, or in `types`
// (one SQL type per column) when given.
QString csv_source(const DuckPath& path, const CsvPlan& plan, const QStringList& types = {});

// What went wrong in a CSV read of fields split on `delimiter`, in the
// user's terms.
ReadError csv_error(const QString& path, const QString& duck_msg, QChar delimiter);

// What the file holds that its read must know of before DuckDB reads it:
// a cleaned copy to read in its place when it has lines of blanks or bytes
// that are not UTF-8 among UTF-8 text, and a note on its encoding for the
// load message. Throws UserError for a file no read can take.
struct CsvSource {
    QString path;     // the file DuckDB reads
    bool latin1 = false;
    bool has_underscore = false;
    bool rewritten = false; // `cleaned` holds other text than the file
    QString note;     // for the load message; empty when there is nothing to say
    std::unique_ptr<ReadCopy> cleaned;
    // With `rewritten` but no `cleaned`: the copy is not written yet, as the
    // only fields to rewrite are these records' (a few quoted after blanks or
    // with text after their closing quote, in a file DuckDB reads otherwise
    // as pandas does), which a read of the file as it stands may mend in
    // place (mend_odd_records); else write_rewritten_copy writes it.
    std::vector<csv::OddRecord> odd_records;
    int64_t records = 0; // the file's records, blank lines left out
    // Single-byte text with nothing else to clean: each byte as the UTF-8 of
    // its character in this code (csv::write_single_byte_copy) reads as the
    // file. With `rewritten` but no `cleaned`, that copy is the caller's to
    // write (prepare_csv_source's `single_byte_elsewhere`).
    std::optional<csv::InvalidBytes> single_byte;
};

// The fields the rows of a file hold, settled as pandas settles them on its
// first records (`parsed`, split on the file's delimiter).
struct CsvShape {
    bool header = true;
    int first_fields = 0;  // fields of the first record
    int index_columns = 0; // leading fields of every row that pandas makes the index

    int fields() const { return first_fields + index_columns; }
    // What sets the number of fields, for messages.
    QString limit_text() const
    {
        const QString n = QString::number(fields());
        if (!header)
            return QStringLiteral("the first line has %1").arg(n);
        if (index_columns > 0)
            return QStringLiteral("the first row after the header has %1").arg(n);
        return QStringLiteral("the header has %1").arg(n);
    }
};

CsvShape csv_shape(const csv::Sample& parsed, const ReadSpec& spec);

// Looks at the file (its first `max_bytes` when not negative). `copy`: DuckDB
// reads a copy of those bytes, cleaned or not, so that it sees nothing past
// them. `may_mend`: the caller reads the whole file as it stands and may mend
// a few odd records in place (CsvSource::odd_records). `single_byte_elsewhere`:
// the caller makes the copy of single-byte text (CsvSource::single_byte).
// `no_control_bytes`: the caller's look over the whole file found no control
// byte that single-byte text does not hold (csv::SingleByteLook::control).
CsvSource prepare_csv_source(const QString& path, QChar delimiter, const CsvShape& shape, int64_t max_bytes,
                             bool copy = false, bool may_mend = false, bool single_byte_elsewhere = false,
                             bool no_control_bytes = false);
// Writes the rewritten copy of the file at `path` that `source` left to be
// written (odd_records), and has `source` name it.
void write_rewritten_copy(CsvSource& source, const QString& path, QChar delimiter);
// Writes the single-byte copy of the file at `path` that `source` left to be
// written (single_byte), and has `source` name it.
void write_single_byte_source(CsvSource& source, const QString& path);

// The read of the text in `sample`: its delimiter, header, column names and
// leading blank lines. Throws UserError for an empty file or one of too many
// columns.
CsvPlan make_csv_plan(const QString& path, const csv::Sample& sample, QChar delimiter, bool latin1,
                      const ReadSpec& spec);

} // namespace lumivorexcore::file_read
