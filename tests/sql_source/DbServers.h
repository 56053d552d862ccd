#pragma once
// Throw-away PostgreSQL and MariaDB servers on loopback for one test run,
// started by scripts/test-db-servers in a temporary folder and stopped when
// the object goes. Servers that are not installed skip the tests that need
// them, with the reason (under CI, CI=true, they fail them); a set-up that
// failed fails them everywhere.
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

struct DbServers {
    QTemporaryDir dir;
    int pg_port = 0;
    int my_port = 0;
    const QString user = QStringLiteral("lvx");
    // Quote, semicolon and braces: the password must reach the server as it is.
    const QString password = QStringLiteral("pw-Zq9'x;{lvx}");
    bool started = false;
    bool not_installed = false; // the script's exit status 3
    QString error;

    static int free_port()
    {
        QTcpServer s;
        if (!s.listen(QHostAddress::LocalHost, 0))
            return 0;
        return s.serverPort();
    }

    // On the ports set beforehand, free ones for those left 0.
    bool start()
    {
        if (!pg_port)
            pg_port = free_port();
        if (!my_port)
            my_port = free_port();
        while (my_port == pg_port)
            my_port = free_port();
        if (!dir.isValid() || !pg_port || !my_port) {
            error = QStringLiteral("no temporary folder or free port");
            return false;
        }
        // The servers run under their own accounts, which must reach their
        // folders inside this one.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                                              | QFile::ExeOther);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(LVX_SOURCE_DIR "/scripts/test-db-servers"),
                {QStringLiteral("start"), dir.path() + QStringLiteral("/servers"), QString::number(pg_port),
                 QString::number(my_port), user, password});
        const bool done = p.waitForFinished(240000);
        started = done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        not_installed = done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 3;
        if (!started)
            error = QString::fromLocal8Bit(p.readAll()).right(3000);
        return started;
    }

    ~DbServers()
    {
        QProcess p;
        p.start(QStringLiteral(LVX_SOURCE_DIR "/scripts/test-db-servers"),
                {QStringLiteral("stop"), dir.path() + QStringLiteral("/servers")});
        p.waitForFinished(60000);
    }
};

// In initTestCase: when the servers are down, skips only where they are not
// installed and this is not CI; fails otherwise.
#define LVX_REQUIRE_DB_SERVERS(servers)                                                                          \
    do {                                                                                                         \
        if (!(servers).started) {                                                                                \
            const QByteArray why = "the test database servers could not be started: " + (servers).error.toUtf8(); \
            if (!(servers).not_installed || qEnvironmentVariable("CI") == QLatin1String("true"))                \
                QFAIL(why.constData());                                                                          \
            QSKIP(why.constData());                                                                              \
        }                                                                                                        \
    } while (false)
