/*
 * Turns a figure's stored series, axes and legends into QCustomPlot objects and paints them in a
 * widget. draw() throws away what it built before, makes one plottable per series in stacking
 * order, and measures the data on the way to set the axis ranges. The objects hold copies, so
 * repaints, zooming and resizing between two draw() calls do not touch the figure's axes; a change
 * there shows only after the next draw(). Ranges found by draw() are kept as the home view that
 * reset_view() returns to. Each replot made here is followed by a check that the tick labels suit
 * the final axis length.
 */
#include "lumivorex/plot_view/PlotCanvas.h"

#include "lumivorex/plot_view/AxisTickers.h"
#include "lumivorex/plot_view/PlotAxes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double POINTS_PER_INCH = 72.0;
constexpr double MARGIN = 0.05;
// Scatters of this many points of one look stamp a rendered marker.
constexpr std::size_t STAMP_MIN_POINTS = 2000;

// Points to pixels at the figure's resolution.
double px(double points) { return points * PlotFigure::DPI / POINTS_PER_INCH; }

// Multiplies the opacities instead of replacing the colour's own: a half transparent colour at
// alpha 0.5 ends at 0.25. An invalid colour stays invalid, which marker_style() needs to tell that
// there is no edge.
QColor with_alpha(QColor color, double alpha)
{
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

// An empty or unlisted marker name gives ssNone, so such points draw nothing rather than fail.
QCPScatterStyle::ScatterShape marker_shape(const QString& marker)
{
    if (marker == QLatin1String("o"))
        return QCPScatterStyle::ssCircle;
    if (marker == QLatin1String("."))
        return QCPScatterStyle::ssDisc;
    if (marker == QLatin1String("s"))
        return QCPScatterStyle::ssSquare;
    if (marker == QLatin1String("^"))
        return QCPScatterStyle::ssTriangle;
    if (marker == QLatin1String("v"))
        return QCPScatterStyle::ssTriangleInverted;
    if (marker == QLatin1String("d"))
        return QCPScatterStyle::ssDiamond;
    if (marker == QLatin1String("+"))
        return QCPScatterStyle::ssPlus;
    if (marker == QLatin1String("x"))
        return QCPScatterStyle::ssCross;
    if (marker == QLatin1String("*"))
        return QCPScatterStyle::ssStar;
    return QCPScatterStyle::ssNone;
}

// A filled marker of `area` points squared.
QCPScatterStyle marker_style(const QString& marker, double area, const QColor& fill, const QColor& edge,
                             double edge_width)
{
    // The root of the area is the diameter in points: area 36 gives 6 points, or 8.33 pixels at
    // 100 DPI. With 0.0 as the first argument of max, a NaN area becomes 0 just as a negative one
    // does.
    const double diameter = px(std::sqrt(std::max(0.0, area)));
    const QCPScatterStyle::ScatterShape shape = marker_shape(marker);
    // These shapes have no interior to fill, so the fill colour goes to the pen and the edge
    // colour is not used. Their pen is at least one pixel wide, or an edge width of 0 would leave
    // them barely visible.
    const bool line_only = shape == QCPScatterStyle::ssPlus || shape == QCPScatterStyle::ssCross ||
                           shape == QCPScatterStyle::ssStar;
    QPen pen = line_only ? QPen(fill, std::max(1.0, px(edge_width)))
                         : (edge.isValid() ? QPen(edge, px(edge_width)) : QPen(Qt::NoPen));
    return QCPScatterStyle(shape, pen, line_only ? QBrush(Qt::NoBrush) : QBrush(fill), diameter);
}

// A marker in its own pen and brush.
void draw_marker(QCPPainter* painter, const QCPScatterStyle& style, const QPointF& at)
{
    // A style whose pen is NoPen counts as having no pen and takes the one passed here. Passing
    // its own pen keeps a marker without an edge from getting an outline in some other pen.
    style.applyTo(painter, style.pen());
    style.drawShape(painter, at);
}

// Points with a marker size and colour of their own.
class ScatterSeries : public QCPAbstractPlottable {
public:
    // Takes a copy of the series, since painting happens long after draw() has returned, when the
    // figure's axes may already be drawn into again. The base constructor registers the object
    // with the plot, which then owns it.
    ScatterSeries(QCPAxis* key_axis, QCPAxis* value_axis, const PlotSeries& series)
        : QCPAbstractPlottable(key_axis, value_axis), _series(series)
    {
        setName(series.label);
    }

    // A negative distance means not hit, so a click never selects the points.
    double selectTest(const QPointF&, bool, QVariant*) const override { return -1; }

    QCPRange getKeyRange(bool& found, QCP::SignDomain domain) const override
    {
        return range_of(_series.x, found, domain);
    }
    // The span covers the points at all keys, as the key range passed in is not used.
    QCPRange getValueRange(bool& found, QCP::SignDomain domain, const QCPRange&) const override
    {
        return range_of(_series.y, found, domain);
    }

    int point_count() const { return int(_series.x.size()); }

protected:
    // Needs x and y of equal length, and sizes and colors with either one entry for all points or
    // one entry per point; they are indexed without a check. Sharing both size and colour opens
    // the quicker paths, otherwise a style is made for each point.
    void draw(QCPPainter* painter) override
    {
        const bool shared_size = _series.sizes.size() == 1;
        const bool shared_color = _series.colors.size() == 1;
        if (shared_size && shared_color) {
            // One marker look for every point: made once, and on screen
            // rendered once into an image that each point stamps.
            const QCPScatterStyle style =
                marker_style(_series.marker, _series.sizes.front(), with_alpha(_series.colors.front(), _series.alpha),
                             with_alpha(_series.edge_color, _series.alpha), _series.edge_width);
            // Vector output must keep real shapes, which a stamped image would turn into pixels.
            // For a small number of points, preparing the stamp is not worth it; they are drawn
            // directly with the pen and brush set once.
            if (painter->modes().testFlag(QCPPainter::pmVectorized) || _series.x.size() < STAMP_MIN_POINTS) {
                style.applyTo(painter, style.pen());
                for (std::size_t i = 0; i < _series.x.size(); ++i)
                    style.drawShape(painter, coordsToPixels(_series.x[i], _series.y[i]));
                return;
            }
            // On a screen with ratio 2 the stamp gets twice the pixels each way but keeps its
            // logical size, so it is as sharp as a marker drawn directly.
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            // The pen straddles the outline and antialiasing spreads a little further, hence the
            // extra room. A marker of 8.33 pixels with a 1.39 pixel pen needs 11.72, so the stamp
            // is 12 wide; a tighter one would cut off the rim.
            const int side = int(std::ceil(style.size() + style.pen().widthF() + 2));
            QPixmap stamp(QSize(side, side) * ratio);
            stamp.setDevicePixelRatio(ratio);
            // A new pixmap has undefined content, which would show around each marker.
            stamp.fill(Qt::transparent);
            {
                // The inner scope ends this painter before the pixmap is used as a source. It is a
                // new painter and inherits nothing, so antialiasing is carried over from the outer
                // one.
                QCPPainter stamp_painter(&stamp);
                stamp_painter.setRenderHint(QPainter::Antialiasing, painter->antialiasing());
                style.applyTo(&stamp_painter, style.pen());
                style.drawShape(&stamp_painter, QPointF(side / 2.0, side / 2.0));
            }
            // The marker sits in the middle of the stamp while drawPixmap() places the top left
            // corner, so half a side is taken off each position.
            const QPointF offset(side / 2.0, side / 2.0);
            for (std::size_t i = 0; i < _series.x.size(); ++i)
                painter->drawPixmap(coordsToPixels(_series.x[i], _series.y[i]) - offset, stamp);
            return;
        }
        for (std::size_t i = 0; i < _series.x.size(); ++i) {
            const QPointF at = coordsToPixels(_series.x[i], _series.y[i]);
            const double area = shared_size ? _series.sizes.front() : _series.sizes[i];
            const QColor color = with_alpha(shared_color ? _series.colors.front() : _series.colors[i], _series.alpha);
            draw_marker(painter, marker_style(_series.marker, area, color,
                                              with_alpha(_series.edge_color, _series.alpha), _series.edge_width),
                        at);
        }
    }
    void drawLegendIcon(QCPPainter*, const QRectF&) const override {}

private:
    // Span of the finite values that lie in the sign domain, which a logarithmic axis restricts to
    // one side of zero. For -2, 0, 3 and NaN the positive domain gives 3 to 3, and both signs
    // together give -2 to 3. With no usable value, found stays false and the range means nothing.
    static QCPRange range_of(const std::vector<double>& values, bool& found, QCP::SignDomain domain)
    {
        found = false;
        QCPRange range;
        for (double v : values) {
            if (!std::isfinite(v) || (domain == QCP::sdPositive && v <= 0) || (domain == QCP::sdNegative && v >= 0))
                continue;
            if (!found) {
                // The first value replaces the default range of 0 to 0; expanding that one would
                // pull zero into every span.
                range = QCPRange(v, v);
                found = true;
            } else {
                range.expand(v);
            }
        }
        return range;
    }

    PlotSeries _series;
};

// Bars with their edges on whole pixels, so that bars sharing an edge (a
// histogram's) meet without a gap, a seam or an overlap at any size.
class PixelBars : public QCPBars {
public:
    using QCPBars::QCPBars;

protected:
    // Replaces the base class's painting completely: edges are rounded to pixels first and
    // rectangles built from the integers, so two bars with a common edge use the same number. The
    // axes are weak pointers and may already be gone.
    void draw(QCPPainter* painter) override
    {
        QCPAxis* key_axis = mKeyAxis.data();
        QCPAxis* value_axis = mValueAxis.data();
        if (!key_axis || !value_axis)
            return;
        // Far outside the axes a pixel is only clipped away.
        const QRect area = clipRect().adjusted(-10, -10, 10, 10);
        // Pixel position of a coordinate, held within ten pixels around the clip area. Zoomed in
        // far, a bar's end can lie beyond what an int holds, and the casts below would then fail;
        // the ten pixels keep the outline of a cut bar out of sight.
        const auto pixel = [&area](const QCPAxis* axis, double coord) {
            const bool across = axis->orientation() == Qt::Horizontal;
            return std::lround(std::clamp(axis->coordToPixel(coord), double(across ? area.left() : area.top()),
                                          double(across ? area.right() : area.bottom())));
        };
        painter->setPen(mPen);
        painter->setBrush(mBrush);
        // With antialiasing, neighbouring rectangles would blend along their common edge and show
        // a seam.
        painter->setAntialiasing(false);
        const double half = mWidth / 2;
        // An edge a bar shares with the one before it is rounded once.
        double shared_edge = std::numeric_limits<double>::quiet_NaN();
        long shared_pixel = 0;
        for (auto it = mDataContainer->constBegin(); it != mDataContainer->constEnd(); ++it) {
            if (!std::isfinite(it->key) || !std::isfinite(it->value))
                continue;
            const double lower = it->key - half;
            const double upper = it->key + half;
            // The upper edge of one bar and the lower edge of the next may differ in their last
            // bits and round to different pixels. Within a billionth of the width they count as
            // one edge and the pixel is reused. This relies on the data container being sorted by
            // key, so that the neighbour is the bar just before. For the first bar the comparison
            // with NaN is false and it rounds its own edge.
            const long a = std::abs(lower - shared_edge) <= mWidth * 1e-9 ? shared_pixel : pixel(key_axis, lower);
            const long b = pixel(key_axis, upper);
            shared_edge = upper;
            shared_pixel = b;
            // Comes after the shared edge is stored, so the next bar still meets this one's place
            // exactly. An empty bar must stop here, or the one pixel minimum below would draw it
            // as a thin line.
            if (it->value == 0)
                continue;
            const long base = pixel(value_axis, mBaseValue);
            const long top = pixel(value_axis, mBaseValue + it->value);
            // A bar narrower or lower than a pixel still shows as one.
            const int key_from = int(std::min(a, b));
            const int key_to = std::max(int(std::max(a, b)), key_from + 1);
            const int value_from = int(std::min(base, top));
            const int value_to = std::max(int(std::max(base, top)), value_from + 1);
            const bool across = key_axis->orientation() == Qt::Horizontal;
            painter->drawRect(across ? QRect(key_from, value_from, key_to - key_from, value_to - value_from)
                                     : QRect(value_from, key_from, value_to - value_from, key_to - key_from));
        }
    }
};

// One legend row: a line, patch or marker and a label; without a symbol
// (a title) the label is bold.
class PlotLegendItem : public QCPAbstractLegendItem {
public:
    // Only a title gets a changed font; other rows keep the one the item took from the legend.
    PlotLegendItem(QCPLegend* legend, const PlotLegendEntry& entry, bool is_title = false)
        : QCPAbstractLegendItem(legend), _entry(entry), _is_title(is_title)
    {
        if (is_title) {
            QFont bold = legend->font();
            bold.setBold(true);
            setFont(bold);
        }
    }

protected:
    void draw(QCPPainter* painter) override
    {
        const QSize icon = mParentLegend->iconSize();
        const int gap = _is_title ? 0 : mParentLegend->iconTextPadding() + icon.width();
        painter->setFont(mFont);
        painter->setPen(QPen(mTextColor));
        // An empty rectangle with TextDontClip yields the natural size of the label, including
        // several lines. minimumOuterSizeHint() measures the same way, and the two must stay alike
        // for the text to fit its row.
        const QRect text_rect = painter->fontMetrics().boundingRect(0, 0, 0, icon.height(), Qt::TextDontClip,
                                                                     _entry.label);
        const int text_height = std::max(text_rect.height(), icon.height());
        painter->drawText(mRect.x() + gap, mRect.y(), text_rect.width(), text_height, Qt::TextDontClip,
                          _entry.label);
        if (_is_title)
            return;
        // Centres the icon beside a taller label: with 40 pixels of text and an 18 pixel icon it
        // moves down by 11.
        const QRectF icon_rect(mRect.topLeft() + QPointF(0, (text_height - icon.height()) / 2.0), icon);
        painter->save();
        // Markers may be larger than the icon, so the clip leaves 20 pixels around it. The save
        // and restore pair keeps this clip, and the pens and brushes set here, from reaching the
        // next item.
        painter->setClipRect(icon_rect.adjusted(-20, -20, 20, 20));
        const QPointF centre = icon_rect.center();
        switch (_entry.shape) {
        case PlotLegendEntry::Shape::Line:
            painter->setPen(QPen(_entry.color, px(_entry.line_width), _entry.line_style));
            painter->drawLine(QLineF(icon_rect.left(), centre.y(), icon_rect.right(), centre.y()));
            if (!_entry.marker.isEmpty())
                draw_marker(painter, marker_style(_entry.marker, _entry.marker_area, _entry.color, QColor(), 0),
                            centre);
            break;
        case PlotLegendEntry::Shape::Patch:
            painter->setPen(_entry.edge_color.isValid() ? QPen(_entry.edge_color) : QPen(Qt::NoPen));
            painter->setBrush(_entry.color);
            painter->drawRect(icon_rect.adjusted(2, 3, -2, -3));
            break;
        case PlotLegendEntry::Shape::Marker:
            draw_marker(painter, marker_style(_entry.marker, _entry.marker_area, _entry.color, _entry.edge_color, 1),
                        centre);
            break;
        }
        painter->restore();
    }

    // Size the legend's layout reserves for the row, margins included. A title has no icon and so
    // needs only its text's width.
    QSize minimumOuterSizeHint() const override
    {
        const QSize icon = mParentLegend->iconSize();
        const QFontMetrics metrics(mFont);
        const QRect text_rect = metrics.boundingRect(0, 0, 0, icon.height(), Qt::TextDontClip, _entry.label);
        // Room for the biggest marker of a sizes legend.
        const int marker = _entry.shape == PlotLegendEntry::Shape::Marker
                               ? int(std::ceil(px(std::sqrt(std::max(0.0, _entry.marker_area)))))
                               : 0;
        // A marker of area 900 is 30 points across, or 42 pixels rounded up, and makes the row
        // that high even when text and icon are lower.
        const int height = std::max({text_rect.height(), icon.height(), marker});
        const int width = (_is_title ? 0 : icon.width() + mParentLegend->iconTextPadding()) + text_rect.width();
        return QSize(width + mMargins.left() + mMargins.right(), height + mMargins.top() + mMargins.bottom());
    }

private:
    PlotLegendEntry _entry;
    bool _is_title;
};

// Any other location, "best" included, gives the upper right corner; no free spot is searched for.
Qt::Alignment legend_alignment(const QString& loc)
{
    if (loc == QLatin1String("upper left"))
        return Qt::AlignLeft | Qt::AlignTop;
    if (loc == QLatin1String("lower right"))
        return Qt::AlignRight | Qt::AlignBottom;
    if (loc == QLatin1String("lower left"))
        return Qt::AlignLeft | Qt::AlignBottom;
    return Qt::AlignRight | Qt::AlignTop;
}

// The span of the drawn data on one axis; bars keep their base in view.
struct Extent {
    // Starting with lo above hi marks an extent that has seen no finite value, and lets the first
    // one set both ends.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // A sticky end gets no margin, so bars stand directly on the axis line.
    bool sticky_lo = false;
    bool sticky_hi = false;
    void add(double v)
    {
        // One NaN or infinity would otherwise spoil the range of the whole axis.
        if (!std::isfinite(v))
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Without data the axis shows 0 to 1. A single value has no span, so its own magnitude serves
    // as one: 5 gives 4.75 to 5.25, and 0 gives -0.05 to 0.05.
    QCPRange range() const
    {
        if (!(lo <= hi))
            return QCPRange(0, 1);
        double span = hi - lo;
        if (span == 0)
            span = std::abs(lo) > 0 ? std::abs(lo) : 1;
        return QCPRange(sticky_lo ? lo : lo - MARGIN * span, sticky_hi ? hi : hi + MARGIN * span);
    }
};

// Adds one bar series to the extents, with keys and values already swapped by the caller for
// horizontal bars. Keys reach half a width beyond the outer positions so that the end bars show
// whole. There must be a y for each x.
void fit_bars(const PlotSeries& s, Extent& keys, Extent& values)
{
    for (std::size_t i = 0; i < s.x.size(); ++i) {
        keys.add(s.x[i] - s.bar_width / 2);
        keys.add(s.x[i] + s.bar_width / 2);
        values.add(s.bar_base);
        values.add(s.bar_base + s.y[i]);
    }
    if (!s.x.empty()) {
        // The base is sticky only where it is the outermost value. Bars of 3 and 7 on base 0 give
        // 0 to 7.35; bars of -2 and 5 extend to both sides and get a margin at both ends.
        values.sticky_lo = values.lo == s.bar_base || values.sticky_lo;
        values.sticky_hi = values.hi == s.bar_base || values.sticky_hi;
    }
}

void set_ticker(QCPAxis* axis, const PlotAxis& model)
{
    // Dates and texts are labelled as densely as their labels fit the axis.
    if (model.unit == PlotAxis::Unit::Category) {
        // Category i sits at position i, the same numbering the series' coordinates use.
        auto ticker = QSharedPointer<CategoryAxisTicker>::create(axis);
        for (int i = 0; i < model.categories.size(); ++i)
            ticker->addTick(i, model.categories.at(i));
        axis->setTicker(ticker);
    } else if (model.unit == PlotAxis::Unit::DateTime) {
        axis->setTicker(QSharedPointer<DateAxisTicker>::create(axis));
    } else {
        // Also replaces a date or category ticker left from an earlier drawing.
        axis->setTicker(QSharedPointer<QCPAxisTicker>::create());
    }
    axis->setLabel(model.label);
}

} // namespace

PlotCanvas::PlotCanvas(std::shared_ptr<PlotFigure> figure, QWidget* parent)
    : QCustomPlot(parent), _figure(std::move(figure))
{
    // Only zooming is switched on; dragging the range is not.
    setInteraction(QCP::iRangeZoom, true);
    // Legends list only the entries the figure's legends hold.
    setAutoAddPlottableToLegend(false);
    _apply_style();
    // Gives reset_view() a valid target before the first draw().
    _home_x = xAxis->range();
    _home_y = yAxis->range();
}

// The figure's size at its fixed resolution: 8 by 6 inches ask for 800 by 600 pixels.
QSize PlotCanvas::sizeHint() const
{
    return QSize(int(_figure->width_inches * PlotFigure::DPI), int(_figure->height_inches * PlotFigure::DPI));
}

// Runs once, from the constructor, which is enough because the figure's style is constant.
// Standing legends are made later and get the same colours in draw().
void PlotCanvas::_apply_style()
{
    const PlotStyle& style = _figure->style;
    setBackground(style.background());
    axisRect()->setBackground(style.background());
    for (QCPAxis* axis : {xAxis, yAxis, xAxis2, yAxis2}) {
        axis->setBasePen(QPen(style.foreground()));
        axis->setTickPen(QPen(style.foreground()));
        axis->setSubTickPen(QPen(style.foreground()));
        axis->setTickLabelColor(style.foreground());
        axis->setLabelColor(style.foreground());
        axis->grid()->setVisible(false);
    }
    // A box around the axes, ticks on the lower and left edges only.
    xAxis2->setVisible(true);
    yAxis2->setVisible(true);
    xAxis2->setTicks(false);
    yAxis2->setTicks(false);
    xAxis2->setTickLabels(false);
    yAxis2->setTickLabels(false);
    legend->setBrush(QBrush(style.background()));
    legend->setBorderPen(QPen(style.foreground()));
    legend->setTextColor(style.foreground());
}

void PlotCanvas::_clear_drawing()
{
    clearPlottables();
    clearItems();
    legend->clearItems();
    legend->setVisible(false);
    // Only the added legends leave the layout, and remove() deletes them too. The built-in one is
    // emptied and hidden but keeps its place as the first inset, which draw() counts on.
    for (const QPointer<QCPLegend>& standing : _standing_legends)
        if (standing)
            axisRect()->insetLayout()->remove(standing);
    _standing_legends.clear();
    if (_title) {
        plotLayout()->remove(_title);
        // Drops the row the title leaves empty; otherwise each draw() with a title would push the
        // axes one row further down.
        plotLayout()->simplify();
    }
}

// The legends now on show, the automatic one first. The pointers hold until the next draw(), which
// deletes the standing ones.
std::vector<QCPLegend*> PlotCanvas::legends() const
{
    std::vector<QCPLegend*> out;
    if (legend->visible())
        out.push_back(legend);
    for (const QPointer<QCPLegend>& standing : _standing_legends)
        if (standing)
            out.push_back(standing);
    return out;
}

// Rebuilds the whole drawing from the figure. It reads the axes without a lock, so no drawing job
// may be running on them meanwhile.
void PlotCanvas::draw()
{
    _clear_drawing();
    const PlotAxes* axes = _figure->axes();
    // No axes yet: the canvas is still repainted, so that the removed drawing disappears.
    if (!axes) {
        _replot_when_sized();
        return;
    }
    const PlotStyle& style = _figure->style;

    // Later layers over earlier ones: series are made in stacking order.
    std::vector<const PlotSeries*> ordered;
    for (const PlotSeries& s : axes->series)
        ordered.push_back(&s);
    // Stable, so series of equal zorder keep the order they were added in: zorders 2, 1, 2 are
    // drawn as second, first, third.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PlotSeries* a, const PlotSeries* b) { return a->zorder < b->zorder; });

    // Opaque solid lines are stroked segment by segment: one polyline of
    // thousands of points turning back and forth (a thinned line's envelope)
    // takes the raster engine far longer to fill. Translucent lines are
    // stroked whole, or their segments' overlapping joins would show darker.
    const bool opaque_lines = std::all_of(ordered.begin(), ordered.end(), [](const PlotSeries* s) {
        return s->kind != PlotSeries::Kind::Line || (s->alpha >= 1 && s->color.alpha() == 255);
    });
    // The hint applies to the whole plot, so a single translucent line switches it off for all of
    // them.
    setPlottingHint(QCP::phFastPolylines, opaque_lines);

    Extent x_extent;
    Extent y_extent;
    for (const PlotSeries* s : ordered) {
        switch (s->kind) {
        case PlotSeries::Kind::Line: {
            QCPGraph* graph = addGraph(xAxis, yAxis);
            graph->setName(s->label);
            graph->setData(QVector<double>(s->x.begin(), s->x.end()), QVector<double>(s->y.begin(), s->y.end()));
            const QColor color = with_alpha(s->color, s->alpha);
            graph->setPen(QPen(color, px(s->line_width), s->line_style));
            graph->setLineStyle(s->line_style == Qt::NoPen ? QCPGraph::lsNone : QCPGraph::lsLine);
            // The size is a diameter while marker_style() expects an area and takes its root,
            // hence the square.
            if (!s->marker.isEmpty())
                graph->setScatterStyle(marker_style(s->marker, s->marker_size * s->marker_size, color, QColor(), 0));
            // Long lines are thinned to what the screen can show.
            graph->setAdaptiveSampling(style.path_chunksize > 0);
            for (double v : s->x)
                x_extent.add(v);
            for (double v : s->y)
                y_extent.add(v);
            break;
        }
        case PlotSeries::Kind::Bars: {
            QCPAxis* key_axis = s->horizontal ? yAxis : xAxis;
            QCPAxis* value_axis = s->horizontal ? xAxis : yAxis;
            auto* bars = new PixelBars(key_axis, value_axis);
            bars->setName(s->label);
            // The width is in units of the key axis, not pixels, so bars grow when zoomed.
            bars->setWidth(s->bar_width);
            bars->setBaseValue(s->bar_base);
            bars->setData(QVector<double>(s->x.begin(), s->x.end()), QVector<double>(s->y.begin(), s->y.end()));
            bars->setBrush(with_alpha(s->color, s->alpha));
            // A pen of width 0 is drawn one pixel wide by Qt, so a zero line width has to become
            // NoPen to show no edge.
            bars->setPen(s->edge_color.isValid() && s->line_width > 0
                             ? QPen(with_alpha(s->edge_color, s->alpha), px(s->line_width))
                             : QPen(Qt::NoPen));
            if (s->horizontal)
                fit_bars(*s, y_extent, x_extent);
            else
                fit_bars(*s, x_extent, y_extent);
            break;
        }
        case PlotSeries::Kind::Scatter: {
            // The pointer is not lost: the object has registered itself with the plot, and
            // clearPlottables() deletes it on the next draw().
            new ScatterSeries(xAxis, yAxis, *s);
            for (double v : s->x)
                x_extent.add(v);
            for (double v : s->y)
                y_extent.add(v);
            break;
        }
        }
    }

    set_ticker(xAxis, axes->xaxis);
    set_ticker(yAxis, axes->yaxis);
    xAxis->setRange(x_extent.range());
    yAxis->setRange(y_extent.range());
    // Read back from the axes instead of the extents, since setRange() may adjust or refuse a
    // range.
    _home_x = xAxis->range();
    _home_y = yAxis->range();

    if (!axes->title.isEmpty()) {
        // The axes move to the second row and leave the first to the title; _clear_drawing()
        // undoes this.
        plotLayout()->insertRow(0);
        QFont font = this->font();
        font.setPointSizeF(font.pointSizeF() * 1.2);
        _title = new QCPTextElement(this, axes->title, font);
        _title->setTextColor(style.foreground());
        plotLayout()->addElement(0, 0, _title);
    }

    const auto fill = [](QCPLegend* target, const PlotLegend& model) {
        if (!model.title.isEmpty()) {
            PlotLegendEntry title;
            title.label = model.title;
            target->addItem(new PlotLegendItem(target, title, true));
        }
        for (const PlotLegendEntry& entry : model.entries)
            target->addItem(new PlotLegendItem(target, entry));
    };
    for (const PlotLegend& model : axes->standing_legends) {
        auto* standing = new QCPLegend;
        // Has to come before the steps below: a new legend belongs to no plot until it is in the
        // layout, and finding a layer by name as well as making its items needs that plot.
        axisRect()->insetLayout()->addElement(standing, legend_alignment(model.loc));
        standing->setLayer(QStringLiteral("legend"));
        standing->setBrush(QBrush(style.background()));
        standing->setBorderPen(QPen(style.foreground()));
        standing->setTextColor(style.foreground());
        fill(standing, model);
        _standing_legends.emplace_back(standing);
    }
    if (axes->auto_legend) {
        fill(legend, *axes->auto_legend);
        legend->setVisible(true);
        // Index 0 is the built-in legend, as standing ones are appended after it.
        axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignRight | Qt::AlignTop);
    }
    _replot_when_sized();
}

