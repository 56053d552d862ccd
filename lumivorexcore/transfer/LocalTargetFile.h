#pragma once
// A file a transfer writes on this computer, below the target folder the
// user chose. Nothing is written through a link planted there: the folders
// below the chosen one are made and opened without following links, the
// part file ("<name>.lvxpart") is created exclusively, and the part is moved
// into place by name within its folder, replacing the entry that holds the
// name (a link itself, never what it points to) or taking a name only while
// it is still free.
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

namespace lumivorexcore {

class LocalTargetFile {
public:
    static const QString PART_SUFFIX;

    // Opens the part file of `target`, a path below `folder` (both cleaned,
    // `target` not equal to it). The chosen folder itself is made when
    // missing and may be reached through links; a folder below it that is a
    // link is refused. An old part file (or a link of that name) is removed
    // first. The part file is made with the permission bits `mode` (less
    // the umask), the folders it makes below `folder` with those of
    // `folder_modes` (see folder_mode_at: the target's own folder first).
    // Throws UserError naming the target.
    LocalTargetFile(const QString& folder, const QString& target, int mode = 0600,
                    const std::vector<int>& folder_modes = {});
    // Removes the part file unless it was moved into place.
    ~LocalTargetFile();
    LocalTargetFile(const LocalTargetFile&) = delete;
    LocalTargetFile& operator=(const LocalTargetFile&) = delete;

    // The open part file, for writing.
    QFile& part() { return _part; }

    // Closes the part file with the modification time `epoch` (seconds; NaN
    // keeps the time of the writing) and
    // moves it to `target`, a path in the same folder. With `only_if_free`
    // the move happens only while no entry of that name exists (false when
    // one does, the part is kept for another try); otherwise the entry of
    // that name is replaced. Throws UserError when the move fails otherwise.
    bool put_in_place(const QString& target, double epoch, bool only_if_free);

    // Whether an entry of any kind (a file, a folder, a link, dangling or
    // not) holds the path; a link is not followed.
    static bool name_taken(const QString& path);
    // Whether a folder (not a link to one) holds the path.
    static bool is_folder(const QString& path);

private:
    struct Dir;
    std::unique_ptr<Dir> _dir; // the folder holding the target
    QString _target;
    QString _part_name;
    QFile _part;
    bool _placed = false;
};

} // namespace lumivorexcore
