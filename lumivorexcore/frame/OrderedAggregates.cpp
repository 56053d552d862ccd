// The aggregates that read a group's values in row order (OrderedAggregates.h).
#include "lumivorexcore/frame/OrderedAggregates.h"

#include "lumivorexcore/frame/DuckDbPrivate.h"
#include "lumivorexcore/util/LargePages.h"
#include "lumivorexcore/util/Parallel.h"

#include <duckdb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <new>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumivorexcore::duck {

template <typename T>
T numpy_pairwise_sum(const T* a, int64_t n)
{
    // numpy's pairwise_sum: eight accumulators over blocks of up to 128
    // values, halves (at a multiple of 8) above.
    if (n < 8) {
        T res = 0;
        for (int64_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_pairwise_sum(a, n2) + numpy_pairwise_sum(a + n2, n - n2);
}

template float numpy_pairwise_sum<float>(const float*, int64_t);
template double numpy_pairwise_sum<double>(const double*, int64_t);

namespace {

// One step of pandas' compensated (Kahan) summation: `v` added to `sum`.
template <typename T>
inline void kahan_add(T& sum, T& compensation, T v)
{
    const T y = v - compensation;
    const T t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
}

} // namespace

// The groups one range of places met, found by number: an open-addressed
// table of the numbers (never 0) and their indexes in the range's list,
// emptied for the next range by the list itself, so that no range
// allocates.
class GroupIndex {
public:
    // (A range's groups are numbered in 16 bits: at most half the slots.)
    static constexpr std::size_t kSlots = std::size_t(1) << 16;

    // The index of `group`, else `none` (once some are added).
    std::size_t find(uint64_t group, std::size_t none) const
    {
        for (std::size_t i = slot_of(group);; i = (i + 1) & (kSlots - 1)) {
            if (_group[i] == group)
                return _index[i];
            if (_group[i] == 0)
                return none;
        }
    }
    // Adds the groups of `list` from the first not yet added.
    void add_from(const std::vector<uint64_t>& list)
    {
        if (_group.empty()) {
            _group.assign(kSlots, 0);
            _index.assign(kSlots, 0);
        }
        for (; _added < list.size(); ++_added) {
            std::size_t i = slot_of(list[_added]);
            while (_group[i] != 0)
                i = (i + 1) & (kSlots - 1);
            _group[i] = list[_added];
            _index[i] = uint16_t(_added);
        }
    }
    // Empties the table of the groups of `list`, those it holds.
    void clear(const std::vector<uint64_t>& list)
    {
        for (std::size_t k = 0; k < _added; ++k) {
            std::size_t i = slot_of(list[k]);
            while (_group[i] != list[k])
                i = (i + 1) & (kSlots - 1);
            _group[i] = 0;
        }
        _added = 0;
    }

private:
    static std::size_t slot_of(uint64_t group) { return std::size_t((group * 0x9e3779b97f4a7c15ULL) >> 48); }

    std::vector<uint64_t> _group;
    std::vector<uint16_t> _index;
    std::size_t _added = 0;
};

struct PositionSlots::Impl {
    // A row's place: a statement of more states than 32 bits number cannot
    // follow its groups (PositionSlots::is_unsettled).
#pragma pack(push, 4)
    struct Slot {
        uint32_t state; // the tag of the state that met the row's value (from 1); 0 for no value
        double value;   // (a float exactly)
    };
#pragma pack(pop)
    static constexpr uint64_t kMaxTag = UINT32_MAX;
    // Five places to a 64-byte line, so that no place spans two lines (a
    // place read at random reads one line): 12.8 bytes a row.
    static constexpr std::size_t kPlacesPerLine = 5;
    struct Line {
        Slot slot[kPlacesPerLine];
        uint32_t unused;
    };
    static_assert(sizeof(Line) == 64, "a line of places is a cache line");
    struct Sum {
        double sum = 0, compensation = 0; // float arithmetic for FLOAT values
        int64_t count = 0;
    };
    // Places read as one range; threads take the ranges in turn. (A range's
    // groups are numbered in 16 bits.)
    static constexpr std::size_t kRangePlaces = std::size_t(1) << 15;
    // Groups a range looks up in the list of those it met.
    static constexpr std::size_t kFewGroups = 16;
    // Groups numbered in a table of each range's own (2 bytes a group, for
    // each thread that lays out ranges).
    static constexpr uint64_t kDenseGroups = uint64_t(1) << 15;
    static constexpr uint16_t kNoLocal = UINT16_MAX;

    int64_t token = 0;
    std::size_t rows = 0;
    Pages<Line> at;      // taken as written
    Slot& place(std::size_t p) const { return at[p / kPlacesPerLine].slot[p % kPlacesPerLine]; }
    PageMapping at_mapped; // `at`'s pages mapped in while the statement starts
    // Frees the places once their mapping is done, unmapped aside.
    void free_places()
    {
        at_mapped.wait();
        free_aside(std::move(at));
    }
    // The places in the order they are read, when not ascending (from
    // `pending` while it is read).
    std::shared_ptr<int64_t[]> order;
    std::shared_ptr<PendingOrder> pending;
    std::size_t order_rows = 0;
    std::once_flag added;
    std::unordered_map<uint64_t, Sum> sums; // by group number, once added
    std::atomic<bool> unsettled{false};     // sums that cannot follow their groups
    std::atomic<bool> failed{false};        // the sums could not be added

    // The states the updates made, each tagged (1, 2, ...), and the group
    // each one's values go to: its final state's number (1, 2, ...), given
    // as the groups are finished. Every update is done before the first
    // group is finished, and every group before the first sum is asked for.
    std::atomic<uint64_t> tags{0}; // given out to the threads in blocks
    static constexpr uint64_t kTagBlock = 1024;
    std::once_flag mapping;
    std::unique_ptr<uint64_t[]> group_of_tag; // tags + 1 of them, once the first group is finished
    std::atomic<uint64_t> group_count{0};

    // A new tag for a state this thread makes.
    uint64_t new_tag()
    {
        thread_local struct {
            int64_t token = 0;
            uint64_t next = 0, end = 0;
        } block;
        if (block.token != token || block.next == block.end) {
            block.token = token;
            block.next = tags.fetch_add(kTagBlock) + 1;
            block.end = block.next + kTagBlock;
        }
        return block.next++;
    }

    // The states combined into one, as a chain of their tags: the tag after
    // each (0 after the last), in blocks made as tags reach them. Written
    // where two chains are joined, read once every group is finished.
    static constexpr std::size_t kChainBlock = std::size_t(1) << 16;
    static constexpr std::size_t kChainBlocks = std::size_t((kMaxTag >> 16) + 1);
    std::unique_ptr<std::atomic<uint32_t*>[]> chain{new std::atomic<uint32_t*>[kChainBlocks]()};
    // Throws std::bad_alloc.
    void set_next(uint64_t tag, uint64_t next)
    {
        std::atomic<uint32_t*>& b = chain[tag / kChainBlock];
        uint32_t* block = b.load(std::memory_order_acquire);
        if (!block) {
            auto made = std::make_unique<uint32_t[]>(kChainBlock);
            if (b.compare_exchange_strong(block, made.get(), std::memory_order_acq_rel))
                block = made.release();
        }
        block[tag % kChainBlock] = uint32_t(next);
    }
    uint64_t next_of(uint64_t tag) const
    {
        const uint32_t* block = chain[tag / kChainBlock].load(std::memory_order_acquire);
        return block ? block[tag % kChainBlock] : 0;
    }
    ~Impl()
    {
        if (pending)
            pending->detach(); // (a statement that failed before the sums)
        for (std::size_t i = 0; i < kChainBlocks; ++i)
            delete[] chain[i].load();
    }

    std::unique_ptr<int64_t[]> values_of_group; // as many: the values each group's states met

    // The group number of a final state whose own tag and those of the
    // states combined into it are `tags_of`, which met `values` values;
    // throws std::bad_alloc.
    uint64_t settle(const std::vector<uint64_t>& tags_of, int64_t values)
    {
        std::call_once(mapping, [this]() {
            group_of_tag.reset(new uint64_t[tags.load() + 1]());
            values_of_group.reset(new int64_t[tags.load() + 1]());
        });
        const uint64_t group = ++group_count;
        const uint64_t last = tags.load();
        if (group > last)
            unsettled = true; // (more groups than states: none to number it by)
        else
            values_of_group[group] = values;
        for (uint64_t t : tags_of)
            if (t >= 1 && t <= last)
                group_of_tag[t] = group;
        return group;
    }

    // The groups met in one range of the places read: their numbers, and
    // where each one's values start among the range's, laid out by group.
    struct Range {
        std::size_t begin = 0, end = 0;
        std::vector<uint64_t> groups;
        std::vector<std::size_t> first; // one more than the groups: the end of the last
    };
    // A group's values in one range.
    struct Segment {
        std::size_t begin, end;
    };

    // Adds `values[begin, end)` to `s` in order, in T's arithmetic.
    template <typename T>
    static void add_run(Sum& s, const T* values, std::size_t begin, std::size_t end)
    {
        T sum = T(s.sum), compensation = T(s.compensation);
        for (std::size_t i = begin; i < end; ++i)
            kahan_add(sum, compensation, values[i]);
        s.sum = double(sum);
        s.compensation = double(compensation);
        s.count += int64_t(end - begin);
    }

    // While the groups are at most this many, their sums follow the read
    // of the places range after range.
    static constexpr std::size_t kFollowedGroups = 32;

    // Adds the values in position order into their groups' sums, each a
    // compensated sum in T (once, when every update is done). The places
    // are read in ranges on several threads, each range's values laid out
    // by group in place. Each group is summed on one thread, range after
    // range: as the ranges are laid out where the groups are few, else once
    // every range is.
    template <typename T>
    void add_in_order()
    {
        std::call_once(added, [this]() {
            // (A value whose state has no group fails the sums as it is read.)
            if (!group_of_tag) {
                unsettled = true;
                free_places();
                return;
            }
            const uint64_t tag_count = tags.load();
            if (pending)
                order = std::exchange(pending, nullptr)->take();
            const int64_t* places = order.get();
            const std::size_t n = order ? order_rows : rows;
            const std::size_t range_count = std::max<std::size_t>(1, (n + kRangePlaces - 1) / kRangePlaces);
            const std::size_t width =
                std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), range_count));
            // The values read, each range's where its places were: over
            // the order when no one else reads it and a value takes a
            // place's bytes (a float written at a place's index would
            // land on the places of a range before it, perhaps still
            // being read).
            Pages<T> own;
            T* const met = order && order.use_count() == 1 && sizeof(T) == sizeof(int64_t)
                               ? reinterpret_cast<T*>(order.get())
                               : (own = Pages<T>(n)).get();
            std::vector<Range> ranges(range_count);
            std::atomic<std::size_t> next_range{0};
            // The followed groups' sums, and the ranges laid out so far.
            std::vector<uint64_t> followed;
            if (group_count.load() <= kFollowedGroups)
                for (uint64_t g = 1; g <= group_count.load(); ++g)
                    followed.push_back(g);
            const std::size_t followers = std::min(followed.size(), width);
            std::vector<Sum> followed_sums(followed.size());
            std::vector<char> laid_out(range_count, 0); // under laid_out_lock
            std::mutex laid_out_lock;
            std::condition_variable range_done;
            bool stopped = false; // a range could not be laid out
            auto lay_out = [&]() {
                std::unique_ptr<T[]> values(new T[kRangePlaces]);
                std::unique_ptr<uint16_t[]> group_of(new uint16_t[kRangePlaces]);
                GroupIndex index;
                // Each group's index in the range's list, by its number,
                // where the groups are few enough for a table of them.
                const bool dense = group_count.load() < kDenseGroups;
                std::vector<uint16_t> local_of(dense ? std::size_t(group_count.load()) + 1 : 0, kNoLocal);
                std::vector<std::size_t> count;
                for (std::size_t r = next_range++; r < range_count; r = next_range++) {
                    Range& range = ranges[r];
                    range.begin = std::min(n, r * kRangePlaces);
                    range.end = std::min(n, (r + 1) * kRangePlaces);
                    count.clear();
                    std::size_t m = 0;
                    uint64_t last = 0;
                    uint16_t last_index = 0;
                    for (std::size_t k = range.begin; k < range.end; ++k) {
                        if (places && k + 16 < range.end && std::size_t(places[k + 16]) < rows)
                            __builtin_prefetch(&place(std::size_t(places[k + 16])));
                        const std::size_t p = places ? std::size_t(places[k]) : k;
                        const Slot slot = p < rows ? place(p) : Slot{0, 0};
                        if (slot.state == 0)
                            continue;
                        const uint64_t group = slot.state <= tag_count ? group_of_tag[slot.state] : 0;
                        if (group == 0) {
                            // (A state no group took: the sums fail.)
                            unsettled = true;
                            continue;
                        }
                        if (dense) {
                            // (Rows of a few groups come in no order: no
                            // branch on which group a row's is.)
                            last_index = local_of[group];
                            if (last_index == kNoLocal) {
                                last_index = uint16_t(range.groups.size());
                                local_of[group] = last_index;
                                range.groups.push_back(group);
                                count.push_back(0);
                            }
                        } else if (group != last) {
                            last = group;
                            std::size_t found = range.groups.size();
                            if (range.groups.size() <= kFewGroups) {
                                for (std::size_t i = 0; i < range.groups.size(); ++i)
                                    if (range.groups[i] == last)
                                        found = i;
                            } else {
                                found = index.find(last, found);
                            }
                            if (found == range.groups.size()) {
                                range.groups.push_back(last);
                                count.push_back(0);
                                if (range.groups.size() > kFewGroups)
                                    index.add_from(range.groups);
                            }
                            last_index = uint16_t(found);
                        }
                        values[m] = T(slot.value);
                        group_of[m] = last_index;
                        ++count[last_index];
                        ++m;
                    }
                    range.first.resize(count.size() + 1);
                    range.first[0] = range.begin;
                    for (std::size_t i = 0; i < count.size(); ++i)
                        range.first[i + 1] = range.first[i] + count[i];
                    std::copy(range.first.begin(), range.first.end() - 1, count.begin());
                    for (std::size_t i = 0; i < m; ++i)
                        met[count[group_of[i]]++] = values[i];
                    if (dense)
                        for (uint64_t g : range.groups)
                            local_of[g] = kNoLocal;
                    else
                        index.clear(range.groups);
                    if (followers > 0) {
                        std::lock_guard<std::mutex> lock(laid_out_lock);
                        laid_out[r] = 1;
                        range_done.notify_all();
                    }
                }
            };
            // Follower f sums the followed groups f, f + followers, ...
            auto follow = [&](std::size_t f) {
                for (std::size_t r = 0; r < range_count; ++r) {
                    {
                        std::unique_lock<std::mutex> lock(laid_out_lock);
                        range_done.wait(lock, [&] { return laid_out[r] || stopped; });
                        if (!laid_out[r])
                            return;
                    }
                    const Range& range = ranges[r];
                    for (std::size_t g = f; g < followed.size(); g += followers) {
                        const auto it = std::find(range.groups.begin(), range.groups.end(), followed[g]);
                        if (it == range.groups.end())
                            continue;
                        const std::size_t i = std::size_t(it - range.groups.begin());
                        add_run(followed_sums[g], met, range.first[i], range.first[i + 1]);
                    }
                }
            };
            // (Each thread takes the next range when done with one: a thread
            // slowed down holds up no other. The followers mostly wait for
            // ranges: as many threads as cores lay them out beside them.)
            run_parts(int(followers + width), [&](int k) {
                if (std::size_t(k) < followers) {
                    follow(std::size_t(k));
                    return;
                }
                try {
                    lay_out();
                } catch (...) {
                    std::lock_guard<std::mutex> lock(laid_out_lock);
                    stopped = true;
                    range_done.notify_all();
                    throw;
                }
            });
            free_places();
            if (followers > 0) {
                // (A group of values in no range keeps no sum.)
                for (std::size_t g = 0; g < followed.size(); ++g)
                    if (followed_sums[g].count > 0)
                        sums[followed[g]] = followed_sums[g];
                free_aside(std::move(order));
                free_aside(std::move(own));
                return;
            }
            // Each group's segments, range after range. (Groups are numbered
            // 1 to group_count, each listed by the ranges it met.)
            constexpr uint32_t kNone = UINT32_MAX;
            std::vector<uint32_t> group_index(std::size_t(group_count.load()) + 1, kNone);
            std::vector<uint64_t> numbers;
            std::vector<std::size_t> segment_first;
            for (const Range& range : ranges)
                for (uint64_t h : range.groups) {
                    uint32_t& index_of = group_index[h];
                    if (index_of == kNone) {
                        index_of = uint32_t(numbers.size());
                        numbers.push_back(h);
                        segment_first.push_back(0);
                    }
                    ++segment_first[index_of];
                }
            std::size_t total = 0;
            for (std::size_t& f : segment_first)
                total += std::exchange(f, total);
            segment_first.push_back(total);
            std::vector<Segment> segments(total);
            {
                std::vector<std::size_t> fill(segment_first.begin(), segment_first.end() - 1);
                for (const Range& range : ranges)
                    for (std::size_t i = 0; i < range.groups.size(); ++i)
                        segments[fill[group_index[range.groups[i]]]++] = {range.first[i], range.first[i + 1]};
            }
            std::vector<Sum> done(numbers.size());
            std::atomic<std::size_t> next{0};
            run_parts(int(std::min(width, std::max<std::size_t>(numbers.size(), 1))), [&](int) {
                for (std::size_t g = next++; g < numbers.size(); g = next++)
                    for (std::size_t j = segment_first[g]; j < segment_first[g + 1]; ++j)
                        add_run(done[g], met, segments[j].begin, segments[j].end);
            });
            for (std::size_t g = 0; g < numbers.size(); ++g)
                sums[numbers[g]] = done[g];
            free_aside(std::move(order));
            free_aside(std::move(own));
        });
    }
};

