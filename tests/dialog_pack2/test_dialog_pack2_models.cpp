// The model dialogs driven offscreen: the build model dialog's proposals,
// limits, target list and help; the result dialog's texts and choices; the
// search dialog's filter, results, versions and stages; the prediction
// dialog's locations, path choice, model details, feature rows and their
// matching to columns, and the model's preparation worksheet.
#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/dialog_pack2/PredictDialog.h"
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"

#include "FakeMainWin.h"
#include "WhenModal.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/model/ModelRegistry.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QIntValidator>
#include <QPushButton>
#include <QTreeWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// A column of a generated frame: name, type and the value of row r.
struct Col {
    QString name;
    QString dtype;
    // The callback gets the row number and must return a value that fits dtype. It runs once for
    // each column of each row while the frame is filled, so it has to give the same answer for the
    // same row.
    std::function<CellValue(int64_t)> value;
};

// Builds an in-memory worksheet of generated rows. The tab name set here belongs to the manager
// alone; the build dialog also takes a tab name of its own, and a test that depends on the name
// has to think of both.
std::shared_ptr<WorksheetManager> make_wsm(const QList<Col>& cols, int64_t rows, const QString& tab = "sales")
{
    QStringList names, dtypes;
    for (const Col& c : cols) {
        names << c.name;
        dtypes << c.dtype;
    }
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->set_tab_name(tab);
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
    // The row source holds cols by reference, and callers pass temporary lists such as
    // {int_col("n")}. The rows therefore have to be pulled before the caller's statement ends;
    // storing the lambda for later reading would leave it with a dead list.
    ws->publish(DataFrame::from_row_source(names, dtypes, rows,
                                           [&cols](int64_t r, std::vector<CellValue>* row) {
                                               for (int c = 0; c < cols.size(); ++c)
                                                   (*row)[size_t(c)] = cols.at(c).value(r);
                                           }),
                nullptr, {});
    wsm->set_ws(ws);
    return wsm;
}

// Values are the row number modulo distinct. With the default of 1000000 each row of a small frame
// gets its own value, while distinct = 3 repeats 0, 1, 2. The modeling type proposal depends on
// this share of distinct values.
Col int_col(const QString& name, int64_t distinct = 1000000)
{
    return {name, "int64", [distinct](int64_t r) { return CellValue(int64_t(r % distinct)); }};
}

// Flattens a combo box to "text=data" strings so that one comparison checks order, captions and
// stored values. An entry without data ends in a bare "=", as the placeholder "Please select="
// does.
QStringList items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i) + '=' + combo->itemData(i).toString();
    return out;
}

} // namespace

// Qt Test runs the private slots in declaration order and calls each one once for every row of its
// matching _data slot. All tests share fx and home, so settings in fx.state and files in home
// outlive the test that made them.
class TestDialogPack2Models : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot before the first test. HOME has to point at the temporary folder
    // before any dialog exists, so that paths derived from it land there and not in the real home
    // of whoever runs the tests.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
    }

    void build_training_rows_data();
    void build_training_rows();
    void build_target_list();
    void build_model_name_data();
    void build_model_name();
    void build_modeling_type_data();
    void build_modeling_type();
    void build_placeholder_keeps_values();
    void build_experiment_name_follows();
    void build_advanced_options();
    void build_help_buttons_data();
    void build_help_buttons();

    void result_duration_data();
    void result_duration();
    void result_scores_data();
    void result_scores();
    void result_check_rules();
    void result_path_and_help();

    void search_version_text_data();
    void search_version_text();
    void search_starts_reset_and_filters();
    void search_results_and_choice();
    void search_mlflow_button_and_help();

    void predict_starts_collapsed_on_the_registry();
    void predict_location_switch_data();
    void predict_location_switch();
    void predict_ok_and_cancel_data();
    void predict_ok_and_cancel();
    void predict_local_load_refused_data();
    void predict_local_load_refused();
    void predict_local_model_shown();
    void predict_label_name_prefill_data();
    void predict_label_name_prefill();
    void predict_label_name_taken_data();
    void predict_label_name_taken();
    void predict_feature_rows_data();
    void predict_feature_rows();
    void predict_features_in_view();
    void predict_fuzzy_matching_data();
    void predict_fuzzy_matching();
    void predict_fuzzy_matching_failure_keeps_earlier_choices();
    void predict_dialog_size_data();
    void predict_dialog_size();
    void predict_registry_model_shown_data();
    void predict_registry_model_shown();
    void predict_registry_load_failures();
    void predict_open_model_ws();
    void predict_pick_local_files();
    void predict_pick_from_search();
    void predict_pick_from_s3();

private:
    BenchFixture fx;
    // Holds the configuration files the tests write and is deleted with the test object. As it is
    // declared after fx, it is destroyed before fx, so nothing in the fixture may need these files
    // while it is torn down.
    QTemporaryDir home;

    std::unique_ptr<BuildModelDialog> build_dialog(std::shared_ptr<WorksheetManager> wsm,
                                                   const QString& tab = QStringLiteral("sales"))
    {
        // The manager is moved in, so callers that pass a temporary keep no handle on it. The tab
        // argument is what the model name proposal uses: a sheet named "sales" opened with "shop"
        // proposes "Shop Price".
        auto dlg = std::make_unique<BuildModelDialog>(fx.win.get(), fx.state.get(), std::move(wsm), tab);
        // isVisible() is true only when the whole chain of parents is shown, so without show() the
        // tests that expect a visible widget would fail and those that expect a hidden one would
        // prove nothing.
        dlg->show();
        return dlg;
    }

    // A shown prediction dialog over `columns`; its OK handler counts the
    // calls into `ok_calls` when given and takes the answer unless told to
    // refuse it.
    std::unique_ptr<PredictDialog> predict_dialog(const QStringList& columns = {}, int* ok_calls = nullptr,
                                                  std::optional<QString> tracking_uri = std::nullopt,
                                                  bool refuse = false)
    {
        // The 7 is the id of the tab the dialog belongs to. The S3 test expects the same number in
        // the explore task and in the request to show the tab again, so change them together.
        auto dlg = std::make_unique<PredictDialog>(
            fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>(), 7, columns,
            [ok_calls, refuse](PredictDialog&) {
                if (ok_calls)
                    ++*ok_calls;
                // True tells the dialog to finish as accepted, false keeps it open with its fields
                // as they were.
                return !refuse;
            },
            tracking_uri);
        dlg->show();
        return dlg;
    }

    // A model configuration file with these features and help texts.
    QString write_conf(const QString& name, const QStringList& features, const QStringList& help = {},
                       const QString& contact = QString(), const QString& kind = QStringLiteral("tree"))
    {
        QJsonArray feats;
        // The help list may be shorter than the feature list; the features beyond its end get an
        // empty help text. With features age, income, city and help {"years"}, only age has help.
        for (int i = 0; i < features.size(); ++i)
            feats.append(QJsonObject{{"name", features[i]}, {"help", i < help.size() ? help[i] : QString()}});
        // The values match those of registered(): the description "who leaves" and the label
        // "left". Tests that load a model by both routes rely on this to expect the same text from
        // each. The kind can be varied because the parser refuses some kinds, such as "forest".
        const QJsonObject conf{{"name", "churn"},          {"desc", "who leaves"},
                               {"contact", contact},       {"predicted_label_name", "left"},
                               {"problem_type", "CLASSIFICATION"}, {"features", feats},
                               {"model", QJsonObject{{"kind", kind}}}};
        const QString path = home.filePath(name);
        QFile f(path);
        // A failure to open gives a null path instead of stopping the test. A caller that depends
        // on the file can check the result with isEmpty().
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        // The file is closed when f goes out of scope at the return, so the content is on disk
        // before the caller uses the path. Writing the same name again replaces the earlier file.
        f.write(QJsonDocument(conf).toJson());
        return path;
    }

    // A finished metadata job as its run left it.
    GetModelMetaThread* meta_job(PredictDialog& dlg, const ModelConfigPtr& conf,
                                 const std::optional<QByteArray>& prepare_ws = std::nullopt,
                                 const OPResult& result = OPResult::make_success())
    {
        // The job is built but not started; its result fields are filled by hand. This lets the
        // tests drive the dialog's handling of an answer without a node, a registry or any
        // waiting.
        auto* job = new GetModelMetaThread(fx.win.get(), fx.state.get(), dlg.wsm, QStringLiteral("models:/churn/1"));
        job->model_conf = conf;
        job->prepare_ws_binary = prepare_ws;
        job->op_result = result;
        // The dialog reads its answer from this pointer, so it has to be set before
        // _get_model_meta_finished, _display_mlflow_model or _on_open_model_ws is called. Calling
        // meta_job again replaces the current job.
        dlg.get_model_meta_thread = job;
        return job;
    }
};

namespace {

QStringList selected_columns(const PredictDialog& dlg) { return dlg.get_selected_features(); }

// The expanded size for `height`; never below what the shown widgets need.
// Within the room the screen leaves for it (the test screen is 800 x 600).
QSize expanded_size(const PredictDialog& dlg, int height)
{
    // The screen limit is applied last and so wins over the minimum. With a minimum of 300 and a
    // maximum of 550, a height of 280 becomes 300 and a height of 580 becomes 550. Both limits
    // come from the dialog, so this has to be called after it was resized.
    return QSize(600, std::min(std::max(height, dlg.minimumSize().height()), dlg.maximumSize().height()));
}

QStringList repeated(int n, const QString& text)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << text;
    return out;
}

QStringList label_texts(const QList<QLabel*>& labels)
{
    QStringList out;
    for (const QLabel* l : labels)
        out << (l ? l->text() : QStringLiteral("<none>"));
    return out;
}

// Makes a registry model as a metadata job would deliver it. A null inputs_json leaves the
// signature unset, which is a different case from inputs that are present but cannot be parsed.
ModelConfigPtr registered(const QString& name, const QString& inputs_json)
{
    auto mc = std::make_shared<ModelConfig>();
    mc->model_name = name;
    mc->model_desc = QStringLiteral("who leaves");
    mc->target = QStringLiteral("left");
    // The inputs are stored as a string inside the signature object, not as a nested array, so a
    // reader has to parse twice: first the signature, then the text under "inputs". Passing "[{"
    // gives a valid signature with a broken inner text.
    if (!inputs_json.isNull())
        mc->model_signature_json =
            QString::fromUtf8(QJsonDocument(QJsonObject{{"inputs", inputs_json}}).toJson(QJsonDocument::Compact));
    return mc;
}

} // namespace

