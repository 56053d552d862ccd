#pragma once
#include <QString>

#include <cstdint>

namespace lumivorexcore {

struct NumberUtil {
    // A whole number near `n` that reads easily: `n` kept to its two leading
    // digits, rounded half away from zero (123456 -> 120000, 987 -> 990,
    // 995 -> 1000). Numbers below 100 in size are returned unchanged.
    static int64_t round_number_to_readable_number(int64_t n);
    // A count for messages, as plain digits like every number shown to the
    // user: "5000000".
    static QString count_text(int64_t n);
};

} // namespace lumivorexcore