namespace {

// numpy reduces a column in blocks of its buffer size, each summed
// pairwise and added to the total in order.
constexpr int64_t kNumpyBlock = 8192;
// Values met in ascending positions form a run within one block of this
// many positions (the engine's vectors: a scan's chunk lies in one), so
// that the runs of different threads never interleave.
constexpr int64_t kRunBlock = 2048;
// Groups of at least this many values are finished in parallel.
constexpr std::size_t kLargeGroup = 1 << 16;

// What one state has met: runs of values in ascending positions, and (for
// numpy's sum) the totals of whole blocks met in order.
template <typename T>
struct Met {
    std::vector<int64_t> pos;
    std::vector<T> val;
    std::vector<std::size_t> runs; // where each run starts in pos/val
    // numpy's sum: the block being met position after position.
    std::vector<T> block;
    int64_t block_start = -1;
    std::vector<std::pair<int64_t, T>> block_sums; // (block, its pairwise sum)
    std::vector<std::unique_ptr<Met>> merged;      // states combined into this one
    bool ascending = true;                         // pos only grows

    bool unordered = false; // too many runs to follow: sorted at the end

    void add(int64_t p, T v)
    {
        ascending = ascending && (pos.empty() || p > pos.back());
        if (!unordered && (pos.empty() || p <= pos.back() || p / kRunBlock != pos.back() / kRunBlock)) {
            runs.push_back(pos.size());
            unordered = runs.size() > 64 && runs.size() * 16 > pos.size();
        }
        pos.push_back(p);
        val.push_back(v);
    }
    void add_numpy(int64_t p, T v)
    {
        if (block_start >= 0 && p == block_start + int64_t(block.size())) {
            block.push_back(v);
            if (int64_t(block.size()) == kNumpyBlock) {
                block_sums.emplace_back(block_start / kNumpyBlock, numpy_pairwise_sum(block.data(), kNumpyBlock));
                block.clear();
                block_start = -1;
            }
            return;
        }
        if (p % kNumpyBlock == 0) {
            release_block();
            block_start = p;
            block.push_back(v);
            return;
        }
        add(p, v);
    }
    // The block being met, unfinished, as single values.
    void release_block()
    {
        for (std::size_t i = 0; i < block.size(); ++i)
            add(block_start + int64_t(i), block[i]);
        block.clear();
        block_start = -1;
    }
};

template <typename T>
struct Run {
    int64_t first, last;
    const Met<T>* met;
    std::size_t begin, end;
};

template <typename T>
std::size_t values_met(const Met<T>& m)
{
    std::size_t n = m.pos.size() + m.block.size() + m.block_sums.size() * std::size_t(kNumpyBlock);
    for (const auto& sub : m.merged)
        n += values_met(*sub);
    return n;
}

// Readies every state combined into `m` (its unfinished numpy block as
// single values): whether all of them still follow their runs.
template <typename T>
bool ready(Met<T>& m)
{
    m.release_block();
    bool ordered = !m.unordered;
    for (auto& sub : m.merged)
        ordered = ready(*sub) && ordered;
    return ordered;
}

template <typename T>
void collect_parts(const Met<T>& m, std::vector<const Met<T>*>* parts)
{
    parts->push_back(&m);
    for (const auto& sub : m.merged)
        collect_parts(*sub, parts);
}

// Every value met, sorted by position: a radix sort of 11 bits a pass, the
// first reading the states' own arrays.
template <typename T>
std::vector<std::pair<int64_t, T>> sorted_pairs(const Met<T>& m)
{
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    constexpr int64_t kMask = int64_t(kBuckets - 1);
    std::vector<const Met<T>*> parts;
    collect_parts(m, &parts);
    std::size_t n = 0;
    int64_t highest = 0;
    for (const Met<T>* p : parts) {
        n += p->pos.size();
        for (int64_t x : p->pos)
            highest = std::max(highest, x);
    }
    std::vector<std::pair<int64_t, T>> items(n), other;
    auto histogram = [&](int shift, auto&& each) {
        std::vector<std::size_t> start(kBuckets + 1, 0);
        each([&](int64_t x) { ++start[std::size_t((x >> shift) & kMask) + 1]; });
        for (std::size_t b = 1; b <= kBuckets; ++b)
            start[b] += start[b - 1];
        return start;
    };
    {
        std::vector<std::size_t> start = histogram(0, [&](auto&& f) {
            for (const Met<T>* p : parts)
                for (int64_t x : p->pos)
                    f(x);
        });
        for (const Met<T>* p : parts)
            for (std::size_t i = 0; i < p->pos.size(); ++i)
                items[start[std::size_t(p->pos[i] & kMask)]++] = {p->pos[i], p->val[i]};
    }
    for (int shift = kBits; (highest >> shift) > 0; shift += kBits) {
        std::vector<std::size_t> start = histogram(shift, [&](auto&& f) {
            for (const auto& it : items)
                f(it.first);
        });
        other.resize(n);
        for (const auto& it : items)
            other[start[std::size_t((it.first >> shift) & kMask)]++] = it;
        items.swap(other);
    }
    return items;
}

template <typename T>
void collect_block_sums(const Met<T>& m, std::vector<std::pair<int64_t, T>>* block_sums)
{
    block_sums->insert(block_sums->end(), m.block_sums.begin(), m.block_sums.end());
    for (const auto& sub : m.merged)
        collect_block_sums(*sub, block_sums);
}

template <typename T>
void collect_runs(const Met<T>& m, std::vector<Run<T>>* runs)
{
    for (std::size_t r = 0; r < m.runs.size(); ++r) {
        const std::size_t b = m.runs[r], e = r + 1 < m.runs.size() ? m.runs[r + 1] : m.pos.size();
        runs->push_back({m.pos[b], m.pos[e - 1], &m, b, e});
    }
    for (const auto& sub : m.merged)
        collect_runs(*sub, runs);
}

// Calls f(pos, value) for every value met, in ascending positions; the
// sums of whole numpy blocks go to `block_sums`.
template <typename T, typename F>
void in_order(Met<T>& m, std::vector<std::pair<int64_t, T>>* block_sums, F f)
{
    bool apart = ready(m);
    collect_block_sums(m, block_sums);
    std::vector<const Met<T>*> parts;
    collect_parts(m, &parts);
    if (std::all_of(parts.begin(), parts.end(), [](const Met<T>* p) { return p->ascending; })) {
        // Each state's values in order: merged.
        using Head = std::pair<int64_t, std::size_t>; // position, part
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
        std::vector<std::size_t> next(parts.size(), 0);
        for (std::size_t k = 0; k < parts.size(); ++k)
            if (!parts[k]->pos.empty())
                heads.emplace(parts[k]->pos[0], k);
        while (!heads.empty()) {
            const std::size_t k = heads.top().second;
            heads.pop();
            const Met<T>& part = *parts[k];
            // The part's values up to the next part's first go at once.
            const int64_t limit = heads.empty() ? INT64_MAX : heads.top().first;
            std::size_t& i = next[k];
            for (; i < part.pos.size() && part.pos[i] < limit; ++i)
                f(part.pos[i], part.val[i]);
            if (i < part.pos.size())
                heads.emplace(part.pos[i], k);
        }
        return;
    }
    if (apart) {
        std::vector<Run<T>> runs;
        collect_runs(m, &runs);
        std::sort(runs.begin(), runs.end(), [](const Run<T>& a, const Run<T>& b) { return a.first < b.first; });
        for (std::size_t r = 1; r < runs.size() && apart; ++r)
            apart = runs[r - 1].last < runs[r].first;
        if (apart) {
            for (const Run<T>& r : runs)
                for (std::size_t i = r.begin; i < r.end; ++i)
                    f(r.met->pos[i], r.met->val[i]);
            return;
        }
    }
    // Values met in no order, or runs that interleave: every value sorted
    // by its position.
    for (const auto& [p, v] : sorted_pairs(m))
        f(p, v);
}

// Calls f(value) for every value met, in ascending positions, where no
// whole numpy block was met (every aggregate but numpy's sum).
template <typename T, typename F>
void each_in_order(Met<T>& m, F f)
{
    std::vector<std::pair<int64_t, T>> no_blocks;
    in_order(m, &no_blocks, [&](int64_t, T v) { f(v); });
}

// pandas' compensated sum (groupby's group_sum and group_mean).
template <typename T>
bool kahan_sum(Met<T>& m, T* out)
{
    T sum = 0, compensation = 0;
    bool any = false;
    each_in_order(m, [&](T v) {
        any = true;
        kahan_add(sum, compensation, v);
    });
    *out = sum;
    return any;
}

// pandas' kth_smallest_c: its quickselect, which moves the values it
// passes over.
double kth_smallest(double* a, int64_t k, int64_t n)
{
    int64_t left = 0, m = n - 1;
    while (left < m) {
        const double x = a[k];
        int64_t i = left, j = m;
        while (true) {
            while (a[i] < x)
                ++i;
            while (x < a[j])
                --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
            if (i > j)
                break;
        }
        if (j < k)
            left = i;
        if (k < i)
            m = j;
    }
    return a[k];
}

// pandas' median_linear over the group's values in row order.
bool group_median(Met<double>& m, double* out)
{
    std::vector<double> v;
    each_in_order(m, [&](double x) { v.push_back(x); });
    const int64_t n = int64_t(v.size());
    if (n == 0)
        return false;
    if (n % 2) {
        *out = kth_smallest(v.data(), n / 2, n);
    } else {
        const double upper = kth_smallest(v.data(), n / 2, n);
        const double lower = kth_smallest(v.data(), n / 2 - 1, n);
        *out = (upper + lower) / 2;
    }
    return true;
}

// numpy's x.sum() of the values at positions 0, 1, ...
template <typename T>
bool numpy_sum(Met<T>& m, T* out)
{
    std::vector<std::pair<int64_t, T>> sums;
    std::vector<T> block;
    int64_t current = -1;
    bool any = false;
    auto close = [&]() {
        if (current >= 0)
            sums.emplace_back(current, numpy_pairwise_sum(block.data(), int64_t(block.size())));
        block.clear();
    };
    std::vector<std::pair<int64_t, T>> whole;
    in_order(m, &whole, [&](int64_t p, T v) {
        any = true;
        if (p / kNumpyBlock != current) {
            close();
            current = p / kNumpyBlock;
        }
        block.push_back(v);
    });
    close();
    any = any || !whole.empty();
    sums.insert(sums.end(), whole.begin(), whole.end());
    std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    T total = 0;
    for (const auto& s : sums)
        total += s.second;
    *out = total;
    return any;
}

// pandas' group_prod: the values multiplied in order, in T's arithmetic.
template <typename T>
bool ordered_product(Met<T>& m, T* out)
{
    T product = 1;
    bool any = false;
    each_in_order(m, [&](T v) {
        any = true;
        product *= v;
    });
    *out = product;
    return any;
}

// pandas' group_var: Welford's updates over the values in order, in T's
// arithmetic; the sample variance (ddof 1), none below two values.
template <typename T>
bool welford_variance(Met<T>& m, T* out)
{
    T mean = 0, squares = 0;
    int64_t n = 0;
    each_in_order(m, [&](T v) {
        ++n;
        const T before = mean;
        mean += (v - before) / T(n);
        squares += (v - mean) * (v - before);
    });
    if (n <= 1)
        return false;
    *out = squares / (T(n) - T(1));
    return true;
}

// numpy's sum of an array of n values (arr.sum(dtype=S)): blocks of its
// buffer size, each converted to S and summed pairwise, added in order.
template <typename S, typename T>
S numpy_array_sum(const T* a, std::size_t n)
{
    S total = 0;
    std::vector<S> block;
    for (std::size_t start = 0; start < n; start += std::size_t(kNumpyBlock)) {
        const std::size_t len = std::min(n - start, std::size_t(kNumpyBlock));
        if constexpr (std::is_same_v<S, T>) {
            total += numpy_pairwise_sum(a + start, int64_t(len));
        } else {
            block.assign(a + start, a + start + len);
            total += numpy_pairwise_sum(block.data(), int64_t(len));
        }
    }
    return total;
}

// The group's values in row order, a missing one (NaN) as 0 and marked,
// and the count of those present (in T, as numpy counts).
template <typename T>
struct GroupValues {
    std::vector<T> v;
    std::vector<char> missing;
    T count = 0;
};
template <typename T>
GroupValues<T> values_with_missing(Met<T>& m)
{
    GroupValues<T> g;
    std::size_t absent = 0;
    each_in_order(m, [&](T x) {
        const bool none = std::isnan(x);
        absent += none;
        g.v.push_back(none ? T(0) : x);
        g.missing.push_back(char(none));
    });
    g.count = T(g.v.size() - absent);
    return g;
}

// pandas' nanskew of the group's values in row order, missing ones NaN:
// numpy sums of the values (as doubles), of the squared and cubed
// deviations from their mean (in T's arithmetic, the mean taken to T), and
// its coefficient. It gives no skew below three values (its NaN a double),
// and a whole-number 0 where the squares add to nearly 0; else a T.
enum class Skew { None, Zero, Value };
template <typename T>
Skew skew_of(Met<T>& m, T* out)
{
    GroupValues<T> g = values_with_missing(m);
    const std::size_t n = g.v.size();
    if (g.count < T(3))
        return Skew::None;
    const T mean = T(numpy_array_sum<double>(g.v.data(), n) / double(g.count));
    std::vector<T> squares(n), cubes(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T adjusted = g.missing[i] ? T(0) : T(g.v[i] - mean);
        squares[i] = adjusted * adjusted;
        cubes[i] = squares[i] * adjusted;
    }
    double m2 = numpy_array_sum<double>(squares.data(), n);
    double m3 = numpy_array_sum<double>(cubes.data(), n);
    if (std::abs(m2) < 1e-14)
        m2 = 0;
    if (std::abs(m3) < 1e-14)
        m3 = 0;
    if (m2 == 0) {
        *out = 0;
        return Skew::Zero;
    }
    const double scale = double(g.count) * std::pow(double(g.count - T(1)), 0.5) / double(g.count - T(2));
    *out = T(scale * (m3 / std::pow(m2, 1.5)));
    return Skew::Value;
}

template <typename T>
bool group_skew(Met<T>& m, T* out)
{
    return skew_of(m, out) != Skew::None;
}

// 1 where the group's skew is a T (pandas keeps a column of float skews
// float only where every group's is), else 0.
template <typename T>
bool skew_is_kept(Met<T>& m, T* out)
{
    T skew;
    *out = T(skew_of(m, &skew) == Skew::Value);
    return true;
}

// pandas' mad, (x - x.mean()).abs().mean(), of the group's values in row
// order, missing ones NaN: each mean a numpy sum in T's arithmetic (missing
// values added as 0) over the count of values, the second's missing ones
// those the first made too (an infinity less an infinite mean).
template <typename T>
bool group_mad(Met<T>& m, T* out)
{
    GroupValues<T> g = values_with_missing(m);
    if (!(g.count > T(0)))
        return false;
    std::vector<T>& v = g.v;
    const std::size_t n = v.size();
    const T mean = numpy_array_sum<T>(v.data(), n) / g.count;
    std::size_t deviations = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T d = g.missing[i] ? T(0) : std::abs(T(v[i] - mean));
        const bool none = std::isnan(d);
        v[i] = none ? T(0) : d;
        deviations += !g.missing[i] && !none;
    }
    if (deviations == 0)
        return false;
    *out = numpy_array_sum<T>(v.data(), n) / T(deviations);
    return true;
}

