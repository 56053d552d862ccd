#include "lumivorexcore/io/CsvPlan.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivorexcore::file_read {

namespace {

// The read-ahead buffer of a file of `file_bytes` whose records take
// `bytes_per_record` each, about. The rows of each buffer reach the table as
// one batch of row groups (122,880 rows), the last one partly filled, and
// each row group takes whole blocks for each column: a mostly empty one
// wastes them. Where the records are short, the buffer holds a little less
// than a whole number (two or more) of row groups, the least from the
// smallest buffer to twice that; else, and in a file of few buffers for each
// scanning thread (its last buffers would be read by few threads), the
// smallest.
int64_t scan_buffer_bytes(double bytes_per_record, int64_t file_bytes)
{
    constexpr int64_t smallest = CsvPlan::MIN_BUFFER_BYTES, largest = 2 * smallest;
    constexpr double row_group_rows = 122880, fill = 0.95; // records vary in length
    constexpr int buffers_per_thread = 4;
    const double group = row_group_rows * fill * bytes_per_record;
    if (!(group > 0))
        return smallest;
    const double buffer = std::max(2.0, std::ceil(double(smallest) / group)) * group;
    if (buffer > double(largest) || double(file_bytes) < buffer * buffers_per_thread * OSHelper::usable_cores())
        return smallest;
    return int64_t(buffer);
}

// The rows of a head read of a file whose records take `bytes_per_record`
// each, about: the values of long records, held as text in memory and then
// counted, would take far more than the read of the whole file needs beside
// them.
int64_t head_rows(double bytes_per_record)
{
    if (!(bytes_per_record > 0))
        return CsvPlan::HEAD_ROWS;
    const double rows = double(CsvPlan::HEAD_BYTES) / bytes_per_record;
    return rows >= double(CsvPlan::HEAD_ROWS) ? CsvPlan::HEAD_ROWS : std::max(CsvPlan::MIN_HEAD_ROWS, int64_t(rows));
}

// The sentence of a DuckDB CSV error that says what is wrong: the last line
// after the quoted original line (which may itself span lines) and before
// the list of possible fixes or of the reader's options.
QString csv_reason(const QString& duck_msg)
{
    const QStringList lines = duck_msg.split(QLatin1Char('\n'));
    int first = 0;
    while (first < lines.size() && !lines[first].startsWith(QLatin1String("Original Line:")))
        ++first;
    if (first == lines.size())
        return {};
    int end = first + 1;
    while (end < lines.size() && !lines[end].startsWith(QLatin1String("Possible fixes"))
           && !lines[end].startsWith(QLatin1String("  file = ")))
        ++end;
    for (int i = end - 1; i > first; --i) {
        const QString l = lines[i].trimmed();
        if (!l.isEmpty())
            return l;
    }
    return {};
}

// "0x81, 0x8D and 0x9D".
QString byte_list(const std::vector<unsigned char>& bytes)
{
    QStringList hex;
    for (unsigned char b : bytes)
        hex << QStringLiteral("0x") + QString::number(uint(b), 16).toUpper().rightJustified(2, QLatin1Char('0'));
    const QString last = hex.takeLast();
    return hex.isEmpty() ? last : hex.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// The note on the lines of a UTF-8 file that hold bytes that are not UTF-8:
// how many, and the first few.
QString invalid_lines_note(const csv::FileScan& scan)
{
    QStringList first;
    for (int64_t line : scan.invalid_utf8_lines)
        first << QString::number(line);
    const QString last = first.takeLast();
    const QString listed = first.isEmpty() ? last : first.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
    const QString read = QStringLiteral("they were read as \uFFFD.");
    if (scan.invalid_utf8_line_count == 1)
        return QStringLiteral("Line %1 of the file holds bytes that are not UTF-8: %2").arg(listed, read);
    if (scan.invalid_utf8_line_count <= int64_t(scan.invalid_utf8_lines.size()))
        return QStringLiteral("Lines %1 of the file hold bytes that are not UTF-8: %2").arg(listed, read);
    return QStringLiteral("%1 lines of the file hold bytes that are not UTF-8 (the first on lines %2): %3")
        .arg(QString::number(scan.invalid_utf8_line_count), listed, read);
}

} // namespace

const QStringList& na_words()
{
    static const QStringList words{"",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN",
                                   "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",     "NA",       "NULL",
                                   "NaN",  "n/a",  "nan",     "null"};
    return words;
}

bool drop_parallel_scanner(CsvPlan& plan, const QString& message)
{
    // DuckDB refuses in two ways: null padding with quoted line breaks, and
    // a file its parallel reader cannot read whole.
    const bool refused = message.contains(QLatin1String("parallel scanner does not support"), Qt::CaseInsensitive)
                         || message.contains(QLatin1String("Parallel CSV Reader currently does not support"),
                                             Qt::CaseInsensitive);
    if (!plan.parallel || !refused)
        return false;
    plan.parallel = false;
    return true;
}

QString rows_clause(int64_t limit)
{
    return limit >= 0 ? QStringLiteral(" LIMIT %1").arg(limit) : QString();
}

QString csv_source(const DuckPath& path, const CsvPlan& plan, const QStringList& types)
{
    // In a file of one column DuckDB reads a blank line as an empty value, a
    // missing one when "" is a missing word. Left out of the words, "" makes
    // DuckDB skip blank lines; an empty value (a quoted "") is made missing
    // afterwards.
    const bool single = plan.names.size() == 1;
    QStringList nulls, columns;
    // Words the file holds no field of need no comparing ("" always stays).
    const bool known = plan.na_fields && !single;
    for (const QString& w : na_words())
        if ((!single || !w.isEmpty()) && (!known || w.isEmpty() || plan.na_fields->contains(w)))
            nulls << qlit(w);
    for (int i = 0; i < plan.names.size(); ++i)
        columns << QStringLiteral("%1: %2").arg(qlit(QStringLiteral("c%1").arg(i)),
                                                qlit(types.isEmpty() ? QStringLiteral("VARCHAR") : types.value(i)));
    // Every scanning thread reads ahead a buffer of plan.buffer_bytes.
    // Buffers smaller than DuckDB's default cut the memory and time of a
    // read; below 8 MiB the batches of rows get too small for DuckDB to store
    // the table compressed.
    const QString source =
        QStringLiteral("read_csv(%1, delim=%2, quote='\"', escape='\"', header=%3, skip=%4, auto_detect=false, "
                       "null_padding=true, nullstr=[%5], columns={%6}, encoding=%7, "
                       "parallel=%8, buffer_size=%9, hive_partitioning=false)")
            .arg(path.literal(), qlit(plan.delimiter), plan.header ? QStringLiteral("true") : QStringLiteral("false"),
                 QString::number(plan.skip_lines), nulls.join(QStringLiteral(", ")), columns.join(QStringLiteral(", ")),
                 plan.latin1 ? QStringLiteral("'latin-1'") : QStringLiteral("'utf-8'"),
                 plan.parallel ? QStringLiteral("true") : QStringLiteral("false"), QString::number(plan.buffer_bytes));
    // The line end is said outright: DuckDB takes it from the first line
    // break it meets, one inside a quoted header included, and then read no
    // rows of a file of CRLF line ends.
    QString read = source;
    if (!plan.new_line.isEmpty()) {
        QString escaped = plan.new_line;
        escaped.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
        read.insert(read.size() - 1, QStringLiteral(", new_line='") + escaped + QLatin1Char('\''));
    }
    // A typed column takes no "": such a value fails the typed read, and the
    // file is then read as text.
    if (single && (types.isEmpty() || types.first() == QLatin1String("VARCHAR")))
        return QStringLiteral("(SELECT nullif(c0, '') AS c0 FROM %1)").arg(read);
    return read;
}

ReadError csv_error(const QString& path, const QString& duck_msg, QChar delimiter)
{
    static const QRegularExpression line_re(QStringLiteral("CSV Error on Line: (\\d+)"));
    static const QRegularExpression cols_re(QStringLiteral("Expected Number of Columns: (\\d+) Found: (\\d+)"));
    const auto lm = line_re.match(duck_msg);
    const auto cm = cols_re.match(duck_msg);
    const QString name = QDir::toNativeSeparators(path);
    if (cm.hasMatch()) {
        QString where;
        if (lm.hasMatch()) {
            const int64_t line = csv::physical_line_of_record(path, lm.captured(1).toLongLong(), delimiter);
            where = QStringLiteral("line %1 ").arg(line);
        } else {
            where = QStringLiteral("a line ");
        }
        // DuckDB stops counting one field past the columns: the true count
        // is the scan's (prepare_csv_source), which reports such a row first.
        return {QStringLiteral("Could not read the file '%1': %2has more fields than the file's %3 columns (fields "
                               "split on %4).")
                    .arg(name, where, cm.captured(1), csv::delimiter_name(delimiter)),
                duck_msg};
    }
    if (duck_msg.contains(QLatin1String("not latin-1 encoded"), Qt::CaseInsensitive))
        return {not_text_message(path), duck_msg};
    const QString reason = csv_reason(duck_msg);
    if (lm.hasMatch() && !reason.isEmpty()) {
        QString r = reason;
        r[0] = r[0].toLower();
        if (r.endsWith(QLatin1Char('.')))
            r.chop(1);
        const int64_t line = csv::physical_line_of_record(path, lm.captured(1).toLongLong(), delimiter);
        return {QStringLiteral("Could not read the file '%1': line %2: %3.").arg(name, QString::number(line), r), duck_msg};
    }
    return {QStringLiteral("Could not read the file '%1': %2").arg(name, first_line(duck_msg)), duck_msg};
}

CsvShape csv_shape(const csv::Sample& parsed, const ReadSpec& spec)
{
    CsvShape shape;
    if (parsed.records.isEmpty())
        return shape;
    const QStringList& first = parsed.records.first();
    switch (spec.csv.header) {
    case CsvHeader::YES: shape.header = true; break;
    case CsvHeader::NO: shape.header = false; break;
    case CsvHeader::DETECT: shape.header = !csv::looks_like_data(first); break;
    }
    shape.first_fields = first.size();
    if (shape.header && parsed.records.size() > 1)
        shape.index_columns = std::max(0, int(parsed.records[1].size()) - shape.first_fields);
    return shape;
}

CsvSource prepare_csv_source(const QString& path, QChar delimiter, const CsvShape& shape, int64_t max_bytes,
                             bool copy, bool may_mend, bool single_byte_elsewhere, bool no_control_bytes)
{
    const QString name = QDir::toNativeSeparators(path);
    const csv::FileScan scan = csv::scan_file(path, delimiter, max_bytes, shape.fields());
    if (scan.long_record_line > 0)
        throw UserError(QStringLiteral("Could not read the file '%1': the row starting on line %2 is longer than %3 MB, "
                                       "the most a row may hold.")
                            .arg(name, QString::number(scan.long_record_line),
                                 QString::number(csv::MAX_RECORD_BYTES >> 20)));
    // DuckDB drops empty fields past the last column; pandas refuses them as
    // it refuses others.
    if (scan.wide_record_line > 0 && (scan.open_quote_line == 0 || scan.wide_record_line < scan.open_quote_line))
        throw UserError(QStringLiteral("Could not read the file '%1': line %2 has %3 fields, but %4 (fields split on "
                                       "%5).")
                            .arg(name, QString::number(scan.wide_record_line),
                                 QString::number(scan.wide_record_fields), shape.limit_text(),
                                 csv::delimiter_name(delimiter)));
    if (scan.open_quote_line > 0)
        throw UserError(QStringLiteral("Could not read the file '%1': line %2: unterminated quote (the quoted value "
                                       "that starts there is never closed).")
                            .arg(name, QString::number(scan.open_quote_line)));
    CsvSource out;
    out.path = path;
    out.has_underscore = scan.underscore;
    // What DuckDB would split otherwise than pandas is rewritten in a form it
    // splits the same (write_normalised_copy), and that text is looked at as
    // the file. Without NULs the rewrite changes only quotes and line ends:
    // which bytes are UTF-8 and which lines blank, and on which lines, stay
    // as the scan found them.
    const bool normalise = scan.requote_line > 0 || scan.nul || scan.mixed_line_ends;
    const csv::FileScan text = normalise && scan.nul ? csv::scan_normalised(path, delimiter, max_bytes) : scan;
    // The encoding by the rule of csv::text_encoding. DuckDB reads Latin-1
    // without the control characters 0x80 to 0x9F: a file holding them is
    // read from a copy in UTF-8.
    const csv::TextEncoding encoding = csv::text_encoding(text);
    const bool single_byte = encoding == csv::TextEncoding::WINDOWS_1252 || encoding == csv::TextEncoding::LATIN1;
    const bool windows_1252 = encoding == csv::TextEncoding::WINDOWS_1252;
    const bool latin1_copy = encoding == csv::TextEncoding::LATIN1 && text.windows_1252;
    // Control bytes below 0x20 beside bytes from 0x80 to 0x9F that
    // Windows-1252 does not read fit no text: such a file is binary.
    if (latin1_copy && !no_control_bytes) {
        const csv::ControlByte control = csv::first_control_byte(path, max_bytes);
        if (control.line > 0)
            throw UserError(QStringLiteral("Could not read the file '%1': it is not text: it holds control bytes as a "
                                           "binary file does, %2 on line %3 and %4 (first on line %5).")
                                .arg(name, byte_list({control.byte}), QString::number(control.line),
                                     byte_list(text.not_windows_1252), QString::number(text.not_windows_1252_line)));
    }
    out.latin1 = single_byte && !text.windows_1252;
    const bool replace = encoding == csv::TextEncoding::UTF8_REPLACED;
    if (latin1_copy)
        out.note = QStringLiteral("The file is not UTF-8: it was read as Latin-1, as it holds %1 (first on line %2), "
                                  "which Windows-1252 has no character for.")
                       .arg(byte_list(text.not_windows_1252), QString::number(text.not_windows_1252_line));
    else if (out.latin1)
        out.note = QStringLiteral("The file is not UTF-8: it was read as Latin-1.");
    else if (windows_1252)
        out.note = QStringLiteral("The file is not UTF-8: it was read as Windows-1252.");
    else if (replace)
        out.note = invalid_lines_note(text);
    // One copy at most, rewritten and cleaned at once.
    const bool clean = replace || windows_1252 || latin1_copy || text.blank_lines > 0;
    out.rewritten = clean || normalise;
    out.records = scan.records;
    // A few odd fields alone: the copy waits for the read of the file as it
    // stands, which may mend them in place.
    if (may_mend && !copy && max_bytes < 0 && normalise && !scan.nul && !scan.mixed_line_ends && !clean
        && !out.latin1 && scan.odd_record_count <= csv::FileScan::MAX_ODD_RECORDS) {
        out.odd_records = scan.odd_records;
        return out;
    }
    if (single_byte && !normalise && text.blank_lines == 0)
        out.single_byte = windows_1252 ? csv::InvalidBytes::WINDOWS_1252 : csv::InvalidBytes::LATIN1;
    // Of Windows-1252 or Latin-1 holding 0x80 to 0x9F, that copy is the one.
    const bool single_byte_copy = out.single_byte && out.rewritten;
    if (single_byte_copy && single_byte_elsewhere)
        return out;
    if (out.rewritten || copy) {
        out.cleaned = std::make_unique<ReadCopy>(read_copy(QStringLiteral("csv-XXXXXX.csv")));
        const csv::InvalidBytes bytes = replace        ? csv::InvalidBytes::REPLACE
                                        : windows_1252 ? csv::InvalidBytes::WINDOWS_1252
                                        : latin1_copy  ? csv::InvalidBytes::LATIN1
                                                       : csv::InvalidBytes::KEEP;
        if (single_byte_copy)
            csv::write_single_byte_copy(path, out.cleaned->fileName(), bytes, max_bytes);
        else
            csv::write_cleaned_copy(path, out.cleaned->fileName(), delimiter, bytes, max_bytes, normalise);
        out.path = out.cleaned->fileName();
    }
    return out;
}

CsvPlan make_csv_plan(const QString& path, const csv::Sample& sample, QChar delimiter, bool latin1,
                      const ReadSpec& spec)
{
    if (sample.records.isEmpty())
        throw UserError(empty_file_message(path));
    CsvPlan plan;
    plan.latin1 = latin1;
    plan.delimiter = delimiter;
    const csv::Sample parsed = csv::reparse(sample, plan.delimiter, false);
    const QStringList first = parsed.records.first();
    const CsvShape shape = csv_shape(parsed, spec);
    if (shape.fields() > FileReader::MAX_CSV_COLUMNS)
        throw UserError(QStringLiteral("Could not read the file '%1': it has %2 columns, more than the %3 a file may "
                                       "have.")
                            .arg(QDir::toNativeSeparators(path), QString::number(shape.fields()),
                                 QString::number(FileReader::MAX_CSV_COLUMNS)));
    if (!sample.complete) {
        // A start without a whole record holds the start of one longer than it.
        const double per_record = double(sample.bytes) / double(std::max<int64_t>(1, sample.record_count));
        const int64_t file_bytes = QFileInfo(path).size();
        if (sample.record_count > 0)
            plan.buffer_bytes = scan_buffer_bytes(per_record, file_bytes);
        plan.head_rows = head_rows(per_record);
        plan.one_thread =
            per_record >= double(CsvPlan::LONG_RECORD_BYTES) && file_bytes <= CsvPlan::ONE_THREAD_MAX_BYTES;
    }
    plan.skip_lines = parsed.leading_blank_lines;
    plan.new_line = parsed.new_line;
    plan.header = shape.header;
    if (plan.header) {
        // The header's names as pandas makes them (an empty one numbered by
        // its place in the header), led by the fields pandas makes the
        // index, named as its reset_index() names them.
        const QStringList header = dedup_column_names(first);
        plan.names = reset_index_names(shape.index_columns, header) + header;
    } else {
        for (int i = 0; i < first.size(); ++i)
            plan.names << QString::number(i);
    }
    return plan;
}

void write_single_byte_source(CsvSource& source, const QString& path)
{
    source.cleaned = ReadCopy::make(QStringLiteral("csv-XXXXXX.csv"), QFileInfo(path).size());
    csv::write_single_byte_copy(path, source.cleaned->fileName(), *source.single_byte);
    source.path = source.cleaned->fileName();
}

void write_rewritten_copy(CsvSource& source, const QString& path, QChar delimiter)
{
    source.cleaned = std::make_unique<ReadCopy>(read_copy(QStringLiteral("csv-XXXXXX.csv")));
    csv::write_normalised_copy(path, source.cleaned->fileName(), delimiter);
    source.path = source.cleaned->fileName();
    source.odd_records.clear();
}

} // namespace lumivorexcore::file_read

namespace lumivorexcore {

CsvText FileReader::csv_text(const QString& path, QChar delimiter)
{
    csv::FileScan scan;
    try {
        scan = csv::scan_file(path, delimiter);
        // The text after a NUL is dropped, as the read drops it.
        if (scan.nul)
            scan = csv::scan_normalised(path, delimiter);
    } catch (const LVXException& e) {
        throw UserError(QString::fromUtf8(e.what()));
    }
    CsvText out;
    switch (csv::text_encoding(scan)) {
    case csv::TextEncoding::UTF8:
    case csv::TextEncoding::UTF8_REPLACED: out.encoding = QStringLiteral("utf-8"); break;
    case csv::TextEncoding::WINDOWS_1252: out.encoding = QStringLiteral("windows-1252"); break;
    case csv::TextEncoding::LATIN1: out.encoding = QStringLiteral("latin-1"); break;
    }
    out.quoted_line_breaks = scan.quoted_line_break;
    return out;
}

} // namespace lumivorexcore
