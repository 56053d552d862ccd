/*
 * Starts, finds and runs helper services as processes of their own, one state folder for each
 * kind. The start handler registers this process as a user, takes the start lock, and either
 * returns the port and token of a running service or writes new settings, launches the node
 * program and polls the folder. The launched process enters at run_service, serves the notebook or
 * the workflow scheduler, and writes its port file once it can be reached. File locks tie the two
 * sides together: users hold a shared one, and the service ends when it obtains the exclusive one.
 */
#include "lumivorexcore/node/NodeServices.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/node/WorkflowSchedulerService.h"
#include "lumivorexcore/util/LoopbackOwnerRelay.h"
#include "lumivorexcore/util/LoopbackPeer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumivorexcore {

LVX_API_RECORD(StartNodeServiceRequest)
LVX_API_RECORD(StartNodeServiceResponse)

namespace node_services {

namespace {

constexpr int kStartWaitSteps = 600; // 100 ms each: a notebook server may take a while

// The signal between the two sides: a service writes it when it can take connections and removes
// it when it ends normally.
QString port_file(const QString& dir) { return QDir(dir).filePath(QStringLiteral("service.port")); }
QString conf_file(const QString& dir) { return QDir(dir).filePath(QStringLiteral("service.conf")); }

// Gives 0 when the file is missing, empty or not a number, so 0 stands for "no port". The services
// write the file through QSaveFile, so half a number is not seen here.
int read_port(const QString& dir)
{
    QFile f(port_file(dir));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

// True when our own service listens on the port: a port file may outlive
// its service, and another local user may have taken the port since.
bool answers(int port) { return loopback_peer::own_service_listens(port); }

QString users_file(const QString& dir) { return QDir(dir).filePath(QStringLiteral("service.users")); }

#ifndef _WIN32
// O_CLOEXEC matters for the locking: a lock taken with flock lasts while any copy of the
// descriptor is open. If the launched service inherited its starter's copy, the shared lock would
// outlive the starter and the service would not notice that its users had gone.
int open_users_file(const QString& dir)
{
    return ::open(QFile::encodeName(users_file(dir)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}
#endif

// Writes `data` to a new file only its owner can read.
bool write_private(const QString& path, const QByteArray& data)
{
    // The old file goes first because NewOnly refuses an existing one. The permissions are
    // narrowed before the data is written, so the token does not sit in a file with wider ones.
    QFile::remove(path);
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
           f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) && f.write(data) == data.size() &&
           f.flush();
}

ApiResponsePtr answered(const std::shared_ptr<StartNodeServiceResponse>& response, OPResult op)
{
    response->op_result = std::move(op);
    return response;
}

ApiResponsePtr handle_start_node_service(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<StartNodeServiceRequest>(request);
    auto response = std::make_shared<StartNodeServiceResponse>();
    const QString kind = service_kind(r.svc_name);
    if (kind.isEmpty())
        return answered(response, OPResult::make_error(QStringLiteral("Unknown node service '%1'").arg(r.svc_name)));
    // Checked before anything is created or launched, so that the caller gets this message at once
    // and not a timeout.
    if (kind == QLatin1String("notebook") && notebook_program().isEmpty())
        return answered(response, OPResult::make_error(QStringLiteral(
                                         "The notebook service needs Jupyter Notebook on the node (Debian package "
                                         "jupyter-notebook), which is not installed.")));
    const QString dir = state_dir(ctx.node_root, kind);
    if (!QDir().mkpath(dir))
        return answered(response, OPResult::make_error(QStringLiteral("Cannot create %1").arg(dir)));
    // Set again on each request, so a folder that already existed with wider permissions is
    // narrowed too.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Must come before looking for a running service. Once this process holds the shared lock, the
    // service cannot obtain the exclusive one and end between the check and the client's first
    // connection.
    if (!use_service(dir))
        return answered(response, OPResult::make_error(QStringLiteral("The service %1 is still ending").arg(r.svc_name)));
    // Held until the function returns, through the whole wait for the port. A second caller
    // therefore waits here and then finds the running service, and does not launch another.
    const ServiceStartLock starting(dir);
    if (!starting.held())
        return answered(response,
                        OPResult::make_error(QStringLiteral("The service %1 is still being started").arg(r.svc_name)));
    const int running = read_port(dir);
    // A port number alone proves nothing, so the listener is tested before its port is handed out.
    // The token is read back from the settings file the service was started with; if that cannot
    // be opened, a new start follows.
    if (answers(running)) {
        QFile f(conf_file(dir));
        if (f.open(QIODevice::ReadOnly)) {
            response->port = running;
            response->token = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("token")).toString();
            return answered(response, OPResult::make_success(QStringLiteral("The service runs")));
        }
    }
    // An old port file has to go before the launch, or the polling loop would take its number for
    // the new service's port.
    QFile::remove(port_file(dir));
    if (ctx.node_program.isEmpty())
        return answered(response, OPResult::make_error(QStringLiteral("The node cannot start services")));
    const QString token = new_token();
    const QJsonObject conf{{"kind", kind},
                           {"node_root", ctx.node_root},
                           {"state_dir", dir},
                           {"token", token}};
    // Written before the launch because the new process reads it first thing. Only the path of
    // this file is on the command line, which other users can see; the token is inside.
    if (!write_private(conf_file(dir), QJsonDocument(conf).toJson()))
        return answered(response, OPResult::make_error(QStringLiteral("Cannot write the service's settings")));
    // Detached, so the service outlives this process and can serve others that use the same
    // folder.
    if (!QProcess::startDetached(ctx.node_program, {QStringLiteral("node-service"), QStringLiteral("--config"),
                                                    conf_file(dir)},
                                 dir))
        return answered(response, OPResult::make_error(QStringLiteral("Could not start the service %1").arg(r.svc_name)));
    // 600 steps of 100 ms give the service about 60 seconds. Each step looks for one of two files:
    // the port file for success, or service.failed for a reason to pass on.
    for (int waited = 0; waited < kStartWaitSteps; ++waited) {
        const int port = read_port(dir);
        if (port > 0) {
            response->port = port;
            response->token = token;
            return answered(response, OPResult::make_success(QStringLiteral("Started the service %1").arg(r.svc_name)));
        }
        QFile failed(QDir(dir).filePath(QStringLiteral("service.failed")));
        if (failed.open(QIODevice::ReadOnly)) {
            const QString why = QString::fromUtf8(failed.readAll()).trimmed();
            // Removed once read, so the next start does not report this failure as its own.
            failed.remove();
            return answered(response, OPResult::make_error(why));
        }
        QThread::msleep(100);
    }
    return answered(response, OPResult::make_error(QStringLiteral("The service %1 did not start").arg(r.svc_name)));
}

// Written out as a Python module by run_notebook on each start. For "/lab/tree/a/b.ipynb" the
// handler gets "a/b.ipynb" and redirects to "notebooks/a/b.ipynb"; a folder goes to "tree/",
// another existing file to "edit/", and the rest answer 404. Folders are tested first, so one
// whose name ends in ".ipynb" still opens as a folder.
const char* kExtension = R"PY(# Maps the addresses the workbench opens onto the notebook server's pages.
import os

from notebook.base.handlers import IPythonHandler
from notebook.utils import url_escape, url_path_join
from tornado import web


class _MapHandler(IPythonHandler):
    @web.authenticated
    def get(self, path=""):
        path = path or ""
        cm = self.contents_manager
        if path.startswith("/"):
            # A full path of the node: taken below the notebook folder only.
            root = os.path.realpath(cm.root_dir)
            full = os.path.realpath(path)
            if full == root or full.startswith(root + os.sep):
                path = os.path.relpath(full, root)
                path = "" if path == "." else path
        path = path.strip("/")
        if not path or cm.dir_exists(path):
            target = "tree/" + path if path else "tree"
        elif path.endswith(".ipynb"):
            target = "notebooks/" + path
        elif cm.file_exists(path):
            target = "edit/" + path
        else:
            raise web.HTTPError(404, "No file " + path)
        self.redirect(url_path_join(self.base_url, url_escape(target)))


def load_jupyter_server_extension(nbapp):
    app = nbapp.web_app
    base = app.settings["base_url"]
    app.add_handlers(".*$", [
        (url_path_join(base, r"/lab/?"), _MapHandler),
        (url_path_join(base, r"/doc/?"), _MapHandler),
        (url_path_join(base, r"/lab/tree/(.*)"), _MapHandler),
        (url_path_join(base, r"/doc/tree/(.*)"), _MapHandler),
    ])
)PY";

// Whether a server accepts connections on the local socket `path`.
bool socket_answers(const QString& path)
{
    // Blocks for up to a second. The connection is dropped when `probe` goes out of scope.
    QLocalSocket probe;
    probe.connectToServer(path);
    return probe.waitForConnected(1000);
}

// The notebook server as a child, listening on a local socket in the
// service's folder (owner only) that only a relay on a loopback port
// reaches: the notebook server itself cannot tell another local user's
// connection from ours, the relay closes theirs unanswered. The port file
// is written once the server answers.
int run_notebook(const QJsonObject& conf, const QString& dir)
{
    // Looked up again, as this runs in the launched process and not in the one that handled the
    // request.
    const QString program = notebook_program();
    if (program.isEmpty())
        return 1;
    const QString py_dir = QDir(dir).filePath(QStringLiteral("python"));
    QDir().mkpath(py_dir);
    {
        // The inner block ends the file's life before the server starts. The module has to be in
        // place by then, since the server imports it while loading its extensions.
        QSaveFile f(QDir(py_dir).filePath(notebook_extension_module() + QStringLiteral(".py")));
        if (!f.open(QIODevice::WriteOnly) || f.write(notebook_extension_source()) < 0 || !f.commit())
            return 1;
    }
    // A socket's path is short (sun_path): where the service's folder is too
    // deep, a private temporary folder holds it.
    QString socket_path = QDir(dir).filePath(QStringLiteral("notebook.sock"));
    std::unique_ptr<QTemporaryDir> socket_dir;
    // The length is counted in encoded bytes, as the system does: a name with accents takes more
    // bytes than it has characters. `socket_dir` lives until the function returns, so the
    // temporary folder is removed only after the server has been stopped.
    if (QFile::encodeName(socket_path).size() > 100) {
        socket_dir = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("lvx-nb-XXXXXX")));
        if (!socket_dir->isValid())
            return 1;
        socket_path = socket_dir->filePath(QStringLiteral("s"));
    }
    // Clears a socket file left by an earlier run.
    QFile::remove(socket_path);
    LoopbackOwnerRelay relay(socket_path);
    // Port 0 lets the system choose, and port() tells the choice. The relay listens before the
    // server exists, but its port stays unpublished until the server answers.
    if (!relay.listen(0))
        return 1;
    const quint16 port = relay.port();
    QProcess jupyter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The service's folder goes in front so that its module is found first; an existing value is
    // kept after a colon.
    env.insert(QStringLiteral("PYTHONPATH"), py_dir + (env.contains(QStringLiteral("PYTHONPATH"))
                                                           ? QLatin1Char(':') + env.value(QStringLiteral("PYTHONPATH"))
                                                           : QString()));
    // The token travels in the environment (owner only), never on the command line.
    env.insert(QStringLiteral("JUPYTER_TOKEN"), conf.value(QStringLiteral("token")).toString());
    env.insert(QStringLiteral("JUPYTER_CONFIG_DIR"), QDir(dir).filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("JUPYTER_RUNTIME_DIR"), QDir(dir).filePath(QStringLiteral("runtime")));
    jupyter.setProcessEnvironment(env);
    jupyter.setWorkingDirectory(conf.value(QStringLiteral("node_root")).toString());
    // The server's log shows its addresses with the token masked.
    jupyter.setProcessChannelMode(QProcess::MergedChannels);
    jupyter.setStandardOutputFile(QDir(dir).filePath(QStringLiteral("notebook.log")));
    // The server gets no TCP port of its own. The extension is switched on by the same name its
    // file was written under.
    QStringList args{QStringLiteral("--no-browser"), QStringLiteral("--sock=") + socket_path,
                     QStringLiteral("--sock-mode=0600"),
                     QStringLiteral("--notebook-dir=") + conf.value(QStringLiteral("node_root")).toString(),
                     QStringLiteral("--NotebookApp.nbserver_extensions=%1=True").arg(notebook_extension_module())};
#ifndef _WIN32
    // Jupyter refuses to run as root without this option.
    if (::geteuid() == 0) // a node agent run by root (test machines)
        args << QStringLiteral("--allow-root");
#endif
    jupyter.start(program, args);
    // Tells only that the program was launched; whether it serves is found out by the timer below.
    if (!jupyter.waitForStarted(10000))
        return 1;
    // Asks the event loop to quit once no process uses the service. It lives until the function
    // returns, so the exclusive lock is still held while the server is being stopped.
    const ServiceUsersWatch users(dir);
    bool published = false;
    // The relay serves its connections while the server runs.
    QTimer watch;
    // Does two jobs: ends the loop when the server is gone, and publishes the port once. Until
    // then it runs every 200 ms to keep the start short, afterwards once a second.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (jupyter.state() != QProcess::Running) {
            QCoreApplication::quit();
            return;
        }
        if (!published && socket_answers(socket_path)) {
            // The number written is the relay's port, not the socket's path. If it cannot be
            // written, nobody could find the service, so it ends.
            QSaveFile f(port_file(dir));
            if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(port)) < 0 || !f.commit()) {
                QCoreApplication::quit();
                return;
            }
            published = true;
            watch.setInterval(1000);
        }
    });
    // Ends the loop as soon as the server exits, without waiting for the next tick of the timer.
    QObject::connect(&jupyter, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), [] {
        QCoreApplication::quit();
    });
    watch.start(200);
    QCoreApplication::exec();
    // Withdrawn before the server is stopped, so no reader picks up the port of a service that is
    // going away.
    QFile::remove(port_file(dir));
    // Still running means that the loop was ended from this side, as when the last user has gone.
    // The server gets 5 seconds to finish by itself before it is killed, and the result is 0.
    if (jupyter.state() == QProcess::Running) {
        jupyter.terminate();
        if (!jupyter.waitForFinished(5000))
            jupyter.kill();
        jupyter.waitForFinished(2000);
        return 0;
    }
    // The server ended by itself. Before publishing, that is a failed start, and the 1 makes
    // run_service leave a reason for the waiting starter.
    return published ? 0 : 1;
}

