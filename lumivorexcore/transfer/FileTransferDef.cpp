/*
 * Works out what a file transfer is and where its files land. The constructor classifies the
 * connection at each end, and from the two sides derives the transfer type and the texts that
 * describe source and target. The path functions are static and separate from that:
 * generate_path_for_target() builds a target path from a source path, and
 * checked_path_for_target() calls it and throws a UserError when the outcome is not strictly
 * inside the target folder.
 */
#include "lumivorexcore/transfer/FileTransferDef.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>

namespace lumivorexcore {

namespace {

// The first three values index the table in type_of(), so their order has to match its rows and
// columns. OTHER stays last, outside the table.
enum class Side { LOCAL, NODE, CLOUD, OTHER };

// A null configuration and any connection type not listed here both give OTHER.
Side side_of(const ConnConfPtr& conf)
{
    if (!conf)
        return Side::OTHER;
    switch (conf->conn_type()) {
    case LVXConn::LOCAL_FILE:
        return Side::LOCAL;
    case LVXConn::NODE_FILE:
        return Side::NODE;
    case LVXConn::S3:
        return Side::CLOUD;
    default:
        return Side::OTHER;
    }
}

FileTransferType type_of(Side from, Side to)
{
    static const FileTransferType table[3][3] = {
        {FileTransferType::LOCAL_TO_LOCAL, FileTransferType::LOCAL_TO_NODE, FileTransferType::LOCAL_TO_CLOUD},
        {FileTransferType::NODE_TO_LOCAL, FileTransferType::NODE_TO_NODE, FileTransferType::NODE_TO_CLOUD},
        {FileTransferType::CLOUD_TO_LOCAL, FileTransferType::CLOUD_TO_NODE, FileTransferType::CLOUD_TO_CLOUD},
    };
    // Has to come before the lookup, since OTHER is 3 and the table ends at index 2.
    if (from == Side::OTHER || to == Side::OTHER)
        return FileTransferType::UNKNOWN;
    // The row is the source and the column the target: NODE (1) to CLOUD (2) reads table[1][2],
    // NODE_TO_CLOUD.
    return table[static_cast<int>(from)][static_cast<int>(to)];
}

// The local test node keeps node paths under the node home in its own home
// folder: the text names where the files really are.
QString local_node_path(const QString& path)
{
    const QString home = CoreDef::NODE_HOME_PATH();
    // Comparing with the slash added keeps out siblings that share the prefix. For a home of /h,
    // /h/a is moved under the notebook root, while /hx/a is returned unchanged.
    if (path != home && !path.startsWith(home + QLatin1Char('/')))
        return path;
    return QDir::cleanPath(LocalTestCloudNode::notebook_root()) + path.mid(home.size());
}

// The paths come by value, so rewriting them for the local node changes the displayed text and not
// the transfer's own path list.
QString place_text(const ConnConfPtr& conf, const CloudNodePtr& node, QStringList paths)
{
    switch (side_of(conf)) {
    case Side::LOCAL:
        return QStringLiteral("Local: %1").arg(paths.join(QStringLiteral(", ")));
    case Side::NODE:
        if (node && node->is_local())
            for (QString& p : paths)
                p = local_node_path(p);
        // Both values go into one arg() call, so a "%2" within the node's name is not taken for a
        // placeholder.
        return node ? QStringLiteral("Cloud node %1: %2").arg(node->name, paths.join(QStringLiteral(", ")))
                    : QStringLiteral("Cloud node: %1").arg(paths.join(QStringLiteral(", ")));
    case Side::CLOUD:
        return QStringLiteral("S3: %1").arg(paths.join(QStringLiteral(", ")));
    case Side::OTHER:
        break;
    }
    return paths.join(QStringLiteral(", "));
}

} // namespace

QString file_transfer_type_name(FileTransferType type)
{
    switch (type) {
    case FileTransferType::LOCAL_TO_LOCAL: return QStringLiteral("LOCAL_TO_LOCAL");
    case FileTransferType::LOCAL_TO_NODE: return QStringLiteral("LOCAL_TO_NODE");
    case FileTransferType::LOCAL_TO_CLOUD: return QStringLiteral("LOCAL_TO_CLOUD");
    case FileTransferType::NODE_TO_LOCAL: return QStringLiteral("NODE_TO_LOCAL");
    case FileTransferType::NODE_TO_NODE: return QStringLiteral("NODE_TO_NODE");
    case FileTransferType::NODE_TO_CLOUD: return QStringLiteral("NODE_TO_CLOUD");
    case FileTransferType::CLOUD_TO_LOCAL: return QStringLiteral("CLOUD_TO_LOCAL");
    case FileTransferType::CLOUD_TO_NODE: return QStringLiteral("CLOUD_TO_NODE");
    case FileTransferType::CLOUD_TO_CLOUD: return QStringLiteral("CLOUD_TO_CLOUD");
    case FileTransferType::UNKNOWN: break;
    }
    return QStringLiteral("UNKNOWN");
}

// Members are initialized in the order the class declares them, whatever the order here. The type
// and the two texts read other members, so those have to be declared before them; the arguments in
// a have been moved from by then.
FileTransferDef::FileTransferDef(Args a)
    : source_conn_conf(std::move(a.source_conn_conf)),
      source_node(std::move(a.source_node)),
      target_conn_conf(std::move(a.target_conn_conf)),
      target_node(std::move(a.target_node)),
      source_path_list(std::move(a.source_path_list)),
      target_dir_path(std::move(a.target_dir_path)),
      source_path_to_cut(std::move(a.source_path_to_cut)),
      skip_unmodified_files(a.skip_unmodified_files),
      auto_start_transfer(a.auto_start_transfer),
      close_tab_after_upload(a.close_tab_after_upload),
      open_new_sheet_view_after_upload(a.open_new_sheet_view_after_upload),
      file_transfer_type(type_of(side_of(source_conn_conf), side_of(target_conn_conf))),
      source_text(place_text(source_conn_conf, source_node, source_path_list)),
      target_text(place_text(target_conn_conf, target_node, QStringList{target_dir_path}))
{
}

QString FileTransferDef::generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                                  const std::optional<QString>& source_path_to_cut)
{
    QString rest = source_path;
    if (source_path_to_cut && !source_path_to_cut->isEmpty()) {
        // Removes the first occurrence only: /a/b/c.csv with /a to cut leaves /b/c.csv. If the
        // text is not found, the whole source path is kept.
        const int at = rest.indexOf(*source_path_to_cut);
        if (at >= 0)
            rest.remove(at, source_path_to_cut->size());
    }
    // Drive colons and backslashes become folder separators. C:\data\x.csv turns into
    // C//data/x.csv, and for the target /t the steps below make it /t/C/data/x.csv.
    rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    rest.replace(QLatin1Char(':'), QLatin1Char('/'));
    // A rest without a leading "/" (a top-level key, a cut that ends with
    // "/") still goes inside the folder, not beside it.
    const bool separate = !rest.isEmpty() && !rest.startsWith(QLatin1Char('/'))
                          && !target_dir_path.isEmpty() && !target_dir_path.endsWith(QLatin1Char('/'));
    QString path = target_dir_path + (separate ? QStringLiteral("/") : QString()) + rest;
    path.replace(QStringLiteral("//"), QStringLiteral("/"));
    // Applies to the whole path, the target folder's part included, which is why target_folder()
    // does the same.
    path.replace(QLatin1Char(' '), QLatin1Char('_'));
    return path;
}

