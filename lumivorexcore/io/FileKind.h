#pragma once
// What a path names, for readers that must open only regular files: opening
// a named pipe blocks until something writes to it, and a device may never
// end.
#include <QString>

namespace lumivorexcore {

// "a named pipe", "a device", "a socket" or "a folder" for a path naming one
// of these (links followed); empty for a regular file or a missing path.
QString special_file_kind(const QString& path);

} // namespace lumivorexcore
