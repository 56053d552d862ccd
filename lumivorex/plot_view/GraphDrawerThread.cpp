/*
 * Turns a list of graph layers into drawing calls on a PlotAxes, in a worker thread or as a dry
 * run. The run checks that there is data and axes, lets draw_layers() make one call per layer,
 * then thins the resulting series to the screen's pixels. Each layer is a list of name and value
 * pairs: position 0 holds the chart kind, the next ones its columns, and the rest become options.
 * A layer that cannot be drawn ends the run with an exception, whose text is kept as the failure
 * reason. check_layers() sends an empty frame through the same code, so both paths apply the same
 * rules.
 */
#include "lumivorex/plot_view/GraphDrawerThread.h"

#include "lumivorex/plot_view/PlotCanvas.h"
#include "lumivorex/plot_view/PlotThinning.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>

#include <cmath>
#include <limits>

using lumivorexcore::LVXException;

namespace {

constexpr int ZORDER_STEP = 5;
constexpr double LEGEND_ENTRY_ALPHA = 0.6;

// A decimal number: sign, digits, optional fraction and exponent, blanks
// around it allowed.
const QRegularExpression& number_pattern()
{
    // Built once, at the first call. "5.", ".5" and "-2e3" match, while "nan", "inf" and "0x10" do
    // not and so stay text.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?\\s*$"));
    return pattern;
}

// The comparison is case-sensitive, so the caller lower-cases first. "3" and "3.0" both give the
// integer 3, "0.5" gives a decimal, and "1e400" matches the pattern but overflows a double and
// stays text.
PlotOptionValue literal_value(const QString& value)
{
    if (value == QLatin1String("true"))
        return true;
    if (value == QLatin1String("false"))
        return false;
    if (number_pattern().match(value).hasMatch()) {
        bool ok = false;
        const double number = value.trimmed().toDouble(&ok);
        // The limit of 9.2e18 lies just below the largest qint64, about 9.22e18, because
        // converting a double outside the integer's range is undefined. A whole number beyond it,
        // such as 1e19, stays a decimal.
        if (ok && std::isfinite(number)) {
            // Whole numbers within the integer range become integers.
            if (number == std::floor(number) && std::abs(number) < 9.2e18)
                return qint64(number);
            return number;
        }
    }
    return value;
}

// Layers are read by fixed position, so a list that is too short ends in a readable error and not
// in a read past its end.
const GraphLayerParam& param_at(const GraphLayer& layer, int position)
{
    if (position >= int(layer.size()))
        throw LVXException(QStringLiteral("Graph layer has no value at position %1").arg(position));
    return layer[std::size_t(position)];
}

// The program's own named options of a call may not come again from the
// layer's options.
void check_not_given(const PlotOptions& options, const QString& call, const QStringList& program_names)
{
    // A "plot" layer with an option named "data" is refused here, before the axes are touched for
    // that layer.
    for (const QString& name : program_names)
        if (options.contains(name))
            throw LVXException(QStringLiteral("%1() got multiple values for keyword argument '%2'").arg(call, name));
}

} // namespace

GraphDrawerThread::GraphDrawerThread(QObject* parent, AppState* bench_state_, lumivorexcore::DataFramePtr df_,
                                     PlotCanvas* canvas_, std::shared_ptr<PlotAxes> ax_, bool display_legend_,
                                     GraphLayerList layer_struct_, std::function<void()> on_finished,
                                     const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), df(std::move(df_)),
      canvas(canvas_), ax(std::move(ax_)), display_legend(display_legend_), layer_struct(std::move(layer_struct_))
{
    // The screen is read in the constructor, before the thread starts, so the worker needs no
    // access to GUI objects. Without a canvas the primary screen is used.
    const QScreen* screen = canvas_ ? canvas_->screen() : QGuiApplication::primaryScreen();
    // QScreen::size() is in logical pixels: 1920 x 1080 at a ratio of 2 gives 3840 x 2160 device
    // pixels. With no screen at all, the figure's default size times its DPI is used and the ratio
    // stays 1.
    if (screen) {
        plot_pixel_ratio = screen->devicePixelRatio();
        plot_pixels = screen->size() * plot_pixel_ratio;
    } else
        plot_pixels = QSize(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT) * PlotFigure::DPI;
}

