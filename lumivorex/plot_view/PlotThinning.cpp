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

} // namespace

void thin_series_to_pixels(PlotSeries& s, int width, int height)
{
    width = std::max(1, width);
    height = std::max(1, height);
    const std::size_t n = std::min(s.x.size(), s.y.size());
    if (s.kind == PlotSeries::Kind::Bars)
        return;
    if (n <= std::size_t(width) * 4)
        return;
    if (s.kind == PlotSeries::Kind::Scatter || !s.marker.isEmpty())
        keep_points(s, top_point_per_cell(s, width, height));
    else
        keep_points(s, line_envelope(s, width));
}