void TestDialogPack2Models::build_training_rows_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("shown");
    // The proposal is the smaller of the row count and 100000: 200000 rows give 100000, while 5000
    // rows give 5000. The third row pins the boundary where both are equal.
    QTest::newRow("more than recommended") << qint64(200000) << "100000";
    QTest::newRow("fewer") << qint64(5000) << "5000";
    QTest::newRow("exactly recommended") << qint64(100000) << "100000";
}

void TestDialogPack2Models::build_training_rows()
{
    QFETCH(qint64, rows);
    QFETCH(QString, shown);
    auto dlg = build_dialog(make_wsm({int_col("n")}, rows));
    QCOMPARE(dlg->ui->training_samples_edit->text(), shown);
    auto* v = qobject_cast<const QIntValidator*>(dlg->ui->training_samples_edit->validator());
    QVERIFY(v);
    QCOMPARE(v->bottom(), 1);
    // The upper limit is the full row count even when the proposal is lower: with 200000 rows the
    // field shows 100000 but accepts up to 200000. The cast is there because top() returns an int
    // and QCOMPARE needs both sides of one type.
    QCOMPARE(qint64(v->top()), rows);
    // The spreadsheet row count is independent of the data.
    QCOMPARE(dlg->ui->excel_rows_edit->text(), QStringLiteral("100"));
    auto* xl = qobject_cast<const QIntValidator*>(dlg->ui->excel_rows_edit->validator());
    QVERIFY(xl);
    QCOMPARE(xl->bottom(), 1);
    QCOMPARE(xl->top(), CoreDef::MAX_EXCEL_ROWS);
}

void TestDialogPack2Models::build_target_list()
{
    // Time stamps and time spans are not offered as targets. Both kinds are placed between and
    // after usable columns, so the test also shows that leaving them out does not disturb the
    // order of the others.
    const Col when{"when", "datetime64[ns]", [](int64_t) { return CellValue(duck::Timestamp{0}); }};
    const Col span{"span", "timedelta64[ns]", [](int64_t) { return CellValue(duck::Timedelta{0}); }};
    const Col city{"city", "object", [](int64_t r) { return CellValue(QString::number(r % 3)); }};
    auto dlg = build_dialog(make_wsm({city, when, int_col("units"), span}, 10));
    QCOMPARE(items(dlg->ui->target_combo), (QStringList{"Please select=", "city=city", "units=units"}));
    QCOMPARE(dlg->ui->target_combo->currentIndex(), 0);
    // The placeholder carries no data at all. Its invalid QVariant is what tells "nothing chosen"
    // apart from a column, whatever that column is called.
    QVERIFY(!dlg->ui->target_combo->currentData().isValid());
    QCOMPARE(dlg->ui->model_name_edit->text(), QString());
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), QString());

    auto only_time = build_dialog(make_wsm({when, span}, 3));
    QCOMPARE(items(only_time->ui->target_combo), QStringList{"Please select="});
    // This manager has no worksheet set, unlike the frame above that merely has no usable column.
    // The dialog has to open in both cases and show the placeholder alone.
    auto no_columns = build_dialog(std::make_shared<WorksheetManager>());
    QCOMPARE(items(no_columns->ui->target_combo), QStringList{"Please select="});
    QVERIFY(!no_columns->ui->advanced_frame->isVisible());
}

void TestDialogPack2Models::build_model_name_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("name");
    // Underscores turn into blanks, and each word gets one capital with the rest in lower case, so
    // "MyData" becomes "Mydata". Doubled underscores and outer blanks leave no gap: "  net__value
    // " ends as "Net Value".
    QTest::newRow("underscores") << "sales_q1" << "unit_price" << "Sales Q1 Unit Price";
    QTest::newRow("lower after first") << "MyData" << "isActive" << "Mydata Isactive";
    QTest::newRow("doubled and blanks") << "t" << "  net__value " << "T Net Value";
}

void TestDialogPack2Models::build_model_name()
{
    QFETCH(QString, tab);
    QFETCH(QString, target);
    QFETCH(QString, name);
    auto dlg = build_dialog(make_wsm({int_col("a"), int_col(target)}, 10, tab), tab);
    // Entry 0 is the placeholder and entry 1 the column "a", so the target under test is entry 2.
    // The extra column makes sure the name comes from the chosen column and not simply from the
    // first one.
    dlg->ui->target_combo->setCurrentIndex(2);
    QCOMPARE(dlg->ui->model_name_edit->text(), name);
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), name + " (" + OSHelper::get_current_user_name() + ")");
}

void TestDialogPack2Models::build_modeling_type_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<int>("distinct"); // over 100 rows
    QTest::addColumn<QString>("type");
    // With 100 rows of whole numbers the proposal changes between 79 and 80 distinct values.
    // Floats are taken as regression even with 2 distinct values, and text as classification even
    // when all 100 differ, so for these the type decides and not the count.
    QTest::newRow("whole numbers, 79 distinct") << "int64" << 79 << "Classification";
    QTest::newRow("whole numbers, 80 distinct") << "int64" << 80 << "Regression";
    QTest::newRow("floats, 2 distinct") << "float64" << 2 << "Regression";
    QTest::newRow("text, 100 distinct") << "object" << 100 << "Classification";
    QTest::newRow("booleans") << "bool" << 2 << "Classification";
}

void TestDialogPack2Models::build_modeling_type()
{
    QFETCH(QString, dtype);
    QFETCH(int, distinct);
    QFETCH(QString, type);
    // The branches return different types, so the lambda names CellValue as its return type. The
    // value follows k = r % distinct: with distinct = 2, the bool column alternates true and
    // false, and the float column holds 0.5 and 1.5.
    const Col target{"target", dtype, [dtype, distinct](int64_t r) -> CellValue {
                         const int64_t k = r % distinct;
                         if (dtype == "float64")
                             return double(k) + 0.5;
                         if (dtype == "object")
                             return QString::number(k);
                         if (dtype == "bool")
                             return k == 0;
                         return k;
                     }};
    auto dlg = build_dialog(make_wsm({target}, 100));
    // Start from the other type, so the proposal shows.
    dlg->ui->modeling_type_combo->setCurrentText(type == "Regression" ? "Classification" : "Regression");
    // Choosing the target is what triggers the proposal. The frame has a single column, so it sits
    // at entry 1 behind the placeholder.
    dlg->ui->target_combo->setCurrentIndex(1);
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), type);
}

void TestDialogPack2Models::build_placeholder_keeps_values()
{
    // The sheet's own tab name is "sales" while the dialog is given "shop", so the expected "Shop
    // Price" shows which of the two goes into the name. 100 distinct values in 100 rows lead to
    // regression.
    auto dlg = build_dialog(make_wsm({int_col("price", 100)}, 100), "shop");
    dlg->ui->target_combo->setCurrentIndex(1);
    QCOMPARE(dlg->ui->model_name_edit->text(), QStringLiteral("Shop Price"));
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
    const QString exp = dlg->ui->log_exp_name_edit->text();
    // Going back to the placeholder proposes nothing new, and what was proposed or typed before
    // must not be wiped.
    dlg->ui->target_combo->setCurrentIndex(0);
    QCOMPARE(dlg->ui->model_name_edit->text(), QStringLiteral("Shop Price"));
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), exp);
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
}

void TestDialogPack2Models::build_experiment_name_follows()
{
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    const QString user = OSHelper::get_current_user_name();
    // setText changes the field from code, without a keystroke, and the experiment name has to
    // follow that as well. It must do so although no target was chosen.
    dlg->ui->model_name_edit->setText(QStringLiteral("Churn"));
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), "Churn (" + user + ")");
    dlg->ui->log_exp_name_edit->setText(QStringLiteral("my experiment"));
    // setText leaves the cursor at the end, so the key appends an "s" to "Churn". The experiment
    // name typed by hand just before is overwritten: each change of the model name rebuilds it.
    QTest::keyClick(dlg->ui->model_name_edit, Qt::Key_S);
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), "Churns (" + user + ")");
    dlg->ui->model_name_edit->clear();
    // An empty model name still gives the user suffix with its leading blank; the experiment field
    // is not cleared.
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), " (" + user + ")");
}

void TestDialogPack2Models::build_advanced_options()
{
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    QVERIFY(!dlg->ui->advanced_frame->isVisible());
    QVERIFY(!dlg->ui->advanced_check->isChecked());
    const int closed = dlg->height();
    dlg->ui->advanced_check->click();
    QVERIFY(dlg->ui->advanced_frame->isVisible());
    QVERIFY(dlg->height() > closed);
    dlg->ui->advanced_check->click();
    QVERIFY(!dlg->ui->advanced_frame->isVisible());
    // Closing the options has to restore the exact height, not only a smaller one, or the dialog
    // would creep in size with each opening and closing.
    QCOMPARE(dlg->height(), closed);
}

void TestDialogPack2Models::build_help_buttons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("starts");
    // The first column holds object names from the form, which the test looks up with findChild. A
    // renamed button has to be renamed here too, as the lookup gives a null pointer for an unknown
    // name.
    QTest::newRow("target") << "target_help_button" << "Target (objective) is the column";
    QTest::newRow("experiment") << "excel_rows_help_button"
                                << "Logs the experiment in an Mlflow database under the specified name.";
    QTest::newRow("training") << "training_samples_help_button" << "Number of rows to use for model training";
    QTest::newRow("gpu") << "gpu_help_button" << "Will use GPUs if your cloud node has them.";
}

void TestDialogPack2Models::build_help_buttons()
{
    QFETCH(QString, button);
    QFETCH(QString, starts);
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    dlg->ui->advanced_check->click();
    // The seam records the boxes raised while it lives, so it has to exist before the click. This
    // lets the test read the kind, title and text without anyone closing a box.
    NoticeSeam seam;
    dlg->findChild<QToolButton*>(button)->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Information);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Help"));
    QVERIFY2(seam.boxes.first().text.startsWith(starts), qPrintable(seam.boxes.first().text));
    // The box repeats the button's tool tip word for word. The table therefore checks only the
    // beginning of each text, and this line covers the rest.
    QCOMPARE(seam.boxes.first().text, dlg->findChild<QToolButton*>(button)->toolTip());
}


// ---------------------------------------------------------------------------
// Model result dialog

