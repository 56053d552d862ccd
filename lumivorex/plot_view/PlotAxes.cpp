/*
 * Turns named columns and keyword-style options into plot series, which it stores as plain
 * numbers, colours and labels; no painting happens here. A PlotData source supplies a PlotColumn,
 * PlotAxis::positions() turns it into axis coordinates, and the PlotAxes method for that kind of
 * plot checks the options, filters rows and appends a PlotSeries. Series on the same axes share
 * axis units, category numbering and the colour cycle, so the order of calls affects the result.
 * Legends are built from stored series, so they come after the plotting calls. Bad options or
 * columns throw LVXException. The process-wide style is guarded by a mutex, and a figure takes it
 * at construction.
 */
#include "lumivorex/plot_view/PlotAxes.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/result/Err.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

using lumivorexcore::LVXException;

namespace {

// Marks a missing number throughout. Since NaN compares unequal even to itself, code here tests
// for it with std::isnan or std::isfinite.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Rows fetched per window when a column is read, so that one request does not have to cover a
// whole long frame.
constexpr int64_t READ_CHUNK_ROWS = 65536;
constexpr int LEGEND_MAX_VALUES = 9;
constexpr int LEGEND_MAX_CATEGORIES = 10;
constexpr double SECONDS_PER_DAY = 86400.0;

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// the lock exists before anyone can need it.
QMutex& style_mutex()
{
    static QMutex mutex;
    return mutex;
}
// Hands out a reference to the one shared style, so callers must hold style_mutex() for as long as
// they use it.
PlotStyle& process_style()
{
    static PlotStyle style;
    return style;
}

const char* const LIGHT_CYCLE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
const char* const DARK_CYCLE[] = {"#8dd3c7", "#feffb3", "#bfbbd9", "#fa8174", "#81b1d2",
                                  "#fdb462", "#b3de69", "#bc82bd", "#ccebc4", "#ffed6f"};

// Nine evenly spaced stops of each colour map.
const char* const VIRIDIS[] = {"#440154", "#472d7b", "#3b528b", "#2c728e", "#21918c",
                               "#28ae80", "#5ec962", "#addc30", "#fde725"};
const char* const PLASMA[] = {"#0d0887", "#4c02a1", "#7e03a8", "#a92395", "#cc4778",
                              "#e56b5d", "#f89540", "#fdc527", "#f0f921"};
const char* const GRAY[] = {"#000000", "#202020", "#404040", "#606060", "#808080",
                            "#9f9f9f", "#bfbfbf", "#dfdfdf", "#ffffff"};

// Spells values the Python way, for error messages and for labels that are not texts: true gives
// "True", and an option without a value gives "None".
QString value_text(const PlotOptionValue& value)
{
    if (std::holds_alternative<bool>(value))
        return std::get<bool>(value) ? QStringLiteral("True") : QStringLiteral("False");
    if (std::holds_alternative<qint64>(value))
        return QString::number(std::get<qint64>(value));
    if (std::holds_alternative<double>(value))
        return lumivorexcore::python_float_repr(std::get<double>(value));
    if (std::holds_alternative<QString>(value))
        return std::get<QString>(value);
    return QStringLiteral("None");
}

// Checks the options of a call against its vocabulary.
void check_names(const PlotOptions& options, const QStringList& known, const QString& call)
{
    // Only names are checked here. Types and ranges are checked later by the typed readers, so a
    // misspelt option fails instead of being silently ignored.
    for (const auto& [name, value] : options.items()) {
        Q_UNUSED(value);
        if (!known.contains(name))
            throw LVXException(QStringLiteral("%1() got an unexpected keyword argument '%2'").arg(call, name));
    }
}

// Returns nullopt both for an absent option and for one set to None, so the caller's default
// applies. Whole numbers are widened to double; a bool is a separate alternative and is refused,
// not read as 0 or 1.
std::optional<double> number_option(const PlotOptions& options, const QString& name)
{
    const PlotOptionValue value = options.get(name);
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    if (std::holds_alternative<qint64>(value))
        return double(std::get<qint64>(value));
    if (std::holds_alternative<double>(value))
        return std::get<double>(value);
    throw LVXException(QStringLiteral("Option %1 takes a number, not %2").arg(name, value_text(value)));
}

// Takes a real bool only; the numbers 0 and 1 throw.
std::optional<bool> bool_option(const PlotOptions& options, const QString& name)
{
    const PlotOptionValue value = options.get(name);
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    if (std::holds_alternative<bool>(value))
        return std::get<bool>(value);
    throw LVXException(QStringLiteral("Option %1 takes True or False, not %2").arg(name, value_text(value)));
}

std::optional<QString> text_option(const PlotOptions& options, const QString& name)
{
    const PlotOptionValue value = options.get(name);
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    if (std::holds_alternative<QString>(value))
        return std::get<QString>(value);
    throw LVXException(QStringLiteral("Option %1 takes a text, not %2").arg(name, value_text(value)));
}

// A label is shown as the text of whatever value it has.
std::optional<QString> label_option(const PlotOptions& options)
{
    // An explicit None counts as no label and leaves the series' default in place, while a number
    // such as 5 becomes the text "5". An empty text is kept, and legend() then skips the series.
    const PlotOptionValue value = options.get(QStringLiteral("label"));
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return value_text(value);
}

// A colour by name ("red", "r", "tab:blue"), "#rrggbb" or "none".
QColor parse_color(const QString& text, const QString& option)
{
    // Looked up before Qt's own colour names, with case mattering, so the one-letter names and the
    // "tab:" names resolve to the shades listed here.
    static const QHash<QString, QString> short_names = {
        {"b", "#1f77b4"}, {"g", "#2ca02c"}, {"r", "#d62728"}, {"c", "#17becf"}, {"m", "#e377c2"},
        {"y", "#bcbd22"}, {"k", "#000000"}, {"w", "#ffffff"},
        {"tab:blue", "#1f77b4"}, {"tab:orange", "#ff7f0e"}, {"tab:green", "#2ca02c"}, {"tab:red", "#d62728"},
        {"tab:purple", "#9467bd"}, {"tab:brown", "#8c564b"}, {"tab:pink", "#e377c2"}, {"tab:gray", "#7f7f7f"},
        {"tab:grey", "#7f7f7f"}, {"tab:olive", "#bcbd22"}, {"tab:cyan", "#17becf"}};
    const QString name = text.trimmed();
    // Transparent is still a valid QColor. Callers test isValid() to decide whether to take a
    // cycle colour, so "none" stays invisible and does not use up a cycle colour.
    if (name == QLatin1String("none"))
        return QColor(Qt::transparent);
    if (short_names.contains(name))
        return QColor(short_names.value(name));
    if (QColor::isValidColor(name))
        return QColor(name);
    throw LVXException(QStringLiteral("Option %1: %2 is not a colour").arg(option, text));
}

std::optional<QColor> color_option(const PlotOptions& options, const QString& name)
{
    const std::optional<QString> text = text_option(options, name);
    if (!text)
        return std::nullopt;
    return parse_color(*text, name);
}

// Accepts both the symbol and the word for each style. An empty or blank text means no line, just
// like "none", and is not an error.
Qt::PenStyle parse_line_style(const QString& text)
{
    if (text == QLatin1String("-") || text == QLatin1String("solid"))
        return Qt::SolidLine;
    if (text == QLatin1String("--") || text == QLatin1String("dashed"))
        return Qt::DashLine;
    if (text == QLatin1String(":") || text == QLatin1String("dotted"))
        return Qt::DotLine;
    if (text == QLatin1String("-.") || text == QLatin1String("dashdot"))
        return Qt::DashDotLine;
    if (text == QLatin1String("none") || text.trimmed().isEmpty())
        return Qt::NoPen;
    throw LVXException(QStringLiteral("Option linestyle: %1 is not a line style (-, --, :, -., none)").arg(text));
}

// An empty result means no marker. Line plots accept that, while scatter() refuses it.
QString parse_marker(const QString& text)
{
    static const QStringList markers = {"o", "s", "^", "v", "d", "+", "x", "*", "."};
    if (text == QLatin1String("none") || text.isEmpty())
        return QString();
    if (markers.contains(text))
        return text;
    throw LVXException(QStringLiteral("Option marker: %1 is not a marker (o s ^ v d + x * .)").arg(text));
}

// The test is written as a negated "inside" check so that NaN, for which every comparison is
// false, is refused as well.
void check_unit_interval(double value, const QString& name)
{
    if (!(value >= 0 && value <= 1))
        throw LVXException(QStringLiteral("Option %1 must be within 0-1, not %2")
                               .arg(name, lumivorexcore::python_float_repr(value)));
}

// The options every kind of series takes.
void apply_common(PlotSeries& series, const PlotOptions& options)
{
    // Options that are absent leave the series as it was. Callers therefore set their default
    // label before calling this, and a label option then replaces it.
    if (const auto z = number_option(options, QStringLiteral("zorder")))
        series.zorder = *z;
    if (const auto a = number_option(options, QStringLiteral("alpha"))) {
        check_unit_interval(*a, QStringLiteral("alpha"));
        series.alpha = *a;
    }
    if (const auto label = label_option(options))
        series.label = *label;
}

// Maps t in 0-1 to a colour by linear blending between nine stops. An unrecognised name falls back
// to viridis, so callers that want an error must check the name themselves.
QColor colormap_color(const QString& name, double t)
{
    const char* const* stops = VIRIDIS;
    if (name == QLatin1String("plasma"))
        stops = PLASMA;
    else if (name == QLatin1String("gray") || name == QLatin1String("grey"))
        stops = GRAY;
    if (!std::isfinite(t))
        t = 0;
    // Eight gaps lie between the nine stops. For t = 0.3 this gives 2.4, so i = 2 and f = 0.4:
    // four tenths of the way from stop 2 to stop 3.
    t = std::clamp(t, 0.0, 1.0) * 8.0;
    // The cap at 7 keeps i + 1 inside the table. At t = 1 the scaled value is 8, so i = 7 and f =
    // 1, which yields exactly the last stop.
    const int i = std::min(int(t), 7);
    const double f = t - i;
    const QColor a(QString::fromLatin1(stops[i]));
    const QColor b(QString::fromLatin1(stops[i + 1]));
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * f, a.greenF() + (b.greenF() - a.greenF()) * f,
                            a.blueF() + (b.blueF() - a.blueF()) * f);
}

