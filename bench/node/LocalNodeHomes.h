#pragma once
// A bench's local test node: its node home and the user's home in temporary
// folders for as long as this lives, and the node program of the build
// unless LUMIVOREX_NODE_EXE names another (LVX_NODE_EXE, set by CMake).
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

struct LocalNodeHomes {
    LocalNodeHomes()
    {
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_HOME", QFile::encodeName(user.path()));
        if (qEnvironmentVariableIsEmpty("LUMIVOREX_NODE_EXE"))
            qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
    }
    QTemporaryDir home;
    QTemporaryDir user;
};
