#pragma once
// The distinct texts of a column, each with its code (0, 1, 2... in the
// order first seen): the texts lie back to back in one buffer and are found
// through an open-addressed table of (hash, code), so that a lookup touches
// two cache lines however many texts are known.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivorexcore {

class TextCodes {
public:
    std::size_t size() const { return _ends.size(); }
    std::string_view text(uint32_t code) const
    {
        const uint64_t begin = code == 0 ? 0 : _ends[code - 1];
        return {_bytes.data() + begin, std::size_t(_ends[code] - begin)};
    }
    // The code of `t` into *out, a new one while fewer than `limit` texts are
    // known; false when `t` is new and `limit` are.
    bool code(std::string_view t, std::size_t limit, uint32_t* out)
    {
        const uint64_t h = hash(t);
        if (!_slots.empty())
            for (std::size_t i = h & _mask;; i = (i + 1) & _mask) {
                const uint64_t s = _slots[i];
                if (s == 0)
                    break;
                if ((s >> 32) == (h >> 32) && text(uint32_t(s) - 1) == t) {
                    *out = uint32_t(s) - 1;
                    return true;
                }
            }
        if (_ends.size() >= limit || _ends.size() >= UINT32_MAX - 1)
            return false;
        if ((_ends.size() + 1) * 2 > _slots.size())
            grow();
        *out = uint32_t(_ends.size());
        _bytes.append(t.data(), t.size());
        _ends.push_back(_bytes.size());
        place(h, *out);
        return true;
    }
    // Frees the lookup table once no code is asked for any more (a later
    // code() builds it again); the texts stay.
    void keep_texts_only()
    {
        std::vector<uint64_t>().swap(_slots);
        _mask = 0;
        _bytes.shrink_to_fit();
        _ends.shrink_to_fit();
    }
    std::size_t bytes_held() const
    {
        return _bytes.capacity() + (_ends.capacity() + _slots.capacity()) * sizeof(uint64_t);
    }
    void clear()
    {
        std::string().swap(_bytes);
        std::vector<uint64_t>().swap(_ends);
        std::vector<uint64_t>().swap(_slots);
        _mask = 0;
    }

private:
    void place(uint64_t h, uint32_t code)
    {
        std::size_t i = h & _mask;
        while (_slots[i] != 0)
            i = (i + 1) & _mask;
        _slots[i] = (h >> 32 << 32) | (uint64_t(code) + 1);
    }
    void grow()
    {
        _slots.assign(std::max<std::size_t>(1024, _slots.size() * 2), 0);
        _mask = _slots.size() - 1;
        for (uint32_t c = 0; c < _ends.size(); ++c)
            place(hash(text(c)), c);
    }
    // The library's hash, its bits mixed: the table's index takes the low
    // ones, the tag the high ones.
    static uint64_t hash(std::string_view s)
    {
        uint64_t x = std::hash<std::string_view>{}(s);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    }

    std::string _bytes;           // every text, back to back
    std::vector<uint64_t> _ends;  // end of each code's text in _bytes
    std::vector<uint64_t> _slots; // hash's upper half << 32 | code + 1; 0 empty
    std::size_t _mask = 0;        // _slots.size() - 1 (a power of two)
};

} // namespace lumivorexcore