enum class Kind { KahanSum, GroupMedian, NumpySum, Product, Variance, Skew, SkewKept, Mad };

Registry<PositionSlots::Impl>& live_slots()
{
    static Registry<PositionSlots::Impl> spots;
    return spots;
}

template <typename T>
Met<T>*& slot(duckdb_aggregate_state s)
{
    return *reinterpret_cast<Met<T>**>(s);
}

template <typename T>
idx_t state_size(duckdb_function_info)
{
    return sizeof(Met<T>*);
}

template <typename T>
void state_init(duckdb_function_info, duckdb_aggregate_state s)
{
    slot<T>(s) = nullptr;
}

template <typename T>
void state_destroy(duckdb_aggregate_state* states, idx_t count)
{
    for (idx_t i = 0; i < count; ++i) {
        delete slot<T>(states[i]);
        slot<T>(states[i]) = nullptr;
    }
}

template <typename T, Kind K>
void update(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state* states)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector xv = duckdb_data_chunk_get_vector(input, 0);
    duckdb_vector pv = duckdb_data_chunk_get_vector(input, 1);
    const T* x = static_cast<const T*>(duckdb_vector_get_data(xv));
    const int64_t* p = static_cast<const int64_t*>(duckdb_vector_get_data(pv));
    uint64_t* xvalid = duckdb_vector_get_validity(xv);
    uint64_t* pvalid = duckdb_vector_get_validity(pv);
    for (idx_t r = 0; r < n; ++r) {
        if ((xvalid && !duckdb_validity_row_is_valid(xvalid, r)) || (pvalid && !duckdb_validity_row_is_valid(pvalid, r)))
            continue;
        Met<T>*& m = slot<T>(states[r]);
        if (!m)
            m = new Met<T>();
        if (K == Kind::NumpySum)
            m->add_numpy(p[r], x[r]);
        else
            m->add(p[r], x[r]);
    }
}

