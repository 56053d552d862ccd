// Web page tabs and the node services they show: the access header that the
// tunnel puts into every request, the workflow scheduler's pages and
// answers, the help pages' server, the node service tab (URL template,
// start options, presentation, failures), the tab manager's web slots, the
// system-browser fallback through an xdg-open stub, downloads answered by one
// tab, reload, and the services of a local test node through real tunnels
// (the notebook server only where jupyter-notebook is installed).
#include "EnvVar.h"
#include "LocalTestNode.h"
#include "Processes.h"
#include "TabFixture.h"
#include "TunnelSignIn.h"

#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/browser_view/CreateTunnelForExtSvcThread.h"
#include "lumivorex/browser_view/DocsServer.h"
#include "lumivorex/browser_view/ExtSvcTab.h"
#include "lumivorex/browser_view/HelpTab.h"
#include "lumivorex/browser_view/WebEngineSetup.h"
#include "lumivorex/browser_view/WebPageTab.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/tab/TabAction.h"
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/model/ModelRegistryService.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/node/WorkflowSchedulerService.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/HttpAuthInjector.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"
#include "lumivorexcore/tunnel/TunnelGate.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkInterface>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QUrlQuery>
#include <QtTest>
#include <utility>

#include <csignal>
#include <unistd.h>

#ifdef LUMIVOREX_HAVE_WEBENGINE
#include "lumivorex/browser_view/WebEnginePage.h"

#include <QWebEnginePage>
#include <QWebEngineView>
#endif

using namespace lumivorexcore;

namespace {


struct HttpReply {
    int status = 0;
    QByteArray head;
    QByteArray body;
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
};

// One request on its own connection; the event loop runs meanwhile, so the
// server may live in this thread.
HttpReply http_get(int port, const QByteArray& target, const QByteArray& extra_headers = {})
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    s.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nConnection: close\r\n" + extra_headers + "\r\n");
    QByteArray all;
    QTest::qWaitFor(
        [&s, &all] {
            all += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        },
        30000);
    all += s.readAll();
    HttpReply r;
    const int end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return r;
    r.head = all.left(end);
    r.body = all.mid(end + 4);
    const QList<QByteArray> first = r.head.left(r.head.indexOf("\r\n")).split(' ');
    r.status = first.value(1).toInt();
    return r;
}

// A loopback HTTP server that counts the requests for its one page.
class CountingServer : public QTcpServer {
public:
    CountingServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The whole head, however long: the tests' web profile keeps the
                    // cookies of earlier runs' local services, all sent to 127.0.0.1.
                    if (!s->peek(s->bytesAvailable()).contains("\r\n\r\n"))
                        return;
                    const QByteArray head = s->readAll();
                    if (!head.startsWith("GET / "))
                        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    else {
                        ++hits;
                        const QByteArray body = "<html><head><title>page " + QByteArray::number(hits) +
                                                "</title></head><body>hit " + QByteArray::number(hits) + "</body></html>";
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body);
                    }
                    s->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    int hits = 0;
};

// A loopback service that records each request head it gets and answers
// 200 (101 to a web socket upgrade), then closes.
class HeadRecorder : public QTcpServer {
public:
    HeadRecorder()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                ++connections;
                auto buf = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
                    *buf += s->readAll();
                    const int end = buf->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    heads << buf->left(end);
                    buf->clear();
                    s->write(heads.last().toLower().contains("\r\nupgrade: websocket")
                                 ? QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                              "Connection: Upgrade\r\n\r\n")
                                 : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
                    s->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    int connections = 0;
    QList<QByteArray> heads;
};

// A plain web page tab (the base's constructor is for kinds).
class PageTab : public WebPageTab {
public:
    PageTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state, const QString& url)
        : WebPageTab(key, tab_id, tab_name, bench_state, url)
    {
    }
};

// A workflow file as code export writes it.
void write_dag(const QString& node_root, const QString& dag_id, const QStringList& tasks, const QString& flow)
{
    const QString dir = node_root + "/generated_code/" + dag_id;
    QDir().mkpath(dir);
    QFile f(dir + "/" + dag_id + "_dag.py");
    QVERIFY(f.open(QIODevice::WriteOnly));
    QString code = QStringLiteral("# Generated by Lumivorex AI: workflow %1, engine DuckDB.\nimport datetime\n"
                                  "from airflow import DAG\nfrom airflow.operators.python import PythonOperator\n\n"
                                  "def _run_library(module):\n    pass\n\n\n"
                                  "with DAG(dag_id='%1', start_date=datetime.datetime(2024, 1, 1), schedule=None, "
                                  "catchup=False) as dag:\n")
                       .arg(dag_id);
    for (const QString& t : tasks)
        code += QStringLiteral("    t_%1 = PythonOperator(task_id='%1', python_callable=_run_library, op_args=['%2_%1'])\n")
                    .arg(t, dag_id);
    if (!flow.isEmpty())
        code += "    " + flow + "\n";
    f.write(code.toUtf8());
}

// An empty notebook file at `path`.
bool write_empty_notebook(const QString& path)
{
    QFile nb(path);
    return nb.open(QIODevice::WriteOnly) &&
           nb.write(R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})") > 0;
}

QStringList names_of(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << Mnemonics::plain_text(a);
    return out;
}

} // namespace

