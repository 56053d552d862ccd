/*
 * Fronts the shared file reader and the file system for previews and folder creation. Neither
 * method keeps state, and both turn a failure into a thrown UserError, so a normal return means
 * success.
 */
#include "lumivorexcore/io/LocalFile.h"

#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFileInfo>

namespace lumivorexcore {

FileReadStats LocalFile::get_file_read_stats(const QString& path) const
{
    ReadSpec spec;
    spec.method = SamplingMethod::TOP;
    spec.sample_size = PREVIEW_ROWS;
    spec.exact_total_rows = false;
    const ReadResult r = FileReader::read(path, spec);
    if (!r.op_result.success)
        throw UserError(r.op_result.msg);
    FileReadStats stats;
    stats.preview_df = r.df;
    stats.file_size = r.total_size_in_bytes;
    stats.estimated_rows = r.total_rows;
    return stats;
}

void LocalFile::create_folder(const QString& path) const
{
    // Checked first so that a file in the way gets its own message. A folder already there passes:
    // mkpath returns true for it.
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        throw UserError(QStringLiteral("Cannot create the folder '%1': a file of that name exists.")
                            .arg(QDir::toNativeSeparators(path)));
    if (!QDir().mkpath(path))
        throw UserError(QStringLiteral("Cannot create the folder '%1'.").arg(QDir::toNativeSeparators(path)));
}

} // namespace lumivorexcore
