#pragma once
// Memory straight from the system for large arrays: zeroed, in large pages
// where the system allows (a page is touched first by the thread that
// writes it, and random reads over the array meet few pages), and given
// back to the system at once when freed.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace lumivorexcore {

// Maps in a range of fresh pages on a thread of its own, zeroed as the
// system does on a first write, so that the threads that write them first
// mostly meet them mapped (many threads faulting fresh pages in at once
// mostly wait on each other). The data written meanwhile is kept. Waits for
// the thread when it ends.
class PageMapping {
public:
    PageMapping() = default;
    PageMapping(void* at, std::size_t bytes)
    {
        try {
            _thread = std::thread([at, bytes] {
#ifdef MADV_POPULATE_WRITE
                ::madvise(at, bytes, MADV_POPULATE_WRITE);
#else
                (void)at;
                (void)bytes;
#endif
            });
        } catch (const std::system_error&) {
            // (No thread for it: the writers map the pages.)
        }
    }
    ~PageMapping() { wait(); }
    PageMapping(PageMapping&&) = default;
    PageMapping& operator=(PageMapping&& o) noexcept
    {
        wait();
        _thread = std::move(o._thread);
        return *this;
    }
    // Waits for the pages mapped (before they are unmapped).
    void wait()
    {
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::thread _thread;
};

// `count` T, owned alone.
template <typename T>
class Pages {
public:
    Pages() = default;
    explicit Pages(std::size_t count) : _bytes(std::max<std::size_t>(count, 1) * sizeof(T))
    {
        void* p = ::mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        ::madvise(p, _bytes, MADV_HUGEPAGE);
#endif
        _at = static_cast<T*>(p);
    }
    ~Pages() { reset(); }
    Pages(Pages&& o) noexcept : _at(std::exchange(o._at, nullptr)), _bytes(std::exchange(o._bytes, 0)) {}
    Pages& operator=(Pages&& o) noexcept
    {
        if (this != &o) {
            reset();
            _at = std::exchange(o._at, nullptr);
            _bytes = std::exchange(o._bytes, 0);
        }
        return *this;
    }
    T* get() const { return _at; }
    T& operator[](std::size_t i) const { return _at[i]; }
    // Starts mapping the pages in (PageMapping); the result must end before
    // this array is freed.
    PageMapping map_in() const { return _at ? PageMapping(_at, _bytes) : PageMapping(); }
    void reset()
    {
        if (_at)
            ::munmap(_at, _bytes);
        _at = nullptr;
        _bytes = 0;
    }

private:
    T* _at = nullptr;
    std::size_t _bytes = 0;
};

// Frees `what` (an owner of large pages: Pages, a shared_ptr of them) on a
// thread of its own, where unmapping the pages holds up no caller; here
// when no thread starts.
template <typename P>
void free_aside(P what)
{
    if (!what.get())
        return;
    try {
        std::thread([w = std::move(what)]() mutable { w = P(); }).detach();
    } catch (const std::system_error&) {
        what = P();
    }
}

// `count` T, owned in common; throws std::bad_alloc.
template <typename T>
std::shared_ptr<T[]> shared_pages(std::size_t count)
{
    auto pages = std::make_shared<Pages<T>>(count);
    T* const at = pages->get();
    return std::shared_ptr<T[]>(std::move(pages), at);
}

} // namespace lumivorexcore