PlotOptions GraphDrawerThread::_create_graph_dict(const GraphLayer& arr_params, int dict_start_index, int zorder,
                                                  double alpha)
{
    PlotOptions graph_param_dict;
    for (int i = dict_start_index; i < int(arr_params.size()); ++i) {
        const GraphLayerParam& param = arr_params[std::size_t(i)];
        // Lower-casing the value first is what lets "True" or "FALSE" be read as booleans.
        graph_param_dict.set(param.first.toLower(), literal_value(param.second.toLower()));
    }
    // Defaults come after the loop, so a value from the layer wins. A layer with nothing from
    // dict_start_index on gets just these two options.
    if (!graph_param_dict.contains(QStringLiteral("zorder")))
        graph_param_dict.set(QStringLiteral("zorder"), qint64(zorder));
    if (!graph_param_dict.contains(QStringLiteral("alpha")))
        graph_param_dict.set(QStringLiteral("alpha"), alpha);
    return graph_param_dict;
}

void GraphDrawerThread::_run()
{
    try {
        _draw_graph_layers();
    } catch (const std::exception& e) {
        // The reason is stored for whoever reads the ended thread, and the exception goes on so
        // that the run still counts as failed.
        failure_reason = QString::fromUtf8(e.what());
        throw;
    }
}

void GraphDrawerThread::_draw_graph_layers()
{
    if (!df || !ax)
        throw LVXException(QStringLiteral("Nothing to draw into"));
    // An interruption takes effect between layers; a layer already being drawn is completed first.
    draw_layers(*ax, FramePlotData(df), layer_struct, display_legend, [this]() { return isInterruptionRequested(); });
    // Thinning waits until every layer is drawn. The last argument is device pixels per point, at
    // 72 points to the inch: a DPI of 144 and a ratio of 2 would give 4.
    for (PlotSeries& s : ax->series)
        thin_series_to_pixels(s, plot_pixels.width(), plot_pixels.height(), PlotFigure::DPI / 72.0 * plot_pixel_ratio);
}

