/*
 * Writes and reads the block in which a node prints its TLS fingerprint and SSH host keys.
 * to_console_text makes the block; from_console_output finds it among other console lines and
 * checks that repeated blocks agree. Fingerprints are handled as plain lower-case hex, the form
 * that normalized and certificate_sha256 give.
 */
#include "lumivorexcore/cloud/NodeIdentity.h"

#include "lumivorexcore/result/Err.h"

#include <QRegularExpression>
#include <QSslCertificate>

namespace lumivorexcore {

namespace {

const QString kTlsLine = QStringLiteral("tls-sha256");

bool is_host_key_type(const QString& type)
{
    return type.startsWith(QLatin1String("ssh-")) || type.startsWith(QLatin1String("ecdsa-sha2-"));
}

} // namespace

QString NodeIdentity::normalized(const QString& fingerprint)
{
    QString out = fingerprint.trimmed().toLower();
    out.remove(QLatin1Char(':'));
    return out;
}

QString NodeIdentity::certificate_sha256(const QByteArray& certificate)
{
    // PEM is tried first, then DER. The digest is taken over the DER form, so both encodings of a
    // certificate give the same text; with several certificates the first one counts.
    QList<QSslCertificate> certs = QSslCertificate::fromData(certificate, QSsl::Pem);
    if (certs.isEmpty())
        certs = QSslCertificate::fromData(certificate, QSsl::Der);
    if (certs.isEmpty() || certs.first().isNull())
        return {};
    return QString::fromLatin1(certs.first().digest(QCryptographicHash::Sha256).toHex());
}

QString NodeIdentity::to_console_text() const
{
    QString out = QLatin1String(BEGIN_MARKER) + QLatin1Char('\n');
    out += kTlsLine + QLatin1Char(' ') + tls_sha256 + QLatin1Char('\n');
    for (const QString& key : ssh_host_keys)
        out += key + QLatin1Char('\n');
    out += QLatin1String(END_MARKER) + QLatin1Char('\n');
    return out;
}

std::optional<NodeIdentity> NodeIdentity::from_console_output(const QString& text)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    std::optional<NodeIdentity> found;
    std::optional<NodeIdentity> open; // the block being read
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line == QLatin1String(BEGIN_MARKER)) {
            // A second begin marker drops an unfinished block, as when a boot was cut off while
            // printing.
            open = NodeIdentity();
            continue;
        }
        if (!open)
            continue;
        if (line == QLatin1String(END_MARKER)) {
            if (!hex64.match(open->tls_sha256).hasMatch())
                throw LVXException(QStringLiteral("The node's console shows no well-formed certificate fingerprint"));
            // The key lists are compared in order, so the same keys in another order count as a
            // different identity.
            if (found && (found->tls_sha256 != open->tls_sha256 || found->ssh_host_keys != open->ssh_host_keys))
                throw LVXException(QStringLiteral("The node's console shows two different identities"));
            found = open;
            open.reset();
            continue;
        }
        // Other console lines may be interleaved with the block's own.
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A later fingerprint line in the block replaces the earlier one, while host keys add up.
        // A key's trailing comment is dropped: "ssh-rsa AAAA root@node" becomes "ssh-rsa AAAA".
        if (parts.size() >= 2 && parts.at(0) == kTlsLine)
            open->tls_sha256 = normalized(parts.at(1));
        else if (parts.size() >= 2 && is_host_key_type(parts.at(0)))
            open->ssh_host_keys << parts.at(0) + QLatin1Char(' ') + parts.at(1);
    }
    // A block still open here is ignored, since the text may end in the middle of one.
    return found;
}

} // namespace lumivorexcore