// A few round values spanning [lo, hi], or the distinct values when they
// are few.
std::vector<double> legend_values(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // An empty list also leaves here, before front() and back() would be called on it. Past this
    // point there are at least ten distinct values, so hi is greater than lo.
    if (int(values.size()) <= LEGEND_MAX_VALUES)
        return values;
    const double lo = values.front();
    const double hi = values.back();
    // Finds a round step no smaller than the raw one. For 0 to 100 the raw step is 12.5 and the
    // magnitude 10; 1 x 10 is too small, 2 x 10 fits, so the step is 20 and the values are 0, 20,
    // 40, 60, 80 and 100.
    const double raw_step = (hi - lo) / (LEGEND_MAX_VALUES - 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw_step)));
    double step = magnitude * 10;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (m * magnitude >= raw_step) {
            step = m * magnitude;
            break;
        }
    }
    std::vector<double> out;
    // Starts at the first multiple of step inside the range: lo = 3 with step 20 starts at 20. The
    // small tolerance keeps the last value when repeated addition overshoots hi slightly, and sums
    // that should be zero are set to exactly 0 so that they are not labelled as tiny fractions.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        out.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    return out;
}

QString number_label(double v) { return QString::number(v, 'g', 6); }

} // namespace

// ---------------------------------------------------------------------------