// lvx_kahan_sum_at's state: the tags of the states combined into it, a
// chain from `first` (its own) to `last`, and the values they met; all 0
// for a state that met none.
struct AtState {
    PositionSlots::Impl* spots = nullptr;
    uint64_t first = 0, last = 0;
    int64_t count = 0;
};

AtState& at_state(duckdb_aggregate_state s) { return *reinterpret_cast<AtState*>(s); }

idx_t at_state_size(duckdb_function_info) { return sizeof(AtState); }

void at_state_init(duckdb_function_info, duckdb_aggregate_state s) { new (s) AtState(); }

// lvx_kahan_sum_at: each value to its slot, read in order once every
// group is finished, beside the tag of the state that met it.
template <typename T>
void update_at(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    if (n == 0)
        return;
    duckdb_vector xv = duckdb_data_chunk_get_vector(input, 0);
    duckdb_vector pv = duckdb_data_chunk_get_vector(input, 1);
    const T* x = static_cast<const T*>(duckdb_vector_get_data(xv));
    const int64_t* p = static_cast<const int64_t*>(duckdb_vector_get_data(pv));
    const int64_t token = static_cast<const int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 2)))[0];
    const std::shared_ptr<PositionSlots::Impl> spots = live_slots().find(token);
    if (!spots) {
        duckdb_aggregate_function_set_error(info, "No such position slots");
        return;
    }
    uint64_t* xvalid = duckdb_vector_get_validity(xv);
    uint64_t* pvalid = duckdb_vector_get_validity(pv);
    const int64_t rows = int64_t(spots->rows);
    for (idx_t r = 0; r < n; ++r) {
        if ((xvalid && !duckdb_validity_row_is_valid(xvalid, r)) || (pvalid && !duckdb_validity_row_is_valid(pvalid, r)))
            continue;
        if (p[r] < 0 || p[r] >= rows) {
            duckdb_aggregate_function_set_error(info, "A row's position lies outside its slots");
            return;
        }
        AtState& m = at_state(states[r]);
        if (m.first == 0) {
            m.spots = spots.get();
            m.first = m.last = spots->new_tag();
        }
        ++m.count;
        if (m.first > PositionSlots::Impl::kMaxTag) {
            spots->unsettled = true;
            continue;
        }
        spots->place(std::size_t(p[r])) = {uint32_t(m.first), double(x[r])};
    }
}

