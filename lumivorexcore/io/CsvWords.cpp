// The look over a whole CSV file for the words it may hold as whole fields
// and for one byte, at about the speed of the disk or its cache: in its own
// pass (words_in_file) or block by block in another (WordsLook).
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvScanParts.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lumivorexcore::csv {

using namespace parts;

// What a WordsLook looks for: the words that count (their bytes, and their
// places in the list asked for), the bytes between fields, and sixteen-byte
// masks of them.
struct WordSearch {
    explicit WordSearch(char delimiter, const QStringList& words);

    bool edge[256] = {};
    bool first_byte[256] = {};          // a word's first byte
    std::vector<QByteArray> bytes;      // the words looked for
    std::vector<int> place;             // of each in the list asked for
    std::vector<uint8_t> pair_group;    // by first and second byte: an index in groups
    std::vector<std::vector<std::size_t>> groups{1};
    int longest = 0;
    bool searchable = true;             // false: every word counts as held
#ifdef __SSE2__
    static constexpr int MASK_BYTES = 12;
    __m128i edges[4], firsts[MASK_BYTES], seconds[MASK_BYTES];
    int first_count = 0, second_count = 0; // of firsts and seconds, the bytes compared
    bool seconds_tell = true; // false: a word of one byte, after which any byte may follow
    bool simd = false;
#endif
};

WordSearch::WordSearch(char delim, const QStringList& words)
{
    edge[uchar(delim)] = edge[uchar('\n')] = edge[uchar('\r')] = edge[uchar('"')] = true;
    for (int i = 0; i < words.size() && searchable; ++i) {
        if (words[i].isEmpty())
            continue;
        QByteArray b = words[i].toLatin1();
        searchable = QString::fromLatin1(b) == words[i]
                     && std::none_of(b.begin(), b.end(), [&](char c) { return edge[uchar(c)] || uchar(c) >= 0x80; });
        longest = std::max(longest, int(b.size()));
        bytes.push_back(std::move(b));
        place.push_back(i);
    }
    // A field that may be a word starts with the first byte of one, then
    // its second (a word of one byte: an edge): the words of each such pair.
    pair_group.assign(65536, 0);
    const auto add = [&](unsigned a, unsigned b, std::size_t w) {
        uint8_t& g = pair_group[a | b << 8];
        if (g == 0 && groups.size() < 256) {
            g = uint8_t(groups.size());
            groups.emplace_back();
        }
        if (g == 0)
            searchable = false;
        else
            groups[g].push_back(w);
    };
    bool second_byte[256] = {};
    for (std::size_t w = 0; w < bytes.size() && searchable; ++w) {
        const QByteArray& b = bytes[w];
        first_byte[uchar(b[0])] = true;
        if (b.size() >= 2) {
            add(uchar(b[0]), uchar(b[1]), w);
            second_byte[uchar(b[1])] = true;
        } else {
            for (int e = 0; e < 256; ++e)
                if (edge[e])
                    add(uchar(b[0]), unsigned(e), w);
#ifdef __SSE2__
            seconds_tell = false;
#endif
        }
    }
#ifdef __SSE2__
    const char edge_bytes[4] = {delim, '\n', '\r', '"'};
    for (int k = 0; k < 4; ++k)
        edges[k] = _mm_set1_epi8(edge_bytes[k]);
    // Each list filled up with its first byte.
    const auto fill = [](__m128i* out, const bool* set) {
        int n = 0;
        for (int b = 0; b < 256; ++b)
            if (set[b] && n++ < MASK_BYTES)
                out[n - 1] = _mm_set1_epi8(char(b));
        for (int k = n; k < MASK_BYTES && n > 0; ++k)
            out[k] = out[0];
        return n;
    };
    first_count = fill(firsts, first_byte);
    second_count = fill(seconds, second_byte);
    simd = !bytes.empty() && first_count <= MASK_BYTES && (second_count <= MASK_BYTES || !seconds_tell);
#endif
}

WordsLook::WordsLook(QChar delimiter, const QStringList& words, char byte)
    : _words(int(words.size())), _byte(byte)
{
    const char delim = delimiter.unicode() < 0x80 ? char(delimiter.unicode()) : 0;
    const bool look_for_words = delim != 0 && delim != '\n' && delim != '\r' && delim != '"';
    _delim = look_for_words ? delim : ',';
    _search = std::make_shared<const WordSearch>(_delim, words);
    _searching = look_for_words && _search->searchable;
}

WordsLook::Found WordsLook::found() const
{
    Found none;
    none.words.assign(_search->bytes.size(), 0);
    return none;
}

int64_t WordsLook::margin() const { return _search->longest + 2; }

void WordsLook::look(Found& found, const unsigned char* u, int64_t first, int64_t got, int64_t at, int64_t block,
                     int64_t size) const
{
    if (got <= at - first)
        return;
    found.holds_byte =
        found.holds_byte || std::memchr(u + (at - first), _byte, std::size_t(std::min(block, got - (at - first))));
    if (!_searching)
        return;
    const WordSearch& search = *_search;
    const std::vector<QByteArray>& bytes = search.bytes;
    const int64_t end = got; // bytes past it are past the file's (looked-at) end
    // Whether the field starting at u[k] (k < end) is the word `w`: its
    // bytes, then an edge or the end.
    const auto is_word = [&](int64_t k, std::size_t w) {
        const int64_t n = bytes[w].size();
        return k + n <= end && std::memcmp(u + k, bytes[w].constData(), std::size_t(n)) == 0
               && (k + n == end ? first + end >= size : search.edge[u[k + n]]);
    };
    const auto take_field = [&](int64_t k) {
        if (k >= end || !search.first_byte[u[k]])
            return;
        const unsigned next = k + 1 < end ? u[k + 1] : unsigned(uchar(_delim));
        for (std::size_t w : search.groups[search.pair_group[u[k] | next << 8]])
            found.words[w] = found.words[w] || is_word(k, w);
    };
    if (first == 0) // the file's first field, after a byte-order mark
        take_field(got >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF ? 3 : 0);
    // Each edge before a field that starts in the block.
    const int64_t stop = at + block - first - 1;
    const int64_t last = std::min(stop, end - 1); // u[i + 1] is read
    int64_t i = 0;
#ifdef __SSE2__
    if (search.simd) {
        // Sixteen bytes at a time: a mask of the edges followed by a word's
        // first byte, then its second.
        const WordSearch& m = search;
        for (; i + 18 <= end && i + 16 <= last; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 1));
            const __m128i e = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, m.edges[0]), _mm_cmpeq_epi8(a, m.edges[1])),
                                           _mm_or_si128(_mm_cmpeq_epi8(a, m.edges[2]), _mm_cmpeq_epi8(a, m.edges[3])));
            __m128i fb = _mm_cmpeq_epi8(b, m.firsts[0]);
            for (int k = 1; k < m.first_count; ++k)
                fb = _mm_or_si128(fb, _mm_cmpeq_epi8(b, m.firsts[k]));
            unsigned hits = unsigned(_mm_movemask_epi8(_mm_and_si128(e, fb)));
            if (__builtin_expect(hits != 0, 0) && m.seconds_tell) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 2));
                __m128i sb = _mm_cmpeq_epi8(c, m.seconds[0]);
                for (int k = 1; k < m.second_count; ++k)
                    sb = _mm_or_si128(sb, _mm_cmpeq_epi8(c, m.seconds[k]));
                hits &= unsigned(_mm_movemask_epi8(sb));
            }
            for (; hits; hits &= hits - 1)
                take_field(i + __builtin_ctz(hits) + 1);
        }
    }