void PlotOptions::set(const QString& name, const PlotOptionValue& value)
{
    // Names stay unique. Setting an existing name replaces its value in place and keeps its
    // original position in the list.
    for (auto& item : _items) {
        if (item.first == name) {
            item.second = value;
            return;
        }
    }
    _items.emplace_back(name, value);
}

bool PlotOptions::contains(const QString& name) const
{
    return std::any_of(_items.begin(), _items.end(), [&](const auto& item) { return item.first == name; });
}

PlotOptionValue PlotOptions::get(const QString& name) const
{
    // An unset name and one set to None both come back as monostate; contains() tells the two
    // apart.
    for (const auto& item : _items)
        if (item.first == name)
            return item.second;
    return std::monostate();
}

void PlotStyle::use(const QString& style_name)
{
    // The locker also releases the mutex when the unknown-style branch throws.
    QMutexLocker lock(&style_mutex());
    if (style_name == QLatin1String("dark_background"))
        process_style().dark = true;
    else if (style_name == QLatin1String("default"))
        process_style().dark = false;
    else
        throw LVXException(QStringLiteral("Unknown plot style %1").arg(style_name));
}

void PlotStyle::set_rc(const QString& name, const PlotOptionValue& value)
{
    if (name != QLatin1String("agg.path.chunksize"))
        throw LVXException(QStringLiteral("Unknown plot setting %1").arg(name));
    // The type test must come first, because std::get throws on the wrong alternative. A double is
    // refused even when it is whole, such as 5.0.
    if (!std::holds_alternative<qint64>(value) || std::get<qint64>(value) < 0)
        throw LVXException(QStringLiteral("%1 takes a whole number of points").arg(name));
    QMutexLocker lock(&style_mutex());
    // Values too large for an int are capped at its maximum instead of wrapping in the conversion.
    process_style().path_chunksize = int(std::min<qint64>(std::get<qint64>(value), std::numeric_limits<int>::max()));
}

PlotStyle PlotStyle::current()
{
    // Returns a copy made under the lock, so the caller can read it without locking and later
    // use() or set_rc() calls do not change it.
    QMutexLocker lock(&style_mutex());
    return process_style();
}

QColor PlotStyle::background() const { return dark ? QColor(Qt::black) : QColor(Qt::white); }
QColor PlotStyle::foreground() const { return dark ? QColor(Qt::white) : QColor(Qt::black); }

QColor PlotStyle::cycle_color(int n) const
{
    const char* const* cycle = dark ? DARK_CYCLE : LIGHT_CYCLE;
    // The double modulo keeps the index within 0-9 for negative numbers too: 12 gives 2, and -1
    // gives 9. Colours repeat after ten.
    return QColor(QString::fromLatin1(cycle[((n % 10) + 10) % 10]));
}

// ---------------------------------------------------------------------------

bool PlotColumn::is_missing(std::size_t row) const
{
    // For texts, missing means a null QString. An empty but non-null text is a real value and gets
    // its own category.
    return kind == Kind::Text ? texts.at(int(row)).isNull() : std::isnan(numbers.at(row));
}

FramePlotData::FramePlotData(lumivorexcore::DataFramePtr df) : _df(std::move(df)) {}

