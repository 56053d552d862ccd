#include "lumivorexcore/util/LoopbackOwnerRelay.h"

#include "lumivorexcore/util/LoopbackPeer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace lumivorexcore {

namespace {
constexpr int kFirstBytesTimeoutMs = 10 * 1000;
} // namespace

LoopbackOwnerRelay::LoopbackOwnerRelay(const QString& socket_path, QObject* parent)
    : QObject(parent), _socket_path(socket_path), _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, [this] {
        loopback_peer::take_own_connections(*_server, [this](QTcpSocket* in) { _relay(in); });
    });
}

bool LoopbackOwnerRelay::listen(quint16 port) { return _server->listen(QHostAddress::LocalHost, port); }

quint16 LoopbackOwnerRelay::port() const { return _server->serverPort(); }

void LoopbackOwnerRelay::_relay(QTcpSocket* in)
{
    // The service's end is a child of the client's: the pair goes together,
    // once both have closed; what one side sent before closing still arrives.
    _waiting.push_back(in);
    if (_waiting.size() > MAX_WAITING_CONNECTIONS)
        _waiting.takeFirst()->abort();
    connect(in, &QObject::destroyed, this, [this, in] { _waiting.removeOne(in); });
    QTimer::singleShot(kFirstBytesTimeoutMs, in, [this, in] {
        if (_waiting.contains(in))
            in->abort();
    });
    auto* out = new QLocalSocket(in);
    auto held = std::make_shared<QByteArray>(); // for the service, until it is connected
    auto end_in = [in] {
        if (in->state() == QAbstractSocket::UnconnectedState)
            in->deleteLater();
        else
            in->disconnectFromHost();
    };
    connect(in, &QTcpSocket::readyRead, out, [this, in, out, held] {
        _waiting.removeOne(in);
        if (out->state() == QLocalSocket::ConnectedState)
            out->write(in->readAll());
        else
            *held += in->readAll();
    });
    connect(out, &QLocalSocket::connected, in, [in, out, held] {
        *held += in->readAll();
        out->write(*held);
        held->clear();
        if (in->state() == QAbstractSocket::UnconnectedState)
            out->disconnectFromServer();
    });
    connect(out, &QLocalSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
    connect(in, &QTcpSocket::disconnected, in, [in, out, held] {
        if (out->state() == QLocalSocket::ConnectedState) {
            out->write(in->readAll());
            out->disconnectFromServer(); // its disconnection ends the pair
        } else if (out->state() == QLocalSocket::UnconnectedState) {
            in->deleteLater();
        }
        // Still connecting: the connected handler forwards the rest and closes.
    });
    connect(out, &QLocalSocket::disconnected, in, [in, out, end_in] {
        in->write(out->readAll());
        end_in();
    });
    connect(out, &QLocalSocket::errorOccurred, in, [end_in](QLocalSocket::LocalSocketError err) {
        if (err != QLocalSocket::PeerClosedError)
            end_in();
    });
    out->connectToServer(_socket_path);
}

} // namespace lumivorexcore
