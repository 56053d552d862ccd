/*
 * Carries out S3 object operations as signed HTTP requests and turns the answers into listings,
 * object facts, bytes or files. The request methods all end in _send, which gets its address from
 * object_url, signs, waits in a local event loop and raises an exception on any answer that is not
 * a success. Uploads choose by file size between one PUT and a multipart upload, and downloads can
 * stream into a device instead of memory. Credentials, region and the two multipart sizes are the
 * state the calls share; network manager and reply live for one call. local_path_for_key makes no
 * request and maps a key to a path below a download folder.
 */
#include "lumivorexcore/cloud/aws/S3Client.h"

#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/result/Err.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <exception>

namespace lumivorexcore::aws {

namespace {

const QString DEFAULT_REGION = QStringLiteral("us-east-1");

// Encodes the pieces between slashes one by one, so that the slashes stay path separators. Empty
// pieces survive the split and join, so "a//b" and the trailing slash of "photos/" keep naming the
// same object.
QByteArray encode_key(const QString& key)
{
    QByteArrayList parts;
    for (const QByteArray& p : key.toUtf8().split('/'))
        parts << uri_encode(p);
    return parts.join('/');
}

// Bucket names that can stand in a host name.
bool host_safe_bucket(const QString& bucket)
{
    // Three to 63 lower-case letters, digits or inner hyphens. A dot is left out because it would
    // add a host label that the endpoint's wildcard certificate does not cover, so "my.bucket" is
    // addressed through the path instead. The empty name fails too.
    static const QRegularExpression re(QStringLiteral("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$"));
    return re.match(bucket).hasMatch();
}

QString unquoted(QString etag)
{
    // Strips one surrounding pair of quotes. The size check leaves a lone quote character as it
    // is, since it would match both ends at once.
    if (etag.size() >= 2 && etag.startsWith(QLatin1Char('"')) && etag.endsWith(QLatin1Char('"')))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}

S3Object object_of(const XmlNode& n)
{
    S3Object o;
    o.key = n.text_at(QStringLiteral("Key"));
    // Text that is not a number gives size 0 and no error.
    o.size = n.text_at(QStringLiteral("Size")).toLongLong();
    o.last_modified = QDateTime::fromString(n.text_at(QStringLiteral("LastModified")), Qt::ISODateWithMs);
    o.last_modified.setTimeSpec(Qt::UTC);
    o.etag = unquoted(n.text_at(QStringLiteral("ETag")));
    return o;
}

} // namespace

// The outcome of one exchange. The body stays empty when a successful answer was streamed to a
// sink, and a status of 0 means that no HTTP answer came.
struct S3Client::Reply {
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // names lower-cased
};

// A blank region falls back to the default here, because the region goes into both the host name
// and the signature and neither works without one.
S3Client::S3Client(QString region_, AwsCredentials credentials)
    : region(region_.trimmed().isEmpty() ? DEFAULT_REGION : region_.trimmed()), _credentials(std::move(credentials))
{
}

// Tries three sources in order: the connection's own keys, the environment, then the "default"
// profile. Each step replaces all three values together, so a session token is not paired with a
// key from another source. The region comes from the connection alone.
S3Client S3Client::from_conn_conf(const S3ConnConf& conf)
{
    AwsCredentials c{conf.aws_access_key_id, conf.aws_secret_access_key, conf.aws_session_token};
    if (!c.is_complete()) {
        c = AwsCredentials{qEnvironmentVariable("AWS_ACCESS_KEY_ID"), qEnvironmentVariable("AWS_SECRET_ACCESS_KEY"),
                           qEnvironmentVariable("AWS_SESSION_TOKEN")};
    }
    if (!c.is_complete()) {
        const auto p = AwsClient::read_profile(QStringLiteral("default"));
        c = AwsCredentials{p.value(QStringLiteral("aws_access_key_id")), p.value(QStringLiteral("aws_secret_access_key")),
                           p.value(QStringLiteral("aws_session_token"))};
    }
    if (!c.is_complete())
        throw UserError(QStringLiteral("No AWS credentials for S3: enter an access key and a secret key"));
    return S3Client(conf.aws_region, c);
}

void S3Client::set_multipart(qint64 threshold, qint64 part_size)
{
    // With a threshold of 0 every non-empty file goes up in parts, while an empty file still takes
    // the single PUT because 0 is not greater than 0.
    _multipart_threshold = std::max<qint64>(0, threshold);
    // At least one byte, since a part size of 0 would keep the upload loop from advancing.
    _part_size = std::max<qint64>(1, part_size);
}

QUrl S3Client::object_url(const QString& bucket, const QString& key) const
{
    QString tmpl = qEnvironmentVariable("LUMIVOREX_AWS_ENDPOINT_URL");
    if (tmpl.isEmpty())
        tmpl = host_safe_bucket(bucket) ? QStringLiteral("https://{bucket}.s3.{region}.amazonaws.com/")
                                        : QStringLiteral("https://s3.{region}.amazonaws.com/");
    tmpl.replace(QLatin1String("{service}"), QLatin1String("s3")).replace(QLatin1String("{region}"), region);
    QByteArray path;
    if (tmpl.contains(QLatin1String("{bucket}"))) {
        // Virtual-host style; requests on no bucket go to the bare host.
        tmpl.replace(bucket.isEmpty() ? QStringLiteral("{bucket}.") : QStringLiteral("{bucket}"), bucket);
        // Clears the placeholder that remains when the bucket is empty and no dot follows it in
        // the template.
        tmpl.remove(QStringLiteral("{bucket}"));
        QUrl base(tmpl);
        path = base.path(QUrl::FullyEncoded).toUtf8();
        if (!path.endsWith('/'))
            path += '/';
        if (!bucket.isEmpty())
            path += encode_key(key);
        // The path is already percent-encoded at this point. Tolerant mode reads the escapes as
        // such; decoded mode would encode their percent signs a second time.
        base.setPath(QString::fromLatin1(path), QUrl::TolerantMode);
        return base;
    }
    QUrl base(tmpl);
    path = base.path(QUrl::FullyEncoded).toUtf8();
    if (!path.endsWith('/'))
        path += '/';
    if (!bucket.isEmpty()) {
        path += uri_encode(bucket.toUtf8());
        path += '/' + encode_key(key);
    }
    base.setPath(QString::fromLatin1(path), QUrl::TolerantMode);
    return base;
}

// Sends one signed request and blocks until it ends. An answer of 300 or above, or an error
// document, raises AwsError; no answer raises LVXException; a sink that does not take the bytes
// raises UserError. Exceptions from the progress callback reach the caller as well. Body and
// answer are held in memory unless a sink takes the answer.
S3Client::Reply S3Client::_send(const QByteArray& method, const QString& bucket, const QString& key,
                                const QList<QPair<QString, QString>>& query, const QByteArray& body,
                                const HeaderList& extra_headers, QIODevice* sink,
                                const ProgressCallback& progress) const
{
    QUrl url = object_url(bucket, key);
    if (!url.isValid() || url.host().isEmpty())
        throw LVXException(QStringLiteral("The S3 endpoint is not a valid address: %1").arg(url.toString()));
    const QByteArray q = canonical_query(query);
    // The query is placed in the address first and read back for signing, so the signed text and
    // the sent text are the same.
    if (!q.isEmpty())
        url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
    QByteArray host = url.host().toUtf8();
    // The port is part of the signed host only when the address states one, which has to match the
    // Host header that goes over the wire.
    if (url.port() > 0)
        host += ':' + QByteArray::number(url.port());
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    HeaderList headers{{"host", host},
                       {"x-amz-content-sha256", QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()}};
    // Extra headers such as "range" join the list before it is handed to the signer, and the whole
    // list is sent afterwards.
    headers << extra_headers;
    sign_request(method, path.isEmpty() ? "/" : path, url.query(QUrl::FullyEncoded).toUtf8(), headers, body, region,
                 QStringLiteral("s3"), _credentials, QDateTime::currentDateTimeUtc());

    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    // The signature belongs to this host and path, so a redirect is not followed; its 3xx status
    // ends as an AwsError.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& h : headers)
        if (h.first != "host")
            req.setRawHeader(h.first, h.second);
    if (!body.isEmpty() || method == "PUT" || method == "POST")
        req.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // HEAD through its own call: a custom verb would wait for the body that
    // the answer's length announces.
    QNetworkReply* reply = method == "HEAD" ? nam.head(req) : nam.sendCustomRequest(req, method, body);

    QEventLoop loop;
    QTimer idle; // restarted while bytes move
    idle.setSingleShot(true);
    std::exception_ptr failure;
    Reply out;
    // Runs caller-supplied work inside a slot. An exception must not travel through Qt's event
    // dispatch, so the first one is kept, the loop is stopped, and it is raised again once the
    // loop has returned. Later calls do nothing after a failure.
    auto guarded = [&](const std::function<void()>& fn) {
        if (failure)
            return;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
            loop.quit();
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idle, &QTimer::timeout, &loop, &QEventLoop::quit);
    qint64 sent_reported = 0;
    if (progress && !body.isEmpty())
        QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 sent, qint64) {
            idle.start();
            guarded([&] {
                // Qt reports running totals while the callback expects increments: totals of 100,
                // 250 and 250 become calls with 100 and 150, and the repeat is dropped.
                if (sent > sent_reported) {
                    const qint64 delta = sent - sent_reported;
                    sent_reported = sent;
                    progress(delta);
                }
            });
        });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The bytes of a refused request stay unread in the reply, so that an error document does
        // not end up in the download and can be parsed below.
        if (!sink || status < 200 || status >= 300)
            return;
        guarded([&] {
            const QByteArray chunk = reply->readAll();
            if (sink->write(chunk) != chunk.size())
                throw UserError(QStringLiteral("Cannot write the download: %1").arg(sink->errorString()));
            if (progress && !chunk.isEmpty())
                progress(chunk.size());
        });
    });
    // Sets the interval that the later start() calls reuse. It limits the silence between bytes
    // and not the whole transfer, so a long download goes on as long as data keeps arriving.
    idle.start(AwsClient::timeout_secs() * 1000);
    // Other events of the calling thread are handled while this loop runs, so its slots and timers
    // can fire in the middle of a call.
    loop.exec();
    const QString what = QStringLiteral("%1 %2").arg(QString::fromLatin1(method), url.path());
    // An unfinished reply without a stored failure means that the idle timer ended the loop.
    if (failure || !reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        if (failure)
            std::rethrow_exception(failure);
        throw LVXException(QStringLiteral("S3 did not answer %1 within %2 seconds").arg(what).arg(AwsClient::timeout_secs()));
    }
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& h : reply->rawHeaderPairs())
        out.headers.insert(h.first.toLower(), h.second);
    // Picks up what the readyRead handler left: the tail of a streamed download, or the whole body
    // when there is no sink or the status was not a success.
    const QByteArray rest = reply->readAll();
    const QString net_error = reply->errorString();
    reply->deleteLater();
    if (out.status == 0)
        throw LVXException(QStringLiteral("Cannot reach S3 at %1: %2").arg(url.host(), net_error));
    if (out.status >= 200 && out.status < 300 && sink) {
        if (sink->write(rest) != rest.size())
            throw UserError(QStringLiteral("Cannot write the download: %1").arg(sink->errorString()));
        if (progress && !rest.isEmpty())
            progress(rest.size());
    } else {
        out.body = rest;
    }
    // A request without a body or sink has no bytes to report, so the callback is given one call
    // with 0.
    if (progress && body.isEmpty() && !sink)
        progress(0);
    bool error_body = false;
    if (out.status < 300 && !sink && out.body.contains("<Error>")) {
        // A completed multipart upload may still fail: its answer is then an
        // error document with status 200.
        try {
            // The text may also occur deeper in an ordinary answer, so only a root element named
            // Error counts as a failure.
            error_body = XmlNode::parse(out.body).name == QLatin1String("Error");
        } catch (const LVXException&) {
        }
    }
    if (out.status >= 300 || error_body) {
        QString code, message;
        try {
            const XmlNode root = XmlNode::parse(out.body);
            code = root.text_at(QStringLiteral("Code"));
            message = root.text_at(QStringLiteral("Message"));
        } catch (const LVXException&) {
        }
        // A HEAD answer has no body to read a code from, so the status supplies one for the two
        // common cases, and callers can tell a missing object from a refused one.
        if (code.isEmpty() && out.status == 404)
            code = QStringLiteral("NotFound");
        if (code.isEmpty() && out.status == 403)
            code = QStringLiteral("AccessDenied");
        if (message.isEmpty())
            message = QStringLiteral("S3 refused %1 (HTTP %2)").arg(what).arg(out.status);
        throw AwsError(out.status, code, message);
    }
    return out;
}

