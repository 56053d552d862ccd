#include "lumivorexcore/node/LocalNodeAgent.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lumivorexcore {

namespace {
constexpr int START_TIMEOUT_MS = 20000;
constexpr int STOP_TIMEOUT_MS = 5000;

QString state_file_path() { return LocalNodeAgent::state_dir() + QStringLiteral("/agent.json"); }

} // namespace

LocalNodeAgent::~LocalNodeAgent() { stop(); }

QString LocalNodeAgent::node_home()
{
    const QString env = qEnvironmentVariable("LUMIVOREX_NODE_HOME");
    return env.isEmpty() ? QDir::homePath() : env;
}

QString LocalNodeAgent::agent_program()
{
    const QString env = qEnvironmentVariable("LUMIVOREX_NODE_EXE");
    if (!env.isEmpty())
        return env;
    if (!QCoreApplication::instance())
        return {};
    return QCoreApplication::applicationDirPath() + QStringLiteral("/lumivorex-node");
}

QString LocalNodeAgent::state_dir() { return CoreDef::engine_dir() + QStringLiteral("/local_node"); }

pid_t LocalNodeAgent::pid() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pid;
}

NodeEndpoint LocalNodeAgent::endpoint()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pid && _alive())
        return _endpoint;
    return _start();
}

void LocalNodeAgent::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stop_locked();
}

bool LocalNodeAgent::_alive()
{
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == 0)
        return true;
    _pid = 0;
    _endpoint = {};
    return false;
}

void LocalNodeAgent::_stop_locked()
{
    if (!_pid)
        return;
    ::kill(_pid, SIGTERM);
    if (!OSHelper::wait_child_exit(_pid, STOP_TIMEOUT_MS)) {
        ::kill(_pid, SIGKILL);
        OSHelper::wait_child_exit(_pid, STOP_TIMEOUT_MS);
    }
    _pid = 0;
    _endpoint = {};
}

NodeEndpoint LocalNodeAgent::_start()
{
    const QString program = agent_program();
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        throw NodeConnectionError(QStringLiteral("The local node agent program was not found: %1").arg(program));
    const QString home = node_home();
    if (!QFileInfo(home).isDir())
        throw NodeConnectionError(QStringLiteral("The local node's home folder does not exist: %1").arg(home));
    const QString dir = state_dir();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::remove(state_file_path());

    const QByteArray exe = QFile::encodeName(program);
    std::vector<QByteArray> args = {exe, "agent", "--root", QFile::encodeName(home), "--state-dir",
                                    QFile::encodeName(dir), "--parent-pid", QByteArray::number(qint64(::getpid()))};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.constData(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw NodeConnectionError(
            QStringLiteral("Could not start the local node agent: %1").arg(QString::fromLocal8Bit(std::strerror(rc))));
    _pid = pid;

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < START_TIMEOUT_MS) {
        if (!_alive())
            throw NodeConnectionError(QStringLiteral("The local node agent ended at start; see its log in %1").arg(dir));
        QFile f(state_file_path());
        if (f.open(QIODevice::ReadOnly)) {
            const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
            if (qint64(o.value(QStringLiteral("pid")).toDouble()) == pid) {
                NodeEndpoint e;
                e.host = QStringLiteral("127.0.0.1");
                e.port = quint16(o.value(QStringLiteral("port")).toInt());
                e.token = o.value(QStringLiteral("token")).toString();
                if (e.is_valid()) {
                    _endpoint = e;
                    log_manager_glbl().get_logger().info(
                        QStringLiteral("Local node agent started (pid %1, port %2)").arg(pid).arg(e.port));
                    return _endpoint;
                }
            }
        }
        QThread::msleep(20);
    }
    _stop_locked();
    throw NodeConnectionError(QStringLiteral("The local node agent did not start in time"));
}

} // namespace lumivorexcore
