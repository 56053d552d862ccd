#pragma once
// Signature Version 4 of the cloud's HTTP APIs.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace lumivorexcore::aws {

struct AwsCredentials {
    QString access_key_id;
    QString secret_access_key; // secret: never logged
    QString session_token;     // secret; empty for long-term keys
    bool is_complete() const { return !access_key_id.isEmpty() && !secret_access_key.isEmpty(); }
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Percent-encoding of the signature: every byte but A-Z a-z 0-9 - _ . ~
// as %XX (upper case).
QByteArray uri_encode(const QByteArray& bytes);
// "a=1&b=2" with keys and values uri_encode()d, keys in byte order.
QByteArray canonical_query(const QList<QPair<QString, QString>>& params);

// Signs one request: `headers` must hold "host" and may hold others (all are
// signed); adds "x-amz-date", "x-amz-security-token" (with a session token)
// and "authorization". `path` is the URI path ("/" when empty), `query` the
// canonical query string.
void sign_request(const QByteArray& method, const QByteArray& path, const QByteArray& query, HeaderList& headers,
                  const QByteArray& payload, const QString& region, const QString& service,
                  const AwsCredentials& credentials, const QDateTime& now_utc);

// The pieces of a signature, for tests and diagnostics.
QByteArray canonical_request(const QByteArray& method, const QByteArray& path, const QByteArray& query,
                             const HeaderList& headers, const QByteArray& payload);
QByteArray string_to_sign(const QByteArray& canonical_request, const QDateTime& now_utc, const QString& region,
                          const QString& service);
QByteArray signature(const QString& secret_access_key, const QByteArray& string_to_sign, const QDateTime& now_utc,
                     const QString& region, const QString& service);

} // namespace lumivorexcore::aws
