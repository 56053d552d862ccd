#include "lumivorex/prefs_dialog/SecretText.h"

#include <QRegularExpression>

#include <vector>

namespace secret_text {

const QString MASK = QStringLiteral("********");

QString mask_access_key(const QString& key)
{
    if (key.size() <= 6)
        return QString();
    return key.left(3) + QStringLiteral("...") + key.right(3);
}

QString mask_secret_key(const QString& key) { return key.size() <= 6 ? QString() : MASK; }

namespace {

// One password in a connection string: where it lies and which one it is
// ("@" for the one after the user name, the parameter name otherwise).
struct Slot {
    QString id;
    int start = 0;
    int length = 0;
};

int scheme_end(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("^\\s*[A-Za-z][A-Za-z0-9+.\\-]*://"));
    const QRegularExpressionMatch m = re.match(s);
    return m.hasMatch() ? m.capturedEnd() : -1;
}

std::vector<Slot> password_slots(const QString& s)
{
    std::vector<Slot> out;
    const int rest = scheme_end(s);
    if (rest < 0)
        return out;
    const int query = s.indexOf(QLatin1Char('?'), rest);
    const int end = query < 0 ? s.size() : query;
    // The user information ends at the last "@" before the query: a password
    // may itself hold "@" or "/" when the user typed it unescaped.
    const int at = end > rest ? s.lastIndexOf(QLatin1Char('@'), end - 1) : -1;
    if (at >= rest) {
        const int colon = s.indexOf(QLatin1Char(':'), rest);
        if (colon >= 0 && colon < at)
            out.push_back({QStringLiteral("@"), colon + 1, at - colon - 1});
    }
    if (query >= 0) {
        int pos = query + 1;
        while (pos <= s.size()) {
            int amp = s.indexOf(QLatin1Char('&'), pos);
            if (amp < 0)
                amp = s.size();
            const int eq = s.indexOf(QLatin1Char('='), pos);
            if (eq >= 0 && eq < amp) {
                const QString name = s.mid(pos, eq - pos).trimmed().toLower();
                if (name == QLatin1String("password") || name == QLatin1String("pwd") ||
                    name == QLatin1String("passwd"))
                    out.push_back({name, eq + 1, amp - eq - 1});
            }
            pos = amp + 1;
        }
    }
    return out;
}

} // namespace

QString mask_conn_str(const QString& conn_str)
{
    QString out = conn_str;
    const std::vector<Slot> found = password_slots(conn_str);
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->length > 0)
            out.replace(it->start, it->length, MASK);
    return out;
}

QString unmask_conn_str(const QString& typed, const QString& stored)
{
    if (typed == mask_conn_str(stored))
        return stored;
    const std::vector<Slot> stored_slots = password_slots(stored);
    const std::vector<Slot> typed_slots = password_slots(typed);
    QString out = typed;
    for (auto it = typed_slots.rbegin(); it != typed_slots.rend(); ++it) {
        if (typed.mid(it->start, it->length) != MASK)
            continue;
        for (const Slot& s : stored_slots)
            if (s.id == it->id) {
                out.replace(it->start, it->length, stored.mid(s.start, s.length));
                break;
            }
    }
    return out;
}

bool is_conn_str(const QString& conn_str)
{
    const QString t = conn_str.trimmed();
    if (t.isEmpty())
        return true;
    const int rest = scheme_end(t);
    return rest > 0 && rest < t.size();
}

} // namespace secret_text
