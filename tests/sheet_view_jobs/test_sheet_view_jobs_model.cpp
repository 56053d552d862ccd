// The model jobs against a real local node agent: building classification
// and regression models (with the model's worksheet and notebook beside
// them), registering, reading a registered model's metadata, searching the
// registry, predicting into a new column, the spreadsheet model (its
// formulas recomputed by LibreOffice) and its export, and the registry
// service.
#include "JobsFixture.h"

#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <cmath>
#include <cstring>

using namespace lumivorexcore;
using namespace jobs_test;

namespace {

// Small generated data: a class that follows x1 + x2 and the colour, and a
// number that follows them linearly.
QByteArray model_csv(bool classification, int rows)
{
    // The target column is named label or amount, and config() has to pick the same name as the
    // build's target.
    QByteArray out = classification ? "x1,x2,color,label\n" : "x1,x2,color,amount\n";
    const char* colors[] = {"red", "green", "blue"};
    for (int i = 0; i < rows; ++i) {
        // The remainder is taken on integers and then divided by 10.0, so x1 runs from 0.0 to 9.9
        // and x2 from 0.0 to 6.9. The data is the same on each run, which lets the score limits
        // below be fixed numbers. For i = 2: x1 = 74 / 10.0 = 7.4, x2 = 36 / 10.0 = 3.6 and the
        // colour index is 14 % 3 = 2, blue.
        const double x1 = (i * 37) % 100 / 10.0;
        const double x2 = (i * 53) % 70 / 10.0;
        const char* color = colors[(i * 7) % 3];
        out += QByteArray::number(x1) + "," + QByteArray::number(x2) + "," + QByteArray(color) + ",";
        // Red shifts the result, so a model must use the text column as well to score well. Row i
        // = 2 (7.4, 3.6, blue) sums to 11 and is "yes"; row i = 3 (1.1, 1.9, red) gives 3 + 3 = 6
        // and is "no". As amounts they are 22.2 - 7.2 + 0.2 = 15.2 and 3.3 - 3.8 + 5 + 0.3 = 4.8.
        if (classification)
            out += (x1 + x2 + (std::strcmp(color, "red") == 0 ? 3 : 0) > 9) ? "yes" : "no";
        else
            out += QByteArray::number(3 * x1 - 2 * x2 + (std::strcmp(color, "red") == 0 ? 5 : 0) + (i % 5) * 0.1);
        out += "\n";
    }
    return out;
}

// Runs the code cells of a notebook in order, in its folder, and prints the
// value of `test_score`; none when the notebook or a cell fails.
std::optional<double> run_notebook(const QString& path, QString* error)
{
    // A file that can't be opened or has another notebook format returns none with *error
    // untouched; it is filled from the script's error output once Python has been started.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject nb = QJsonDocument::fromJson(f.readAll()).object();
    if (nb.value("nbformat").toInt() != 4)
        return std::nullopt;
    // All code cells are joined into one script, so names set in one cell are visible in the next,
    // as they would be in a notebook kernel.
    QString code;
    for (const QJsonValue& c : nb.value("cells").toArray()) {
        const QJsonObject cell = c.toObject();
        if (cell.value("cell_type").toString() != QLatin1String("code"))
            continue;
        for (const QJsonValue& line : cell.value("source").toArray())
            code += line.toString();
        // The last line of a cell's source need not end in a newline; without this one it would
        // run together with the first line of the next cell.
        code += QStringLiteral("\n");
    }
    // repr prints a float with enough digits to read back the same value, which the caller's 1e-9
    // comparison relies on.
    code += QStringLiteral("print(repr(float(test_score)))\n");
    QProcess p;
    // Relative paths in the cells resolve against the notebook's own folder.
    p.setWorkingDirectory(QFileInfo(path).absolutePath());
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), code});
    // A run over two minutes counts as a failure, like a non-zero exit; *error then holds whatever
    // was written to standard error so far.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return std::nullopt;
    }
    bool ok = false;
    // The cells may print lines of their own, so just the last one is parsed. Trimming comes
    // first, because the final newline would otherwise make the last piece empty.
    const double v = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split('\n').last().toDouble(&ok);
    return ok ? std::optional<double>(v) : std::nullopt;
}

// Empty when LibreOffice is not on the PATH; the spreadsheet test skips itself on that.
QString soffice() { return QStandardPaths::findExecutable(QStringLiteral("soffice")); }

