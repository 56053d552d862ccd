#pragma once
// What both fuzz targets set up once: an engine home of their own in a
// temporary folder (the engine keeps its store and temporary files there)
// and a Qt application object.
#include <QCoreApplication>
#include <QTemporaryDir>

namespace lvx_fuzz {

// The folder the target may write its inputs to. Lives until the process ends.
inline const QTemporaryDir& home()
{
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir();
        qputenv("LUMIVOREX_HOME", d->path().toUtf8());
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        return d;
    }();
    return *dir;
}

} // namespace lvx_fuzz