namespace {
// A score that is not set means the model has no such figure to report, and the dialog words its
// sentence by which of the two are present. The short name and version differ from the model name
// so that a test can tell which of them a text uses.
ModelConfigPtr result_config(const QString& problem, std::optional<double> score, std::optional<double> excel_score,
                             bool logged = true)
{
    auto mc = std::make_shared<ModelConfig>();
    mc->model_name = QStringLiteral("churn");
    mc->short_model_name = QStringLiteral("churn_m");
    mc->version_name = QStringLiteral("v2");
    mc->problem_type = problem;
    mc->score = score;
    mc->excel_score = excel_score;
    mc->log_experiments = logged;
    return mc;
}
} // namespace

void TestDialogPack2Models::result_duration_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("sentence");
    // Parts that are zero are left out, except that a duration of 0 still says "0 seconds". 3725
    // is 3600 + 120 + 5, hence 1 hour 2 minutes 5 seconds. Hours are the largest unit: 90061 is 25
    // * 3600 + 61 and gives 25 hours, not a day and an hour. A part of 1 is written in the
    // singular.
    QTest::newRow("zero") << qint64(0) << "churn model build is completed in 0 seconds.";
    QTest::newRow("one hour") << qint64(3600) << "churn model build is completed in 1 hour.";
    QTest::newRow("61 seconds") << qint64(61) << "churn model build is completed in 1 minute 1 second.";
    QTest::newRow("59 seconds") << qint64(59) << "churn model build is completed in 59 seconds.";
    QTest::newRow("all three") << qint64(3725) << "churn model build is completed in 1 hour 2 minutes 5 seconds.";
    QTest::newRow("past a day") << qint64(90061) << "churn model build is completed in 25 hours 1 minute 1 second.";
    QTest::newRow("two of each") << qint64(7322) << "churn model build is completed in 2 hours 2 minutes 2 seconds.";
}

void TestDialogPack2Models::result_duration()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, sentence);
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 2.0, std::nullopt), seconds);
    QCOMPARE(dlg.ui->modelel_summary_label->text(), sentence);
}

void TestDialogPack2Models::result_scores_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QVariant>("score");
    QTest::addColumn<QVariant>("excel_score");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("download_offered");
    // The expected figures go through the same formatter as the dialog's, so the rows test the
    // wording and the rounding and do not depend on how numbers are written.
    const NumberFormatUtil f;
    QTest::newRow("classification, full only")
        << "CLASSIFICATION" << QVariant(1.0) << QVariant()
        << "<b>Accuracy</b> of the model is <b>" + f.format_float(100.0) + "%</b>." << "What is Accuracy%?" << false;
    // The score is a share that is shown as a percentage with two decimals: 0.91234 becomes 91.23.
    // The problem type is written in mixed case to show that the comparison ignores case.
    QTest::newRow("classification, both, mixed case")
        << "Classification" << QVariant(0.91234) << QVariant(0.8)
        << "<b>Accuracy</b> of the full fledged model is <b>" + f.format_float(91.23) +
               "%</b>, and the accuracy of the Excel model is <b>" + f.format_float(80.0) + "%</b>."
        << "What is Accuracy%?" << true;
    QTest::newRow("regression, excel only")
        << "REGRESSION" << QVariant() << QVariant(2.5)
        << "Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>" + f.format_float(2.5) + "</b>."
        << "What is MAE?" << true;
    QTest::newRow("regression, both")
        << "REGRESSION" << QVariant(1.5) << QVariant(2.5)
        << "Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>" + f.format_float(1.5) +
               "</b>, and the MAE for the Excel model is <b>" + f.format_float(2.5) + "</b>."
        << "What is MAE?" << true;
    // A type that is neither classification nor regression gets no sentence and no help text, yet
    // the help button still has the MAE caption.
    QTest::newRow("other type") << "CLUSTERING" << QVariant(1.5) << QVariant() << "" << "What is MAE?" << false;
}

void TestDialogPack2Models::result_scores()
{
    QFETCH(QString, problem);
    QFETCH(QVariant, score);
    QFETCH(QVariant, excel_score);
    QFETCH(QString, sentence);
    QFETCH(QString, caption);
    QFETCH(bool, download_offered);
    // The table stores scores as QVariant, where an invalid value means "not set". This turns it
    // back into an empty optional, which keeps a missing score apart from a score of 0.
    const auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt; };
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config(problem, opt(score), opt(excel_score)), 10);
    dlg.show();
    QCOMPARE(dlg.ui->model_summary_label_2->text(), sentence);
    QCOMPARE(dlg.ui->help_button->text(), caption);
    // The download is offered exactly in the rows that have an Excel score, as without one there
    // is no Excel model to fetch.
    QCOMPARE(dlg.ui->download_xl_check->isVisible(), download_offered);
    QVERIFY(!dlg.ui->predict_now_check->isVisible());
    QVERIFY(!dlg.ui->xl_path_frame->isVisible());
    QVERIFY(!dlg.ui->header_img_label->pixmap()->isNull());
    // The proposed file is built from the short name and the version, "churn_m" and "v2", not from
    // the full model name "churn".
    QCOMPARE(dlg.ui->xl_path_edit->text(),
             QDir::toNativeSeparators(CoreDef::WORKING_DIR() + "/models/excel/churn_m_v2_" +
                                      CoreDef::XL_MODEL_FILE_NAME));
    if (problem == "CLUSTERING")
        QVERIFY(dlg.help_text.isEmpty());
}

void TestDialogPack2Models::result_check_rules()
{
    // The last argument says the experiments were not logged, which hides the tracking box while
    // the register box stays visible.
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 1.0, 2.0, false), 10);
    dlg.show();
    QVERIFY(!dlg.ui->mlflow_check->isVisible());
    QVERIFY(dlg.ui->mlflow_register_model_check->isVisible());
    // Make the tracking choice reachable for the rules.
    dlg.ui->mlflow_check->show();
    dlg.ui->download_xl_check->click();
    QVERIFY(dlg.ui->xl_path_frame->isVisible());
    // Taken while the path row is open, so that the check after delete-all can show that closing
    // the row did not make the dialog grow.
    const int open_height = dlg.height();
    dlg.ui->mlflow_check->click();
    dlg.ui->jupyter_check->click();
    dlg.ui->mlflow_register_model_check->click();
    // Delete-all unticks the download, tracking and notebook boxes, but not the register box,
    // which may stay ticked together with it. The path row has to go as well, since it belongs to
    // the unticked download.
    dlg.ui->delete_all_check->click();
    QVERIFY(dlg.ui->delete_all_check->isChecked());
    QVERIFY(!dlg.ui->download_xl_check->isChecked());
    QVERIFY(!dlg.ui->mlflow_check->isChecked());
    QVERIFY(!dlg.ui->jupyter_check->isChecked());
    QVERIFY(dlg.ui->mlflow_register_model_check->isChecked());
    QVERIFY(!dlg.ui->xl_path_frame->isVisible());
    QVERIFY(dlg.height() <= open_height);
    // The latest click wins.
    dlg.ui->download_xl_check->click();
    QVERIFY(!dlg.ui->delete_all_check->isChecked());
    QVERIFY(dlg.ui->xl_path_frame->isVisible());
    // The same rule from the other side: once delete-all is ticked, ticking the notebook box
    // clears it, just as ticking the download box did.
    dlg.ui->delete_all_check->click();
    dlg.ui->jupyter_check->click();
    QVERIFY(!dlg.ui->delete_all_check->isChecked());
}

void TestDialogPack2Models::result_path_and_help()
{
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 1.0, 2.0), 10);
    dlg.show();
    // The file dialog has to start in the shared last used folder. It is set here because fx.state
    // is common to all tests and may hold something else by now.
    fx.state->last_used_folder = home.path();
    // The folder out/sub does not exist in home. Choosing a path only fills the field and
    // remembers the folder, so neither has to exist at this point.
    const QString chosen = home.filePath(QStringLiteral("out/sub/model.xlsx"));
    NoticeSeam seam;
    seam.answer_dialog(chosen);
    dlg.ui->xl_path_button->click();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs.first().title, QStringLiteral("Save Excel File"));
    // The file dialog proposes the plain name "model.xlsx" in the last used folder, without the
    // "churn_m_v2_" prefix that the path field started with.
    QCOMPARE(seam.dialogs.first().dir, QDir(home.path()).filePath(QStringLiteral("model.xlsx")));
    QCOMPARE(seam.dialogs.first().filter, QStringLiteral("Excel (*.xlsx)"));
    QCOMPARE(dlg.ui->xl_path_edit->text(), chosen);
    // The folder of the chosen file becomes the new last used folder in the shared state, so the
    // next file dialog that reads it starts there.
    QCOMPARE(fx.state->last_used_folder, home.filePath(QStringLiteral("out/sub")));
    // A cancelled choice changes nothing.
    dlg.ui->xl_path_button->click();
    QCOMPARE(dlg.ui->xl_path_edit->text(), chosen);
    QCOMPARE(fx.state->last_used_folder, home.filePath(QStringLiteral("out/sub")));

    dlg.ui->help_button->click();
    // The seam counts file dialogs and notice boxes apart, so the two file dialogs above do not
    // count here and the help box is the first one.
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Help"));
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("Regression MAE in plain English: \n\n")));
}

// ---------------------------------------------------------------------------
// Model search dialog

namespace {
// An empty optional means the model has no version in that stage. The time stamps are left alone,
// so the version texts of these models have no date.
ModelSearchResult found_model(const QString& name, std::optional<qint64> latest, std::optional<qint64> staging,
                              std::optional<qint64> prod)
{
    ModelSearchResult r;
    r.model_name = name;
    r.latest_v = latest;
    r.latest_staging_v = staging;
    r.latest_prod_v = prod;
    return r;
}
// Reads the four columns of a result row. Column 0 is the model name and column 1 the latest
// version.
QStringList row_texts(const QTreeWidgetItem* item)
{
    return {item->text(0), item->text(1), item->text(2), item->text(3)};
}
} // namespace

