/*
 * Reads exported workflow files as text and shows them as web pages and JSON. For each accepted
 * request, answer() calls list_workflows(), which runs parse_workflow_file() over the files found,
 * and then picks a route from the path. Nothing is cached between requests, so a changed, added or
 * removed file shows up at the next one. The Python code is never run: task names and dependencies
 * are found by regular expressions that expect the layout of the generated files.
 */
#include "lumivorexcore/node/WorkflowSchedulerService.h"

#include "lumivorexcore/util/HttpAnswer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace lumivorexcore {

namespace {

// A file above this size is passed over as a whole, not read in part.
constexpr qint64 kMaxWorkflowFileBytes = 1024 * 1024;

// Needed wherever an id, a task name or a path goes into a page: a "<" or "&" in it would
// otherwise be read as markup.
QByteArray esc(const QString& s) { return s.toHtmlEscaped().toUtf8(); }

QByteArray json(int code, const QByteArray& reason, const QJsonObject& o)
{
    return http_answer(code, reason, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QByteArray not_found(const QString& dag_id)
{
    return json(404, "Not Found",
                QJsonObject{{"status", 404},
                            {"title", "DAG not found"},
                            {"detail", QStringLiteral("The DAG with dag_id: %1 was not found").arg(dag_id)}});
}

// A Python string literal of the generated files ('...' or "..."), unescaped.
QString py_literal(const QString& quote, const QString& body)
{
    QString out;
    for (int i = 0; i < body.size(); ++i) {
        if (body[i] == QLatin1Char('\\') && i + 1 < body.size())
            ++i;
        out += body[i];
    }
    Q_UNUSED(quote)
    return out;
}

const char* kStyle = "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
                     "td,th{border:1px solid #bbb;padding:4px 8px;text-align:left}";

QByteArray list_page(const QList<WorkflowInfo>& flows)
{
    QByteArray rows;
    for (const WorkflowInfo& w : flows) {
        // Percent-encoding keeps an id in one path segment: "a/b" becomes "a%2Fb", which answer()
        // decodes only after splitting the path. The link is relative and leads to the same page
        // from "/" and from "/home".
        const QByteArray id = QUrl::toPercentEncoding(w.dag_id);
        rows += "<tr><td><a href=\"dags/" + id + "/graph\">" + esc(w.dag_id) + "</a></td><td>" +
                QByteArray::number(w.task_ids.size()) + "</td><td>" + esc(w.file_path) + "</td></tr>";
    }
    if (flows.isEmpty())
        rows = "<tr><td colspan=\"3\">No workflows exported yet.</td></tr>";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Workflows</title><style>" +
           QByteArray(kStyle) + "</style></head><body><h2>Workflows</h2><table><tr><th>Workflow</th><th>Tasks</th>"
           "<th>File</th></tr>" + rows + "</table></body></html>";
}

// Tasks in columns by their longest path from a start task, dependencies as
// arrows from left to right.
QByteArray graph_page(const WorkflowInfo& w)
{
    QMap<QString, int> level;
    for (const QString& t : w.task_ids)
        level[t] = 0;
    // Each round pushes the end of a dependency at least one column past its start. With a to b, b
    // to c and a to c, c ends in column 2, not 1. A longest path over n tasks has at most n - 1
    // steps, so n rounds are enough in whatever order the edges come.
    for (int round = 0; round < w.task_ids.size(); ++round) // a cycle stops after n rounds
        for (const auto& e : w.edges)
            if (level.value(e.second) < level.value(e.first) + 1)
                level[e.second] = level.value(e.first) + 1;
    QMap<int, int> rows_in_level;
    QMap<QString, QPair<int, int>> at; // x, y of each box
    const int box_w = 180, box_h = 36, gap_x = 80, gap_y = 24;
    int width = 0, height = 0;
    for (const QString& t : w.task_ids) {
        // Rows are handed out per column in the order of the task list; the increment reserves the
        // row for this task.
        const int col = level.value(t), row = rows_in_level[col]++;
        // Column 1, row 2 gives x = 20 + 1 * 260 = 280 and y = 20 + 2 * 60 = 140. The drawing must
        // then be at least 280 + 180 + 20 = 480 wide and 140 + 36 + 20 = 196 high.
        at[t] = {20 + col * (box_w + gap_x), 20 + row * (box_h + gap_y)};
        width = std::max(width, at[t].first + box_w + 20);
        height = std::max(height, at[t].second + box_h + 20);
    }
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + QByteArray::number(width) +
                     "\" height=\"" + QByteArray::number(height) +
                     "\"><defs><marker id=\"a\" markerWidth=\"10\" markerHeight=\"8\" refX=\"10\" refY=\"4\" "
                     "orient=\"auto\"><path d=\"M0,0 L10,4 L0,8 z\" fill=\"#555\"/></marker></defs>";
    for (const auto& e : w.edges) {
        // operator[] on the map would add a missing task at 0, 0, so an edge with an end that has
        // no box is left out instead.
        if (!at.contains(e.first) || !at.contains(e.second))
            continue;
        // An arrow runs from the middle of the right side of one box to the middle of the left
        // side of the next. The marker's refX of 10 puts its tip exactly on the end of the line.
        const auto a = at[e.first], b = at[e.second];
        svg += "<line class=\"edge\" x1=\"" + QByteArray::number(a.first + box_w) + "\" y1=\"" +
               QByteArray::number(a.second + box_h / 2) + "\" x2=\"" + QByteArray::number(b.first) + "\" y2=\"" +
               QByteArray::number(b.second + box_h / 2) + "\" stroke=\"#555\" marker-end=\"url(#a)\"/>";
    }
    // Boxes are written after the lines because SVG paints in document order; a line that crosses
    // a column then passes behind its boxes.
    for (const QString& t : w.task_ids) {
        const auto p = at[t];
        svg += "<g class=\"task\"><rect x=\"" + QByteArray::number(p.first) + "\" y=\"" + QByteArray::number(p.second) +
               "\" width=\"" + QByteArray::number(box_w) + "\" height=\"" + QByteArray::number(box_h) +
               "\" rx=\"6\" fill=\"#e8f1fb\" stroke=\"#3b7dd8\"/><text x=\"" + QByteArray::number(p.first + 10) +
               "\" y=\"" + QByteArray::number(p.second + 23) + "\" font-family=\"sans-serif\" font-size=\"13\">" +
               esc(t) + "</text></g>";
    }
    svg += "</svg>";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + esc(w.dag_id) + " - graph</title><style>" +
           QByteArray(kStyle) + "</style></head><body><p><a href=\"../../\">Workflows</a></p><h2>Workflow " +
           esc(w.dag_id) + "</h2><p>" + QByteArray::number(w.task_ids.size()) + " task(s), " +
           QByteArray::number(w.edges.size()) + " dependenc" + (w.edges.size() == 1 ? "y" : "ies") + "</p>" + svg +
           "<p>File: " + esc(w.file_path) + "</p></body></html>";
}

} // namespace

// Stores the root only; the folder is not looked at until a request comes in.
WorkflowSchedulerService::WorkflowSchedulerService(const QString& node_root, QObject* parent)
    : LoopbackHttpService(parent), _root(node_root)
{
}

// Returns nothing when the file cannot be opened, is too large or has no DAG(dag_id=...) call. A
// file with such a call but no tasks still counts as a workflow.
std::optional<WorkflowInfo> WorkflowSchedulerService::parse_workflow_file(const QString& file_path)
{
    QFile f(file_path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxWorkflowFileBytes)
        return std::nullopt;
    const QString text = QString::fromUtf8(f.readAll());
    // Group 1 is the opening quote and group 2 the text up to the same quote. An escaped pair is
    // taken as one unit, so \' does not end a literal in single quotes.
    static const QRegularExpression dag_re(QStringLiteral("DAG\\(\\s*dag_id\\s*=\\s*(['\"])((?:\\\\.|(?!\\1).)*)\\1"));
    const QRegularExpressionMatch dm = dag_re.match(text);
    if (!dm.hasMatch())
        return std::nullopt;
    WorkflowInfo w;
    w.dag_id = py_literal(dm.captured(1), dm.captured(2));
    w.file_path = file_path;
    // Matches an assignment such as load = PythonOperator(task_id='load_1', and captures the
    // variable, the quote and the id. MultilineOption lets ^ match at every line start, not just
    // at the start of the file.
    static const QRegularExpression task_re(
        QStringLiteral("^\\s*(\\w+)\\s*=\\s*\\w+Operator\\(\\s*task_id\\s*=\\s*(['\"])((?:\\\\.|(?!\\2).)*)\\2"),
        QRegularExpression::MultilineOption);
    // Dependency lines name the Python variables, not the task ids, so this map must be complete
    // before those lines are read.
    QMap<QString, QString> task_of_var;
    for (auto it = task_re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString id = py_literal(m.captured(2), m.captured(3));
        task_of_var[m.captured(1)] = id;
        w.task_ids << id;
    }
    // Dependencies: "a >> b >> [c, d]" lines; every task of a group leads to
    // every task of the next group.
    static const QRegularExpression token_re(QStringLiteral("\\s*(>>|\\[|\\]|,|\\w+)"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String(">>")) || line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        // Starts with one empty group because names are added to groups.last(); each ">>" then
        // opens the next. The line "a >> [b, c]" gives the groups {a} and {b, c}, hence the edges
        // a to b and a to c.
        QList<QStringList> groups{{}};
        bool in_list = false;
        bool ok = true;
        for (auto it = token_re.globalMatch(line); it.hasNext() && ok;) {
            const QString tok = it.next().captured(1);
            if (tok == QLatin1String(">>")) {
                groups.append(QStringList());
            } else if (tok == QLatin1String("[")) {
                in_list = true;
            } else if (tok == QLatin1String("]")) {
                in_list = false;
            } else if (tok != QLatin1String(",")) {
                // One word that is no known task variable drops the whole line, so other code that
                // happens to contain ">>" adds no edges.
                if (!task_of_var.contains(tok))
                    ok = false;
                else
                    groups.last() << task_of_var[tok];
            }
        }
        // A list still open at the end of the line also drops it, as each line is read on its own.
        if (!ok || in_list)
            continue;
        for (int g = 0; g + 1 < groups.size(); ++g)
            for (const QString& a : groups[g])
                for (const QString& b : groups[g + 1])
                    if (!w.edges.contains({a, b}))
                        w.edges.append({a, b});
    }
    return w;
}

QList<WorkflowInfo> WorkflowSchedulerService::list_workflows(const QString& node_root)
{
    QList<WorkflowInfo> out;
    const QDir dir(QDir(node_root).filePath(QStringLiteral("generated_code")));
    for (const QString& export_dir : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir d(dir.filePath(export_dir));
        for (const QString& file : d.entryList({QStringLiteral("*_dag.py")}, QDir::Files, QDir::Name))
            if (auto w = parse_workflow_file(d.filePath(file)))
                out << *w;
    }
    // Workflows with equal ids keep the order of their folder and file names, which decides the
    // one that a lookup by id finds.
    std::stable_sort(out.begin(), out.end(), [](const WorkflowInfo& a, const WorkflowInfo& b) { return a.dag_id < b.dag_id; });
    return out;
}

QByteArray WorkflowSchedulerService::answer(const QByteArray& method, const QByteArray& target) const
{
    if (method != "GET" && method != "HEAD")
        return http_answer(405, "Method Not Allowed", "text/plain", "Only GET\n");
    // The query is cut off and empty segments are skipped, so "/dags/x/graph/?a=1" takes the same
    // route as "/dags/x/graph". Splitting comes before decoding, so an encoded slash stays inside
    // its segment.
    const QByteArray raw_path = target.split('?').first();
    QStringList parts;
    for (const QByteArray& seg : raw_path.split('/'))
        if (!seg.isEmpty())
            parts << QUrl::fromPercentEncoding(seg);
    const QList<WorkflowInfo> flows = list_workflows(_root);
    // The pointer returned points into `flows` and is valid until this call ends; null means that
    // no workflow has the id.
    auto find = [&flows](const QString& id) -> const WorkflowInfo* {
        for (const WorkflowInfo& w : flows)
            if (w.dag_id == id)
                return &w;
        return nullptr;
    };
    auto dag_json = [](const WorkflowInfo& w) {
        // is_active and is_paused are fixed values, not read from the workflow file.
        return QJsonObject{{"dag_id", w.dag_id}, {"fileloc", w.file_path}, {"is_active", true}, {"is_paused", false}};
    };
    if (parts.isEmpty() || (parts.size() == 1 && parts[0] == QLatin1String("home")))
        return http_answer(200, "OK", "text/html; charset=utf-8", list_page(flows));
    if (parts.size() == 3 && parts[0] == QLatin1String("dags") && parts[2] == QLatin1String("graph")) {
        const WorkflowInfo* w = find(parts[1]);
        if (!w)
            return http_answer(404, "Not Found", "text/html; charset=utf-8",
                               "<!DOCTYPE html><html><body><p>No workflow " + esc(parts[1]) +
                                   ".</p><p><a href=\"../../\">Workflows</a></p></body></html>");
        return http_answer(200, "OK", "text/html; charset=utf-8", graph_page(*w));
    }
    if (parts.size() >= 3 && parts[0] == QLatin1String("api") && parts[1] == QLatin1String("v1") &&
        parts[2] == QLatin1String("dags")) {
        if (parts.size() == 3) {
            QJsonArray dags;
            for (const WorkflowInfo& w : flows)
                dags.append(dag_json(w));
            return json(200, "OK", QJsonObject{{"dags", dags}, {"total_entries", dags.size()}});
        }
        // The case of three segments has returned above, so parts[3] exists here.
        const WorkflowInfo* w = find(parts[3]);
        if (!w)
            return not_found(parts[3]);
        if (parts.size() == 4)
            return json(200, "OK", dag_json(*w));
        if (parts.size() == 5 && parts[4] == QLatin1String("tasks")) {
            QJsonArray tasks;
            // Each task lists its direct successors only; a task without any gets an empty array.
            for (const QString& t : w->task_ids) {
                QJsonArray down;
                for (const auto& e : w->edges)
                    if (e.first == t)
                        down.append(e.second);
                tasks.append(QJsonObject{{"task_id", t}, {"downstream_task_ids", down}});
            }
            return json(200, "OK", QJsonObject{{"tasks", tasks}, {"total_entries", tasks.size()}});
        }
    }
    // Reached by every path that matched no route, including unknown paths below a workflow that
    // exists.
    return http_answer(404, "Not Found", "text/plain", "Not found\n");
}

} // namespace lumivorexcore
