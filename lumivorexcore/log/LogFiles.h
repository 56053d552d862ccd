#pragma once
// Logs are their owner's only: files 0600 in folders 0700.
#include <QString>

namespace lumivorexcore::log_files {

// Creates the file at `path` when missing with mode 0600, and narrows an
// existing one to 0600. False when it cannot.
bool make_owner_only_file(const QString& path);
// Makes the folder at `path` (and its parents) and narrows it to 0700.
// False when it cannot.
bool make_owner_only_folder(const QString& path);

} // namespace lumivorexcore::log_files
