#pragma once
// What one text value of a CSV file is, by the rules the engine's reader
// types text columns with (as pandas reads them): an integer (digits with an
// optional sign, blanks around), a number (infinity words included), "true"
// or "false" in any case, or text.
#include <cstddef>
#include <cstdint>

namespace lumivorexcore::csv {

// Unsure: a value the engine's casts may read as a finite number in a way
// of their own ("+-1", a number between line breaks, one beyond the range
// of a double); the caller then leaves the typing to the engine.
enum class TextKind { Int, Number, Bool, Text, Unsure };

struct TextValue {
    TextKind kind = TextKind::Text;
    bool fits_int64 = false, fits_uint64 = false; // an Int within int64 / uint64
    int64_t i = 0;                                // an Int within int64
    uint64_t u = 0;                               // an Int within uint64
    double d = 0;                                 // an Int or a Number
    bool b = false;                               // a Bool
};

// The value of the `n` bytes at `v` (not a missing word).
TextValue classify_text(const char* v, std::size_t n);

} // namespace lumivorexcore::csv
