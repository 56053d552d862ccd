// The file requests through a real node agent on loopback: listings with
// paging, previews, new folders, refused deletions, file status, and folder
// transfers local -> node -> local and node -> node.
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

#include "FileFixture.h"
#include "LocalTestNode.h"

#include <map>
#include <mutex>

using namespace lumivorexcore;
using namespace nodefiles_test;

// Sends file requests and runs folder transfers against an agent started by LocalNodeFixture, then
// compares the outcome with the files on disk. initTestCase starts the node and then a worker,
// whose client carries the single requests; transfers are built by def() and run by a
// FileTransferManager, which is given _api and not that client. Requests name node paths under
// /home/ubuntu, and the checks find the same files under home, the temporary folder behind it. The
// cases share that folder, so each works under names of its own.
class TestNodeFilesAgent : public QObject, public node_test::LocalNodeFixture {
    Q_OBJECT

    QString home;
    // Set once the worker exists and used by the cases that send single requests. It is released
    // before the node is stopped.
    WebSocketClientPtr _client;

    // Returns null when no response came and also when the response is not an R. A refused request
    // is logged and still returned, so callers test the pointer first and then op_result.success.
    template <class R>
    std::shared_ptr<R> ask(const ApiRequest& request)
    {
        const ApiResponsePtr resp = _api->get_response(request, _client);
        if (!resp)
            return nullptr;
        if (!resp->op_result.success)
            qWarning() << request.type_name() << resp->op_result.msg;
        return std::dynamic_pointer_cast<R>(resp);
    }

    // Builds a transfer of one source path; the local side passes a null node. The cut is the
    // leading part taken off each source path before the rest is put under the target: with base
    // as the cut, base/sales/big.bin sent to /home/ubuntu/uploads/ lands as uploads/sales/big.bin.
    FileTransferDefPtr def(const ConnConfPtr& src, const CloudNodePtr& src_node, const ConnConfPtr& dst,
                           const CloudNodePtr& dst_node, const QString& source, const QString& target_dir,
                           const QString& cut)
    {
        FileTransferDef::Args a;
        a.source_conn_conf = src;
        a.source_node = src_node;
        a.target_conn_conf = dst;
        a.target_node = dst_node;
        a.source_path_list = QStringList{source};
        a.target_dir_path = target_dir;
        a.source_path_to_cut = cut;
        return std::make_shared<FileTransferDef>(a);
    }

private slots:
    void initTestCase()
    {
        // Resolves symbolic links in the temporary path, because the paths the node returns are
        // compared as text with strings built on home.
        home = QFileInfo(_home.path()).canonicalFilePath();
        QVERIFY(start_local_node(home));
        CreateWorkerResult w = _api->create_worker(_node);
        QVERIFY2(w.op_result.success, qPrintable(w.op_result.msg));
        _client = w.webs_client;
    }

    void cleanupTestCase()
    {
        // The client is null if the start-up did not get as far as a worker. The worker id is read
        // from the client, so the worker is ended before the client is released, and the node is
        // stopped last.
        if (_client)
            _api->kill_worker(_node, _client->worker_id());
        _client.reset();
        stop_local_node();
    }