PlotColumn FramePlotData::column(const QString& name) const
{
    namespace dtype = lumivorexcore::dtype;
    const int col = _df->column_index(name);
    if (col < 0)
        throw LVXException(QStringLiteral("Column %1 is not in the data").arg(name));
    PlotColumn out;
    out.name = name;
    // The frame's column type decides the kind, not the cells, so a column keeps its kind even
    // when all its values are missing.
    const QString type = _df->dtype(col);
    if (type == dtype::OBJECT || type == dtype::CATEGORY)
        out.kind = PlotColumn::Kind::Text;
    else if (type == dtype::DATETIME)
        out.kind = PlotColumn::Kind::DateTime;
    const int64_t rows = _df->row_count();
    if (out.kind == PlotColumn::Kind::Text)
        out.texts.reserve(int(rows));
    else
        out.numbers.reserve(std::size_t(rows));
    for (int64_t begin = 0; begin < rows; begin += READ_CHUNK_ROWS) {
        // The last window may ask for rows past the end, so the inner loop runs to window.rows,
        // not to the chunk size. Just one column is requested, which is why cells are read at
        // column 0 of the window.
        const lumivorexcore::FrameWindow window = _df->window(begin, begin + READ_CHUNK_ROWS, {col}, false);
        for (int64_t r = 0; r < window.rows; ++r) {
            const lumivorexcore::CellValue& v = window.at(r, 0);
            if (out.kind == PlotColumn::Kind::Text) {
                // A missing cell becomes a null QString, the mark that is_missing() and
                // positions() look for, so it is not turned into a category of its own.
                out.texts.append(lumivorexcore::is_na(v) ? QString() : window.text(r, 0));
                continue;
            }
            // Cells of a type not handled below stay NaN and so count as missing. Timestamps and
            // dates both end up in seconds so that they fit one axis: 1,500,000 microseconds
            // become 1.5, and day 2 becomes 172800. Durations are also converted to seconds.
            double number = NaN;
            if (std::holds_alternative<bool>(v))
                number = std::get<bool>(v) ? 1 : 0;
            else if (std::holds_alternative<int64_t>(v))
                number = double(std::get<int64_t>(v));
            else if (std::holds_alternative<uint64_t>(v))
                number = double(std::get<uint64_t>(v));
            else if (std::holds_alternative<double>(v))
                number = std::get<double>(v);
            else if (std::holds_alternative<lumivorexcore::duck::Timestamp>(v))
                number = double(std::get<lumivorexcore::duck::Timestamp>(v).micros) / 1e6;
            else if (std::holds_alternative<lumivorexcore::duck::Date>(v))
                number = double(std::get<lumivorexcore::duck::Date>(v).days) * SECONDS_PER_DAY;
            else if (std::holds_alternative<lumivorexcore::duck::Timedelta>(v))
                number = double(std::get<lumivorexcore::duck::Timedelta>(v).micros) / 1e6;
            out.numbers.push_back(number);
        }
    }
    return out;
}

// Builds a permutation of row numbers once from the sort column; column() then applies it to
// whatever column is asked for, so rows stay matched across columns. Keys 3, missing, 1 give the
// order 2, 0, 1.
SortedPlotData::SortedPlotData(const PlotData& data, const QString& sort_column) : _data(data)
{
    const PlotColumn key = data.column(sort_column);
    _order.resize(key.size());
    std::iota(_order.begin(), _order.end(), std::size_t(0));
    // A stable sort keeps rows with equal keys in their original order.
    std::stable_sort(_order.begin(), _order.end(), [&key](std::size_t a, std::size_t b) {
        const bool a_missing = key.is_missing(a);
        const bool b_missing = key.is_missing(b);
        // Missing keys go last, and two missing keys count as equal. Without this, NaN would break
        // the strict weak ordering that std::stable_sort requires.
        if (a_missing || b_missing)
            return !a_missing && b_missing;
        // Texts are ordered by character code, not as numbers, so "10" comes before "9".
        if (key.kind == PlotColumn::Kind::Text)
            return key.texts.at(int(a)) < key.texts.at(int(b));
        return key.numbers[a] < key.numbers[b];
    });
}

PlotColumn SortedPlotData::column(const QString& name) const
{
    const PlotColumn in = _data.column(name);
    PlotColumn out;
    out.kind = in.kind;
    out.name = in.name;
    // Row numbers in _order come from the sort column, so each column read here must have at least
    // as many rows as that one.
    for (std::size_t i : _order) {
        if (in.kind == PlotColumn::Kind::Text)
            out.texts.append(in.texts.at(int(i)));
        else
            out.numbers.push_back(in.numbers.at(i));
    }
    return out;
}

// ---------------------------------------------------------------------------

std::vector<double> PlotAxis::positions(const PlotColumn& column, const QString& axis_name)
{
    // The first column placed on an axis fixes its unit, and later ones must match, because texts,
    // dates and numbers have no common scale. Calling this therefore changes the axis as well as
    // returning coordinates.
    const Unit wanted = column.kind == PlotColumn::Kind::Text       ? Unit::Category
                        : column.kind == PlotColumn::Kind::DateTime ? Unit::DateTime
                                                                    : Unit::Number;
    if (unit == Unit::None)
        unit = wanted;
    else if (unit != wanted) {
        const auto unit_text = [](Unit u) {
            return u == Unit::Category ? QStringLiteral("texts")
                   : u == Unit::DateTime ? QStringLiteral("dates") : QStringLiteral("numbers");
        };
        throw LVXException(QStringLiteral("The %1 axis shows %2; column %3 holds %4")
                               .arg(axis_name, unit_text(unit), column.name, unit_text(wanted)));
    }
    // Numbers and dates are already coordinates, with missing values as NaN.
    if (unit != Unit::Category)
        return column.numbers;
    std::vector<double> out;
    out.reserve(column.size());
    for (const QString& text : column.texts) {
        if (text.isNull()) {
            out.push_back(NaN);
            continue;
        }
        // Categories are numbered by first appearance and shared by all series on the axis. A
        // first column "b", "a", "b" gives 0, 1, 0; a later one "a", "c" gives 1, 2.
        auto it = category_index.constFind(text);
        if (it == category_index.constEnd()) {
            // The index is the list's size before the append, which keeps category_index and
            // categories in step.
            it = category_index.insert(text, categories.size());
            categories.append(text);
        }
        out.push_back(double(it.value()));
    }
    return out;
}

