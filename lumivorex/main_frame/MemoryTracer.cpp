// The tracer and the process's replacement allocation operators: each one
// allocates with malloc and, once tracing runs, records the block under the
// code address that called it.
#include "lumivorex/main_frame/MemoryTracer.h"

#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// The tracer's own containers allocate with malloc: an allocation operator
// must never reach them again.
template <typename T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    // Containers rebind their allocator to internal node and bucket types, so an instance for one
    // type must be constructible from an instance for another.
    template <typename U>
    MallocAllocator(const MallocAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (void* p = std::malloc(n * sizeof(T)))
            return static_cast<T*>(p);
        // Containers expect allocate to throw on failure and don't test its result for null.
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <typename U>
    bool operator==(const MallocAllocator<U>&) const noexcept
    {
        // The allocator holds no state, so memory taken through one instance may be released
        // through any other.
        return true;
    }
    template <typename U>
    bool operator!=(const MallocAllocator<U>&) const noexcept
    {
        return false;
    }
};

// The depth is fixed so that a Site holds its stack inline and copying one needs no further
// allocation.
constexpr int MAX_FRAMES = 24;

// Running totals for one calling address. Only the first frame_count entries of frames are filled.
struct Site {
    std::size_t count = 0;
    std::size_t size = 0;
    int frame_count = 0;
    void* frames[MAX_FRAMES] = {};
};

// What a delete needs to undo a record: it is given only the address, so size and site are kept
// here. The site is a key of TraceState::sites.
struct Block {
    std::size_t size;
    void* site;
};

template <typename K, typename V>
using MallocMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, MallocAllocator<std::pair<const K, V>>>;

// One mutex guards both maps, because the totals in sites must change together with the entries in
// blocks.
struct TraceState {
    std::mutex mutex;
    MallocMap<void*, Site> sites;
    MallocMap<void*, Block> blocks;
};

// Made at the start and never destroyed: threads may allocate until the
// process has ended.
std::atomic<TraceState*> g_state{nullptr};
// True while this thread runs tracer code: what it allocates or frees then
// is not traced.
thread_local bool t_in_tracer = false;

// Must not be nested: the destructor clears the flag instead of restoring its earlier value.
// record and forget therefore test the flag before they make a guard.
struct InTracer {
    InTracer() { t_in_tracer = true; }
    ~InTracer() { t_in_tracer = false; }
};

void record(void* block, std::size_t size, void* site)
{
    TraceState* state = g_state.load(std::memory_order_acquire);
    if (!state || t_in_tracer)
        return;
    // Made before the lock, so it is destroyed after it. An allocation by this thread while it
    // holds the non-recursive mutex then returns early instead of locking again.
    InTracer guard;
    std::unique_lock<std::mutex> lock(state->mutex);
    auto it = state->sites.find(site);
    if (it == state->sites.end()) {
        // The capture runs unlocked so that other threads can go on recording meanwhile.
        lock.unlock();
        // The first block of a site keeps its call stack, from the site on.
        void* frames[MAX_FRAMES + 4];
        // The innermost frames belong to the tracer and the operator, hence the four extra slots.
        // If the site is found at index 3 of 28 frames, 25 remain and the first 24 are kept.
        const int n = ::backtrace(frames, MAX_FRAMES + 4);
        int from = 0;
        while (from < n && frames[from] != site)
            ++from;
        if (from == n)
            from = n > 2 ? 2 : 0;
        Site fresh;
        fresh.frame_count = std::min(n - from, MAX_FRAMES);
        std::copy(frames + from, frames + from + fresh.frame_count, fresh.frames);
        lock.lock();
        // The iterator is looked up anew because the map may have changed while unlocked. If
        // another thread added the same site meanwhile, emplace keeps that entry and its stack.
        it = state->sites.emplace(site, fresh).first;
    }
    ++it->second.count;
    it->second.size += size;
    state->blocks[block] = Block{size, site};
}

void forget(void* block)
{
    TraceState* state = g_state.load(std::memory_order_acquire);
    if (!state || !block || t_in_tracer)
        return;
    InTracer guard;
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->blocks.find(block);
    // Blocks handed out before tracing began have no entry and leave the totals untouched.
    if (it == state->blocks.end())
        return;
    const auto site = state->sites.find(it->second.site);
    if (site != state->sites.end()) {
        // A site whose count falls to zero stays in the map with its stack, so a later block from
        // there needs no new capture.
        --site->second.count;
        site->second.size -= it->second.size;
    }
    state->blocks.erase(it);
}

