#include "lumivorexcore/util/NumberUtil.h"


#include <limits>

namespace lumivorexcore {

int64_t NumberUtil::round_number_to_readable_number(int64_t n)
{
    if (n == std::numeric_limits<int64_t>::min())
        n += 1; // keep the magnitude representable
    const bool negative = n < 0;
    uint64_t magnitude = static_cast<uint64_t>(negative ? -n : n);
    if (magnitude < 100)
        return n;

    uint64_t unit = 1; // 10^(digits - 2)
    while (magnitude / unit >= 100)
        unit *= 10;
    const uint64_t lead = magnitude / unit;
    const uint64_t rest = magnitude % unit;
    uint64_t rounded = lead + (rest * 2 >= unit ? 1 : 0);
    // lead + 1 may reach 100 (995 -> 1000); the product stays below 2^63
    // because the largest int64 (9.22e18) rounds down to 9.2e18.
    magnitude = rounded * unit;
    const auto result = static_cast<int64_t>(magnitude);
    return negative ? -result : result;
}

QString NumberUtil::count_text(int64_t n)
{
    return QString::number(qlonglong(n));
}

} // namespace lumivorexcore
