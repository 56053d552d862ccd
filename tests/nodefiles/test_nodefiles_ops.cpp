// Node file operations: listings, previews, folders, deletions, file status
// and upload packages, with every path kept inside the node's home folder.
#include "lumivorexcore/node/NodeFileOps.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "FileFixture.h"

using namespace lumivorexcore;
using namespace nodefiles_test;

namespace {

// Keeps the order of the list, so a comparison with the result checks sorting as well as content.
QStringList keys_of(const std::vector<ObjectStorageMeta>& list)
{
    QStringList out;
    for (const ObjectStorageMeta& m : list)
        out << m.key;
    return out;
}

// The error text of `fn`, or "" when it does not throw.
template <typename Fn>
QString error_of(Fn&& fn)
{
    // Only UserError is turned into text; another exception type passes through to the test. An
    // error with an empty message looks the same as no error, so checks for a non-empty text also
    // demand that the user is told something.
    try {
        fn();
    } catch (const UserError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// QtTest runs init() before each test function, and again before each data row, so every run
// starts with the same small tree in a new home folder and a second folder outside it. The tests
// build a NodeFileOps on `home`, call it with the path forms it accepts (relative, absolute, under
// /home/ubuntu), and then look at both the answer and the disk.
class TestNodeFileOps : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home_dir;
    std::unique_ptr<QTemporaryDir> _outside_dir; // a folder a link points out to
    QString home;
    QString outside;

private slots:
    void init()
    {
        // Replacing the old object also removes its folder from the disk, so files made or deleted
        // by one test are not seen by the next.
        _home_dir = std::make_unique<QTemporaryDir>();
        _outside_dir = std::make_unique<QTemporaryDir>();
        // Resolves links in the temporary folder's own path. Expected keys are built from this
        // text and compared as strings, so it must be one fixed, real spelling.
        home = QFileInfo(_home_dir->path()).canonicalFilePath();
        outside = QFileInfo(_outside_dir->path()).canonicalFilePath();
        write_file(home + "/b.csv", "x\n1\n");
        write_file(home + "/a.CSV", "x\n1\n");
        write_file(home + "/_under.txt", "u");
        write_file(home + "/readme.txt", "r");
        // Differs from the file above in case only, so the fixture needs a file system that tells
        // case apart; otherwise both writes would hit one file and the listing would be one entry
        // short.
        write_file(home + "/Readme.txt", "R");
        write_file(home + "/Data/inner.csv", "a,b\n1,2\n");
        QDir().mkpath(home + "/archive");
        write_file(outside + "/secret.csv", "s\n1\n");
        // QFile::link takes what the link points to first and the place of the link second.
        QVERIFY(QFile::link(outside, home + "/out"));            // leads outside
        QVERIFY(QFile::link(home + "/Data", home + "/inlink"));  // stays inside
        // The link is made although its target does not exist, which gives the tests a name that
        // is present but resolves to nothing.
        QVERIFY(QFile::link("/nonexistent/lvx", home + "/dang")); // dangling
    }

    void listing_is_sorted_folders_first_then_key_in_lower_case()
    {
        NodeFileOps ops(home);
        const ObjectStorageListing page = ops.list_folder(QString());
        // The position of "_under.txt" shows the lower-case comparison: "_" comes before "a" and
        // "r" but after a capital "R", so comparing raw keys would put "Readme.txt" ahead of it.
        // The two readme names are equal in lower case and still have a fixed order. A link to a
        // folder inside the home is listed as a folder, with a closing slash.
        QCOMPARE(keys_of(page.meta_list),
                 QStringList({home + "/archive/", home + "/Data/", home + "/inlink/", home + "/_under.txt",
                              home + "/a.CSV", home + "/b.csv", home + "/Readme.txt", home + "/readme.txt"}));
        QVERIFY(!page.has_more());
        const ObjectStorageMeta& data = page.meta_list[1];
        QCOMPARE(data.name, QStringLiteral("Data"));
        QVERIFY(data.is_folder);
        // The prefix is the parent folder with its slash, so prefix, name and a closing "/" for
        // folders make up the key.
        QCOMPARE(data.prefix, home + "/");
        QCOMPARE(data.children_loaded, StorageMetaChildrenLoadStatus::NOT_LOADED);
        // Index 5 follows from the order above: three folders, then "_under.txt" and "a.CSV". The
        // size is the four bytes of "x\n1\n".
        const ObjectStorageMeta& b = page.meta_list[5];
        QCOMPARE(b.size, qint64(4));
        // A minute of slack allows for a slow run; secsTo compares moments, so the time zone of
        // either side does not matter.
        QVERIFY(qAbs(b.last_modified.secsTo(QDateTime::currentDateTimeUtc())) < 60);

        // The node's fixed home prefix maps onto the home folder.
        const ObjectStorageListing sub = ops.list_folder(QStringLiteral("/home/ubuntu/Data"));
        QCOMPARE(keys_of(sub.meta_list), QStringList{home + "/Data/inner.csv"});
        QCOMPARE(sub.meta_list[0].prefix, home + "/Data/");
    }

    void listing_pages_with_the_token()
    {
        // The numbers are padded to two digits (f00 to f24), so text order is also number order.
        for (int i = 0; i < 25; ++i)
            write_file(home + QStringLiteral("/many/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), "x");
        // The name would sort last among the files, so finding it first proves that folders lead
        // the list whatever they are called.
        QDir().mkpath(home + "/many/zfolder");
        NodeFileOps ops(home);
        const QStringList all = keys_of(ops.list_folder("many").meta_list);
        QCOMPARE(all.size(), 26);
        QCOMPARE(all.first(), home + "/many/zfolder/");

        QStringList paged;
        QString token;
        QList<int> sizes;
        // An empty token asks for the first page and an empty next_token ends the loop. With 26
        // entries and a limit of 10 this takes three rounds, of 10, 10 and 6.
        do {
            const ObjectStorageListing page = ops.list_folder("many", 10, token);
            paged << keys_of(page.meta_list);
            sizes << int(page.meta_list.size());
            // The two ways to ask for more must agree on each page, as a caller may rely on either
            // one.
            QCOMPARE(page.has_more(), !page.next_token.isEmpty());
            token = page.next_token;
        } while (!token.isEmpty());
        QCOMPARE(sizes, QList<int>({10, 10, 6}));
        // Joined pages equal the unpaged list, so no entry is lost or repeated at a page border.
        QCOMPARE(paged, all);

        // A token stays valid when entries are added before its position.
        const ObjectStorageListing first = ops.list_folder("many", 10);
        // The new name sorts between the folder and f00, which moves the files down by one. A
        // token that was a plain count of 10 would now start at all[9] (f08) and repeat it; the
        // page must start at all[10] (f09).
        write_file(home + "/many/a_new.txt", "x");
        const ObjectStorageListing second = ops.list_folder("many", 10, first.next_token);
        QCOMPARE(second.meta_list.front().key, all[10]);

        // A malformed token raises an error instead of quietly starting again from the first page.
        QVERIFY(!error_of([&] { ops.list_folder("many", 10, QStringLiteral("not a token")); }).isEmpty());
    }

    void listing_hides_links_that_lead_outside()
    {
        // The link to the outside folder is looked for in both forms, since a folder's key would
        // end with a slash and a file's would not.
        const QStringList keys = keys_of(NodeFileOps(home).list_folder(QString()).meta_list);
        QVERIFY(!keys.contains(home + "/out/"));
        QVERIFY(!keys.contains(home + "/out"));
        QVERIFY(!keys.contains(home + "/dang"));
    }

    void escaping_paths_are_refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("dot-dot relative") << QStringLiteral("../x");
        // The first ".." only cancels "Data"; the second one leaves the home folder.
        QTest::newRow("dot-dot inside") << QStringLiteral("Data/../../x");
        QTest::newRow("dot-dot under node home") << QStringLiteral("/home/ubuntu/../etc");
        QTest::newRow("absolute outside") << QStringLiteral("/etc");
        // QtTest calls the data function before init(), so the home path of the coming run is not
        // known here and a marker stands in for it. Replaced, it gives a sibling path such as
        // "/tmp/abcx/y" for the home "/tmp/abc", which a comparison of leading text without the
        // slash would wrongly accept.
        QTest::newRow("home name prefix") << QStringLiteral("%HOME%x/y");
        QTest::newRow("link out") << QStringLiteral("out");
        QTest::newRow("through link out") << QStringLiteral("out/secret.csv");
        // Nothing exists behind this link, so the path cannot be judged by resolving the whole of
        // it, yet making a folder there would write outside the home.
        QTest::newRow("through dangling link") << QStringLiteral("dang/sub");
    }
    void escaping_paths_are_refused()
    {
        QFETCH(QString, path);
        path.replace(QStringLiteral("%HOME%"), home);
        NodeFileOps ops(home);
        QVERIFY(!error_of([&] { ops.list_folder(path); }).isEmpty());
        QVERIFY(!error_of([&] { ops.preview(path); }).isEmpty());
        QVERIFY(!error_of([&] { ops.create_folder(path + "/new"); }).isEmpty());
        // Deletes something behind the path and not the path itself, because deleting the link
        // "out" is allowed and removes just the link.
        QVERIFY(!error_of([&] { ops.delete_keys({path + "/secret.csv"}, true); }).isEmpty());
        QVERIFY(!error_of([&] { ops.file_status_list({path}, true); }).isEmpty());
        QVERIFY(!error_of([&] { ops.write_chunk(path + "/f.bin", 0, "x", true); }).isEmpty());
        QVERIFY(!error_of([&] { ops.read_chunk(path + "/secret.csv", 0, 10); }).isEmpty());
        // An error alone is not enough: the disk shows that nothing was removed or made before the
        // refusal.
        QVERIFY(QFile::exists(outside + "/secret.csv"));
        QVERIFY(!QFileInfo::exists(outside + "/new"));
        QVERIFY(!QFileInfo::exists("/nonexistent/lvx"));
    }

    void home_given_through_a_link()
    {
        // The link is kept in the outside folder, so the home tree itself is unchanged and the
        // path given to NodeFileOps differs from the real one.
        const QString via = outside + "/home_link";
        QVERIFY(QFile::link(home, via));
        NodeFileOps ops(via);
        // Both spellings of the home folder name the same files; keys use the given one.
        QCOMPARE(keys_of(ops.list_folder(home + "/Data").meta_list), QStringList{via + "/Data/inner.csv"});
        QCOMPARE(keys_of(ops.list_folder(via + "/Data").meta_list), QStringList{via + "/Data/inner.csv"});
        // The folder that holds the link to the home is still outside the home.
        QVERIFY(!error_of([&] { ops.list_folder(outside); }).isEmpty());
    }

    void deleting_a_link_removes_the_link_only()
    {
        NodeFileOps(home).delete_keys({QStringLiteral("out")}, true);
        // isSymLink() looks at the entry itself, whereas exists() would follow the link and tell
        // about its target.
        QVERIFY(!QFileInfo(home + "/out").isSymLink());
        QVERIFY(QFile::exists(outside + "/secret.csv"));
    }

    void preview_gives_csv_and_figures()
    {
        QByteArray csv = "id,name\n";
        for (int i = 0; i < 50; ++i)
            csv += QByteArray::number(i) + ",n" + QByteArray::number(i) + "\n";
        write_file(home + "/p.csv", csv);
        NodeFileOps ops(home);
        PreviewData d = ops.preview(QStringLiteral("/home/ubuntu/p.csv"));
        QVERIFY(d.csv_str.startsWith(QStringLiteral("id,name\n0,n0\n")));
        // The header line is not counted as a row: 51 lines give 50 rows.
        QCOMPARE(d.selection_stats.sample_rows, qint64(50));
        QCOMPARE(d.selection_stats.total_rows, qint64(50));
        QCOMPARE(d.selection_stats.total_size_in_bytes, qint64(csv.size()));

        // The sampling word is accepted in mixed case. Three rows from the end are 47 to 49, in
        // file order, with the header still in front.
        d = ops.preview(home + "/p.csv", QStringLiteral("Bottom"), 3);
        QCOMPARE(d.csv_str, QStringLiteral("id,name\n47,n47\n48,n48\n49,n49\n"));
        // sample_rows counts the rows returned, while total_rows still tells about the whole file.
        QCOMPARE(d.selection_stats.sample_rows, qint64(3));
        QCOMPARE(d.selection_stats.total_rows, qint64(50));
    }

    void preview_failures_have_a_message_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("sampling");
        // The header has two fields and the last row three.
        QTest::newRow("too many fields") << QStringLiteral("bad.csv") << QByteArray("a,b\n1,2\n3,4,5\n") << QString();
        QTest::newRow("missing") << QStringLiteral("none.csv") << QByteArray() << QString();
        QTest::newRow("folder") << QStringLiteral("Data") << QByteArray() << QString();
        QTest::newRow("empty path") << QString() << QByteArray() << QString();
        // The file exists and is well formed, so the sampling word is the one thing that can fail
        // here.
        QTest::newRow("bad sampling") << QStringLiteral("b.csv") << QByteArray() << QStringLiteral("SIDEWAYS");
    }
    void preview_failures_have_a_message()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, content);
        QFETCH(QString, sampling);
        // Rows without content write nothing, so "none.csv" stays missing and the "Data" folder
        // and "b.csv" stay as init() made them.
        if (!content.isEmpty())
            write_file(home + "/" + path, content);
        const QString err = error_of([&] { NodeFileOps(home).preview(path, sampling); });
        // Asks for more than a few characters, so that a bare code would not pass as a message;
        // the text is printed on failure.
        QVERIFY2(err.size() > 5, qPrintable(err));
    }