// Serves the scheduler inside this process, with no child and no relay; requests are held off by
// the token. `argc_dummy` is not used.
int run_workflow(const QJsonObject& conf, const QString& dir, int argc_dummy)
{
    Q_UNUSED(argc_dummy)
    const QString token = conf.value(QStringLiteral("token")).toString();
    if (token.isEmpty())
        return 1; // never served to every local user
    WorkflowSchedulerService service(conf.value(QStringLiteral("node_root")).toString());
    // Set before listen, so there is no moment at which requests are taken without a token.
    service.require_token(token);
    if (!service.listen(0))
        return 1;
    // Comes after listen because the port is known only then, and because a starter connects as
    // soon as it sees the file.
    QSaveFile f(port_file(dir));
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(service.port())) < 0 || !f.commit())
        return 1;
    const ServiceUsersWatch users(dir);
    const int rc = QCoreApplication::exec();
    // Removed while `users` still holds the exclusive lock, so a process waiting in use_service
    // does not find the old port afterwards.
    QFile::remove(port_file(dir));
    return rc;
}

} // namespace

// Registers this process as a user of the service in `dir` until the process ends; there is no
// call to give it up. False means the lock could not be had in time, as when the service is
// ending. On Windows nothing is locked and the answer is true.
bool use_service(const QString& dir, int timeout_ms)
{
#ifndef _WIN32
    // The descriptors stay open while the process runs, one a file; a file
    // made anew (its folder removed meanwhile) is taken again.
    static QMutex mutex;
    // Maps each users file to its locked descriptor, so repeated calls take one lock and not a new
    // one each time. The mutex is also held during the wait below, so other threads' calls queue
    // behind it.
    static QHash<QString, int> held;
    const QByteArray path = QFile::encodeName(QFileInfo(users_file(dir)).absoluteFilePath());
    QMutexLocker lock(&mutex);
    const auto it = held.constFind(QString::fromLocal8Bit(path));
    if (it != held.constEnd()) {
        // The path may now name another file than the locked one. Same inode and device mean the
        // lock still counts; otherwise it sits on a deleted file that no service looks at, and is
        // given up for a new one.
        struct stat now {}, ours {};
        if (::stat(path.constData(), &now) == 0 && ::fstat(*it, &ours) == 0 && now.st_ino == ours.st_ino &&
            now.st_dev == ours.st_dev)
            return true;
        ::close(*it);
        held.remove(QString::fromLocal8Bit(path));
    }
    const int fd = open_users_file(dir);
    if (fd < 0)
        return false;
    QElapsedTimer waited;
    waited.start();
    // An exclusive lock is the service ending.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // Only a lock held by another or an interrupted call is worth another try; other errors
        // end the wait at once. At least one attempt is made, even with a timeout of 0.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() > timeout_ms) {
            ::close(fd);
            return false;
        }
        QThread::msleep(50);
    }
    // Keeping the descriptor open is what keeps the lock; closing it would release the service.
    held.insert(QString::fromLocal8Bit(path), fd);