QString GraphDrawerThread::check_layers(const lumivorexcore::DataFramePtr& df, const GraphLayerList& layers)
{
    try {
        if (!df)
            throw LVXException(QStringLiteral("There is no data to draw"));
        PlotAxes scratch(PlotStyle::current());
        // head(0) keeps the columns but no rows, so the check costs little on a large frame.
        // Problems that depend on the values can still appear in the real drawing. The legend is
        // switched on so that its code is tried too.
        draw_layers(scratch, FramePlotData(df->head(0)), layers, true);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

void GraphDrawerThread::draw_layers(PlotAxes& ax, const PlotData& data, const GraphLayerList& layers,
                                    bool display_legend, const std::function<bool()>& stop)
{
    // The column names outlive the loop because the axis labels are set from them after it.
    QString x_axis;
    QString y_axis;
    bool has_plot = false;
    bool has_hist = false;
    bool horizontal_bars = false;
    const QString data_name = QStringLiteral("data");

    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (stop && stop())
            throw LVXException(QStringLiteral("Drawing stopped"));
        const GraphLayer& arr_layer_params = layers[i];
        const int zorder = int(i) * ZORDER_STEP;
        const double alpha = i == 0 ? 1.0 : AppDef::GRAPH_MULTI_LAYER_ALPHA;
        const QString kind = param_at(arr_layer_params, 0).second;
        // The x and y columns and the options after them, for the kinds
        // drawn from two columns.
        const auto take_x_y_options = [&]() {
            // Both names are written to the outer variables, so the caller must run this before it
            // uses x_axis or y_axis.
            x_axis = param_at(arr_layer_params, 1).second;
            y_axis = param_at(arr_layer_params, 2).second;
            PlotOptions options = _create_graph_dict(arr_layer_params, 3, zorder, alpha);
            check_not_given(options, kind, {data_name});
            return options;
        };

        if (kind == QLatin1String("plot")) {
            const PlotOptions options = take_x_y_options();
            // Only this kind goes through a view sorted by x; the other kinds take the rows as
            // they come.
            const SortedPlotData sorted(data, x_axis);
            ax.plot(sorted, x_axis, y_axis, options);
            has_plot = true;
        } else if (kind == QLatin1String("hist")) {
            // A histogram has one column, so its options start at position 2. As a single layer it
            // leaves y_axis empty, and with it the y label.
            x_axis = param_at(arr_layer_params, 1).second;
            PlotOptions options = _create_graph_dict(arr_layer_params, 2, zorder, alpha);
            check_not_given(options, kind, {data_name});
            if (!options.contains(QStringLiteral("rwidth")))
                options.set(QStringLiteral("rwidth"), AppDef::GRAPH_HIST_R_WIDTH);
            ax.hist(data, x_axis, options);
            has_hist = true;
        } else if (kind == QLatin1String("bar")) {
            const PlotOptions options = take_x_y_options();
            ax.bar(data, x_axis, y_axis, options);
        } else if (kind == QLatin1String("barh")) {
            // As Bar takes its heights: the categories (X) place the bars on
            // the vertical axis, the values (Y) give their lengths.
            const PlotOptions options = take_x_y_options();
            ax.barh(data, x_axis, y_axis, options);
            horizontal_bars = true;
        } else if (kind == QLatin1String("scatter")) {
            x_axis = param_at(arr_layer_params, 1).second;
            y_axis = param_at(arr_layer_params, 2).second;
            // Positions 3 and 4 must exist even when no size or colour column is chosen: an empty
            // text stands for none, and a missing entry throws.
            const QString size_text = param_at(arr_layer_params, 3).second;
            const QString color_text = param_at(arr_layer_params, 4).second;
            const std::optional<QString> size_axis =
                size_text.isEmpty() ? std::nullopt : std::optional<QString>(size_text);
            const std::optional<QString> color_axis =
                color_text.isEmpty() ? std::nullopt : std::optional<QString>(color_text);
            const PlotOptions options = _create_graph_dict(arr_layer_params, 5, zorder, alpha);
            check_not_given(options, kind, {QStringLiteral("s"), QStringLiteral("c"), data_name});
            const int scatter = ax.scatter(data, x_axis, y_axis, size_axis, color_axis, options);
            // Size and colour each get their own legend, so a scatter with both columns adds two,
            // apart from the common legend at the end.
            if (display_legend) {
                if (size_axis) {
                    auto [handles, labels] = ax.legend_elements(scatter, QStringLiteral("sizes"), LEGEND_ENTRY_ALPHA);
                    PlotLegend legend_size{AppDef::GRAPH_SCATTER_SIZE_LOC, *size_axis, handles};
                    ax.add_artist(std::move(legend_size));
                }
                if (color_axis) {
                    auto [handles, labels] = ax.legend_elements(scatter, QStringLiteral("colors"));
                    PlotLegend legend_color{AppDef::GRAPH_SCATTER_COLOR_LOC, *color_axis, handles};
                    ax.add_artist(std::move(legend_color));
                }
            }
        } else {
            // Layers before this one are already in the axes when this throws, so after a failure
            // the axes may hold part of the graph.
            throw LVXException(QStringLiteral("Unknown chart type %1").arg(kind));
        }
    }

    // Several layers may use different columns, so labels are set for a single layer only. A
    // "barh" layer with X "city" and Y "sales" gets "sales" below and "city" at the side.
    if (layers.size() == 1) {
        // Horizontal bars show the values across and the categories up.
        ax.set_xlabel(horizontal_bars ? y_axis : x_axis);
        ax.set_ylabel(horizontal_bars ? x_axis : y_axis);
    }
    // Bar and scatter layers alone do not bring up the common legend.
    if (display_legend && (has_plot || has_hist))
        ax.legend();
}