// Recomputes a workbook with LibreOffice (formulas evaluated on load) and
// returns its first sheet as CSV rows.
QList<QStringList> recompute_with_libreoffice(const QString& xlsx, const QString& work_dir)
{
    // LibreOffice gets a profile of its own under work_dir, so neither the settings of the user
    // running the test nor an already open instance affects the conversion. The settings file has
    // to lie in the profile's "user" folder.
    QDir(work_dir).mkpath(QStringLiteral("lo/user"));
    QFile conf(work_dir + QStringLiteral("/lo/user/registrymodifications.xcu"));
    if (!conf.open(QIODevice::WriteOnly))
        return {};
    // This setting governs recalculation when an OOXML workbook is loaded. Without it the
    // conversion could write out results stored in the file, and the test would not exercise the
    // formulas.
    conf.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
)");
    // Closing flushes the settings to disk before the process that reads them starts.
    conf.close();
    QProcess p;
    // The profile is given as a file URL built by plain concatenation, so work_dir must be an
    // absolute path; a QTemporaryDir path is.
    p.start(soffice(), {QStringLiteral("-env:UserInstallation=file://") + work_dir + QStringLiteral("/lo"),
                        QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("csv"),
                        QStringLiteral("--outdir"), work_dir + QStringLiteral("/csv"), xlsx});
    if (!p.waitForFinished(300000))
        return {};
    // The converter names its output after the workbook with the last suffix replaced. A
    // conversion that produced nothing shows up here as a file that can't be opened, and the
    // result is an empty list.
    QFile csv(work_dir + QStringLiteral("/csv/") + QFileInfo(xlsx).completeBaseName() + QStringLiteral(".csv"));
    if (!csv.open(QIODevice::ReadOnly))
        return {};
    // Fields are split at each comma with no handling of quotes, which fits the numbers, colour
    // names and labels used here. Blank lines are dropped, including the empty piece after the
    // last newline.
    QList<QStringList> rows;
    for (const QByteArray& line : csv.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            rows << QString::fromUtf8(line.trimmed()).split(QLatin1Char(','));
    return rows;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and these tests build on each other:
// build_register_search_predict leaves two registered models in the node's home, and the search,
// changed-file, spreadsheet and registry service tests use them. A test moved above it, or run
// alone, would not find them.
class TestSheetViewJobsModel : public QObject {
    Q_OBJECT

private:
    // Supplies the window and application state that the jobs are constructed with.
    std::unique_ptr<BenchFixture> fx;
    // The node's home folder for the whole run. CSV files written here can be loaded by the node
    // under their bare name, and the built models end up in its "models" folder.
    QTemporaryDir home;
    // Stands for the user's side: the spreadsheet test downloads into it, so what is found there
    // came through a job and was not read from the node's folder.
    QTemporaryDir client;
    std::shared_ptr<CloudManager> cloud;
    APIManagerPtr api;
    CloudNodePtr node;

    // Hides QObject::parent() so that the jobs are parented to the fixture's window. It
    // dereferences fx, so it is valid between initTestCase() and cleanupTestCase().
    QObject* parent() const { return fx->win.get(); }
    AppState* state() const { return fx->state.get(); }

    // Loads the file twice: into the manager by its full path, and on a newly created worker by
    // its bare name, which the node resolves itself. Each call makes another worker, so a column
    // predicted in one test is not in the frame of the next. Returns null when any of the three
    // steps fails, which callers must check.
    WorksheetManagerPtr node_wsm(const QString& file)
    {
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        if (!wsm->load(csv_conf(home.filePath(file))).success)
            return nullptr;
        CreateWorkerResult w = api->create_worker(node);
        if (!w.op_result.success)
            return nullptr;
        if (!NodeWorksheet::load_on_node(*api, w.webs_client, std::make_shared<NodeFileConnConf>(file), nullptr)
                 .success)
            return nullptr;
        // Attached last, so a manager that is returned has a worker whose worksheet is already
        // loaded.
        wsm->set_node_client(api, w.webs_client);
        return wsm;
    }

    // The settings shared by the builds. The state is left unset, and the build test later checks
    // that this record still has none.
    ModelConfigPtr config(const QString& name, bool classification)
    {
        auto c = std::make_shared<ModelConfig>();
        c->model_name = name;
        c->target = classification ? QStringLiteral("label") : QStringLiteral("amount");
        c->re_sample_size = 250;
        c->problem_type = classification ? QStringLiteral("CLASSIFICATION") : QStringLiteral("REGRESSION");
        // lightgbm is listed although the tests expect it to be unavailable: it proves that one
        // algorithm that can't run is reported without stopping the others.
        c->limit_to_models = QStringLiteral("lr,dt,rf,xgboost,lightgbm");
        c->node_name = node->name;
        c->node_instance_id = node->instance_id;
        // The spreadsheet test counts on this number: 30 rows and a header make the 31 rows it
        // expects.
        c->excel_rows_to_export = 30;
        c->log_exp_name = name + QStringLiteral(" experiment");
        return c;
    }

    // Starts the build and polls it, as the worksheet does, until complete.
    ModelConfigPtr build(const WorksheetManagerPtr& wsm, const ModelConfigPtr& conf, QDateTime* first_start = nullptr)
    {
        // Counts the job's finishes over all its runs, so each wait names a running total: 1 for
        // the start, 2 for the first poll, 3 for the second.
        FinishCounter done;
        CreateModelThread job(parent(), state(), wsm, conf, false, done.handler(), QStringLiteral("Started building model"),
                              QStringLiteral("Could not build model"));
        job.check_if_completed_sec = 1;
        job.start();
        if (!done.wait(1, 60000) || !job.op_result.success) {
            qWarning("%s", qPrintable(job.op_result.msg + job.op_result.details.value_or(QString())));
            return nullptr;
        }
        // Kept to compare after each poll. The same job object is started again and again, and its
        // start time must remain that of the build, not of the latest poll.
        const QDateTime start = job.start_time();
        if (first_start)
            *first_start = start;
        for (int polls = 1; job.model_config->state != QLatin1String(CoreDef::MODEL_STATE_COMPLETED); ++polls) {
            // The node check matters because a status poll on a node that is no longer ready
            // succeeds without a request; on success alone the loop would go on with a state that
            // no longer changes. The poll limit ends a build that never completes.
            if (polls > 150 || !job.node_is_active) {
                qWarning("polls: %d, node active: %d", polls, int(job.node_is_active));
                return nullptr;
            }
            // From here the job asks after the running build; left false, the next start() would
            // request another build.
            job.status_check = true;
            job.start();
            if (!done.wait(polls + 1, 60000) || !job.op_result.success) {
                qWarning("poll: %s", qPrintable(job.op_result.msg + job.op_result.details.value_or(QString())));
                return nullptr;
            }
            if (job.start_time() != start) {
                qWarning("the build's start changed"); // it must survive the polls
                return nullptr;
            }
        }
        // The job's own record with the results filled in, a different object from the conf passed
        // in.
        return job.model_config;
    }

    // For requests where just success or failure matters; the rest of the answer is dropped.
    OPResult node_request(const WorksheetManagerPtr& wsm, const ApiRequest& request)
    {
        return api->get_op_result(request, wsm->webs_client());
    }

    // The filter travels as Base64 of its UTF-8 bytes, so quotes and percent signs need no
    // escaping. The result is null when there is no answer or one of another type, so callers test
    // the pointer before its op_result.
    std::shared_ptr<SearchModelsResponse> search(const WorksheetManagerPtr& wsm, const QString& filter)
    {
        SearchModelsRequest r;
        r.filter_string_b64 = QString::fromLatin1(filter.toUtf8().toBase64());
        return std::dynamic_pointer_cast<SearchModelsResponse>(api->get_response(r, wsm->webs_client()));
    }

    // Fetches the worksheet's frame as it now stands on the worker, so the effect of a step is
    // checked where it ran. Null when the request fails.
    DataFramePtr node_df(const WorksheetManagerPtr& wsm)
    {
        GetDFResult r = api->get_df(GetDFRequest(), wsm->webs_client());
        return r.op_result.success ? r.df : nullptr;
    }

    // Names the model by its registry URI. The spreadsheet test builds its own step instead, since
    // it predicts from a configuration file.
    StepPtr predict_step(const QString& model_uri, const QString& new_column, const QStringList& columns)
    {
        return std::make_shared<Step>(StepType::NODE_PREDICT,
                                      StepParams{{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, QString()},
                                                 {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, model_uri},
                                                 {StepParam::NEW_COLUMN_NAME, new_column},
                                                 {StepParam::COLUMN_LIST, columns}});
    }

    // Turns a path as the node reports it into the real one on this machine by swapping the node's
    // home prefix for the temporary folder: prefix + "/models/churn_guess/v1" becomes home +
    // "/models/churn_guess/v1". The prefix is cut by length without being compared, so the path
    // must start with it.
    QString local(const QString& node_path) const
    {
        return home.path() + node_path.mid(CoreDef::NODE_HOME_PATH().size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(client.isValid());
        // Set before anything is started, because a child process inherits the environment as it
        // is at that moment.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        fx = std::make_unique<BenchFixture>();
        cloud = std::make_shared<CloudManager>(nullptr);
        api = std::make_shared<APIManager>(cloud);
        node = std::make_shared<LocalTestCloudNode>();
        // Jobs send nothing to a node that is not ready, so without this the builds would fail
        // before their first request.
        node->set_ready(true);
        cloud->append_node(node);
        QVERIFY(!write_file(home, "classes.csv", model_csv(true, 300)).isEmpty());
        QVERIFY(!write_file(home, "amounts.csv", model_csv(false, 300)).isEmpty());
    }
    void cleanupTestCase()
    {
        // The window goes first, so no job may still be running here. The API manager was built on
        // the cloud manager and is released before it.
        fx.reset();
        api.reset();
        cloud.reset();
    }

    // A classification and a regression model are built, scored, logged,
    // registered, found, staged and used to predict a new column; lightgbm
    // is reported unavailable and the others still build.
    void build_register_search_predict()
    {
        QFETCH(bool, classification);
        QFETCH(QString, file);
        QFETCH(QString, name);
        const WorksheetManagerPtr wsm = node_wsm(file);
        QVERIFY(wsm);
        const ModelConfigPtr asked = config(name, classification);
        const ModelConfigPtr built = build(wsm, asked);
        QVERIFY(built);
        // The job must work on a copy, so that the caller's configuration can be used again.
        QVERIFY(built != asked);
        QCOMPARE(asked->state, QString()); // the request's record is never changed
        // An algorithm that can't run leaves a note in errors while the build as a whole succeeds,
        // so a non-empty errors text does not mean failure.
        QVERIFY2(built->errors.contains(QStringLiteral("lightgbm is not available")), qPrintable(built->errors));
        QVERIFY2(built->score.has_value(), qPrintable(built->errors));
        QVERIFY2(built->excel_score.has_value(), qPrintable(built->excel_errors));
        // The two scores point in opposite directions: for classes higher is better, for amounts
        // it is an error and lower is better. The spreadsheet model is allowed a weaker score than
        // the full one in both cases.
        if (classification) {
            QVERIFY2(*built->score >= 0.8 && *built->score <= 1.0, qPrintable(QString::number(*built->score)));
            QVERIFY(*built->excel_score >= 0.7);
        } else {
            QVERIFY2(*built->score < 2.0, qPrintable(QString::number(*built->score))); // MAE; amounts span ~40
            QVERIFY(*built->excel_score < 6.0);
        }
        // The file's columns in their order, less the target.
        QCOMPARE(built->features_list, (QStringList{"x1", "x2", "color"}));
        // Beside the model: its worksheet with its first rows, and a notebook
        // that loads the run's data and model and scores it as the build did.
        const WsFileData prepared = WsFile::read(local(built->model_dir) + "/prepare.ws");
        QVERIFY(prepared.df);
        // A part of the 300 rows in the file, enough to show the data without storing all of it
        // beside the model.
        QCOMPARE(prepared.df->row_count(), int64_t(100));
        QCOMPARE(prepared.df->columns(), (QStringList{"x1", "x2", "color", asked->target}));
        QVERIFY(!prepared.step_list.empty());
        // The worksheet also keeps its steps, starting with the load, so it records how the data
        // was obtained.
        QCOMPARE(prepared.step_list.front()->step_type, StepType::LOAD);
        QString notebook_error;
        const std::optional<double> notebook_score =
            run_notebook(local(built->model_dir) + "/" + CoreDef::MODEL_NOTEBOOK_NAME, &notebook_error);
        QVERIFY2(notebook_score, qPrintable(notebook_error));
        // Practically equal, not just close: the notebook has to reproduce the build's own score
        // from the saved data and model.
        QVERIFY2(std::fabs(*notebook_score - *built->score) < 1e-9,
                 qPrintable(QString::number(*notebook_score) + " " + QString::number(*built->score)));
        QCOMPARE(built->signature_input_names(), built->features_list);
        QCOMPARE(built->version_name, QStringLiteral("v1"));
        // This is a path in the node's terms, which is why each file access above and below goes
        // through local().
        QCOMPARE(built->model_dir, CoreDef::NODE_HOME_PATH() + "/models/" + built->short_model_name + "/v1");
        QVERIFY(QFileInfo(local(built->model_dir) + "/" + CoreDef::XL_MODEL_FILE_NAME).isFile());
        QVERIFY(!built->log_exp_id.isEmpty());
        QVERIFY(!built->log_exp_full_final_run_id.isEmpty());
        QVERIFY(!built->log_exp_excel_final_run_id.isEmpty());

        // Registered twice: versions 1 and 2, then staged.
        for (int v = 1; v <= 2; ++v) {
            FinishCounter done;
            RegisterModelThread reg(parent(), state(), wsm, built, done.handler(), "Registered model " + name,
                                    "Could not register model " + name);
            reg.start();
            QVERIFY(done.wait());
            QVERIFY2(reg.op_result.success, qPrintable(reg.op_result.msg));
            QVERIFY2(reg.op_result.msg.contains(QStringLiteral("version %1").arg(v)), qPrintable(reg.op_result.msg));
        }
        TransitionModelStageRequest staging;
        staging.model_name = name;
        staging.version = 1;
        staging.stage = QStringLiteral("Staging");
        QVERIFY(node_request(wsm, staging).success);
        // Copied so that the model name carries over and just the version and stage differ.
        // Version 1 is staged before version 2 goes to production, an order the timestamp check
        // below depends on.
        TransitionModelStageRequest prod = staging;
        prod.version = 2;
        // Lower case here and in the metadata URI, upper case in the prediction's URI: the
        // registry has to accept both spellings of the stage.
        prod.stage = QStringLiteral("production");
        QVERIFY(node_request(wsm, prod).success);

        // The registered model's metadata: its record and its worksheet.
        GetModelMetaRequest meta;
        meta.model_uri = "models:/" + name + "/production";
        auto meta_answer = std::dynamic_pointer_cast<GetModelMetaResponse>(api->get_response(meta, wsm->webs_client()));
        QVERIFY(meta_answer && meta_answer->op_result.success);
        QVERIFY(meta_answer->model_config_json);
        QCOMPARE(ModelConfig::from_json(*meta_answer->model_config_json)->signature_input_names(), built->features_list);
        QVERIFY(meta_answer->prepare_ws_b64);
        QFile ws_file(local(built->model_dir) + "/prepare.ws");
        QVERIFY(ws_file.open(QIODevice::ReadOnly));
        // Byte for byte the file beside the model, so the worksheet is passed on as stored and not
        // written anew.
        QCOMPARE(QByteArray::fromBase64(meta_answer->prepare_ws_b64->toLatin1()), ws_file.readAll());
        // A model URI that names no model is the user's slip, said as such.
        GetModelMetaRequest nope;
        nope.model_uri = QStringLiteral("models:/nope/1");
        const ApiResponsePtr none = api->get_response(nope, wsm->webs_client());
        QVERIFY(none && !none->op_result.success);
        QCOMPARE(none->op_result.msg, QStringLiteral("No model found for models:/nope/1"));
        QVERIFY(none->op_result.is_user_error);

        auto found = search(wsm, QStringLiteral("name = '%1'").arg(name));
        QVERIFY(found && found->op_result.success);
        QCOMPARE(int(found->model_search_results.results.size()), 1);
        const ModelSearchResult& r = found->model_search_results.results[0];
        QCOMPARE(r.model_name, name);
        // Version 2 is both the newest and the production one, while staging still points at
        // version 1; a stage has its own latest version, independent of the newest overall.
        QCOMPARE(r.latest_v, std::optional<qint64>(2));
        QCOMPARE(r.latest_staging_v, std::optional<qint64>(1));
        QCOMPARE(r.latest_prod_v, std::optional<qint64>(2));
        // Milliseconds: the text's first ten digits are the second.
        QVERIFY(r.latest_v_timestamp && r.latest_prod_timestamp && r.latest_staging_timestamp);
        QCOMPARE(QString::number(*r.latest_v_timestamp).size(), 13);
        // Dividing by 1000 gives seconds. An hour's tolerance is ample for the test and still
        // catches a wrong unit or a time zone shift of an hour or more.
        QVERIFY(std::llabs(*r.latest_v_timestamp / 1000 - QDateTime::currentSecsSinceEpoch()) < 3600);
        // Equality is allowed because both changes can fall within the same millisecond.
        QVERIFY(*r.latest_staging_timestamp <= *r.latest_prod_timestamp);

        // Predict into a new column with the production version.
        const StepList steps{predict_step("models:/" + name + "/Production", "pred",
                                          {"x1", "x2", "color"})};
        // The step runs on the worker, so the result has to be fetched again with node_df() to see
        // the new column.
        const OPResult ran = NodeWorksheet::run_step_list_on_node(*api, wsm->webs_client(), steps, false);
        QVERIFY2(ran.success, qPrintable(ran.msg + ran.details.value_or(QString())));
        const DataFramePtr df = node_df(wsm);
        QVERIFY(df);
        // Prediction covers the full worksheet, not the sample of 250 used for building.
        QCOMPARE(df->row_count(), int64_t(300));
        QVERIFY(df->columns().contains(QStringLiteral("pred")));
        const int target = df->columns().indexOf(asked->target);
        const int pred = df->columns().indexOf(QStringLiteral("pred"));
        int agree = 0;
        double abs_err = 0;
        for (int64_t i = 0; i < df->row_count(); ++i) {
            // Compared as displayed text, which serves labels directly; the regression case parses
            // the same text back into numbers.
            const QString t = cell_text(df->value(i, target));
            const QString p = cell_text(df->value(i, pred));
            if (classification)
                agree += t == p;
            else
                abs_err += std::fabs(t.toDouble() - p.toDouble());
        }
        // The limits match those on the build's score: 240 of 300 rows is 0.8, and the mean
        // absolute error must again be below 2.0.
        if (classification)
            QVERIFY2(agree >= 240, qPrintable(QString::number(agree)));
        else
            QVERIFY2(abs_err / 300 < 2.0, qPrintable(QString::number(abs_err / 300)));
    }
    // Qt Test pairs this with the test by the "_data" suffix. The column names and types must
    // match the QFETCH lines.
    void build_register_search_predict_data()
    {
        QTest::addColumn<bool>("classification");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        // Later tests use the names given here, and the folder "churn_guess" that comes from the
        // first one, so a change has to be made there too.
        QTest::newRow("classification") << true << "classes.csv" << "Churn Guess";
        QTest::newRow("regression") << false << "amounts.csv" << "Amount Guess";
    }

    // The search's filters over the models registered above.
    void search_filters()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, names);
        // A new worker, not the one that registered the models: the registry belongs to the node
        // and is shared by its workers.
        const WorksheetManagerPtr wsm = node_wsm("classes.csv");
        QVERIFY(wsm);
        auto found = search(wsm, filter);
        QVERIFY(found);
        QVERIFY2(found->op_result.success, qPrintable(found->op_result.msg));
        QStringList got;
        for (const ModelSearchResult& r : found->model_search_results.results)
            got << r.model_name;
        // Compares the order as well as the contents, so the results must come sorted by name.
        QCOMPARE(got, names);
    }
    void search_filters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("all, by name") << "" << QStringList{"Amount Guess", "Churn Guess"};
        QTest::newRow("like") << "name like 'Churn%'" << QStringList{"Churn Guess"};
        QTest::newRow("like is case-sensitive") << "name like 'churn%'" << QStringList{};
        QTest::newRow("ilike") << "name ilike '%GUESS'" << QStringList{"Amount Guess", "Churn Guess"};
        // Both models match through version 1, although the newest version of each is in
        // production: the filter looks at all versions, not just the latest.
        QTest::newRow("stage") << "stage = 'Staging'" << QStringList{"Amount Guess", "Churn Guess"};
        // Both models have a version 2, so it is the second condition that removes one; this shows
        // that AND joins the two.
        QTest::newRow("version and name") << "version = '2' AND name != 'Churn Guess'" << QStringList{"Amount Guess"};
        QTest::newRow("no such version") << "version = '3'" << QStringList{};
    }

    // A model file changed after it was logged is not loaded; the step fails.
    void predict_refuses_a_changed_model_file()
    {
        const WorksheetManagerPtr wsm = node_wsm("classes.csv");
        QVERIFY(wsm);
        const QString file = local(CoreDef::NODE_HOME_PATH() + "/models/churn_guess/v1/model/model.joblib");
        QVERIFY(QFileInfo(file).isFile());
        QFile f(file);
        // Appending one byte leaves the original content in place, so the refusal has to come from
        // comparing the file with its record and not from a failure to read it. The file stays
        // altered for the rest of the run; the tests after this one work from model.conf instead
        // of a model URI.
        QVERIFY(f.open(QIODevice::Append));
        f.write("x");
        f.close();
        const OPResult ran = NodeWorksheet::run_step_list_on_node(
            *api, wsm->webs_client(), {predict_step("models:/Churn Guess/1", "p", {"x1", "x2", "color"})}, false);
        QVERIFY(!ran.success);
        // The reason may be in the message or in the details, so both are searched.
        QVERIFY2((ran.msg + ran.details.value_or(QString())).contains(QStringLiteral("differs from the one the registry recorded")),
                 qPrintable(ran.msg + ran.details.value_or(QString())));
        // A failed step must leave the worksheet as it was, without a half-made column.
        QVERIFY(!node_df(wsm)->columns().contains(QStringLiteral("p")));
    }

    // The spreadsheet model is downloaded; LibreOffice's results of its
    // formulas are the model's own predictions (the configuration applied
    // on the node, whose file travels as its text, never as its path).
    void excel_model_formulas_give_the_predictions()
    {
        if (soffice().isEmpty())
            QSKIP("LibreOffice (libreoffice-calc-nogui) is not installed");
        const WorksheetManagerPtr wsm = node_wsm("classes.csv");
        QVERIFY(wsm);
        const QString dir = CoreDef::NODE_HOME_PATH() + "/models/churn_guess/v1";
        FinishCounter done;
        // The last folder argument is the one both files lie in on the node; they arrive directly
        // in the client folder, without the node's folder structure.
        DownloadFilesThread job(parent(), state(), wsm,
                                {dir + "/" + CoreDef::XL_MODEL_FILE_NAME, dir + "/model.conf"}, client.path(), dir,
                                false, false, QVariantMap{{"local_xl_path", "x"}}, done.handler());
        job.start();
        QVERIFY(done.wait());
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msg));
        const QString xlsx = client.filePath(CoreDef::XL_MODEL_FILE_NAME);
        QVERIFY(QFileInfo(xlsx).isFile());
        const QList<QStringList> rows = recompute_with_libreoffice(xlsx, client.path());
        QCOMPARE(rows.size(), 31); // header and excel_rows_to_export rows
        QCOMPARE(rows[0], (QStringList{"x1", "x2", "color", "label (predicted)"}));
        // The recomputed rows, without predictions, as a worksheet on the node.
        QByteArray csv = "x1,x2,color,xl\n";
        // Starts at 1 to leave out the converted header, because the text above already begins
        // with one that names the last column "xl".
        for (int i = 1; i < rows.size(); ++i)
            csv += rows[i].join(QLatin1Char(',')).toUtf8() + "\n";
        // Written to the node's home, since node_wsm() looks for its files there.
        QVERIFY(!write_file(home, "xl_rows.csv", csv).isEmpty());
        const WorksheetManagerPtr check = node_wsm("xl_rows.csv");
        QVERIFY(check);
        // The path is one on the client's side and means nothing to the node, so the step works
        // only if the file's content is sent along.
        auto step = std::make_shared<Step>(StepType::NODE_PREDICT,
                                           StepParams{{StepParam::NODE_MODEL_CONF_PATH, client.filePath("model.conf")},
                                                      {StepParam::NEW_COLUMN_NAME, "conf"},
                                                      {StepParam::COLUMN_LIST, QStringList{"x1", "x2", "color"}}});
        const OPResult ran = NodeWorksheet::run_step_list_on_node(*api, check->webs_client(), {step}, false);
        QVERIFY2(ran.success, qPrintable(ran.msg + ran.details.value_or(QString())));
        const DataFramePtr df = node_df(check);
        QVERIFY(df);
        const int xl = df->columns().indexOf("xl");
        const int conf = df->columns().indexOf("conf");
        // indexOf gives -1 for an absent column, which must not reach value() below.
        QVERIFY(xl >= 0 && conf >= 0);
        QCOMPARE(df->row_count(), int64_t(30));
        for (int64_t i = 0; i < df->row_count(); ++i)
            QCOMPARE(cell_text(df->value(i, xl)), cell_text(df->value(i, conf)));
    }

    // XLModelThread: the workbook replaces a file at the wanted path only by
    // a rename of the complete download; a folder there fails and keeps the
    // download; a configuration the node refuses touches nothing.
    void xl_model_export_places_the_workbook()
    {
        QFETCH(QString, existing); // "file", "folder" or ""
        QFETCH(bool, good_conf);
        QFETCH(bool, success);
        const WorksheetManagerPtr wsm = node_wsm("classes.csv");
        QVERIFY(wsm);
        // A new folder for each data row, so the file count further down is not disturbed by an
        // earlier row.
        QTemporaryDir out;
        // The base name matters: the download is first stored as churn.xlsx beside the
        // configuration, which is what the blocked case looks for.
        const QString conf_path = out.filePath("churn.conf");
        QFile src(local(CoreDef::NODE_HOME_PATH() + "/models/churn_guess/v1/model.conf"));
        QVERIFY(src.open(QIODevice::ReadOnly));
        // The refused variant is JSON cut off before its closing brace, so it can't be parsed.
        QVERIFY(!write_file(out, "churn.conf", good_conf ? src.readAll() : QByteArray("{\"name\": 1")).isEmpty());
        const QString xl_path = out.filePath("wanted.xlsx");
        if (existing == QLatin1String("file"))
            QVERIFY(!write_file(out, "wanted.xlsx", "old workbook").isEmpty());
        if (existing == QLatin1String("folder"))
            QVERIFY(QDir(out.path()).mkdir("wanted.xlsx"));
        FinishCounter done;
        XLModelThread job(parent(), state(), wsm, conf_path, xl_path, 12, done.handler(), "Exported model to Excel",
                          "Could not export model to Excel");
        job.start();
        QVERIFY(done.wait());
        QCOMPARE(job.op_result.success, success);
        const QFileInfo at(xl_path);
        if (success) {
            QFile f(xl_path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // An xlsx workbook is a ZIP archive, and those begin with the letters PK; the old text
            // file or an error page would not pass.
            QCOMPARE(f.read(2), QByteArray("PK"));
            // The download was renamed, not copied: a leftover churn.xlsx would make it three
            // files.
            QCOMPARE(QDir(out.path()).entryList(QDir::Files).size(), 2); // the conf and the workbook
        } else if (existing == QLatin1String("folder")) {
            QVERIFY(at.isDir());
            QVERIFY(QFileInfo(out.filePath("churn.xlsx")).isFile()); // the download stays
        } else if (existing == QLatin1String("file")) {
            QFile f(xl_path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The old workbook must be intact, so nothing may be moved or emptied before the node
            // has accepted the configuration.
            QCOMPARE(f.readAll(), QByteArray("old workbook"));
        }
    }
    void xl_model_export_places_the_workbook_data()
    {
        QTest::addColumn<QString>("existing");
        QTest::addColumn<bool>("good_conf");
        QTest::addColumn<bool>("success");
        QTest::newRow("new file") << "" << true << true;
        QTest::newRow("replaces a file") << "file" << true << true;
        QTest::newRow("folder in the way") << "folder" << true << false;
        QTest::newRow("refused configuration keeps the old file") << "file" << false << false;
    }

    // A node that is not ready gets no request: a status poll ends quietly,
    // a first run fails so that no start notice follows it.
    void build_on_a_node_no_longer_ready()
    {
        QFETCH(bool, status_check);
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        node->set_ready(false);
        // A failed QVERIFY returns from the function at once; the guard makes the shared node
        // ready again on that path too, or the following tests would fail with it.
        auto ready_again = qScopeGuard([this] { node->set_ready(true); });
        wsm->set_node_client(api, nullptr); // a request would fail for want of a worker
        FinishCounter done;
        const ModelConfigPtr conf = config("gone", true);
        CreateModelThread job(parent(), state(), wsm, conf, status_check, done.handler(), "ok", "failed");
        job.check_if_completed_sec = 0;
        job.start();
        QVERIFY(done.wait());
        // The expected result equals the flag: a poll succeeds, a first run fails.
        QCOMPARE(job.op_result.success, status_check);
        if (!status_check)
            QVERIFY(job.op_result.msg.contains(QStringLiteral("not ready")));
        // This is how a caller tells a quiet end from a real answer, as build() does in its loop.
        QVERIFY(!job.node_is_active);
        // The very same object: without a request there are no results and so no new record.
        QCOMPARE(job.model_config, conf);
        // The counter must stay at zero, since a node that is not ready is not a connection error.
        QCOMPARE(job.subsequent_webs_error_count, 0);
    }
    void build_on_a_node_no_longer_ready_data()
    {
        QTest::addColumn<bool>("status_check");
        QTest::newRow("status poll") << true;
        QTest::newRow("first run") << false;
    }

    // The registry service: started with its options in an owner-only file
    // (a password never on a command line), it serves the registry's page
    // and records on the node's loopback.
    void registry_service_starts_with_options_in_a_private_file()
    {
        const WorksheetManagerPtr wsm = node_wsm("classes.csv");
        QVERIFY(wsm);
        StartModelRegistryRequest start;
        // The location carries a made-up password so that the checks below have something to look
        // for on the command lines.
        start.default_artifact_root = QStringLiteral("s3://keeper:Pa55-Secret@bucket/artifacts");
        auto answer = std::dynamic_pointer_cast<StartModelRegistryResponse>(api->get_response(start, wsm->webs_client()));
        QVERIFY(answer);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msg));
        QVERIFY(answer->port > 0);
        const QString conf = home.path() + "/.lumivorex/model_registry/service.conf";
        // Keeps just the read bits of group and others, and neither may be set.
        QCOMPARE(QFileInfo(conf).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        bool seen = false;
        // Goes through the running processes by way of /proc, so this test needs Linux.
        QDirIterator procs("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (procs.hasNext()) {
            QFile cmd(procs.next() + "/cmdline");
            // A process can end between the listing and the opening; that is no error here.
            if (!cmd.open(QIODevice::ReadOnly))
                continue;
            // The arguments in cmdline are separated by zero bytes. The search text contains such
            // bytes itself, so its length is given: 14 + 1 + 8 + 1 = 24. Without the length it
            // would end at the first zero byte and match any registry, not just this test's.
            const QByteArray line = cmd.readAll();
            // This test's own registry: its options file is in the test's home.
            if (line.contains(QByteArray("model-registry\0--config\0", 24) + QFile::encodeName(conf) + '\0')) {
                seen = true;
                QVERIFY(!line.contains("Pa55-Secret"));
            }
        }
        // Without this, the password check would pass unnoticed if no matching process was found.
        QVERIFY(seen);
        // Only a request with the service's token (as the tunnel sends it)
        // is answered; the token is in the owner-only file, not on the
        // command line.
        QVERIFY(answer->token.size() >= 32);
        QFile conf_file(conf);
        QVERIFY(conf_file.open(QIODevice::ReadOnly));
        // The token handed to the client is the one the service reads from its options file.
        QCOMPARE(QJsonDocument::fromJson(conf_file.readAll()).object().value("token").toString(), answer->token);
        // Plain HTTP over a new connection for each call. The headers must bring their own line
        // ends, as the text added after them just closes the header block. A failed connection
        // gives an empty reply, which fails the status checks of the callers.
        auto get = [&answer](const QByteArray& path, const QByteArray& headers) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, quint16(answer->port));
            if (!s.waitForConnected(5000))
                return QByteArray();
            s.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
            QByteArray reply;
            // Reads until the server closes the connection or nothing arrives for five seconds, so
            // a reply in several pieces is collected whole.
            while (s.waitForReadyRead(5000))
                reply += s.readAll();
            return reply;
        };
        const QByteArray auth = "Authorization: token " + answer->token.toUtf8() + "\r\n";
        for (const QByteArray& path : {QByteArray("/"), QByteArray("/api/registry")}) {
            const QByteArray reply = get(path, auth);
            QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
            // The records must include a model registered by an earlier test, which shows that the
            // service reads the same registry as the workers.
            QVERIFY2(reply.contains(path == "/" ? QByteArray("Registered models") : QByteArray("Churn Guess")),
                     reply.right(300).constData());
            // Once without the header and once with a wrong token: both must be refused, for the
            // page as well as the records.
            for (const QByteArray& other : {QByteArray(), QByteArray("Authorization: token x\r\n")}) {
                const QByteArray refused = get(path, other);
                QVERIFY2(refused.startsWith("HTTP/1.1 401"), refused.left(200).constData());
                QVERIFY(!refused.contains("Churn Guess"));
            }
        }
        // Looks at all readable processes this time, not just the service, as a helper process
        // could carry the token too.
        for (QDirIterator procs("/proc", QDir::Dirs | QDir::NoDotAndDotDot); procs.hasNext();) {
            QFile cmd(procs.next() + "/cmdline");
            if (cmd.open(QIODevice::ReadOnly))
                QVERIFY(!cmd.readAll().contains(answer->token.toUtf8()));
        }
        // Asked again, the running service answers, with its token.
        auto again = std::dynamic_pointer_cast<StartModelRegistryResponse>(api->get_response(start, wsm->webs_client()));
        QVERIFY(again && again->op_result.success);
        // The same port and token mean that the second request found the running service; a new
        // one would have cut off clients that hold the first token.
        QCOMPARE(again->port, answer->port);
        QCOMPARE(again->token, answer->token);
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(TestSheetViewJobsModel)
#include "test_sheet_view_jobs_model.moc"
