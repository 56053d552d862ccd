#include "lumivorexcore/dataprep/UdfStore.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <mutex>

namespace lumivorexcore {

namespace {

const QString kSuffix = QStringLiteral(".py");

std::mutex& store_mutex()
{
    static std::mutex m;
    return m;
}

QString file_of(const QString& name) { return QDir(UdfStore::folder()).filePath(name.toLower() + kSuffix); }

} // namespace

QString UdfStore::folder() { return QDir(CoreDef::engine_dir()).filePath(QStringLiteral("udf")); }

bool UdfStore::is_valid_name(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("\\A[Uu][Dd][Ff]_[A-Za-z0-9_]{1,96}\\z"));
    return re.match(name).hasMatch();
}

QString UdfStore::get_code(const QString& name)
{
    if (!is_valid_name(name))
        return {};
    std::lock_guard<std::mutex> g(store_mutex());
    QFile f(file_of(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void UdfStore::save(const QString& name, const QString& code)
{
    if (!is_valid_name(name))
        throw UserError(QStringLiteral("'%1' is not a valid UDF name: it must start with udf_ followed by letters, "
                                       "digits or _")
                            .arg(name));
    std::lock_guard<std::mutex> g(store_mutex());
    if (!QDir().mkpath(folder()))
        throw UserError(QStringLiteral("Cannot create the UDF folder %1").arg(folder()));
    QSaveFile f(file_of(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(code.toUtf8()) < 0 || !f.commit())
        throw UserError(QStringLiteral("Cannot save the UDF %1: %2").arg(name.toLower(), f.errorString()));
}

bool UdfStore::remove(const QString& name)
{
    if (!is_valid_name(name))
        return false;
    std::lock_guard<std::mutex> g(store_mutex());
    return QFile::remove(file_of(name));
}

QStringList UdfStore::names()
{
    std::lock_guard<std::mutex> g(store_mutex());
    QStringList out;
    const QStringList files = QDir(folder()).entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name);
    for (const QString& f : files) {
        const QString name = f.left(f.size() - kSuffix.size());
        if (is_valid_name(name) && name == name.toLower())
            out << name;
    }
    return out;
}

} // namespace lumivorexcore
