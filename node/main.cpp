// lumivorex-node: the node agent ("agent" mode) and its worker processes
// ("worker" mode).
//
//   lumivorex-node agent --root <node home> --state-dir <dir> [--parent-pid <pid>]
//                        [--listen <address>] [--port <port>] [--user-data <file>]
//                        [--tls-dir <dir>] [--console <file>] [--ssh-host-keys <dir>]
//     Listens on 127.0.0.1 (or the given address and port) and writes <dir>/agent.json (mode 0600) with its
//     pid, port and the node's token, made afresh at every start.
//   lumivorex-node worker --id <n> --root <node home> [--parent-pid <pid>] [--listen <address>]
//                         [--user-data <file> --tls-dir <dir>]
//     With --user-data (a cloud node's launch package) both serve TLS and
//     accept only clients whose certificate the package's CA signed. The
//     agent makes the node's own key and certificate in the TLS folder
//     (default <state dir>/tls) at first start and prints the certificate's
//     fingerprint and the SSH host keys (default /etc/ssh) on the console
//     (the given file, else the standard output) at every start.
//     Reads the token from its standard input, listens on 127.0.0.1 and
//     prints "LVX_WORKER_PORT <port>". Ends when no client has been
//     connected for NodeWorker::CLIENT_GRACE_MS ($LUMIVOREX_NODE_CLIENT_GRACE_MS
//     when set).
//   lumivorex-node model-registry --config <file>
//     Serves the model registry's pages on 127.0.0.1 (see
//     ModelRegistryService) to requests that carry its token; the file
//     (mode 0600) holds its options and the token. Writes
//     its port to the registry's port file; ends once no worker uses it
//     (see node_services::use_service).
//   lumivorex-node node-service --config <file>
//     Runs a node service (the notebook server or the workflow scheduler,
//     see NodeServices) on 127.0.0.1; the file (mode 0600) holds its
//     options. Ends once no worker uses it.
//   lumivorex-node run-child <program> [args...]
//     Runs the program so that it is killed when its parent (a worker) ends.
// Both end when their parent process is gone, so no process outlives the
// program that started the agent.
#include "lumivorexcore/util/ProcessMemory.h"
#include "node/NodeAgent.h"
#include "node/NodeTls.h"
#include "node/NodeWorker.h"

#include "lumivorexcore/cloud/NodeIdentity.h"
#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/model/ModelRegistryService.h"
#include "lumivorexcore/node/NodeServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signal_fd[2] = {-1, -1};

void on_signal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fd[1], &c, 1);
}

// Quits the application on SIGTERM and SIGINT.
void install_signal_handlers(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fd) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signal_fd[0], QSocketNotifier::Read, &app);
    // A database read's statement is stopped on its server first: a worker
    // that ends leaves none running there.
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        lumivorexcore::RelationalClient::cancel_running_reads();
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Quits when the parent process has gone (this process was handed to
// another); when work in progress holds the exit up longer than
// `grace_ms`, the process ends at once.
void watch_parent(QCoreApplication& app, qint64 parent_pid, int grace_ms)
{
    if (parent_pid <= 0)
        return;
    auto orphaned = [&app, grace_ms] {
        std::thread([grace_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms));
            std::_Exit(1);
        }).detach();
        app.quit();
    };
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, &app, [parent_pid, orphaned, timer] {
        if (qint64(::getppid()) != parent_pid) {
            timer->stop();
            orphaned();
        }
    });
    timer->start(300);
    if (qint64(::getppid()) != parent_pid)
        QTimer::singleShot(0, &app, orphaned);
}

// A service outlives the worker that started it: it keeps none of the
// worker's descriptors (the lock of the worker's folder among them, which
// marks its holder as that worker) and no pipe to the worker's agent.
void let_go_of_the_starter()
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    ::close_range(3, ~0U, 0);
}

QString option(const QStringList& args, const QString& name)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
}

QString make_token()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

bool write_state_file(const QString& path, quint16 port, const QString& token)
{
    QJsonObject o;
    o.insert(QStringLiteral("pid"), double(QCoreApplication::applicationPid()));
    o.insert(QStringLiteral("port"), int(port));
    o.insert(QStringLiteral("token"), token);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    return f.commit() && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Removes the state file if it is still this agent's: an agent started
// meanwhile in the same folder keeps its own.
void remove_own_state_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    const qint64 pid = qint64(QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("pid")).toDouble());
    f.close();
    if (pid == QCoreApplication::applicationPid())
        QFile::remove(path);
}