PlotLegendEntry PlotSeries::legend_entry() const
{
    PlotLegendEntry entry;
    entry.label = label;
    entry.color = color;
    entry.edge_color = edge_color;
    if (kind == Kind::Line) {
        entry.shape = PlotLegendEntry::Shape::Line;
        entry.line_style = line_style;
        entry.line_width = line_width;
        entry.marker = marker;
        // Line markers are sized by width but legend entries by area, so the size is squared: 6
        // becomes 36, the same as scatter()'s default area.
        entry.marker_area = marker_size * marker_size;
    } else if (kind == Kind::Scatter) {
        entry.shape = PlotLegendEntry::Shape::Marker;
        entry.marker = marker;
        // With one colour per point there is no single right colour, so the series' own colour is
        // used, which scatter() set to the first point's.
        entry.color = colors.size() == 1 ? colors.front() : color;
    }
    // The series' alpha multiplies the colour's own: 0.5 with 0.5 gives 0.25.
    QColor c = entry.color;
    c.setAlphaF(c.alphaF() * alpha);
    entry.color = c;
    return entry;
}

// ---------------------------------------------------------------------------

PlotAxes::PlotAxes(const PlotStyle& style_) : style(style_) {}

// Advances the shared cycle. The plotting methods call it only when they need a colour, so a
// series with an explicit colour does not shift the colours of those after it.
QColor PlotAxes::_next_color() { return style.cycle_color(_color_cycle++); }

// Resets units and categories too, so the axes can next show another kind of data; the style
// stays. Series indices returned earlier by scatter() no longer apply.
void PlotAxes::clear()
{
    title.clear();
    xaxis = PlotAxis();
    yaxis = PlotAxis();
    series.clear();
    standing_legends.clear();
    auto_legend.reset();
    _color_cycle = 0;
}

void PlotAxes::plot(const PlotData& data, const QString& x, const QString& y, const PlotOptions& options)
{
    check_names(options,
                {"color", "linestyle", "ls", "linewidth", "lw", "marker", "markersize", "ms", "label", "alpha",
                 "zorder"},
                QStringLiteral("plot"));
    PlotSeries s;
    s.kind = PlotSeries::Kind::Line;
    s.label = y;
    apply_common(s, options);
    const std::vector<double> xs = xaxis.positions(data.column(x), QStringLiteral("x"));
    const std::vector<double> ys = yaxis.positions(data.column(y), QStringLiteral("y"));
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        // A point without an x has no place and is dropped, but a missing y is kept as NaN, so
        // readers of the series must expect NaN in y.
        if (std::isnan(xs[i]))
            continue;
        s.x.push_back(xs[i]);
        s.y.push_back(ys[i]);
    }
    s.color = color_option(options, QStringLiteral("color")).value_or(QColor());
    // The short spelling is read second, so it wins when both are given; the same holds for the
    // width and size loops below.
    for (const char* name : {"linestyle", "ls"})
        if (const auto text = text_option(options, QString::fromLatin1(name)))
            s.line_style = parse_line_style(*text);
    for (const char* name : {"linewidth", "lw"})
        if (const auto w = number_option(options, QString::fromLatin1(name)))
            s.line_width = std::max(0.0, *w);
    if (const auto m = text_option(options, QStringLiteral("marker")))
        s.marker = parse_marker(*m);
    for (const char* name : {"markersize", "ms"})
        if (const auto size = number_option(options, QString::fromLatin1(name)))
            s.marker_size = std::max(0.0, *size);
    // The colour is taken after all options have been read, so a call that throws on a bad option
    // leaves the cycle where it was.
    if (!s.color.isValid())
        s.color = _next_color();
    series.push_back(std::move(s));
}