void TestDialogPack2Models::search_version_text_data()
{
    QTest::addColumn<QVariant>("version");
    QTest::addColumn<QVariant>("timestamp");
    QTest::addColumn<QString>("text");
    const QDateTime when(QDate(2022, 4, 15), QTime(5, 20));
    const qint64 secs = when.toSecsSinceEpoch();
    // The expected date is written through the locale, like the dialog's, so month names match on
    // any machine. The text keeps its blanks: one in front, two after the number and one at the
    // end.
    const QString dated = " 3  (" + QLocale().toString(when, "MMM dd yyyy HH:mm") + ") ";
    QTest::newRow("no version") << QVariant() << QVariant(secs) << "";
    QTest::newRow("version 0") << QVariant(0) << QVariant(secs) << "";
    QTest::newRow("no time stamp") << QVariant(7) << QVariant() << " 7  ";
    QTest::newRow("time stamp 0") << QVariant(7) << QVariant(0) << " 7  ";
    QTest::newRow("negative time stamp") << QVariant(7) << QVariant(-secs) << " 7  ";
    // The unit of a time stamp is told by its size. The same moment given as seconds, as a
    // thousand times that and as a million times that has to give the same date.
    QTest::newRow("seconds") << QVariant(3) << QVariant(secs) << dated;
    QTest::newRow("milliseconds") << QVariant(3) << QVariant(secs * 1000) << dated;
    QTest::newRow("microseconds") << QVariant(3) << QVariant(secs * 1000000) << dated;
    // A time stamp outside the plausible range drops only the date; the version is still shown.
    // 1300000000000 read as milliseconds falls in 2011, before the limit.
    QTest::newRow("before 2015") << QVariant(3) << QVariant(Q_INT64_C(1300000000000)) << " 3  ";
    // Counted from the present moment, one day ahead, so that this row stays in the future
    // whenever the test runs.
    QTest::newRow("in the future") << QVariant(3) << QVariant(QDateTime::currentSecsSinceEpoch() + 86400) << " 3  ";
}

void TestDialogPack2Models::search_version_text()
{
    QFETCH(QVariant, version);
    QFETCH(QVariant, timestamp);
    QFETCH(QString, text);
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    // An invalid QVariant in the table becomes an empty optional, so "no version" and "version 0"
    // reach the method as different inputs even though both give an empty text.
    const std::optional<qint64> v = version.isValid() ? std::optional<qint64>(version.toLongLong()) : std::nullopt;
    const std::optional<qint64> ts =
        timestamp.isValid() ? std::optional<qint64>(timestamp.toLongLong()) : std::nullopt;
    QCOMPARE(dlg._get_version_str(v, ts), text);
    // Both arguments default to none.
    QCOMPARE(dlg._get_version_str(), QString());
}

void TestDialogPack2Models::search_starts_reset_and_filters()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    QVERIFY(!dlg.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisible());
    QVERIFY(!dlg.ui->v_to_use_combo->isVisible());
    QVERIFY(!dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.ui->results_tree->rootIsDecorated());
    NoticeSeam seam;
    // The three names are a null text, blanks only and a word with an accent. The first two lead
    // to a search without a filter; the last shows that letters outside ASCII survive the way into
    // the job.
    for (const QString& name : {QString(), QStringLiteral("  "), QStringLiteral("Prévision")}) {
        dlg.ui->model_name_edit->setText(name);
        QTest::keyClick(dlg.ui->model_name_edit, Qt::Key_Return);
        // The job is looked at before the event loop runs again, while the dialog still holds it.
        // A QPointer is used because it turns null when the job is deleted, where a plain pointer
        // would dangle.
        QPointer<SearchModelsThread> job = dlg.search_models_thread;
        QVERIFY(job);
        // The typed words become a name search, never a raw filter text.
        const QString filter = ModelRegistry::name_search_filter(name);
        QCOMPARE(job->filter_string_b64.value_or("<none>"),
                 filter.isEmpty() ? QString() : QString::fromLatin1(filter.toUtf8().toBase64()));
        // In the pattern '%%1%' only %1 is replaced by arg(), so the outer percent signs remain as
        // wildcards: the name Prévision gives name ILIKE '%Prévision%'.
        if (!name.trimmed().isEmpty())
            QCOMPARE(filter, QStringLiteral("name ILIKE '%%1%'").arg(name));
        QCOMPARE(job->max_results, 100);
        // This row is shown only while the search runs. The check has to come before the wait
        // below, because the end of the search removes it.
        QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(0)), (QStringList{"Searching models..", "", "", ""}));
        // Without a node connection the search fails and says so.
        QVERIFY(QTest::qWaitFor([&] { return !dlg.search_models_thread; }, 10000));
        QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    }
    // Each of the three searches reported its failure once; the seam lives outside the loop and so
    // collects all of them.
    QCOMPARE(seam.boxes.size(), 3);
    QVERIFY2(seam.boxes.first().text.contains(QStringLiteral("Could not search model..")), qPrintable(seam.boxes.first().text));
}

void TestDialogPack2Models::search_results_and_choice()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    // As with meta_job, this job is not started. Its result is set by hand and _search_finished is
    // called directly, which makes the test independent of a registry.
    auto* job = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    job->op_result = OPResult::make_success();
    // The four models cover all stages, the latest version only, production only and no version at
    // all. The choices checked further down rest on these four shapes and on their order.
    job->model_search_results = ModelSearchResults{{found_model("churn", 4, 3, 2), found_model("sales", 1, {}, {}),
                                                    found_model("fraud", {}, {}, 5), found_model("none", {}, {}, {})}};
    dlg.search_models_thread = job;
    // A superseded search's finish is ignored.
    auto* old = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    dlg._search_finished(old);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    dlg._search_finished(job);
    // The finished job is released from the dialog, which also marks that no search is running.
    QVERIFY(!dlg.search_models_thread);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 4);
    QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(1)), (QStringList{"sales  ", " 1  ", "", ""}));
    QCOMPARE(dlg.ui->v_to_use_label->text(), QStringLiteral("Please select a model, or"));
    QVERIFY(dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.ui->v_to_use_combo->isVisible());

    // Selects one row and returns the offered versions followed by the preselected one, marked
    // with "=". The selection is cleared first so that exactly one row is selected. A model
    // without versions gives a lone "=".
    const auto pick = [&](int row) {
        dlg.ui->results_tree->clearSelection();
        dlg.ui->results_tree->topLevelItem(row)->setSelected(true);
        QStringList out;
        for (int i = 0; i < dlg.ui->v_to_use_combo->count(); ++i)
            out << dlg.ui->v_to_use_combo->itemText(i);
        return out << "=" + dlg.ui->v_to_use_combo->currentText();
    };
    // The stages are listed as production, staging, latest, and "latest" is preselected when it
    // exists. The model "fraud" has only a production version, so that one is preselected instead.
    QCOMPARE(pick(0), (QStringList{"production", "staging", "latest", "=latest"}));
    QCOMPARE(dlg.selected_model.value_or(QString()), QStringLiteral("churn"));
    QVERIFY(dlg.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisible());
    QCOMPARE(dlg.ui->v_to_use_label->text(), QStringLiteral("Version to use:"));
    QCOMPARE(pick(1), (QStringList{"latest", "=latest"}));
    QCOMPARE(pick(2), (QStringList{"production", "=production"}));
    // A model without any version can still be selected but offers nothing to use, and the
    // versions of the row before it must be gone.
    QCOMPARE(pick(3), (QStringList{"="}));

    // An empty answer shows one row saying so.
    auto* empty = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    empty->op_result = OPResult::make_success();
    empty->model_search_results = ModelSearchResults{};
    dlg.search_models_thread = empty;
    dlg._search_finished(empty);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 1);
    QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(0)), (QStringList{"No model found..  ", "", "", ""}));
    QVERIFY(!dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.selected_model);
}

void TestDialogPack2Models::search_mlflow_button_and_help()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    NoticeSeam seam;
    dlg.ui->mlflow_help_button->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("MLflow UI"));
    // The box shows the button's tool tip, so a change to the form's text reaches both.
    QCOMPARE(seam.boxes.first().text, dlg.ui->mlflow_help_button->toolTip());
    QVERIFY(seam.boxes.first().text.contains(QStringLiteral("\nSuch as  models:/My fav model/3\n")));
    dlg.ui->open_mlflow_ui_button->click();
    // Asking for the registry's page ends the dialog as accepted but without a model. A caller has
    // to look at open_mlflow_ui to tell this from a chosen model.
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(dlg.open_mlflow_ui);
    QVERIFY(!dlg.selected_model);
}

// ---------------------------------------------------------------------------
// Prediction dialog

void TestDialogPack2Models::predict_starts_collapsed_on_the_registry()
{
    auto dlg = predict_dialog({"a"});
    const Ui_PredictDialog& ui = *dlg->ui;
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Predict the unknown using AI/ML models"));
    QCOMPARE(ui.model_location_combo->currentText(), QStringLiteral("Cloud Node (MLflow)"));
    QCOMPARE(ui.model_path_label->text(), QStringLiteral("Model URI:"));
    QCOMPARE(ui.model_path_line_edit->placeholderText(), QStringLiteral("Model or run URI. You can click [...] to search"));
    QCOMPARE(ui.model_path_line_edit->text(), QString());
    QVERIFY(!ui.model_details_frame->isVisible());
    QVERIFY(!ui.open_model_ws_button->isVisible());
    // These three widgets come from the form but take no part in the dialog: they are hidden and
    // out of the grid, so the feature rows start at grid row 0. The casts give the list one
    // element type, which the loop needs.
    for (QWidget* w : {static_cast<QWidget*>(ui.temp_field_name_label), static_cast<QWidget*>(ui.temp_param_combo),
                       static_cast<QWidget*>(ui.temp_field_help)}) {
        QVERIFY(w->isHidden());
        QCOMPARE(ui.params_grid_layout->indexOf(w), -1);
    }
    QVERIFY(dlg->features_list.isEmpty() && dlg->feature_combo_list.isEmpty() && dlg->feature_label_list.isEmpty());
    QVERIFY(!dlg->open_mlflow_ui);
    QVERIFY(!dlg->mlflow_tracking_uri);
    QVERIFY(dlg->get_selected_features().isEmpty());
    // 600 x 180 is the size without a model on show. The later tests come back to it whenever the
    // details are hidden.
    QCOMPARE(dlg->size(), QSize(600, 180));
    // The dialog made here lives until the comparison is over, so its member can be read directly.
    // The tracking URI is kept as given, and it is unset when none was passed.
    QCOMPARE(predict_dialog({}, nullptr, QStringLiteral("sqlite:///r.db"))->mlflow_tracking_uri,
             std::optional<QString>(QStringLiteral("sqlite:///r.db")));
}