// With no bucket given, the request goes to the root of the bare S3 host, which answers with the
// buckets of the account.
QStringList S3Client::list_buckets() const
{
    const Reply r = _send("GET", QString(), QString(), {}, {});
    const XmlNode root = XmlNode::parse(r.body);
    QStringList out;
    for (const XmlNode& b : root.at(QStringLiteral("Buckets")).children)
        if (b.name == QLatin1String("Bucket"))
            out << b.text_at(QStringLiteral("Name"));
    return out;
}

// Fetches one page. With delimiter "/" and prefix "photos/", the key "photos/a.jpg" comes back as
// an object, while "photos/2024/b.jpg" is folded into the common prefix "photos/2024/".
S3Listing S3Client::list_objects(const QString& bucket, const QString& prefix, const QString& delimiter,
                                 const QString& continuation_token, int max_keys) const
{
    if (bucket.isEmpty())
        throw UserError(QStringLiteral("Please select a bucket"));
    QList<QPair<QString, QString>> q{{QStringLiteral("list-type"), QStringLiteral("2")},
                                     {QStringLiteral("max-keys"), QString::number(std::clamp(max_keys, 1, 1000))}};
    if (!prefix.isEmpty())
        q << qMakePair(QStringLiteral("prefix"), prefix);
    if (!delimiter.isEmpty())
        q << qMakePair(QStringLiteral("delimiter"), delimiter);
    if (!continuation_token.isEmpty())
        q << qMakePair(QStringLiteral("continuation-token"), continuation_token);
    const Reply r = _send("GET", bucket, QString(), q, {});
    const XmlNode root = XmlNode::parse(r.body);
    S3Listing page;
    for (const XmlNode& c : root.children) {
        if (c.name == QLatin1String("Contents"))
            page.objects << object_of(c);
        else if (c.name == QLatin1String("CommonPrefixes"))
            page.common_prefixes << c.text_at(QStringLiteral("Prefix"));
    }
    page.is_truncated = root.text_at(QStringLiteral("IsTruncated")) == QLatin1String("true");
    page.next_continuation_token = root.text_at(QStringLiteral("NextContinuationToken"));
    // Without this check list_all_objects would take the missing token for the last page and
    // return a shortened list as if it were complete.
    if (page.is_truncated && page.next_continuation_token.isEmpty())
        throw LVXException(QStringLiteral("S3 gave a partial listing of %1 without the token of the next page").arg(bucket));
    return page;
}

