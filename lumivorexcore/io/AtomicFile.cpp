/*
 * Streams the source block by block into a QSaveFile and lets only the final commit touch the
 * target, so each error throws before that.
 */
#include "lumivorexcore/io/AtomicFile.h"

#include "lumivorexcore/result/Err.h"

#include <QFile>
#include <QSaveFile>

namespace lumivorexcore {

void AtomicFile::copy_into(const QString& source, const QString& target, bool private_file)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Cannot read the temporary file %1: %2").arg(source, in.errorString()));
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        throw UserError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    // Narrowed before the first write, since the content would otherwise sit in the temporary file
    // under a wider mode.
    if (private_file)
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (;;) {
        const QByteArray buf = in.read(1 << 20);
        if (buf.isEmpty())
            break;
        if (out.write(buf) != buf.size()) {
            // Taken before cancelWriting, which sets an error text of its own.
            const QString why = out.errorString();
            out.cancelWriting();
            throw UserError(QStringLiteral("Cannot write %1: %2").arg(target, why));
        }
    }
    // An empty block also ends the loop when a read fails; without this check a truncated copy
    // would be committed.
    if (in.error() != QFileDevice::NoError) {
        out.cancelWriting();
        throw UserError(QStringLiteral("Cannot read the temporary file %1: %2").arg(source, in.errorString()));
    }
    if (!out.commit())
        throw UserError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
}

} // namespace lumivorexcore
