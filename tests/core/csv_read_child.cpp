// A process that reads one file, to be killed while it reads; or, given
// "start", opens the frame store as a start of the application does; or,
// given "threads", prints the number of threads the engine runs.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"

#include <QCoreApplication>
#include <cstdio>

using namespace lumivorexcore;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    if (QByteArray(argv[1]) == "start") {
        FrameStore::instance();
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
