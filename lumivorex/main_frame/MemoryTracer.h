#pragma once
#include <QString>
#include <QStringList>

#include <cstddef>
#include <vector>

// The process's memory-allocation tracer: once started it records every block
// that the C++ allocation operators (new, new[], their nothrow forms) hand
// out, with the code that asked for it, until the block is deleted. Blocks
// allocated before the start, by malloc directly or with an alignment of
// their own are not seen. It never stops once started.
//
// Tracing costs a call-stack capture per allocation; before the start each
// allocation costs one flag read. Any thread.
class MemoryTracer {
public:
    MemoryTracer() = delete;

    // One allocation site (the code address that called an allocation
    // operator) with the blocks of it still allocated.
    struct Stat {
        // The site's source file and line with its function, or (without
        // debugging information or addr2line) its function and offset with
        // its library or program.
        QString location;
        std::size_t count = 0;
        std::size_t size = 0;
        // The call stack of the site's first traced block, innermost first.
        QStringList traceback;
        // "<location>: size=<KiB> KiB, count=<blocks>, average=<bytes> B".
        QString description() const;
    };

    static void start();
    static bool is_tracing();
    // The blocks still allocated, grouped by allocation site, largest total
    // size first. Reads source lines with addr2line: a report, not a probe.
    static std::vector<Stat> snapshot_statistics();
};
