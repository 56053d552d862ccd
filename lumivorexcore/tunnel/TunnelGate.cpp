/*
 * Decides from a request's head alone whether a browser may go through a tunnel on 127.0.0.1.
 * entry_url() stores a random ticket with its end time and puts it in an address; admit() hands a
 * request for that path to _enter(), which uses the ticket up and answers with the secret in a
 * cookie. For other paths admit() looks for that cookie and, when it matches, returns the head's
 * lines without it. The port must be set before any of this, since origin and cookie name are
 * built from it. One mutex guards port and tickets.
 */
#include "lumivorexcore/tunnel/TunnelGate.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <iterator>

namespace lumivorexcore {

namespace {

// `bytes` must be a multiple of 4, as the buffer is filled in whole 32-bit words: 32 bytes are 8
// words and give 64 hex characters.
QByteArray random_hex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / int(sizeof(quint32)));
    return raw.toHex();
}

constexpr int kSecretBytes = 32;
constexpr int kTicketBytes = 24;
constexpr int kMaxTickets = 64;

// A target to lead to: a path on this origin only (no "//host", no line
// breaks), else the root.
QByteArray safe_target(const QString& target)
{
    const QByteArray t = target.toUtf8();
    // Browsers read "\" as "/" here, so "/\host" would lead to another host just as "//host" does.
    if (!t.startsWith('/') || t.startsWith("//") || t.startsWith("/\\"))
        return "/";
    // Without the cast, bytes from 0x80 up are negative where char is signed, and a path with "é"
    // would be taken for one with control characters.
    for (char c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "/";
    return t;
}

} // namespace

TunnelGate::TunnelGate() : _secret(random_hex(kSecretBytes)) {}

void TunnelGate::set_port(int port)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _port = port;
}

int TunnelGate::port() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _port;
}

// Locks the mutex through port(), as cookie_name() does. The mutex is not recursive, so neither
// may be called while it is held.
QByteArray TunnelGate::origin() const { return "http://127.0.0.1:" + QByteArray::number(port()); }

QByteArray TunnelGate::cookie_name() const { return "lvx_tunnel_" + QByteArray::number(port()); }

// Two empty strings do not count as equal, so a missing ticket or an empty cookie value never
// matches.
bool TunnelGate::same_secret(const QByteArray& a, const QByteArray& b)
{
    // The length is no secret (it is fixed); the bytes are all looked at.
    if (a.size() != b.size() || a.isEmpty())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QString TunnelGate::entry_url(const QString& target)
{
    const QByteArray ticket = random_hex(kTicketBytes);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Expired tickets are dropped before the count, so they never push out one that is still
        // usable.
        for (auto it = _tickets.begin(); it != _tickets.end();)
            it = it->second < now ? _tickets.erase(it) : std::next(it);
        // All tickets live equally long, so the earliest end marks the oldest. At 64 one is
        // dropped, and the insertion below brings the map back to 64.
        if (int(_tickets.size()) >= kMaxTickets) // the oldest go first
            _tickets.erase(std::min_element(_tickets.begin(), _tickets.end(), [](const auto& x, const auto& y) {
                return x.second < y.second;
            }));
        _tickets[ticket] = now + TICKET_LIFETIME_MS;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("ticket"), QString::fromLatin1(ticket));
    // Encoded here so that the target's own "&", "=" and "#" stay inside this one item:
    // "/a?x=1&y=2" travels as "%2Fa%3Fx%3D1%26y%3D2", and _enter() decodes it again.
    query.addQueryItem(QStringLiteral("to"),
                       QString::fromLatin1(QUrl::toPercentEncoding(target.isEmpty() ? QStringLiteral("/") : target)));
    return QString::fromLatin1(origin()) + QLatin1String(ENTRY_PATH) + QLatin1Char('?') +
           query.toString(QUrl::FullyEncoded);
}

