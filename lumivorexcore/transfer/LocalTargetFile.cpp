#include "lumivorexcore/transfer/LocalTargetFile.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FolderModes.h"

#include <QDir>
#include <QStringList>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

const QString LocalTargetFile::PART_SUFFIX = QStringLiteral(".lvxpart");

struct LocalTargetFile::Dir {
    int fd = -1;
    ~Dir()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

QString errno_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

QString parent_of(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }

QString name_of(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

} // namespace

LocalTargetFile::LocalTargetFile(const QString& folder, const QString& target, int mode,
                                 const std::vector<int>& folder_modes)
    : _dir(std::make_unique<Dir>()), _target(target)
{
    const auto fail = [&target](const QString& why) {
        throw UserError(QStringLiteral("Cannot write '%1': %2").arg(target, why));
    };
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QStringList parts = target.startsWith(base) ? target.mid(base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)
                                                : QStringList();
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")))
        fail(QStringLiteral("it does not lie inside the folder '%1'.").arg(folder));
    const QString name = parts.takeLast();

    if (!QDir().mkpath(folder))
        throw UserError(QStringLiteral("Cannot create the folder '%1'.").arg(folder));
    _dir->fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_dir->fd < 0)
        fail(QStringLiteral("cannot open the folder '%1': %2").arg(folder, errno_text(errno)));
    QString walked = base.left(base.size() - 1);
    for (int i = 0; i < parts.size(); ++i) {
        const QString& p = parts[i];
        walked += QLatin1Char('/') + p;
        const QByteArray n = QFile::encodeName(p);
        const mode_t folder_mode = mode_t(folder_mode_at(folder_modes, std::size_t(parts.size() - 1 - i)));
        if (::mkdirat(_dir->fd, n.constData(), folder_mode) != 0 && errno != EEXIST)
            throw UserError(QStringLiteral("Cannot create the folder '%1': %2").arg(walked, errno_text(errno)));
        const int next = ::openat(_dir->fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            if (e == ELOOP || e == ENOTDIR)
                fail(QStringLiteral("'%1' is a link or not a folder; files are written only inside the target "
                                    "folder.")
                         .arg(walked));
            fail(QStringLiteral("cannot open the folder '%1': %2").arg(walked, errno_text(e)));
        }
        ::close(_dir->fd);
        _dir->fd = next;
    }

    _part_name = name + PART_SUFFIX;
    const QByteArray part = QFile::encodeName(_part_name);
    int fd = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd = ::openat(_dir->fd, part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode_t(mode & 0777));
        if (fd >= 0 || errno != EEXIST || attempt > 0)
            break;
        // An earlier transfer's part file, or a link of that name: the entry
        // itself goes, never what a link points to.
        ::unlinkat(_dir->fd, part.constData(), 0);
    }
    if (fd < 0)
        fail(errno_text(errno));
    if (!_part.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlinkat(_dir->fd, part.constData(), 0);
        fail(_part.errorString());
    }
}

LocalTargetFile::~LocalTargetFile()
{
    if (_placed)
        return;
    _part.close();
    ::unlinkat(_dir->fd, QFile::encodeName(_part_name).constData(), 0);
}

bool LocalTargetFile::put_in_place(const QString& target, double epoch, bool only_if_free)
{
    const auto fail = [&target](const QString& why) {
        throw UserError(QStringLiteral("Cannot move '%1' into place: %2").arg(target, why));
    };
    if (parent_of(target) != parent_of(_target))
        fail(QStringLiteral("it is not in the folder of '%1'.").arg(_target));
    if (_part.isOpen()) {
        if (!_part.flush())
            fail(_part.errorString());
        if (std::isfinite(epoch)) {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = static_cast<time_t>(std::floor(epoch));
            times[1].tv_nsec = static_cast<long>((epoch - std::floor(epoch)) * 1e9);
            ::futimens(_part.handle(), times);
        }
        _part.close();
    }
    const QByteArray from = QFile::encodeName(_part_name);
    const QByteArray to = QFile::encodeName(name_of(target));
    int r = 0;
    if (only_if_free) {
        r = ::renameat2(_dir->fd, from.constData(), _dir->fd, to.constData(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
            // A file system without that kind of rename: a hard link by name
            // fails just the same when the name is taken.
            r = ::linkat(_dir->fd, from.constData(), _dir->fd, to.constData(), 0);
            if (r == 0)
                ::unlinkat(_dir->fd, from.constData(), 0);
        }
        if (r != 0 && errno == EEXIST)
            return false;
    } else {
        // Replaces the entry of that name; a link is replaced, not followed.
        r = ::renameat(_dir->fd, from.constData(), _dir->fd, to.constData());
    }
    if (r != 0) {
        const int e = errno;
        if (e == EISDIR || e == ENOTEMPTY || e == EEXIST)
            fail(QStringLiteral("a folder of that name exists."));
        fail(errno_text(e));
    }
    _placed = true;
    return true;
}

bool LocalTargetFile::name_taken(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool LocalTargetFile::is_folder(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace lumivorexcore
