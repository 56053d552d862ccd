// Local tunnels: bytes pass both ways through a forwarded loopback port, and
// closing tunnels ends their connections.
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "FileFixture.h"

#include <memory>

using namespace lumivorexcore;
using namespace nodefiles_test;

namespace {

// Echoes every byte back on the connection it came from.
class EchoServer : public QTcpServer {
public:
    EchoServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                ++accepted;
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    int accepted = 0;
};

// A client that gathers what it receives.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    explicit Client(int port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
};

} // namespace

class TestTunnel : public QObject {
    Q_OBJECT

private slots:
    void bytes_echo_through_the_tunnel()
    {
        EchoServer echo;
        TCPTunnelManager mgr(false);
        const int port = mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), echo.serverPort(),
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT);
        QVERIFY(port > 0);
        QCOMPARE(mgr.find_tcp_tunnel(QStringLiteral("i-1"), echo.serverPort()), std::optional<int>(port));

        // Two connections at once, each with its own bytes.
        Client a(port), b(port);
        const QByteArray pa = random_bytes(300 * 1024), pb = random_bytes(1000);
        QTRY_COMPARE(a.socket.state(), QAbstractSocket::ConnectedState);
        QTRY_COMPARE(b.socket.state(), QAbstractSocket::ConnectedState);
        a.socket.write(pa);
        b.socket.write(pb);
        QTRY_COMPARE_WITH_TIMEOUT(a.received.size(), pa.size(), 10000);
        QTRY_COMPARE(b.received.size(), pb.size());
        QVERIFY(a.received == pa);
        QVERIFY(b.received == pb);
        QCOMPARE(echo.accepted, 2);
    }

    void disconnect_all_ends_tunnels_and_connections()
    {
        EchoServer echo;
        TCPTunnelManager mgr(false);
        const int p1 = mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), echo.serverPort(),
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT);
        const int p2 = mgr.start_tcp_tunnel(QStringLiteral("i-2"), QStringLiteral("127.0.0.1"), echo.serverPort(),
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT);
        QCOMPARE(mgr.tunnel_count(), 2);
        Client c1(p1), c2(p2);
        QTRY_COMPARE(c1.socket.state(), QAbstractSocket::ConnectedState);
        QTRY_COMPARE(c2.socket.state(), QAbstractSocket::ConnectedState);

        // One node's tunnels only.
        mgr.disconnect_all_tcp_tunnels(QStringLiteral("i-1"));
        QCOMPARE(mgr.tunnel_count(), 1);
        QVERIFY(!mgr.find_tcp_tunnel(QStringLiteral("i-1"), echo.serverPort()));
        QTRY_COMPARE(c1.socket.state(), QAbstractSocket::UnconnectedState);
        c2.socket.write("still here");
        QTRY_COMPARE(c2.received, QByteArray("still here"));

        // Every tunnel; the port is closed afterwards.
        mgr.disconnect_all_tcp_tunnels();
        QCOMPARE(mgr.tunnel_count(), 0);
        QTRY_COMPARE(c2.socket.state(), QAbstractSocket::UnconnectedState);
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(p2));
        QVERIFY(!late.waitForConnected(2000));
    }

    void unreachable_service_closes_the_client()
    {
        quint16 closed_port = 0;
        {
            QTcpServer s;
            QVERIFY(s.listen(QHostAddress::LocalHost, 0));
            closed_port = s.serverPort();
        }
        TCPTunnelManager mgr(false);
        Client c(mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), closed_port,
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT));
        QTRY_COMPARE_WITH_TIMEOUT(c.socket.state(), QAbstractSocket::UnconnectedState, 10000);
    }

    // A client that writes and closes at once: every byte still reaches the
    // service, and the tunnel then closes the service's end too.
    void bytes_sent_before_the_client_closes_arrive_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small, closed before the upstream connects") << 1000;
        QTest::newRow("large, closed while bytes are in flight") << 20 * 1024 * 1024;
    }
    void bytes_sent_before_the_client_closes_arrive()
    {
        QFETCH(int, size);
        QTcpServer sink;
        QByteArray got;
        bool sink_closed = false;
        connect(&sink, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* s = sink.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, this, [&got, s] { got += s->readAll(); });
            connect(s, &QTcpSocket::disconnected, this, [&got, &sink_closed, s] {
                got += s->readAll();
                sink_closed = true;
            });
        });
        QVERIFY(sink.listen(QHostAddress::LocalHost, 0));
        TCPTunnelManager mgr(false);
        const int port = mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), sink.serverPort(),
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT);
        const QByteArray payload = random_bytes(size);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        QVERIFY(client.waitForConnected(5000));
        client.write(payload);
        client.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(sink_closed, 20000);
        QCOMPARE(got.size(), payload.size());
        QVERIFY(got == payload);
    }

    void busy_port_bad_ports_and_remote_hosts_are_refused()
    {
        EchoServer echo;
        TCPTunnelManager mgr(false);
        QVERIFY_EXCEPTION_THROWN(
            mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), 80, echo.serverPort()),
            LVXException);
        QVERIFY_EXCEPTION_THROWN(mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), 0),
                                 LVXException);
        // Plain forwards carry traffic unencrypted: never to another machine.
        QVERIFY_EXCEPTION_THROWN(mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("10.1.2.3"), 8888),
                                 LVXException);
        QVERIFY_EXCEPTION_THROWN(
            mgr.start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("ec2-1-2-3-4.compute.amazonaws.com"), 8888),
            LVXException);
        QCOMPARE(mgr.tunnel_count(), 0);
    }

    void log_keeps_the_host_as_written_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("plain") << "127.0.0.1";
        // An IPv6 loopback with a scope: "%" and digits, as in arg() codes.
        QTest::newRow("scope %2") << "::1%2";
        QTest::newRow("scope %3") << "::1%3";
    }

    void log_keeps_the_host_as_written()
    {
        QFETCH(QString, host);
        TCPTunnelManager mgr(false);
        LogCapture cap;
        const int port = mgr.start_tcp_tunnel(QStringLiteral("i-1"), host, 8888);
        QVERIFY2(cap.records().contains(QStringLiteral("debug: Tunnel 127.0.0.1:%1 -> %2:8888 opened")
                                            .arg(QString::number(port), host)),
                 qPrintable(cap.text()));
    }

    void destruction_with_open_connections()
    {
        EchoServer echo;
        auto mgr = std::make_unique<TCPTunnelManager>(true);
        QVERIFY(mgr->is_dark_mode);
        Client c(mgr->start_tcp_tunnel(QStringLiteral("i-1"), QStringLiteral("127.0.0.1"), echo.serverPort(),
            0, {}, TunnelAccess::ANY_LOCAL_CLIENT));
        c.socket.write("x");
        QTRY_COMPARE(c.received, QByteArray("x"));
        mgr.reset();
        QTRY_COMPARE(c.socket.state(), QAbstractSocket::UnconnectedState);
    }

    void default_ports()
    {
        const int jupyter = TCPTunnelManager::get_default_port(QStringLiteral("jupyter_lab"));
        const int mlflow = TCPTunnelManager::get_default_port(QStringLiteral("mlflow"));
        const int airflow = TCPTunnelManager::get_default_port(QStringLiteral("airflow"));
        QVERIFY(jupyter > 1024 && mlflow > 1024 && airflow > 1024);
        QCOMPARE(QSet<int>({jupyter, mlflow, airflow}).size(), 3);
        QVERIFY_EXCEPTION_THROWN(TCPTunnelManager::get_default_port(QStringLiteral("ssh")), LVXException);
    }
};

QTEST_GUILESS_MAIN(TestTunnel)
#include "test_nodefiles_tunnel.moc"
