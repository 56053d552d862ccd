#pragma once
// Sets (or, given a null value, clears) an environment variable while it
// lives; the old state comes back at destruction.
#include <QByteArray>
#include <QtGlobal>

struct EnvVar {
    EnvVar(const char* name, const QByteArray& value) : name(name), old(qgetenv(name)), had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvVar()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    const char* name;
    QByteArray old;
    bool had;
};