class TestBrowserView : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;      // the local test node's home
    QTemporaryDir scratch;   // stubs, downloads
    std::unique_ptr<TabBench> fx;
    CloudNodePtr local_node;
    CloudNodePtr remote_node;
    int next_tab_id = 200;

    std::unique_ptr<ExtSvcTab> make_svc_tab(const QString& svc, const QString& url, const CloudNodePtr& node)
    {
        return Tab::create<ExtSvcTab>(svc, url, node, next_tab_id++, svc + " tab", fx->state.get(), QString("tip"));
    }

    // The rows of the node services' pages: the notebook of `notebook` in
    // the node home, the registry's first page, the scheduler's `dag_path`.
    void add_service_rows(const QString& notebook, const QString& dag_path)
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("url");
        QTest::newRow("notebook") << "jupyter_lab" << ExploreTab::notebook_url(home.filePath(notebook), local_node);
        QTest::newRow("registry") << "mlflow" << "http://127.0.0.1:{port}/";
        QTest::newRow("scheduler") << "airflow" << "http://127.0.0.1:{port}" + dag_path;
    }

    // A page handed to the system browser, come in through its one-time
    // address: the tunnel's answer, the cookie it sets and where it leads
    // the browser on (empty when it leads nowhere).
    struct Entered {
        int port = 0;
        HttpReply first;
        QByteArray cookie;
        QByteArray to;
    };
    static Entered enter(const QString& handoff)
    {
        const QUrl url(tunnel_test::address_from_handoff(handoff));
        Entered e;
        e.port = url.port();
        e.first = http_get(e.port, url.path(QUrl::FullyEncoded).toUtf8() + "?" + url.query(QUrl::FullyEncoded).toUtf8(),
                           "Sec-Fetch-Site: cross-site\r\n");
        e.cookie = e.first.header("Set-Cookie").split(';').first();
        const QByteArray lead = "content=\"0;url=";
        const int at = e.first.body.indexOf(lead);
        if (at >= 0)
            e.to = e.first.body.mid(at + lead.size(), e.first.body.indexOf('"', at + lead.size()) - at - lead.size());
        return e;
    }

    // Waits for the tab's tunnel request to end and its handler to run.
    bool wait_tunnel(ExtSvcTab& tab)
    {
        const bool ended = QTest::qWaitFor(
            [&tab] { return !tab.create_tunnel_for_ext_svc_thread || tab.create_tunnel_for_ext_svc_thread->isFinished(); },
            90000);
        QTest::qWait(100); // the finish handler comes with the next events
        return ended;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid() && scratch.isValid());
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        fx = std::make_unique<TabBench>();
        local_node = std::make_shared<LocalTestCloudNode>();
        fx->state->cloud_manager->append_node(local_node);
        CloudNode::Args args;
        args.name = "far node";
        args.instance_id = "i-far";
        args.state = NodeState::RUNNING;
        args.dns_address = "203.0.113.7";
        remote_node = std::make_shared<CloudNode>(args);
    }

    void cleanupTestCase()
    {
        QVERIFY(fx->wait_all_jobs(90000));
        fx->state->tcp_tunnel_manager->disconnect_all_tcp_tunnels();
        fx.reset();
    }

    // The tunnel's access header: in every request head, in place of the
    // client's own, and nowhere else (bodies, frames after an upgrade).
    void auth_header_injection_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        const QByteArray A = "Authorization: token T\r\n";
        QTest::newRow("plain GET") << QByteArray("GET /lab HTTP/1.1\r\nHost: h\r\n\r\n")
                                   << QByteArray("GET /lab HTTP/1.1\r\n" + A + "Host: h\r\n\r\n");
        QTest::newRow("client's own header replaced")
            << QByteArray("GET / HTTP/1.1\r\nauthorization: token WRONG\r\nHost: h\r\n\r\n")
            << QByteArray("GET / HTTP/1.1\r\n" + A + "Host: h\r\n\r\n");
        QTest::newRow("body looking like a request passes as it is")
            << QByteArray("POST /api HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /x HTTP/1.1\r\nA: b\r\n\r\n")
            << QByteArray("POST /api HTTP/1.1\r\n" + A + "Content-Length: 26\r\n\r\nGET /x HTTP/1.1\r\nA: b\r\n\r\n");
        QTest::newRow("two requests on one connection")
            << QByteArray("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n")
            << QByteArray("GET /a HTTP/1.1\r\n" + A + "\r\nGET /b HTTP/1.1\r\n" + A + "\r\n");
        QTest::newRow("chunked body, then the next request")
            << QByteArray("PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\r\n\r\nX\r\n0\r\n\r\nGET /n HTTP/1.1\r\n\r\n")
            << QByteArray("PUT /f HTTP/1.1\r\n" + A +
                          "Transfer-Encoding: chunked\r\n\r\n5\r\n\r\n\r\nX\r\n0\r\n\r\nGET /n HTTP/1.1\r\n" + A + "\r\n");
        QTest::newRow("web socket frames after the upgrade untouched")
            << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET / HTTP/1.1\r\n\r\n")
            << QByteArray("GET /ws HTTP/1.1\r\n" + A + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    }
    void auth_header_injection()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        HttpAuthInjector whole("Authorization: token T");
        QCOMPARE(whole.feed(in), out);
        // The same bytes one at a time give the same stream.
        HttpAuthInjector bytewise("Authorization: token T");
        QByteArray got;
        for (char c : in)
            got += bytewise.feed(QByteArray(1, c));
        QCOMPARE(got, out);
    }

    // The workflow scheduler over generated workflow files.
    void workflow_answers_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("expected_parts");
        QTest::newRow("list page") << QByteArray("/") << 200 << QStringList{"sales_flow", "dags/sales_flow/graph", "single"};
        QTest::newRow("known workflow") << QByteArray("/api/v1/dags/sales_flow") << 200
                                        << QStringList{"\"dag_id\":\"sales_flow\"", "\"is_active\":true"};
        QTest::newRow("percent-encoded id") << QByteArray("/api/v1/dags/sales%5Fflow?fields=x") << 200
                                            << QStringList{"\"dag_id\":\"sales_flow\""};
        QTest::newRow("unknown workflow") << QByteArray("/api/v1/dags/nope") << 404 << QStringList{"DAG not found"};
        QTest::newRow("all workflows") << QByteArray("/api/v1/dags") << 200 << QStringList{"\"total_entries\":2"};
        QTest::newRow("graph page") << QByteArray("/dags/sales_flow/graph") << 200
                                    << QStringList{">prep<", ">clean<", ">report<", ">final<", "4 task(s), 4 dependencies"};
        QTest::newRow("graph of unknown") << QByteArray("/dags/nope/graph") << 404 << QStringList{"No workflow nope"};
        QTest::newRow("markup in a name is escaped") << QByteArray("/dags/%3Cb%3E/graph") << 404
                                                     << QStringList{"No workflow &lt;b&gt;"};
    }
    void workflow_answers()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QStringList, expected_parts);
        QTemporaryDir root;
        write_dag(root.path(), "sales_flow", {"prep", "clean", "report", "final"},
                  "t_prep >> [t_clean, t_report] >> t_final");
        write_dag(root.path(), "single", {"only"}, QString());
        WorkflowSchedulerService service(root.path());
        const QByteArray answer = service.answer("GET", target);
        QCOMPARE(answer.split(' ').value(1).toInt(), status);
        for (const QString& part : expected_parts)
            QVERIFY2(answer.contains(part.toUtf8()), qPrintable(part + " missing in " + answer));
    }

    // Dependencies read from the flow line: every task of a group leads to
    // every task of the next.
    void workflow_dependencies()
    {
        QTemporaryDir root;
        write_dag(root.path(), "f", {"a", "b", "c", "d"}, "t_a >> [t_b, t_c] >> t_d");
        WorkflowSchedulerService service(root.path());
        const QByteArray answer = service.answer("GET", "/api/v1/dags/f/tasks");
        const QJsonArray tasks =
            QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object().value("tasks").toArray();
        QMap<QString, QStringList> down;
        for (const QJsonValue& t : tasks)
            for (const QJsonValue& d : t.toObject().value("downstream_task_ids").toArray())
                down[t.toObject().value("task_id").toString()] << d.toString();
        QCOMPARE(tasks.size(), 4);
        QCOMPARE(down.value("a"), (QStringList{"b", "c"}));
        QCOMPARE(down.value("b"), QStringList{"d"});
        QCOMPARE(down.value("c"), QStringList{"d"});
        QVERIFY(down.value("d").isEmpty());
        QVERIFY(!service.answer("POST", "/api/v1/dags/f").startsWith("HTTP/1.1 200"));
    }

    // The node's workflow scheduler and model registry on their own loopback
    // ports answer only requests carrying their token, as the tunnel puts it
    // in; anyone else on this computer gets 401 and nothing of the service.
    void services_answer_only_their_token_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        const QByteArray token = QByteArray(64, 'c');
        for (const QString svc : {QStringLiteral("workflow"), QStringLiteral("registry")}) {
            const QByteArray n = svc.toUtf8() + ": ";
            QTest::newRow(n + "no token") << svc << QByteArray() << 401;
            QTest::newRow(n + "wrong token") << svc << QByteArray("Authorization: token " + QByteArray(64, 'd') + "\r\n") << 401;
            QTest::newRow(n + "token's first half") << svc << QByteArray("Authorization: token " + token.left(32) + "\r\n")
                                                    << 401;
            QTest::newRow(n + "another scheme") << svc << QByteArray("Authorization: Bearer " + token + "\r\n") << 401;
            QTest::newRow(n + "token as a cookie") << svc << QByteArray("Cookie: token=" + token + "\r\n") << 401;
            QTest::newRow(n + "the tunnel's header") << svc << QByteArray("Authorization: token " + token + "\r\n") << 200;
            QTest::newRow(n + "header name in other case")
                << svc << QByteArray("authorization: Token " + token + "\r\n") << 200;
        }
    }
    void services_answer_only_their_token()
    {
        QFETCH(QString, svc);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        QTemporaryDir root;
        write_dag(root.path(), "secret_flow", {"a"}, QString());
        std::unique_ptr<LoopbackHttpService> service;
        if (svc == QLatin1String("workflow"))
            service = std::make_unique<WorkflowSchedulerService>(root.path());
        else
            service = std::make_unique<ModelRegistryService>(root.path());
        service->require_token(QString(64, QLatin1Char('c')));
        QVERIFY(service->listen(0));
        for (const QByteArray& target : {QByteArray("/"), QByteArray(svc == "workflow" ? "/api/v1/dags" : "/api/registry")}) {
            const HttpReply reply = http_get(service->port(), target, headers);
            QCOMPARE(reply.status, status);
            if (status == 401)
                QVERIFY2(!reply.body.contains("secret_flow") && !reply.body.contains("registry"), reply.body.constData());
        }
    }

    // The help pages' server: the pages, nothing outside them.
    void docs_server_answers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("part");
        QTest::newRow("root is the index") << QByteArray("GET") << QByteArray("/") << 200 << QByteArray("Lumivorex AI documentation");
        QTest::newRow("a page") << QByteArray("GET") << QByteArray("/nodes.html") << 200 << QByteArray("jupyter-notebook");
        QTest::newRow("style sheet") << QByteArray("GET") << QByteArray("/style.css") << 200 << QByteArray("text/css");
        QTest::newRow("way up refused") << QByteArray("GET") << QByteArray("/../CMakeLists.txt") << 404 << QByteArray("Not found");
        QTest::newRow("encoded way up refused") << QByteArray("GET") << QByteArray("/%2e%2e/x") << 404 << QByteArray("Not found");
        QTest::newRow("missing page") << QByteArray("GET") << QByteArray("/nope.html") << 404 << QByteArray("Not found");
        QTest::newRow("no writing") << QByteArray("POST") << QByteArray("/") << 405 << QByteArray("Only GET");
    }
    void docs_server_answers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, part);
        const QByteArray answer = DocsServer::page_answer(method, target);
        QCOMPARE(answer.split(' ').value(1).toInt(), status);
        QVERIFY2(answer.contains(part), answer.left(200).constData());
    }

    void fill_port_data()
    {
        QTest::addColumn<QString>("url_template");
        QTest::addColumn<QString>("expected");
        QTest::newRow("notebook") << "http://127.0.0.1:{port}/lab" << "http://127.0.0.1:8888/lab";
        QTest::newRow("registry run page") << "http://127.0.0.1:{port}/#/experiments/3/runs/ab12"
                                           << "http://127.0.0.1:8888/#/experiments/3/runs/ab12";
        QTest::newRow("no placeholder") << "http://127.0.0.1:5000/" << "http://127.0.0.1:5000/";
        QTest::newRow("braces in the path stay") << "http://127.0.0.1:{port}/doc/tree/a%7Bb%7D/{x}.ipynb"
                                                 << "http://127.0.0.1:8888/doc/tree/a%7Bb%7D/{x}.ipynb";
    }
    void fill_port()
    {
        QFETCH(QString, url_template);
        QFETCH(QString, expected);
        QCOMPARE(ExtSvcTab::fill_port(url_template, 8888), expected);
    }

    // The registry's start options from the settings, and how the tunnel
    // manager reads them back.
    void start_options_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("artifacts");
        QTest::addColumn<QString>("expected"); // "<none>" for none
        QTest::newRow("both") << "mlflow" << "sqlite:///r.db" << "/data/art"
                              << " --backend-store-uri sqlite:///r.db  --default-artifact-root /data/art --artifacts-destination /data/art ";
        QTest::newRow("store only") << "mlflow" << "sqlite:///r.db" << "" << " --backend-store-uri sqlite:///r.db ";
        QTest::newRow("artifacts only") << "mlflow" << "" << "/data/art"
                                        << " --default-artifact-root /data/art --artifacts-destination /data/art ";
        QTest::newRow("none") << "mlflow" << "" << "" << "<none>";
        QTest::newRow("notebook never") << "jupyter_lab" << "sqlite:///r.db" << "/data/art" << "<none>";
        QTest::newRow("workflows never") << "airflow" << "sqlite:///r.db" << "/data/art" << "<none>";
    }
    void start_options()
    {
        QFETCH(QString, svc);
        QFETCH(QString, store);
        QFETCH(QString, artifacts);
        QFETCH(QString, expected);
        NoticeSeam seam;
        core_conf_glbl().set_mlflow__db_conn_str(store);
        core_conf_glbl().set_mlflow__artifacts_uri(artifacts);
        std::unique_ptr<ExtSvcTab> tab = make_svc_tab(svc, "http://127.0.0.1:{port}/", remote_node);
        QCOMPARE(tab->additional_start_args.value_or("<none>"), expected);
        const auto parsed = TCPTunnelManager::parse_registry_args(tab->additional_start_args);
        if (svc == "mlflow") {
            QCOMPARE(parsed.first.value_or(""), store);
            QCOMPARE(parsed.second.value_or(""), artifacts);
        }
        QVERIFY(wait_tunnel(*tab));
        tab->delete_();
        core_conf_glbl().set_mlflow__db_conn_str("");
        core_conf_glbl().set_mlflow__artifacts_uri("");
    }

    // Names, loading text, menu and context entries by service; a node whose
    // services cannot be reached gives the failure box and leaves the tab
    // waiting with its label.
    void service_presentation_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("page_name");
        QTest::addColumn<QString>("loading");
        QTest::addColumn<QStringList>("context");
        const QStringList all{"Back", "Forward", "Reload", "Open in browser"};
        QTest::newRow("notebook") << "jupyter_lab" << "Cloud Jupyter Notebook"
                                  << "..Connecting to Jupyter Lab Service on Cloud Node.."
                                  << QStringList{"Reload", "Open in browser"};
        QTest::newRow("registry") << "mlflow" << "Cloud MLflow UI" << "..Connecting to MLflow Service on Cloud Node.." << all;
        QTest::newRow("workflows") << "airflow" << "Cloud Airflow UI" << "..Connecting to Airflow Service on Cloud Node.."
                                   << all;
        QTest::newRow("other") << "other" << "Page" << "Loading.." << all;
    }
    void service_presentation()
    {
        QFETCH(QString, svc);
        QFETCH(QString, page_name);
        QFETCH(QString, loading);
        QFETCH(QStringList, context);
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        NoticeSeam seam;
        std::unique_ptr<ExtSvcTab> tab = make_svc_tab(svc, "http://127.0.0.1:{port}/lab", remote_node);
        QVERIFY(tab->open());
        fx->show_tab_page(*tab, tab->tab_name());
        QCOMPARE(tab->label_working->text(), loading);
        QCOMPARE(tab->page_name(), page_name);
        if (tab->web_browser_enabled) {
            QCOMPARE(Mnemonics::plain_text(tab->_find_action("web_menu")->main_menu->menuAction()), page_name);
            QCOMPARE(names_of(*tab->get_tab_name_right_click_actions().tab_actions), context);
        }
        QVERIFY(wait_tunnel(*tab));
        QVERIFY(QTest::qWaitFor([&seam] { return !seam.boxes.isEmpty(); }, 5000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY2((seam.boxes[0].text + seam.boxes[0].informative_text)
                     .contains("Could not connect to cloud node and display the page."),
                 qPrintable(seam.boxes[0].text));
        QVERIFY2((seam.boxes[0].text + seam.boxes[0].informative_text + seam.boxes[0].detailed_text).contains("far node"),
                 qPrintable(seam.boxes[0].text));
        QVERIFY(tab->label_working->isVisible());
        QCOMPARE(tab->local_url, QStringLiteral("http://127.0.0.1:{port}/lab"));
        tab->delete_();
    }

    // The documentation: one "Docs" tab; the development server answers
    // the shipped pages on the loopback port 8000.
    void help_tab_once()
    {
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        if (!WebPageTab::web_engine_available())
            QSKIP("built without the embedded web engine");
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        deck._on_open_help(false);
        auto* docs = dynamic_cast<HelpTab*>(deck.get_tab_by_name("Docs"));
        QVERIFY(docs);
        QCOMPARE(docs->web_url.value_or(""), HelpTab::docs_site_url());
        QVERIFY(QUrl(*docs->web_url).scheme() == "https" && QUrl(*docs->web_url).path() == "/");
        QCOMPARE(docs->tool_tip, QStringLiteral("Lumivorex AI documentation"));
        QCOMPARE(Mnemonics::plain_text(docs->_find_action("web_menu")->main_menu->menuAction()), QStringLiteral("Docs"));
        QCOMPARE(docs->label_working->text(), QString());
        const int id = docs->tab_id;
        deck._on_open_help(true); // only to the front: same tab, same address
        QCOMPARE(deck.get_tab_by_name("Docs"), docs);
        QCOMPARE(docs->web_url.value_or(""), HelpTab::docs_site_url());
        deck.close_tab(docs);
        deck._on_open_help(true);
        auto* dev = dynamic_cast<HelpTab*>(deck.get_tab_by_name("Docs"));
        QVERIFY(dev && dev->tab_id > id);
        QCOMPARE(dev->web_url.value_or(""), QStringLiteral("http://127.0.0.1:8000"));
        const HttpReply index = http_get(DocsServer::DEVELOPMENT_PORT, "/");
        QCOMPARE(index.status, 200);
        QVERIFY(index.body.contains("Lumivorex AI documentation"));
        QVERIFY(QTest::qWaitFor([dev] { return !dev->label_working->isVisible(); }, 60000));
        deck.close_all_tabs();
    }

    // Without the web engine: the system browser (an xdg-open stub on the
    // PATH) gets the address; no tab stays.
    void browser_fallback()
    {
        const QString log = scratch.filePath("opened.txt");
        const QString bin = scratch.filePath("bin");
        QDir().mkpath(bin);
        QFile stub(bin + "/xdg-open");
        QVERIFY(stub.open(QIODevice::WriteOnly));
        // Its whole command line, as any local user sees it.
        stub.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n").arg(log).toUtf8());
        stub.close();
        stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        EnvVar path("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        auto opened = [&log]() {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                               : QStringList();
        };
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        const int before = deck.last_tab_id;
        deck._on_open_help(true);
        QVERIFY(QTest::qWaitFor([&] { return opened().size() == 1; }, 10000));
        QCOMPARE(opened().value(0), QStringLiteral("http://127.0.0.1:8000"));
        QVERIFY(!deck.get_tab_by_name("Docs"));
        QCOMPARE(deck.last_tab_id, before + 1);
        QVERIFY(seam.boxes.isEmpty());

        // A node service: the page goes to the browser once the tunnel is up;
        // the tab says so and leaves the tab holder.
        write_dag(home.path(), "fallback_flow", {"x"}, QString());
        deck._on_open_ext_svc_web_page("airflow", "http://127.0.0.1:{port}/dags/fallback_flow/graph", local_node,
                                       "local Airflow", "Airflow UI on local");
        auto* tab = dynamic_cast<ExtSvcTab*>(deck.get_tab_by_name("local Airflow"));
        QVERIFY(tab);
        QVERIFY(tab->get_tab_name_right_click_actions().tab_actions.value_or(QList<QAction*>()).isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return opened().size() == 2; }, 90000));
        // The browser gets a page only this user can read, which leads to
        // the tunnel's one-time address; the address is on no command line.
        const QString handed = opened().value(1);
        QCOMPARE(QFileInfo(handed).absolutePath(), WebPageTab::handoff_folder());
        QCOMPARE(tunnel_test::file_mode(handed), 0600);
        QCOMPARE(tunnel_test::file_mode(WebPageTab::handoff_folder()), 0700);
        const QString address = tunnel_test::address_from_handoff(handed);
        const QUrl url(address);
        const QString ticket = QUrlQuery(url).queryItemValue("ticket");
        QVERIFY(ticket.size() >= 32);
        QVERIFY2(!handed.contains(ticket) && !handed.contains("ticket"), qPrintable(handed));
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url.path(), QString::fromLatin1(TunnelGate::ENTRY_PATH));
        QCOMPARE(QUrlQuery(url).queryItemValue("to", QUrl::FullyDecoded), QStringLiteral("/dags/fallback_flow/graph"));
        QCOMPARE(tab->local_url, QStringLiteral("http://127.0.0.1:%1/dags/fallback_flow/graph").arg(url.port()));
        QVERIFY(QTest::qWaitFor([&] { return !seam.boxes.isEmpty(); }, 5000));
        QCOMPARE(seam.boxes[0].text, QStringLiteral("Opening in your browser"));
        QVERIFY(QTest::qWaitFor([&] { return fx->win->tab_holder->indexOf(tab->tab_widget) < 0; }, 5000));
        // What the browser was given signs it in, once, and leads to the
        // page: opened from the local page, the browser says it comes from
        // another site, and the tunnel's answer leads on from its own origin.
        const QByteArray entry = url.path(QUrl::FullyEncoded).toUtf8() + "?" + url.query(QUrl::FullyEncoded).toUtf8();
        const HttpReply first = http_get(url.port(), entry, "Sec-Fetch-Site: cross-site\r\n");
        QCOMPARE(first.status, 200);
        QVERIFY2(first.body.contains("<meta http-equiv=\"refresh\" content=\"0;url=/dags/fallback_flow/graph\">"),
                 first.body.constData());
        const QByteArray set_cookie = first.header("Set-Cookie");
        QVERIFY2(set_cookie.contains("; HttpOnly") && set_cookie.contains("; SameSite=Strict"), set_cookie.constData());
        QCOMPARE(http_get(url.port(), entry).status, 403);
        const HttpReply graph = http_get(url.port(), "/dags/fallback_flow/graph",
                                         "Cookie: " + set_cookie.split(';').first() + "\r\nSec-Fetch-Site: same-origin\r\n");
        QCOMPARE(graph.status, 200);
        QVERIFY(graph.body.contains(">x<"));
        // The page goes once its address has expired.
        QVERIFY(QFile::exists(handed));
        QFile aged(handed);
        QVERIFY(aged.open(QIODevice::ReadWrite));
        QVERIFY(aged.setFileTime(QDateTime::currentDateTime().addMSecs(-TunnelGate::TICKET_LIFETIME_MS - 1000),
                                 QFileDevice::FileModificationTime));
        aged.close();
        const QString next = WebPageTab::write_handoff_page("http://127.0.0.1:1/");
        QVERIFY(!next.isEmpty() && next != handed);
        QVERIFY(!QFile::exists(handed));
        QCOMPARE(tunnel_test::address_from_handoff(next), QStringLiteral("http://127.0.0.1:1/"));
        QFile::remove(next);
        deck.close_all_tabs();
    }

    // Without the web engine and with no opener of a browser on this
    // computer, a page to show in the browser gets an error box, and no
    // "opening" notice.
    void no_browser_to_start()
    {
        const QString bin = scratch.filePath("empty_bin");
        QDir().mkpath(bin);
        EnvVar path("PATH", QFile::encodeName(bin));
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        const auto opener = std::exchange(WebPageTab::external_browser_opener(), nullptr);
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        deck._on_open_help(true);
        QVERIFY(QTest::qWaitFor([&] { return !seam.boxes.isEmpty(); }, 10000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY2(seam.boxes[0].text.contains(QStringLiteral("http://127.0.0.1:8000")), qPrintable(seam.boxes[0].text));

        // The next attempt, with a browser's opener, opens the page.
        seam.boxes.clear();
        QStringList handed;
        WebPageTab::external_browser_opener() = [&handed](const QString& url) { handed << url; };
        auto* help = dynamic_cast<WebPageTab*>(deck.get_tab_by_name(AppDef::HELP_TAB_NAME));
        if (help)
            help->_on_open_in_browser();
        else
            deck._on_open_help(true);
        QCOMPARE(handed, QStringList{QStringLiteral("http://127.0.0.1:8000")});
        QVERIFY(seam.boxes.isEmpty() || seam.boxes[0].kind != NoticeKind::Error);
        WebPageTab::external_browser_opener() = opener;
        deck.close_all_tabs();
    }

    // Node services of a local test node through real tunnels: loopback
    // only; the workflow scheduler's answers; the model registry's pages; a
    // node not on this machine is refused with a clear message.
    void services_of_local_node()
    {
        write_dag(home.path(), "node_flow", {"load", "score"}, "t_load >> t_score");
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        APIManager api(fx->state->cloud_manager);
        const std::optional<int> port =
            tunnels.get_or_start_known_service("airflow", local_node, api, false, true, std::nullopt);
        QVERIFY(port && *port > 0);
        // Signed in as the web view is; without it nothing.
        QCOMPARE(http_get(*port, "/api/v1/dags/node_flow").status, 403);
        const QByteArray cookie = tunnel_test::sign_in(tunnels, *port);
        QVERIFY(!cookie.isEmpty());
        const HttpReply dag = http_get(*port, "/api/v1/dags/node_flow", cookie);
        QCOMPARE(dag.status, 200);
        QVERIFY(dag.body.contains("\"dag_id\":\"node_flow\""));
        QCOMPARE(http_get(*port, "/api/v1/dags/other", cookie).status, 404);
        // The service's own port, past the tunnel: nothing without its token.
        const int workflow_port = node_services::published_port(home.path(), "airflow", nullptr);
        QVERIFY(workflow_port > 0 && workflow_port != *port);
        QCOMPARE(http_get(workflow_port, "/api/v1/dags/node_flow").status, 401);
        QCOMPARE(http_get(workflow_port, "/").status, 401);
        // Asked again: the same service through the same tunnel.
        QCOMPARE(tunnels.get_or_start_known_service("airflow", local_node, api, false, true, std::nullopt), port);
        // Only the loopback address listens.
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            QTcpSocket outside;
            outside.connectToHost(address, quint16(*port));
            QVERIFY2(!outside.waitForConnected(2000), qPrintable(address.toString()));
        }
        // The model registry's pages, with its start options.
        const std::optional<int> registry = tunnels.get_or_start_known_service(
            "mlflow", local_node, api, false, true,
            QStringLiteral(" --backend-store-uri %1 ").arg(home.filePath("registry store")));
        QVERIFY(registry && *registry > 0 && *registry != *port);
        QCOMPARE(http_get(*registry, "/").status, 403);
        // Each tunnel has its own secret.
        QCOMPARE(http_get(*registry, "/", cookie).status, 403);
        const QByteArray registry_cookie = tunnel_test::sign_in(tunnels, *registry);
        const HttpReply models = http_get(*registry, "/", registry_cookie);
        QCOMPARE(models.status, 200);
        QVERIFY(models.body.contains("Model registry"));
        QCOMPARE(http_get(*registry, "/api/registry", registry_cookie).status, 200);
        const int registry_port = node_services::published_port(home.path(), "mlflow", nullptr);
        QVERIFY(registry_port > 0 && registry_port != *registry);
        QCOMPARE(http_get(registry_port, "/api/registry").status, 401);
        QCOMPARE(http_get(registry_port, "/").status, 401);
        APIManager far_api(fx->state->cloud_manager);
        try {
            tunnels.get_or_start_known_service("airflow", remote_node, far_api, false, true, std::nullopt);
            QFAIL("a node whose agent cannot be reached was tunnelled to");
        } catch (const std::exception& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("far node"), e.what());
        }
    }

    // A service tunnel lets in only the workbench's own pages. Refused with
    // 403, nothing reaching the service: a client without the tunnel's
    // secret, with a wrong one, from another origin (HTTP, preflight, web
    // socket) or another site. A signed-in request reaches the service
    // without the secret and with the service's header. In the requests
    // "{cookie}" is the signed-in cookie line, "{pair}" its name=value and
    // "{origin}" the tunnel's own origin.
    void tunnel_refuses_foreign_clients_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        QTest::newRow("no secret") << QByteArray("GET /api/contents HTTP/1.1\r\nHost: h\r\n\r\n") << 403;
        QTest::newRow("wrong secret") << QByteArray("GET / HTTP/1.1\r\nCookie: lvx_tunnel_{port}=0123abcd\r\n\r\n")
                                      << 403;
        QTest::newRow("wrong secret of the right length")
            << QByteArray("GET / HTTP/1.1\r\nCookie: lvx_tunnel_{port}=" + QByteArray(64, 'a') + "\r\n\r\n") << 403;
        QTest::newRow("another tunnel's cookie name")
            << QByteArray("GET / HTTP/1.1\r\nCookie: lvx_tunnel_1=x\r\n\r\n") << 403;
        QTest::newRow("foreign origin")
            << QByteArray("POST /api/contents HTTP/1.1\r\n{cookie}Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}")
            << 403;
        QTest::newRow("foreign origin's preflight")
            << QByteArray("OPTIONS /api/contents HTTP/1.1\r\nOrigin: http://evil.example\r\n"
                          "Access-Control-Request-Method: PUT\r\n\r\n")
            << 403;
        QTest::newRow("another port of this computer")
            << QByteArray("GET / HTTP/1.1\r\n{cookie}Origin: http://127.0.0.1:1\r\n\r\n") << 403;
        QTest::newRow("another site, without origin")
            << QByteArray("GET / HTTP/1.1\r\n{cookie}Sec-Fetch-Site: same-site\r\n\r\n") << 403;
        QTest::newRow("web socket without secret")
            << QByteArray("GET /api/kernels/k/channels HTTP/1.1\r\n" + ws + "Origin: {origin}\r\n\r\n") << 403;
        QTest::newRow("web socket from a foreign origin")
            << QByteArray("GET /api/kernels/k/channels HTTP/1.1\r\n{cookie}" + ws + "Origin: http://evil.example\r\n\r\n")
            << 403;
        QTest::newRow("head that never ends") << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'x')) << 400;
        QTest::newRow("signed in") << QByteArray("GET /a HTTP/1.1\r\n{cookie}\r\n") << 200;
        QTest::newRow("signed in, own origin, other cookies kept")
            << QByteArray("GET /a HTTP/1.1\r\nOrigin: {origin}\r\nSec-Fetch-Site: same-origin\r\n"
                          "Cookie: a=1; {pair}; b=2\r\n\r\n")
            << 200;
        QTest::newRow("signed-in web socket")
            << QByteArray("GET /api/kernels/k/channels HTTP/1.1\r\n{cookie}" + ws + "Origin: {origin}\r\n\r\n") << 101;
    }
    void tunnel_refuses_foreign_clients()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        HeadRecorder service;
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        const int port = tunnels.start_tcp_tunnel("i-gate", "127.0.0.1", service.serverPort(), 0, "Authorization: token T");
        auto close = qScopeGuard([&tunnels] { tunnels.disconnect_all_tcp_tunnels(QStringLiteral("i-gate")); });
        const QByteArray cookie = tunnel_test::sign_in(tunnels, port);
        QVERIFY(cookie.startsWith("Cookie: lvx_tunnel_" + QByteArray::number(port) + "="));
        const QByteArray pair = cookie.mid(8).trimmed();
        request.replace("{cookie}", cookie)
            .replace("{pair}", pair)
            .replace("{origin}", "http://127.0.0.1:" + QByteArray::number(port))
            .replace("{port}", QByteArray::number(port));
        const QByteArray answer = tunnel_test::raw_exchange(port, request);
        QCOMPARE(answer.left(answer.indexOf("\r\n")).split(' ').value(1).toInt(), status);
        QVERIFY2(!answer.toLower().contains("access-control-allow"), answer.constData());
        if (status >= 400) {
            QCOMPARE(service.connections, 0);
            QVERIFY(service.heads.isEmpty());
            return;
        }
        QCOMPARE(service.heads.size(), 1);
        const QByteArray head = service.heads[0];
        QVERIFY2((head + "\r\n").contains("\r\nAuthorization: token T\r\n"), head.constData());
        QVERIFY2(!head.contains("lvx_tunnel_") && !head.contains(pair.mid(pair.indexOf('=') + 1)), head.constData());
        if (request.contains("a=1"))
            QVERIFY2(head.contains("\r\nCookie: a=1; b=2"), head.constData());
    }

    // The one-time address: good once, leads only to a page of the tunnel,
    // sets the cookie HttpOnly and SameSite=Strict; its secret shows in no
    // file of the workbench.
    void tunnel_entry_is_one_time()
    {
        HeadRecorder service;
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        const int port = tunnels.start_tcp_tunnel("i-entry", "127.0.0.1", service.serverPort());
        auto close = qScopeGuard([&tunnels] { tunnels.disconnect_all_tcp_tunnels(QStringLiteral("i-entry")); });
        QVERIFY_EXCEPTION_THROWN(tunnels.entry_url(port + 1 == 65536 ? 1 : port + 1, "/"), LVXException);
        struct Case {
            QString target;
            QByteArray location;
        };
        for (const Case& c : {Case{"/lab/tree/a%20b.ipynb?x=1#c", "/lab/tree/a%20b.ipynb?x=1#c"},
                              Case{"//evil.example/x", "/"}, Case{"/x\r\nSet-Cookie: a=b", "/"},
                              Case{"http://evil.example/", "/"}}) {
            const QUrl entry(tunnels.entry_url(port, c.target));
            QCOMPARE(entry.port(), port);
            const QByteArray target = entry.path(QUrl::FullyEncoded).toUtf8() + "?" + entry.query(QUrl::FullyEncoded).toUtf8();
            const HttpReply first = http_get(port, target);
            QCOMPARE(first.status, 302);
            QCOMPARE(first.header("Location"), c.location);
            const QByteArray set_cookie = first.header("Set-Cookie");
            QVERIFY2(set_cookie.startsWith("lvx_tunnel_" + QByteArray::number(port) + "=") &&
                         set_cookie.contains("; HttpOnly") && set_cookie.contains("; SameSite=Strict"),
                     set_cookie.constData());
            const QByteArray secret = set_cookie.split(';').first().split('=').value(1);
            QVERIFY(secret.size() >= 32);
            QCOMPARE(http_get(port, target).status, 403);
            QDirIterator it(QString::fromLocal8Bit(qgetenv("LUMIVOREX_HOME")), QDir::Files | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (f.size() < 8 * 1024 * 1024 && f.open(QIODevice::ReadOnly))
                    QVERIFY2(!f.readAll().contains(secret), qPrintable(f.fileName()));
            }
        }
        // A forged ticket opens nothing.
        QCOMPARE(http_get(port, QByteArray(TunnelGate::ENTRY_PATH) + "?ticket=" + QByteArray(48, '0') + "&to=%2F").status, 403);
        QCOMPARE(service.connections, 0);
    }

    // The one-time address opened from another site (the local page the
    // system browser is handed): the ticket alone lets in, and the answer is
    // a page of the tunnel's own that leads on, so the browser's next request
    // comes from the tunnel's origin with the cookie. Without a good ticket,
    // or for any other request from another site, 403.
    void tunnel_entry_from_another_site_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("forged");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("leads_to");
        const QByteArray cross = "Sec-Fetch-Site: cross-site\r\n";
        QTest::newRow("from a local page") << "/dags/a/graph?x=1" << cross << false << 200 << QByteArray("/dags/a/graph?x=1");
        QTest::newRow("from a related site") << "/" << QByteArray("Sec-Fetch-Site: same-site\r\n") << false << 200
                                             << QByteArray("/");
        QTest::newRow("markup in the target is escaped")
            << "/a\"><script>x()</script>" << cross << false << 200 << QByteArray("/a&quot;&gt;&lt;script&gt;x()&lt;/script&gt;");
        QTest::newRow("to another host: the root") << "//evil.example/x" << cross << false << 200 << QByteArray("/");
        QTest::newRow("forged ticket") << "/" << cross << true << 403 << QByteArray();
        QTest::newRow("a foreign page's request")
            << "/" << QByteArray(cross + "Origin: http://evil.example\r\n") << false << 403 << QByteArray();
    }
    void tunnel_entry_from_another_site()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, headers);
        QFETCH(bool, forged);
        QFETCH(int, status);
        QFETCH(QByteArray, leads_to);
        HeadRecorder service;
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        const int port = tunnels.start_tcp_tunnel("i-far-entry", "127.0.0.1", service.serverPort());
        auto close = qScopeGuard([&tunnels] { tunnels.disconnect_all_tcp_tunnels(QStringLiteral("i-far-entry")); });
        const QUrl entry(tunnels.entry_url(port, target));
        QByteArray query = entry.query(QUrl::FullyEncoded).toUtf8();
        if (forged)
            query.replace(QUrlQuery(entry).queryItemValue("ticket").toUtf8(), QByteArray(48, '0'));
        const QByteArray path = entry.path(QUrl::FullyEncoded).toUtf8() + "?" + query;
        const HttpReply first = http_get(port, path, headers);
        QCOMPARE(first.status, status);
        QCOMPARE(service.connections, 0);
        if (status != 200) {
            QVERIFY(first.header("Set-Cookie").isEmpty());
            return;
        }
        const QByteArray set_cookie = first.header("Set-Cookie");
        QVERIFY2(set_cookie.startsWith("lvx_tunnel_" + QByteArray::number(port) + "=") &&
                     set_cookie.contains("; HttpOnly") && set_cookie.contains("; SameSite=Strict"),
                 set_cookie.constData());
        QVERIFY2(first.body.contains("<meta http-equiv=\"refresh\" content=\"0;url=" + leads_to + "\">"),
                 first.body.constData());
        QVERIFY(!first.body.contains("<script>"));
        // Used once; the page's own next request passes, one from another site does not.
        QCOMPARE(http_get(port, path, headers).status, 403);
        const QByteArray cookie = "Cookie: " + set_cookie.split(';').first() + "\r\n";
        QCOMPARE(http_get(port, "/next", cookie + "Sec-Fetch-Site: cross-site\r\n").status, 403);
        QCOMPARE(http_get(port, "/next", cookie + "Sec-Fetch-Site: same-origin\r\n").status, 200);
        QCOMPARE(service.heads.size(), 1);
    }

    // As root the embedded web engine runs without its sandbox (its only
    // way there); for other users it keeps it. This test process runs
    // through the same set-up, so as root its web tabs below show that a
    // page opens without ending the process.
    void web_engine_sandbox_for_root_data()
    {
        QTest::addColumn<uint>("euid");
        QTest::addColumn<bool>("sandbox_off");
        QTest::newRow("root") << 0u << true;
        QTest::newRow("a user") << 1000u << false;
    }
    void web_engine_sandbox_for_root()
    {
        QFETCH(uint, euid);
        QFETCH(bool, sandbox_off);
        EnvVar flag("QTWEBENGINE_DISABLE_SANDBOX", QByteArray());
        QCOMPARE(web_engine_setup::prepare(uid_t(euid)), sandbox_off);
        QCOMPARE(qgetenv("QTWEBENGINE_DISABLE_SANDBOX") == "1", sandbox_off);
        if (::geteuid() == 0) {
            QVERIFY(web_engine_setup::sandbox_off_for_root());
        }
    }

    // The notebook server of a local test node: the workbench's addresses
    // lead to its pages, every request through the tunnel carries the token,
    // the server refuses requests without it, and the token shows in no log.
    void notebook_of_local_node()
    {
        if (node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        QVERIFY(write_empty_notebook(home.filePath("first notes.ipynb")));
        QDir(home.path()).mkpath("sub dir");
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        APIManager api(fx->state->cloud_manager);
        const std::optional<int> port =
            tunnels.get_or_start_known_service("jupyter_lab", local_node, api, false, true, std::nullopt);
        QVERIFY(port && *port > 0);
        const QByteArray cookie = tunnel_test::sign_in(tunnels, *port);
        QVERIFY(!cookie.isEmpty());
        // The tunnel alone signs no one in: a client without its secret gets nothing.
        QCOMPARE(http_get(*port, "/api/contents").status, 403);
        struct Case {
            QByteArray target;
            QByteArray location_end;
        };
        const QList<Case> cases{{"/doc/tree/first%20notes.ipynb", "/notebooks/first%20notes.ipynb"},
                                {"/lab/tree/first%20notes.ipynb", "/notebooks/first%20notes.ipynb"},
                                {"/lab", "/tree"},
                                {"/doc/tree/sub%20dir", "/tree/sub%20dir"},
                                // a full path inside the node's home
                                {"/doc/tree/" + QUrl::toPercentEncoding(home.filePath("first notes.ipynb"), "/"),
                                 "/notebooks/first%20notes.ipynb"}};
        for (const Case& c : cases) {
            const HttpReply r = http_get(*port, c.target, cookie);
            QVERIFY2(r.status == 302 || r.status == 301, qPrintable(c.target + " " + QByteArray::number(r.status)));
            QVERIFY2(r.header("Location").endsWith(c.location_end), r.header("Location").constData());
        }
        const HttpReply contents = http_get(*port, "/api/contents", cookie);
        QCOMPARE(contents.status, 200);
        QVERIFY(contents.body.contains("first notes.ipynb"));
        // Straight to the server, without the token: refused.
        const QString dir = node_services::state_dir(home.path(), "notebook");
        QFile port_file(dir + "/service.port");
        QVERIFY(port_file.open(QIODevice::ReadOnly));
        const int direct = port_file.readAll().trimmed().toInt();
        QVERIFY(direct > 0 && direct != *port);
        QCOMPARE(http_get(direct, "/api/contents").status, 403);
        QFile conf(dir + "/service.conf");
        QVERIFY(conf.open(QIODevice::ReadOnly));
        QVERIFY((conf.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) == 0);
        const QByteArray token = QJsonDocument::fromJson(conf.readAll()).object().value("token").toString().toUtf8();
        QVERIFY(token.size() >= 32);
        QCOMPARE(http_get(direct, "/api/contents", "Authorization: token " + token + "\r\n").status, 200);
        // No log of the workbench or the node names it.
        for (const QString& root : {QString::fromLocal8Bit(qgetenv("LUMIVOREX_HOME")), home.path()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                // The service's own owner-only settings and the server's runtime files.
                if (file == dir + "/service.conf" || file.startsWith(dir + "/runtime/"))
                    continue;
                QFile f(file);
                if (f.size() < 8 * 1024 * 1024 && f.open(QIODevice::ReadOnly))
                    QVERIFY2(!f.readAll().contains(token), qPrintable(file));
            }
        }
    }

    // A node file opened with the notebook from the Explore tab reaches the
    // notebook server through the tunnel: the browser is led to the tunnel's
    // one-time address, which signs it in and leads on to the notebook.
    void notebook_from_the_explore_tab()
    {
        if (node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        QVERIFY(write_empty_notebook(home.filePath("explore notes.ipynb")));
        QStringList handed;
        const auto opener =
            std::exchange(WebPageTab::external_browser_opener(), [&handed](const QString& url) { handed << url; });
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        fx->state->signals_->on_open_ext_svc_web_page(
            "jupyter_lab", ExploreTab::notebook_url(home.filePath("explore notes.ipynb"), local_node), local_node,
            "explore notebook", "jupyter notebook on local");
        QVERIFY(QTest::qWaitFor([&] { return !handed.isEmpty(); }, 120000));
        WebPageTab::external_browser_opener() = opener;
        QCOMPARE(handed.size(), 1);
        QCOMPARE(QFileInfo(handed[0]).absolutePath(), WebPageTab::handoff_folder());
        const Entered entered = enter(handed[0]);
        QCOMPARE(entered.first.status, 200);
        QVERIFY2(!entered.to.isEmpty(), entered.first.body.constData());
        const HttpReply page =
            http_get(entered.port, entered.to, "Cookie: " + entered.cookie + "\r\nSec-Fetch-Site: same-origin\r\n");
        QVERIFY2(page.status == 302 || page.status == 301,
                 qPrintable(entered.to + " " + QByteArray::number(page.status)));
        QVERIFY2(page.header("Location").endsWith("/notebooks/explore%20notes.ipynb"), page.header("Location").constData());
        deck.close_all_tabs();
    }

    // Two pages of one service on the node (as "View code" from two
    // worksheets, or Explore's notebook and a worksheet's): each page asks
    // through a worker of its own, which the node counts as a user, so every
    // worker that ran before the second page opened (the first page's, the
    // one kept for the node's services) may die and the service still
    // answers the second page.
    void service_outlives_the_first_pages_workers_data()
    {
        add_service_rows("shared notes.ipynb", "/");
    }
    void service_outlives_the_first_pages_workers()
    {
        QFETCH(QString, svc);
        QFETCH(QString, url);
        if (svc == "jupyter_lab" && node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        QVERIFY(write_empty_notebook(home.filePath("shared notes.ipynb")));
        QStringList handed;
        const auto opener =
            std::exchange(WebPageTab::external_browser_opener(), [&handed](const QString& u) { handed << u; });
        auto restore = qScopeGuard([&] {
            WebPageTab::external_browser_opener() = opener;
            for (const QString& f : handed)
                QFile::remove(f);
        });
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        fx->state->signals_->on_open_ext_svc_web_page(svc, url, local_node, "first page " + svc, "on local");
        QVERIFY(QTest::qWaitFor([&] { return handed.size() == 1; }, 120000));
        APIManager api(fx->state->cloud_manager);
        const QMap<QString, qint64> before = node_test::worker_pids(api, local_node);
        QVERIFY(!before.isEmpty());
        fx->state->signals_->on_open_ext_svc_web_page(svc, url, local_node, "second page " + svc, "on local");
        QVERIFY(QTest::qWaitFor([&] { return handed.size() == 2; }, 120000));
        // The second page comes in through its one-time address.
        const Entered entered = enter(handed[1]);
        QVERIFY2(entered.first.status == 200 && !entered.to.isEmpty(), entered.first.body.constData());

        for (qint64 pid : before)
            ::kill(pid_t(pid), SIGKILL);
        for (qint64 pid : before)
            QVERIFY(wait_gone(pid, 30000));
        QTest::qWait(6000); // a service looks at its users each second
        const HttpReply page =
            http_get(entered.port, entered.to, "Cookie: " + entered.cookie + "\r\nSec-Fetch-Site: same-origin\r\n");
        QVERIFY2(page.status == 200 || page.status == 302 || page.status == 301,
                 qPrintable(entered.to + " " + QByteArray::number(page.status)));
        deck.close_all_tabs();
    }

    // The node's agent ends between two service commands (its workers with
    // it): the next page of a node service gets a new worker and opens on the
    // first try. A node that does not come back is said plainly, and no tab
    // is left behind.
    void service_after_lost_node_data()
    {
        add_service_rows("lost notes.ipynb", "/dags/lost_flow/graph");
    }
    void service_after_lost_node()
    {
        QFETCH(QString, svc);
        QFETCH(QString, url);
        if (svc == "jupyter_lab" && node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        QVERIFY(write_empty_notebook(home.filePath("lost notes.ipynb")));
        write_dag(home.path(), "lost_flow", {"l_one"}, QString());
        TCPTunnelManager& tunnels = *fx->state->tcp_tunnel_manager;
        LocalNodeAgent& agent = fx->state->cloud_manager->local_node_agent();
        // Ends the agent and waits until it is gone (not yet reaped).
        auto end_agent = [&agent]() {
            const pid_t pid = agent.pid();
            if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
                return false;
            const QString stat = QStringLiteral("/proc/%1/stat").arg(pid);
            return QTest::qWaitFor(
                [&stat] {
                    QFile f(stat);
                    if (!f.open(QIODevice::ReadOnly))
                        return true;
                    const QByteArray line = f.readAll();
                    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
                },
                10000);
        };
        {
            // A worker is kept for the node's services.
            APIManager api(fx->state->cloud_manager);
            QVERIFY(tunnels.get_or_start_known_service(svc, local_node, api, false, true, std::nullopt));
        }
        const pid_t first_agent = agent.pid();
        QVERIFY(end_agent());
        QTest::qWait(300); // the workers follow their agent

        QStringList handed;
        const auto opener =
            std::exchange(WebPageTab::external_browser_opener(), [&handed](const QString& u) { handed << u; });
        auto restore_opener = qScopeGuard([&opener] { WebPageTab::external_browser_opener() = opener; });
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        // The tab holder shows no page of that name.
        auto gone_from_view = [&deck](const QString& name) {
            const Tab* tab = deck.get_tab_by_name(name);
            return !tab || tab->is_hidden_tab;
        };
        auto errors = [&seam] {
            QList<NoticeRecord> out;
            for (const NoticeRecord& box : seam.boxes)
                if (box.kind == NoticeKind::Error)
                    out << box;
            return out;
        };
        fx->state->signals_->on_open_ext_svc_web_page(svc, url, local_node, "after lost " + svc, "on local");
        QVERIFY(QTest::qWaitFor([&] { return !handed.isEmpty() || !errors().isEmpty(); }, 120000));
        const QList<NoticeRecord> failed = errors();
        QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.front().text + failed.front().detailed_text));
        QCOMPARE(handed.size(), 1);
        QVERIFY(agent.pid() > 0 && agent.pid() != first_agent);
        const QUrl entry(tunnel_test::address_from_handoff(handed[0]));
        QVERIFY(entry.port() > 0);
        QCOMPARE(http_get(entry.port(), entry.path(QUrl::FullyEncoded).toUtf8() + "?" + entry.query(QUrl::FullyEncoded).toUtf8(),
                          "Sec-Fetch-Site: cross-site\r\n")
                     .status,
                 200);
        QFile::remove(handed[0]);
        QVERIFY(QTest::qWaitFor([&] { return gone_from_view("after lost " + svc); }, 5000));

        // The node does not come back: a plain message, and the tab goes.
        QVERIFY(end_agent());
        QTest::qWait(300);
        EnvVar no_agent("LUMIVOREX_NODE_EXE", "/bin/false");
        seam.boxes.clear();
        handed.clear();
        EnvVar web_engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        fx->state->signals_->on_open_ext_svc_web_page(svc, url, local_node, "node gone " + svc, "on local");
        QVERIFY(QTest::qWaitFor([&] { return !errors().isEmpty(); }, 60000));
        QCOMPARE(errors().size(), 1);
        const NoticeRecord box = errors().front();
        const QString all = box.text + box.informative_text + box.detailed_text;
        QVERIFY2(all.contains(local_node->name), qPrintable(all));
        for (const char* native : {"A system error occurred", "Traceback", "libc", "libQt5Core", ".cpp"})
            QVERIFY2(!all.contains(QLatin1String(native)), qPrintable(all));
        QVERIFY(handed.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return gone_from_view("node gone " + svc); }, 5000));
        deck.close_all_tabs();
    }

