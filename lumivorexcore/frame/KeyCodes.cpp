// Codes for a statement's group key texts (KeyCodes.h).
#include "lumivorexcore/frame/KeyCodes.h"

#include "lumivorexcore/frame/DuckDbPrivate.h"

#include <duckdb.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumivorexcore::duck {

namespace {

constexpr const char* TOO_MANY = "The group key has more distinct texts than it has codes";

inline uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}

// The bytes of a text of up to 12 bytes, `n` of them (zeros beyond its
// end): its first 8 in `head`, the last 4 in `rest`. (Read from the string
// itself, whose 12 bytes are there whatever its length.)
inline void short_words(const duckdb_string_t& s, std::size_t n, uint64_t& head, uint32_t& rest)
{
    std::memcpy(&head, s.value.inlined.inlined, 8);
    std::memcpy(&rest, s.value.inlined.inlined + 8, 4);
    if (n < 8) {
        head &= n == 0 ? 0 : ~uint64_t(0) >> (64 - 8 * n);
        rest = 0;
    } else {
        rest &= n == 8 ? 0 : ~uint32_t(0) >> (32 - 8 * (n - 8));
    }
}

// The last 4 bytes of a text of up to 12 bytes beside its length: with its
// first 8 bytes, they tell it from every other text.
inline uint64_t short_tail(uint32_t rest, std::size_t n) { return rest | uint64_t(n) << 32; }

// A text as a key: its length, and its first and last 8 bytes (zeros
// beyond a short text's end), which alone compare texts of up to 12 bytes.
struct Key {
    std::string_view text;
    uint64_t head = 0, tail = 0, hash = 0;

    Key() = default;

    explicit Key(const duckdb_string_t& s) : text(view_of(s))
    {
        const std::size_t n = text.size();
        uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
        if (n <= 12) {
            uint32_t rest = 0;
            short_words(s, n, head, rest);
            tail = rest;
            h = mix(mix(h, head), tail);
        } else {
            const char* p = text.data();
            std::memcpy(&head, p, 8);
            std::memcpy(&tail, p + n - 8, 8);
            h = mix(h, head);
            for (std::size_t i = 8; i + 8 < n; i += 8) {
                uint64_t w;
                std::memcpy(&w, p + i, 8);
                h = mix(h, w);
            }
            h = mix(h, tail);
        }
        h *= 0x94d049bb133111ebULL;
        hash = h ^ (h >> 29);
    }
    bool operator==(const Key& o) const
    {
        return text.size() == o.text.size() && head == o.head && tail == o.tail &&
               (text.size() <= 12 || std::memcmp(text.data(), o.text.data(), text.size()) == 0);
    }
};

} // namespace

struct KeyCodes::Impl {
    int64_t token = 0;

    // The texts coded so far. A table is never changed once published, so
    // threads read it without a lock; each new text publishes a copy.
    struct Table {
        static constexpr std::size_t kSlots = 512; // over twice kMaxCodes
        uint8_t slot[kSlots] = {};                 // the code + 1; 0 for none
        Key key[kMaxCodes];                        // its text held by the codes
        std::size_t size = 0;
        // While the codes are this few, a text of up to 12 bytes is looked
        // for among them all by its bytes, without hashing it or branching
        // on what it meets (rows of a few texts in no order).
        static constexpr std::size_t kFew = 16;
        uint64_t short_head[kFew]; // each code's key's head
        uint64_t short_rest[kFew]; // short_tail() of a short text; ~0 for a longer one

        // The code of the short text of `head` and short_tail() `rest`, -1
        // for none (for a table of at most kFew codes).
        int find_short(uint64_t head, uint64_t rest) const
        {
            uint32_t met = 0; // a bit for each code, set for the one that matches
            for (std::size_t i = 0; i < size; ++i)
                met |= uint32_t(((short_head[i] ^ head) | (short_rest[i] ^ rest)) == 0) << i;
            return met == 0 ? -1 : __builtin_ctz(met);
        }

        int find(const Key& k) const
        {
            for (std::size_t i = k.hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
                const uint8_t s = slot[i];
                if (s == 0)
                    return -1;
                if (key[s - 1].hash == k.hash && key[s - 1] == k)
                    return s - 1;
            }
        }
    };
    std::mutex mutex;                           // adding a text
    std::deque<std::string> texts;              // their bytes, which stay where they are
    std::vector<std::unique_ptr<Table>> tables; // every one published, read until the end
    std::atomic<const Table*> current{nullptr};

    // The code of `k`, a new one where it is new; -1 once every code is
    // taken. Throws std::bad_alloc.
    int add(const Key& k)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Table* now = current.load(std::memory_order_acquire);
        if (now) {
            const int c = now->find(k);
            if (c >= 0)
                return c;
        }
        const std::size_t n = now ? now->size : 0;
        if (n >= std::size_t(kMaxCodes))
            return -1;
        auto next = now ? std::make_unique<Table>(*now) : std::make_unique<Table>();
        texts.emplace_back(k.text);
        next->key[n] = k;
        next->key[n].text = texts.back();
        if (n < Table::kFew) {
            next->short_head[n] = k.head;
            next->short_rest[n] = k.text.size() <= 12 ? short_tail(uint32_t(k.tail), k.text.size()) : ~uint64_t(0);
        }
        std::size_t i = k.hash & (Table::kSlots - 1);
        while (next->slot[i] != 0)
            i = (i + 1) & (Table::kSlots - 1);
        next->slot[i] = uint8_t(n + 1);
        next->size = n + 1;
        current.store(next.get(), std::memory_order_release);
        tables.push_back(std::move(next));
        return int(n);
    }
};

