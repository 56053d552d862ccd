#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Redirects the process's standard error into a temporary file until text()
// is called (or the object dies).
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        if (_file.open()) {
            _saved_fd = ::dup(STDERR_FILENO);
            ::dup2(_file.handle(), STDERR_FILENO);
        }
    }
    ~StderrCapture() { restore(); }

    QString text()
    {
        restore();
        QFile file(_file.fileName());
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<capture failed>");
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore()
    {
        if (_saved_fd < 0)
            return;
        std::fflush(stderr);
        ::dup2(_saved_fd, STDERR_FILENO);
        ::close(_saved_fd);
        _saved_fd = -1;
    }

    QTemporaryFile _file;
    int _saved_fd = -1;
};