    // Up to the node and back down, a file keeps its permission bits (less
    // the umask): a private file stays private on either side.
    void transfers_keep_the_source_mode()
    {
        QTemporaryDir src, back;
        // Fixes the umask so that the expected modes do not depend on the environment. It applies
        // to the whole process, so the guard puts the old one back even when a failed check leaves
        // the case early.
        const mode_t old_mask = ::umask(022);
        auto restore = qScopeGuard([old_mask] { ::umask(old_mask); });
        // Under umask 022 the first three stay as they are, while 0666 becomes 0644. That last one
        // tells a masked mode from a plainly copied one.
        const QList<int> modes{0600, 0644, 0750, 0666};
        for (const int mode : modes) {
            // Base 8 puts the mode into the name as it is usually written: 0600 gives f600.txt.
            const QString path = src.path() + QStringLiteral("/modes/f%1.txt").arg(mode, 0, 8);
            write_file(path, "x\n");
            // The mode is set after writing because the umask trims the mode of a newly created
            // file but not that of chmod, so 0666 really is 0666 at the source.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        }
        // lstat looks at the entry itself and does not follow a link. The mask 07777 keeps the
        // setuid, setgid and sticky bits in the comparison, and -1 for a missing file matches no
        // expected mode.
        auto mode_of = [](const QString& path) {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        FileTransferManager up(_api,
                               def(std::make_shared<LocalFileConnConf>(), nullptr, std::make_shared<NodeFileConnConf>(),
                                   _node, src.path() + "/modes/", QStringLiteral("/home/ubuntu/up_modes/"), src.path()),
                               {});
        up.start_transfer();
        // Reads what the upload has just written, so the two transfers must run in this order.
        // Cutting /home/ubuntu/up_modes leaves modes/f600.txt and so on under the local folder.
        FileTransferManager down(_api,
                                 def(std::make_shared<NodeFileConnConf>(), _node, std::make_shared<LocalFileConnConf>(),
                                     nullptr, QStringLiteral("/home/ubuntu/up_modes/modes/"), back.path(),
                                     QStringLiteral("/home/ubuntu/up_modes")),
                                 {});
        down.start_transfer();
        for (const int mode : modes) {
            const QString name = QStringLiteral("/modes/f%1.txt").arg(mode, 0, 8);
            QCOMPARE(mode_of(home + "/up_modes" + name), mode & ~022);
            QCOMPARE(mode_of(back.path() + name), mode & ~022);
        }
    }

    // A private folder and its private subfolder stay private up to the
    // node, from one node folder to another and back down (less the umask,
    // as cp -r gives them); a subfolder open to others stays open.
    void transfers_keep_the_folder_modes()
    {
        QTemporaryDir src, back;
        const mode_t old_mask = ::umask(022);
        auto restore = qScopeGuard([old_mask] { ::umask(old_mask); });
        write_file(src.path() + "/keys/deep/id", "secret\n");
        write_file(src.path() + "/keys/open/readme", "x\n");
        // The umask takes nothing from these modes. A folder made with plain defaults would get
        // 0755 and fail for the two private ones, while /keys/open catches the opposite, a
        // transfer that makes every folder private.
        const std::map<QString, int> modes{{"/keys", 0700}, {"/keys/deep", 0700}, {"/keys/open", 0755}};
        for (const auto& [rel, mode] : modes)
            QVERIFY(::chmod(QFile::encodeName(src.path() + rel).constData(), mode_t(mode)) == 0);
        auto mode_of = [](const QString& path) {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        const auto local = std::make_shared<LocalFileConnConf>();
        const auto files = std::make_shared<NodeFileConnConf>();
        FileTransferManager up(_api, def(local, nullptr, files, _node, src.path() + "/keys", "/home/ubuntu/up_keys",
                                         src.path()),
                               {});
        up.start_transfer();
        // Both ends are the same node. This leg reads the result of the upload and the next one
        // reads the result of this, so a mode lost on the way also shows in the later folders.
        FileTransferManager across(_api, def(files, _node, files, _node, "/home/ubuntu/up_keys/keys",
                                             "/home/ubuntu/nn_keys", "/home/ubuntu/up_keys"),
                                   {});
        across.start_transfer();
        FileTransferManager down(_api, def(files, _node, local, nullptr, "/home/ubuntu/nn_keys/keys", back.path(),
                                           "/home/ubuntu/nn_keys"),
                                 {});
        down.start_transfer();
        for (const auto& [rel, mode] : modes) {
            QCOMPARE(mode_of(home + "/up_keys" + rel), mode & ~022);
            QCOMPARE(mode_of(home + "/nn_keys" + rel), mode & ~022);
            QCOMPARE(mode_of(back.path() + rel), mode & ~022);
        }
        // The deepest file sits inside two private folders, so its content shows that they could
        // still be filled on each leg.
        QCOMPARE(read_file(back.path() + "/keys/deep/id"), QByteArray("secret\n"));
    }

    void listing_pages_through_the_node()
    {
        // Twelve files and one folder make 13 entries, which pages of 5 deliver as 5, 5 and 3. The
        // two-digit numbers make name order the same as number order, so F11.csv comes last.
        for (int i = 0; i < 12; ++i)
            write_file(home + QStringLiteral("/list/F%1.csv").arg(i, 2, 10, QLatin1Char('0')), "x\n1\n");
        QDir().mkpath(home + "/list/sub");

        QStringList keys;
        std::optional<QString> token;
        int pages = 0;
        do {
            // Each page is a new request that carries the token of the page before; the first one
            // carries none.
            GetObjectStorageMetaRequest req;
            req.conn_conf = std::make_shared<NodeFileConnConf>();
            req.prefix = QStringLiteral("/home/ubuntu/list");
            req.max_size = 5;
            req.starting_token = token;
            req.element_uuid = QStringLiteral("uuid-1");
            const auto resp = ask<GetObjectStorageMetaResponse>(req);
            QVERIFY(resp && resp->op_result.success);
            QVERIFY(resp->meta_list.size() <= 5);
            QCOMPARE(resp->element_uuid, std::optional<QString>(QStringLiteral("uuid-1")));
            // A token is present exactly when more entries remain, so the loop can rely on the
            // token alone to stop.
            QCOMPARE(resp->has_more, resp->next_token.has_value());
            for (const ObjectStorageMeta& m : resp->meta_list)
                keys << m.key;
            token = resp->next_token;
            ++pages;
        } while (token);
        QCOMPARE(pages, 3);
        QCOMPARE(keys.size(), 13);
        // The folder comes before the files, although it was created after them, and its key ends
        // in a slash. The keys are built on home, not on the /home/ubuntu path that was asked for.
        QCOMPARE(keys.first(), home + "/list/sub/");
        QCOMPARE(keys.last(), home + "/list/F11.csv");

        // The root listing of the node: its home folder.
        GetObjectStorageMetaRequest root;
        // No prefix is set, and the entries found are those of the home folder.
        root.conn_conf = std::make_shared<NodeFileConnConf>();
        const auto r = ask<GetObjectStorageMetaResponse>(root);
        QVERIFY(r && r->op_result.success);
        QVERIFY(!r->meta_list.empty());
        QCOMPARE(r->meta_list.front().prefix, home + "/");
    }

    void escaping_requests_fail_with_a_message_data()
    {
        // Three ways out of the home folder. The first starts with /home/ubuntu and would pass a
        // mere comparison of the beginning, yet it resolves to /etc.
        QTest::addColumn<QString>("path");
        QTest::newRow("dot-dot") << QStringLiteral("/home/ubuntu/../../etc");
        QTest::newRow("outside") << QStringLiteral("/etc");
        QTest::newRow("relative up") << QStringLiteral("../");
    }
    void escaping_requests_fail_with_a_message()
    {
        QFETCH(QString, path);
        // The same path goes into four kinds of request, each of which keeps it in a different
        // field, so every one of them has to refuse it by itself.
        GetObjectStorageMetaRequest list;
        list.prefix = path;
        PreviewRequest preview;
        preview.conn_conf = std::make_shared<NodeFileConnConf>(path + "/passwd");
        CreateFolderRequest create;
        create.full_path = path + "/lvx_new";
        GetFileStatusRequest status;
        status.node_path_list = QStringList{path};
        for (const ApiRequest* req : std::initializer_list<const ApiRequest*>{&list, &preview, &create, &status}) {
            const ApiResponsePtr resp = _api->get_response(*req, _client);
            QVERIFY(resp);
            QVERIFY2(!resp->op_result.success, qPrintable(req->type_name()));
            QVERIFY(!resp->op_result.msg.isEmpty());
            // The refusal has to be the agent's own answer and not a broken connection, which
            // would also come back as a failure.
            QVERIFY(!APIManager::is_webs_error(resp->op_result));
        }
    }

    void preview_through_the_node()
    {
        const QByteArray csv("id,name\n1,a\n2,b\n3,c\n");
        write_file(home + "/p.csv", csv);
        PreviewRequest req;
        req.conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/p.csv"));
        // Two of the three data rows are asked for. The text holds the header and those two rows,
        // while the statistics still cover the whole file: 3 rows without the header and all 20
        // bytes.
        req.conn_conf->sample_size = 2;
        const auto resp = ask<PreviewResponse>(req);
        QVERIFY(resp && resp->op_result.success);
        QCOMPARE(resp->csv_str, QStringLiteral("id,name\n1,a\n2,b\n"));
        QVERIFY(resp->selection_stats);
        QCOMPARE(resp->selection_stats->sample_rows, qint64(2));
        QCOMPARE(resp->selection_stats->total_rows, qint64(3));
        QCOMPARE(resp->selection_stats->total_size_in_bytes, qint64(csv.size()));

        // The last row has three values under a header of two columns, which has to fail with a
        // message. The path is relative this time and names a file directly in the home folder.
        write_file(home + "/bad.csv", "a,b\n1,2\n3,4,5\n");
        req.conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("bad.csv"));
        // Sent directly and not through ask(), which would log a warning for a failure that is
        // expected here.
        const ApiResponsePtr bad = _api->get_response(req, _client);
        QVERIFY(!bad->op_result.success);
        QVERIFY(!bad->op_result.msg.isEmpty());
    }

    void folders_and_deletions()
    {
        CreateFolderRequest create;
        // Neither "made" nor "a b" exists yet, so one request creates both levels, and the blank
        // in the name is kept.
        create.full_path = QStringLiteral("/home/ubuntu/made/a b");
        create.conn_conf = std::make_shared<NodeFileConnConf>();
        QVERIFY(_api->get_response(create, _client)->op_result.success);
        QVERIFY(QFileInfo(home + "/made/a b").isDir());
        write_file(home + "/made/a b/f.txt", "f");

        // The first four keys are refused even with delete_sub_keys on: an empty key, the
        // "Loading..." text, and the home folder written in two ways. The last is an ordinary
        // folder with content, refused only because the flag is off.
        const QList<QPair<QStringList, bool>> refused = {
            {{QString()}, true},
            {{QStringLiteral("Loading...")}, true},
            {{QStringLiteral("/home/ubuntu")}, true},
            {{home + "/"}, true},
            {{QStringLiteral("/home/ubuntu/made/")}, false},
        };
        for (const auto& [keys, sub] : refused) {
            DeleteKeysRequest del;
            del.keys = keys;
            del.delete_sub_keys = sub;
            const ApiResponsePtr resp = _api->get_response(del, _client);
            QVERIFY2(!resp->op_result.success, qPrintable(keys.join(',')));
        }
        // None of the refused requests may have deleted anything on its way to failing.
        QVERIFY(QFile::exists(home + "/made/a b/f.txt"));

        // The folder refused above goes away once the flag is on, so the flag alone made the
        // difference.
        DeleteKeysRequest del;
        del.keys = QStringList{QStringLiteral("/home/ubuntu/made/")};
        del.delete_sub_keys = true;
        QVERIFY(_api->get_response(del, _client)->op_result.success);
        QVERIFY(!QFileInfo::exists(home + "/made"));
    }

    void folder_transfer_local_node_local()
    {
        QTemporaryDir src, back;
        const QString base = src.path() + "/in";
        // The big file fills two packages and leaves 777 bytes for a third, so it tests both the
        // splitting and the short end. The others bring a blank in a name, a nested folder and a
        // file without content.
        std::map<QString, QByteArray> files = {
            {"/sales/big.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE * 2 + 777))},
            {"/sales/q 1.csv", QByteArray("a,b\n1,2\n")},
            {"/sales/deep/empty.txt", QByteArray()},
        };
        for (const auto& [rel, bytes] : files)
            write_file(base + rel, bytes);
        // Compared again after the transfers, to show that they leave no additional workers behind
        // on the node.
        const int workers_before = _node->workers_count();

        // Up to the node's uploads folder.
        std::mutex m;
        // Adds up the reported bytes per source path, under a lock because reports may come from
        // different threads. A path without a report reads as 0, which is also the size of the
        // empty file.
        std::map<QString, qint64> progress;
        auto cb = [&](const QString& path, qint64 n) {
            std::lock_guard<std::mutex> lock(m);
            progress[path] += n;
        };
        FileTransferManager up(_api,
                               def(std::make_shared<LocalFileConnConf>(), nullptr,
                                   std::make_shared<NodeFileConnConf>(), _node, base + "/sales/",
                                   QStringLiteral("/home/ubuntu/uploads/"), base),
                               cb);
        // Called separately so that the list of source files can be checked before any data moves.
        // It holds the three files and no entries for the folders.
        up.start_getting_ready();
        QCOMPARE(up.handler->source_file_status_list.size(), files.size());
        up.start_transfer();
        for (const auto& [rel, bytes] : files) {
            QCOMPARE(progress[base + rel], qint64(bytes.size()));
            // Blanks become underscores on the node: "/sales/q 1.csv" lands as
            // uploads/sales/q_1.csv.
            QString landed = home + "/uploads" + rel;
            landed.replace(' ', '_');
            QVERIFY2(read_file(landed) == bytes, qPrintable(landed));
        }
        QCOMPARE(_node->workers_count(), workers_before);

        // Node to node, within the same node.
        FileTransferManager copy(_api,
                                 def(std::make_shared<NodeFileConnConf>(), _node,
                                     std::make_shared<NodeFileConnConf>(), _node,
                                     QStringLiteral("/home/ubuntu/uploads/sales/"),
                                     QStringLiteral("/home/ubuntu/copy"), QStringLiteral("/home/ubuntu/uploads")),
                                 {});
        copy.start_transfer();
        QVERIFY(read_file(home + "/copy/sales/big.bin") == files["/sales/big.bin"]);

        // And back down to a local folder.
        progress.clear();
        FileTransferManager down(_api,
                                 def(std::make_shared<NodeFileConnConf>(), _node,
                                     std::make_shared<LocalFileConnConf>(), nullptr,
                                     QStringLiteral("/home/ubuntu/copy/sales/"), back.path(),
                                     QStringLiteral("/home/ubuntu/copy")),
                                 cb);
        down.start_getting_ready();
        // The source paths keep the /home/ubuntu form they were asked for in, unlike the keys of a
        // listing, which are built on home.
        for (const FileStatus& s : down.handler->source_file_status_list)
            QVERIFY2(s.file_path.startsWith(QStringLiteral("/home/ubuntu/copy/sales/")), qPrintable(s.file_path));
        down.start_transfer();
        for (const auto& [rel, bytes] : files) {
            QString landed = back.path() + rel;
            landed.replace(' ', '_');
            QVERIFY2(read_file(landed) == bytes, qPrintable(landed));
            // Progress is counted by source path. On the way down that is the node's path, where
            // the blank has already become an underscore.
            QString node_path = QStringLiteral("/home/ubuntu/copy") + rel;
            node_path.replace(' ', '_');
            QCOMPARE(progress[node_path], qint64(bytes.size()));
        }
        QCOMPARE(_node->workers_count(), workers_before);
    }

    void upload_refused_outside_the_node_home()
    {
        QTemporaryDir src;
        write_file(src.path() + "/a.txt", "a");
        FileTransferManager up(_api,
                               def(std::make_shared<LocalFileConnConf>(), nullptr,
                                   std::make_shared<NodeFileConnConf>(), _node, src.path() + "/a.txt",
                                   QStringLiteral("/tmp/lvx_nodefiles_outside/"), src.path()),
                               {});
        // The refusal reaches the caller as a UserError, and the folder check below shows that not
        // even the target folder was created first.
        QVERIFY_EXCEPTION_THROWN(up.start_transfer(), UserError);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/lvx_nodefiles_outside")));
    }
};

// No widgets are used here, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestNodeFilesAgent)
#include "test_nodefiles_agent.moc"
