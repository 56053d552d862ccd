#pragma once
// Who may use a node service tunnel: only the workbench's own pages. A page
// enters through a one-time address (entry_url), whose answer sets the
// tunnel's secret in an HttpOnly SameSite=Strict cookie and leads on to the
// page (a redirect; from another site, such as the local page the system
// browser is handed, a page of the tunnel's own that leads on); every later
// request must carry that cookie. A request from another origin (its Origin,
// or Sec-Fetch-Site saying it came from another site) is refused like one
// without the secret; only the one-time address may come from another site. The secret is stripped from what the
// service receives and shows in no address, title or log.
#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <mutex>

namespace lumivorexcore {

class TunnelGate {
public:
    // The path of the one-time address.
    static constexpr const char* ENTRY_PATH = "/.lvx-tunnel/enter";
    // How long a one-time address stays usable.
    static constexpr qint64 TICKET_LIFETIME_MS = 2 * 60 * 1000;

    TunnelGate(); // with a new random secret (256 bits)
    TunnelGate(const TunnelGate&) = delete;
    TunnelGate& operator=(const TunnelGate&) = delete;

    // The tunnel's local port, set once it listens: its origin
    // ("http://127.0.0.1:<port>") and its cookie's name depend on it.
    void set_port(int port);
    int port() const;
    QByteArray origin() const;
    QByteArray cookie_name() const;

    // A one-time address of the tunnel that signs a browser in and leads it
    // to `target` (a path with its query and fragment, "/" when empty).
    QString entry_url(const QString& target);

    // What to do with one request head (its lines without line ends, the
    // request line first).
    struct Verdict {
        bool pass = false;
        // When not passed: the whole answer for the client, which is then
        // closed. When passed: the head's lines with the tunnel's cookie
        // taken out.
        QByteArray answer;
        QList<QByteArray> lines;
    };
    Verdict admit(const QList<QByteArray>& head_lines);

    // Equal byte strings, in a time that does not depend on where they differ.
    static bool same_secret(const QByteArray& a, const QByteArray& b);

private:
    QByteArray _refusal(const QByteArray& why) const;
    // `from_elsewhere`: the browser says the request comes from another site.
    QByteArray _enter(const QByteArray& target, bool from_elsewhere);

    const QByteArray _secret; // hex
    mutable std::mutex _mutex;
    int _port = 0;
    std::map<QByteArray, qint64> _tickets; // one-time ticket -> when it ends (ms since epoch)
};

} // namespace lumivorexcore
