#pragma once
// The node's workflow scheduler pages: a small HTTP service on the node's
// loopback over the workflow files that code export writes
// (<node home>/generated_code/<export>/<export>_dag.py). Reached from the
// workbench through the node's tunnel.
//
//   /                        the list of workflows, each linked to its graph
//   /dags/<id>/graph         one workflow's task graph
//   /api/v1/dags             {"dags": [...], "total_entries": n}
//   /api/v1/dags/<id>        {"dag_id", "fileloc", "is_active", "is_paused"}; 404 when unknown
//   /api/v1/dags/<id>/tasks  {"tasks": [{"task_id", "downstream_task_ids"}]}
#include "lumivorexcore/util/LoopbackHttpService.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumivorexcore {

struct WorkflowInfo {
    QString dag_id;
    QString file_path;
    QStringList task_ids;                  // in the file's order
    QList<QPair<QString, QString>> edges; // upstream, downstream task id
};

class WorkflowSchedulerService : public LoopbackHttpService {
    Q_OBJECT
public:
    explicit WorkflowSchedulerService(const QString& node_root, QObject* parent = nullptr);

    // The workflow files below the node root, by workflow id.
    static QList<WorkflowInfo> list_workflows(const QString& node_root);
    // A workflow file's id, tasks and dependencies; none when the file holds
    // no workflow.
    static std::optional<WorkflowInfo> parse_workflow_file(const QString& file_path);
    // The answer to one request (method, path with query).
    QByteArray answer(const QByteArray& method, const QByteArray& target) const override;

private:
    const QString _root;
};

} // namespace lumivorexcore
