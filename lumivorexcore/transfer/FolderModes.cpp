#include "lumivorexcore/transfer/FolderModes.h"

#include <QDir>

namespace lumivorexcore {

std::vector<int> source_folder_modes(const QString& source, const QString& target, const QString& chosen,
                                     const std::function<int(const QString&)>& mode_of)
{
    std::vector<int> modes;
    QString to = QDir::cleanPath(target);
    QString from = QDir::cleanPath(source);
    const QString below = QDir::cleanPath(chosen);
    auto up = [](QString& path) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        path = slash > 0 ? path.left(slash) : QString();
    };
    bool matching = bool(mode_of);
    for (;;) {
        up(to);
        up(from);
        if (to.size() <= below.size())
            break;
        const QString to_name = to.mid(to.lastIndexOf(QLatin1Char('/')) + 1);
        const QString from_name = from.mid(from.lastIndexOf(QLatin1Char('/')) + 1);
        matching = matching && !from.isEmpty()
                   && to_name == QString(from_name).replace(QLatin1Char(' '), QLatin1Char('_'));
        modes.push_back(matching ? mode_of(from) : -1);
    }
    return modes;
}

} // namespace lumivorexcore
