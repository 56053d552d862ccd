// Small file helpers shared by the node file tests.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

namespace nodefiles_test {

// Writes, reads and makes up file contents, with missing parent folders created on writing.
inline void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Gives empty bytes both for an empty file and for one that cannot be opened.
inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray random_bytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    // bounded(256) yields 0 to 255, so any byte can occur.
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return b;
}

} // namespace nodefiles_test