void* allocate(std::size_t size)
{
    for (;;) {
        // malloc(0) may return null, which would look like exhaustion here, so an empty request
        // takes one byte.
        if (void* p = std::malloc(size ? size : 1))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        // The handler is expected to free memory, install another handler, throw or not return. If
        // it merely returns, malloc is tried again.
        handler();
    }
}

void* traced_new(std::size_t size, void* site)
{
    void* p = allocate(size);
    // The requested size is recorded, so an empty request counts as a block of 0 bytes.
    record(p, size, site);
    return p;
}

void* traced_new_nothrow(std::size_t size, void* site) noexcept
{
    try {
        return traced_new(size, site);
    } catch (...) {
        return nullptr;
    }
}

void traced_delete(void* p) noexcept
{
    // Must come before the free: once freed, the address may be handed to another thread, whose
    // new entry would then be erased here.
    forget(p);
    std::free(p);
}

// "function+0x1f (library)", or the library and offset for code without a
// dynamic symbol.
QString code_location(void* address)
{
    Dl_info info{};
    // An address outside every loaded object is given as bare hexadecimal.
    if (!dladdr(address, &info))
        return QStringLiteral("0x%1").arg(quintptr(address), 0, 16);
    const QString library = info.dli_fname ? QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName() : QString();
    if (info.dli_sname && info.dli_saddr) {
        int status = 0;
        // The demangler returns a malloc buffer, hence the free deleter. Names it rejects, such as
        // plain C ones, are shown as they are.
        std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                        &std::free);
        const QString function = status == 0 && name ? QString::fromUtf8(name.get()) : QString::fromUtf8(info.dli_sname);
        return QStringLiteral("%1+0x%2 (%3)")
            .arg(function)
            .arg(quintptr(address) - quintptr(info.dli_saddr), 0, 16)
            .arg(library);
    }
    return QStringLiteral("%1+0x%2").arg(library).arg(quintptr(address) - quintptr(info.dli_fbase), 0, 16);
}

// Source file and line of code addresses, from the debugging information of
// their program or library through addr2line (binutils); an address it
// cannot place, or all of them without the tool, keeps code_location.
QMap<void*, QString> source_lines(const QList<void*>& addresses)
{
    // Grouped by object file so that addr2line runs once for each, not once for each address.
    QMap<QString, QList<QPair<void*, quintptr>>> by_object;
    for (void* address : addresses) {
        Dl_info info{};
        if (!dladdr(address, &info) || !info.dli_fname || !info.dli_fbase)
            continue;
        // A return address: the call lies just before it.
        quintptr at = quintptr(address) - 1;
        // Programs and libraries placed anywhere are read at their offset.
        if (static_cast<const ElfW(Ehdr)*>(info.dli_fbase)->e_type == ET_DYN)
            at -= quintptr(info.dli_fbase);
        QString object = QString::fromLocal8Bit(info.dli_fname);
        if (object.isEmpty() || !QFileInfo(object).isFile())
            object = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        // The original address is kept beside the adjusted one, since callers look results up by
        // the original.
        by_object[object] << qMakePair(address, at);
    }
    QMap<void*, QString> out;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("addr2line"));
    if (tool.isEmpty())
        return out;
    for (auto it = by_object.cbegin(); it != by_object.cend(); ++it) {
        QStringList args{QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("-e"), it.key()};
        for (const auto& entry : it.value())
            args << QStringLiteral("0x%1").arg(entry.second, 0, 16);
        QProcess run;
        run.start(tool, args);
        // A tool that fails to start, fails or takes over 30 seconds loses only this object's
        // lines; the other objects are still tried.
        if (!run.waitForFinished(30000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
            continue;
        const QStringList lines = QString::fromLocal8Bit(run.readAllStandardOutput()).split(QLatin1Char('\n'));
        for (int i = 0; i < it.value().size() && 2 * i + 1 < lines.size(); ++i) {
            const QString function = lines[2 * i].trimmed();
            QString place = lines[2 * i + 1].trimmed();
            place = place.section(QLatin1Char(' '), 0, 0); // without " (discriminator n)"
            if (place.startsWith(QLatin1String("??")))
                continue;
            out.insert(it.value()[i].first,
                       function == QLatin1String("??") ? place : QStringLiteral("%1 (%2)").arg(place, function));
        }
    }
    return out;
}

} // namespace

