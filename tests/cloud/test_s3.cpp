// The engine's S3 client against the fake S3 on loopback (every signature
// checked with botocore): bucket listing, paged and delimited object
// listings, ranged and streamed downloads, multipart uploads, folder markers,
// refused signatures, addressing, local paths of keys, and the cloud's own
// CLI against the same fake.
#include "FakeAws.h"

#include "lumivorexcore/cloud/aws/S3Client.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace lumivorexcore;
using namespace lumivorexcore::aws;

namespace {

// initTestCase registers this pair with the fake as its one user, so a client has to sign with
// both values to be accepted. refused_signatures swaps one of the two at a time.
const QString kKey = QStringLiteral("AKIAS3USER0000000");
const QString kSecret = QStringLiteral("s3+secret/0123456789abcdefghijkl");

// The same seed gives the same bytes on every run, so a failing size can be reproduced. The buffer
// starts uninitialised, which is fine because the loop writes each byte of it; n has to fit an
// int.
QByteArray random_bytes(qint64 n, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(int(n), Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        out[int(i)] = char(gen.bounded(256));
    return out;
}

// Creates the parent folders first, so callers can name a path such as "down/5.bin" or a bucket
// folder that does not exist yet. An existing file is overwritten.
void write_file(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The marker keeps a missing file apart from an empty one. Without it, the zero-byte row of
// put_file_is_byte_exact would pass even if the download had written no file.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Keeps the order of the listing and any repeated keys, as the paging test checks for both.
QStringList keys_of(const QList<S3Object>& objects)
{
    QStringList out;
    for (const auto& o : objects)
        out << o.key;
    return out;
}

} // namespace

// QTest runs the private slots in the order they are declared, and a slot ending in _data supplies
// the rows for the slot of the same name. All tests share one fake and its buckets, so objects
// written by one test stay visible to later ones. Tests therefore keep to their own buckets,
// prefixes or key names, such as "paged" for the big listing and "new/" for the folder markers.
class TestS3 : public QObject {
    Q_OBJECT
    QTemporaryDir s3_dir;
    // Local side of the transfers: sources, downloads and paste targets. It is shared by the tests
    // as well, so file names in it must not collide; "dl*" belongs to the paste test, which lists
    // that pattern.
    QTemporaryDir work;
    // Declared after the two folders so that it is destroyed before them: members go in reverse
    // order, and the fake works on s3_dir.
    std::unique_ptr<FakeAws> fake;

    // Builds a new client on each call, so a setting such as set_multipart in one test cannot
    // carry over to another. Tests that change settings keep their own copy.
    S3Client client() const { return S3Client(QStringLiteral("eu-west-1"), AwsCredentials{kKey, kSecret, {}}); }
    // An object put straight into the fake's folder.
    void seed(const QString& bucket, const QString& key, const QByteArray& data)
    {
        // The whole key is percent-encoded, slashes included, so an object is one flat file in its
        // bucket's folder: "sp/a.csv" in "beta" becomes "beta/sp%2Fa.csv". Keys without special
        // characters keep their name on disk, which refused_signatures relies on when it looks for
        // "beta/refused.csv".
        write_file(s3_dir.filePath(bucket + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(key))),
                   data);
    }
    // Counts the S3 entries in the fake's request log whose path contains the given text; query
    // parameters such as "partNumber=" can be matched too. The log covers the earlier tests as
    // well, so callers compare a count taken before with one taken after.
    int logged_requests(const QString& path_part)
    {
        int n = 0;
        for (const auto& v : fake->control(QStringLiteral("state")).value("log").toArray())
            if (v.toObject().value("service").toString() == QLatin1String("s3") &&
                v.toObject().value("path").toString().contains(path_part))
                ++n;
        return n;
    }

private slots:
    void initTestCase()
    {
        // The buckets are named out of order on purpose of the sort check: "paged" comes before
        // "cli" here and after it in the expected list. Adding a bucket means changing that list,
        // the count of 4 in credentials_of_a_configuration and the names expected from the CLI.
        fake = std::make_unique<FakeAws>(QJsonObject{
            {"users", QJsonArray{QJsonObject{{"name", "s3user"}, {"access_key", kKey}, {"secret_key", kSecret}}}},
            {"s3_dir", s3_dir.path()},
            {"s3_buckets", QJsonArray{"alpha-data", "beta", "paged", "cli"}}});
        QVERIFY2(fake->started(), qPrintable(fake->error()));
    }

    void lists_buckets_in_name_order() { QCOMPARE(client().list_buckets(), (QStringList{"alpha-data", "beta", "cli", "paged"})); }

    // 1,203 keys: three folders of 400 and three top-level files.
    void listing_pages_past_a_thousand_keys_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<int>("page_size");
        QTest::addColumn<int>("expected_keys");
        QTest::addColumn<QStringList>("expected_prefixes");
        QTest::addColumn<int>("expected_pages");
        // 1000 keys on the first page and 203 on the second.
        QTest::newRow("all, pages of 1000") << QString() << QString() << 1000 << 1203 << QStringList() << 2;
        // Twelve full pages hold 12 * 97 = 1164 keys, and the thirteenth holds the remaining 39.
        QTest::newRow("all, pages of 97") << QString() << QString() << 97 << 1203 << QStringList() << 13;
        // A folder counts as one entry of a page, like a key. The six entries in order are a.csv,
        // d0/, d1/, d2/, e.parquet and "z top.csv", so pages of 2 make three, the first of them
        // mixing a key with a folder.
        QTest::newRow("top level with delimiter, pages of 2")
            << QString() << QStringLiteral("/") << 2 << 3 << QStringList{"d0/", "d1/", "d2/"} << 3;
        // 400 keys come as 150, 150 and 100. With the prefix "d1/" nothing after it contains
        // another slash, so no folders are expected.
        QTest::newRow("one folder, pages of 150") << QStringLiteral("d1/") << QStringLiteral("/") << 150 << 400
                                                  << QStringList() << 3;
    }
    void listing_pages_past_a_thousand_keys()
    {
        // The function runs once per row, but the 1,203 files need writing only once; the flag has
        // to be static to survive between rows.
        static bool seeded = false;
        QStringList all;
        for (int d = 0; d < 3; ++d)
            for (int i = 0; i < 400; ++i)
                all << QStringLiteral("d%1/f%2.csv").arg(d).arg(i, 4, 10, QLatin1Char('0'));
        all << QStringLiteral("a.csv") << QStringLiteral("e.parquet") << QStringLiteral("z top.csv");
        if (!seeded) {
            for (const QString& k : all)
                seed(QStringLiteral("paged"), k, k.toUtf8());
            seeded = true;
        }
        QFETCH(QString, prefix);
        QFETCH(QString, delimiter);
        QFETCH(int, page_size);
        QFETCH(int, expected_keys);
        QFETCH(QStringList, expected_prefixes);
        QFETCH(int, expected_pages);

        const S3Client c = client();
        QStringList keys, prefixes;
        QString token;
        int pages = 0;
        do {
            const S3Listing page = c.list_objects(QStringLiteral("paged"), prefix, delimiter, token, page_size);
            // The page size limits keys and folders together, not each on its own.
            QVERIFY(page.objects.size() + page.common_prefixes.size() <= page_size);
            keys << keys_of(page.objects);
            prefixes << page.common_prefixes;
            // A page that is not truncated clears the token and so ends the loop, whatever token
            // came with it.
            token = page.is_truncated ? page.next_continuation_token : QString();
            // Counts the page and also stops a listing that never ends, for example when the same
            // token keeps coming back. The longest row needs 13 pages, far below the limit.
            QVERIFY(++pages < 100);
        } while (!token.isEmpty());
        QCOMPARE(pages, expected_pages);
        QCOMPARE(keys.size(), expected_keys);
        QCOMPARE(prefixes, expected_prefixes);
        // Removing duplicates from a copy must not shrink it: a key given twice, say at the end of
        // one page and the start of the next, would show here. The sorted copy then proves that
        // the order holds across page boundaries too.
        QStringList sorted = keys;
        sorted.removeDuplicates();
        QCOMPARE(sorted.size(), keys.size());
        sorted.sort();
        QCOMPARE(keys, sorted);
        for (const QString& k : keys)
            QVERIFY(k.startsWith(prefix));
        // The client's own joining of pages has to give the same keys and folders, in the same
        // order, as the loop above.
        const S3Listing joined = c.list_all_objects(QStringLiteral("paged"), prefix, delimiter, page_size);
        QCOMPARE(keys_of(joined.objects), keys);
        QCOMPARE(joined.common_prefixes, prefixes);
    }

