#pragma once
// The whole answer of the node's small loopback web services: one response
// per connection, never cached.
#include <QByteArray>

namespace lumivorexcore {

inline QByteArray http_answer(int code, const QByteArray& reason, const QByteArray& type, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(code) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace lumivorexcore