// Follows the continuation tokens until a page is not truncated and joins the pages in the order
// received. max_keys sets the page size and does not limit the total. A failure on a later page
// discards the earlier ones.
S3Listing S3Client::list_all_objects(const QString& bucket, const QString& prefix, const QString& delimiter,
                                     int max_keys) const
{
    S3Listing all;
    QString token;
    do {
        const S3Listing page = list_objects(bucket, prefix, delimiter, token, max_keys);
        all.objects << page.objects;
        all.common_prefixes << page.common_prefixes;
        token = page.is_truncated ? page.next_continuation_token : QString();
    } while (!token.isEmpty());
    return all;
}

S3Object S3Client::head_object(const QString& bucket, const QString& key) const
{
    const Reply r = _send("HEAD", bucket, key, {}, {});
    S3Object o;
    o.key = key;
    // A missing length header reads as 0.
    o.size = r.headers.value("content-length").toLongLong();
    o.etag = unquoted(QString::fromUtf8(r.headers.value("etag")));
    o.last_modified = QDateTime::fromString(QString::fromLatin1(r.headers.value("last-modified")), Qt::RFC2822Date);
    return o;
}

// Both ends of the range are inclusive: 0 and 99 ask for "bytes=0-99", which is 100 bytes, and 500
// with a negative last asks for "bytes=500-", the rest of the object. A negative first fetches the
// whole object and ignores last.
QByteArray S3Client::get_object(const QString& bucket, const QString& key, qint64 first, qint64 last) const
{
    HeaderList extra;
    if (first >= 0)
        extra << qMakePair(QByteArray("range"), "bytes=" + QByteArray::number(first) + '-' +
                                                    (last >= 0 ? QByteArray::number(last) : QByteArray()));
    return _send("GET", bucket, key, {}, {}, extra).body;
}

