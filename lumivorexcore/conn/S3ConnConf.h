#pragma once
#include "lumivorexcore/conn/ConnConf.h"

#include <QStringList>

namespace lumivorexcore {

// Objects in an S3 bucket, read through a cloud node. Every field may be
// empty; the sampling fields are usually filled in later.
class S3ConnConf : public ConnConf {
public:
    S3ConnConf() : ConnConf(LVXConn::S3) {}
    // `file_path` becomes "s3://<bucket>/<first key>".
    S3ConnConf(const QString& aws_region, const QString& sampling_method, std::optional<int64_t> sample_size,
               const QString& aws_access_key_id, const QString& aws_secret_access_key,
               const QString& aws_session_token, const QString& s3_bucket, const QStringList& s3_keys);

    QString aws_region;
    QString aws_access_key_id;
    QString aws_secret_access_key; // secret: never shown or logged
    QString aws_session_token;     // secret: never shown or logged
    QString s3_bucket;
    // Selected keys; empty = nothing selected (nothing to preview).
    QStringList s3_keys;

    // "s3://bucket/key"; "s3://bucket/" for an empty key.
    static QString s3_uri(const QString& bucket, const QString& key);

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    ConnConfPtr clone() const override;

protected:
    void _write_json(QJsonObject& obj, bool include_secrets) const override;
    void _read_json(const QJsonObject& obj) override;
    ConnConfValidation _validate() const override;
};

} // namespace lumivorexcore