void combine_at(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                idx_t count)
{
    for (idx_t i = 0; i < count; ++i) {
        AtState& from = at_state(source[i]);
        if (from.first == 0)
            continue;
        AtState& to = at_state(target[i]);
        if (to.first == 0) {
            to = from;
        } else if (to.last > PositionSlots::Impl::kMaxTag || from.first > PositionSlots::Impl::kMaxTag) {
            to.spots->unsettled = true; // (values it cannot have placed)
        } else {
            try {
                to.spots->set_next(to.last, from.first);
            } catch (const std::exception&) {
                duckdb_aggregate_function_set_error(info, "The group sums could not be added: out of memory");
                return;
            }
            to.last = from.last;
            to.count += from.count;
        }
        from = AtState();
    }
}

template <typename T>
void combine(duckdb_function_info, duckdb_aggregate_state* source, duckdb_aggregate_state* target, idx_t count)
{
    for (idx_t i = 0; i < count; ++i) {
        Met<T>*& from = slot<T>(source[i]);
        if (!from)
            continue;
        Met<T>*& to = slot<T>(target[i]);
        if (!to)
            to = from;
        else
            to->merged.emplace_back(from);
        from = nullptr;
    }
}

template <typename T, Kind K>
void finalize(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_vector result, idx_t count, idx_t offset)
{
    T* out = static_cast<T*>(duckdb_vector_get_data(result));
    duckdb_vector_ensure_validity_writable(result);
    uint64_t* valid = duckdb_vector_get_validity(result);
    std::vector<char> present(count, 0);
    auto one = [&](idx_t i) {
        Met<T>* m = slot<T>(source[i]);
        T v = 0;
        if (m) {
            if constexpr (K == Kind::KahanSum)
                present[i] = kahan_sum(*m, &v);
            else if constexpr (K == Kind::NumpySum)
                present[i] = numpy_sum(*m, &v);
            else if constexpr (K == Kind::Product)
                present[i] = ordered_product(*m, &v);
            else if constexpr (K == Kind::Variance)
                present[i] = welford_variance(*m, &v);
            else if constexpr (K == Kind::Skew)
                present[i] = group_skew(*m, &v);
            else if constexpr (K == Kind::SkewKept)
                present[i] = skew_is_kept(*m, &v);
            else if constexpr (K == Kind::Mad)
                present[i] = group_mad(*m, &v);
            else if constexpr (std::is_same_v<T, double>)
                present[i] = group_median(*m, &v);
        }
        out[offset + i] = v;
    };
    // Large groups (each read in order, a sort where their rows came in
    // none) are finished on threads of their own, a few at a time.
    try {
        std::vector<idx_t> large;
        for (idx_t i = 0; i < count; ++i) {
            const Met<T>* m = slot<T>(source[i]);
            if (m && values_met(*m) >= kLargeGroup)
                large.push_back(i);
            else
                one(i);
        }
        const std::size_t width =
            std::max<std::size_t>(1, std::min<std::size_t>(large.size(), std::thread::hardware_concurrency()));
        std::atomic<std::size_t> next{0};
        run_parts(int(width), [&](int) {
            for (std::size_t k = next++; k < large.size(); k = next++)
                one(large[k]);
        });
    } catch (const std::exception&) {
        // (No memory or threads to finish them: the statement fails; nothing
        // may be thrown into the engine.)
        duckdb_aggregate_function_set_error(info, "The group values could not be finished: out of memory");
        return;
    }
    for (idx_t i = 0; i < count; ++i)
        if (!present[i])
            duckdb_validity_set_row_invalid(valid, offset + i);
}