QByteArray TunnelGate::_refusal(const QByteArray& why) const
{
    const QByteArray body = "Forbidden: " + why +
                            ". This address opens only in the Lumivorex AI workbench's own pages.\n";
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray TunnelGate::_enter(const QByteArray& target, bool from_elsewhere)
{
    const QUrlQuery query(QUrl::fromEncoded(target).query(QUrl::FullyEncoded));
    const QByteArray ticket = query.queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded).toLatin1();
    const QString to = query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
    bool known = false;
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::lock_guard<std::mutex> lock(_mutex);
        // One pass both looks for the ticket and clears expired ones. A match is erased under the
        // same lock that found it, so of two requests with one ticket only the first gets in.
        for (auto it = _tickets.begin(); it != _tickets.end();) {
            const bool match = same_secret(ticket, it->first) && it->second >= now;
            known = known || match;
            it = match || it->second < now ? _tickets.erase(it) : std::next(it);
        }
    }
    if (!known)
        return _refusal("this one-time address is not valid (any more)");
    // The cookie has no expiry, so the browser keeps it for its session only. The referrer policy
    // keeps the address with the ticket from being sent on to the next page.
    const QByteArray sign_in = "Set-Cookie: " + cookie_name() + "=" + _secret +
                               "; Path=/; HttpOnly; SameSite=Strict\r\nCache-Control: no-store\r\n"
                               "Referrer-Policy: no-referrer\r\n";
    if (!from_elsewhere)
        return "HTTP/1.1 302 Found\r\nLocation: " + safe_target(to) + "\r\n" + sign_in +
               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // Opened from another site (the browser hand-off page is a local file):
    // a redirect would keep that mark, and the browser would then withhold
    // the cookie and be refused. The page leads on from the tunnel's own
    // origin instead.
    const QByteArray to_html = QString::fromUtf8(safe_target(to)).toHtmlEscaped().toUtf8();
    // The target stands inside two quoted attributes, hence the HTML escaping above: a quote in it
    // would otherwise end the attribute.
    const QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                            "content=\"0;url=" + to_html + "\"><title>Opening</title></head><body><p><a href=\"" +
                            to_html + "\">Open the page</a></p></body></html>\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + sign_in +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TunnelGate::Verdict TunnelGate::admit(const QList<QByteArray>& head_lines)
{
    // `pass` starts false and is set only at the very end, so every early return is a refusal or
    // the sign-in answer. `lines` may be half filled then and counts only with `pass`.
    Verdict v;
    if (head_lines.isEmpty()) {
        v.answer = _refusal("no request");
        return v;
    }
    const QList<QByteArray> request = head_lines.first().split(' ');
    // value(1) gives an empty target when the request line has no second word; that is no entry
    // path, so the request still needs the cookie.
    const QByteArray target = request.value(1);
    const QByteArray own_origin = origin();
    const QByteArray own_cookie = cookie_name();
    const bool entry = target.split('?').first() == ENTRY_PATH;
    bool has_secret = false;
    bool from_elsewhere = false;
    v.lines << head_lines.first();
    for (int i = 1; i < head_lines.size(); ++i) {
        const QByteArray& line = head_lines[i];
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
        if (name == "origin" && value.toLower() != own_origin) {
            v.answer = _refusal("requests from other sites are not accepted");
            return v;
        }
        // Browsers say where a request comes from: only the tunnel's own
        // pages, or the user's own navigation. The one-time address may be
        // opened from anywhere: its ticket is what lets in.
        if (name == "sec-fetch-site" && value.toLower() != "same-origin" && value.toLower() != "none") {
            if (!entry) {
                v.answer = _refusal("requests from other sites are not accepted");
                return v;
            }
            from_elsewhere = true;
        }
        if (name != "cookie") {
            v.lines << line;
            continue;
        }
        QList<QByteArray> kept;
        for (const QByteArray& pair : value.split(';')) {
            const QByteArray p = pair.trimmed();
            const int eq = p.indexOf('=');
            const QByteArray cookie = p.left(eq < 0 ? p.size() : eq).trimmed();
            // Each cookie of this name is compared, and one match is enough, whatever the order
            // they come in.
            if (cookie == own_cookie)
                has_secret = same_secret(p.mid(eq + 1).trimmed(), _secret) || has_secret;
            // Cookies are not kept apart by port, so a browser also sends those of other tunnels
            // on 127.0.0.1. The whole prefix is dropped, not just this tunnel's name, so that the
            // service sees none of their secrets.
            if (!cookie.startsWith("lvx_tunnel_") && !p.isEmpty())
                kept << p;
        }
        if (!kept.isEmpty())
            v.lines << "Cookie: " + kept.join("; ");
    }
    // Decided only after all headers are read, since any of them may refuse the request or set
    // from_elsewhere.
    if (entry) {
        v.answer = _enter(target, from_elsewhere);
        return v;
    }
    if (!has_secret) {
        v.answer = _refusal("the request does not come from the workbench");
        return v;
    }
    v.pass = true;
    return v;
}

} // namespace lumivorexcore
