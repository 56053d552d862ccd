/*
 * Exports a frame, with hidden sheets behind it if given, as an Excel workbook through
 * libxlsxwriter. Sizes are checked before a file is touched; then Book builds the workbook in a
 * temporary folder while write_frame feeds it cells, and the finished file is copied to the path
 * asked for after close() has succeeded. The library runs in its constant-memory mode, so a
 * sheet's rows have to come in ascending order. Failures inside travel as exceptions, which
 * write() turns into an error result.
 */
#include "lumivorexcore/io/XlsxWriter.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/AtomicFile.h"
#include "lumivorexcore/io/XlsxNumbers.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include <xlsxwriter.h>

namespace lumivorexcore {

namespace {

constexpr int64_t ROWS_PER_READ = 20000;
// Below this a double holds every whole number exactly. 2^53 + 1 rounds to 2^53 itself, which is
// why the comparisons with it are strict.
constexpr double MAX_EXACT = 9007199254740992.0; // 2^53

QString grouped(int64_t n) { return NumberUtil::count_text(n); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int* y, int* m, int* d)
{
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, month 10
    // counted from March, hence 1970-01-01.
    z += 719468;
    // Division truncates toward zero, so a negative count is first lowered to round down: -1
    // belongs to era -1, not 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = int(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// False for years outside 1900 to 9999, and the caller then writes the date as text.
bool to_lxw_datetime(int64_t micros, lxw_datetime* out)
{
    int64_t days = micros / 86400000000LL;
    int64_t rest = micros % 86400000000LL;
    // Before 1970 the remainder is negative and borrows a day: -1 microsecond becomes day -1 with
    // 86399999999 left, 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    int y = 0, m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    if (y < 1900 || y > 9999)
        return false;
    out->year = y;
    out->month = m;
    out->day = d;
    out->hour = int(rest / 3600000000LL);
    out->min = int(rest / 60000000LL % 60);
    out->sec = double(rest % 60000000LL) / 1e6;
    return true;
}

// Owns the open workbook. When an exception skips close(), the destructor still closes it and so
// frees what the library holds; copying is barred because two owners would close it twice.
class Book {
public:
    explicit Book(const QString& file, const QString& tmpdir)
        : _file(QFile::encodeName(file)), _tmpdir(QFile::encodeName(tmpdir))
    {
        lxw_workbook_options opt{};
        opt.constant_memory = LXW_TRUE;
        opt.tmpdir = _tmpdir.data();
        opt.use_zip64 = LXW_TRUE;
        _wb = workbook_new_opt(_file.constData(), &opt);
        if (!_wb)
            throw UserError(QStringLiteral("Cannot create the workbook"));
        _sheet = workbook_add_worksheet(_wb, "Sheet1");
        _bold = workbook_add_format(_wb);
        format_set_bold(_bold);
        _date = workbook_add_format(_wb);
        format_set_num_format(_date, "yyyy-mm-dd hh:mm:ss");
    }
    ~Book()
    {
        if (_wb)
            workbook_close(_wb);
    }
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

    // `row` counts from 0 with the names in row 0, so it already is the data row's number counted
    // from 1; the column needs the 1 added.
    void check(lxw_error e, int64_t row, int col)
    {
        if (e == LXW_NO_ERROR)
            return;
        if (e == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)
            throw UserError(QStringLiteral("The text in row %1, column %2 is longer than an Excel cell holds "
                                           "(32,767 characters)")
                                .arg(row)
                                .arg(col + 1));
        throw UserError(QStringLiteral("Cannot write row %1, column %2: %3").arg(row).arg(col + 1).arg(lxw_strerror(e)));
    }

    void text(int64_t row, int col, const QString& s, lxw_format* f = nullptr)
    {
        const QByteArray utf8 = s.toUtf8();
        check(worksheet_write_string(_sheet, lxw_row_t(row), lxw_col_t(col), utf8.constData(), f), row, col);
    }

    // The value's own type picks the kind of cell, and a missing value leaves the cell unwritten.
    // `dt` serves the kinds that fall back to text.
    void cell(int64_t row, int col, const CellValue& v, const QString& dt)
    {
        const lxw_row_t r = lxw_row_t(row);
        const lxw_col_t c = lxw_col_t(col);
        if (is_na(v))
            return;
        if (const bool* b = std::get_if<bool>(&v)) {
            check(worksheet_write_boolean(_sheet, r, c, *b ? 1 : 0, nullptr), row, col);
        } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
            // 9007199254740991 is written as a number and 9007199254740992 as text, which keeps
            // its digits.
            if (std::fabs(double(*i)) < MAX_EXACT)
                check(worksheet_write_number(_sheet, r, c, double(*i), nullptr), row, col);
            else
                text(row, col, QString::number(*i));
        } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
            if (double(*u) < MAX_EXACT)
                check(worksheet_write_number(_sheet, r, c, double(*u), nullptr), row, col);
            else
                text(row, col, QString::number(*u));
        } else if (const double* d = std::get_if<double>(&v)) {
            if (std::isfinite(*d)) {
                check(worksheet_write_number(_sheet, r, c, *d, nullptr), row, col);
                // Integers need no such note: below 2^53 they have at most 16 digits.
                _numbers.note(uint32_t(row), uint32_t(col), *d);
            } else
                text(row, col, cell_text(v, dt));
        } else if (const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v)) {
            lxw_datetime when{};
            if (to_lxw_datetime(t->micros, &when))
                check(worksheet_write_datetime(_sheet, r, c, &when, _date), row, col);
            else
                text(row, col, cell_text(v, dt));
        } else {
            text(row, col, cell_text(v, dt));
        }
    }