// Prints the node's identity on its console, where the workbench reads it
// with the cloud's console output call.
bool show_identity(const QString& console_path, const lumivorexcore::NodeIdentity& identity)
{
    const QByteArray text = identity.to_console_text().toLatin1();
    if (console_path.isEmpty()) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return std::fflush(stdout) == 0;
    }
    QFile console(console_path);
    if (!console.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return console.write(text) == text.size();
}

int usage()
{
    std::fprintf(stderr, "usage: lumivorex-node agent --root DIR --state-dir DIR [--parent-pid PID]\n"
                         "       lumivorex-node worker --id N --root DIR [--parent-pid PID]\n"
                         "       lumivorex-node run-child PROGRAM [ARGS...]\n");
    return 2;
}

int run_agent(int argc, char** argv, const QStringList& args)
{
    const QString root = QFileInfo(option(args, QStringLiteral("--root"))).canonicalFilePath();
    const QString state_dir = option(args, QStringLiteral("--state-dir"));
    if (root.isEmpty() || state_dir.isEmpty())
        return usage();
    QDir().mkpath(state_dir);
    QFile::setPermissions(state_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The agent's own engine folder (its log), apart from the starter's.
    qputenv("LUMIVOREX_HOME", QFile::encodeName(state_dir + QStringLiteral("/agent")));

    QCoreApplication app(argc, argv);
    install_signal_handlers(app);
    watch_parent(app, option(args, QStringLiteral("--parent-pid")).toLongLong(), 20000);
    // A cloud node serves TLS with its own key and the CA of its user data.
    const QString user_data = option(args, QStringLiteral("--user-data"));
    QString tls_dir = option(args, QStringLiteral("--tls-dir"));
    if (tls_dir.isEmpty())
        tls_dir = state_dir + QStringLiteral("/tls");
    std::optional<lvxnode::NodeTls> tls;
    if (!user_data.isEmpty()) {
        QString error;
        tls = lvxnode::load_node_tls(user_data, tls_dir, true, &error);
        if (!tls) {
            std::fprintf(stderr, "lumivorex-node: no TLS: %s\n", qPrintable(error));
            return 1;
        }
        QString ssh_dir = option(args, QStringLiteral("--ssh-host-keys"));
        if (ssh_dir.isEmpty())
            ssh_dir = QStringLiteral("/etc/ssh");
        if (!show_identity(option(args, QStringLiteral("--console")),
                           lumivorexcore::NodeIdentity{tls->cert_sha256, lvxnode::read_ssh_host_keys(ssh_dir)})) {
            std::fprintf(stderr, "lumivorex-node: cannot write to the console\n");
            return 1;
        }
    }
    const QString token = tls ? tls->token : make_token();
    lvxnode::NodeAgent agent(QCoreApplication::applicationFilePath(), root, state_dir, token);
    agent.remove_ended_workers_folders();
    if (tls)
        agent.enable_tls(tls->config, user_data, tls_dir);
    if (!agent.listen(option(args, QStringLiteral("--listen")), quint16(option(args, QStringLiteral("--port")).toUInt()))) {
        std::fprintf(stderr, "lumivorex-node: cannot listen: %s\n", qPrintable(agent.error_string()));
        return 1;
    }
    const QString state_file = state_dir + QStringLiteral("/agent.json");
    if (!write_state_file(state_file, agent.port(), token)) {
        std::fprintf(stderr, "lumivorex-node: cannot write %s\n", qPrintable(state_file));
        return 1;
    }
    agent.audit(QStringLiteral("Agent started (pid %1, port %2)").arg(QCoreApplication::applicationPid()).arg(agent.port()));
    const int rc = app.exec();
    agent.stop_all_workers();
    agent.audit(QStringLiteral("Agent ended"));
    remove_own_state_file(state_file);
    return rc;
}

int run_worker(int argc, char** argv, const QStringList& args)
{
    bool id_ok = false;
    const int id = option(args, QStringLiteral("--id")).toInt(&id_ok);
    const QString root = QFileInfo(option(args, QStringLiteral("--root"))).canonicalFilePath();
    if (!id_ok || root.isEmpty())
        return usage();
    std::string token_line;
    std::getline(std::cin, token_line);
    const QString token = QString::fromStdString(token_line).trimmed();
    if (token.isEmpty()) {
        std::fprintf(stderr, "lumivorex-node: no token on standard input\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    install_signal_handlers(app);
    watch_parent(app, option(args, QStringLiteral("--parent-pid")).toLongLong(), 2000);
    // $LUMIVOREX_NODE_CLIENT_GRACE_MS (passed on by the agent) shortens the
    // time a worker waits for a client, for tests.
    bool grace_set = false;
    const int grace_ms = qEnvironmentVariableIntValue("LUMIVOREX_NODE_CLIENT_GRACE_MS", &grace_set);
    auto* worker = new lvxnode::NodeWorker(id, root, token,
                                           grace_set && grace_ms > 0 ? grace_ms : lvxnode::NodeWorker::CLIENT_GRACE_MS);
    if (const QString user_data = option(args, QStringLiteral("--user-data")); !user_data.isEmpty()) {
        QString error;
        const std::optional<lvxnode::NodeTls> tls =
            lvxnode::load_node_tls(user_data, option(args, QStringLiteral("--tls-dir")), false, &error);
        if (!tls) {
            std::fprintf(stderr, "lumivorex-node: no TLS: %s\n", qPrintable(error));
            return 1;
        }
        worker->enable_tls(tls->config);
    }
    if (!worker->listen(option(args, QStringLiteral("--listen")))) {
        std::fprintf(stderr, "lumivorex-node: cannot listen: %s\n", qPrintable(worker->error_string()));
        return 1;
    }
    std::printf("LVX_WORKER_PORT %d\n", int(worker->port()));
    std::fflush(stdout);
    const int rc = app.exec();
    delete worker;
    return rc;
}

volatile sig_atomic_t g_child_group = 0;

void end_child_group(int)
{
    if (g_child_group > 0)
        ::kill(-pid_t(g_child_group), SIGKILL);
    ::_exit(128 + SIGTERM);
}

// Runs the program in a process group of its own and ends that whole group
// when the parent (a worker) ends or this process is asked to stop.
int run_child(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const pid_t parent = ::getppid();
    struct sigaction sa {};
    sa.sa_handler = end_child_group;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 1; // the parent ended before the tie was made
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("lumivorex-node: run-child");
        return 127;
    }
    if (child == 0) {
        ::setpgid(0, 0);
        ::execv(argv[2], argv + 2);
        std::perror("lumivorex-node: run-child");
        ::_exit(127);
    }
    ::setpgid(child, child);
    g_child_group = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child_group = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int run_model_registry(int argc, char** argv, const QStringList& args)
{
    const QString conf_path = option(args, QStringLiteral("--config"));
    QFile f(conf_path);
    if (conf_path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return usage();
    const QJsonObject conf = QJsonDocument::fromJson(f.readAll()).object();
    const QString root = conf.value(QStringLiteral("registry_root")).toString();
    const QString token = conf.value(QStringLiteral("token")).toString();
    if (root.isEmpty() || token.isEmpty())
        return usage();
    QCoreApplication app(argc, argv);
    lumivorexcore::ModelRegistryService service(root);
    service.require_token(token);
    if (!service.listen(0)) {
        std::fprintf(stderr, "lumivorex-node: the model registry cannot listen\n");
        return 1;
    }
    QSaveFile port_file(lumivorexcore::ModelRegistryService::port_file(root));
    if (!port_file.open(QIODevice::WriteOnly) || port_file.write(QByteArray::number(service.port())) < 0 ||
        !port_file.commit())
        return 1;
    const lumivorexcore::node_services::ServiceUsersWatch users(root);
    const int rc = app.exec();
    QFile::remove(lumivorexcore::ModelRegistryService::port_file(root));
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    if (argc > 1 && std::strcmp(argv[1], "run-child") == 0)
        return run_child(argc, argv);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString mode = args.value(0);
    if (mode == QLatin1String("agent"))
        return run_agent(argc, argv, args);
    if (mode == QLatin1String("worker"))
        return run_worker(argc, argv, args);
    if (mode == QLatin1String("model-registry") || mode == QLatin1String("node-service"))
        let_go_of_the_starter();
    if (mode == QLatin1String("model-registry"))
        return run_model_registry(argc, argv, args);
    if (mode == QLatin1String("node-service")) {
        const QString conf_path = option(args, QStringLiteral("--config"));
        if (conf_path.isEmpty())
            return usage();
        QCoreApplication app(argc, argv);
        return lumivorexcore::node_services::run_service(conf_path);
    }
    return usage();
}
