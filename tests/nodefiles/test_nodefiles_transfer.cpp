// File transfer requests and the transfer of folders between local folders:
// target paths, per-file progress and byte-exact copies.
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "FileFixture.h"

#include <functional>
#include <map>
#include <sys/stat.h>

using namespace lumivorexcore;
using namespace nodefiles_test;

namespace {

// Both sides are local, so the tests run without a node or network. `cut` is the leading part
// removed from the source path when the target path is built; std::nullopt means no cut at all.
FileTransferDefPtr local_def(const QStringList& sources, const QString& target_dir,
                             const std::optional<QString>& cut, bool skip_unmodified = false)
{
    FileTransferDef::Args a;
    a.source_conn_conf = std::make_shared<LocalFileConnConf>();
    a.target_conn_conf = std::make_shared<LocalFileConnConf>();
    a.source_path_list = sources;
    a.target_dir_path = target_dir;
    a.source_path_to_cut = cut;
    a.skip_unmodified_files = skip_unmodified;
    return std::make_shared<FileTransferDef>(a);
}

// Every entry below `dir` (links not followed): its kind and bytes.
std::map<QString, QByteArray> snapshot(const QString& dir)
{
    // Keyed by path, so two snapshots are equal whatever order the folder was read in.
    std::map<QString, QByteArray> out;
    // Hidden adds names with a leading dot. System is needed for dangling links, which Qt leaves
    // out on Unix without it.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        // The link test has to come first: isDir() follows links, so a link to a folder would
        // otherwise be recorded as a folder.
        out[it.filePath()] = fi.isSymLink() ? "link to " + fi.symLinkTarget().toUtf8()
                             : fi.isDir()   ? QByteArray("folder")
                                            : read_file(it.filePath());
    }
    return out;
}

} // namespace

// The first tests check how a FileTransferDef derives target paths, kind and texts. The others run
// a FileTransferManager between temporary folders: start_getting_ready() collects the source files
// and start_transfer() copies them, reporting bytes per source path. Results are read back from
// the disk, with modes, part files and links included.
class TestTransfer : public QObject {
    Q_OBJECT

private slots:
    void target_path_rule_data()
    {
        QTest::addColumn<QString>("target_dir");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QVariant>("cut"); // invalid = none
        QTest::addColumn<QString>("expected");
        // Cutting "/tmp/work" leaves "/Sheet 2.csv", which is put behind the target folder; the
        // blank becomes "_".
        QTest::newRow("unix cut") << "/home/ubuntu/uploads" << "/tmp/work/Sheet 2.csv" << QVariant("/tmp/work")
                                  << "/home/ubuntu/uploads/Sheet_2.csv";
        // Backslashes count as path separators, so the result is a Unix path for a Windows source
        // too.
        QTest::newRow("windows cut") << "/home/ubuntu/uploads" << "C:\\temp\\Sheet 2.csv" << QVariant("C:\\temp")
                                     << "/home/ubuntu/uploads/Sheet_2.csv";
        // Without a cut the whole source path is rebuilt below the target, and the drive "C:"
        // becomes a plain folder "C".
        QTest::newRow("windows no cut") << "/home/ubuntu/uploads" << "C:\\temp\\Sheet 2.csv" << QVariant()
                                        << "/home/ubuntu/uploads/C/temp/Sheet_2.csv";
        // The cut is not tied to the start of the path: taking "/in/" out of "/x/in/b.csv" joins
        // "/x" and "b.csv" into "/xb.csv".
        QTest::newRow("cut inside") << "/home/ubuntu/data/" << "/x/in/b.csv" << QVariant("/in/")
                                    << "/home/ubuntu/data/xb.csv";
        // Two slashes from the folder and one from the file meet at the join; two remain, so a run
        // of slashes is shortened but not always to one.
        QTest::newRow("triple slash") << "/up//" << "/x.csv" << QVariant() << "/up//x.csv";
        // Blanks are replaced in the target folder as well as in the source part.
        QTest::newRow("blank in target") << "/my dir/" << "b c.csv" << QVariant("") << "/my_dir/b_c.csv";
        QTest::newRow("example") << "/home/ubuntu/uploads" << "C:\\tmp\\Q1 sales.csv" << QVariant("C:\\tmp")
                                 << "/home/ubuntu/uploads/Q1_sales.csv";
        // "/d" is removed after "/e" but stays in "/d.csv", so the result is "/e/f/d.csv" below
        // "/t".
        QTest::newRow("first occurrence only") << "/t" << "/e/d/f/d.csv" << QVariant("/d") << "/t/e/f/d.csv";
        QTest::newRow("folder key") << "/home/ubuntu/x/" << "/home/ubuntu/data/sales/a.csv"
                                    << QVariant("/home/ubuntu/data") << "/home/ubuntu/x/sales/a.csv";
        // A rest without a leading "/" went beside the folder ("dltop.csv").
        QTest::newRow("top-level key") << "/home/me/dl" << "top.csv" << QVariant("") << "/home/me/dl/top.csv";
        QTest::newRow("top-level folder") << "/home/me/dl" << "sp/a.csv" << QVariant("") << "/home/me/dl/sp/a.csv";
        // The cut takes the separating slash with it and leaves "a.csv", so the join has to put
        // one back.
        QTest::newRow("cut ending with a slash") << "/t" << "/in/a.csv" << QVariant("/in/") << "/t/a.csv";
    }
    void target_path_rule()
    {
        QFETCH(QString, target_dir);
        QFETCH(QString, source);
        QFETCH(QVariant, cut);
        QFETCH(QString, expected);
        // Keeps two cases apart: an invalid QVariant is no cut, while an empty string is a cut
        // that removes nothing.
        const std::optional<QString> c = cut.isValid() ? std::optional<QString>(cut.toString()) : std::nullopt;
        // For paths that are accepted, the checked form returns exactly what the plain one does.
        QCOMPARE(FileTransferDef::generate_path_for_target(target_dir, source, c), expected);
        QCOMPARE(FileTransferDef::checked_path_for_target(target_dir, source, c), expected);
    }

