/*
 * Answers HTTP requests with a small browser page and with the registry's content as JSON. The
 * page is one constant text whose script fetches api/registry once on loading, keeps the result
 * and draws each view from it in the browser, so moving between views sends no request and new
 * records appear after a reload. answer() opens the registry afresh for each data request and
 * holds no state besides the folder.
 */
#include "lumivorexcore/model/ModelRegistryService.h"

#include "lumivorexcore/model/ModelRegistry.h"
#include "lumivorexcore/util/HttpAnswer.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

namespace lumivorexcore {

namespace {


// The view is chosen from the part of the address after #. The run pattern has to be tested before
// the experiment pattern, since #/experiments/1/runs/x matches both, and the plain list comes
// after them. table() escapes its headings but inserts cells as HTML, which lets rows hold links;
// plain text in a cell has to go through esc() first. The field names are those written by
// run_to_json() and version_to_json(). Missing lists count as empty, so a registry without a file
// still gives a page.
const char* kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Model registry</title>
<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:4px 8px;text-align:left}
nav a{margin-right:1em}</style></head>
<body><nav><a href="#/models">Registered models</a><a href="#/experiments">Experiments</a></nav><div id="view">Loading..</div>
<script>
function esc(s){return String(s==null?"":s).replace(/[&<>"]/g,c=>({"&":"&amp;","<":"&lt;",">":"&gt;","\"":"&quot;"}[c]));}
function when(ms){return ms?new Date(ms).toLocaleString():"";}
function table(head,rows){return "<table><tr>"+head.map(h=>"<th>"+esc(h)+"</th>").join("")+"</tr>"+rows.map(r=>"<tr>"+r.map(c=>"<td>"+c+"</td>").join("")+"</tr>").join("")+"</table>";}
function render(d){
 const h=location.hash||"#/models", v=document.getElementById("view"), runs=d.runs||[], exps=d.experiments||[];
 let m;
 if((m=h.match(/^#\/experiments\/([^/]+)\/runs\/([^/]+)/))){
  const r=runs.find(x=>x.run_id===m[2]);
  if(!r){v.innerHTML="No run "+esc(m[2]);return;}
  v.innerHTML="<h2>Run "+esc(r.name)+"</h2>"+table(["Field","Value"],[["Run id",esc(r.run_id)],["Experiment",esc(r.experiment_id)],["Status",esc(r.status)],["Started",esc(when(r.start_ms))],["Ended",esc(when(r.end_ms))]])
   +"<h3>Metrics</h3>"+table(["Metric","Value"],Object.entries(r.metrics||{}).map(([k,x])=>[esc(k),esc(x)]))
   +"<h3>Parameters</h3>"+table(["Parameter","Value"],Object.entries(r.params||{}).map(([k,x])=>[esc(k),esc(x)]))
   +"<h3>Tags</h3>"+table(["Tag","Value"],Object.entries(r.tags||{}).map(([k,x])=>[esc(k),esc(x)]));
 } else if((m=h.match(/^#\/experiments\/([^/]+)/))){
  const e=exps.find(x=>x.id===m[1]);
  v.innerHTML="<h2>Experiment "+esc(e?e.name:m[1])+"</h2>"+table(["Run","Status","Metrics","Ended"],runs.filter(r=>r.experiment_id===m[1]).map(r=>
   ["<a href='#/experiments/"+esc(r.experiment_id)+"/runs/"+esc(r.run_id)+"'>"+esc(r.name)+"</a>",esc(r.status),esc(JSON.stringify(r.metrics)),esc(when(r.end_ms))]));
 } else if(h.startsWith("#/experiments")){
  v.innerHTML="<h2>Experiments</h2>"+table(["Experiment","Runs"],exps.map(e=>["<a href='#/experiments/"+esc(e.id)+"'>"+esc(e.name)+"</a>",runs.filter(r=>r.experiment_id===e.id).length]));
 } else {
  const ms=d.registered_models||{};
  v.innerHTML="<h2>Registered models</h2>"+table(["Model","Version","Stage","Registered","Run"],Object.keys(ms).sort().flatMap(n=>(ms[n].versions||[]).map(x=>
   [esc(n),esc(x.version),esc(x.stage),esc(when(x.created_ms)),x.run_id?"<a href='#/experiments/"+esc((runs.find(r=>r.run_id===x.run_id)||{}).experiment_id)+"/runs/"+esc(x.run_id)+"'>"+esc(x.run_id)+"</a>":""])));
 }
}
let data=null;
function load(){fetch("api/registry").then(r=>r.json()).then(d=>{data=d;render(d);}).catch(e=>{document.getElementById("view").textContent="Could not read the registry: "+e;});}
window.addEventListener("hashchange",()=>{if(data)render(data);});
load();
</script></body></html>
)HTML";

} // namespace

// Just stores the folder; it is opened, and made if missing, at the first data request.
ModelRegistryService::ModelRegistryService(const QString& registry_root, QObject* parent)
    : LoopbackHttpService(parent), _root(registry_root)
{
}

// Static, so the path can be worked out from the registry folder without a service object.
QString ModelRegistryService::port_file(const QString& registry_root)
{
    return QDir(registry_root).filePath(QStringLiteral("service.port"));
}

QString ModelRegistryService::config_file(const QString& registry_root)
{
    return QDir(registry_root).filePath(QStringLiteral("service.conf"));
}

QByteArray ModelRegistryService::answer(const QByteArray& method, const QByteArray& target) const
{
    const QString path = QString::fromUtf8(target);
    if (method != "GET" && method != "HEAD")
        return http_answer(405, "Method Not Allowed", "text/plain", "Only GET\n");
    // The query is dropped before comparing, so /?x=1 still gives the page.
    const QString p = path.section(QLatin1Char('?'), 0, 0);
    if (p == QLatin1String("/") || p == QLatin1String("/index.html"))
        return http_answer(200, "OK", "text/html; charset=utf-8", kPage);
    if (p == QLatin1String("/api/registry")) {
        // Taking the lock can delay this answer by up to 30 seconds. A failure becomes a 500
        // answer with the exception's text; as that is not JSON, the script's r.json() fails and
        // the page shows that the registry could not be read.
        try {
            QJsonObject snap = ModelRegistry(_root).snapshot();
            return http_answer(200, "OK", "application/json", QJsonDocument(snap).toJson(QJsonDocument::Compact));
        } catch (const std::exception& e) {
            return http_answer(500, "Internal Server Error", "text/plain", QByteArray(e.what()) + "\n");
        }
    }
    return http_answer(404, "Not Found", "text/plain", "Not found\n");
}

} // namespace lumivorexcore