void TestDialogPack2Models::predict_location_switch_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("mlflow");
    QTest::addColumn<bool>("s3");
    QTest::newRow("this computer") << 1 << "Model path:" << "Please enter model path on your computer" << false << false;
    QTest::newRow("S3") << 2 << "Model path:" << "Please enter S3 path" << false << true;
    QTest::newRow("back to the registry") << 0 << "Model URI:" << "Model or run URI. You can click [...] to search"
                                          << true << false;
}

void TestDialogPack2Models::predict_location_switch()
{
    QFETCH(int, index);
    QFETCH(QString, label);
    QFETCH(QString, hint);
    QFETCH(bool, mlflow);
    QFETCH(bool, s3);
    auto dlg = predict_dialog({"age"});
    // A model on show first: the switch empties the path and the panel.
    dlg->ui->model_location_combo->setCurrentIndex(1);
    dlg->ui->model_path_line_edit->setText(write_conf("m.conf", {"age", "income"}));
    dlg->_load_model_details();
    QVERIFY(dlg->ui->model_details_frame->isVisible());
    QCOMPARE(dlg->feature_combo_list.size(), 2);
    // Setting a combo box to the index it already has sends no change signal. For the row that
    // tests index 1 the dialog therefore goes to 0 first; otherwise nothing would be cleared.
    if (index == 1)
        dlg->ui->model_location_combo->setCurrentIndex(0); // a real change
    dlg->ui->model_location_combo->setCurrentIndex(index);
    QCOMPARE(dlg->ui->model_path_label->text(), label);
    QCOMPARE(dlg->ui->model_path_line_edit->placeholderText(), hint);
    QCOMPARE(dlg->ui->model_path_line_edit->text(), QString());
    QCOMPARE(dlg->is_mlflow_location(), mlflow);
    QCOMPARE(dlg->is_s3_location(), s3);
    QVERIFY(!dlg->ui->model_details_frame->isVisible());
    QVERIFY(dlg->feature_combo_list.isEmpty());
    // The row's combo box can still be found by name, because its removal hides it at once and
    // does not destroy it on the spot. What counts is that it is hidden and out of the grid.
    QVERIFY(dlg->findChild<QComboBox*>(QStringLiteral("feature_combo_0"))->isHidden());
    QCOMPARE(dlg->ui->params_grid_layout->count(), 0);
    QCOMPARE(dlg->size(), QSize(600, 180));
}

void TestDialogPack2Models::predict_ok_and_cancel_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("calls");
    QTest::addColumn<bool>("refused");
    QTest::newRow("OK") << "ok" << 1 << false;
    // An answer the worksheet refuses leaves the dialog open as it was.
    QTest::newRow("OK refused") << "ok" << 1 << true;
    QTest::newRow("Cancel") << "cancel" << 0 << false;
    QTest::newRow("Escape") << "escape" << 0 << false;
    QTest::newRow("window closed") << "close" << 0 << false;
}

void TestDialogPack2Models::predict_ok_and_cancel()
{
    QFETCH(QString, how);
    QFETCH(int, calls);
    QFETCH(bool, refused);
    int ok_calls = 0;
    auto dlg = predict_dialog({"a"}, &ok_calls, std::nullopt, refused);
    dlg->ui->predicted_label_name_line_edit->setText(QStringLiteral("score"));
    // OK goes through the handler, which may refuse. Cancel, Escape and closing the window must
    // all bypass it and end as rejected.
    if (how == "ok")
        dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    else if (how == "cancel")
        dlg->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    else if (how == "escape")
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
    else
        dlg->close();
    QCOMPARE(ok_calls, calls);
    // The handler was called once and said no. The dialog has to stay visible with the typed label
    // name, so that the user can correct it.
    if (refused) {
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->ui->predicted_label_name_line_edit->text(), QStringLiteral("score"));
        return;
    }
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), calls ? int(QDialog::Accepted) : int(QDialog::Rejected));
}

void TestDialogPack2Models::predict_local_load_refused_data()
{
    QTest::addColumn<QString>("path"); // "<home>" stands for the test's folder
    QTest::addColumn<QString>("message");
    // The checks run in order, existence first and file type second: a missing .txt is reported as
    // missing, not as the wrong type. The path is used as typed, so "m.conf " with a trailing
    // blank is a different file and is not found.
    QTest::newRow("empty path") << "" << "File doesn't exist. \n";
    QTest::newRow("trailing blank") << "<home>/m.conf " << "File doesn't exist. \n<home>/m.conf ";
    QTest::newRow("existing .txt") << "<home>/m.txt" << "Please select a model configuration (.conf) file.";
    QTest::newRow("missing .txt") << "<home>/none.txt" << "File doesn't exist. \n<home>/none.txt";
}

void TestDialogPack2Models::predict_local_load_refused()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    path.replace("<home>", home.path());
    message.replace("<home>", home.path());
    // Both files have to exist for the table to mean anything. The blank is then the only reason
    // why "m.conf " fails, and m.txt holds a good configuration that is refused for its name
    // alone.
    QVERIFY(!write_conf("m.conf", {"a"}).isEmpty());
    QVERIFY(!write_conf("m.txt", {"a"}).isEmpty());
    auto dlg = predict_dialog({"a"});
    dlg->ui->model_location_combo->setCurrentIndex(1);
    dlg->ui->model_path_line_edit->setText(path);
    NoticeSeam seam;
    dlg->_load_model_details();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().text, "An error occurred:\n\n" + message);
    // A refused load leaves no trace: neither the raw text nor a parsed configuration is kept, and
    // the panel stays closed.
    QVERIFY(!dlg->model_conf_data);
    QVERIFY(!dlg->model_conf);
    QVERIFY(!dlg->ui->model_details_frame->isVisible());
}

void TestDialogPack2Models::predict_local_model_shown()
{
    auto dlg = predict_dialog({"AGE", "cities"});
    dlg->ui->model_location_combo->setCurrentIndex(1);
    // Upper-case ".CONF" is a configuration file too.
    const QString first = write_conf("first.CONF", {"age", "income", "city"}, {"years"}, "ana@example.com");
    dlg->ui->model_path_line_edit->setText(first);
    NoticeSeam seam;
    dlg->_load_model_details();
    QVERIFY(seam.boxes.isEmpty());
    QFile f(first);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The raw text of the file is kept next to the parsed configuration, unchanged, and not
    // written anew from the parsed values.
    QCOMPARE(dlg->model_conf_data, std::optional<QString>(QString::fromUtf8(f.readAll())));
    QVERIFY(dlg->model_conf.local);
    QCOMPARE(dlg->ui->model_name_label->text(), QStringLiteral("churn"));
    QCOMPARE(dlg->ui->model_description_label->text(), QStringLiteral("who leaves\nContact: ana@example.com"));
    QCOMPARE(dlg->ui->predicted_label_name_line_edit->text(), QStringLiteral("left"));
    QVERIFY(dlg->ui->model_details_frame->isVisible());
    QVERIFY(!dlg->ui->open_model_ws_button->isVisible());
    // The rows follow the order of the features in the file, and get_selected_features gives the
    // columns in that same order. "income" finds no column and keeps its place as an empty text.
    QCOMPARE(label_texts(dlg->feature_label_list), (QStringList{"age : ", "income : ", "city : "}));
    QCOMPARE(selected_columns(*dlg), (QStringList{"AGE", "", "cities"}));
    // Three features give 280 + 3 * 30 = 370, before the limits in expanded_size. The second model
    // has one feature and so asks for 310.
    QCOMPARE(dlg->size(), expanded_size(*dlg, 370));

    // A second model replaces the rows; its description has no contact.
    const QString second = write_conf("second.conf", {"cities"});
    // A copy of the list, taken before the second load empties the dialog's own. The old combo
    // boxes are still read afterwards, so the dialog may hide and detach them at once but must
    // leave their deletion to the event loop.
    QList<QComboBox*> old_combos = dlg->feature_combo_list;
    dlg->ui->model_path_line_edit->setText(second);
    dlg->_load_model_details();
    for (QComboBox* c : old_combos) {
        QVERIFY(c->isHidden());
        QCOMPARE(c->count(), 0);
        QCOMPARE(dlg->ui->params_grid_layout->indexOf(c), -1);
    }
    QCOMPARE(dlg->ui->model_description_label->text(), QStringLiteral("who leaves"));
    QCOMPARE(selected_columns(*dlg), QStringList{"cities"});
    QCOMPARE(dlg->size(), expanded_size(*dlg, 310));

    // A configuration the parser refuses hides the panel and says why.
    const QString bad = write_conf("bad.conf", {"cities"}, {}, QString(), QStringLiteral("forest"));
    dlg->ui->model_path_line_edit->setText(bad);
    dlg->_load_model_details();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().text, "A system error occurred:\n\nCould not parse model .conf file. \n" +
                                          dlg->model_conf.local->verify_model_conf() + ".");
    QVERIFY(!dlg->ui->model_details_frame->isVisible());
    QCOMPARE(dlg->size(), QSize(600, 180));

    // A folder named like a configuration file cannot be read: the failure
    // goes on to the application's handler, the dialog keeps its state.
    QVERIFY(QDir(home.path()).mkpath("folder.conf"));
    dlg->ui->model_path_line_edit->setText(home.filePath("folder.conf"));
    QVERIFY_EXCEPTION_THROWN(dlg->_load_model_details(), LVXException);
    QCOMPARE(dlg->ui->model_name_label->text(), QStringLiteral("churn"));
}

void TestDialogPack2Models::predict_label_name_prefill_data()
{
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("shown");
    QTest::newRow("free") << QStringList{"age"} << "left";
    QTest::newRow("a column") << QStringList{"age", "left"} << "left_predicted";
    // A free name is found by appending "_predicted" and then counting from 2. Here left,
    // left_predicted and left_predicted_2 are all columns, so left_predicted_3 is the first free
    // one.
    QTest::newRow("free name taken too") << QStringList{"left", "left_predicted", "left_predicted_2"}
                                         << "left_predicted_3";
    // Case counts here: a column "Left" does not take the name "left". The matching of features to
    // columns, in contrast, ignores case.
    QTest::newRow("other case") << QStringList{"Left"} << "left";
}

