#include "lumivorexcore/util/LoopbackHttpService.h"

#include "lumivorexcore/util/HttpAnswer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace lumivorexcore {

namespace {
constexpr int kMaxRequestBytes = 16 * 1024;
}

LoopbackHttpService::LoopbackHttpService(QObject* parent) : QObject(parent), _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = _server->nextPendingConnection())
            _serve(s);
    });
}

bool LoopbackHttpService::listen(quint16 port) { return _server->listen(QHostAddress::LocalHost, port); }

quint16 LoopbackHttpService::port() const { return _server->serverPort(); }

void LoopbackHttpService::_serve(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (socket->property("answered").toBool())
            return;
        const QByteArray head = socket->peek(kMaxRequestBytes);
        if (!head.contains("\r\n\r\n") && head.size() < kMaxRequestBytes)
            return; // wait for the whole head
        socket->setProperty("answered", true);
        const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
        socket->write(first.size() < 2 ? http_answer(400, "Bad Request", "text/plain", "Bad request\n")
                                        : answer(first[0], first[1]));
        socket->disconnectFromHost();
    });
}

} // namespace lumivorexcore