void S3Client::get_object_to_file(const QString& bucket, const QString& key, const QString& local_path,
                                  const ProgressCallback& progress) const
{
    const QFileInfo info(local_path);
    if (!QDir().mkpath(info.absolutePath()))
        throw UserError(QStringLiteral("Cannot make the folder %1").arg(info.absolutePath()));
    // QSaveFile writes to a temporary file and replaces the target on commit. If the download
    // throws, the destructor drops the temporary file and a file already at local_path keeps its
    // content.
    QSaveFile out(local_path);
    if (!out.open(QIODevice::WriteOnly))
        throw UserError(QStringLiteral("Cannot write %1: %2").arg(local_path, out.errorString()));
    get_object_to(bucket, key, &out, progress);
    if (!out.commit())
        throw UserError(QStringLiteral("Cannot write %1: %2").arg(local_path, out.errorString()));
}

// Streams the object into the caller's open device. Bytes written before a failure stay there, so
// a caller that needs all or nothing has to undo them itself, as get_object_to_file does through
// its save file.
void S3Client::get_object_to(const QString& bucket, const QString& key, QIODevice* sink,
                             const ProgressCallback& progress) const
{
    qint64 written = 0;
    _send("GET", bucket, key, {}, {}, {}, sink, [&](qint64 n) {
        written += n;
        if (progress)
            progress(n);
    });
    // An empty object delivers no chunk, so the callback is told once with 0.
    if (written == 0 && progress)
        progress(0);
}