// The model's label name is shown as a free name when the worksheet already
// has that column, for a local configuration and a registered model alike.
void TestDialogPack2Models::predict_label_name_prefill()
{
    QFETCH(QStringList, columns);
    QFETCH(QString, shown);
    auto local = predict_dialog(columns);
    local->ui->model_location_combo->setCurrentIndex(1);
    local->ui->model_path_line_edit->setText(write_conf("label.conf", {"age"}));
    NoticeSeam seam;
    local->_load_model_details();
    QCOMPARE(local->ui->predicted_label_name_line_edit->text(), shown);

    // The second route sets the job and calls _display_mlflow_model directly. registered() uses
    // the same label name as write_conf, so both dialogs have to show the same text.
    auto reg = predict_dialog(columns);
    meta_job(*reg, registered(QStringLiteral("churn"), QStringLiteral("[{\"name\": \"age\", \"type\": \"long\"}]")));
    reg->_display_mlflow_model();
    QCOMPARE(reg->ui->predicted_label_name_line_edit->text(), shown);
    QVERIFY(seam.boxes.isEmpty());
}

void TestDialogPack2Models::predict_label_name_taken_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("answer"); // QMessageBox::StandardButton; NoButton: the default
    QTest::addColumn<int>("questions");
    QTest::addColumn<QString>("used"); // the name OK went on with; empty: the dialog stayed open
    QTest::addColumn<QString>("shown");
    QTest::newRow("free name") << "score" << int(QMessageBox::NoButton) << 0 << "score" << "score";
    QTest::newRow("empty") << "" << int(QMessageBox::NoButton) << 0 << "" << "";
    // No answer is prepared for this row, so the seam gives the box's default button. That has to
    // be Save, which keeps the column, so that pressing Enter does not lose data.
    QTest::newRow("column, default keeps") << "region" << int(QMessageBox::NoButton) << 1 << "" << "region_predicted";
    QTest::newRow("column, Keep") << "region" << int(QMessageBox::Save) << 1 << "" << "region_predicted";
    QTest::newRow("column, Replace") << "region" << int(QMessageBox::Yes) << 1 << "region" << "region";
}

// OK on a label name that is already a column asks first; only Replace goes
// on with it, the default keeps the column and offers the free name.
void TestDialogPack2Models::predict_label_name_taken()
{
    QFETCH(QString, typed);
    QFETCH(int, answer);
    QFETCH(int, questions);
    QFETCH(QString, used);
    QFETCH(QString, shown);
    QStringList names;
    auto dlg = std::make_unique<PredictDialog>(
        fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>(), 7, QStringList{"region", "sales"},
        [&names](PredictDialog& d) {
            names << d.ui->predicted_label_name_line_edit->text();
            return true;
        });
    dlg->show();
    dlg->ui->predicted_label_name_line_edit->setText(typed);
    NoticeSeam seam;
    // Without a prepared answer the box falls back to its default button, so NoButton in the table
    // means that nothing is prepared.
    if (answer != int(QMessageBox::NoButton))
        seam.answer(QMessageBox::StandardButton(answer));
    dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(seam.boxes.size(), questions);
    if (questions) {
        QCOMPARE(seam.boxes.first().kind, NoticeKind::Question);
        QVERIFY(seam.boxes.first().text.contains("\"region\""));
        QVERIFY(seam.boxes.first().text.contains("\"region_predicted\""));
        QCOMPARE(seam.boxes.first().default_button, QMessageBox::Save);
    }
    QCOMPARE(dlg->ui->predicted_label_name_line_edit->text(), shown);
    // An empty name in the table has two meanings, and the number of questions tells them apart.
    // With a question it means OK was held back; without one, as in the row "empty", OK went on
    // with an empty label name.
    QCOMPARE(names, questions && used.isEmpty() ? QStringList() : QStringList{used});
    QCOMPARE(dlg->isVisible(), names.isEmpty());
    // Reached only when the column was kept. The field now holds "region_predicted", which is
    // free, so the second OK must go through and the count of boxes must not rise.
    if (names.isEmpty()) {
        // A second OK goes on with the free name, without a question.
        dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(seam.boxes.size(), questions);
        QCOMPARE(names, QStringList{shown});
    }
}

void TestDialogPack2Models::predict_feature_rows_data()
{
    QTest::addColumn<QStringList>("features");
    QTest::addColumn<QStringList>("help");
    QTest::addColumn<QStringList>("help_labels"); // "<none>": a row without help
    QTest::newRow("no help") << QStringList{"a", "b"} << QStringList{} << QStringList{"<none>", "<none>"};
    QTest::newRow("shorter help") << QStringList{"a", "b", "c"} << QStringList{"for a"}
                                  << QStringList{"for a", "<none>", "<none>"};
    // Help texts beyond the last feature are ignored. A text of blanks still counts as help and
    // gets its label; only an empty one gives a row without a label.
    QTest::newRow("longer help, blanks count") << QStringList{"a"} << QStringList{"  ", "extra"} << QStringList{"  "};
    QTest::newRow("empty help") << QStringList{"a", "b"} << QStringList{"", "for b"} << QStringList{"<none>", "for b"};
    QTest::newRow("no features") << QStringList{} << QStringList{"x"} << QStringList{};
}

void TestDialogPack2Models::predict_feature_rows()
{
    QFETCH(QStringList, features);
    QFETCH(QStringList, help);
    QFETCH(QStringList, help_labels);
    auto dlg = predict_dialog({"x", "y"});
    // The lists are set by hand, so the rows are built without a model file and without matching.
    // That is why the combo boxes stay on their blank entry.
    dlg->features_list = features;
    dlg->features_help_list = help;
    dlg->_display_features();
    QCOMPARE(dlg->feature_label_list.size(), features.size());
    QCOMPARE(dlg->feature_combo_list.size(), features.size());
    // The help list has one entry for each feature, with null where there is no help, so one index
    // fits the names, the combo boxes and the help labels alike.
    QCOMPARE(label_texts(dlg->feature_help_label_list), help_labels);
    for (int i = 0; i < features.size(); ++i) {
        QLabel* label = dlg->feature_label_list[i];
        QComboBox* combo = dlg->feature_combo_list[i];
        QCOMPARE(label->objectName(), QStringLiteral("feature_label_%1").arg(i));
        QCOMPARE(label->text(), features[i] + " : ");
        QCOMPARE(label->toolTip(), i < help.size() ? help[i] : QString());
        QCOMPARE(combo->objectName(), QStringLiteral("feature_combo_%1").arg(i));
        // The blank entry plus the columns x and y. The blank one comes first and stands for "not
        // mapped".
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->currentText(), QString());
        // Grid row i belongs to feature i, and the combo box sits in column 1. The row and span
        // values are out parameters of getItemPosition, preset to values that would fail if the
        // widget were not in the grid.
        int row = -1, col = -1, rs = 0, cs = 0;
        dlg->ui->params_grid_layout->getItemPosition(dlg->ui->params_grid_layout->indexOf(combo), &row, &col, &rs, &cs);
        QCOMPARE(QPoint(row, col), QPoint(i, 1));
        if (QLabel* h = dlg->feature_help_label_list[i]) {
            QCOMPARE(h->objectName(), QStringLiteral("field_help_label_%1").arg(i));
            QVERIFY(h->wordWrap());
        }
    }
    // Unmapped features keep their place in the choice.
    QCOMPARE(dlg->get_selected_features(), repeated(features.size(), QString()));
}

// Up to eight features are in view without scrolling; more scroll.
void TestDialogPack2Models::predict_features_in_view()
{
    // Two and six have to be wholly in view; for twelve at least eight have to be, and the rest
    // may need scrolling.
    for (const int n : {2, 6, 12}) {
        auto dlg = predict_dialog({"x", "y"});
        QStringList features;
        for (int i = 0; i < n; ++i)
            features << QStringLiteral("feature_%1").arg(i);
        dlg->features_list = features;
        dlg->_display_features();
        dlg->ui->model_details_frame->setVisible(true); // as a chosen model shows it
        dlg->show();
        // The widgets get their final places only once the window is exposed and the pending
        // layout events are done. Measured earlier, the positions would not be those a user sees.
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        QApplication::processEvents();
        QWidget* viewport = dlg->ui->params_scroll_area->viewport();
        int in_view = 0;
        for (QComboBox* combo : dlg->feature_combo_list) {
            // The combo box is put into the coordinates of the visible part of the scroll area and
            // counts only if it fits in whole; one that is cut off at the edge does not.
            const QRect r(combo->mapTo(viewport, QPoint(0, 0)), combo->size());
            in_view += viewport->rect().contains(r) ? 1 : 0;
        }
        QVERIFY2(in_view >= std::min(n, 8), qPrintable(QStringLiteral("%1 of %2 in view").arg(in_view).arg(n)));
        dlg->hide();
    }
}

void TestDialogPack2Models::predict_fuzzy_matching_data()
{
    QTest::addColumn<QStringList>("features");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("chosen");
    QTest::newRow("case does not count") << QStringList{"Age"} << QStringList{"x", "age"} << QStringList{"age"};
    // The figures in the names are twice the letters in common divided by the total length.
    // "abcde" and "abcxy" share 3 of 5 + 5 letters, 6 / 10 = 0.6, and match; "abcde" and "abxyz"
    // share 2, giving 0.4, and do not.
    QTest::newRow("0.6 is enough") << QStringList{"abcde"} << QStringList{"abcxy"} << QStringList{"abcxy"};
    QTest::newRow("0.4 is not") << QStringList{"abcde"} << QStringList{"abxyz"} << QStringList{""};
    // Both columns fit "ab" equally well, 4 / 5 = 0.8, and the earlier one wins. The next row
    // shows the same for two features that want one column: the earlier feature gets it and the
    // other stays blank, as a column is given out once.
    QTest::newRow("tie between columns") << QStringList{"ab"} << QStringList{"abx", "aby"} << QStringList{"abx"};
    QTest::newRow("tie between features") << QStringList{"abx", "aby"} << QStringList{"ab"} << QStringList{"ab", ""};
    // Pairs are settled by how well they fit and not by feature order. "color" takes its exact
    // column first, and "colour" gets what is left, "colr", with 8 / 10. Going in feature order
    // would have given "color" to "colour".
    QTest::newRow("best pair first, the other gets the next")
        << QStringList{"colour", "color"} << QStringList{"color", "colr"} << QStringList{"colr", "color"};
    QTest::newRow("more features than columns")
        << QStringList{"price", "prices", "pricing"} << QStringList{"price", "prices"}
        << QStringList{"price", "prices", ""};
    QTest::newRow("no columns") << QStringList{"a"} << QStringList{} << QStringList{""};
    // The choice shows the column name as the worksheet writes it, although the comparison ignores
    // case: feature "x1" gives "X1" and "color" gives "Colour".
    QTest::newRow("names as the worksheet writes them")
        << QStringList{"x1", "x2", "color"} << QStringList{"Colour", "X1", "x_2"} << QStringList{"X1", "x_2", "Colour"};
}