    void delete_refusals_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("sub_keys");
        QTest::newRow("empty") << QStringList{QString()} << true;
        QTest::newRow("blank") << QStringList{QStringLiteral("  ")} << true;
        QTest::newRow("placeholder") << QStringList{QStringLiteral("Loading...")} << true;
        QTest::newRow("node home") << QStringList{QStringLiteral("/home/ubuntu")} << true;
        QTest::newRow("node home slash") << QStringList{QStringLiteral("/home/ubuntu/")} << true;
        QTest::newRow("home path") << QStringList{QStringLiteral("%HOME%/")} << true;
        // Resolves to the home folder itself, which must not be deleted under any spelling.
        QTest::newRow("dot") << QStringList{QStringLiteral(".")} << true;
        QTest::newRow("no list") << QStringList{} << true;
        // "Data/" holds a file, so it needs sub_keys; an empty folder may go without it, as
        // delete_files_and_folders shows with "archive".
        QTest::newRow("full folder without sub keys") << QStringList{QStringLiteral("Data/")} << false;
        QTest::newRow("missing") << QStringList{QStringLiteral("nothing.csv")} << true;
        // The first key is valid and could be deleted at once. The whole list has to be checked
        // before the first deletion, or "b.csv" would be gone when the empty key is refused.
        QTest::newRow("good then empty") << QStringList{QStringLiteral("b.csv"), QString()} << true;
    }
    void delete_refusals()
    {
        QFETCH(QStringList, keys);
        QFETCH(bool, sub_keys);
        keys.replaceInStrings(QStringLiteral("%HOME%"), home);
        const QString err = error_of([&] { NodeFileOps(home).delete_keys(keys, sub_keys); });
        QVERIFY(!err.isEmpty());
        // Nothing at all was deleted.
        QVERIFY(QFile::exists(home + "/b.csv"));
        QVERIFY(QFile::exists(home + "/Data/inner.csv"));
        QVERIFY(QFileInfo(home).isDir());
    }

    void delete_files_and_folders()
    {
        NodeFileOps ops(home);
        // One list may mix path forms and may mix files with folders.
        ops.delete_keys({home + "/b.csv", QStringLiteral("/home/ubuntu/archive/")}, false);
        QVERIFY(!QFile::exists(home + "/b.csv"));
        QVERIFY(!QFile::exists(home + "/archive"));
        ops.delete_keys({QStringLiteral("Data/")}, true);
        QVERIFY(!QFile::exists(home + "/Data"));
    }

    void create_folder()
    {
        NodeFileOps ops(home);
        // Missing parent folders are made on the way, and a blank in the name is kept as it is.
        ops.create_folder(QStringLiteral("/home/ubuntu/uploads/a b/c"));
        QVERIFY(QFileInfo(home + "/uploads/a b/c").isDir());
        ops.create_folder(home + "/uploads"); // already there
        // The name is already held by a file, unlike the existing folder above, which is accepted.
        QVERIFY(!error_of([&] { ops.create_folder(QStringLiteral("b.csv")); }).isEmpty());
        QVERIFY(!error_of([&] { ops.create_folder(QString()); }).isEmpty());
    }

    void file_status_keeps_the_callers_path_form()
    {
        write_file(home + "/Data/sub/deep.bin", QByteArray(1000, 'z'));
        NodeFileOps ops(home);
        // With the flag set, the folder is replaced by the files below it at every depth: two
        // entries, none for "Data" or "sub". The paths keep the "/home/ubuntu" form of the request
        // and not the real location on disk.
        const FileStatusList rec = ops.file_status_list({QStringLiteral("/home/ubuntu/Data/")}, true);
        QCOMPARE(rec.size(), size_t(2));
        QCOMPARE(rec[0].file_path, QStringLiteral("/home/ubuntu/Data/inner.csv"));
        QCOMPARE(rec[1].file_path, QStringLiteral("/home/ubuntu/Data/sub/deep.bin"));
        QCOMPARE(rec[1].file_size, qint64(1000));
        QVERIFY(!rec[1].is_dir);
        QVERIFY(qAbs(rec[1].file_epoch - QDateTime::currentSecsSinceEpoch()) < 60);

        // Without the flag a folder is reported as a single entry of its own, and relative paths
        // stay relative.
        const FileStatusList flat = ops.file_status_list({QStringLiteral("Data"), QStringLiteral("b.csv")}, false);
        QCOMPARE(flat.size(), size_t(2));
        QVERIFY(flat[0].is_dir);
        QCOMPARE(flat[1].file_path, QStringLiteral("b.csv"));
        QCOMPARE(flat[1].file_size, qint64(4));
        QVERIFY(!error_of([&] { ops.file_status_list({QStringLiteral("nothing")}, false); }).isEmpty());
    }

    void upload_packages_in_order()
    {
        NodeFileOps ops(home);
        const QByteArray a(3000, 'a'), b(2000, 'b');
        ops.write_chunk(QStringLiteral("/home/ubuntu/up/f.bin"), 0, a, false);
        QVERIFY(!QFile::exists(home + "/up/f.bin")); // not in place before the last package
        // 3000 bytes have arrived, so a package for offset 10 does not fit and is refused. The
        // upload survives this: the next call continues it. It also names the file by a relative
        // path, which must lead to the same upload as the absolute form.
        QVERIFY(!error_of([&] { ops.write_chunk(QStringLiteral("up/f.bin"), 10, b, true); }).isEmpty());
        // The last package puts the file in place and gives it the modification time passed in, in
        // seconds since the epoch.
        ops.write_chunk(QStringLiteral("up/f.bin"), a.size(), b, true, 1000000000.0);
        QCOMPARE(read_file(home + "/up/f.bin"), a + b);
        QCOMPARE(QFileInfo(home + "/up/f.bin").lastModified().toSecsSinceEpoch(), qint64(1000000000));
        // The range crosses the border between the packages at 3000: 500 bytes from the first and
        // 500 from the second.
        QCOMPARE(ops.read_chunk(QStringLiteral("up/f.bin"), 2500, 1000), QByteArray(500, 'a') + QByteArray(500, 'b'));
        // Offset 5000 is the end of the file; reading there gives no bytes and is not an error, so
        // a reader can stop on an empty answer.
        QVERIFY(ops.read_chunk(QStringLiteral("up/f.bin"), 5000, 10).isEmpty());
        // The listing does not show an upload in progress.
        ops.write_chunk(QStringLiteral("up/g.bin"), 0, a, false);
        QCOMPARE(keys_of(ops.list_folder("up").meta_list), QStringList{home + "/up/f.bin"});
        // The name belongs to a folder, which an upload must not replace.
        QVERIFY(!error_of([&] { ops.write_chunk(QStringLiteral("Data"), 0, a, true); }).isEmpty());
    }

    void meta_json_round_trip()
    {
        ObjectStorageMeta m;
        m.name = "d";
        m.key = "/x/d/";
        m.prefix = "/x/";
        m.is_folder = true;
        // Larger than 32 bits can hold, so a narrowing on the way through JSON would show.
        m.size = 5000000000LL;
        // The 123 milliseconds would be lost if the time were stored in whole seconds.
        m.last_modified = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);
        m.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
        ObjectStorageMeta c;
        c.name = "f";
        c.key = "/x/d/f";
        m.children.push_back(c);
        const ObjectStorageMeta back = ObjectStorageMeta::from_json(m.to_json());
        QCOMPARE(back.key, m.key);
        QCOMPARE(back.size, m.size);
        QCOMPARE(back.last_modified, m.last_modified);
        QCOMPARE(back.children_loaded, StorageMetaChildrenLoadStatus::LOADED);
        QCOMPARE(back.children.size(), size_t(1));
        QCOMPARE(back.children[0].key, c.key);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestNodeFileOps)
#include "test_nodefiles_ops.moc"
