#pragma once
// The permission bits of the folders a copy makes: as cp -r, those of the
// source's folders they stand for, less the umask.
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace lumivorexcore {

// The permission bits a copy gives a folder it makes `depth` levels above
// the file (0: the file's own folder), from the bits of the source's folders
// they stand for, in the same order: theirs where told (the umask still
// applies), owner only where -1. A folder past them stands for none of the
// source's (the chosen target folder, its parents): made as mkdir -p does.
inline int folder_mode_at(const std::vector<int>& source_modes, std::size_t depth)
{
    if (depth >= source_modes.size())
        return 0777;
    return source_modes[depth] >= 0 ? (source_modes[depth] & 0777) : 0700;
}

// The permission bits of the source's folders that the folders of the copy
// `target` below `chosen` stand for, the target's own folder first (for
// folder_mode_at): the source's folder as many levels above `source`, while
// the names match (blanks written "_"), told by `mode_of`; -1 (owner only)
// past a name that does not match, and everywhere without `mode_of` (a
// bucket tells none).
std::vector<int> source_folder_modes(const QString& source, const QString& target, const QString& chosen,
                                     const std::function<int(const QString&)>& mode_of);

} // namespace lumivorexcore