// lvx_kahan_sum_at's result: each group's number, its states' tags given
// it; no number for a group without values.
template <typename T>
void finalize_at(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_vector result, idx_t count,
                 idx_t offset)
{
    int64_t* out = static_cast<int64_t*>(duckdb_vector_get_data(result));
    duckdb_vector_ensure_validity_writable(result);
    uint64_t* valid = duckdb_vector_get_validity(result);
    std::vector<uint64_t> tags;
    for (idx_t i = 0; i < count; ++i) {
        const AtState& m = at_state(source[i]);
        if (m.first == 0) {
            out[offset + i] = 0;
            duckdb_validity_set_row_invalid(valid, offset + i);
            continue;
        }
        try {
            tags.clear();
            // (A chain longer than the tags given is not one: its states
            // are left without a group, and the sums fail.)
            const uint64_t given = m.spots->tags.load();
            for (uint64_t t = m.first; t != 0 && tags.size() <= given; t = m.spots->next_of(t))
                tags.push_back(t);
            out[offset + i] = int64_t(m.spots->settle(tags, m.count));
        } catch (const std::exception&) {
            duckdb_aggregate_function_set_error(info, "The group sums could not be added: out of memory");
            return;
        }
    }
}

// Why lvx_slot_sum fails where the slots cannot give their groups' sums:
// asked for before every group was finished, or a sum that missed values.
constexpr const char* UNSETTLED = "The group sums could not follow their groups";