QString FileTransferDef::target_folder(const QString& target_dir_path)
{
    // The temporary QString is needed because replace() works in place. Without the replacement,
    // the folder "/my data" would not match a generated path such as /my_data/x.csv.
    return QDir::cleanPath(QString(target_dir_path).replace(QLatin1Char(' '), QLatin1Char('_')));
}

QString FileTransferDef::checked_path_for_target(const QString& target_dir_path, const QString& source_path,
                                                 const std::optional<QString>& source_path_to_cut)
{
    const QString path = generate_path_for_target(target_dir_path, source_path, source_path_to_cut);
    // Looks at whole path segments, so "a..b" passes and "a/../b" does not. It tests the generated
    // path, where "..\" has already become "../", and comes before cleanPath(), which would
    // resolve the dots away.
    if (path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        throw UserError(QStringLiteral("The target path %1 of %2 is refused: it holds \"..\".").arg(path, source_path));
    // The path below the folder: a source that names the folder itself
    // lands nowhere inside.
    QString folder = target_folder(target_dir_path);
    // The closing slash keeps /data2/x from passing as inside /data.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QString cleaned = QDir::cleanPath(path);
    // An empty rest in /data cleans to "/data", which lacks the slash and fails the first test.
    // The size test is for the root folder, where both texts are "/".
    if (!cleaned.startsWith(folder) || cleaned.size() == folder.size())
        throw UserError(QStringLiteral("The target path %1 of %2 is refused: it does not lie inside the folder %3.")
                            .arg(path, source_path, target_dir_path));
    // The cleaned form serves the check only; callers get the path as generated.
    return path;
}

} // namespace lumivorexcore
