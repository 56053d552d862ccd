#pragma once
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/dialog_pack/GraphDialog.h"
#include "lumivorex/plot_view/PlotAxes.h"

#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QSize>

#include <functional>

class PlotCanvas;

// Draws the layers of a graph dialog into a figure's axes, off the GUI
// thread: one drawing call per layer, its columns resolved by name in the
// frame, with a stacking order (layer i: i x 5) and a transparency (1 for
// the first layer, then 0.9) unless the layer's options set them. Layer
// options are read as literals (booleans, whole and decimal numbers, else
// lower-cased text), never evaluated. The drawn line and marker series are
// then thinned to plot_pixels (PlotThinning.h), so the GUI thread renders no
// more than the screen can show. The canvas is not touched here: the finish
// handler renders the axes in the GUI thread after a success.
class GraphDrawerThread : public LVXThread {
    Q_OBJECT

public:
    GraphDrawerThread(QObject* parent, AppState* bench_state, lumivorexcore::DataFramePtr df, PlotCanvas* canvas,
                      std::shared_ptr<PlotAxes> ax, bool display_legend, GraphLayerList layer_struct,
                      std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                      const QString& error_msg = QString());

    const lumivorexcore::DataFramePtr df;
    const QPointer<PlotCanvas> canvas;
    const std::shared_ptr<PlotAxes> ax;
    const bool display_legend;
    const GraphLayerList layer_struct;
    // The most pixels the plot area can take: the canvas's screen, in device
    // pixels, when made; set before start() to thin to another size.
    QSize plot_pixels;
    // Device pixels per logical pixel of that area (its screen's ratio).
    double plot_pixel_ratio = 1;
    // Why the drawing failed, in a line for the user; empty on success.
    QString failure_reason;

    // The options of one layer from position dict_start_index on: names and
    // values lower-cased, "true"/"false" as booleans, numbers as integers
    // when whole and finite, else as decimals; anything else stays text. A
    // repeated name keeps its first place with the last value. "zorder" and
    // "alpha" are added when absent.
    static PlotOptions _create_graph_dict(const GraphLayer& arr_params, int dict_start_index, int zorder,
                                          double alpha);

    // Draws the layers into `ax` from `data`; `stop` is asked before each
    // layer. Throws LVXException with the reason a layer cannot be drawn.
    static void draw_layers(PlotAxes& ax, const PlotData& data, const GraphLayerList& layers, bool display_legend,
                            const std::function<bool()>& stop = nullptr);
    // Why `layers` cannot be drawn from `df`'s columns (their names, types
    // and the layers' options checked on none of its rows); "" when they can.
    static QString check_layers(const lumivorexcore::DataFramePtr& df, const GraphLayerList& layers);

protected:
    void _run() override;

private:
    void _draw_graph_layers();
};
