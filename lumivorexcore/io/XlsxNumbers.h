#pragma once
// Exact number cells in workbooks written by libxlsxwriter.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivorexcore {

// libxlsxwriter writes a number cell's double with 16 significant digits,
// which reads back as another double for some values (and as the integer 0
// for -0.0). The cells where that text would not read back as the same
// double, or is longer than needed, are noted as they are written; once the
// workbook is closed their values are given the shortest text that reads
// back exactly.
class XlsxNumbers {
public:
    // Starts on the workbook's first sheet.
    XlsxNumbers();

    // Further cells are of the next sheet, added after the others.
    void add_sheet();
    // Notes the number cell (zero-based row and column) of the current
    // sheet just written with `value`, when its library text needs putting
    // right. A sheet's cells are noted in the order written: row by row,
    // each row's cells from left to right.
    void note(uint32_t row, uint32_t col, double value);
    // Puts the noted cells' text right in the closed workbook `file` (none
    // noted: nothing to do);
    // `tmpdir` holds the rewritten sheets until the archive is written.
    // Throws UserError when the workbook cannot be read or rewritten.
    void write_into(const QString& file, const QString& tmpdir) const;

    // The shortest text that reads back as `value` ("-0.0" for a negative
    // zero, which readers take as a double).
    static std::string number_text(double value);
    // True when the library's text of `value` reads back as another double
    // or is longer than number_text.
    static bool needs_exact_text(double value);

    struct Fix {
        uint32_t row;
        uint32_t col;
        double value;
    };

private:
    std::vector<std::vector<Fix>> _fixes; // per sheet, in the order written
};

} // namespace lumivorexcore
