#include "lumivorex/plot_view/PlotThinning.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace {

// Maps values of one axis to pixel positions 0 .. pixels - 1 over the
// finite span of `values`.
class PixelScale {
public:
    PixelScale(const std::vector<double>& values, int pixels) : _pixels(std::max(1, pixels))
    {
        bool any = false;
        for (double v : values) {
            if (!std::isfinite(v))
                continue;
            _lo = any ? std::min(_lo, v) : v;
            _hi = any ? std::max(_hi, v) : v;
            any = true;
        }
    }
    // -1 for a value that is not finite.
    int at(double v) const
    {
        if (!std::isfinite(v))
            return -1;
        if (!(_hi > _lo))
            return 0;
        const double t = (v - _lo) / (_hi - _lo);
        return std::clamp(int(t * _pixels), 0, _pixels - 1);
    }

private:
    int _pixels;
    double _lo = 0;
    double _hi = 0;
};

template <class T>
void keep_only(std::vector<T>& values, const std::vector<std::size_t>& kept)
{
    // A single shared entry stands for every point.
    if (values.size() <= 1)
        return;
    std::vector<T> out;
    out.reserve(kept.size());
    for (std::size_t i : kept)
        out.push_back(values[i]);
    values = std::move(out);
}

void keep_points(PlotSeries& s, const std::vector<std::size_t>& kept)
{
    keep_only(s.x, kept);
    keep_only(s.y, kept);
    keep_only(s.sizes, kept);
    keep_only(s.colors, kept);
    keep_only(s.size_values, kept);
    keep_only(s.color_values, kept);
}

// Per pixel column: first, lowest, highest, last and one missing value.
std::vector<std::size_t> line_envelope(const PlotSeries& s, int width)
{
    const PixelScale columns(s.x, width);
    std::vector<std::size_t> kept;
    std::size_t begin = 0;
    const std::size_t n = std::min(s.x.size(), s.y.size());
    while (begin < n) {
        const int column = columns.at(s.x[begin]);
        std::size_t end = begin;
        std::size_t low = n;
        std::size_t high = n;
        std::size_t gap = n;
        for (; end < n && columns.at(s.x[end]) == column; ++end) {
            const double y = s.y[end];
            if (!std::isfinite(y)) {
                if (gap == n)
                    gap = end;
                continue;
            }
            if (low == n || y < s.y[low])
                low = end;
            if (high == n || y > s.y[high])
                high = end;
        }
        std::size_t picks[] = {begin, low, high, gap, end - 1};
        std::sort(std::begin(picks), std::end(picks));
        for (std::size_t i : picks)
            if (i < n && (kept.empty() || kept.back() != i))
                kept.push_back(i);
        begin = end;
    }
    return kept;
}

// One point per pixel cell, the last one drawn there.
std::vector<std::size_t> top_point_per_cell(const PlotSeries& s, int width, int height)
{
    const PixelScale columns(s.x, width);
    const PixelScale rows(s.y, height);
    const std::size_t n = std::min(s.x.size(), s.y.size());
    std::unordered_set<int64_t> taken;
    taken.reserve(std::min<std::size_t>(n, std::size_t(width) * std::size_t(height)));
    std::vector<std::size_t> kept;
    for (std::size_t i = n; i-- > 0;) {
        const int column = columns.at(s.x[i]);
        const int row = rows.at(s.y[i]);
        if (column < 0 || row < 0)
            continue; // not drawn
        if (taken.insert(int64_t(row) * width + column).second)
            kept.push_back(i);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// Pixel offsets from a marker's centre within `radius` (pixel centres);
// `whole` keeps only the pixels whose square lies entirely inside it.
std::vector<std::pair<int, int>> disc_offsets(double radius, bool whole)
{
    std::vector<std::pair<int, int>> out;
    const int reach = int(std::ceil(radius)) + 1;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            const double ex = std::abs(dx) + (whole ? 0.5 : 0.0);
            const double ey = std::abs(dy) + (whole ? 0.5 : 0.0);
            if (ex * ex + ey * ey <= radius * radius)
                out.emplace_back(dx, dy);
        }
    return out;
}

// Share of a marker's outer radius that its filled shape covers all round
// (the inscribed circle); 0 for shapes drawn as lines only.
double filled_share(const QString& marker)
{
    if (marker == QLatin1String("o") || marker == QLatin1String(".") || marker == QLatin1String("s"))
        return 1.0;
    if (marker == QLatin1String("d"))
        return 0.7;
    if (marker == QLatin1String("^") || marker == QLatin1String("v"))
        return 0.4;
    return 0.0;
}

// Of `kept` (in drawing order), the points whose marker shows at least one
// pixel: for opaque markers of one size and colour, a marker every pixel of
// which lies inside the filled part of markers drawn after it is hidden.
std::vector<std::size_t> uncovered_markers(const PlotSeries& s, const std::vector<std::size_t>& kept, int width,
                                           int height, double pixels_per_point)
{
    if (s.sizes.size() != 1 || s.colors.size() != 1 || s.alpha < 1 || s.colors.front().alpha() < 255)
        return kept;
    const double radius = std::sqrt(std::max(0.0, s.sizes.front())) * pixels_per_point / 2;
    const double edge = s.edge_color.isValid() && s.edge_width > 0 ? s.edge_width * pixels_per_point / 2 : 0.0;
    const double inner = radius * filled_share(s.marker) - edge;
    // Markers too small to hide a pixel, or larger than the area itself.
    if (!(inner >= 1) || radius + edge > double(std::max(width, height)))
        return kept;
    // The antialiased rim reaches a pixel beyond the shape.
    const auto outline = disc_offsets(radius + edge + 1, false);
    const auto filled = disc_offsets(inner, true);
    const PixelScale columns(s.x, width);
    const PixelScale rows(s.y, height);
    // Markers at the edges reach past the data's span, into the margins the
    // axes show: the grid takes them in.
    const int pad = int(std::ceil(radius + edge)) + 2;
    const std::size_t stride = std::size_t(width) + 2 * std::size_t(pad);
    std::vector<bool> covered(stride * (std::size_t(height) + 2 * std::size_t(pad)), false);
    const auto cell = [&](int c, int r) { return std::size_t(r + pad) * stride + std::size_t(c + pad); };
    std::vector<std::size_t> out;
    for (std::size_t k = kept.size(); k-- > 0;) {
        const std::size_t i = kept[k];
        const int c = columns.at(s.x[i]);
        const int r = rows.at(s.y[i]);
        const bool hidden = std::all_of(outline.begin(), outline.end(),
                                        [&](const auto& d) { return bool(covered[cell(c + d.first, r + d.second)]); });
        if (hidden)
            continue;
        out.push_back(i);
        for (const auto& [dx, dy] : filled)
            covered[cell(c + dx, r + dy)] = true;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace

void thin_series_to_pixels(PlotSeries& s, int width, int height, double pixels_per_point)
{
    width = std::max(1, width);
    height = std::max(1, height);
    const std::size_t n = std::min(s.x.size(), s.y.size());
    if (s.kind == PlotSeries::Kind::Bars)
        return;
    if (n <= std::size_t(width) * 4)
        return;
    if (s.kind == PlotSeries::Kind::Scatter)
        keep_points(s, uncovered_markers(s, top_point_per_cell(s, width, height), width, height, pixels_per_point));
    else if (!s.marker.isEmpty())
        keep_points(s, top_point_per_cell(s, width, height));
    else
        keep_points(s, line_envelope(s, width));
}
