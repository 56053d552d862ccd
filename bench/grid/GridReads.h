#pragma once
// The grid's reads of a frame as a user meets them, through the grid's own
// model (LVXTM: its window of rows over blocks read in one query each, and
// the blocks beside the view read ahead in the background):
// - jumps: each screen at a random row (the block or two holding it read at
//   once, the blocks beside it read ahead);
// - scroll: screen after screen down and up from a random row, with a jump
//   to another row every few screens.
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

// Times the screens at `tops` on a new model of `df`.
inline Figures screens(const lumivorexcore::DataFramePtr& df, const std::vector<int64_t>& tops)
{
    Figures f;
    // Work the frame started (its copies for windows) is done first.
    QThreadPool::globalInstance()->waitForDone();
    LVXTM model(nullptr, df);
    const int64_t rows = df->row_count();
    std::vector<double> ms;
    ms.reserve(tops.size());
    const double cpu = process_cpu_ms();
    QElapsedTimer t;
    for (int64_t top : tops) {
        t.start();
        const int64_t stop = std::min(rows, top + SCREEN_ROWS);
        for (int64_t r = top; r < stop; ++r)
            if (!model.data(model.index(int(r), 0)).isValid())
                ++f.empty;
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        QThread::msleep(FRAME_MS);
    }
    f.cpu_ms = (process_cpu_ms() - cpu) / double(std::max<std::size_t>(tops.size(), 1));
    f.screens = int(tops.size());
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        f.median_ms = ms[ms.size() / 2];
        f.p95_ms = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
    }
    return f;
}

// `count` screens, each at a random row.
inline std::vector<int64_t> jump_tops(int64_t rows, int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, rows - SCREEN_ROWS));
    std::vector<int64_t> tops;
    for (int i = 0; i < count; ++i)
        tops.push_back(pick(rng));
    return tops;
}

// `count` screens of a user's scroll: from a random row PAGES_DOWN screens
// down, PAGES_UP back up, then a jump to another random row.
inline std::vector<int64_t> scroll_tops(int64_t rows, int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const int64_t last = std::max<int64_t>(0, rows - SCREEN_ROWS);
    std::uniform_int_distribution<int64_t> pick(0, last);
    std::vector<int64_t> tops;
    while (int(tops.size()) < count) {
        int64_t top = pick(rng);
        for (int i = 0; i < PAGES_DOWN + PAGES_UP && int(tops.size()) < count; ++i) {
            tops.push_back(top);
            top = std::clamp<int64_t>(top + (i < PAGES_DOWN ? SCREEN_ROWS : -SCREEN_ROWS), 0, last);
        }
    }
    return tops;
}

inline void print_header()
{
    std::printf("  %-26s %-8s %8s %10s %10s %10s\n", "frame", "reads", "screens", "median", "p95", "CPU ms");
}

inline void print_row(const char* frame, const char* what, const Figures& f)
{
    std::printf("  %-26s %-8s %8d %10.3f %10.3f %10.3f%s\n", frame, what, f.screens, f.median_ms, f.p95_ms, f.cpu_ms,
                f.empty ? "  (rows without values!)" : "");
}

// Both patterns on `df`, printed as two rows.
inline void measure(const char* frame, const lumivorexcore::DataFramePtr& df, int count, uint64_t seed)
{
    print_row(frame, "jumps", screens(df, jump_tops(df->row_count(), count, seed)));
    print_row(frame, "scroll", screens(df, scroll_tops(df->row_count(), count, seed + 1)));
}

} // namespace grid_reads