// lvx_slot_sum(group, slots): the compensated sum of a group that
// lvx_kahan_sum_at numbered, its slots' values added in order at the first
// call.
template <typename T>
void slot_sum(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    if (n == 0)
        return;
    duckdb_vector gv = duckdb_data_chunk_get_vector(input, 0);
    const int64_t* group = static_cast<const int64_t*>(duckdb_vector_get_data(gv));
    uint64_t* gvalid = duckdb_vector_get_validity(gv);
    const int64_t token = static_cast<const int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 1)))[0];
    const std::shared_ptr<PositionSlots::Impl> spots = live_slots().find(token);
    if (!spots) {
        duckdb_scalar_function_set_error(info, "No such position slots");
        return;
    }
    try {
        spots->template add_in_order<T>();
    } catch (const std::exception&) {
        // (No memory or threads to add them.)
        spots->failed = true;
    }
    if (spots->failed) {
        duckdb_scalar_function_set_error(info, "The group sums could not be added: out of memory");
        return;
    }
    if (spots->unsettled) {
        duckdb_scalar_function_set_error(info, UNSETTLED);
        return;
    }
    T* out = static_cast<T*>(duckdb_vector_get_data(output));
    duckdb_vector_ensure_validity_writable(output);
    uint64_t* valid = duckdb_vector_get_validity(output);
    for (idx_t r = 0; r < n; ++r) {
        const auto it = gvalid && !duckdb_validity_row_is_valid(gvalid, r) ? spots->sums.end()
                                                                          : spots->sums.find(uint64_t(group[r]));
        if (it == spots->sums.end() || it->second.count == 0) {
            out[r] = 0;
            duckdb_validity_set_row_invalid(valid, r);
        } else {
            out[r] = T(it->second.sum);
        }
        // (A group whose sum missed some of its values, or took others':
        // the statement fails rather than give it.)
        const uint64_t g = uint64_t(group[r]);
        const int64_t added = it == spots->sums.end() ? 0 : it->second.count;
        if (g >= 1 && g <= spots->group_count.load() && added != spots->values_of_group[g]) {
            duckdb_scalar_function_set_error(info, UNSETTLED);
            return;
        }
    }
}