void S3Client::put_object(const QString& bucket, const QString& key, const QByteArray& data) const
{
    // An empty key would address the bucket itself, where PUT is a request to create a bucket.
    if (key.isEmpty())
        throw UserError(QStringLiteral("No S3 key given"));
    _send("PUT", bucket, key, {}, data);
}

void S3Client::put_file(const QString& bucket, const QString& key, const QString& local_path,
                        const ProgressCallback& progress) const
{
    if (key.isEmpty())
        throw UserError(QStringLiteral("No S3 key given"));
    QFile f(local_path);
    if (!f.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
    const qint64 size = f.size();
    // A file of exactly the threshold size still goes up in one request. _put_multipart opens the
    // file again by itself, hence the close.
    if (size > _multipart_threshold) {
        f.close();
        _put_multipart(bucket, key, local_path, size, progress);
        return;
    }
    const QByteArray data = f.readAll();
    // Catches a read error as well as a file whose length changed after size() was taken.
    if (data.size() != size)
        throw UserError(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
    _send("PUT", bucket, key, {}, data, {}, nullptr, progress);
    if (data.isEmpty() && progress)
        progress(0);
}

// Starts an upload, sends the file in numbered parts, then completes it with the list of part
// tags. With a size of 25 and a part size of 10, the offsets 0, 10 and 20 give parts 1 to 3 of 10,
// 10 and 5 bytes. One part is in memory at a time.
void S3Client::_put_multipart(const QString& bucket, const QString& key, const QString& local_path, qint64 size,
                              const ProgressCallback& progress) const
{
    const XmlNode started = XmlNode::parse(_send("POST", bucket, key, {{QStringLiteral("uploads"), QString()}}, {}).body);
    const QString upload_id = started.text_at(QStringLiteral("UploadId"));
    // Raised outside the try block, since without an id there is no upload to abort.
    if (upload_id.isEmpty())
        throw LVXException(QStringLiteral("S3 did not start the upload of %1").arg(key));
    const auto id_param = qMakePair(QStringLiteral("uploadId"), upload_id);
    try {
        QFile f(local_path);
        if (!f.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("Cannot read %1: %2").arg(local_path, f.errorString()));
        QByteArray done_xml = "<CompleteMultipartUpload>";
        int part = 0;
        for (qint64 offset = 0; offset < size; offset += _part_size) {
            ++part;
            const QByteArray chunk = f.read(std::min(_part_size, size - offset));
            if (chunk.size() != std::min(_part_size, size - offset))
                throw UserError(QStringLiteral("Cannot read %1: it changed while it was uploaded").arg(local_path));
            const Reply r = _send("PUT", bucket, key,
                                  {{QStringLiteral("partNumber"), QString::number(part)}, id_param}, chunk, {}, nullptr,
                                  progress);
            const QByteArray etag = r.headers.value("etag");
            if (etag.isEmpty())
                throw LVXException(QStringLiteral("S3 gave no tag for part %1 of %2").arg(part).arg(key));
            // The tag is returned with the quotes S3 gave it, which escaping turns into &quot;
            // inside the XML.
            done_xml += "<Part><PartNumber>" + QByteArray::number(part) + "</PartNumber><ETag>" +
                        QString::fromUtf8(etag).toHtmlEscaped().toUtf8() + "</ETag></Part>";
        }
        done_xml += "</CompleteMultipartUpload>";
        _send("POST", bucket, key, {id_param}, done_xml);
    } catch (...) {
        try {
            // Asks S3 to drop the parts already stored, which otherwise stay in the bucket and are
            // billed until the upload is aborted.
            _send("DELETE", bucket, key, {id_param}, {});
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        // Raises the original exception again, as the inner handler has already ended by now.
        throw;
    }
}

// S3 has no folders of its own, so an empty object whose key ends in a slash stands for one.
// "//photos" becomes "photos/", and a name made of slashes alone is refused.
void S3Client::create_folder(const QString& bucket, const QString& folder_key) const
{
    QString key = folder_key;
    while (key.startsWith(QLatin1Char('/')))
        key.remove(0, 1);
    if (key.isEmpty())
        throw UserError(QStringLiteral("No folder name given"));
    if (!key.endsWith(QLatin1Char('/')))
        key += QLatin1Char('/');
    _send("PUT", bucket, key, {}, {});
}

void S3Client::delete_object(const QString& bucket, const QString& key) const
{
    // DELETE with an empty key would be a request to delete the bucket.
    if (key.isEmpty())
        throw UserError(QStringLiteral("No S3 key given"));
    _send("DELETE", bucket, key, {}, {});
}

// With prefix "photos/" and folder "/home/u/dl", the key "photos/2024/a.jpg" maps to
// "/home/u/dl/2024/a.jpg". A key equal to the prefix leaves nothing and is refused.
QString S3Client::local_path_for_key(const QString& target_folder, const QString& key, const QString& strip_prefix)
{
    QString rel = key;
    if (!strip_prefix.isEmpty() && rel.startsWith(strip_prefix))
        rel = rel.mid(strip_prefix.size());
    const QString refused = QStringLiteral("The S3 key \"%1\" does not name a place inside %2").arg(key, target_folder);
    if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || rel.startsWith(QLatin1Char('\\')) ||
        QDir::isAbsolutePath(rel))
        throw UserError(refused);
    QStringList parts;
    // Splits on both kinds of slash, because a backslash in a key is a separator on Windows. Empty
    // and "." pieces are dropped, so "a//./b" gives "a/b". A ".." piece is refused even where the
    // result would stay inside the folder.
    for (const QString& p : rel.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".."))
            throw UserError(refused);
        if (p != QLatin1String("."))
            parts << p;
    }
    if (parts.isEmpty())
        throw UserError(refused);
    const QString root = QDir::cleanPath(QDir(target_folder).absolutePath());
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    // The slash at the end of the compared root matters: without it "/dl-old/x" would count as
    // lying inside "/dl".
    if (!path.startsWith(root + QLatin1Char('/')))
        throw UserError(refused);
    return path;
}

} // namespace lumivorexcore::aws