#ifdef LUMIVOREX_HAVE_WEBENGINE
    // The notebook of a node file opens in the notebook tab: the embedded
    // view follows the service's address to the notebook's page.
    void notebook_tab_shows_node_file()
    {
        if (node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        NoticeSeam seam;
        QVERIFY(write_empty_notebook(home.filePath("tab notes.ipynb")));
        TabManager deck(fx->state.get());
        // The address the Explore tab gives a node file.
        fx->state->signals_->on_open_ext_svc_web_page(
            "jupyter_lab", ExploreTab::notebook_url(home.filePath("tab notes.ipynb"), local_node), local_node,
            "local notebook", "jupyter notebook on local");
        auto* tab = dynamic_cast<ExtSvcTab*>(deck.get_tab_by_name("local notebook"));
        QVERIFY(tab);
        QCOMPARE(fx->win->tab_holder->currentWidget(), tab->tab_widget.data());
        QVERIFY(QTest::qWaitFor([tab] { return tab->web_view && tab->web_view->url().path() == "/notebooks/tab notes.ipynb"; },
                                120000));
        QVERIFY(seam.boxes.isEmpty());
        QVERIFY(!tab->local_url.contains("{port}"));
        QVERIFY(!tab->tab_name().contains("token") && !tab->local_url.contains("token"));
        deck.close_all_tabs();
    }

    // The scheduler's and the registry's pages of a local test node in the
    // embedded view, through the tunnel's one-time address; the view then
    // shows the page's own address.
    void service_pages_in_the_web_view_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("scheduler") << "airflow" << "http://127.0.0.1:{port}/dags/view_flow/graph" << ">v_one<";
        QTest::newRow("registry") << "mlflow" << "http://127.0.0.1:{port}/" << "Model registry";
    }
    void service_pages_in_the_web_view()
    {
        QFETCH(QString, svc);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        write_dag(home.path(), "view_flow", {"v_one"}, QString());
        NoticeSeam seam;
        TabManager deck(fx->state.get());
        fx->state->signals_->on_open_ext_svc_web_page(svc, url, local_node, "view " + svc, "in the view");
        auto* tab = dynamic_cast<ExtSvcTab*>(deck.get_tab_by_name("view " + svc));
        QVERIFY(tab);
        auto html = std::make_shared<QString>();
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         if (tab->web_view && !tab->label_working->isVisible())
                             tab->web_view->page()->toHtml([html](const QString& h) { *html = h; });
                         return html->contains(expected);
                     },
                     120000),
                 qPrintable(html->left(300)));
        QVERIFY(seam.boxes.isEmpty());
        const QUrl shown = tab->web_view->url();
        QCOMPARE(shown.port(), QUrl(tab->local_url).port());
        QCOMPARE(shown.path(), QUrl(tab->local_url).path());
        QVERIFY(!shown.toString().contains("ticket") && !tab->local_url.contains("ticket"));
        deck.close_all_tabs();
    }

    // Reload (action and Ctrl+R) reloads the page once it has loaded.
    void reload_action()
    {
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        NoticeSeam seam;
        CountingServer server;
        std::unique_ptr<PageTab> tab = Tab::create<PageTab>(next_tab_id++, "counting", fx->state.get(),
                                                            QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
        TabAction* reload = tab->_find_action("reload");
        QVERIFY(reload && reload->popup_action);
        QCOMPARE(reload->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
        fx->show_tab_page(*tab, "counting");
        QVERIFY(tab->open());
        QVERIFY(QTest::qWaitFor([&] { return !tab->label_working->isVisible() && server.hits == 1; }, 60000));
        reload->popup_action->trigger();
        QVERIFY(QTest::qWaitFor([&] { return server.hits == 2; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return tab->web_view->title() == "page 2"; }, 30000));
        tab->delete_();
    }

    // One download opens one save dialog: in the tab whose page asked.
    void download_answered_by_its_tab()
    {
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        NoticeSeam seam;
        const QString source = scratch.filePath("report.csv");
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n");
        f.close();
        std::unique_ptr<PageTab> first = Tab::create<PageTab>(next_tab_id++, "first", fx->state.get(), QString());
        std::unique_ptr<PageTab> second = Tab::create<PageTab>(next_tab_id++, "second", fx->state.get(), QString());
        const QString target = scratch.filePath("saved.csv");
        seam.answer_dialog(target);
        second->page->download(QUrl::fromLocalFile(source));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(target); }, 30000));
        QCOMPARE(seam.dialogs.size(), 1);
        QCOMPARE(seam.dialogs[0].kind, DialogKind::SaveFile);
        QCOMPARE(seam.dialogs[0].parent.data(), static_cast<QWidget*>(second->web_view.data()));
        QCOMPARE(seam.dialogs[0].filter, QStringLiteral("*.csv"));
        QCOMPARE(second->download_file_path.value_or(""), target);
        QVERIFY(!first->download_file_path);
        QVERIFY(QTest::qWaitFor([&] { return fx->win->statusbar->currentMessage() == "Finished downloading " + target; },
                                10000));
        first->delete_();
        second->delete_();
    }
#endif
};

int main(int argc, char** argv)
{
    // The embedded web engine wants shared GL contexts and no GPU; as root
    // (test machines) the workbench's own set-up turns its sandbox off.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    web_engine_setup::prepare();
    // Shown web views draw without OpenGL (the offscreen platform has none).
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    TestBrowserView t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_browser_view.moc"
