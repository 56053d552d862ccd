#pragma once
#include <QByteArray>

namespace lumivorexcore {

// Rewrites the client-to-service half of an HTTP/1.1 connection so that
// every request carries one given header line (a service's access token):
// the client's own lines of that header name are dropped and the given line
// goes right after the request line. Bodies (Content-Length or chunked) pass
// unchanged; after a request asking for a protocol upgrade (web sockets)
// everything passes unchanged. Bytes may arrive in pieces of any size.
class HttpAuthInjector {
public:
    // `header_line`: "Name: value", without the line end.
    explicit HttpAuthInjector(const QByteArray& header_line);

    // The bytes to send on for the bytes received; what is held back (a
    // request head not complete yet) comes out with a later call.
    QByteArray feed(const QByteArray& data);

private:
    enum class Mode { HEAD, BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_TRAILER, RAW };
    QByteArray _rewrite_head(const QByteArray& head);

    QByteArray _line;
    QByteArray _name; // lower case, with the colon
    QByteArray _pending;
    Mode _mode = Mode::HEAD;
    qint64 _left = 0; // body or chunk bytes (chunk: with its line end) still to pass
    bool _upgrade = false;
};

} // namespace lumivorexcore
