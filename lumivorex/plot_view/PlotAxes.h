#pragma once
// The in-memory figure of a graph tab: one axes holding the series, axis
// labels and legends that drawing calls add. It holds no widget, so a worker
// thread can draw into it while the GUI thread shows the last rendered image;
// PlotCanvas renders it in the GUI thread.
#include "lumivorexcore/fwd.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// A named option value of a drawing call: none, a boolean, an integer, a
// floating-point number or a text.
using PlotOptionValue = std::variant<std::monostate, bool, qint64, double, QString>;

// Named options of one drawing call, in order of first setting; setting a
// name again replaces its value in place.
class PlotOptions {
public:
    void set(const QString& name, const PlotOptionValue& value);
    bool contains(const QString& name) const;
    // The value of that name; none when absent.
    PlotOptionValue get(const QString& name) const;
    const std::vector<std::pair<QString, PlotOptionValue>>& items() const { return _items; }
    int size() const { return int(_items.size()); }

private:
    std::vector<std::pair<QString, PlotOptionValue>> _items;
};

// Process-wide drawing settings; a figure takes the ones in force when it is
// made. GUI thread.
struct PlotStyle {
    bool dark = false;
    // Longest run of points a line is drawn in at once (0: no limit).
    int path_chunksize = 0;

    // "default" or "dark_background"; another name throws LVXException.
    static void use(const QString& style_name);
    // Known option: "agg.path.chunksize" (an integer); another name throws.
    static void set_rc(const QString& name, const PlotOptionValue& value);
    static PlotStyle current();

    QColor background() const;
    QColor foreground() const;
    // Colour n of the series colour cycle.
    QColor cycle_color(int n) const;
};

// One column of the drawing data, read whole.
struct PlotColumn {
    enum class Kind { Number, DateTime, Text };
    Kind kind = Kind::Number;
    QString name;
    // Number: the value (bool as 0 or 1, a duration in seconds); DateTime:
    // seconds since 1970-01-01. NaN where a value is missing or for Text.
    std::vector<double> numbers;
    // Text: the value; a missing value is a null QString.
    QStringList texts;

    std::size_t size() const { return kind == Kind::Text ? std::size_t(texts.size()) : numbers.size(); }
    bool is_missing(std::size_t row) const;
};

// The table drawing calls resolve column names in.
class PlotData {
public:
    virtual ~PlotData() = default;
    // Throws LVXException naming a column that is not there.
    virtual PlotColumn column(const QString& name) const = 0;
};

// A frame's columns, read when asked for. The frame is only read.
class FramePlotData : public PlotData {
public:
    explicit FramePlotData(lumivorexcore::DataFramePtr df);
    PlotColumn column(const QString& name) const override;

private:
    lumivorexcore::DataFramePtr _df;
};

// Another table's rows sorted ascending by one column (stable, missing values
// last); the other table stays as it is.
class SortedPlotData : public PlotData {
public:
    SortedPlotData(const PlotData& data, const QString& sort_column);
    PlotColumn column(const QString& name) const override;

private:
    const PlotData& _data;
    std::vector<std::size_t> _order;
};

// What one legend entry shows beside its label.
struct PlotLegendEntry {
    enum class Shape { Line, Patch, Marker };
    Shape shape = Shape::Patch;
    QString label;
    QColor color;
    QColor edge_color;               // invalid: none
    Qt::PenStyle line_style = Qt::SolidLine;
    double line_width = 1.5;
    QString marker;                  // "" for none
    double marker_area = 36;         // points squared
};

struct PlotLegend {
    QString loc;   // "best", "upper left", "lower right", ...
    QString title;
    std::vector<PlotLegendEntry> entries;
};