#else
    Q_UNUSED(dir)
    Q_UNUSED(timeout_ms)
#endif
    return true;
}

// Lets one starter at a time work in `dir`. Each instance opens the file for itself, so two
// threads of one process exclude each other as well. The constructor does not throw: the caller
// has to ask held() whether the lock was obtained.
ServiceStartLock::ServiceStartLock(const QString& dir, int timeout_ms)
{
#ifndef _WIN32
    const int fd = ::open(QFile::encodeName(QDir(dir).filePath(QStringLiteral("service.start"))).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    QElapsedTimer waited;
    waited.start();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() > timeout_ms) {
            ::close(fd);
            return;
        }
        QThread::msleep(50);
    }
    // Set only after the lock is obtained, so a descriptor in `_fd` means a lock that is held.
    _fd = fd;
#else
    Q_UNUSED(dir)
    Q_UNUSED(timeout_ms)
    _fd = 0;
#endif
}

ServiceStartLock::~ServiceStartLock()
{
#ifndef _WIN32
    // Closing releases the lock. The lock file itself stays: if it were deleted, two starters
    // could each lock a different file of the same name.
    if (_fd >= 0)
        ::close(_fd);
#endif
}

// Ends the service when nobody uses it, by trying for the exclusive lock once a second. It needs a
// running event loop. The starter must hold its shared lock before launching, as the handler does,
// or the first try would succeed and end the new service.
ServiceUsersWatch::ServiceUsersWatch(const QString& dir) : _timer(std::make_unique<QTimer>())
{
#ifndef _WIN32
    _fd = open_users_file(dir);
    // No process holds a shared lock once this takes the exclusive one; it
    // is kept until the service has ended.
    QObject::connect(_timer.get(), &QTimer::timeout, [this] {
        // Without a descriptor no user could be seen, so the service ends then too and does not
        // run on unattended.
        if (_fd < 0 || ::flock(_fd, LOCK_EX | LOCK_NB) == 0) {
            _timer->stop();
            QCoreApplication::quit();
        }
    });
    _timer->start(1000);
#else
    Q_UNUSED(dir)
#endif
}

