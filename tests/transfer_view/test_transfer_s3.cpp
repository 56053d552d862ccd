// File transfers with an S3 bucket on one or both sides, against the fake S3
// on loopback and a local test node: a folder goes local → node → S3 → S3 →
// node → local and local → S3 → local byte-exact, each file's reports adding
// up to its size; keys with ".." are refused before anything is written.
#include "FakeAws.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <map>
#include <mutex>
#include <sys/stat.h>

using namespace lumivorexcore;

namespace {

// The fake S3 registers this pair for its one user and bucket() puts the same pair in every
// configuration, so both sides of a request agree on it.
const QString kKey = QStringLiteral("AKIATRANSFER00000");
const QString kSecret = QStringLiteral("transfer+secret/0123456789abcdef");

QByteArray random_bytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// Creates missing parent folders first. A short or failed write gives a count other than
// bytes.size() and so false, while an empty file writes 0 of 0 bytes and succeeds. The QFile is
// closed on return, so the content is on disk before a transfer reads it.
bool write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as "<missing>" and not as empty bytes; otherwise a lost
// empty.txt would compare equal to its expected empty content.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Configurations differ only in the bucket's name, so a copy between two buckets uses one region
// and one key pair.
ConnConfPtr bucket(const QString& name)
{
    return std::make_shared<S3ConnConf>(QStringLiteral("eu-west-1"), QString(), std::nullopt, kKey, kSecret, QString(),
                                        name, QStringList());
}

} // namespace

// QtTest runs the slots in the order they are declared, and all of them share one fake S3, one
// node and the files under local/src. Each test therefore writes below a prefix or folder of its
// own ("/up", "/direct", "/private"); reusing one would mix the files of two tests.
class TestTransferS3 : public QObject {
    Q_OBJECT

    QTemporaryDir s3_dir, node_home_dir, local;
    // The node's /home/ubuntu is this folder on disk: what is sent to /home/ubuntu/private_in is
    // checked at node_home + "/private_in".
    QString node_home;
    std::unique_ptr<FakeAws> fake;
    std::shared_ptr<CloudManager> cloud;
    std::shared_ptr<APIManager> api;
    CloudNodePtr node;
    // Guards `progress` while reports are added. transfer() reads the sums without it, which
    // relies on every report being in when start_transfer() returns.
    std::mutex m;
    // Source path to the bytes reported so far. It is cleared for each request, since the same
    // local source is sent by several tests and would otherwise count twice.
    std::map<QString, qint64> progress;

    // Runs one request; its reports are added to `progress`.
    void transfer(const ConnConfPtr& from, const CloudNodePtr& from_node, const ConnConfPtr& to,
                  const CloudNodePtr& to_node, const QString& source, const QString& target_dir, const QString& cut,
                  FileTransferType expected_type)
    {
        FileTransferDef::Args a;
        a.source_conn_conf = from;
        a.source_node = from_node;
        a.target_conn_conf = to;
        a.target_node = to_node;
        a.source_path_list = QStringList{source};
        a.target_dir_path = target_dir;
        // The cut prefix is taken off each source path and the rest is put under the target
        // folder: <src>/sales/empty.txt with <src> cut and target /home/ubuntu/in lands at
        // /home/ubuntu/in/sales/empty.txt.
        a.source_path_to_cut = cut;
        auto def = std::make_shared<FileTransferDef>(a);
        // No argument names the direction; the definition derives it from the two configurations.
        // A failed QCOMPARE here leaves only this helper, and the calling slot goes on with the
        // test already marked as failed.
        QCOMPARE(def->file_transfer_type, expected_type);
        progress.clear();
        FileTransferManager mgr(api, def, [this](const QString& path, qint64 n) {
            std::lock_guard<std::mutex> lock(m);
            progress[path] += n;
        });
        mgr.start_getting_ready();
        // Every request here moves the whole folder, so the list must hold exactly the three
        // files: the empty one is included and folders do not count.
        QCOMPARE(mgr.handler->source_file_status_list.size(), files.size());
        mgr.start_transfer();
        // operator[] yields 0 for a path without reports, so the empty file passes whether or not
        // a report of 0 bytes was made for it.
        for (const FileStatus& s : mgr.handler->source_file_status_list)
            QCOMPARE(progress[s.file_path], s.file_size);
    }