void PlotAxes::hist(const PlotData& data, const QString& x, const PlotOptions& options)
{
    check_names(options,
                {"bins", "rwidth", "color", "edgecolor", "linewidth", "density", "cumulative", "label", "alpha",
                 "zorder"},
                QStringLiteral("hist"));
    PlotSeries s;
    s.kind = PlotSeries::Kind::Bars;
    s.label = x;
    apply_common(s, options);
    const PlotColumn column = data.column(x);
    // Must run before the counting below: for texts it fills xaxis.categories, which sets the
    // number of bars.
    const std::vector<double> xs = xaxis.positions(column, QStringLiteral("x"));
    // A histogram has no y column to pass through positions(), so it claims the y axis for numbers
    // itself.
    if (yaxis.unit == PlotAxis::Unit::None)
        yaxis.unit = PlotAxis::Unit::Number;
    else if (yaxis.unit != PlotAxis::Unit::Number)
        throw LVXException(QStringLiteral("The y axis does not show numbers; a histogram counts"));

    double rwidth = 1.0;
    if (const auto r = number_option(options, QStringLiteral("rwidth"))) {
        check_unit_interval(*r, QStringLiteral("rwidth"));
        rwidth = *r;
    }
    int bins = 10;
    if (const auto b = number_option(options, QStringLiteral("bins"))) {
        // The comparison with floor() refuses fractions and also NaN, which passes the other two
        // tests. The upper limit bounds the memory used for counts.
        if (*b < 1 || *b != std::floor(*b) || *b > 100000)
            throw LVXException(QStringLiteral("Option bins takes a whole number of bins from 1, not %1")
                                   .arg(lumivorexcore::python_float_repr(*b)));
        bins = int(*b);
    }
    const bool density = bool_option(options, QStringLiteral("density")).value_or(false);
    const bool cumulative = bool_option(options, QStringLiteral("cumulative")).value_or(false);

    // Infinities are dropped along with missing values, since an infinite minimum or maximum would
    // leave no usable bin width.
    std::vector<double> values;
    for (double v : xs)
        if (std::isfinite(v))
            values.push_back(v);
    std::vector<double> centres;
    std::vector<double> counts;
    double bin_width = 1.0;
    // The bins option has no effect here. Counts cover all categories on the axis, so those that
    // came only from earlier series get a bar of height 0.
    if (column.kind == PlotColumn::Kind::Text) {
        // One bar per value, at the value's place on the axis.
        counts.assign(std::size_t(xaxis.categories.size()), 0.0);
        for (double v : values)
            counts[std::size_t(v)] += 1;
        for (std::size_t i = 0; i < counts.size(); ++i)
            centres.push_back(double(i));
    } else {
        // With no values the bins span 0 to 1 and all counts stay 0.
        double lo = 0;
        double hi = 1;
        if (!values.empty()) {
            const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
            lo = *mn;
            hi = *mx;
            // A single distinct value would give bins of width 0 and a division by zero below, so
            // the range is widened by half a unit each way: 3 becomes 2.5 to 3.5.
            if (lo == hi) {
                lo -= 0.5;
                hi += 0.5;
            }
        }
        // From 2 to 12 with 5 bins the width is 2 and the centres are 3, 5, 7, 9 and 11. The value
        // 12 computes index 5 and is clamped to 4.
        bin_width = (hi - lo) / bins;
        counts.assign(std::size_t(bins), 0.0);
        for (double v : values) {
            int i = int((v - lo) / bin_width);
            i = std::clamp(i, 0, bins - 1); // the last bin holds its right edge
            counts[std::size_t(i)] += 1;
        }
        for (int i = 0; i < bins; ++i)
            centres.push_back(lo + (i + 0.5) * bin_width);
    }
    // Scales the bars so that their areas sum to 1. Counts 2 and 6 with width 2 are divided by 16,
    // giving 0.125 and 0.375. Values dropped earlier are not part of the divisor.
    if (density && !values.empty())
        for (double& c : counts)
            c /= double(values.size()) * bin_width;
    // A running sum from left to right: 2, 3, 1 becomes 2, 5, 6.
    if (cumulative)
        for (std::size_t i = 1; i < counts.size(); ++i)
            counts[i] += counts[i - 1];
    s.x = std::move(centres);
    s.y = std::move(counts);
    // rwidth is a fraction of the bin: 0.8 with bins of width 2 draws bars 1.6 wide around
    // unchanged centres.
    s.bar_width = rwidth * bin_width;
    s.color = color_option(options, QStringLiteral("color")).value_or(QColor());
    s.edge_color = color_option(options, QStringLiteral("edgecolor")).value_or(QColor());
    if (const auto w = number_option(options, QStringLiteral("linewidth")))
        s.line_width = std::max(0.0, *w);
    else
        s.line_width = 0;
    if (!s.color.isValid())
        s.color = _next_color();
    series.push_back(std::move(s));
}

namespace {
// Bars from two columns: positions on the key axis, lengths on the value axis.
PlotSeries make_bars(const PlotData& data, PlotAxis& key_axis, const QString& key_axis_name, const QString& key,
                     PlotAxis& value_axis, const QString& value_axis_name, const QString& length,
                     const PlotOptions& options, const QString& width_name, const QString& base_name)
{
    // The underscore in the default label keeps bars out of legend() unless a label option is
    // given.
    PlotSeries s;
    s.kind = PlotSeries::Kind::Bars;
    s.label = QStringLiteral("_nolegend_");
    apply_common(s, options);
    const std::vector<double> keys = key_axis.positions(data.column(key), key_axis_name);
    const std::vector<double> lengths = value_axis.positions(data.column(length), value_axis_name);
    for (std::size_t i = 0; i < keys.size() && i < lengths.size(); ++i) {
        // A bar needs both a place and a length, so a row missing either is dropped from both
        // lists together.
        if (std::isnan(keys[i]) || std::isnan(lengths[i]))
            continue;
        s.x.push_back(keys[i]);
        s.y.push_back(lengths[i]);
    }
    // The width is in key-axis units, where neighbouring categories are 1 apart, so 0.8 leaves a
    // gap between them. On a date axis the default becomes 0.8 x 86400 = 69120 seconds.
    s.bar_width = number_option(options, width_name).value_or(0.8);
    if (s.bar_width < 0)
        throw LVXException(QStringLiteral("Option %1 must not be negative").arg(width_name));
    // On a date axis widths count in days.
    if (key_axis.unit == PlotAxis::Unit::DateTime)
        s.bar_width *= SECONDS_PER_DAY;
    s.bar_base = number_option(options, base_name).value_or(0.0);
    // May stay invalid: the colour cycle belongs to PlotAxes, so bar() and barh() fill in the
    // colour afterwards.
    s.color = color_option(options, QStringLiteral("color")).value_or(QColor());
    s.edge_color = color_option(options, QStringLiteral("edgecolor")).value_or(QColor());
    s.line_width = std::max(0.0, number_option(options, QStringLiteral("linewidth")).value_or(0.0));
    return s;
}
} // namespace

