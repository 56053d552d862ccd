#pragma once
// Thinning of drawn series to the pixels a plot area shows, done in the
// drawing thread so the canvas renders a few thousand points in place of
// millions.
#include "lumivorex/plot_view/PlotAxes.h"

// Thins `s` to a plot area of `width` x `height` pixels spanning the series'
// own data, as plotting tools do. A line keeps, per pixel column, its first,
// lowest, highest and last points and one missing value (a gap), in their
// order, so its outline stays the same; a line with markers and a scatter
// keep one point per pixel cell, the one drawn last (on top), with its own
// size and colour; of a scatter whose markers all share one opaque look,
// a marker lying wholly under the filled part of markers drawn after it is
// dropped too (`pixels_per_point`: the marker sizes' scale on that area).
// Bars and series of at most four points per pixel column are left as they
// are. Sizes of 0 or less are taken as 1.
void thin_series_to_pixels(PlotSeries& s, int width, int height,
                           double pixels_per_point = PlotFigure::DPI / 72.0);
