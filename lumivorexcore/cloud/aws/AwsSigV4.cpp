/*
 * Builds the authorization header that proves a request came from the holder of a secret key. The
 * request is first reduced to one canonical text, whose hash goes into a second text with the time
 * and scope; that is signed with a key derived from the secret, date, region and service.
 * sign_request() runs these steps in order and alters the caller's header list, while the other
 * functions are pure. One time value must serve all the steps, or the parts disagree.
 */
#include "lumivorexcore/cloud/aws/AwsSigV4.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace lumivorexcore::aws {

namespace {

QByteArray hex_sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Qt takes the message first and the key second. The result is raw bytes, not hex, because each
// derived key feeds the next HMAC.
QByteArray hmac(const QByteArray& key, const QByteArray& data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// For 7:08:09 UTC on 5 March 2024 this gives "20240305T070809Z", and short_date() gives
// "20240305". Both convert to UTC, so they agree on the day whatever time zone the input has.
QByteArray amz_date(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1(); }
QByteArray short_date(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1(); }

// For example "20240305/eu-west-1/ec2/aws4_request". It appears in both the signed text and the
// authorization header, and the two must match.
QByteArray scope(const QDateTime& t, const QString& region, const QString& service)
{
    return short_date(t) + '/' + region.toLatin1() + '/' + service.toLatin1() + "/aws4_request";
}

// Header names lower-cased and sorted; values trimmed with inner runs of
// blanks made one.
HeaderList normalised(const HeaderList& headers)
{
    HeaderList out;
    for (const auto& h : headers)
        out << qMakePair(h.first.toLower(), h.second.simplified());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Expects a list from normalised(), so that the names follow the same order as the canonical
// header lines.
QByteArray signed_header_names(const HeaderList& sorted)
{
    QByteArrayList names;
    for (const auto& h : sorted)
        names << h.first;
    return names.join(';');
}

} // namespace

QByteArray uri_encode(const QByteArray& bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    // The worst case is three output bytes for each input byte.
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        // A plain char may be signed; a byte from 0x80 up would then give a negative table index
        // below.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else {
            // The byte 0xC3 becomes "%C3": the high half 12 picks 'C' and the low half picks '3'.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

QByteArray canonical_query(const QList<QPair<QString, QString>>& params)
{
    QList<QPair<QByteArray, QByteArray>> enc;
    for (const auto& p : params)
        enc << qMakePair(uri_encode(p.first.toUtf8()), uri_encode(p.second.toUtf8()));
    // Sorting follows encoding because the order is defined on the encoded bytes; equal keys are
    // ordered by value. "Filter.10" thus lands before "Filter.2", which is harmless since the
    // number is part of the key.
    std::sort(enc.begin(), enc.end());
    QByteArrayList parts;
    for (const auto& p : enc)
        parts << p.first + '=' + p.second;
    return parts.join('&');
}

QByteArray canonical_request(const QByteArray& method, const QByteArray& path, const QByteArray& query,
                             const HeaderList& headers, const QByteArray& payload)
{
    const HeaderList sorted = normalised(headers);
    QByteArray canon_headers;
    for (const auto& h : sorted)
        canon_headers += h.first + ':' + h.second + '\n';
    // Each header line already ends in a newline, so the extra one leaves the blank line that the
    // format requires before the list of names.
    return method + '\n' + (path.isEmpty() ? QByteArray("/") : path) + '\n' + query + '\n' + canon_headers + '\n' +
           signed_header_names(sorted) + '\n' + hex_sha256(payload);
}

QByteArray string_to_sign(const QByteArray& canon, const QDateTime& now_utc, const QString& region,
                          const QString& service)
{
    return "AWS4-HMAC-SHA256\n" + amz_date(now_utc) + '\n' + scope(now_utc, region, service) + '\n' +
           hex_sha256(canon);
}

// Each HMAC result is the key of the next, which ties the signature to one day, region and
// service. The time must be the one used in string_to_sign(). Only the final result is turned into
// hex.
QByteArray signature(const QString& secret_access_key, const QByteArray& sts, const QDateTime& now_utc,
                     const QString& region, const QString& service)
{
    const QByteArray k_date = hmac("AWS4" + secret_access_key.toUtf8(), short_date(now_utc));
    const QByteArray k_region = hmac(k_date, region.toLatin1());
    const QByteArray k_service = hmac(k_region, service.toLatin1());
    const QByteArray k_signing = hmac(k_service, "aws4_request");
    return hmac(k_signing, sts).toHex();
}

void sign_request(const QByteArray& method, const QByteArray& path, const QByteArray& query, HeaderList& headers,
                  const QByteArray& payload, const QString& region, const QString& service,
                  const AwsCredentials& credentials, const QDateTime& now_utc)
{
    // Date and token are added before the canonical request is built, so the signature covers
    // them. Pass a list that has not been signed yet, as a second run would append them again.
    headers << qMakePair(QByteArray("x-amz-date"), amz_date(now_utc));
    if (!credentials.session_token.isEmpty())
        headers << qMakePair(QByteArray("x-amz-security-token"), credentials.session_token.toUtf8());
    const QByteArray canon = canonical_request(method, path, query, headers, payload);
    const QByteArray sts = string_to_sign(canon, now_utc, region, service);
    const QByteArray sig = signature(credentials.secret_access_key, sts, now_utc, region, service);
    // The names are computed before the append takes place, so "authorization" is not listed among
    // the headers it signs.
    headers << qMakePair(QByteArray("authorization"),
                         "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id.toUtf8() + '/' +
                             scope(now_utc, region, service) + ", SignedHeaders=" +
                             signed_header_names(normalised(headers)) + ", Signature=" + sig);
}

} // namespace lumivorexcore::aws