    // The library writes 16 significant digits: cells whose double needs
    // others get their exact text afterwards.
    void close()
    {
        const lxw_error e = workbook_close(_wb);
        // The library frees the workbook even when closing fails, so the pointer is cleared before
        // the check throws, or the destructor would close it again.
        _wb = nullptr;
        if (e != LXW_NO_ERROR)
            throw UserError(QStringLiteral("Cannot write the workbook: %1").arg(lxw_strerror(e)));
        _numbers.write_into(QFile::decodeName(_file), QFile::decodeName(_tmpdir));
    }

    lxw_format* bold() const { return _bold; }

    // Further cells go to a new sheet, hidden from the user when asked.
    void add_sheet(const QString& name, bool hidden)
    {
        const QByteArray utf8 = name.toUtf8();
        _sheet = workbook_add_worksheet(_wb, utf8.constData());
        if (!_sheet)
            throw UserError(QStringLiteral("Cannot add the sheet '%1'").arg(name));
        if (hidden)
            worksheet_hide(_sheet);
        // Keeps the noted numbers in step with the sheets; without it later notes would count
        // toward the sheet before.
        _numbers.add_sheet();
    }

private:
    QByteArray _file;
    QByteArray _tmpdir;
    lxw_workbook* _wb = nullptr;
    lxw_worksheet* _sheet = nullptr;
    lxw_format* _bold = nullptr;
    lxw_format* _date = nullptr;
    XlsxNumbers _numbers; // per sheet, in the order written
};

// The frame's names in a bold first row, then its rows.
void write_frame(Book& book, const DataFramePtr& df)
{
    for (int c = 0; c < df->column_count(); ++c)
        book.text(0, c, df->column_name(c), book.bold());
    // One window per column keeps each column's own value type (a window
    // over mixed numeric columns would turn integers into doubles); rows are
    // still written in order.
    const int ncol = df->column_count();
    // 45,000 rows are read from 0, 20,000 and 40,000. The row count is then taken from the window,
    // as the last may hold fewer.
    for (int64_t begin = 0; begin < df->row_count(); begin += ROWS_PER_READ) {
        std::vector<FrameWindow> cols;
        for (int c = 0; c < ncol; ++c)
            cols.push_back(df->window(begin, begin + ROWS_PER_READ, {c}));
        const int64_t rows = ncol > 0 ? cols[0].rows : 0;
        for (int64_t r = 0; r < rows; ++r)
            for (int c = 0; c < ncol; ++c)
                book.cell(begin + r + 1, c, cols[std::size_t(c)].at(r, 0), cols[std::size_t(c)].column_dtypes[0]);
    }
}

} // namespace

OPResult XlsxWriter::write(const DataFramePtr& df, const QString& path) { return write(df, path, {}); }

// An empty string means that the rows fit, and callers test for that.
QString XlsxWriter::row_limit_refusal(int64_t rows)
{
    if (rows <= MAX_DATA_ROWS)
        return QString();
    return QStringLiteral("The data hold %1 rows, more than the %2 rows an Excel sheet holds. Export a sample of at "
                          "most %2 rows.")
        .arg(grouped(rows), grouped(MAX_DATA_ROWS));
}

OPResult XlsxWriter::write(const DataFramePtr& df, const QString& path, const std::vector<HiddenSheet>& hidden)
{
    if (!df)
        return OPResult::make_error(QStringLiteral("There is no data to export"));
    if (const QString refusal = row_limit_refusal(df->row_count()); !refusal.isEmpty())
        return OPResult::make_error(refusal);
    if (df->column_count() > MAX_COLUMNS)
        return OPResult::make_error(QStringLiteral("The data hold %1 columns, more than the %2 columns an Excel sheet "
                                                   "holds")
                                        .arg(df->column_count())
                                        .arg(MAX_COLUMNS));
    for (const HiddenSheet& h : hidden)
        if (!h.df || h.df->row_count() > MAX_DATA_ROWS || h.df->column_count() > MAX_COLUMNS)
            return OPResult::make_error(QStringLiteral("The hidden sheet '%1' cannot be written").arg(h.name));
    try {
        const QString root = QDir::tempPath();
        // The folder and what is in it are removed when `tmp` goes out of scope. It is declared
        // before the Book, so after an exception the workbook is closed first.
        QTemporaryDir tmp(root + QStringLiteral("/lvx-xlsx-XXXXXX"));
        if (!tmp.isValid())
            throw UserError(QStringLiteral("Cannot create a temporary folder in %1").arg(root));
        const QString file = tmp.filePath(QStringLiteral("export.xlsx"));
        {
            Book book(file, tmp.path());
            write_frame(book, df);
            for (const HiddenSheet& h : hidden) {
                book.add_sheet(h.name, true);
                write_frame(book, h.df);
            }
            // Closing here rather than in the destructor lets a failure be reported, and the exact
            // number texts are put in by this call alone.
            book.close();
        }
        AtomicFile::copy_into(file, path, false);
    } catch (const LVXException& e) {
        return OPResult::make_error(QStringLiteral("Could not write %1: %2").arg(path, QString::fromUtf8(e.what())));
    }
    return OPResult::make_success(QStringLiteral("Wrote %1 rows to %2").arg(df->row_count()).arg(path));
}

} // namespace lumivorexcore