void PlotAxes::bar(const PlotData& data, const QString& x, const QString& height, const PlotOptions& options)
{
    check_names(options, {"width", "bottom", "color", "edgecolor", "linewidth", "label", "alpha", "zorder"},
                QStringLiteral("bar"));
    PlotSeries s = make_bars(data, xaxis, QStringLiteral("x"), x, yaxis, QStringLiteral("y"), height, options,
                             QStringLiteral("width"), QStringLiteral("bottom"));
    if (!s.color.isValid())
        s.color = _next_color();
    series.push_back(std::move(s));
}

void PlotAxes::barh(const PlotData& data, const QString& y, const QString& width, const PlotOptions& options)
{
    check_names(options, {"height", "left", "color", "edgecolor", "linewidth", "label", "alpha", "zorder"},
                QStringLiteral("barh"));
    PlotSeries s = make_bars(data, yaxis, QStringLiteral("y"), y, xaxis, QStringLiteral("x"), width, options,
                             QStringLiteral("height"), QStringLiteral("left"));
    // The series still holds key positions in x and lengths in y, although the keys lie on the y
    // axis. This flag tells readers to swap the two.
    s.horizontal = true;
    if (!s.color.isValid())
        s.color = _next_color();
    series.push_back(std::move(s));
}

// Adds one point series with optional per-point sizes and colours. The returned index is what
// legend_elements() needs, and it holds until clear() empties the list.
int PlotAxes::scatter(const PlotData& data, const QString& x, const QString& y, const std::optional<QString>& s_col,
                      const std::optional<QString>& c_col, const PlotOptions& options)
{
    check_names(options,
                {"marker", "color", "cmap", "vmin", "vmax", "edgecolors", "linewidths", "label", "alpha", "zorder"},
                QStringLiteral("scatter"));
    PlotSeries s;
    s.kind = PlotSeries::Kind::Scatter;
    s.label = QString();
    s.marker = QStringLiteral("o");
    apply_common(s, options);
    if (const auto m = text_option(options, QStringLiteral("marker"))) {
        s.marker = parse_marker(*m);
        if (s.marker.isEmpty())
            throw LVXException(QStringLiteral("A scatter plot needs a marker"));
    }
    const std::vector<double> xs = xaxis.positions(data.column(x), QStringLiteral("x"));
    const std::vector<double> ys = yaxis.positions(data.column(y), QStringLiteral("y"));
    std::optional<PlotColumn> size_column;
    if (s_col) {
        size_column = data.column(*s_col);
        if (size_column->kind == PlotColumn::Kind::Text)
            throw LVXException(QStringLiteral("Marker sizes need numbers; column %1 holds texts").arg(*s_col));
    }
    std::optional<PlotColumn> color_column;
    std::vector<double> color_keys;
    if (c_col) {
        color_column = data.column(*c_col);
        if (color_column->kind == PlotColumn::Kind::Text) {
            // A throwaway axis serves just to number the colour categories, so they do not mix
            // with those on the x or y axis.
            PlotAxis categories;
            color_keys = categories.positions(*color_column, QStringLiteral("colour"));
            s.color_categories = categories.categories;
        } else {
            color_keys = color_column->numbers;
        }
    }
    s.colormap = text_option(options, QStringLiteral("cmap")).value_or(QStringLiteral("viridis"));
    if (!QStringList{"viridis", "plasma", "gray", "grey"}.contains(s.colormap))
        throw LVXException(QStringLiteral("Option cmap: %1 is not a colour map (viridis, plasma, gray)").arg(s.colormap));

    // Rows missing a position, size or colour are left out. Every list below is filled from these
    // same row numbers, so entry n of each per-point list belongs to the same point.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        if (std::isnan(xs[i]) || std::isnan(ys[i]))
            continue;
        if (size_column && std::isnan(size_column->numbers.at(i)))
            continue;
        if (c_col && std::isnan(color_keys.at(i)))
            continue;
        kept.push_back(i);
    }
    for (std::size_t i : kept) {
        s.x.push_back(xs[i]);
        s.y.push_back(ys[i]);
    }
    if (size_column) {
        for (std::size_t i : kept) {
            // The raw value is kept for legend labels, while the drawn size is limited to 0 or
            // more.
            s.size_values.push_back(size_column->numbers[i]);
            s.sizes.push_back(std::max(0.0, size_column->numbers[i]));
        }
    } else {
        // One entry stands for all points; readers must tell this from one entry per point. The
        // single colour below works the same way.
        s.sizes.push_back(36.0);
    }
    if (c_col) {
        for (std::size_t i : kept)
            s.color_values.push_back(color_keys[i]);
        if (!s.color_categories.isEmpty()) {
            // Category numbers index the ten-colour cycle, so categories 0 and 10 share a colour.
            for (double v : s.color_values)
                s.colors.push_back(style.cycle_color(int(v)));
        } else {
            double lo = 0;
            double hi = 1;
            if (!s.color_values.empty()) {
                const auto [mn, mx] = std::minmax_element(s.color_values.begin(), s.color_values.end());
                lo = *mn;
                hi = *mx;
            }
            // An explicit vmin or vmax replaces the end found in the data; values outside the
            // range take the end colours, because colormap_color() clamps.
            lo = number_option(options, QStringLiteral("vmin")).value_or(lo);
            hi = number_option(options, QStringLiteral("vmax")).value_or(hi);
            // Stored so that legend_elements() can colour its entries on the same scale as the
            // points.
            s.color_min = lo;
            s.color_max = hi;
            // From 10 to 30 the value 20 maps to 0.5, the middle stop. An empty range uses 0,
            // which avoids dividing by zero.
            for (double v : s.color_values)
                s.colors.push_back(colormap_color(s.colormap, hi > lo ? (v - lo) / (hi - lo) : 0.0));
        }
        // A colour column takes the place of the color option. When no point was kept, there is no
        // first colour, so one is taken from the cycle.
        s.color = s.colors.empty() ? _next_color() : s.colors.front();
    } else {
        s.color = color_option(options, QStringLiteral("color")).value_or(QColor());
        if (!s.color.isValid())
            s.color = _next_color();
        s.colors.push_back(s.color);
    }
    s.edge_color = color_option(options, QStringLiteral("edgecolors")).value_or(QColor());
    s.edge_width = std::max(0.0, number_option(options, QStringLiteral("linewidths")).value_or(1.0));
    series.push_back(std::move(s));
    return int(series.size()) - 1;
}

