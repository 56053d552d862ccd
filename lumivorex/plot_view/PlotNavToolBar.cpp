#include "lumivorex/plot_view/PlotNavToolBar.h"

#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/plot_view/PlotCanvas.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFileInfo>
#include <QStyle>

PlotNavToolBar::PlotNavToolBar(PlotCanvas* canvas, QWidget* parent)
    : QToolBar(QStringLiteral("Graph navigation"), parent), _canvas(canvas)
{
    setObjectName(QStringLiteral("plot_nav_toolbar"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    reset_action = addAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Reset"));
    reset_action->setObjectName(QStringLiteral("plot_nav_reset"));
    reset_action->setToolTip(QStringLiteral("Reset to the original view"));
    connect(reset_action, &QAction::triggered, this, [this]() {
        if (_canvas)
            _canvas->reset_view();
    });

    auto* modes = new QActionGroup(this);
    modes->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    pan_action = addAction(style()->standardIcon(QStyle::SP_ArrowRight), QStringLiteral("Pan"));
    pan_action->setObjectName(QStringLiteral("plot_nav_pan"));
    pan_action->setToolTip(QStringLiteral("Drag to move the view"));
    zoom_action = addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Zoom"));
    zoom_action->setObjectName(QStringLiteral("plot_nav_zoom"));
    zoom_action->setToolTip(QStringLiteral("Drag a rectangle to zoom into"));
    for (QAction* mode : {pan_action, zoom_action}) {
        mode->setCheckable(true);
        modes->addAction(mode);
        connect(mode, &QAction::toggled, this, [this]() { _set_mode(); });
    }

    save_action = addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Save"));
    save_action->setObjectName(QStringLiteral("plot_nav_save"));
    save_action->setToolTip(QStringLiteral("Save the image"));
    connect(save_action, &QAction::triggered, this, [this]() { save_figure(); });
}

void PlotNavToolBar::_set_mode()
{
    if (!_canvas)
        return;
    _canvas->setInteraction(QCP::iRangeDrag, pan_action->isChecked());
    _canvas->setSelectionRectMode(zoom_action->isChecked() ? QCP::srmZoom : QCP::srmNone);
}

bool PlotNavToolBar::save_figure()
{
    if (!_canvas)
        return false;
    const QString path = FileDialogs::get_save_file_name(
        parentWidget(), QStringLiteral("Save the figure"), QDir::homePath() + QStringLiteral("/graph.png"),
        QStringLiteral("PNG image (*.png);;JPEG image (*.jpg *.jpeg);;BMP image (*.bmp);;PDF (*.pdf)"));
    if (path.isEmpty())
        return false;
    const QString suffix = QFileInfo(path).suffix().toLower();
    bool written = false;
    if (suffix == QLatin1String("pdf"))
        written = _canvas->savePdf(path);
    else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        written = _canvas->saveJpg(path);
    else if (suffix == QLatin1String("bmp"))
        written = _canvas->saveBmp(path);
    else
        written = _canvas->savePng(path);
    if (!written)
        MsgBox(parentWidget()).error(QStringLiteral("Could not save the image to %1").arg(path));
    return written;
}
