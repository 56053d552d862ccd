/*
 * Makes keys and certificates with OpenSSL and returns them as PEM texts. A certificate goes
 * through new_key, make_cert for its fields, add_ext for its extensions and then sign, which must
 * come last because the signature covers the rest. get_final_package makes a CA and a user
 * certificate signed by it, while make_server_identity makes one self-signed certificate. A failed
 * key, extension or signature ends in fail, which raises the exception.
 */
#include "lumivorexcore/cloud/SSLSessionManager.h"

#include "lumivorexcore/result/Err.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lumivorexcore {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kValidDays = 3650;

[[noreturn]] void fail(const char* what) { throw LVXException(QStringLiteral("Cannot make the node's certificates: %1").arg(QLatin1String(what))); }

PKey new_key()
{
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k)
        fail("key generation");
    return PKey(k, EVP_PKEY_free);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail("certificate extension");
    // Adds a copy, so ext itself must still be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned. A null issuer makes the subject its own issuer, as the CA and
// the server certificate need.
Cert make_cert(EVP_PKEY* key, const QString& common_name, X509* issuer)
{
    Cert cert(X509_new(), X509_free);
    if (!cert)
        fail("certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit (0xFF becomes 0x7F), so the number needs no extra zero byte in front to
    // be encoded as positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour in the past, so that a peer whose clock runs a little behind still accepts a
    // new certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // 3650 days are 315,360,000 seconds, which fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kValidDays);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = common_name.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumivorex AI"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // The name is copied, so for a self-signed certificate the entries above must already be in
    // it.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key)
{
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        fail("signing");
}

QString pem_cert(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied before BIO_free.
    QString out = QString::fromLatin1(data, int(n));
    BIO_free(bio);
    return out;
}

QString pem_key(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key comes out unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QString out = QString::fromLatin1(data, int(n));
    // Wipes the key from the BIO's buffer before it is freed; the returned text still holds it.
    OPENSSL_cleanse(data, size_t(n));
    BIO_free(bio);
    return out;
}

} // namespace

SSLPackage SSLSessionManager::get_final_package()
{
    // The node's own CA; its key lives only until the user certificate is signed.
    PKey ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), QStringLiteral("Lumivorex node CA"), nullptr);
    // pathlen:0 lets this CA sign end certificates but no further CAs.
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    PKey user_key = new_key();
    Cert user = make_cert(user_key.get(), QStringLiteral("Lumivorex workbench"), ca.get());
    add_ext(user.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(user.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
    add_ext(user.get(), ca.get(), NID_ext_key_usage, "clientAuth");
    // Signed with the CA's key, not the user's own, so a node holding the CA certificate can check
    // it.
    sign(user.get(), ca_key.get());

    SSLPackage p;
    p.ca_cert = pem_cert(ca.get());
    p.srv_root_ca_pem = p.ca_cert;
    p.app_user_pem = pem_cert(user.get()) + pem_key(user_key.get());
    return p;
}

ServerIdentity SSLSessionManager::make_server_identity()
{
    PKey key = new_key();
    Cert cert = make_cert(key.get(), QStringLiteral("Lumivorex node"), nullptr);
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
    add_ext(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth");
    sign(cert.get(), key.get());
    return ServerIdentity{pem_cert(cert.get()), pem_key(key.get())};
}

} // namespace lumivorexcore