ServiceUsersWatch::~ServiceUsersWatch()
{
#ifndef _WIN32
    // Releases the exclusive lock, which lets a process waiting in use_service go on and start the
    // service anew.
    if (_fd >= 0)
        ::close(_fd);
#endif
}

QString new_token()
{
    // 32 random bytes from the operating system's generator, written as 64 hexadecimal digits, so
    // the token needs no escaping in JSON or the environment.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

// Maps the requested name to the kind that names the state folder and selects the runner in
// run_service; a new kind needs a branch there too. An empty answer means the name cannot be
// started.
QString service_kind(const QString& svc_name)
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral("notebook");
    if (svc_name == QLatin1String("airflow"))
        return QStringLiteral("workflow");
    return QString();
}

// The kind is the last folder, as in ".../services/notebook", so one node root has one service of
// each kind.
QString state_dir(const QString& node_root, const QString& kind)
{
    return QDir(node_root).filePath(QLatin1String(CoreDef::CONFIG_DIR) + QStringLiteral("/services/") + kind);
}

int published_port(const QString& node_root, const QString& svc_name, QString* error)
{
    // "mlflow" is known here but not in service_kind: its port can be looked up, while a request
    // to start it is refused as unknown. That port is put there by publish_registry_port.
    const QString kind = svc_name == QLatin1String("mlflow") ? QStringLiteral("registry") : service_kind(svc_name);
    if (kind.isEmpty()) {
        if (error)
            *error = QStringLiteral("Unknown node service '%1'").arg(svc_name.left(64));
        return 0;
    }
    // Reports what the file says without testing for a listener, so the port of a service that
    // ended abruptly can still be returned.
    const int port = read_port(state_dir(node_root, kind));
    if ((port <= 0 || port > 65535) && error)
        *error = QStringLiteral("The node service %1 is not running").arg(svc_name);
    // Anything outside 1 to 65535 becomes 0, and `error`, when given, says the service is not
    // running. On success `error` is left as it was.
    return port > 0 && port <= 65535 ? port : 0;
}