#endif
    for (; i < last; ++i)
        if (search.edge[u[i]] && search.first_byte[u[i + 1]])
            take_field(i + 1);
}

WordsInFile WordsLook::result(const std::vector<Found>& parts) const
{
    WordsInFile out;
    out.words.assign(std::size_t(_words), 1);
    if (_searching)
        for (int i : _search->place)
            out.words[std::size_t(i)] = 0;
    for (const Found& part : parts) {
        out.holds_byte = out.holds_byte || part.holds_byte;
        for (std::size_t w = 0; w < part.words.size(); ++w)
            if (part.words[w])
                out.words[std::size_t(_search->place[w])] = 1;
    }
    return out;
}

WordsInFile words_in_file(const QString& path, QChar delimiter, const QStringList& words, char byte,
                          int64_t max_bytes)
{
    const WordsLook search(delimiter, words, byte);
    QFile f(path);
    open_to_read(f);
    const int fd = f.handle();
    const int64_t size = max_bytes < 0 ? f.size() : std::min<int64_t>(f.size(), max_bytes);
    std::mutex found_lock;
    std::vector<WordsLook::Found> parts;
    const auto look = [&](int64_t from, int64_t to) {
        WordsLook::Found found = search.found();
        // Each block is read with the byte before it and the bytes a field
        // starting in it may take after it.
        const int64_t margin = search.margin();
        std::vector<char> buf(std::size_t(std::min(LOOK_BLOCK, std::max<int64_t>(to - from, 1)) + 1 + margin));
        for (int64_t at = from; at < to;) {
            const int64_t block = std::min(to - at, LOOK_BLOCK);
            const int64_t first = at == 0 ? 0 : at - 1; // the byte before the block, an edge or not
            const int64_t got = read_at(fd, path, buf.data(), std::min(size, at + block + margin) - first, first);
            if (got <= at - first)
                break;
            search.look(found, reinterpret_cast<const unsigned char*>(buf.data()), first, got, at, block, size);
            at += block;
        }
        const std::lock_guard<std::mutex> hold(found_lock);
        parts.push_back(std::move(found));
    };
    look_in_parts(f, max_bytes, look);
    return search.result(parts);
}

} // namespace lumivorexcore::csv