    void gets_byte_ranges_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        QTest::addColumn<QByteArray>("expected");
        // Both ends are inclusive and -1 means not given. The object has 16 bytes, at offsets 0 to
        // 15, so 0 to 3 gives four bytes and 15 to 15 gives the last one.
        QTest::newRow("whole") << qint64(-1) << qint64(-1) << QByteArray("0123456789abcdef");
        QTest::newRow("head") << qint64(0) << qint64(3) << QByteArray("0123");
        QTest::newRow("middle") << qint64(5) << qint64(9) << QByteArray("56789");
        QTest::newRow("open end") << qint64(12) << qint64(-1) << QByteArray("cdef");
        QTest::newRow("one byte") << qint64(15) << qint64(15) << QByteArray("f");
        // An end beyond the object is cut to its size: 10 to 999 returns the six bytes from 10 to
        // 15 and is no error.
        QTest::newRow("past the end clipped") << qint64(10) << qint64(999) << QByteArray("abcdef");
    }
    void gets_byte_ranges()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        QFETCH(QByteArray, expected);
        const S3Client c = client();
        // Written again for each row, so any row can be run alone. The space and the ampersand in
        // the key also put the encoding of the signed path to the test.
        c.put_object(QStringLiteral("beta"), QStringLiteral("r/digits & letters.txt"), "0123456789abcdef");
        QCOMPARE(c.get_object(QStringLiteral("beta"), QStringLiteral("r/digits & letters.txt"), first, last), expected);
    }

    void missing_keys_and_buckets_are_errors_data()
    {
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("code");
        QTest::newRow("key") << QStringLiteral("beta") << QStringLiteral("nope.csv") << QStringLiteral("NoSuchKey");
        QTest::newRow("bucket") << QStringLiteral("gamma") << QStringLiteral("x.csv") << QStringLiteral("NoSuchBucket");
    }
    void missing_keys_and_buckets_are_errors()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, key);
        QFETCH(QString, code);
        try {
            // The call must throw; if it returns, the next line fails the test. Code and HTTP
            // status are both compared, because a missing key and a missing bucket share status
            // 404 and differ only in the code.
            client().get_object(bucket, key);
            QFAIL("no error");
        } catch (const AwsError& e) {
            QCOMPARE(e.code, code);
            QCOMPARE(e.http_status, 404);
        }
        // A failed download leaves no file behind.
        const QString target = work.filePath(QStringLiteral("missing/x.csv"));
        QVERIFY_EXCEPTION_THROWN(client().get_object_to_file(bucket, key, target), AwsError);
        QVERIFY(!QFile::exists(target));
    }

    // Files above the threshold go up in parts; what comes back is the same
    // bytes, and progress adds up to the size.
    void put_file_is_byte_exact_data()
    {
        // The sizes are chosen around the settings made in the test, a threshold of 64 KiB and
        // parts of 20 KiB.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("parts"); // 0: one PUT
        QTest::newRow("empty") << qint64(0) << 0;
        QTest::newRow("small, one request") << qint64(1000) << 0;
        // Exactly 64 KiB still goes up as one PUT; only a larger file is split.
        QTest::newRow("at the threshold") << qint64(64 * 1024) << 0;
        // Seven full parts take 140 KiB, and the eighth carries the remaining 10 KiB and 7 bytes.
        QTest::newRow("multipart, last part short") << qint64(150 * 1024 + 7) << 8;
        // 100 KiB is five parts of 20 KiB with nothing left over, so an empty sixth part would be
        // noticed.
        QTest::newRow("multipart, exact parts") << qint64(100 * 1024) << 5;
    }
    void put_file_is_byte_exact()
    {
        QFETCH(qint64, size);
        QFETCH(int, parts);
        // The seed follows from the size, so each row has its own content and stale bytes of
        // another row cannot match.
        const QByteArray data = random_bytes(size, quint32(size) + 1);
        const QString src = work.filePath(QStringLiteral("up-%1.bin").arg(size));
        write_file(src, data);
        S3Client c = client();
        c.set_multipart(64 * 1024, 20 * 1024);
        const QString key = QStringLiteral("up/file %1.bin").arg(size);
        // Taken before the upload because the fake's log already holds the part requests of
        // earlier rows.
        const int parts_before = logged_requests(QStringLiteral("partNumber="));
        qint64 up = 0;
        // The callback receives the bytes added since its last call, not a running total, so the
        // sum must equal the file size.
        c.put_file(QStringLiteral("beta"), key, src, [&](qint64 n) { up += n; });
        QCOMPARE(up, size);
        QCOMPARE(logged_requests(QStringLiteral("partNumber=")) - parts_before, parts);
        QCOMPARE(c.head_object(QStringLiteral("beta"), key).size, size);
        QCOMPARE(c.get_object(QStringLiteral("beta"), key), data);

        const QString back = work.filePath(QStringLiteral("down/%1.bin").arg(size));
        qint64 down = 0;
        int calls = 0;
        c.get_object_to_file(QStringLiteral("beta"), key, back, [&](qint64 n) {
            down += n;
            ++calls;
        });
        QCOMPARE(read_file(back), data);
        QCOMPARE(down, size);
        // Holds for the empty file too: the callback has to be called at least once, even though
        // the bytes reported add up to 0.
        QVERIFY(calls >= 1);
    }

    // A progress callback that throws stops the upload; the parts sent are
    // dropped and no object appears.
    void a_stopped_multipart_upload_is_aborted()
    {
        const QString src = work.filePath(QStringLiteral("stop.bin"));
        write_file(src, random_bytes(90 * 1024, 7));
        S3Client c = client();
        // 90 KiB is well over the 10 KiB threshold, so the file goes up in parts of 20 KiB, five
        // in all if it were not stopped.
        c.set_multipart(10 * 1024, 20 * 1024);
        qint64 seen = 0;
        // The exception thrown by the callback must reach the caller of put_file as a UserError,
        // after the client has dropped the upload. Progress passes 30 KiB before the 90 KiB are
        // complete, so the throw is certain to happen during the transfer.
        QVERIFY_EXCEPTION_THROWN(c.put_file(QStringLiteral("beta"), QStringLiteral("stop.bin"), src,
                                            [&](qint64 n) {
                                                seen += n;
                                                if (seen > 30 * 1024)
                                                    throw UserError(QStringLiteral("stopped"));
                                            }),
                                 UserError);
        QVERIFY_EXCEPTION_THROWN(c.head_object(QStringLiteral("beta"), QStringLiteral("stop.bin")), AwsError);
        // Uploads in progress have their folders under ".uploads" in the fake's directory. None
        // may remain, neither from this upload nor from the finished ones of the tests before.
        QCOMPARE(QDir(s3_dir.filePath(QStringLiteral(".uploads"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void folder_markers()
    {
        const S3Client c = client();
        // One name is given without a closing slash and one with it; both must end up as keys with
        // exactly one, as the listing below expects "new/sub/" and "new/other/".
        c.create_folder(QStringLiteral("alpha-data"), QStringLiteral("new/sub"));
        c.create_folder(QStringLiteral("alpha-data"), QStringLiteral("new/other/"));
        const S3Listing top = c.list_objects(QStringLiteral("alpha-data"), QStringLiteral("new/"), QStringLiteral("/"));
        QCOMPARE(top.common_prefixes, (QStringList{"new/other/", "new/sub/"}));
        // The marker is a real object of zero bytes whose key ends in a slash, so it can be looked
        // up like any other.
        QCOMPARE(c.head_object(QStringLiteral("alpha-data"), QStringLiteral("new/sub/")).size, qint64(0));
        // A slash alone leaves no folder name and is refused with a UserError.
        QVERIFY_EXCEPTION_THROWN(c.create_folder(QStringLiteral("alpha-data"), QStringLiteral("/")), UserError);
        // Deleting takes the exact key, closing slash included. As the folder held nothing but its
        // marker, it disappears from the listing.
        c.delete_object(QStringLiteral("alpha-data"), QStringLiteral("new/other/"));
        QCOMPARE(c.list_objects(QStringLiteral("alpha-data"), QStringLiteral("new/"), QStringLiteral("/")).common_prefixes,
                 QStringList{"new/sub/"});
    }

    void refused_signatures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("code");
        // A known key id with another secret fails on the signature, while an unknown id fails on
        // the id itself, though the secret is a valid one. Both give 403, so the code is what
        // tells them apart.
        QTest::newRow("wrong secret") << kKey << QStringLiteral("not-the-secret") << QStringLiteral("SignatureDoesNotMatch");
        QTest::newRow("unknown key") << QStringLiteral("AKIANOBODY0000000") << kSecret
                                     << QStringLiteral("InvalidClientTokenId");
    }
    void refused_signatures()
    {
        QFETCH(QString, key);
        QFETCH(QString, secret);
        QFETCH(QString, code);
        const S3Client c(QStringLiteral("eu-west-1"), AwsCredentials{key, secret, {}});
        try {
            c.put_object(QStringLiteral("beta"), QStringLiteral("refused.csv"), "a,b\n1,2\n");
            QFAIL("not refused");
        } catch (const AwsError& e) {
            QCOMPARE(e.code, code);
            QCOMPARE(e.http_status, 403);
        }
        // A refusal must also leave the bucket untouched, so the fake's folder is checked and not
        // just the answer.
        QVERIFY(!QFile::exists(s3_dir.filePath(QStringLiteral("beta/refused.csv"))));
    }

    void credentials_of_a_configuration()
    {
        S3ConnConf conf;
        conf.aws_region = QStringLiteral("eu-west-1");
        conf.aws_access_key_id = kKey;
        conf.aws_secret_access_key = kSecret;
        // Keys set in the configuration are enough by themselves. Four is the number of buckets
        // created in initTestCase.
        QCOMPARE(S3Client::from_conn_conf(conf).list_buckets().size(), 4);
        conf.aws_access_key_id.clear();
        conf.aws_secret_access_key.clear();
        // Without keys: none in the environment nor in ~/.aws (the fake's home).
        qunsetenv("AWS_ACCESS_KEY_ID");
        qunsetenv("AWS_SECRET_ACCESS_KEY");
        // With no keys to be found, the error comes from building the client, as a UserError.
        QVERIFY_EXCEPTION_THROWN(S3Client::from_conn_conf(conf), UserError);
        QDir(fake->home()).mkpath(QStringLiteral(".aws"));
        write_file(fake->home() + QStringLiteral("/.aws/credentials"),
                   QStringLiteral("[default]\naws_access_key_id = %1\naws_secret_access_key = %2\n").arg(kKey, kSecret).toUtf8());
        // The same configuration that failed a moment ago now works, so the credentials file has
        // to be looked up on each call and not remembered as absent.
        QCOMPARE(S3Client::from_conn_conf(conf).list_buckets().size(), 4);
        // Removed so that later tests do not find keys in the home folder.
        QFile::remove(fake->home() + QStringLiteral("/.aws/credentials"));
    }

    // A top-level key or folder copied from a bucket (nothing to cut before
    // it) and pasted into a local folder was written beside the folder
    // ("dltop.csv", "dlsp/a.csv").
    void pasted_top_level_keys_land_inside_the_folder()
    {
        seed(QStringLiteral("beta"), QStringLiteral("top.csv"), "t\n1\n");
        seed(QStringLiteral("beta"), QStringLiteral("sp/a.csv"), "a\n2\n");
        auto conf = std::make_shared<S3ConnConf>();
        conf->aws_region = QStringLiteral("eu-west-1");
        conf->aws_access_key_id = kKey;
        conf->aws_secret_access_key = kSecret;
        conf->s3_bucket = QStringLiteral("beta");
        const QString dl = work.filePath(QStringLiteral("dl"));
        QVERIFY(QDir().mkpath(dl));
        // Covers both kinds of source: a single key, and a folder, which is marked by its closing
        // slash and copied with its contents.
        for (const QString& key : {QStringLiteral("top.csv"), QStringLiteral("sp/")}) {
            FileTransferDef::Args a;
            a.source_conn_conf = conf;
            a.target_conn_conf = std::make_shared<LocalFileConnConf>();
            a.source_path_list = QStringList{key};
            a.source_path_to_cut = QString(); // what the source browser cuts from a top-level key
            a.target_dir_path = dl;
            FileTransferManager mgr(nullptr, std::make_shared<FileTransferDef>(a), {});
            // The files are read right after the loop, so the transfer has to be complete when
            // this call returns.
            mgr.start_transfer();
        }
        QCOMPARE(read_file(dl + QStringLiteral("/top.csv")), QByteArray("t\n1\n"));
        QCOMPARE(read_file(dl + QStringLiteral("/sp/a.csv")), QByteArray("a\n2\n"));
        // Searches the parent folder for names starting with "dl". A path joined without a slash
        // would add "dltop.csv" or "dlsp" beside the folder, and the list would have more than one
        // entry.
        QCOMPARE(QDir(work.path()).entryList({QStringLiteral("dl*")}, QDir::AllEntries), QStringList{"dl"});
    }

    void addressing_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // In the path form the bucket is the first part of the path. Slashes in the key stay as
        // separators, while the space becomes %20 and the plus %2B; a bare plus could be read as a
        // space.
        QTest::newRow("path style") << QStringLiteral("http://127.0.0.1:9000/") << QStringLiteral("b1")
                                    << QStringLiteral("a b/c+d.csv")
                                    << QStringLiteral("http://127.0.0.1:9000/b1/a%20b/c%2Bd.csv");
        QTest::newRow("no bucket") << QStringLiteral("http://127.0.0.1:9000/") << QString() << QString()
                                   << QStringLiteral("http://127.0.0.1:9000/");
        // A {bucket} placeholder in the endpoint moves the bucket into the host name, and the path
        // then holds the key alone.
        QTest::newRow("virtual host template") << QStringLiteral("http://{bucket}.s3.local:9000/")
                                               << QStringLiteral("b1") << QStringLiteral("x/y.csv")
                                               << QStringLiteral("http://b1.s3.local:9000/x/y.csv");
        QTest::newRow("cloud, host-safe bucket") << QString() << QStringLiteral("my-bucket") << QStringLiteral("k.csv")
                                                 << QStringLiteral("https://my-bucket.s3.eu-west-1.amazonaws.com/k.csv");
        // A dot in the bucket name would add another level to the host, which the wildcard
        // certificate of the service does not cover over HTTPS. Such a bucket goes into the path
        // instead.
        QTest::newRow("cloud, dotted bucket") << QString() << QStringLiteral("my.bucket") << QStringLiteral("k.csv")
                                              << QStringLiteral("https://s3.eu-west-1.amazonaws.com/my.bucket/k.csv");
    }
    void addressing()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, bucket);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("LUMIVOREX_AWS_ENDPOINT_URL");
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", endpoint.toUtf8());
        // Fully encoded, so that the escapes are compared as they are sent and not in a decoded,
        // readable form.
        const QString got = client().object_url(bucket, key).toString(QUrl::FullyEncoded);
        // Restored before the comparison, because a failing QCOMPARE leaves the function at once
        // and later clients would then go to this row's address.
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", saved);
        QCOMPARE(got, expected);
    }

    void local_paths_of_keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("strip");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("plain") << QStringLiteral("a/b.csv") << QString() << QStringLiteral("a/b.csv");
        QTest::newRow("prefix stripped") << QStringLiteral("data/2024/x.csv") << QStringLiteral("data/")
                                         << QStringLiteral("2024/x.csv");
        QTest::newRow("dot parts dropped") << QStringLiteral("./a/./b.csv") << QString() << QStringLiteral("a/b.csv");
        QTest::newRow("parent") << QStringLiteral("../x.csv") << QString() << QString();
        QTest::newRow("parent inside") << QStringLiteral("a/../../x.csv") << QString() << QString();
        // The check has to look at what is left after stripping: "data/../../etc/x" without
        // "data/" is "../../etc/x", which climbs out of the target.
        QTest::newRow("parent after strip") << QStringLiteral("data/../../etc/x") << QStringLiteral("data/") << QString();
        // Backslashes count as separators here, since on Windows such a key would climb just like
        // one with slashes.
        QTest::newRow("backslash parent") << QStringLiteral("a\\..\\..\\x.csv") << QString() << QString();
        // A leading slash is refused, not dropped to make the key relative.
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << QString() << QString();
        QTest::newRow("empty") << QString() << QString() << QString();
        // Nothing remains to name a file once the prefix is gone, so this is refused like the
        // empty key.
        QTest::newRow("only the prefix") << QStringLiteral("data/") << QStringLiteral("data/") << QString();
    }
    void local_paths_of_keys()
    {
        QFETCH(QString, key);
        QFETCH(QString, strip);
        QFETCH(QString, expected);
        // The folder is never created: the comparison is on the path text alone.
        const QString root = work.filePath(QStringLiteral("target"));
        if (expected.isEmpty()) {
            QVERIFY_EXCEPTION_THROWN(S3Client::local_path_for_key(root, key, strip), UserError);
            return;
        }
        QCOMPARE(S3Client::local_path_for_key(root, key, strip), root + QLatin1Char('/') + expected);
    }

    // The cloud's CLI reads what the client wrote and the reverse, through
    // the same fake, multipart included.
    void cloud_cli_and_client_agree()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/aws")))
            QSKIP("the cloud CLI (awscli) is not installed");
        QDir(fake->home()).mkpath(QStringLiteral(".aws"));
        // The 5 MB limits make the file of just over 6 MiB below go up in two parts. The CLI finds
        // this file through the HOME set in its environment.
        write_file(fake->home() + QStringLiteral("/.aws/config"),
                   "[default]\ns3 =\n    multipart_threshold = 5MB\n    multipart_chunksize = 5MB\n");
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Passed to the CLI explicitly, as credentials_of_a_configuration unsets both variables in
        // this process.
        env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), kKey);
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), kSecret);
        env.insert(QStringLiteral("AWS_DEFAULT_REGION"), QStringLiteral("eu-west-1"));
        env.insert(QStringLiteral("HOME"), fake->home());
        cli.setProcessEnvironment(env);
        // Standard output is parsed below, so warnings on standard error must not be mixed into
        // it.
        cli.setProcessChannelMode(QProcess::SeparateChannels);
        const QStringList base{QStringLiteral("--endpoint-url"), fake->endpoint()};
        // Returns the standard output on success and a text starting with "FAILED: " on a timeout
        // (three minutes) or a non-zero exit code, so callers test for that prefix and can show
        // the error text.
        auto run = [&](const QStringList& args) {
            cli.start(QStringLiteral("/usr/bin/aws"), base + args);
            if (!cli.waitForFinished(180000) || cli.exitCode() != 0)
                return QStringLiteral("FAILED: ") + QString::fromUtf8(cli.readAllStandardError());
            return QString::fromUtf8(cli.readAllStandardOutput());
        };

        const QByteArray big = random_bytes(6 * 1024 * 1024 + 11, 42);
        const QString src = work.filePath(QStringLiteral("cli-big.bin"));
        write_file(src, big);
        QString out = run({QStringLiteral("s3"), QStringLiteral("cp"), src, QStringLiteral("s3://cli/in/big.bin")});
        QVERIFY2(!out.startsWith(QLatin1String("FAILED")), qPrintable(out));
        QCOMPARE(client().get_object(QStringLiteral("cli"), QStringLiteral("in/big.bin")), big);
        // The ETag of a multipart object ends in a dash and the number of parts. "-2" shows that
        // the CLI really split the file, one part of 5 MB and one with the rest.
        QVERIFY(client().head_object(QStringLiteral("cli"), QStringLiteral("in/big.bin")).etag.endsWith(QLatin1String("-2")));

        const QByteArray small = "x,y\n1,2\n";
        // Now the other direction: the client writes, and the CLI lists and downloads.
        client().put_object(QStringLiteral("cli"), QStringLiteral("in/small.csv"), small);
        client().create_folder(QStringLiteral("cli"), QStringLiteral("in/empty"));
        out = run({QStringLiteral("s3"), QStringLiteral("ls"), QStringLiteral("s3://cli/in/")});
        // The CLI prints a common prefix as "PRE name/", so the marker made by create_folder must
        // appear to it as a folder and not as a file.
        QVERIFY2(out.contains(QLatin1String("big.bin")) && out.contains(QLatin1String("small.csv")) &&
                     out.contains(QLatin1String("PRE empty/")),
                 qPrintable(out));
        const QString back = work.filePath(QStringLiteral("cli-back.csv"));
        out = run({QStringLiteral("s3"), QStringLiteral("cp"), QStringLiteral("s3://cli/in/small.csv"), back});
        QVERIFY2(!out.startsWith(QLatin1String("FAILED")), qPrintable(out));
        QCOMPARE(read_file(back), small);
        out = run({QStringLiteral("s3api"), QStringLiteral("list-buckets"), QStringLiteral("--query"),
                   QStringLiteral("Buckets[].Name"), QStringLiteral("--output"), QStringLiteral("text")});
        // Text output puts the names on one line separated by tabs, so any run of whitespace is
        // taken as a separator, the final line break included.
        QCOMPARE(out.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts),
                 (QStringList{"alpha-data", "beta", "cli", "paged"}));
        QFile::remove(fake->home() + QStringLiteral("/.aws/config"));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestS3)
#include "test_s3.moc"