void PlotCanvas::_replot_when_sized()
{
    // A canvas without area has nothing to paint into; its first resize
    // replots.
    if (width() > 0 && height() > 0)
        _replot_fitting_labels();
}

// The replot must come first, because it makes the ticks and settles the layout that the check
// then compares.
void PlotCanvas::_replot_fitting_labels()
{
    replot();
    _refit_labels();
}

void PlotCanvas::_refit_labels()
{
    // Labels are fitted to the axis length known when the ticks are made;
    // where the layout then gave the axis another length, they are made
    // again for it (the length settles within a few rounds).
    for (int round = 0; round < 3; ++round) {
        bool fitted = true;
        for (const QCPAxis* axis : {xAxis, yAxis}) {
            const int used = fitted_axis_length(axis);
            // A negative length does not count as a mismatch, so that axis causes no further
            // round.
            if (used >= 0 && used != axis_pixel_length(axis))
                fitted = false;
        }
        if (fitted)
            return;
        replot();
    }
}

// The base class has already replotted at the new size, so only the label check is left to do.
void PlotCanvas::resizeEvent(QResizeEvent* event)
{
    QCustomPlot::resizeEvent(event); // replots
    _refit_labels();
}

// Undoes zooming by restoring the ranges of the last draw(), without rebuilding any series.
void PlotCanvas::reset_view()
{
    xAxis->setRange(_home_x);
    yAxis->setRange(_home_y);
    _replot_when_sized();
}