void TestDialogPack2Models::predict_fuzzy_matching()
{
    QFETCH(QStringList, features);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, chosen);
    auto dlg = predict_dialog(columns);
    dlg->features_list = features;
    dlg->_display_features();
    // Matching needs the combo boxes to exist, so it has to come after _display_features, which
    // builds them.
    dlg->_fuzzy_match_features();
    QCOMPARE(dlg->get_selected_features(), chosen);
}

void TestDialogPack2Models::predict_fuzzy_matching_failure_keeps_earlier_choices()
{
    auto dlg = predict_dialog({"alpha", "beta"});
    dlg->features_list = QStringList{"alpha", "beta"};
    dlg->_display_features();
    // The second row's drop-down is missing: its match fails, the first stays.
    QComboBox* second = dlg->feature_combo_list.takeLast();
    // The failure must not leave this call as an exception; the choices made before it have to
    // survive.
    dlg->_fuzzy_match_features();
    QCOMPARE(dlg->get_selected_features(), QStringList{"alpha"});
    QCOMPARE(second->currentText(), QString());
}

void TestDialogPack2Models::predict_dialog_size_data()
{
    QTest::addColumn<int>("features");
    QTest::addColumn<int>("height");
    // The height is 280 + 30 for each feature, counted up to ten: nine give 550, ten give 580, and
    // twenty-five stay at 580, where the rows scroll instead.
    QTest::newRow("none") << 0 << 280;
    QTest::newRow("one") << 1 << 310;
    QTest::newRow("nine") << 9 << 550;
    QTest::newRow("ten") << 10 << 580;
    QTest::newRow("twenty-five") << 25 << 580;
}

void TestDialogPack2Models::predict_dialog_size()
{
    QFETCH(int, features);
    QFETCH(int, height);
    QStringList names;
    for (int i = 0; i < features; ++i)
        names << QStringLiteral("f%1").arg(i);
    auto dlg = predict_dialog({"x"});
    dlg->ui->model_location_combo->setCurrentIndex(1);
    dlg->ui->model_path_line_edit->setText(write_conf("sized.conf", names));
    dlg->_load_model_details();
    QCOMPARE(dlg->size(), expanded_size(*dlg, height));
    // Without a shown panel the dialog is compact whatever it holds.
    dlg->ui->model_details_frame->hide();
    dlg->_resize_dialog();
    QCOMPARE(dlg->size(), QSize(600, 180));
}

void TestDialogPack2Models::predict_registry_model_shown_data()
{
    QTest::addColumn<QString>("inputs"); // the signature's inputs text; null: no signature
    QTest::addColumn<QByteArray>("prepare_ws");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("chosen");
    QTest::newRow("three inputs")
        << R"([{"name": "Age", "type": "long"}, {"name": "income", "type": "double"}, {"name": "city", "type": "string"}])"
        << QByteArray("UEsDBA==") << QStringList{"Age", "income", "city"} << QStringList{"age", "Income", ""};
    // Reading stops at the first entry that lacks a part, and the rows read so far are kept.
    // Without a name the second entry gives no row, so only Age remains; without a type, in the
    // next case, its name still counts, but city after it is lost.
    QTest::newRow("second without name")
        << R"([{"name": "Age", "type": "long"}, {"type": "double"}, {"name": "city", "type": "string"}])"
        << QByteArray() << QStringList{"Age"} << QStringList{"age"};
    QTest::newRow("second without type")
        << R"([{"name": "Age", "type": "long"}, {"name": "income"}, {"name": "city", "type": "string"}])"
        << QByteArray() << QStringList{"Age", "income"} << QStringList{"age", "Income"};
    QTest::newRow("a number as name") << R"([{"name": 5, "type": "long"}])" << QByteArray() << QStringList{"5"}
                                      << QStringList{""};
    // A missing signature and inputs that cannot be parsed are both taken as a model without
    // features. The panel is shown without rows and no box is raised.
    QTest::newRow("no signature") << QString() << QByteArray("UEsDBA==") << QStringList{} << QStringList{};
    QTest::newRow("inputs not JSON") << "[{" << QByteArray() << QStringList{} << QStringList{};
}

void TestDialogPack2Models::predict_registry_model_shown()
{
    QFETCH(QString, inputs);
    QFETCH(QByteArray, prepare_ws);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, chosen);
    auto dlg = predict_dialog({"age", "Income", "town"});
    dlg->ui->load_model_button->setEnabled(false); // as a running load leaves it
    // An empty byte array is passed on as a set but empty optional. The worksheet button has to
    // stay hidden for it, so being set alone is not enough to show it.
    meta_job(*dlg, registered(QStringLiteral("churn"), inputs), prepare_ws);
    NoticeSeam seam;
    dlg->_get_model_meta_finished();
    QVERIFY(seam.boxes.isEmpty());
    // The button was disabled as if a load were running. Every end of a load has to enable it
    // again, or the user could not start another one.
    QVERIFY(dlg->ui->load_model_button->isEnabled());
    QCOMPARE(dlg->ui->model_name_label->text(), QStringLiteral("churn"));
    QCOMPARE(dlg->ui->model_description_label->text(), QStringLiteral("who leaves"));
    QCOMPARE(dlg->ui->predicted_label_name_line_edit->text(), QStringLiteral("left"));
    QCOMPARE(dlg->features_list, rows);
    QVERIFY(dlg->features_help_list.isEmpty());
    QCOMPARE(label_texts(dlg->feature_help_label_list), repeated(rows.size(), QStringLiteral("<none>")));
    // The rows come with their columns matched already: "Age" finds "age" and "income" finds
    // "Income", while "city" has too little in common with "town".
    QCOMPARE(dlg->get_selected_features(), chosen);
    QVERIFY(dlg->ui->model_details_frame->isVisible());
    QCOMPARE(dlg->ui->open_model_ws_button->isVisible(), !prepare_ws.isEmpty());
    QVERIFY(dlg->model_conf.registered);
}

void TestDialogPack2Models::predict_registry_load_failures()
{
    // One dialog goes through all the blocks in turn. Each block relies on the state the one
    // before it left, so their order matters.
    auto dlg = predict_dialog({"age"});
    {
        // A URI of blanks: the user is told, nothing is sent.
        NoticeSeam seam;
        dlg->ui->model_path_line_edit->setText(QStringLiteral("   "));
        dlg->_load_model_details();
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.first().text.startsWith(
            QStringLiteral("An error occurred:\n\nPlease provide an MLflow model URI like one of the below")));
        QVERIFY(!dlg->get_model_meta_thread);
        QVERIFY(dlg->ui->load_model_button->isEnabled());
    }
    meta_job(*dlg, registered(QStringLiteral("churn"), R"([{"name": "age", "type": "long"}])"), QByteArray("UEsDBA=="));
    dlg->_get_model_meta_finished();
    // The shared pointer is kept so that the check after the failures compares the object itself.
    // A model loaded anew with the same values would not pass.
    const ModelConfigPtr shown = dlg->model_conf.registered;
    {
        // A failure with neither message nor details shows nothing; one with
        // a message shows it; both keep the model on show.
        NoticeSeam seam;
        meta_job(*dlg, nullptr, std::nullopt, OPResult::make_error(QString()));
        dlg->_get_model_meta_finished();
        QVERIFY(seam.boxes.isEmpty());
        meta_job(*dlg, nullptr, std::nullopt, OPResult::make_error(QStringLiteral("No model found for models:/x/1")));
        dlg->_get_model_meta_finished();
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.first().text.contains(QStringLiteral("No model found for models:/x/1")));
        QCOMPARE(dlg->model_conf.registered, shown);
        QCOMPARE(dlg->features_list, QStringList{"age"});
    }
    {
        // An answer without a usable configuration: the panel stays.
        NoticeSeam seam;
        // The job reports success but its model has a null name, which marks the answer as
        // unusable. This is told as a system error, and the rows of the model on show stay.
        meta_job(*dlg, registered(QString(), QString()));
        dlg->_get_model_meta_finished();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().text,
                 QStringLiteral("A system error occurred:\n\nCould not load AI model metadata from Mlflow."));
        QCOMPARE(dlg->ui->model_name_label->text(), QStringLiteral("churn"));
        QCOMPARE(dlg->feature_combo_list.size(), 1);
        QVERIFY(dlg->ui->model_details_frame->isVisible());
    }
    {
        // A signature that is not JSON at all goes on to the application's
        // handler after the old rows have gone.
        auto mc = registered(QStringLiteral("other"), QString());
        mc->model_signature_json = QStringLiteral("not json");
        meta_job(*dlg, mc, QByteArray("UEsDBA=="));
        QVERIFY_EXCEPTION_THROWN(dlg->_get_model_meta_finished(), LVXException);
        // The exception must not skip enabling the button. The new name is shown already, as it is
        // set before the signature is read, while the worksheet button stays hidden although the
        // job has bytes for it.
        QVERIFY(dlg->ui->load_model_button->isEnabled());
        QCOMPARE(dlg->ui->model_name_label->text(), QStringLiteral("other"));
        QVERIFY(dlg->feature_combo_list.isEmpty());
        QVERIFY(dlg->features_list.isEmpty());
        QVERIFY(!dlg->ui->open_model_ws_button->isVisible());
    }
}

