// The file readers on any bytes: the first byte picks the kind of file, the
// rest is written to a file of that kind and opened as the workbench opens
// it. Every file is read or refused with a message, never a crash or a hang.
#include "FuzzHome.h"

#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QFile>

#include <cstddef>
#include <cstdint>

using namespace lumivorexcore;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    lvx_fuzz::home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const suffixes[] = {".csv", ".tsv", ".json", ".xlsx", ".ws"};
    if (size == 0)
        return 0;
    const std::size_t kind = data[0] % (sizeof suffixes / sizeof *suffixes);
    const QString path = lvx_fuzz::home().filePath(QStringLiteral("input") + QLatin1String(suffixes[kind]));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }
    if (path.endsWith(QLatin1String(".ws"))) {
        try {
            WsFile::read(path);
        } catch (const UserError&) {
        }
    } else {
        FileReader::read(path);
    }
    QFile::remove(path);
    return 0;
}