    // Relative path -> bytes.
    std::map<QString, QByteArray> files;

private slots:
    void initTestCase()
    {
        QVERIFY(node_home_dir.isValid());
        node_home = QFileInfo(node_home_dir.path()).canonicalFilePath();
        // Both variables are set before the LocalTestCloudNode below is made, so the node finds
        // its home and program from the start.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(node_home));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        // Each bucket is a folder of this name under s3_dir, which lets later tests plant objects
        // by writing files there directly.
        fake = std::make_unique<FakeAws>(QJsonObject{
            {"users", QJsonArray{QJsonObject{{"name", "mover"}, {"access_key", kKey}, {"secret_key", kSecret}}}},
            {"s3_dir", s3_dir.path()},
            {"s3_buckets", QJsonArray{"first", "second", "evil"}}});
        QVERIFY2(fake->started(), qPrintable(fake->error()));
        cloud = std::make_shared<CloudManager>(nullptr);
        api = std::make_shared<APIManager>(cloud);
        node = std::make_shared<LocalTestCloudNode>();
        cloud->append_node(node);
        // Two full packages and 99 bytes more force a third, partial package. The other two cover
        // a name with a blank, which arrives with "_" in its place, and a file without any bytes.
        files = {{"/sales/big.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE * 2 + 99))},
                 {"/sales/q1/a b.csv", "k,v\n1,2\n"},
                 {"/sales/empty.txt", QByteArray()}};
        for (const auto& [rel, bytes] : files)
            QVERIFY(write_file(local.path() + "/src" + rel, bytes));
    }

    void cleanupTestCase()
    {
        // The API manager was built on the cloud manager, so it goes first; the fake S3 stops
        // last, when neither can call it any more.
        api.reset();
        cloud.reset();
        fake.reset();
    }

    // local → node → bucket → other bucket → node → local, byte-exact.
    void folder_round_trip_through_node_and_buckets()
    {
        const QString src = local.path() + "/src";
        transfer(std::make_shared<LocalFileConnConf>(), nullptr, std::make_shared<NodeFileConnConf>(), node,
                 src + "/sales/", "/home/ubuntu/in", src, FileTransferType::LOCAL_TO_NODE);
        transfer(std::make_shared<NodeFileConnConf>(), node, bucket("first"), node, "/home/ubuntu/in/sales/",
                 "/up", "/home/ubuntu/in", FileTransferType::NODE_TO_CLOUD);
        // What was sent to "/up" is found again as "up/sales/": object keys carry no leading
        // slash, so both the source and the cut are given without one.
        transfer(bucket("first"), node, bucket("second"), node, "up/sales/", "/copied", "up",
                 FileTransferType::CLOUD_TO_CLOUD);
        transfer(bucket("second"), node, std::make_shared<NodeFileConnConf>(), node, "copied/sales/",
                 "/home/ubuntu/back", "copied", FileTransferType::CLOUD_TO_NODE);
        transfer(std::make_shared<NodeFileConnConf>(), node, std::make_shared<LocalFileConnConf>(), nullptr,
                 "/home/ubuntu/back/sales/", local.path() + "/out", "/home/ubuntu/back",
                 FileTransferType::NODE_TO_LOCAL);
        for (const auto& [rel, bytes] : files) {
            const QString name = QString(rel).replace(' ', '_');
            QCOMPARE(read_file(local.path() + "/out" + name), bytes);
        }
    }

    // local → bucket → local directly, byte-exact, the big file in packages.
    void folder_round_trip_through_a_bucket()
    {
        const QString src = local.path() + "/src";
        // The folder is named without the trailing slash here, unlike in the trip through the
        // node; both forms must list the same files and keep "sales" in the target.
        transfer(std::make_shared<LocalFileConnConf>(), nullptr, bucket("first"), node, src + "/sales", "/direct",
                 src, FileTransferType::LOCAL_TO_CLOUD);
        transfer(bucket("first"), node, std::make_shared<LocalFileConnConf>(), nullptr, "direct/sales",
                 local.path() + "/down", "direct", FileTransferType::CLOUD_TO_LOCAL);
        for (const auto& [rel, bytes] : files)
            QCOMPARE(read_file(local.path() + "/down" + QString(rel).replace(' ', '_')), bytes);
    }

    // A bucket keeps no permissions: the folders a copy from it makes, on
    // this computer or a node, are the owner's only (a private folder sent
    // through a bucket never arrives open); the chosen folder is made as
    // mkdir -p makes it.
    void folders_from_a_bucket_are_the_owners_only()
    {
        const QString src = local.path() + "/src";
        QVERIFY(::chmod(QFile::encodeName(src + "/sales").constData(), 0700) == 0);
        QVERIFY(::chmod(QFile::encodeName(src + "/sales/q1").constData(), 0700) == 0);
        // With this umask a plain mkdir gives 0777 & ~022 = 0755, which makes the mode expected
        // below independent of the caller's shell. The guard puts the old mask back even when a
        // failed check leaves the slot early.
        const mode_t old_mask = ::umask(022);
        auto restore = qScopeGuard([old_mask] { ::umask(old_mask); });
        transfer(std::make_shared<LocalFileConnConf>(), nullptr, bucket("first"), node, src + "/sales", "/private",
                 src, FileTransferType::LOCAL_TO_CLOUD);
        transfer(bucket("first"), node, std::make_shared<LocalFileConnConf>(), nullptr, "private/sales",
                 local.path() + "/private_down/in", "private", FileTransferType::CLOUD_TO_LOCAL);
        transfer(bucket("first"), node, std::make_shared<NodeFileConnConf>(), node, "private/sales",
                 "/home/ubuntu/private_in/in", "private", FileTransferType::CLOUD_TO_NODE);
        // lstat looks at the entry itself and not at what a link points to. The mask drops the
        // file type bits, and -1 for a missing path can equal no mode.
        auto mode_of = [](const QString& path) {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        for (const QString& root : {local.path() + "/private_down", node_home + "/private_in"}) {
            // Only the chosen folder "in" follows the umask; "sales" and "q1" come from the keys
            // and must be 0700.
            QCOMPARE(mode_of(root + "/in"), 0755);
            QCOMPARE(mode_of(root + "/in/sales"), 0700);
            QCOMPARE(mode_of(root + "/in/sales/q1"), 0700);
            QCOMPARE(read_file(root + "/in/sales/q1/a_b.csv"), files.at("/sales/q1/a b.csv"));
        }
    }

    // A key with ".." would land outside the target folder: refused before
    // anything is written.
    void dot_dot_keys_are_refused()
    {
        // With "evil" cut, "/../../escaped.csv" is left. From <target>/in the first ".." reaches
        // <target> and the second its parent, which is why both places are checked for the file.
        const QString key = QStringLiteral("evil/../../escaped.csv");
        // The fake keeps an object as one file named by its percent-encoded key. The slashes
        // become %2F, so the ".." parts are plain text in a file name and this write stays inside
        // the bucket's folder.
        QVERIFY(write_file(s3_dir.filePath("evil/" + QString::fromLatin1(QUrl::toPercentEncoding(key))), "x\n"));
        QTemporaryDir target;
        const QString inside = target.filePath("in");
        QVERIFY(QDir().mkpath(inside));
        FileTransferDef::Args a;
        a.source_conn_conf = bucket("evil");
        a.source_node = node;
        a.target_conn_conf = std::make_shared<LocalFileConnConf>();
        a.source_path_list = QStringList{"evil/"};
        a.target_dir_path = inside;
        a.source_path_to_cut = QStringLiteral("evil");
        FileTransferManager mgr(api, std::make_shared<FileTransferDef>(a), {});
        QVERIFY_EXCEPTION_THROWN(mgr.start_getting_ready(), UserError);
        // The same manager is asked again: a refused preparation must not leave behind a list that
        // start_transfer() would then copy.
        QVERIFY_EXCEPTION_THROWN(mgr.start_transfer(), UserError);
        QVERIFY(!QFileInfo::exists(target.filePath("escaped.csv")));
        QVERIFY(!QFileInfo::exists(QFileInfo(target.path()).path() + "/escaped.csv"));
        QCOMPARE(QDir(inside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A download into a local folder holding planted links: a link at the
    // target's name is replaced (Replace), a dangling one takes its name
    // (Keep Both); nothing is written through either, outside stays as it is.
    void download_writes_no_file_through_planted_links()
    {
        QVERIFY(write_file(s3_dir.filePath("evil/" + QString::fromLatin1(QUrl::toPercentEncoding("links/a.csv"))),
                           "from s3\n"));
        QTemporaryDir target, outside;
        QVERIFY(write_file(outside.filePath("victim.txt"), "secret"));
        QVERIFY(QFile::link(outside.filePath("victim.txt"), target.filePath("a.csv")));
        // outside/made.csv does not exist, so a write through this link would create it; the
        // listing of `outside` below would show it.
        QVERIFY(QFile::link(outside.filePath("made.csv"), target.filePath("a (1).csv")));
        // Keep Both must run while a.csv is still a link: a.csv and "a (1).csv" are both taken, so
        // the copy becomes "a (2).csv". Replace then puts a real file at a.csv.
        for (const ReplaceChoice choice : {ReplaceChoice::KEEP_BOTH, ReplaceChoice::REPLACE}) {
            FileTransferDef::Args a;
            a.source_conn_conf = bucket("evil");
            a.source_node = node;
            a.target_conn_conf = std::make_shared<LocalFileConnConf>();
            a.source_path_list = QStringList{"links/a.csv"};
            a.target_dir_path = target.path();
            a.source_path_to_cut = QStringLiteral("links");
            FileTransferManager mgr(api, std::make_shared<FileTransferDef>(a), {});
            mgr.set_replace_question([choice](const QString&) { return choice; });
            // start_transfer() is called without start_getting_ready() before it, so it has to
            // prepare the list itself.
            mgr.start_transfer();
        }
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{"victim.txt"});
        QCOMPARE(read_file(outside.filePath("victim.txt")), QByteArray("secret"));
        for (const char* name : {"a.csv", "a (2).csv"}) {
            // read_file() follows links, so the content alone would not show that a real file
            // stands here.
            QVERIFY2(!QFileInfo(target.filePath(name)).isSymLink(), name);
            QCOMPARE(read_file(target.filePath(name)), QByteArray("from s3\n"));
        }
        QVERIFY(QFileInfo(target.filePath("a (1).csv")).isSymLink());
    }
};

// No widgets are used, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestTransferS3)
#include "test_transfer_s3.moc"
