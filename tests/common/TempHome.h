#pragma once
// Points HOME at a fresh temporary folder while it lives, so that what the
// workbench keeps in the user's home folder (the save dialog's "lumivorex"
// folder) lands there and not in the real home folder; HOME is restored
// afterwards. Make it before the first window or dialog.
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

struct TempHome {
    TempHome() : old(qgetenv("HOME")), had(qEnvironmentVariableIsSet("HOME"))
    {
        if (!dir.isValid())
            qFatal("no temporary home folder");
        qputenv("HOME", QFile::encodeName(dir.path()));
    }
    ~TempHome()
    {
        if (had)
            qputenv("HOME", old);
        else
            qunsetenv("HOME");
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QTemporaryDir dir;
    const QByteArray old;
    const bool had;
};