void TestDialogPack2Models::predict_open_model_ws()
{
    // The receiver for the connection. fx.state outlives this test, so without a context that dies
    // here the lambda would stay connected and write to a list that is gone.
    QObject context;
    QStringList opened;
    fx.state->signals_->connect_to_on_open_sheet_view(
        [&opened](const QString& path, const QString& name, bool delete_after) {
            opened << path + "|" + name + "|" + (delete_after ? "delete" : "keep");
        },
        &context);
    // The folder has to be absent at the start, so that the check below can prove that a job
    // without worksheet bytes does not even create it.
    QDir(CoreDef::TEMP_FOLDER()).removeRecursively();
    auto dlg = predict_dialog({"a"});
    {
        NoticeSeam seam;
        meta_job(*dlg, registered(QStringLiteral("churn"), QString()), QByteArray());
        dlg->_on_open_model_ws();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().text, QStringLiteral("A system error occurred:\n\nCould not retrieve worksheet"));
        QVERIFY(opened.isEmpty());
        QVERIFY(!QDir(CoreDef::TEMP_FOLDER()).exists());
    }
    // Bytes that a text conversion would change; Base64 in lines of 76.
    QByteArray bytes;
    for (int i = 0; i < 300; ++i)
        bytes.append(char(i % 256));
    bytes.append("\r\n\n\r");
    QByteArray wrapped;
    const QByteArray b64 = bytes.toBase64();
    // The line breaks are part of the input, so the decoding has to accept Base64 that is broken
    // into lines and must not take them for damage.
    for (int i = 0; i < b64.size(); i += 76)
        wrapped += b64.mid(i, 76) + "\n";
    meta_job(*dlg, registered(QStringLiteral("churn"), QString()), wrapped);
    // Opened twice from the same job: the bytes have to remain usable after the first time, and
    // each opening gets a file of its own.
    dlg->_on_open_model_ws();
    dlg->_on_open_model_ws();
    QCOMPARE(opened.size(), 2);
    // The pattern of a random UUID in lower case and without braces, followed by ".ws". The 4 is
    // the version digit, and the group after it starts with 8, 9, a or b.
    const QRegularExpression name_re(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.ws$"));
    QStringList paths;
    for (const QString& o : opened) {
        const QStringList parts = o.split('|');
        // The sheet is to be shown under "prepare" and the model's name, and whoever opens it is
        // told to delete the file afterwards, since it is a temporary copy.
        QCOMPARE(parts.mid(1), (QStringList{"prepare churn", "delete"}));
        QCOMPARE(QFileInfo(parts[0]).absolutePath(), QFileInfo(CoreDef::TEMP_FOLDER()).absoluteFilePath());
        QVERIFY2(name_re.match(QFileInfo(parts[0]).fileName()).hasMatch(), qPrintable(parts[0]));
        QFile f(parts[0]);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), bytes);
        paths << parts[0];
    }
    QVERIFY(paths[0] != paths[1]);
    // The dialog stays as it was.
    QVERIFY(dlg->isVisible());
    // Broken padding: nothing is asked for.
    meta_job(*dlg, registered(QStringLiteral("churn"), QString()), QByteArray("QUJD="));
    QVERIFY_EXCEPTION_THROWN(dlg->_on_open_model_ws(), LVXException);
    QCOMPARE(opened.size(), 2);
    QDir(CoreDef::TEMP_FOLDER()).removeRecursively();
}

void TestDialogPack2Models::predict_pick_local_files()
{
    const QString sub = home.filePath("confs");
    QVERIFY(QDir().mkpath(sub));
    // The files are copied into a subfolder so that the folder remembered by the dialog can be
    // told apart from home.
    QVERIFY(QFile::copy(write_conf("a.conf", {"age"}), sub + "/a.conf"));
    QVERIFY(QFile::copy(write_conf("b.conf", {"zip"}), sub + "/b.conf"));
    auto dlg = predict_dialog({"age"});
    dlg->ui->model_location_combo->setCurrentIndex(1);
    NoticeSeam seam;
    // Two files are given as the answer, and only the first is used. The second has the feature
    // "zip", so a mix-up would show in features_list.
    seam.answer_dialog(QStringList{sub + "/a.conf", sub + "/b.conf"});
    dlg->_pick_model_path();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs[0].kind, DialogKind::OpenFiles);
    QCOMPARE(seam.dialogs[0].title, QStringLiteral("Open File"));
    // The folder starts out empty although an earlier test left one in fx.state: this dialog keeps
    // its own last used folder and does not read the shared one.
    QCOMPARE(seam.dialogs[0].dir, QString());
    QCOMPARE(seam.dialogs[0].filter, QStringLiteral("AI/ML model configuration file (*.conf)"));
    QCOMPARE(dlg->ui->model_path_line_edit->text(), sub + "/a.conf");
    QCOMPARE(dlg->features_list, QStringList{"age"}); // loaded at once
    QCOMPARE(dlg->last_used_folder, std::optional<QString>(sub));
    // Cancelled: the path stays; the next dialog opened in the last folder.
    dlg->_pick_model_path();
    QCOMPARE(seam.dialogs.size(), 2);
    // No answer is prepared for the second dialog, so it counts as cancelled. It still shows where
    // it would have opened: in the folder of the first choice.
    QCOMPARE(seam.dialogs[1].dir, sub);
    QCOMPARE(dlg->ui->model_path_line_edit->text(), sub + "/a.conf");
    // A new dialog starts from the default folder again.
    auto other = predict_dialog({"age"});
    other->ui->model_location_combo->setCurrentIndex(1);
    other->_pick_model_path();
    QCOMPARE(seam.dialogs[2].dir, QString());
}

void TestDialogPack2Models::predict_pick_from_search()
{
    int ok_calls = 0;
    auto dlg = predict_dialog({"age"}, &ok_calls);
    // A model and a version chosen in the search dialog.
    when_modal<SearchModelsDialog>([](SearchModelsDialog* d) {
        d->selected_model = QStringLiteral("churn");
        d->ui->v_to_use_combo->addItems({"production", "staging", "latest"});
        d->ui->v_to_use_combo->setCurrentText(QStringLiteral("staging"));
        d->accept();
    });
    dlg->_pick_model_path();
    // The URI is put together as models:/, the model name, a slash and the chosen version.
    QCOMPARE(dlg->ui->model_path_line_edit->text(), QStringLiteral("models:/churn/staging"));
    QVERIFY(!dlg->get_model_meta_thread); // nothing is loaded until Load
    // A model without versions leaves the path alone; so does a cancel.
    when_modal<SearchModelsDialog>([](SearchModelsDialog* d) {
        d->selected_model = QStringLiteral("other");
        d->accept();
    });
    dlg->_pick_model_path();
    when_modal<SearchModelsDialog>([](SearchModelsDialog* d) { d->reject(); });
    dlg->_pick_model_path();
    QCOMPARE(dlg->ui->model_path_line_edit->text(), QStringLiteral("models:/churn/staging"));
    QCOMPARE(ok_calls, 0);
    // The registry's own page: the prediction dialog finishes as on OK.
    when_modal<SearchModelsDialog>([](SearchModelsDialog* d) { d->ui->open_mlflow_ui_button->click(); });
    dlg->_pick_model_path();
    QVERIFY(dlg->open_mlflow_ui);
    QCOMPARE(ok_calls, 1);
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
}

void TestDialogPack2Models::predict_pick_from_s3()
{
    QObject context;
    ExploreTaskPtr task;
    QList<int> shown_tabs;
    // Both signals are caught so that no real explorer is needed: the test keeps the task and
    // later plays the explorer's part by calling its handler.
    fx.state->signals_->connect_to_on_start_explore_task([&task](const ExploreTaskPtr& t) { task = t; }, &context);
    fx.state->signals_->connect_to_on_display_tab([&shown_tabs](int id) { shown_tabs << id; }, &context);
    for (const bool cancelled : {false, true}) {
        int ok_calls = 0;
        // The dialog is released from the unique_ptr because on this route it has to delete
        // itself. The QPointer follows it and turns null once that has happened.
        QPointer<PredictDialog> dlg = predict_dialog({"age"}, &ok_calls).release();
        dlg->ui->model_location_combo->setCurrentIndex(2);
        dlg->ui->model_path_line_edit->setText(QStringLiteral("earlier/m.conf"));
        // Cleared for each round, so that the task checked below is the one from this round and
        // not left over from the first.
        task.reset();
        shown_tabs.clear();
        dlg->_pick_model_path();
        QVERIFY(task);
        // The dialog steps aside while the user browses, and awaiting_explore() says that it is
        // hidden and not finished. The path is picked in a tab, which a dialog on show would
        // cover.
        QVERIFY(!dlg->isVisible());
        QVERIFY(dlg->awaiting_explore());
        QCOMPARE(task->mode, ExploreMode::SELECT_PATH);
        // The tab id from predict_dialog travels with the task, so that the answer can lead back
        // to the right tab.
        QCOMPARE(task->tab_id, std::optional<int>(7));
        QCOMPARE(task->allowed_file_type_list, std::optional<QStringList>(QStringList{"conf"}));
        QCOMPARE(task->enabled_conn_type_list, std::optional<ConnTypeList>(ConnTypeList{LVXConn::S3}));
        QVERIFY(!task->disabled_conn_type_list);
        QCOMPARE(task->default_conn_type, std::optional<LVXConn>(LVXConn::S3));
        QCOMPARE(task->ok_button_text, QStringLiteral("Select model"));
        QCOMPARE(task->toolbar_title, QStringLiteral("AI/ML model configuration"));
        // The answer shows the dialog again; OK in that run reaches the handler.
        QString path_when_shown;
        // Set up before the handler is called, since the handler shows the dialog again and
        // returns only when that run is over. The path is read at that moment because the dialog
        // may be gone afterwards.
        when_modal<PredictDialog>([&path_when_shown](PredictDialog* d) {
            path_when_shown = d->ui->model_path_line_edit->text();
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        auto conf = std::make_shared<S3ConnConf>();
        conf->file_path = QStringLiteral("bucket/models/m.conf");
        // The answer is given by hand. A cancelled one has to bring the dialog back as well, with
        // the earlier path untouched, while a real one puts the chosen file path in its place.
        task->task_complete_handler(task, cancelled ? ExploreResult::make_cancelled()
                                                    : std::make_shared<ExploreResult>(conf));
        QCOMPARE(shown_tabs, QList<int>{7});
        QCOMPARE(path_when_shown, cancelled ? QStringLiteral("earlier/m.conf") : QStringLiteral("bucket/models/m.conf"));
        QCOMPARE(ok_calls, 1);
        // The dialog goes once its second run is over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!dlg);
    }
    // An S3 location's details are not read.
    auto dlg = predict_dialog({"age"});
    dlg->ui->model_location_combo->setCurrentIndex(2);
    // Caught by hand because the macro for expected exceptions checks only the type, and here the
    // message has to be right too. QFAIL ends the test if nothing is thrown.
    try {
        dlg->_load_model_details();
        QFAIL("an S3 location was read");
    } catch (const LVXException& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Reading model metadata from S3 is not implemented yet"));
    }
}

// Makes the application object that widgets need, then runs the slots of the class. The moc file
// has to be included below because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(TestDialogPack2Models)
#include "test_dialog_pack2_models.moc"
