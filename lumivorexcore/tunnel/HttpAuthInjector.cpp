#include "lumivorexcore/tunnel/HttpAuthInjector.h"

#include "lumivorexcore/tunnel/TunnelGate.h"

#include <QList>

namespace lumivorexcore {

namespace {
constexpr int kMaxHeadBytes = 64 * 1024;
}

HttpAuthInjector::HttpAuthInjector(const QByteArray& header_line, std::shared_ptr<TunnelGate> gate)
    : _line(header_line),
      _name(header_line.left(header_line.indexOf(':') + 1).trimmed().toLower()),
      _gate(std::move(gate)),
      _mode(header_line.isEmpty() && !_gate ? Mode::RAW : Mode::HEAD)
{
}

QByteArray HttpAuthInjector::take_answer()
{
    QByteArray out;
    out.swap(_answer);
    return out;
}

void HttpAuthInjector::_not_http()
{
    if (!_gate) {
        _mode = Mode::RAW;
        return;
    }
    // A gate lets only whole requests it has seen through.
    const QByteArray body = "Bad request\n";
    _answer += "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    _mode = Mode::CLOSED;
    _pending.clear();
}

QByteArray HttpAuthInjector::_rewrite_head(const QByteArray& head)
{
    QList<QByteArray> lines;
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            lines << line;
    }
    if (_gate) {
        TunnelGate::Verdict verdict = _gate->admit(lines);
        if (!verdict.pass) {
            _answer += verdict.answer;
            _mode = Mode::CLOSED;
            _pending.clear();
            return {};
        }
        lines = verdict.lines;
    }
    QByteArray out;
    qint64 length = 0;
    bool chunked = false;
    _upgrade = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const QByteArray lower = line.toLower();
        if (i > 0 && !_name.isEmpty() && lower.startsWith(_name))
            continue;
        out += line + "\r\n";
        if (i == 0) {
            if (!_line.isEmpty())
                out += _line + "\r\n";
            continue;
        }
        const int colon = lower.indexOf(':');
        const QByteArray name = lower.left(colon).trimmed();
        const QByteArray value = lower.mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toLongLong();
        else if (name == "transfer-encoding" && value.contains("chunked"))
            chunked = true;
        else if (name == "upgrade")
            _upgrade = true;
    }
    out += "\r\n";
    if (chunked) {
        _mode = Mode::CHUNK_SIZE;
    } else if (length > 0) {
        _mode = Mode::BODY;
        _left = length;
    } else {
        _mode = _upgrade ? Mode::RAW : Mode::HEAD;
    }
    return out;
}

QByteArray HttpAuthInjector::feed(const QByteArray& data)
{
    _pending += data;
    QByteArray out;
    while (!_pending.isEmpty()) {
        switch (_mode) {
        case Mode::CLOSED:
            _pending.clear();
            break;
        case Mode::RAW:
            out += _pending;
            _pending.clear();
            break;
        case Mode::HEAD: {
            const int end = _pending.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_pending.size() > kMaxHeadBytes) { // not HTTP: pass it on as it is, unless gated
                    _not_http();
                    continue;
                }
                return out;
            }
            const QByteArray head = _pending.left(end + 2);
            _pending.remove(0, end + 4);
            out += _rewrite_head(head);
            break;
        }
        case Mode::BODY:
        case Mode::CHUNK_DATA: {
            const qint64 n = qMin<qint64>(_left, _pending.size());
            out += _pending.left(int(n));
            _pending.remove(0, int(n));
            _left -= n;
            if (_left == 0)
                _mode = _mode == Mode::BODY ? (_upgrade ? Mode::RAW : Mode::HEAD) : Mode::CHUNK_SIZE;
            break;
        }
        case Mode::CHUNK_SIZE: {
            const int end = _pending.indexOf("\r\n");
            if (end < 0)
                return out;
            const QByteArray size_line = _pending.left(end);
            out += _pending.left(end + 2);
            _pending.remove(0, end + 2);
            bool ok = false;
            const qint64 size = size_line.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok) { // broken framing: the service answers it, unless gated; stop looking
                _not_http();
                break;
            }
            if (size == 0) {
                _mode = Mode::CHUNK_TRAILER;
            } else {
                _mode = Mode::CHUNK_DATA;
                _left = size + 2;
            }
            break;
        }
        case Mode::CHUNK_TRAILER: {
            const int end = _pending.indexOf("\r\n");
            if (end < 0)
                return out;
            out += _pending.left(end + 2);
            _pending.remove(0, end + 2);
            if (end == 0)
                _mode = _upgrade ? Mode::RAW : Mode::HEAD;
            break;
        }
        }
    }
    return out;
}

} // namespace lumivorexcore
