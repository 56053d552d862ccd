#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace lumivorexcore {

// What a cloud node shows of itself on its console at every boot: the
// SHA-256 fingerprint of the TLS certificate it made for itself and its SSH
// host public keys, between two marker lines. The console output can be read
// only with the account's credentials, and only the node itself writes to it,
// so the workbench pins what it reads there: the certificate for every TLS
// connection, the host keys for SSH.
struct NodeIdentity {
    static constexpr const char* BEGIN_MARKER = "-----BEGIN LUMIVOREX NODE IDENTITY-----";
    static constexpr const char* END_MARKER = "-----END LUMIVOREX NODE IDENTITY-----";

    QString tls_sha256;        // 64 lower-case hex digits
    QStringList ssh_host_keys; // "<type> <base64>", one per key

    // The lines the node prints, markers included.
    QString to_console_text() const;
    // The identity in a console output; none while the output holds no
    // complete block. Every complete block must show the same identity (a
    // node prints it at every boot); raises LVXException when they differ
    // or a block has no well-formed fingerprint.
    static std::optional<NodeIdentity> from_console_output(const QString& text);

    // The SHA-256 fingerprint of a certificate (PEM or DER), lower-case hex;
    // "" when it holds none.
    static QString certificate_sha256(const QByteArray& certificate);
    // Lower-case hex without separators ("AB:CD" -> "abcd").
    static QString normalized(const QString& fingerprint);
};

} // namespace lumivorexcore
