#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumivorexcore {

// The length of the valid UTF-8 sequence at `p` (of `n` bytes, n >= 1), or
// minus the length of its maximal invalid start: what one U+FFFD replaces.
inline int utf8_sequence(const unsigned char* p, int64_t n)
{
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0)
            lo = 0xA0; // not overlong
        else if (b == 0xED)
            hi = 0x9F; // not a surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0)
            lo = 0x90; // not overlong
        else if (b == 0xF4)
            hi = 0x8F; // not past U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (k >= n)
            return -k;
        const unsigned char c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
            return -k;
    }
    return need + 1;
}

// Whether the `size` bytes at `text` are UTF-8 as a whole; runs of ASCII
// are checked eight bytes at a time.
inline bool is_valid_utf8(const char* text, std::size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const int len = utf8_sequence(p, end - p);
        if (len < 0)
            return false;
        p += len;
    }
    return true;
}

} // namespace lumivorexcore