namespace {

Registry<KeyCodes::Impl>& live_codes()
{
    static Registry<KeyCodes::Impl> codes;
    return codes;
}

// The codes a call names (its second argument), for a call of rows; none
// for one of no rows, and for codes no longer alive, which fail it.
std::shared_ptr<KeyCodes::Impl> codes_of(duckdb_function_info info, duckdb_data_chunk input)
{
    if (duckdb_data_chunk_get_size(input) == 0)
        return nullptr;
    const int64_t token = static_cast<const int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 1)))[0];
    std::shared_ptr<KeyCodes::Impl> codes = live_codes().find(token);
    if (!codes)
        duckdb_scalar_function_set_error(info, "No such key codes");
    return codes;
}

void key_code(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const std::shared_ptr<KeyCodes::Impl> codes = codes_of(info, input);
    if (!codes)
        return;
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector tv = duckdb_data_chunk_get_vector(input, 0);
    const auto* texts = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(tv));
    uint64_t* valid = duckdb_vector_get_validity(tv);
    auto* out = static_cast<uint8_t*>(duckdb_vector_get_data(output));
    uint64_t* out_valid = nullptr;
    const KeyCodes::Impl::Table* table = codes->current.load(std::memory_order_acquire);
    try {
        for (idx_t r = 0; r < n; ++r) {
            if (valid && !duckdb_validity_row_is_valid(valid, r)) {
                if (!out_valid) {
                    duckdb_vector_ensure_validity_writable(output);
                    out_valid = duckdb_vector_get_validity(output);
                }
                duckdb_validity_set_row_invalid(out_valid, r);
                out[r] = 0;
                continue;
            }
            const std::size_t length = texts[r].value.inlined.length;
            if (length <= 12 && table && table->size <= KeyCodes::Impl::Table::kFew) {
                uint64_t head;
                uint32_t rest;
                short_words(texts[r], length, head, rest);
                const int c = table->find_short(head, short_tail(rest, length));
                if (c >= 0) {
                    out[r] = uint8_t(c);
                    continue;
                }
            }
            const Key k(texts[r]);
            int c = table ? table->find(k) : -1;
            if (c < 0) {
                c = codes->add(k);
                if (c < 0) {
                    duckdb_scalar_function_set_error(info, TOO_MANY);
                    return;
                }
                table = codes->current.load(std::memory_order_acquire);
            }
            out[r] = uint8_t(c);
        }
    } catch (const std::exception&) {
        duckdb_scalar_function_set_error(info, "The group key's texts could not be coded: out of memory");
    }
}

void key_text(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const std::shared_ptr<KeyCodes::Impl> codes = codes_of(info, input);
    if (!codes)
        return;
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector cv = duckdb_data_chunk_get_vector(input, 0);
    const auto* code = static_cast<const uint8_t*>(duckdb_vector_get_data(cv));
    uint64_t* valid = duckdb_vector_get_validity(cv);
    const KeyCodes::Impl::Table* table = codes->current.load(std::memory_order_acquire);
    duckdb_vector_ensure_validity_writable(output);
    uint64_t* out_valid = duckdb_vector_get_validity(output);
    for (idx_t r = 0; r < n; ++r) {
        if ((valid && !duckdb_validity_row_is_valid(valid, r)) || !table || code[r] >= table->size) {
            duckdb_validity_set_row_invalid(out_valid, r);
            continue;
        }
        const std::string_view t = table->key[code[r]].text;
        duckdb_vector_assign_string_element_len(output, r, t.data(), t.size());
    }
}

} // namespace

void register_key_codes(duckdb_connection con)
{
    // (Both depend on the codes given so far, not on their arguments alone.)
    add_scalar_function(con, "lvx_key_code", {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_UTINYINT, key_code,
                        true);
    add_scalar_function(con, "lvx_key_text", {DUCKDB_TYPE_UTINYINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_VARCHAR, key_text,
                        true);
}

KeyCodes::KeyCodes() : _d(std::make_shared<Impl>()) { _d->token = live_codes().add(_d); }

KeyCodes::~KeyCodes() { live_codes().remove(_d->token); }

QString KeyCodes::code_sql(const QString& text) const
{
    return QStringLiteral("lvx_key_code(%1, %2)").arg(text).arg(_d->token);
}

QString KeyCodes::text_sql(const QString& code) const
{
    return QStringLiteral("lvx_key_text(%1, %2)").arg(code).arg(_d->token);
}

bool KeyCodes::is_too_many(const QString& message) { return message.contains(QLatin1String(TOO_MANY)); }

} // namespace lumivorexcore::duck
