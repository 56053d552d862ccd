#pragma once
#include <QPointer>
#include <QToolBar>

class PlotCanvas;
class QAction;

// Navigation of a canvas: reset the view, pan with the mouse, zoom into a
// dragged rectangle (the wheel zooms in either mode) and save the shown image
// as PNG, JPEG, BMP or PDF. GUI thread only.
class PlotNavToolBar : public QToolBar {
    Q_OBJECT

public:
    PlotNavToolBar(PlotCanvas* canvas, QWidget* parent);

    QAction* reset_action = nullptr;
    QAction* pan_action = nullptr;
    QAction* zoom_action = nullptr;
    QAction* save_action = nullptr;

    // Asks for a file and writes the canvas there; true when written. The
    // file's suffix picks the format, PNG when it has none of the four.
    bool save_figure();

private:
    void _set_mode();

    QPointer<PlotCanvas> _canvas;
};
