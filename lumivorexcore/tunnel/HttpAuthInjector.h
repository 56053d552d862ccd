#pragma once
#include <QByteArray>

#include <memory>

namespace lumivorexcore {

class TunnelGate;

// Rewrites the client-to-service half of an HTTP/1.1 connection so that
// every request carries one given header line (a service's access token):
// the client's own lines of that header name are dropped and the given line
// goes right after the request line. Bodies (Content-Length or chunked) pass
// unchanged; after a request asking for a protocol upgrade (web sockets)
// everything passes unchanged. Bytes may arrive in pieces of any size.
//
// With a gate, each request head is first put to it (TunnelGate::admit): a
// head it refuses, and everything after it, reaches the service not at all;
// the gate's answer is then what the client gets (answer()) and the
// connection ends (closed()).
class HttpAuthInjector {
public:
    // `header_line`: "Name: value", without the line end; empty for none.
    // Without a header line and without a gate bytes pass as they are.
    explicit HttpAuthInjector(const QByteArray& header_line, std::shared_ptr<TunnelGate> gate = nullptr);

    // The bytes to send on for the bytes received; what is held back (a
    // request head not complete yet) comes out with a later call.
    QByteArray feed(const QByteArray& data);

    // What the client is to be answered by the tunnel itself (taken once).
    QByteArray take_answer();
    // True once the gate has answered: nothing more passes.
    bool closed() const { return _mode == Mode::CLOSED; }

private:
    enum class Mode { HEAD, BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_TRAILER, RAW, CLOSED };
    QByteArray _rewrite_head(const QByteArray& head);
    // Bytes that are not HTTP: passed as they are, or with a gate refused.
    void _not_http();

    QByteArray _line;
    QByteArray _name; // lower case, with the colon
    std::shared_ptr<TunnelGate> _gate;
    QByteArray _pending;
    QByteArray _answer;
    Mode _mode = Mode::HEAD;
    qint64 _left = 0; // body or chunk bytes (chunk: with its line end) still to pass
    bool _upgrade = false;
};

} // namespace lumivorexcore