// One drawn series.
struct PlotSeries {
    enum class Kind { Line, Bars, Scatter };
    Kind kind = Kind::Line;
    // The name the automatic legend shows; empty or starting with "_": none.
    QString label;
    double zorder = 0;
    double alpha = 1;
    QColor color;
    QColor edge_color; // invalid: none
    // Line and scatter: point coordinates. Bars: x the positions on the
    // key axis (the y axis for horizontal bars), y the lengths.
    std::vector<double> x;
    std::vector<double> y;
    // Line.
    Qt::PenStyle line_style = Qt::SolidLine;
    double line_width = 1.5;
    QString marker;
    double marker_size = 6;
    // Bars.
    bool horizontal = false;
    double bar_width = 0.8;
    double bar_base = 0;
    // Scatter: marker area in points squared and colour of each point (one
    // entry when they all share it).
    std::vector<double> sizes;
    std::vector<QColor> colors;
    double edge_width = 0;
    // What the scatter's size and colour came from, for legend_elements.
    std::vector<double> size_values;
    std::vector<double> color_values;
    QStringList color_categories;
    QString colormap;
    double color_min = 0;
    double color_max = 1;

    PlotLegendEntry legend_entry() const;
};

// How an axis turns values into positions.
struct PlotAxis {
    enum class Unit { None, Number, DateTime, Category };
    Unit unit = Unit::None;
    QStringList categories; // Category: position i shows categories[i]
    QHash<QString, int> category_index;
    QString label;

    // Positions of a column's values on this axis; the first column fixes the
    // unit and a column that does not fit it throws LVXException.
    std::vector<double> positions(const PlotColumn& column, const QString& axis_name);
};

// The single axes of a figure. Drawing calls run in one thread at a time;
// the figure's owner does not read the axes while they run. The calls follow
// the plotting conventions the layer options are written in: options are
// checked against each call's vocabulary, an unknown name or a value of the
// wrong kind throws LVXException naming it.
class PlotAxes {
public:
    explicit PlotAxes(const PlotStyle& style);

    // A line of y against x; named after y.
    void plot(const PlotData& data, const QString& x, const QString& y, const PlotOptions& options);
    // A histogram of x (10 bins by default; one bar per value of a text
    // column); named after x.
    void hist(const PlotData& data, const QString& x, const PlotOptions& options);
    // Vertical bars at the x column's values, as high as the height column's.
    void bar(const PlotData& data, const QString& x, const QString& height, const PlotOptions& options);
    // Horizontal bars at the y column's values, as long as the width column's.
    void barh(const PlotData& data, const QString& y, const QString& width, const PlotOptions& options);
    // Points of y against x; the size column gives each marker's area in
    // points squared, the colour column its colour (numbers through a colour
    // map, texts one colour per value). Returns the series' index.
    int scatter(const PlotData& data, const QString& x, const QString& y, const std::optional<QString>& s,
                const std::optional<QString>& c, const PlotOptions& options);
    // Legend entries standing for a scatter series' marker sizes ("sizes")
    // or colours ("colors"), with their labels.
    std::pair<std::vector<PlotLegendEntry>, QStringList> legend_elements(int series_index, const QString& prop,
                                                                        std::optional<double> alpha = std::nullopt) const;
    // A legend that stays when another legend is added.
    void add_artist(PlotLegend legend);
    // The automatic legend, from every series that carries a name.
    void legend();

    void set_title(const QString& title) { this->title = title; }
    void set_xlabel(const QString& label) { xaxis.label = label; }
    void set_ylabel(const QString& label) { yaxis.label = label; }
    // Removes everything drawn, the labels and the title.
    void clear();

    const PlotStyle style;
    QString title;
    PlotAxis xaxis;
    PlotAxis yaxis;
    std::vector<PlotSeries> series;
    std::vector<PlotLegend> standing_legends;
    std::optional<PlotLegend> auto_legend;

private:
    QColor _next_color();
    int _color_cycle = 0;
};

// A figure of a size in inches with one axes filling it.
class PlotFigure {
public:
    PlotFigure(double width_inches, double height_inches);
    // The single axes, made on first call. A drawing job holds them too, so
    // they outlive a figure closed while the job still draws.
    std::shared_ptr<PlotAxes> add_subplot();
    PlotAxes* axes() const { return _axes.get(); }

    const double width_inches;
    const double height_inches;
    const PlotStyle style;
    static constexpr int DPI = 100;

private:
    std::shared_ptr<PlotAxes> _axes;
};
