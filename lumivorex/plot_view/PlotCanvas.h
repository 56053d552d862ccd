#pragma once
#include <qcustomplot.h>

#include <QPointer>
#include <QSize>

#include <memory>
#include <vector>

class PlotFigure;

// The Qt canvas of a figure: renders the figure's axes on request (draw) and
// otherwise shows what it rendered last, so the figure can be drawn into
// elsewhere meanwhile. Pan, zoom and reset act on the rendered view. GUI
// thread only.
class PlotCanvas : public QCustomPlot {
    Q_OBJECT

public:
    explicit PlotCanvas(std::shared_ptr<PlotFigure> figure, QWidget* parent = nullptr);

    // Renders the figure's axes anew.
    void draw();
    // Back to the ranges of the last draw.
    void reset_view();

    PlotFigure* figure() const { return _figure.get(); }
    // The legends shown on the axes: the automatic one first when shown.
    std::vector<QCPLegend*> legends() const;
    // The title element, or null when the axes have no title.
    QCPTextElement* title_element() const { return _title; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _apply_style();
    void _clear_drawing();
    void _replot_when_sized();
    void _replot_fitting_labels();
    void _refit_labels();

    std::shared_ptr<PlotFigure> _figure;
    QPointer<QCPTextElement> _title;
    std::vector<QPointer<QCPLegend>> _standing_legends;
    QCPRange _home_x;
    QCPRange _home_y;
};
