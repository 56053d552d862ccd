// A process that reads one file, to be killed while it reads; or, given
// "start", opens the frame store as a start of the application does; or,
// given "threads", prints the number of threads the engine runs; or, given
// "arenas", has 12 threads allocate at once before the frame store opens (as
// a program's pools may) and prints the number of the allocator's arenas; or,
// given "ids" and a file whose first column numbers its rows from 0, reads it
// and prints its row count, or the first row out of place.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <vector>

using namespace lumivorexcore;

namespace {

// The arenas malloc_info() shows: one <heap nr=...> each.
int arena_count()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    ::malloc_info(0, out);
    std::fclose(out);
    const QByteArray info(text, int(size));
    std::free(text);
    return info.count("<heap nr=");
}

int arenas_after_threads_allocate()
{
    constexpr int kThreads = 12;
    std::atomic<int> started{0}, holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            ++started;
            while (started.load() < kThreads) {
            }
            std::vector<void*> blocks;
            for (int i = 0; i < 20000; ++i)
                blocks.push_back(std::malloc(std::size_t(64 + i % 512)));
            ++holding; // each holds its blocks until all have theirs
            while (holding.load() < kThreads) {
            }
            for (void* b : blocks)
                std::free(b);
        });
    for (std::thread& t : threads)
        t.join();
    FrameStore::instance();
    return arena_count();
}

int print_ids_read(const QString& path)
{
    const ReadResult r = FileReader::read(path);
    if (!r.op_result.success) {
        std::printf("%s\n%s\n", qPrintable(r.op_result.msg), qPrintable(r.op_result.details.value_or(QString())));
        return 0;
    }
    const int64_t rows = r.df->row_count();
    constexpr int64_t STEP = 1 << 16;
    for (int64_t first = 0; first < rows; first += STEP) {
        const FrameWindow w = r.df->window(first, std::min(rows, first + STEP), {0});
        for (int64_t i = 0; i < w.rows; ++i)
            if (const int64_t* id = std::get_if<int64_t>(&w.at(i, 0)); !id || *id != first + i) {
                std::printf("row %lld holds %s\n", (long long)(first + i), qPrintable(w.text(i, 0)));
                return 0;
            }
    }
    std::printf("%lld rows\n", (long long)rows);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "ids")
        return print_ids_read(QString::fromLocal8Bit(argv[2]));
    if (argc != 2)
        return 2;
    if (QByteArray(argv[1]) == "start") {
        FrameStore::instance();
        return 0;
    }
    if (QByteArray(argv[1]) == "arenas") {
        std::printf("%d\n", arenas_after_threads_allocate());
        return 0;
    }
    if (QByteArray(argv[1]) == "threads") {
        const DataFramePtr df = DataFrame::from_query(QStringLiteral("SELECT current_setting('threads')::BIGINT"));
        std::printf("%lld\n", (long long)std::get<int64_t>(df->window(0, 1).cells.at(0)));
        return 0;
    }
    const ReadResult r = FileReader::read(QString::fromLocal8Bit(argv[1]));
    std::printf("%s\n", qPrintable(r.op_result.msg));
    return r.op_result.success ? 0 : 1;
}
