#pragma once
// The figures of an integer column that can be had exactly, where
// describe()'s floats hold too few digits (beyond 2^53): its least and
// greatest values and the quartiles that land on a row.
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QMap>
#include <QString>

#include <cstdint>

namespace lumivorexcore {

// Of integer column `col` of `df`, holding `count` values: "min" and "max",
// and each of "25%", "50%" and "75%" whose place among the sorted values,
// q * (count - 1) as pandas places a quartile, is a whole position, as the
// column holds them (int64 or uint64). Empty for another column. Throws
// UserError when a query fails.
QMap<QString, CellValue> exact_figures(const DataFrame& df, int col, int64_t count);

// True when `x`, a double figure of integers, may stand for another
// integer than its digits say: beyond 2^53, where doubles skip integers.
bool figure_is_rounded(double x);

// "\u2248" and the shortest digits that read back as `x`, in exponent form
// ("\u22484.611686018427388e+18"): a figure shown as the digits it holds.
QString approximate_text(double x);

} // namespace lumivorexcore
