#pragma once
// The grid's reads of a frame as a user meets them, through the grid's own
// model (LVXTM: its window of rows over blocks read in one query each, and
// the blocks beside the view read ahead in the background):
// - jumps: each screen at a random row (the block or two holding it read at
//   once, the blocks beside it read ahead);
// - scroll: screen after screen down and up from a random row, with a jump
//   to another row every few screens; its screens in order (all but the
//   first after each jump) are also given apart.
// A screen asks the first cell of each of its rows, as a view asks the
// rows it shows (the window moves on them). Between two screens the bench
// waits one frame of a 60 Hz display, as a user's scroll does at its
// fastest; the CPU time of a screen is the process's (every thread, the
// reads ahead included) over the whole run, divided by the screens.
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorexcore/frame/DataFrame.h"

#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace grid_reads {

constexpr int SCREEN_ROWS = 40;
constexpr int FRAME_MS = 16;      // one frame at 60 Hz between screens
constexpr int PAGES_DOWN = 12;    // screens down from each jump...
constexpr int PAGES_UP = 6;       // ...then up, before the next jump

struct Figures {
    double median_ms = 0;
    double p95_ms = 0;
    double cpu_ms = 0; // per screen
    int screens = 0;
    int64_t empty = 0; // rows the model gave no value for (a failed read)
};

inline double process_cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Waits (up to 30 s) until the process uses less than a tenth of a core.
inline void wait_until_idle()
{
    for (int i = 0; i < 150; ++i) {
        const double before = process_cpu_ms();
        QThread::msleep(200);
        if (process_cpu_ms() - before < 20)
            return;
    }
}
// One screen of a pattern: its first row, and whether it is a jump.
struct Screen {
    int64_t top = 0;
    bool jump = false;
};

inline Figures figures_of(std::vector<double> ms)
{
    Figures f;
    f.screens = int(ms.size());
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        f.median_ms = ms[ms.size() / 2];
        f.p95_ms = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
    }
    return f;
}

// Times the screens on a new model of `df`: all of them, and (second) the
// ones in order; the CPU time is given for all of them only.
inline std::pair<Figures, Figures> screens(const lumivorexcore::DataFramePtr& df, const std::vector<Screen>& pattern)
{
    // Work the frame started (its copies for windows) is done first, and
    // the engine has given back the memory of frames dropped before (its
    // threads do that in the background for some seconds): the CPU time
    // counted is the screens' own.
    QThreadPool::globalInstance()->waitForDone();
    wait_until_idle();
    LVXTM model(nullptr, df);
    const int64_t rows = df->row_count();
    std::vector<double> all, in_order;
    int64_t empty = 0;
    const double cpu = process_cpu_ms();
    QElapsedTimer t;
    for (const Screen& s : pattern) {
        t.start();
        const int64_t stop = std::min(rows, s.top + SCREEN_ROWS);
        for (int64_t r = s.top; r < stop; ++r)
            if (!model.data(model.index(int(r), 0)).isValid())
                ++empty;
        const double ms = double(t.nsecsElapsed()) / 1e6;
        all.push_back(ms);
        if (!s.jump)
            in_order.push_back(ms);
        QThread::msleep(FRAME_MS);
    }
    Figures f = figures_of(all), g = figures_of(in_order);
    f.cpu_ms = (process_cpu_ms() - cpu) / double(std::max<std::size_t>(pattern.size(), 1));
    g.cpu_ms = -1;
    f.empty = empty;
    return {f, g};
}

// `count` screens, each at a random row.
inline std::vector<Screen> jump_screens(int64_t rows, int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, rows - SCREEN_ROWS));
    std::vector<Screen> out;
    for (int i = 0; i < count; ++i)
        out.push_back({pick(rng), true});
    return out;
}

// `count` screens of a user's scroll: from a random row PAGES_DOWN screens
// down, PAGES_UP back up, then a jump to another random row.
inline std::vector<Screen> scroll_screens(int64_t rows, int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const int64_t last = std::max<int64_t>(0, rows - SCREEN_ROWS);
    std::uniform_int_distribution<int64_t> pick(0, last);
    std::vector<Screen> out;
    while (int(out.size()) < count) {
        int64_t top = pick(rng);
        for (int i = 0; i < PAGES_DOWN + PAGES_UP && int(out.size()) < count; ++i) {
            out.push_back({top, i == 0});
            top = std::clamp<int64_t>(top + (i < PAGES_DOWN ? SCREEN_ROWS : -SCREEN_ROWS), 0, last);
        }
    }
    return out;
}

inline void print_header()
{
    std::printf("  %-26s %-8s %8s %10s %10s %10s\n", "frame", "reads", "screens", "median", "p95", "CPU ms");
}

inline void print_row(const char* frame, const char* what, const Figures& f)
{
    char cpu[32] = "-";
    if (f.cpu_ms >= 0)
        std::snprintf(cpu, sizeof cpu, "%.3f", f.cpu_ms);
    std::printf("  %-26s %-8s %8d %10.3f %10.3f %10s%s\n", frame, what, f.screens, f.median_ms, f.p95_ms, cpu,
                f.empty ? "  (rows without values!)" : "");
}

// Both patterns on `df`: jumps, the scroll, the scroll's screens in order.
inline void measure(const char* frame, const lumivorexcore::DataFramePtr& df, int count, uint64_t seed)
{
    print_row(frame, "jumps", screens(df, jump_screens(df->row_count(), count, seed)).first);
    const auto scroll = screens(df, scroll_screens(df->row_count(), count, seed + 1));
    print_row(frame, "scroll", scroll.first);
    print_row(frame, "in order", scroll.second);
}

} // namespace grid_reads