    void dot_dot_targets_are_refused()
    {
        // The cut leaves "/../../etc/passwd", which would climb out of "/t".
        QVERIFY_EXCEPTION_THROWN(FileTransferDef::checked_path_for_target(
                                     "/t", "/in/../../etc/passwd", std::optional<QString>("/in")),
                                 UserError);
        // The target folder is checked too, not just the part that comes from the source.
        QVERIFY_EXCEPTION_THROWN(FileTransferDef::checked_path_for_target("/t/..", "/a", std::nullopt), UserError);
        // A source that is the cut itself would be written as the folder.
        QVERIFY_EXCEPTION_THROWN(
            FileTransferDef::checked_path_for_target("/t", "/in/a", std::optional<QString>("/in/a")), UserError);
    }

    void kind_and_texts_from_the_sides()
    {
        auto node = std::make_shared<LocalTestCloudNode>();
        FileTransferDef::Args a;
        a.source_conn_conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/tmp/q.csv"));
        a.target_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/uploads"));
        a.target_node = node;
        a.source_path_list = QStringList{QStringLiteral("/tmp/q.csv")};
        a.target_dir_path = QStringLiteral("/home/ubuntu/uploads");
        a.auto_start_transfer = true;
        a.close_tab_after_upload = false;
        FileTransferDef up(a);
        QCOMPARE(up.file_transfer_type, FileTransferType::LOCAL_TO_NODE);
        QVERIFY(up.source_text.contains(QStringLiteral("/tmp/q.csv")));
        QVERIFY(up.target_text.contains(node->name));
        // The local test node keeps the node home's files in its own home:
        // the text names that folder; a cloud node's text keeps the node path.
        QCOMPARE(up.target_text, QStringLiteral("Cloud node %1: %2/uploads")
                                     .arg(node->name, QDir::cleanPath(LocalTestCloudNode::notebook_root())));
        CloudNode::Args cloud_args;
        cloud_args.name = QStringLiteral("Node 1");
        // A copy is changed, so `a` keeps the local test node for the checks that follow.
        FileTransferDef::Args to_cloud = a;
        to_cloud.target_node = std::make_shared<CloudNode>(cloud_args);
        QCOMPARE(FileTransferDef(to_cloud).target_text, QStringLiteral("Cloud node Node 1: /home/ubuntu/uploads"));
        QVERIFY(up.is_auto_start_transfer());
        QVERIFY(!up.is_close_tab_after_upload());
        // This option was not set in the arguments, so it has to be off by default.
        QVERIFY(!up.is_open_new_sheet_view_after_upload());

        // target_node stays set although the target is now local. The kind still becomes
        // NODE_TO_LOCAL, so it follows the two connection settings and not the node.
        std::swap(a.source_conn_conf, a.target_conn_conf);
        QCOMPARE(FileTransferDef(a).file_transfer_type, FileTransferType::NODE_TO_LOCAL);
        a.source_conn_conf = std::make_shared<LocalFileConnConf>();
        a.target_conn_conf = std::make_shared<S3ConnConf>();
        QCOMPARE(FileTransferDef(a).file_transfer_type, FileTransferType::LOCAL_TO_CLOUD);
        // A side without a connection gives the kind UNKNOWN; building the definition does not
        // fail.
        a.target_conn_conf.reset();
        QCOMPARE(FileTransferDef(a).file_transfer_type, FileTransferType::UNKNOWN);
    }

