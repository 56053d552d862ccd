#pragma once
// Generated code that reproduces a worksheet: its source read, its recorded
// steps applied with pandas semantics, its export target written. One file
// set per processing engine and template:
// - "JUPYTER": a notebook (nbformat 4), one code cell per step, no outputs;
// - "PYTHON_LIB": a module with one function per step and run();
// - "AIRFLOW": a workflow module (DAG) whose tasks run the libraries of the
//   worksheets of the dependency flow, in its order; one per engine
//   ("<dag id>_dag.py", see dag_id), so an export for several engines
//   keeps each engine's workflow.
// Engines: "PANDAS" and "DASK" code runs with Debian's Python; "RAPIDS"
// (cudf), "RAPIDS_MULTI" (dask_cudf) and "SPARK" (pandas API on Spark) code
// has the same shape.
//
// The pandas and Dask code hold the frame as the worksheet types it: at
// export the engine runs the steps over the first rows of a file source,
// and the code holds each step's integer columns as integers (pandas'
// nullable Int64 where a value is missing, where pandas would make them
// floats); JSON columns are typed by the engine's table of value kinds, and
// parquet columns as the engine reads them.
//
// Every value and name the code embeds is a quoted Python literal
// (PyLiteral); custom code travels as a text literal run with exec(). A
// prediction step names its model in MODELS: the registry's model file with
// its SHA-256 (checked before the file is loaded), or a spreadsheet model's
// settings; it predicts with the node's own Python functions.
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace lumivorexcore::codegen {

struct CodeGenRequest {
    QString engine;            // LVXEng name: "PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI", "SPARK"
    QStringList template_list; // "JUPYTER", "PYTHON_LIB", "AIRFLOW"
    QString worksheet_name;    // the worksheet's code-friendly name (a Python identifier)
    QString app_user_name;
    // Instance settings of the node ("region_name", ..., and the access keys
    // only when the user asked for credentials).
    QJsonObject params;
    QString export_name;
    StepList step_list;        // the recorded steps, the load step first
    StepPtr export_data_step;  // Step(SAVE, {CONN_CONF}) or null
    QString dag_flow;          // "[a, b] >> c" over code-friendly names, or ""
    bool save_conn_in_files = false;
    bool save_cloud_credentials = false;
    // Names the frame may hold at some step (for col[...] names with "]").
    QStringList known_columns;
    // The frame of the load as the worksheet holds it: the steps run over
    // its first rows to learn the worksheet's types. Null: the generator
    // reads a file source itself (a database source is then left as
    // pandas types it).
    DataFramePtr source_frame;
    // The path the generated code reads or writes for a file source or
    // target; by default the configuration's own file_path.
    std::function<QString(const ConnConfPtr&)> file_path;
    // Where the model of a prediction step is, as the node that runs the
    // step finds it (ModelNode::predict_model): {"what", "conf"} or {"what",
    // "model_path", "model_sha256"[, "name", "version"]}. Unset: prediction
    // steps are refused.
    std::function<QJsonObject(const Step&)> predict_model;
};

class CodeGenerator {
public:
    // Writes the files below `out_dir` (created when missing) and returns
    // their absolute paths. Files holding connections or credentials get
    // mode 0600. Throws UserError for a request that cannot be written
    // (unknown engine or template, a worksheet name that is no identifier, a
    // step without a code form, a malformed dependency flow).
    static QStringList generate(const CodeGenRequest& request, const QString& out_dir);

    // The text of the library module generate() writes for "PYTHON_LIB",
    // without writing anything. A "DASK" library also defines
    // build(df=None, first_step=1): the frame of the load (or `df`) with the
    // steps from list position `first_step` on, before it is saved.
    static QString library_code(const CodeGenRequest& request);

    // An export name usable as a file and module name: "*" dropped, every
    // character other than ASCII letters, digits and "_" made "_", a leading
    // digit or a Python keyword prefixed with "export_"; `fallback` when
    // nothing is left.
    static QString safe_export_name(const QString& name, const QString& fallback);

    // The dependency flow as Python over task variables named prefix + name
    // ("[t_a, t_b] >> t_c"), with the names in order of first appearance.
    // Throws UserError for anything but names, "[", "]", "," and ">>".
    static QString flow_expression(const QString& dag_flow, const QString& prefix, QStringList* names);

    // The module names of the libraries of an export's worksheets for an
    // engine, in the order given: the export name and the worksheet name
    // joined by "_", with no name repeated where one holds the other (the
    // export name alone when it is the worksheet's name, or that name
    // followed by "_" and more, as "sales_1_2" for "sales_1"; the worksheet
    // name alone when it is the export name followed by "_" and more), then
    // "_" and the engine in lower case. Unique within the export: where two
    // worksheets would share one, each whose name it does not spell takes
    // its own name. Names compare without regard to case.
    static QStringList library_modules(const QString& export_name, const QStringList& worksheet_names,
                                       const QString& engine);
    // One worksheet's module among `export_worksheets` (which it joins when
    // missing).
    static QString library_module(const QString& export_name, const QString& worksheet_name, const QString& engine,
                                  const QStringList& export_worksheets = {});
    // The workflow's id for an engine, "<export name>_<engine>"; its module
    // is "<id>_dag.py".
    static QString dag_id(const QString& export_name, const QString& engine);
};

} // namespace lumivorexcore::codegen