// Builds marker entries and matching labels that explain a scatter's sizes or colours. Nothing is
// stored: the caller puts them in a legend and can keep it with add_artist().
std::pair<std::vector<PlotLegendEntry>, QStringList> PlotAxes::legend_elements(int series_index, const QString& prop,
                                                                              std::optional<double> alpha) const
{
    if (series_index < 0 || series_index >= int(series.size()) ||
        series[std::size_t(series_index)].kind != PlotSeries::Kind::Scatter)
        throw LVXException(QStringLiteral("Legend elements are made for scatter series only"));
    const PlotSeries& s = series[std::size_t(series_index)];
    std::vector<PlotLegendEntry> handles;
    QStringList labels;
    const auto entry = [&](double area, const QColor& color, const QString& label) {
        PlotLegendEntry e;
        e.shape = PlotLegendEntry::Shape::Marker;
        e.marker = s.marker;
        e.marker_area = area;
        e.color = color;
        // Replaces the colour's alpha instead of multiplying it as legend_entry() does; without an
        // argument the series' alpha is used.
        e.color.setAlphaF(alpha.value_or(s.alpha));
        e.label = label;
        handles.push_back(e);
        labels.append(label);
    };
    if (prop == QLatin1String("sizes")) {
        // When points differ in colour, size entries use one fixed cycle colour, so that they do
        // not suggest a particular colour value.
        const QColor color = s.colors.size() == 1 ? s.colors.front() : style.cycle_color(7);
        // Without a size column size_values is empty, and so are the results.
        for (double v : legend_values(s.size_values))
            entry(std::max(0.0, v), color, number_label(v));
    } else if (prop == QLatin1String("colors")) {
        if (!s.color_categories.isEmpty()) {
            for (int i = 0; i < s.color_categories.size() && i < LEGEND_MAX_CATEGORIES; ++i)
                entry(36.0, style.cycle_color(i), s.color_categories.at(i));
            // Names how many categories were left out: 13 categories give ten entries and then
            // "... 3 more".
            if (s.color_categories.size() > LEGEND_MAX_CATEGORIES)
                entry(0.0, QColor(Qt::transparent),
                      QStringLiteral("... %1 more").arg(s.color_categories.size() - LEGEND_MAX_CATEGORIES));
        } else {
            const double span = s.color_max - s.color_min;
            for (double v : legend_values(s.color_values))
                entry(36.0, colormap_color(s.colormap, span > 0 ? (v - s.color_min) / span : 0.0), number_label(v));
        }
    } else {
        throw LVXException(QStringLiteral("Legend elements show sizes or colors, not %1").arg(prop));
    }
    return {handles, labels};
}

// Standing legends are kept apart from the automatic one, so a later legend() call does not
// replace them; clear() removes both.
void PlotAxes::add_artist(PlotLegend legend) { standing_legends.push_back(std::move(legend)); }

void PlotAxes::legend()
{
    PlotLegend out;
    out.loc = QStringLiteral("best");
    // Takes the series as they are now; those added later are missing until legend() is called
    // again. Empty labels and labels starting with an underscore are skipped.
    for (const PlotSeries& s : series)
        if (!s.label.isEmpty() && !s.label.startsWith(QLatin1Char('_')))
            out.entries.push_back(s.legend_entry());
    auto_legend = std::move(out);
}

// ---------------------------------------------------------------------------

PlotFigure::PlotFigure(double width_inches_, double height_inches_)
    : width_inches(width_inches_), height_inches(height_inches_), style(PlotStyle::current())
{
}

std::shared_ptr<PlotAxes> PlotFigure::add_subplot()
{
    // The axes are made on the first call, and later calls return the same object, so a figure has
    // one set of axes, with the style the figure took when it was built.
    if (!_axes)
        _axes = std::make_shared<PlotAxes>(style);
    return _axes;
}
