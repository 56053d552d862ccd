#pragma once
// Replacing a file only once its new content is complete.
#include <QString>

namespace lumivorexcore {

class AtomicFile {
public:
    // Copies the finished file `source` to `target` through a temporary file
    // in the target's folder that is renamed over the target at the end, so a
    // failure (a folder that cannot be written, a full disk) leaves an
    // existing target as it was. With `private_file` the target gets mode
    // 0600; otherwise a new file gets the default mode and an existing one
    // keeps its own. Throws UserError naming the target on failure.
    static void copy_into(const QString& source, const QString& target, bool private_file);
};

} // namespace lumivorexcore
