#include "lumivorex/shared/NodeNotebook.h"

#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QDir>
#include <QUrl>

using namespace lumivorexcore;

QString NodeNotebook::server_path(QString node_path, const CloudNodePtr& node)
{
    // The leading home alone: a folder inside it spelled like the home
    // ("/home/ubuntu/x/home/ubuntu/y.py") is part of the file's own path, and
    // dropping it as well would open another file.
    const QString node_home = CoreDef::NODE_HOME_PATH() + QLatin1Char('/');
    if (node_path.startsWith(node_home))
        node_path = node_path.mid(node_home.size());
    if (node && dynamic_cast<LocalTestCloudNode*>(node.get())) {
        const QString home = QDir::homePath();
        const int at = node_path.indexOf(home);
        if (at >= 0)
            node_path.remove(at, home.size());
        if (OSHelper::is_windows())
            node_path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    return node_path;
}

QString NodeNotebook::url(const QString& node_path, const CloudNodePtr& node, bool simple_mode)
{
    return AppDef::NODE_SERVICE_TUNNEL_URL + (simple_mode ? QStringLiteral("/doc/tree/") : QStringLiteral("/lab/tree/")) +
           QString::fromLatin1(QUrl::toPercentEncoding(server_path(node_path, node), "/"));
}
