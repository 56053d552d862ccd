#pragma once
// The data profile of a frame: per column its type, counts, missing and
// distinct values, statistics and a histogram (numbers) or its most frequent
// values (everything else), the correlations of the numeric columns, and
// optionally the same figures for a second frame beside them.
//
// The report is one self-contained HTML page: inline style, charts as inline
// SVG, no script and nothing fetched from anywhere (its content security
// policy forbids both). Every text taken from the data is escaped.
#include "lumivorexcore/fwd.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lumivorexcore {

struct ColumnProfile {
    QString name;
    QString dtype;
    int64_t count = 0;    // values present
    int64_t missing = 0;  // values missing
    int64_t distinct = 0; // distinct present values
    bool numeric = false;
    // Numeric columns only; missing when the column has no value.
    std::optional<double> mean, std, min, q25, median, q75, max;
    int64_t zeros = 0;
    // Equal-width bins between min and max (numeric columns), by
    // ColumnHistogram's rule: the lower edge of the first bin, the bin width
    // and each bin's count; none, and the reason, for an infinite value.
    double bin_start = 0;
    double bin_width = 0;
    std::vector<int64_t> bins;
    QString no_histogram;
    // Other columns: the most frequent values, most frequent first (ties in
    // the order first seen, as pandas' value_counts), with their counts.
    std::vector<std::pair<QString, int64_t>> top_values;
    // Smallest and largest value as text (dates and times, text, bools).
    QString min_text, max_text;
    // Of an integer column past 2^53, where doubles hold too few digits, the
    // figures as shown ("Mean", "Std", "Min", "25%", "50%", "75%", "Max"):
    // the value the column holds (least, greatest, a quartile on a row), else
    // the digits of the double marked "\u2248".
    QMap<QString, QString> figure_texts;
};

struct FrameProfile {
    int64_t row_count = 0;
    int64_t missing_cells = 0;
    int64_t duplicate_rows = 0; // rows equal to an earlier row
    std::vector<ColumnProfile> columns;
    // Pearson correlations of the numeric columns: names, then the matrix by
    // row (missing where a pair has too few values or no spread).
    QStringList corr_names;
    std::vector<std::vector<std::optional<double>>> corr;
};

class DataProfile {
public:
    static constexpr int HISTOGRAM_BINS = 10;
    static constexpr int TOP_VALUES = 10;

    // The figures of a frame. Throws UserError when a query fails.
    static FrameProfile profile_frame(const DataFramePtr& df);

    // The HTML page: the profile of `df` titled `title`; with `compare_df`,
    // the figures of that frame beside each column's, titled `compare_title`.
    static QString build_html(const DataFramePtr& df, const QString& title, const DataFramePtr& compare_df = nullptr,
                              const QString& compare_title = QString());

    // Writes the page to `path` through a temporary file renamed at the end,
    // so a reader never finds a partial report under that name. Throws
    // UserError naming the path when it cannot be written.
    static void write_html(const QString& path, const QString& html);

    // True for the canonical text form of a UUID (36 characters, lower-case
    // hexadecimal digits in groups of 8-4-4-4-12): the only profile ids that
    // name files.
    static bool is_profile_uuid(const QString& text);
    // The profile folder below a node home: home/CONFIG_DIR/DATA_PROFILE_DIR.
    static QString profile_dir(const QString& node_home);
    // "<uuid>.html".
    static QString profile_file_name(const QString& profile_uuid);
};

} // namespace lumivorexcore
