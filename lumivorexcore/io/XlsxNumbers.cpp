/*
 * Collects, sheet by sheet, the cells whose 16-digit text is inexact or needlessly long, then
 * patches them in the finished archive. Each noted value goes to the list of the latest sheet, and
 * the list's position picks the archive entry to rewrite. The rewrite streams the entry through a
 * temporary file and makes one forward pass over the fixes, so they must be in the order of the
 * sheet's XML. The archive itself changes only when it is closed, after all sheets are prepared.
 */
#include "lumivorexcore/io/XlsxNumbers.h"

#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>

#include <charconv>
#include <cmath>
#include <cstring>
#include <zip.h>

namespace lumivorexcore {

namespace {

// "A1" reference of a cell (zero-based row and column).
std::string cell_ref(uint32_t row, uint32_t col)
{
    std::string letters;
    // Letters are base 26 without a zero digit, hence the c - 1: column 26 gives c = 27, then 1,
    // so "AA".
    for (uint32_t c = col + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

// Replaces the <v> text of the fixes' cells found in `rows` (whole rows of
// a sheet's XML, cells in the order written), from fixes[*next] on.
void fix_rows(const std::string& rows, const std::vector<XlsxNumbers::Fix>& fixes, std::size_t* next, std::string* out)
{
    std::size_t pos = 0;
    while (*next < fixes.size()) {
        const XlsxNumbers::Fix& f = fixes[*next];
        // The closing quote keeps "A1" from matching "A10".
        const std::string tag = "<c r=\"" + cell_ref(f.row, f.col) + "\"";
        const std::size_t at = rows.find(tag, pos);
        // The cell lies in a later batch of rows; *next stays on it for the next call.
        if (at == std::string::npos)
            break;
        const std::size_t open = rows.find("<v>", at);
        const std::size_t close = open == std::string::npos ? open : rows.find("</v>", open);
        if (close == std::string::npos)
            throw UserError(QStringLiteral("The workbook's number cell %1 has no value")
                                .arg(QString::fromStdString(cell_ref(f.row, f.col))));
        out->append(rows, pos, open + 3 - pos);
        out->append(XlsxNumbers::number_text(f.value));
        // Resuming at "</v>" drops the old number and leaves the closing tag to the next append.
        pos = close;
        ++*next;
    }
    out->append(rows, pos, std::string::npos);
}

// Writes the exact text of the fixed cells of each sheet into the written
// workbook, a row at a time; `tmpdir` holds the new sheets until the
// archive is closed.
void write_exact_numbers(const QString& file, const std::vector<std::vector<XlsxNumbers::Fix>>& fixes, const QString& tmpdir)
{
    int error = 0;
    zip_t* zip = zip_open(QFile::encodeName(file).constData(), 0, &error);
    if (!zip)
        throw UserError(QStringLiteral("Cannot open the written workbook"));
    // Discarding frees the handle and leaves the workbook on disk as it was.
    const auto fail = [zip](const QString& what) {
        zip_discard(zip);
        throw UserError(what);
    };
    for (std::size_t sheet = 0; sheet < fixes.size(); ++sheet) {
        if (fixes[sheet].empty())
            continue;
        const std::string name = "xl/worksheets/sheet" + std::to_string(sheet + 1) + ".xml";
        const zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
        zip_file_t* in = index < 0 ? nullptr : zip_fopen_index(zip, zip_uint64_t(index), 0);
        if (!in)
            fail(QStringLiteral("The written workbook has no %1").arg(QString::fromStdString(name)));
        const QString rewritten = QDir(tmpdir).filePath(QStringLiteral("sheet%1.xml").arg(sheet + 1));
        QFile out(rewritten);
        if (!out.open(QIODevice::WriteOnly)) {
            zip_fclose(in);
            fail(QStringLiteral("Cannot write %1").arg(rewritten));
        }
        std::size_t next = 0;
        std::string pending;
        std::string fixed;
        std::vector<char> chunk(1 << 20);
        bool ok = true;
        while (ok) {
            const zip_int64_t got = zip_fread(in, chunk.data(), chunk.size());
            if (got < 0) {
                ok = false;
                break;
            }
            pending.append(chunk.data(), std::size_t(got));
            // Cuts after the last complete row, so that no cell is split between two batches; the
            // unfinished row waits in `pending`. A read of 0 bytes is the entry's end and flushes
            // the remainder.
            const std::size_t end = got == 0 ? pending.size() : pending.rfind("</row>");
            if (end == std::string::npos)
                continue;
            const std::size_t upto = got == 0 ? end : end + 6;
            fixed.clear();
            fix_rows(pending.substr(0, upto), fixes[sheet], &next, &fixed);
            pending.erase(0, upto);
            ok = out.write(fixed.data(), qint64(fixed.size())) == qint64(fixed.size());
            if (got == 0)
                break;
        }
        zip_fclose(in);
        out.close();
        // A fix left over means that a noted cell was not found, which fails the whole write.
        if (!ok || next != fixes[sheet].size())
            fail(QStringLiteral("Cannot rewrite the numbers of %1").arg(QString::fromStdString(name)));
        // The source reads its file only at zip_close, so the temporary file must be complete now
        // and stay until then.
        zip_source_t* source = zip_source_file(zip, QFile::encodeName(rewritten).constData(), 0, -1);
        if (!source)
            fail(QStringLiteral("Cannot read %1").arg(rewritten));
        if (zip_file_replace(zip, zip_uint64_t(index), source, 0) != 0) {
            // The archive owns the source only once the replacement succeeds.
            zip_source_free(source);
            fail(QStringLiteral("Cannot replace %1 in the workbook").arg(QString::fromStdString(name)));
        }
    }
    if (zip_close(zip) != 0)
        fail(QStringLiteral("Cannot write the workbook: %1").arg(QString::fromUtf8(zip_strerror(zip))));
}

} // namespace

// One list exists from the start, so note() can use back() before any add_sheet().
XlsxNumbers::XlsxNumbers() : _fixes(1) {}

void XlsxNumbers::add_sheet() { _fixes.emplace_back(); }

void XlsxNumbers::note(uint32_t row, uint32_t col, double value)
{
    if (needs_exact_text(value))
        _fixes.back().push_back(Fix{row, col, value});
}

void XlsxNumbers::write_into(const QString& file, const QString& tmpdir) const
{
    for (const std::vector<Fix>& sheet : _fixes)
        if (!sheet.empty()) {
            write_exact_numbers(file, _fixes, tmpdir);
            return;
        }
}

std::string XlsxNumbers::number_text(double value)
{
    // to_chars would give "-0", which can be read as the integer 0.
    if (value == 0 && std::signbit(value))
        return "-0.0";
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back exactly, in fixed or
    // scientific form: 100000 becomes "1e+05". It writes no terminator, so r.ptr marks the end.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

bool XlsxNumbers::needs_exact_text(double value)
{
    if (value == 0)
        return std::signbit(value);
    char buf[32];
    // Same form as printf's "%.16g". 0.1 + 0.2 gives "0.3" here, which reads back as another
    // double; 5e-324 reads back correctly, but as the longer "4.940656458412465e-324". Both return
    // true.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 16);
    const std::string sixteen(buf, r.ptr);
    double back = 0;
    std::from_chars(sixteen.data(), sixteen.data() + sixteen.size(), back);
    return std::memcmp(&back, &value, sizeof value) != 0 || sixteen.size() > number_text(value).size();
}

} // namespace lumivorexcore
