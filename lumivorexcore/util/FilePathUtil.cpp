#include "lumivorexcore/util/FilePathUtil.h"

namespace lumivorexcore {

QString FilePathUtil::get_extension(const QString& path)
{
    const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    // Leading dots only: no extension.
    int first = 0;
    while (first < name.size() && name[first] == QLatin1Char('.'))
        ++first;
    if (dot < first)
        return {};
    return name.mid(dot);
}

} // namespace lumivorexcore