QString MemoryTracer::Stat::description() const
{
    return QStringLiteral("%1: size=%2 KiB, count=%3, average=%4 B")
        .arg(location)
        .arg(QString::number(double(size) / 1024.0, 'f', 1))
        .arg(count)
        .arg(count ? size / count : 0);
}

void MemoryTracer::start()
{
    if (g_state.load(std::memory_order_acquire))
        return;
    // The first stack capture loads the unwinder: not inside an allocation.
    void* frames[4];
    ::backtrace(frames, 4);
    void* storage = std::malloc(sizeof(TraceState));
    if (!storage)
        throw std::bad_alloc();
    // Built in place on malloc storage, which is why the losing path below pairs an explicit
    // destructor call with free.
    TraceState* state = new (storage) TraceState();
    TraceState* none = nullptr;
    // Of several threads starting at once, one installs its state and the others discard theirs.
    // The release half of the exchange pairs with the acquire loads, so whoever sees the pointer
    // sees finished maps.
    if (!g_state.compare_exchange_strong(none, state, std::memory_order_acq_rel)) {
        state->~TraceState();
        std::free(storage);
    }
}

bool MemoryTracer::is_tracing() { return g_state.load(std::memory_order_acquire) != nullptr; }

std::vector<MemoryTracer::Stat> MemoryTracer::snapshot_statistics()
{
    TraceState* state = g_state.load(std::memory_order_acquire);
    if (!state)
        return {};
    // This vector outlives the guard below, so its storage comes from malloc too and its release
    // never reaches the traced operators.
    std::vector<std::pair<void*, Site>, MallocAllocator<std::pair<void*, Site>>> taken;
    {
        // Only the copying is done under the guard and lock. The slow source lookup works on the
        // copy, and its own allocations don't appear in these figures.
        InTracer guard;
        std::lock_guard<std::mutex> lock(state->mutex);
        taken.reserve(state->sites.size());
        for (const auto& [site, totals] : state->sites)
            if (totals.count)
                taken.emplace_back(site, totals);
    }
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.second.size > b.second.size; });
    // Source lines for the sites, and for the largest one's call stack.
    QList<void*> addresses;
    for (const auto& entry : taken)
        addresses << entry.first;
    // After the sort the front entry is the largest. Frames of other sites get source lines only
    // where they share an address already looked up.
    if (!taken.empty())
        for (int i = 0; i < taken.front().second.frame_count; ++i)
            addresses << taken.front().second.frames[i];
    const QMap<void*, QString> lines = source_lines(addresses);
    // Addresses that addr2line could not place fall back to function and offset.
    const auto place = [&lines](void* address) { return lines.value(address, code_location(address)); };
    std::vector<Stat> out;
    out.reserve(taken.size());
    for (const auto& [site, totals] : taken) {
        Stat stat;
        stat.location = place(site);
        stat.count = totals.count;
        stat.size = totals.size;
        for (int i = 0; i < totals.frame_count; ++i)
            stat.traceback << QStringLiteral("  %1").arg(place(totals.frames[i]));
        out.push_back(std::move(stat));
    }
    return out;
}

// The replacement allocation operators of the process. Each passes the code
// address that called it as the block's site.
void* operator new(std::size_t size) { return traced_new(size, __builtin_return_address(0)); }
// The return address must be read in the operator itself; inside traced_new it would name the
// operator, and all blocks would fall under a few sites.
void* operator new[](std::size_t size) { return traced_new(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return traced_new_nothrow(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return traced_new_nothrow(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { traced_delete(p); }
void operator delete[](void* p) noexcept { traced_delete(p); }
// The size passed in is not needed, as the block's entry holds the recorded one.
void operator delete(void* p, std::size_t) noexcept { traced_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { traced_delete(p); }
// The language calls the nothrow forms when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { traced_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { traced_delete(p); }