// Puts a port where published_port finds it for "mlflow". Failures are not reported. Publishing 0
// makes the registry read as not running.
void publish_registry_port(const QString& node_root, int port)
{
    const QString dir = state_dir(node_root, QStringLiteral("registry"));
    QDir().mkpath(dir);
    QSaveFile f(port_file(dir));
    if (f.open(QIODevice::WriteOnly) && f.write(QByteArray::number(port)) >= 0)
        f.commit();
}

// Searches the PATH of the calling process and gives an empty string when the program is not
// found, which callers take as not installed.
QString notebook_program() { return QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")); }

QByteArray notebook_extension_source() { return QByteArray(kExtension); }

// Serves both as the file name and as the name given to the server; the two must agree for the
// extension to load.
QString notebook_extension_module() { return QStringLiteral("lvx_notebook_paths"); }

// Entry of the launched process. The result is 2 for settings that cannot be used or an unknown
// kind, and otherwise whatever the runner returns.
int run_service(const QString& conf_path)
{
    QFile f(conf_path);
    if (!f.open(QIODevice::ReadOnly))
        return 2;
    const QJsonObject conf = QJsonDocument::fromJson(f.readAll()).object();
    const QString kind = conf.value(QStringLiteral("kind")).toString();
    const QString dir = conf.value(QStringLiteral("state_dir")).toString();
    // Settings that are not valid JSON end here as well, since they read as an empty object.
    // Without a folder there is nowhere to leave a reason.
    if (dir.isEmpty())
        return 2;
    int rc = 2;
    if (kind == QLatin1String("notebook"))
        rc = run_notebook(conf, dir);
    else if (kind == QLatin1String("workflow"))
        rc = run_workflow(conf, dir, 0);
    // A starter waits for one of two files, so a failure before the port was published must leave
    // the other. With a port file present the starter already has its answer, and no note is
    // written.
    if (rc != 0 && !QFile::exists(port_file(dir))) {
        QSaveFile failed(QDir(dir).filePath(QStringLiteral("service.failed")));
        if (failed.open(QIODevice::WriteOnly)) {
            failed.write(QStringLiteral("The %1 service stopped or could not start").arg(kind).toUtf8());
            failed.commit();
        }
    }
    return rc;
}

} // namespace node_services

LVX_API_HANDLER(StartNodeServiceRequest, node_services::handle_start_node_service)

} // namespace lumivorexcore