// The aggregate `name` of (x, pos) of the given type, with K's update, or,
// `in_slots`, the lvx_kahan_sum_at of (x, pos, slots) giving a BIGINT.
template <typename T, Kind K>
duckdb_aggregate_function aggregate(const char* name, DUCKDB_TYPE type, bool in_slots = false)
{
    duckdb_aggregate_function f = duckdb_create_aggregate_function();
    duckdb_aggregate_function_set_name(f, name);
    duckdb_logical_type x = duckdb_create_logical_type(type);
    duckdb_logical_type integer = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_aggregate_function_add_parameter(f, x);
    duckdb_aggregate_function_add_parameter(f, integer);
    if (in_slots)
        duckdb_aggregate_function_add_parameter(f, integer);
    duckdb_aggregate_function_set_return_type(f, in_slots ? integer : x);
    duckdb_destroy_logical_type(&x);
    duckdb_destroy_logical_type(&integer);
    if (in_slots) {
        // (Its states hold no memory of their own.)
        duckdb_aggregate_function_set_functions(f, at_state_size, at_state_init, update_at<T>, combine_at,
                                                finalize_at<T>);
        return f;
    }
    duckdb_aggregate_function_set_functions(f, state_size<T>, state_init<T>, update<T, K>, combine<T>,
                                            finalize<T, K>);
    duckdb_aggregate_function_set_destructor(f, state_destroy<T>);
    return f;
}

template <typename T, Kind K>
void add(duckdb_connection con, const char* name, DUCKDB_TYPE type, bool in_slots = false)
{
    duckdb_aggregate_function f = aggregate<T, K>(name, type, in_slots);
    duckdb_register_aggregate_function(con, f);
    duckdb_destroy_aggregate_function(&f);
}

} // namespace

void register_ordered_aggregates(duckdb_connection con)
{
    add<double, Kind::KahanSum>(con, "lvx_kahan_sum", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::KahanSum>(con, "lvx_kahan_sum32", DUCKDB_TYPE_FLOAT);
    add<double, Kind::GroupMedian>(con, "lvx_group_median", DUCKDB_TYPE_DOUBLE);
    add<double, Kind::Product>(con, "lvx_group_prod", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::Product>(con, "lvx_group_prod32", DUCKDB_TYPE_FLOAT);
    add<double, Kind::Variance>(con, "lvx_group_var", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::Variance>(con, "lvx_group_var32", DUCKDB_TYPE_FLOAT);
    add<double, Kind::Skew>(con, "lvx_group_skew", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::Skew>(con, "lvx_group_skew32", DUCKDB_TYPE_FLOAT);
    add<float, Kind::SkewKept>(con, "lvx_group_skew32_kept", DUCKDB_TYPE_FLOAT);
    add<double, Kind::Mad>(con, "lvx_group_mad", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::Mad>(con, "lvx_group_mad32", DUCKDB_TYPE_FLOAT);
    add<double, Kind::NumpySum>(con, "lvx_numpy_sum", DUCKDB_TYPE_DOUBLE);
    add<float, Kind::NumpySum>(con, "lvx_numpy_sum32", DUCKDB_TYPE_FLOAT);
    add<double, Kind::KahanSum>(con, "lvx_kahan_sum_at", DUCKDB_TYPE_DOUBLE, true);
    add<float, Kind::KahanSum>(con, "lvx_kahan_sum32_at", DUCKDB_TYPE_FLOAT, true);
    // (A sum depends on the slots' state, not on its arguments alone.)
    add_scalar_function(con, "lvx_slot_sum", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_DOUBLE,
                        slot_sum<double>, true);
    add_scalar_function(con, "lvx_slot_sum32", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_FLOAT,
                        slot_sum<float>, true);
}

PositionSlots::PositionSlots(int64_t rows, const std::shared_ptr<PendingOrder>& order, int64_t order_rows)
    : _d(std::make_shared<Impl>())
{
    if (order) {
        order->attach();
        _d->pending = order;
        _d->order_rows = std::size_t(std::max<int64_t>(order_rows, 0));
    }
    _d->rows = std::size_t(std::max<int64_t>(rows, 0));
    _d->at = Pages<Impl::Line>((_d->rows + Impl::kPlacesPerLine - 1) / Impl::kPlacesPerLine);
    // (Below some megabytes a thread costs more than the mapping saves.)
    if (_d->rows >= (std::size_t(1) << 19))
        _d->at_mapped = _d->at.map_in();
    _d->token = live_slots().add(_d);
}

PositionSlots::~PositionSlots() { live_slots().remove(_d->token); }

PendingOrder::PendingOrder(std::function<std::shared_ptr<int64_t[]>()> read)
{
    try {
        _read = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
        // (No thread to read it on: it is read here.)
        try {
            _order = read();
        } catch (...) {
            _error = std::current_exception();
        }
    }
}

PendingOrder::~PendingOrder()
{
    if (_read.valid())
        _read.wait();
}

void PendingOrder::attach()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_readers;
}

void PendingOrder::detach()
{
    std::lock_guard<std::mutex> lock(_mutex);
    --_readers;
}

void PendingOrder::settle()
{
    if (_read.valid()) {
        try {
            _order = _read.get();
        } catch (...) {
            _error = std::current_exception();
        }
    }
    if (_error)
        std::rethrow_exception(_error);
}

std::shared_ptr<int64_t[]> PendingOrder::take()
{
    std::lock_guard<std::mutex> lock(_mutex);
    settle();
    // (The last reader may write over the positions.)
    return --_readers <= 0 ? std::move(_order) : _order;
}

void PendingOrder::rethrow_failure()
{
    std::lock_guard<std::mutex> lock(_mutex);
    settle();
}

QString PositionSlots::group_sql(const QString& x, const QString& pos, bool f32) const
{
    return QStringLiteral("%1(%2, %3, %4)")
        .arg(f32 ? QStringLiteral("lvx_kahan_sum32_at") : QStringLiteral("lvx_kahan_sum_at"), x, pos)
        .arg(_d->token);
}

QString PositionSlots::sum_sql(const QString& group, bool f32) const
{
    return QStringLiteral("%1(%2, %3)")
        .arg(f32 ? QStringLiteral("lvx_slot_sum32") : QStringLiteral("lvx_slot_sum"), group)
        .arg(_d->token);
}

bool PositionSlots::is_unsettled(const QString& message)
{
    return message.contains(QLatin1String(UNSETTLED));
}

} // namespace lumivorexcore::duck
