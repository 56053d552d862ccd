#pragma once
// Placeholders of the statements the expression compilers build.
#include "lumivorexcore/frame/FrameValue.h"

#include <QString>
#include <utility>
#include <vector>

namespace lumivorexcore {

// Keeps only the parameters `sql` uses, renumbered in order of use: a value
// may be bound and then dropped by the compiler (5 + BLANK is missing
// whatever the 5; col[a] + 1 == 'x' never holds). The statement must hold no
// text of the expression or of the data, so that every "$n" in it is a
// placeholder.
std::pair<QString, std::vector<CellValue>> used_params(const QString& sql, const std::vector<CellValue>& params);

} // namespace lumivorexcore