    void local_folder_transfer_is_byte_exact_with_progress()
    {
        QTemporaryDir src, dst;
        const QString base = src.path() + "/data";
        // The sizes sit at the borders of the package loop: two full packages with a rest, exactly
        // one package, and no bytes at all. A hidden file in a subfolder and a name with a blank
        // cover the folder walk and the renaming.
        std::map<QString, QByteArray> files = {
            {base + "/sales/big.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE * 2 + 12345))},
            {base + "/sales/exact.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE))},
            {base + "/sales/q 1.csv", QByteArray("a,b\n1,2\n")},
            {base + "/sales/sub/.hidden", QByteArray("h")},
            {base + "/sales/empty.txt", QByteArray()},
        };
        for (const auto& [path, bytes] : files)
            write_file(path, bytes);

        std::map<QString, qint64> progress;
        std::map<QString, int> reports;
        // The callback adds up bytes and counts calls per source path, so both the totals and the
        // number of packages can be checked.
        FileTransferManager mgr(nullptr, local_def({base + "/sales/"}, dst.path() + "/", base),
                                [&](const QString& path, qint64 n) {
                                    progress[path] += n;
                                    ++reports[path];
                                });
        // Called separately so that the file list can be checked before anything is copied.
        mgr.start_getting_ready();
        const FileStatusList& list = mgr.handler->source_file_status_list;
        QCOMPARE(list.size(), files.size());
        for (const FileStatus& s : list) {
            // Has to pass before files[...] is used below, because operator[] would add an unknown
            // path as an empty entry.
            QVERIFY2(files.count(s.file_path), qPrintable(s.file_path));
            QCOMPARE(s.file_size, qint64(files[s.file_path].size()));
        }
        mgr.start_transfer();

        for (const auto& [path, bytes] : files) {
            QCOMPARE(progress[path], qint64(bytes.size()));
            // Builds the expected path by hand: the part after `base` starts with "/", which gives
            // a double slash to reduce, and "q 1.csv" becomes "q_1.csv".
            QString target = dst.path() + "/" + path.mid(base.size());
            target.replace("//", "/").replace(' ', '_');
            QVERIFY2(read_file(target) == bytes, qPrintable(target));
            // An empty file has no bytes that could prove it was made, so its existence is checked
            // on its own.
            QVERIFY(QFileInfo::exists(target));
        }
        // Two full packages and the remaining 12345 bytes make three reports.
        QCOMPARE(reports[base + "/sales/big.bin"], 3);
        // An empty file is still reported once, with 0 bytes, so a display that waits for each
        // file can finish it.
        QCOMPARE(reports[base + "/sales/empty.txt"], 1);
        QVERIFY(QFileInfo::exists(dst.path() + "/sales/q_1.csv"));
        // No part files are left behind, and times are kept.
        QCOMPARE(QDir(dst.path() + "/sales").entryList(QStringList{"*.lvxpart"}, QDir::Files | QDir::Hidden).size(), 0);
        QCOMPARE(QFileInfo(dst.path() + "/sales/big.bin").lastModified().toSecsSinceEpoch(),
                 QFileInfo(base + "/sales/big.bin").lastModified().toSecsSinceEpoch());

        // Again with skip_unmodified_files: nothing is rewritten, every file is reported complete.
        const QDateTime before = QFileInfo(dst.path() + "/sales/big.bin").lastModified();
        progress.clear();
        FileTransferManager again(nullptr, local_def({base + "/sales/"}, dst.path() + "/", base, true),
                                  [&](const QString& path, qint64 n) { progress[path] += n; });
        // start_transfer() also works without a call to start_getting_ready() before it.
        again.start_transfer();
        // A skipped file counts with its full size, so the progress total still reaches the sum of
        // all files.
        QCOMPARE(progress[base + "/sales/big.bin"], qint64(files[base + "/sales/big.bin"].size()));
        QCOMPARE(QFileInfo(dst.path() + "/sales/big.bin").lastModified(), before);
    }

    void copies_keep_the_source_mode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("through_link"); // the source named by a link to it
        QTest::newRow("owner only") << 0600 << false;
        // The mode has to come from the file behind the link; a link's own mode says nothing about
        // who may read the content.
        QTest::newRow("owner only, through a link") << 0600 << true;
        QTest::newRow("owner and group") << 0640 << false;
        QTest::newRow("program") << 0755 << false;
        // The copy ends up without write permission even for its owner, though its content has to
        // be written first.
        QTest::newRow("read only") << 0400 << false;
        // The umask shows here: 0666 less 022 gives 0644.
        QTest::newRow("everyone writes") << 0666 << false;
    }

    // As cp: the copy has the source's permission bits less the umask, so
    // that a private file never arrives readable by others.
    void copies_keep_the_source_mode()
    {
        QFETCH(int, mode);
        QFETCH(bool, through_link);
        QTemporaryDir src, dst, elsewhere;
        // For the link rows the real file lies in a third folder and the source folder holds just
        // a link to it.
        const QString file = (through_link ? elsewhere.path() : src.path()) + "/f.bin";
        const QString path = src.path() + "/f.bin";
        write_file(file, "secret\n");
        // Set explicitly, and after writing: the mode of a new file depends on the umask, and a
        // read-only file could not be filled afterwards.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(mode)) == 0);
        if (through_link)
            QVERIFY(QFile::link(file, path));
        // The umask belongs to the whole process and decides the expected modes, so it is fixed
        // for the test. The guard puts the old one back even when a failed check returns early.
        const mode_t old_mask = ::umask(022);
        auto restore = qScopeGuard([old_mask] { ::umask(old_mask); });
        FileTransferManager mgr(nullptr, local_def({path}, dst.path(), src.path()), {});
        mgr.start_transfer();
        struct stat st;
        // lstat does not follow links, so a copy that arrived as a link would show the link's own
        // mode.
        QVERIFY(::lstat(QFile::encodeName(dst.path() + "/f.bin").constData(), &st) == 0);
        // 07777 includes the set-id and sticky bits, so an extra one on the copy would fail the
        // comparison as well.
        QCOMPARE(int(st.st_mode & 07777), mode & ~022);
        QCOMPARE(read_file(dst.path() + "/f.bin"), QByteArray("secret\n"));
    }

    void copies_keep_the_folder_modes_data()
    {
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("sub");
        QTest::newRow("private folder and subfolder") << 0700 << 0700;
        // The subfolder is more open than its parent, so each folder needs its own source's mode
        // and not one mode for the whole tree.
        QTest::newRow("private folder, open subfolder") << 0700 << 0755;
        QTest::newRow("group folders") << 0750 << 0710;
        // 0775 less the umask 022 becomes 0755, while the top folder's 0755 is unchanged.
        QTest::newRow("open folders") << 0755 << 0775;
    }

    // As cp -r: the folders a copy makes have their source's permission bits
    // less the umask, so a private folder (and what it keeps private) never
    // arrives readable by others.
    void copies_keep_the_folder_modes()
    {
        QFETCH(int, top);
        QFETCH(int, sub);
        QTemporaryDir src, dst;
        write_file(src.path() + "/keys/deep/id", "secret\n");
        // The modes are set once the file is in place, because write_file makes the folders with
        // default ones.
        QVERIFY(::chmod(QFile::encodeName(src.path() + "/keys/deep").constData(), mode_t(sub)) == 0);
        QVERIFY(::chmod(QFile::encodeName(src.path() + "/keys").constData(), mode_t(top)) == 0);
        const mode_t old_mask = ::umask(022);
        auto restore = qScopeGuard([old_mask] { ::umask(old_mask); });
        // The folder "in" does not exist yet and has no counterpart in the source, so only "keys"
        // and "deep" below it are compared.
        FileTransferManager mgr(nullptr, local_def({src.path() + "/keys"}, dst.path() + "/in", src.path()), {});
        mgr.start_transfer();
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(dst.path() + "/in/keys").constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), top & ~022);
        QVERIFY(::lstat(QFile::encodeName(dst.path() + "/in/keys/deep").constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), sub & ~022);
        QCOMPARE(read_file(dst.path() + "/in/keys/deep/id"), QByteArray("secret\n"));
    }

    void failures_raise_and_leave_no_part_file()
    {
        QTemporaryDir src, dst;
        // Three packages long, so a cancel at the first report stops the copy with most of the
        // file still to come.
        write_file(src.path() + "/a.bin", random_bytes(int(FileTransferManager::PACKAGE_SIZE * 3)));

        // A missing source.
        FileTransferManager missing(nullptr, local_def({src.path() + "/none"}, dst.path(), src.path()), {});
        // A missing source is found while getting ready, before any copying.
        QVERIFY_EXCEPTION_THROWN(missing.start_getting_ready(), UserError);

        // A target with "..": refused before anything is written.
        FileTransferManager dots(nullptr, local_def({src.path() + "/../" + QFileInfo(src.path()).fileName() + "/a.bin"},
                                                    dst.path() + "/in", std::nullopt),
                                 {});
        // The source path does lead to an existing file, so the refusal comes from its "..", which
        // would go into the target path because nothing is cut.
        QVERIFY_EXCEPTION_THROWN(dots.start_getting_ready(), UserError);
        // Not even the target folder "in" was made.
        QCOMPARE(QDir(dst.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 0);

        // An S3 side that names no bucket.
        FileTransferDef::Args a;
        a.source_conn_conf = std::make_shared<LocalFileConnConf>();
        a.target_conn_conf = std::make_shared<S3ConnConf>();
        a.source_path_list = QStringList{src.path() + "/a.bin"};
        a.target_dir_path = QStringLiteral("bucket/");
        FileTransferManager s3(nullptr, std::make_shared<FileTransferDef>(a), {});
        QVERIFY_EXCEPTION_THROWN(s3.start_getting_ready(), UserError);

        // Cancelled after the first package.
        FileTransferManager* self = nullptr;
        FileTransferManager cancelled(nullptr, local_def({src.path() + "/a.bin"}, dst.path(), src.path()),
                                      [&](const QString&, qint64) { self->cancel(); });
        self = &cancelled;
        QVERIFY_EXCEPTION_THROWN(cancelled.start_transfer(), UserError);
        // Hidden entries are listed too, so a leftover part file would be counted under any name.
        QCOMPARE(QDir(dst.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 0);
    }

    // Links planted in the target folder: the copy lands inside the folder
    // as a file of its own, and nothing outside the folder changes.
    void planted_links_change_nothing_outside()
    {
        // One row of the table: what is planted beforehand, how the question about an existing
        // target is answered, and what must be on the disk afterwards. Paths in it are relative,
        // as the folders are made anew for each row.
        struct Case {
            const char* name;
            // Plants links in `dst`, pointing into `out`.
            std::function<void(const QString& dst, const QString& out)> plant;
            ReplaceChoice choice;
            const char* source;   // below the source folder
            const char* written;  // below dst; empty: the transfer is refused
            const char* kept;     // where an untouched old file stays, or ""
            // Plants more while the file is being copied (it then has two packages).
            std::function<void(const QString& dst, const QString& out)> during = {};
        };
        const std::vector<Case> cases = {
            {"part file linked to a file outside",
             [](const QString& dst, const QString& out) {
                 // The part file's name is known in advance. Opening it for writing in the
                 // ordinary way would follow this link and overwrite victim.txt.
                 QVERIFY(QFile::link(out + "/victim.txt", dst + "/a.csv.lvxpart"));
             },
             ReplaceChoice::REPLACE, "a.csv", "a.csv", ""},
            {"part file linked, over an old file",
             [](const QString& dst, const QString& out) {
                 write_file(dst + "/a.csv", "old");
                 QVERIFY(QFile::link(out + "/victim.txt", dst + "/a.csv.lvxpart"));
             },
             ReplaceChoice::REPLACE, "a.csv", "a.csv", ""},
            {"target linked to a file outside, replaced",
             [](const QString& dst, const QString& out) { QVERIFY(QFile::link(out + "/victim.txt", dst + "/a.csv")); },
             ReplaceChoice::REPLACE, "a.csv", "a.csv", ""},
            {"keep both: a dangling link holds the first free name",
             [](const QString& dst, const QString& out) {
                 write_file(dst + "/a.csv", "old");
                 // exists() follows links and would call this name free. Writing there would
                 // create made.csv outside, so the name counts as taken and the copy moves on to
                 // "a (2).csv".
                 QVERIFY(QFile::link(out + "/made.csv", dst + "/a (1).csv"));
             },
             ReplaceChoice::KEEP_BOTH, "a.csv", "a (2).csv", "a.csv"},
            {"a dangling link at the target's name is a file it holds",
             [](const QString& dst, const QString& out) { QVERIFY(QFile::link(out + "/made.csv", dst + "/a.csv")); },
             ReplaceChoice::KEEP_BOTH, "a.csv", "a (1).csv", ""},
            {"keep both: the free name is taken while copying",
             [](const QString& dst, const QString&) { write_file(dst + "/a.csv", "old"); },
             ReplaceChoice::KEEP_BOTH, "a.csv", "a (2).csv", "a.csv",
             [](const QString& dst, const QString& out) { QFile::link(out + "/late.csv", dst + "/a (1).csv"); }},
            {"keep both: a linked part file beside the free name",
             [](const QString& dst, const QString& out) {
                 write_file(dst + "/a.csv", "old");
                 // The name "a (1).csv" is free and only its part file's name is held by a link.
                 // The copy still uses that name, and the link is neither followed nor left
                 // behind.
                 QVERIFY(QFile::link(out + "/victim.txt", dst + "/a (1).csv.lvxpart"));
             },
             ReplaceChoice::KEEP_BOTH, "a.csv", "a (1).csv", "a.csv"},
            {"a folder below the target linked outside",
             [](const QString& dst, const QString& out) { QVERIFY(QFile::link(out, dst + "/sub")); },
             ReplaceChoice::REPLACE, "sub/b.csv", "", ""},
        };
        for (const Case& c : cases) {
            QTemporaryDir src, dst, out;
            // One byte more than a package makes two packages, so the first report arrives while
            // the copy is unfinished and `during` can take the chosen name in between.
            const QByteArray bytes =
                c.during ? QByteArray(int(FileTransferManager::PACKAGE_SIZE) + 1, 'n') : QByteArray("new bytes");
            write_file(src.path() + "/" + c.source, bytes);
            write_file(out.path() + "/victim.txt", "secret");
            c.plant(dst.path(), out.path());
            // Taken after planting and before the transfer, so any later difference comes from the
            // copy.
            const std::map<QString, QByteArray> outside = snapshot(out.path());
            bool planted = false;
            FileTransferManager mgr(nullptr, local_def({src.path() + "/" + c.source}, dst.path(), src.path()),
                                    [&](const QString&, qint64) {
                                        // `during` runs at the first report only; a second run
                                        // would try to plant the same link again.
                                        if (c.during && !planted)
                                            c.during(dst.path(), out.path());
                                        planted = true;
                                    });
            // Answers for every target name that is already held, in place of asking a user.
            mgr.set_replace_question([&c](const QString&) { return c.choice; });
            const QString written = QString(c.written).isEmpty() ? QString() : dst.path() + "/" + c.written;
            if (written.isEmpty()) {
                QVERIFY_EXCEPTION_THROWN(mgr.start_transfer(), UserError);
            } else {
                mgr.start_transfer();
                const QFileInfo fi(written);
                // isFile() follows links and would accept a link to a file, so the link test is
                // needed beside it.
                QVERIFY2(fi.isFile() && !fi.isSymLink(), c.name);
                QVERIFY2(read_file(written) == bytes, c.name);
                // With KEEP_BOTH the name is chosen during the transfer; kept_beside tells, by
                // source path, where the file really went.
                if (c.choice == ReplaceChoice::KEEP_BOTH)
                    QCOMPARE(mgr.handler->kept_beside.value(src.path() + "/" + c.source), written);
            }
            if (QString(c.kept).size())
                QVERIFY2(read_file(dst.path() + "/" + c.kept) == "old", c.name);
            // Covers both kinds of damage: victim.txt changed, or a new file made through a
            // dangling link.
            QVERIFY2(snapshot(out.path()) == outside, c.name);
            // exists() is false for a dangling link, so a leftover link at the part file's name is
            // looked for separately.
            QVERIFY2(!QFileInfo::exists(written + ".lvxpart") && !QFileInfo(written + ".lvxpart").isSymLink(), c.name);
        }
    }
};

QTEST_GUILESS_MAIN(TestTransfer)
#include "test_nodefiles_transfer.moc"
