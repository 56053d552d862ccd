// The model forms: prediction, model building, model result and model search.
#include "FormLayout.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"

#include <QtTest/QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>

namespace {

// A form applied to a fresh dialog; the form object lives as long as the root.
struct Applied {
    // Owns the dialog and, through Qt's parent links, the widgets below it. Members are destroyed
    // in reverse order of declaration, so the closure and the form go first and the dialog last.
    std::unique_ptr<QDialog> root;
    // The four form classes are used here with no common base, so the pointer is kept as void and
    // one struct serves them all. The deleter given in apply_form_of restores the real type.
    std::shared_ptr<void> form;
    // Runs the form's retranslateUi on the dialog again. It holds raw pointers to both, so it may
    // be called only while this struct, or the one it was moved into, is alive.
    std::function<void()> retranslate;
};

// Builds one form on a new dialog. Form needs a default constructor and setupUi and retranslateUi
// members that accept a QDialog pointer; nothing else is asked of it, so a further form needs only
// a new branch in apply_form.
template <typename Form>
Applied apply_form_of()
{
    // A plain pointer until the reset below hands it to the struct, because the lambda and the
    // deleter both need the concrete type.
    auto* form = new Form;
    Applied a;
    a.root = std::make_unique<QDialog>();
    form->setupUi(a.root.get());
    QDialog* r = a.root.get();
    // Both pointers are captured by value. Capturing the local struct by reference would leave the
    // closure dangling after the return, whereas the dialog and the form live on the heap and keep
    // their addresses when the struct is moved.
    a.retranslate = [form, r] { form->retranslateUi(r); };
    // Deleting through a void pointer is undefined, so the deleter casts back to Form. The shared
    // pointer stores this deleter beside the pointer, which is how the type survives the erasure.
    a.form.reset(form, [](void* f) { delete static_cast<Form*>(f); });
    return a;
}

// Turns the short form name used in the test tables into the matching class. The template argument
// must be known at compile time, so the choice is an explicit chain of comparisons; a name added
// to a table needs a branch here too.
Applied apply_form(const QString& name)
{
    if (name == QLatin1String("predict"))
        return apply_form_of<Ui_PredictDialog>();
    if (name == QLatin1String("build"))
        return apply_form_of<Ui_build_model_dialog>();
    if (name == QLatin1String("result"))
        return apply_form_of<Ui_model_result_dialog>();
    if (name == QLatin1String("search"))
        return apply_form_of<Ui_search_models_dialog>();
    // qFatal ends the program, so a misspelled form name stops the whole run. The empty return
    // after it only gives the function a value on every path.
    qFatal("unknown form %s", qPrintable(name));
    return {};
}

// Finds an object by name in the dialog, the dialog itself included. The result is a QObject
// rather than a QWidget because some table rows address layouts, such as params_grid_layout. It is
// null when nothing matches, and the caller has to check.
QObject* named(QWidget* root, const QString& name)
{
    // findChild looks at descendants only, so the root has to be compared first. Without this,
    // rows on the dialog's own size and windowTitle would find no object.
    if (root->objectName() == name)
        return root;
    return root->findChild<QObject*>(name);
}

// The cell (row, column) that `name` takes in `grid`, or (-1, -1).
QPoint cell_of(QGridLayout* grid, const QString& name)
{
    // Looks only at the direct items of this grid. A widget inside a nested layout is not found;
    // the name of the nested layout is.
    for (int i = 0; i < grid->count(); ++i) {
        QLayoutItem* item = grid->itemAt(i);
        // A layout item stands for a widget, a nested layout or a spacer. For a spacer both calls
        // give null, which the next test skips. The cast gives both branches of the conditional a
        // common pointer type.
        QObject* o = item->widget() ? static_cast<QObject*>(item->widget()) : item->layout();
        if (o && o->objectName() == name) {
            int r, c, rs, cs;
            // The call fills in the row and column spans as well, but they are dropped, so a
            // changed span does not show in the result.
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            // QPoint takes x first, so the column comes before the row: an item in row 1, column 0
            // comes back as QPoint(0, 1), which is what predict_layout expects for
            // model_path_label.
            return QPoint(c, r);
        }
    }
    // Grid cells start at zero, so this value cannot be mistaken for a real position and a missing
    // item fails the comparison.
    return QPoint(-1, -1);
}

// The spacer items of a box layout, as (width, height, horizontal, vertical).
QList<QList<int>> spacers(const QLayout* box)
{
    // One inner list per spacer, in layout order. A spacer 20 wide and 5 high with policies
    // Minimum and Expanding becomes {20, 5, Minimum, Expanding}, the policies as integers so that
    // a single list type holds all four values.
    QList<QList<int>> out;
    // spacerItem() gives null for widgets and nested layouts, so those are passed over. Spacers
    // inside nested layouts are not collected; each layout has to be asked separately.
    for (int i = 0; i < box->count(); ++i)
        if (QSpacerItem* s = box->itemAt(i)->spacerItem())
            out << QList<int>{s->sizeHint().width(), s->sizeHint().height(),
                              int(s->sizePolicy().horizontalPolicy()), int(s->sizePolicy().verticalPolicy())};
    return out;
}

// Expected tooltip of limit_models_help_button, kept apart because of its length. The adjacent
// literals join into one string that is compared exactly, so the space at the end of a piece, as
// after "K Neighbors", and the line breaks belong to the value.
const QString H3 = QStringLiteral(
    "Limit AI models to selected ones to speed up model building. \n\nlr - Logistic Regression\nknn - K Neighbors "
    "Classifier\nnb - Naive Bayes\ndt - Decision Tree Classifier\nsvm - SVM - Linear Kernel\nrbfsvm - SVM - Radial "
    "Kernel\ngpc - Gaussian Process Classifier\nmlp - MLP Classifier\nridge - Ridge Classifier\nrf - Random Forest "
    "Classifier\nqda - Quadratic Discriminant Analysis\nada - Ada Boost Classifier\ngbc - Gradient Boosting "
    "Classifier\nlda - Linear Discriminant Analysis\net - Extra Trees Classifier\nxgboost - Extreme Gradient "
    "Boosting\nlightgbm - Light Gradient Boosting Machine\ncatboost - CatBoost Classifier");

} // namespace

// Qt Test calls each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name without that ending. Every test builds its own dialog, so none
// depends on what another has changed. A new test must be declared under private slots or it will
// not run.
class TestUiModels : public QObject {
    Q_OBJECT

private slots:
    // The first five pairs are driven by tables: the _data slot runs first, and then the test slot
    // runs once for each row.
    void named_objects_data();
    void named_objects();
    void initial_values_data();
    void initial_values();
    void button_box_wiring_data();
    void button_box_wiring();
    void retranslate_keeps_texts_data();
    void retranslate_keeps_texts();
    void tab_order_data();
    void tab_order();

    // These have no _data partner, so each runs once and picks its form by a literal name.
    void predict_layout();
    void build_layout();
    void result_layout();
    void search_layout_and_rows();
    void search_return_and_double_click();
    void search_retranslate_keeps_sorting();
};

// Lists for each form every named widget and layout with its class. The list has to be complete,
// because named_objects also fails on a named object that is missing from it. The order of the
// entries does not matter.
void TestUiModels::named_objects_data()
{
    // The column names and types must agree with the QFETCH lines of named_objects, which look
    // them up by name at run time.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("classes");
    // Splits the pairs into two lists that run in parallel: entry i of names belongs to entry i of
    // classes. The pairs keep the table readable, while the lists are types that a test column can
    // carry directly.
    const auto add = [](const char* form, const QList<QPair<const char*, const char*>>& objects) {
        QStringList names, classes;
        for (const auto& o : objects) {
            names << QString::fromLatin1(o.first);
            classes << QString::fromLatin1(o.second);
        }
        // The form name serves twice, as the label of the row in the output and as the value of
        // the first column, where Qt Test stores the C string as a QString.
        QTest::newRow(form) << form << names << classes;
    };
    // Names need to be unique only within one form. verticalLayout, for instance, appears in all
    // four rows, each time looked up in a different dialog.
    add("predict", {{"verticalLayout_3", "QVBoxLayout"},
                    {"model_loc_grid_layout", "QGridLayout"},
                    {"model_path_label", "QLabel"},
                    {"model_path_horizontal_layout", "QHBoxLayout"},
                    {"model_path_line_edit", "QLineEdit"},
                    {"pick_model_path_tool_button", "QToolButton"},
                    {"load_model_button", "QPushButton"},
                    {"model_loc_horizontal_layout", "QHBoxLayout"},
                    {"model_location_combo", "QComboBox"},
                    {"model_location_label", "QLabel"},
                    {"model_details_frame", "QFrame"},
                    {"verticalLayout", "QVBoxLayout"},
                    {"parameters_seperator_line", "QFrame"},
                    {"model_name_label", "QLabel"},
                    {"model_description_label", "QLabel"},
                    {"predicted_horizontal_layout", "QHBoxLayout"},
                    {"predicted_label_name_label", "QLabel"},
                    {"predicted_label_name_line_edit", "QLineEdit"},
                    {"model_parameters_label", "QLabel"},
                    {"params_scroll_area", "QScrollArea"},
                    {"param_scroll_widget_contents", "QWidget"},
                    {"verticalLayout_2", "QVBoxLayout"},
                    {"params_grid_layout", "QGridLayout"},
                    {"temp_param_combo", "QComboBox"},
                    {"temp_field_help", "QLabel"},
                    {"temp_field_name_label", "QLabel"},
                    {"horizontalLayout", "QHBoxLayout"},
                    {"open_model_ws_button", "QPushButton"},
                    {"buttonBox", "QDialogButtonBox"}});
    add("build", {{"verticalLayout_2", "QVBoxLayout"},
                  {"main_options_grid", "QGridLayout"},
                  {"model_name_label", "QLabel"},
                  {"model_name_edit", "QLineEdit"},
                  {"target_help_button", "QToolButton"},
                  {"target_label", "QLabel"},
                  {"target_combo", "QComboBox"},
                  {"model_desc_label", "QLabel"},
                  {"model_desc_text_edit", "QPlainTextEdit"},
                  {"advanced_check", "QCheckBox"},
                  {"advanced_frame", "QFrame"},
                  {"verticalLayout", "QVBoxLayout"},
                  {"advanced_options_grid", "QGridLayout"},
                  {"build_full_check", "QCheckBox"},
                  {"training_samples_h_layout", "QHBoxLayout"},
                  {"training_samples_edit", "QLineEdit"},
                  {"training_samples_label2", "QLabel"},
                  {"limit_models_help_button", "QToolButton"},
                  {"excel_rows_help_button", "QToolButton"},
                  {"limit_models_label", "QLabel"},
                  {"training_samples_label", "QLabel"},
                  {"modeling_type_label", "QLabel"},
                  {"limit_models_edit", "QLineEdit"},
                  {"modeling_type_help_button", "QToolButton"},
                  {"training_samples_help_button", "QToolButton"},
                  {"modeling_type_combo", "QComboBox"},
                  {"build_full_help_button", "QToolButton"},
                  {"build_excel_help_button", "QToolButton"},
                  {"excel_rows_h_layout", "QHBoxLayout"},
                  {"build_excel_check", "QCheckBox"},
                  {"excel_rows_edit", "QLineEdit"},
                  {"excel_rows_label2", "QLabel"},
                  {"horizontalLayout_2", "QHBoxLayout"},
                  {"log_exp_check", "QCheckBox"},
                  {"log_exp_name_edit", "QLineEdit"},
                  {"use_gpu_check", "QCheckBox"},
                  {"gpu_help_button", "QToolButton"},
                  {"buttonBox", "QDialogButtonBox"}});
    // Names are matched letter by letter, so spellings such as lookign_good_label and
    // modelel_summary_label must stay the same here, in the value rows, in result_layout and in
    // the form.
    add("result", {{"verticalLayout", "QVBoxLayout"},
                   {"top_horizontal_layout", "QHBoxLayout"},
                   {"head_img_vertica_layout", "QVBoxLayout"},
                   {"header_img_label", "QLabel"},
                   {"summary_vertical_layout", "QVBoxLayout"},
                   {"header_label", "QLabel"},
                   {"modelel_summary_label", "QLabel"},
                   {"model_summary_label_2", "QLabel"},
                   {"actions_group_box", "QGroupBox"},
                   {"verticalLayout_2", "QVBoxLayout"},
                   {"lookign_good_label", "QLabel"},
                   {"download_xl_check", "QCheckBox"},
                   {"xl_path_frame", "QFrame"},
                   {"xl_path_h_layout", "QHBoxLayout"},
                   {"xl_path_label", "QLabel"},
                   {"xl_path_edit", "QLineEdit"},
                   {"xl_path_button", "QToolButton"},
                   {"mlflow_check", "QCheckBox"},
                   {"mlflow_register_model_check", "QCheckBox"},
                   {"jupyter_check", "QCheckBox"},
                   {"predict_now_check", "QCheckBox"},
                   {"line", "QFrame"},
                   {"not_good_enough_label", "QLabel"},
                   {"delete_all_check", "QCheckBox"},
                   {"horizontalLayout", "QHBoxLayout"},
                   {"help_button", "QPushButton"},
                   {"buttonBox", "QDialogButtonBox"}});
    add("search", {{"verticalLayout", "QVBoxLayout"},
                   {"horizontalLayout", "QHBoxLayout"},
                   {"model_name_label", "QLabel"},
                   {"model_name_edit", "QLineEdit"},
                   {"search_button", "QPushButton"},
                   {"results_tree", "QTreeWidget"},
                   {"horizontalLayout_2", "QHBoxLayout"},
                   {"open_mlflow_ui_button", "QPushButton"},
                   {"mlflow_help_button", "QToolButton"},
                   {"v_to_use_label", "QLabel"},
                   {"v_to_use_combo", "QComboBox"},
                   {"buttonBox", "QDialogButtonBox"}});
}

// Compares the table with the dialog in both directions: the first loop shows that each listed
// name exists once with the right class, the second that no unlisted name is present.
void TestUiModels::named_objects()
{
    QFETCH(QString, form);
    QFETCH(QStringList, names);
    QFETCH(QStringList, classes);
    Applied a = apply_form(form);
    for (int i = 0; i < names.size(); ++i) {
        // findChildren searches the whole tree and returns every match, so asking for exactly one
        // catches a missing name and a duplicated one alike. findChild would hide a duplicate.
        const QList<QObject*> found = a.root->findChildren<QObject*>(names.at(i));
        QVERIFY2(found.size() == 1, qPrintable(names.at(i)));
        // The meta object reports the most derived class that has Q_OBJECT, so a subclass of the
        // listed type fails. The two lines of the forms, parameters_seperator_line and line,
        // report QFrame.
        QCOMPARE(QString::fromLatin1(found.first()->metaObject()->className()), classes.at(i));
    }
    // Nothing else of the form carries a name: spacers are no objects, and
    // the only other named objects are the inner parts of Qt's own widgets.
    int named_count = 0;
    for (QObject* o : a.root->findChildren<QObject*>()) {
        // Three kinds of object are passed over: those that are neither widget nor layout, those
        // without a name, and those whose name starts with qt_, such as the qt_scrollarea_viewport
        // inside a scroll area. A form object given such a prefix would be skipped here and then
        // make the count too low.
        if ((!o->isWidgetType() && !qobject_cast<QLayout*>(o)) || o->objectName().isEmpty()
            || o->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // The message shows name and class together, which is what a new entry in the table needs.
        QVERIFY2(names.contains(o->objectName()), qPrintable(o->objectName() + " " + o->metaObject()->className()));
        ++named_count;
    }
    // With uniqueness already shown, equal counts mean the two sets agree. The count also catches
    // a name entered twice in the table, since the list would then be longer than the number of
    // objects found.
    QCOMPARE(named_count, names.size());
    // The dialog is not among its own descendants, so its name is checked separately. The last
    // branch covers every remaining form name, which can only be search, as apply_form stops on
    // unknown names.
    QCOMPARE(a.root->objectName(), QString(form == "predict"  ? "PredictDialog"
                                           : form == "build"  ? "build_model_dialog"
                                           : form == "result" ? "model_result_dialog"
                                                              : "search_models_dialog"));
}

// One row is one property of one object as the form leaves it. A QVariant column lets strings,
// sizes, booleans and integers share the table.
void TestUiModels::initial_values_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    // Kept as bytes because QObject::property takes a C string.
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");
    const auto row = [](const char* form, const char* object, const char* property, const QVariant& expected) {
        // The label joins all three parts, for example "predict load_model_button iconSize", so a
        // failure names the property and a single row can be run on its own.
        QTest::addRow("%s %s %s", form, object, property) << form << object << QByteArray(property) << expected;
    };
    // In Qt AlignLeading has the same value as AlignLeft, so the first two flags set a single bit
    // and the result is 0x21. The conversion to int matters: initial_values compares as numbers
    // when the expected value is an int.
    const int left_top = int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    // The standardButtons property yields a flags value, so the expected set is stored as the
    // integer of both bits and compared through the same conversion.
    const int ok_cancel = int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    // initial_values never shows the dialog, so this is the size that setupUi gives it, before a
    // window system or the showing of the dialog can change it.
    row("predict", "PredictDialog", "size", QSize(605, 425));
    row("predict", "PredictDialog", "windowTitle", "Predict the unknown using AI/ML models");
    row("predict", "model_path_label", "text", "Model Path:");
    row("predict", "model_path_line_edit", "placeholderText", "Please provide model path on your computer");
    row("predict", "pick_model_path_tool_button", "text", "...");
    // Strings are compared exactly, the two trailing spaces included.
    row("predict", "load_model_button", "text", "Load  ");
    // With the next row this pins the button: equal minimum and maximum sizes leave a layout no
    // room to stretch or shrink it.
    row("predict", "load_model_button", "minimumSize", QSize(100, 42));
    row("predict", "load_model_button", "maximumSize", QSize(100, 42));
    row("predict", "load_model_button", "iconSize", QSize(22, 22));
    // Only the number of entries and the current one are checked; the texts of the other two
    // entries can change without a failure here.
    row("predict", "model_location_combo", "count", 3);
    row("predict", "model_location_combo", "currentIndex", 0);
    row("predict", "model_location_combo", "currentText", "Cloud Node (MLflow)");
    row("predict", "model_location_combo", "minimumSize", QSize(200, 0));
    row("predict", "model_location_label", "text", "Model Location:");
    row("predict", "model_location_label", "toolTip", "");
    row("predict", "model_details_frame", "frameShape", int(QFrame::NoFrame));
    row("predict", "model_details_frame", "frameShadow", int(QFrame::Raised));
    row("predict", "parameters_seperator_line", "frameShape", int(QFrame::HLine));
    row("predict", "parameters_seperator_line", "frameShadow", int(QFrame::Sunken));
    row("predict", "model_name_label", "text", "Model Name");
    row("predict", "model_name_label", "wordWrap", true);
    row("predict", "model_description_label", "text", "Model Description");
    row("predict", "model_description_label", "wordWrap", true);
    row("predict", "predicted_label_name_label", "text", "Predicted column (label) name :");
    row("predict", "predicted_label_name_line_edit", "minimumSize", QSize(200, 0));
    row("predict", "predicted_label_name_line_edit", "maximumSize", QSize(300, 16777215));
    row("predict", "model_parameters_label", "text", "Model input parameters (features) :");
    row("predict", "params_scroll_area", "frameShape", int(QFrame::NoFrame));
    row("predict", "params_scroll_area", "sizeAdjustPolicy", int(QAbstractScrollArea::AdjustIgnored));
    row("predict", "params_scroll_area", "widgetResizable", true);
    row("predict", "params_scroll_area", "alignment", left_top);
    // The object here is a layout, not a widget. SetFixedSize keeps the widget it manages at the
    // layout's size hint, so the contents of the scroll area follow the rows inside them.
    row("predict", "verticalLayout_2", "sizeConstraint", int(QLayout::SetFixedSize));
    row("predict", "params_grid_layout", "sizeConstraint", int(QLayout::SetFixedSize));
    // The combo starts empty, so the form supplies no choices of its own.
    row("predict", "temp_param_combo", "count", 0);
    row("predict", "temp_field_help", "text", "Feature help");
    row("predict", "temp_field_help", "wordWrap", true);
    row("predict", "temp_field_help", "alignment", left_top);
    row("predict", "temp_field_name_label", "text", "Feature 1 :");
    row("predict", "temp_field_name_label", "alignment", left_top);
    row("predict", "open_model_ws_button", "text", "Open Model Worksheet");
    row("predict", "open_model_ws_button", "toolTip",
        "Open the worksheet which is used to build the model. Will have data sources, steps and a small amount of data "
        "in it. ");
    row("predict", "buttonBox", "standardButtons", ok_cancel);
    row("predict", "model_loc_horizontal_layout", "spacing", 0);

    row("build", "build_model_dialog", "size", QSize(735, 400));
    row("build", "build_model_dialog", "windowTitle", "Build AI/ML Model to Predict the Unknown");
    row("build", "model_name_label", "text", "Model Name:");
    row("build", "model_name_edit", "placeholderText", "Few words on what the model predicts");
    row("build", "model_name_edit", "text", "");
    row("build", "target_label", "text", "Target Column:");
    row("build", "target_combo", "count", 0);
    row("build", "model_desc_label", "text", "Description:");
    row("build", "model_desc_text_edit", "maximumSize", QSize(16777215, 120));
    row("build", "model_desc_text_edit", "placeholderText",
        "Short description of the model, contact information for others, etc. (optional)");
    row("build", "advanced_check", "text", "Advanced Options");
    row("build", "advanced_check", "checked", false);
    row("build", "advanced_frame", "frameShape", int(QFrame::NoFrame));
    row("build", "build_full_check", "text", "Build full-featured model");
    row("build", "build_full_check", "checked", true);
    // The text of a line edit is a string, so the expected value is "100000" and not a number. The
    // two rows after it fix the width at 60, which build_layout checks again on the shown dialog.
    row("build", "training_samples_edit", "text", "100000");
    row("build", "training_samples_edit", "minimumSize", QSize(60, 0));
    row("build", "training_samples_edit", "maximumSize", QSize(60, 16777215));
    row("build", "training_samples_label2", "text", "random rows");
    row("build", "limit_models_label", "text", "Limit Models to: ");
    row("build", "training_samples_label", "text", "Training samples:");
    row("build", "modeling_type_label", "text", "Modeling Type:");
    row("build", "limit_models_edit", "placeholderText", "(optional) dt,lr,..");
    row("build", "modeling_type_combo", "count", 2);
    row("build", "modeling_type_combo", "currentIndex", 0);
    row("build", "modeling_type_combo", "currentText", "Classification");
    row("build", "build_excel_check", "text", "Build Excel model for");
    row("build", "build_excel_check", "checked", true);
    row("build", "excel_rows_edit", "text", "100");
    row("build", "excel_rows_edit", "maximumSize", QSize(50, 16777215));
    row("build", "excel_rows_label2", "text", "rows");
    row("build", "log_exp_check", "text", "Log Experiment with name");
    row("build", "log_exp_check", "checked", true);
    row("build", "log_exp_name_edit", "placeholderText", "MLflow experiment name");
    row("build", "use_gpu_check", "text", "GPU Accelerated (if available)");
    row("build", "use_gpu_check", "checked", true);
    row("build", "target_help_button", "toolTip",
        "Target (objective) is the column that you would like to build the model for.\n\nAfter you build a model "
        "based on past data, you can predict the future with unseen data.");
    row("build", "modeling_type_help_button", "toolTip",
        "Classification: Predict a class or type, such as an email being spam or not spam. \n\nRegression: Perdict a "
        "number, such as sales revenue.");
    // The same constant has to match the form's text to the last character, so an algorithm added
    // to that tooltip has to be added there as well.
    row("build", "limit_models_help_button", "toolTip", H3);
    row("build", "training_samples_help_button", "toolTip", "Number of rows to use for model training");
    row("build", "build_full_help_button", "toolTip",
        "Build an unrestricted AI model that can be used within Lumivorex AI app or another Python compatible system "
        "to make predictions with. \n\nFull-featured models are more advanced compared to Excel only ones and will "
        "usually make a more precise prediction. ");
    row("build", "build_excel_help_button", "toolTip",
        "Build a restricted AI model which can be saved inside an Excel / Google Sheets file and the formula repeats "
        "for the selected rows. Too many rows can make the Excel file slower to open. \n\nThis model type is easier "
        "to share and will only use certain algorithms and sometimes limit the capabilities to be able to fit inside "
        "Excel. \n\nIn some cases Excel models will not predict as precise as the full-featured one. ");
    // This button explains the logging of the experiment. In build_layout it shares grid row 2
    // with horizontalLayout_2, which holds log_exp_check and log_exp_name_edit, and that is the
    // option it belongs to.
    row("build", "excel_rows_help_button", "toolTip",
        "Logs the experiment in an Mlflow database under the specified name.\n\nIf no database is configured in "
        "Lumivorex AI settings/preferences page, a default local database on the cloud node is used. ");
    row("build", "gpu_help_button", "toolTip",
        "Will use GPUs if your cloud node has them. \n\nGPUs can improve speed and in some cases the final model "
        "quality too. \n\nPlease note that models built with GPUs does not necessarily need GPUs to predict with "
        "them.  ");
    // Adds one text row per help button. They are separate from the toolTip rows above, since the
    // property is part of the row label: "build gpu_help_button text" and "build gpu_help_button
    // toolTip" are two tests.
    for (const char* b : {"target_help_button", "modeling_type_help_button", "limit_models_help_button",
                          "training_samples_help_button", "build_full_help_button", "build_excel_help_button",
                          "excel_rows_help_button", "gpu_help_button"})
        row("build", b, "text", "?");
    row("build", "buttonBox", "standardButtons", ok_cancel);

    row("result", "model_result_dialog", "size", QSize(346, 429));
    row("result", "model_result_dialog", "windowTitle", "AI/ML Model completed");
    row("result", "header_img_label", "text", "header_img");
    row("result", "header_label", "text", "AI Model is ready");
    row("result", "modelel_summary_label", "text",
        "Ice Cream Revenue Prediction model is built in 6 minutes and 23 seconds.");
    row("result", "modelel_summary_label", "wordWrap", true);
    row("result", "model_summary_label_2", "text", "Some other summary");
    row("result", "model_summary_label_2", "wordWrap", true);
    row("result", "actions_group_box", "title", "Next Steps:");
    row("result", "lookign_good_label", "text", "Looking good? Optional next steps:");
    row("result", "download_xl_check", "text", "Download Excel Model");
    row("result", "xl_path_frame", "frameShape", int(QFrame::NoFrame));
    row("result", "xl_path_frame", "frameShadow", int(QFrame::Raised));
    row("result", "xl_path_label", "text", "Excel Path:");
    row("result", "xl_path_edit", "placeholderText", "Please select path to save Excel file");
    row("result", "xl_path_edit", "text", "");
    row("result", "xl_path_button", "text", "...");
    row("result", "mlflow_check", "text", "Open MLflow to view experiment details");
    row("result", "mlflow_register_model_check", "text", "Register model in MLflow as a new version");
    row("result", "jupyter_check", "text", "Open Jupyter Notebook to experiment further");
    row("result", "predict_now_check", "text", "Predict on current data");
    row("result", "line", "frameShape", int(QFrame::HLine));
    row("result", "line", "frameShadow", int(QFrame::Sunken));
    row("result", "not_good_enough_label", "text", "Not good enough? Optional next step: ");
    row("result", "delete_all_check", "text", "Remove all model and experiment files ");
    // Each optional step starts unchecked, including the one that removes files, so pressing OK
    // straight away selects nothing.
    for (const char* c : {"download_xl_check", "mlflow_check", "mlflow_register_model_check", "jupyter_check",
                          "predict_now_check", "delete_all_check"})
        row("result", c, "checked", false);
    row("result", "help_button", "text", "What is MAE?");
    row("result", "buttonBox", "standardButtons", ok_cancel);

    row("search", "search_models_dialog", "size", QSize(728, 345));
    row("search", "search_models_dialog", "windowTitle", "Search MLflow  *Registered*  Models");
    row("search", "model_name_label", "text", "Model Name:");
    row("search", "model_name_edit", "placeholderText",
        "Please enter model name, a keyword or leave blank to list the latest models");
    row("search", "search_button", "text", "Search");
    row("search", "results_tree", "sizeAdjustPolicy", int(QAbstractScrollArea::AdjustToContents));
    // The form itself brings four columns and two rows; their texts are compared in
    // search_layout_and_rows. Sorting is off at first, so the rows keep the order in which they
    // were added.
    row("search", "results_tree", "columnCount", 4);
    row("search", "results_tree", "topLevelItemCount", 2);
    row("search", "results_tree", "sortingEnabled", false);
    row("search", "open_mlflow_ui_button", "text", " Search using MLflow UI ");
    row("search", "mlflow_help_button", "text", "?");
    row("search", "v_to_use_label", "text", "Version to use:");
    row("search", "v_to_use_combo", "count", 0);
    row("search", "buttonBox", "standardButtons", ok_cancel);
}

// Builds the form anew for each row, finds the object, reads the property by name and compares it.
// Nothing is shown or clicked first, so the values are those left by setupUi.
void TestUiModels::initial_values()
{
    QFETCH(QString, form);
    QFETCH(QString, object);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);
    Applied a = apply_form(form);
    // Uses named instead of findChild because some rows address the dialog itself.
    QObject* target = named(a.root.get(), object);
    QVERIFY2(target, qPrintable(object));
    const QVariant actual = target->property(property.constData());
    // QObject::property gives an invalid variant for a name it does not know. Failing here
    // separates a misspelled property from a wrong value.
    QVERIFY2(actual.isValid(), property.constData());
    // Enum and flag properties such as frameShape or alignment arrive in a variant of their own
    // type, which would not compare as equal to a plain int in a dependable way. They are
    // converted first; properties that are int already, such as count, take the other branch.
    if (expected.userType() == QMetaType::Int && actual.userType() != QMetaType::Int) {
        bool ok = false;
        const int number = actual.toInt(&ok);
        // A value without a numeric form sets ok to false. Without this check it would turn into 0
        // and could match an expected 0 by accident.
        QVERIFY2(ok, actual.typeName());
        QCOMPARE(number, expected.toInt());
    } else {
        QCOMPARE(actual, expected);
    }
}

void TestUiModels::button_box_wiring_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("wired"); // OK accepts, Cancel rejects
    // In this form neither button closes the dialog by itself, so whoever uses it has to connect
    // them.
    QTest::newRow("predict") << "predict" << false;
    QTest::newRow("build") << "build" << true;
    QTest::newRow("result") << "result" << true;
    QTest::newRow("search") << "search" << true;
}

// Clicks Cancel and then OK on a visible dialog. One flag gives all the expectations: a wired form
// is hidden after each click, an unwired one stays visible.
void TestUiModels::button_box_wiring()
{
    QFETCH(QString, form);
    QFETCH(bool, wired);
    Applied a = apply_form(form);
    auto* buttons = child<QDialogButtonBox>(a.root.get(), "buttonBox");
    // The dialog has to be visible first; otherwise the check for a hidden dialog would pass
    // without the click having done anything.
    a.root->show();
    buttons->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(a.root->isVisible(), !wired);
    // A wired Cancel has just hidden the dialog, so it is shown again for the second click.
    a.root->show();
    // -1 is neither Rejected (0) nor Accepted (1). It clears what the Cancel click left, so the
    // last comparison can tell "accepted" from "result not touched".
    a.root->setResult(-1);
    buttons->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(a.root->isVisible(), !wired);
    // For the wired forms OK must give Accepted, not merely close the dialog; for predict the
    // marker -1 must still be there.
    QCOMPARE(a.root->result(), wired ? int(QDialog::Accepted) : -1);
}

void TestUiModels::retranslate_keeps_texts_data()
{
    QTest::addColumn<QString>("form");
    for (const char* f : {"predict", "build", "result", "search"})
        QTest::newRow(f) << f;
}

// Changes texts, combos, check boxes and the title as an owner would, takes a snapshot,
// retranslates and compares. A retranslateUi that set one of these again would show up as a
// difference.
void TestUiModels::retranslate_keeps_texts()
{
    QFETCH(QString, form);
    Applied a = apply_form(form);
    // The lambda refers to the dialog and reads it afresh on each call, so the same code gives the
    // state before and after. The lists can be compared entry by entry because both walk the same
    // widgets in the same order.
    const auto texts = [&a] {
        // The title comes first on its own, since the loop covers only descendants of the dialog.
        QStringList out{a.root->windowTitle()};
        for (QWidget* w : a.root->findChildren<QWidget*>()) {
            // The list is the union over all widget types. A widget without a given property
            // returns an invalid variant and adds no entry: title, for example, exists on the
            // group box but not on a label.
            for (const char* p : {"text", "placeholderText", "toolTip", "title", "currentText", "checked", "visible"}) {
                const QVariant v = w->property(p);
                if (v.isValid())
                    out << w->objectName() + '.' + p + '=' + v.toString();
            }
        }
        return out;
    };
    // An owner's changes survive a later retranslation.
    for (QLabel* l : a.root->findChildren<QLabel*>())
        l->setText(l->objectName() + QStringLiteral(" changed"));
    // An item added to an empty combo becomes the current one, so target_combo then reads "added".
    // A combo that already has entries keeps its current text.
    for (QComboBox* c : a.root->findChildren<QComboBox*>())
        c->addItem(QStringLiteral("added"));
    // Inverting each box, instead of checking them all, guarantees a change from the form's own
    // state whichever way the box started.
    for (QCheckBox* c : a.root->findChildren<QCheckBox*>())
        c->setChecked(!c->isChecked());
    a.root->setWindowTitle(QStringLiteral("owner title"));
    // Taken after the changes and not before them, so the comparison asks whether those changes
    // survive.
    const QStringList before = texts();
    a.retranslate();
    QCOMPARE(texts(), before);
}

// Each chain is a run of widgets that must follow one another by Tab. It need not cover the whole
// dialog: nothing is said about what comes before its first name or after its last.
void TestUiModels::tab_order_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QStringList>("chain");
    // Fifteen names give fourteen steps to check. The help buttons come after the fields, so
    // moving through the entries with Tab does not stop at each question mark.
    QTest::newRow("build") << "build"
                           << QStringList{"target_combo",
                                          "model_name_edit",
                                          "model_desc_text_edit",
                                          "advanced_check",
                                          "modeling_type_combo",
                                          "limit_models_edit",
                                          "training_samples_edit",
                                          "excel_rows_edit",
                                          "excel_rows_help_button",
                                          "limit_models_help_button",
                                          "training_samples_help_button",
                                          "build_full_help_button",
                                          "target_help_button",
                                          "build_excel_help_button",
                                          "modeling_type_help_button"};
    // The run goes from the Excel path controls straight to delete_all_check, so no other
    // focusable widget, the boxes in between on screen included, may come between them.
    QTest::newRow("result") << "result"
                            << QStringList{"download_xl_check", "xl_path_edit", "xl_path_button", "delete_all_check",
                                           "help_button"};
}

void TestUiModels::tab_order()
{
    QFETCH(QString, form);
    QFETCH(QStringList, chain);
    Applied a = apply_form(form);
    // Stops one short of the end, as the last name has no successor to compare. Writing i + 1 on
    // the left also avoids subtracting from the size, so an empty chain simply gives no steps.
    for (int i = 0; i + 1 < chain.size(); ++i) {
        auto* w = a.root->findChild<QWidget*>(chain.at(i));
        QVERIFY(w);
        // The next focusable widget after w is the next of the chain.
        QWidget* next = w->nextInFocusChain();
        // Labels, frames and other widgets that take no focus also sit in Qt's focus chain and are
        // skipped. The chain is circular, so the test against w ends the search when nothing else
        // can take focus; the name comparison then fails. Hidden or disabled widgets are not
        // skipped.
        while (next && next != w && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        QVERIFY(next);
        QCOMPARE(next->objectName(), chain.at(i + 1));
    }
}

// Checks the nesting and order of the items, the spacers, the fonts and the size policies of the
// predict form, and that its parts are visible before an owner hides anything.
void TestUiModels::predict_layout()
{
    Applied a = apply_form("predict");
    QWidget* root = a.root.get();
    QCOMPARE(box_items(root->layout()),
             (QStringList{"model_loc_grid_layout", "model_details_frame", "horizontalLayout"}));
    auto* grid = child<QGridLayout>(root, "model_loc_grid_layout");
    // The expected points are (column, row): the labels stand in column 0, and the nested layouts
    // with the input controls beside them in column 1.
    QCOMPARE(cell_of(grid, "model_location_label"), QPoint(0, 0));
    QCOMPARE(cell_of(grid, "model_loc_horizontal_layout"), QPoint(1, 0));
    QCOMPARE(cell_of(grid, "model_path_label"), QPoint(0, 1));
    QCOMPARE(cell_of(grid, "model_path_horizontal_layout"), QPoint(1, 1));
    QCOMPARE(box_items(child<QLayout>(root, "model_path_horizontal_layout")),
             (QStringList{"model_path_line_edit", "pick_model_path_tool_button", "load_model_button"}));
    QCOMPARE(box_items(child<QLayout>(root, "model_loc_horizontal_layout")),
             (QStringList{"model_location_combo", "<spacer>"}));
    // The horizontal policy Expanding lets this spacer take the spare width, so the combo stays at
    // the left at its own size.
    QCOMPARE(spacers(child<QLayout>(root, "model_loc_horizontal_layout")),
             (QList<QList<int>>{{1, 20, int(QSizePolicy::Expanding), int(QSizePolicy::Minimum)}}));
    auto* details = child<QLayout>(root, "verticalLayout");
    // The lookup by name searches the whole dialog, so the parent shows that this is the layout of
    // the frame and not another one with the expected items.
    QCOMPARE(details->parentWidget()->objectName(), QStringLiteral("model_details_frame"));
    QCOMPARE(box_items(details),
             (QStringList{"parameters_seperator_line", "model_name_label", "model_description_label", "<spacer>",
                          "predicted_horizontal_layout", "<spacer>", "model_parameters_label", "params_scroll_area"}));
    // Both spacers are Fixed vertically: gaps of 5 and 8 pixels that do not grow with the dialog.
    QCOMPARE(spacers(details), (QList<QList<int>>{{10, 5, int(QSizePolicy::Minimum), int(QSizePolicy::Fixed)},
                                                  {8, 8, int(QSizePolicy::Minimum), int(QSizePolicy::Fixed)}}));
    auto* predicted = child<QBoxLayout>(root, "predicted_horizontal_layout");
    QCOMPARE(box_items(predicted), (QStringList{"predicted_label_name_label", "predicted_label_name_line_edit"}));
    // An item with an alignment is not stretched to fill its cell, so the line edit stays at the
    // left beside its label.
    QCOMPARE(int(predicted->itemAt(1)->alignment()), int(Qt::AlignLeft));
    auto* area = child<QScrollArea>(root, "params_scroll_area");
    QCOMPARE(area->widget()->objectName(), QStringLiteral("param_scroll_widget_contents"));
    auto* params = child<QGridLayout>(root, "params_grid_layout");
    QCOMPARE(cell_of(params, "temp_field_name_label"), QPoint(0, 0));
    QCOMPARE(cell_of(params, "temp_param_combo"), QPoint(1, 0));
    QCOMPARE(cell_of(params, "temp_field_help"), QPoint(2, 0));
    // itemAtPosition takes the row first, the reverse of the points above. (0, 1) is therefore the
    // cell that cell_of reports as QPoint(1, 0), the one holding temp_param_combo.
    QCOMPARE(int(params->itemAtPosition(0, 1)->alignment()), int(Qt::AlignLeft | Qt::AlignTop));
    QCOMPARE(box_items(child<QLayout>(root, "verticalLayout_2")), (QStringList{"params_grid_layout", "<spacer>"}));
    QCOMPARE(spacers(child<QLayout>(root, "verticalLayout_2")),
             (QList<QList<int>>{{10, 13, int(QSizePolicy::Minimum), int(QSizePolicy::Expanding)}}));
    QCOMPARE(box_items(child<QLayout>(root, "horizontalLayout")), (QStringList{"open_model_ws_button", "buttonBox"}));
    // The form hides nothing and brings nothing into line: that is the owner's.
    root->show();
    // isVisible is true only when the widget and all its ancestors are shown, so the dialog has to
    // be shown before these checks mean anything.
    QVERIFY(child<QWidget>(root, "model_details_frame")->isVisible());
    QVERIFY(child<QWidget>(root, "open_model_ws_button")->isVisible());
    QVERIFY(child<QWidget>(root, "temp_field_name_label")->isVisible());
    // Fonts and icon.
    QVERIFY(child<QLabel>(root, "model_name_label")->font().bold());
    QVERIFY(child<QLabel>(root, "model_description_label")->font().italic());
    // Italic alone would also be true of a bold italic font; this keeps the description distinct
    // from the bold model name.
    QVERIFY(!child<QLabel>(root, "model_description_label")->font().bold());
    QVERIFY(!child<QPushButton>(root, "load_model_button")->icon().isNull());
    // Size policies that the layout relies on.
    QCOMPARE(child<QWidget>(root, "load_model_button")->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(child<QWidget>(root, "temp_field_help")->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

// Checks the two option grids cell by cell, the rows nested in them, and that the narrow fields
// hold their width once the dialog is laid out.
void TestUiModels::build_layout()
{
    Applied a = apply_form("build");
    QWidget* root = a.root.get();
    QCOMPARE(box_items(root->layout()),
             (QStringList{"main_options_grid", "advanced_check", "advanced_frame", "<spacer>", "buttonBox"}));
    QCOMPARE(spacers(root->layout()),
             (QList<QList<int>>{{20, 5, int(QSizePolicy::Minimum), int(QSizePolicy::Expanding)}}));
    auto* main = child<QGridLayout>(root, "main_options_grid");
    // Points are (column, row) again, so {2, 0} is the third column of the first row. Every entry
    // is compared in the loop below.
    const QList<QPair<const char*, QPoint>> main_cells = {
        {"target_label", {0, 0}},     {"target_combo", {1, 0}},   {"target_help_button", {2, 0}},
        {"model_name_label", {0, 1}}, {"model_name_edit", {1, 1}}, {"model_desc_label", {0, 2}},
        {"model_desc_text_edit", {1, 2}}};
    for (const auto& c : main_cells)
        QCOMPARE(cell_of(main, c.first), c.second);
    auto* adv = child<QGridLayout>(root, "advanced_options_grid");
    // The advanced grid has five columns. 0 to 2 hold a label, its input and its help button; 3
    // and 4 hold a check box, or a layout containing one, and its help button.
    const QList<QPair<const char*, QPoint>> adv_cells = {
        {"modeling_type_label", {0, 0}},       {"modeling_type_combo", {1, 0}},
        {"modeling_type_help_button", {2, 0}}, {"build_full_check", {3, 0}},
        {"build_full_help_button", {4, 0}},    {"limit_models_label", {0, 1}},
        {"limit_models_edit", {1, 1}},         {"limit_models_help_button", {2, 1}},
        {"excel_rows_h_layout", {3, 1}},       {"build_excel_help_button", {4, 1}},
        {"training_samples_label", {0, 2}},    {"training_samples_h_layout", {1, 2}},
        {"training_samples_help_button", {2, 2}}, {"horizontalLayout_2", {3, 2}},
        {"excel_rows_help_button", {4, 2}},    {"use_gpu_check", {3, 3}},
        {"gpu_help_button", {4, 3}}};
    for (const auto& c : adv_cells)
        QCOMPARE(cell_of(adv, c.first), c.second);
    // The fourth row holds only the GPU option in columns 3 and 4. itemAtPosition also finds items
    // that span into a cell, so this notices a widget stretched over the row, which cell_of cannot
    // show.
    for (int c = 0; c < 3; ++c)
        QVERIFY(!adv->itemAtPosition(3, c));
    QCOMPARE(box_items(child<QLayout>(root, "excel_rows_h_layout")),
             (QStringList{"build_excel_check", "excel_rows_edit", "excel_rows_label2"}));
    QCOMPARE(box_items(child<QLayout>(root, "training_samples_h_layout")),
             (QStringList{"training_samples_edit", "training_samples_label2"}));
    QCOMPARE(box_items(child<QLayout>(root, "horizontalLayout_2")),
             (QStringList{"log_exp_check", "log_exp_name_edit"}));
    auto* frame_layout = child<QLayout>(root, "verticalLayout");
    QCOMPARE(frame_layout->parentWidget()->objectName(), QStringLiteral("advanced_frame"));
    // Zero margins keep the options inside the frame in line with the widgets above it.
    QCOMPARE(frame_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Before the owner acts the frame is shown although the check is off.
    root->show();
    QVERIFY(child<QWidget>(root, "advanced_frame")->isVisible());
    // The narrow fields keep their widths whatever their text.
    auto* samples = child<QLineEdit>(root, "training_samples_edit");
    // Forty digits need far more room than 60 pixels. The text is followed by adjustSize, which
    // lays the dialog out again, so the widths checked next are measured with the long text in
    // place.
    samples->setText(QString(40, '9'));
    root->adjustSize();
    QCOMPARE(samples->width(), 60);
    QCOMPARE(child<QLineEdit>(root, "excel_rows_edit")->width(), 50);
    // Only the upper limit is fixed; the actual height depends on the style and the font.
    QVERIFY(child<QWidget>(root, "model_desc_text_edit")->height() <= 120);
}

// Checks the structure of the result form: the heading with its image, the group box with the next
// steps, and the bottom row with the help button and the button box.
void TestUiModels::result_layout()
{
    Applied a = apply_form("result");
    QWidget* root = a.root.get();
    QCOMPARE(box_items(root->layout()), (QStringList{"top_horizontal_layout", "model_summary_label_2", "<spacer>",
                                                     "actions_group_box", "horizontalLayout"}));
    QCOMPARE(spacers(root->layout()), (QList<QList<int>>{{0, 5, int(QSizePolicy::Minimum), int(QSizePolicy::Fixed)}}));
    QCOMPARE(box_items(child<QLayout>(root, "top_horizontal_layout")),
             (QStringList{"head_img_vertica_layout", "summary_vertical_layout"}));
    QCOMPARE(box_items(child<QLayout>(root, "summary_vertical_layout")),
             (QStringList{"header_label", "modelel_summary_label"}));
    auto* head = child<QLayout>(root, "head_img_vertica_layout");
    QCOMPARE(box_items(head), (QStringList{"header_img_label"}));
    // Only the right and bottom margins are compared, the gaps towards the text beside the image
    // and the content below it.
    QCOMPARE(head->contentsMargins().right(), 5);
    QCOMPARE(head->contentsMargins().bottom(), 10);
    // The order carries meaning: line divides the steps for a good model above from
    // not_good_enough_label and delete_all_check below, so a new step has to go on the proper
    // side.
    QCOMPARE(box_items(child<QLayout>(root, "verticalLayout_2")),
             (QStringList{"lookign_good_label", "download_xl_check", "xl_path_frame", "mlflow_check",
                          "mlflow_register_model_check", "jupyter_check", "predict_now_check", "line",
                          "not_good_enough_label", "delete_all_check"}));
    auto* path = child<QLayout>(root, "xl_path_h_layout");
    QCOMPARE(box_items(path), (QStringList{"xl_path_label", "xl_path_edit", "xl_path_button"}));
    QCOMPARE(path->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(box_items(child<QLayout>(root, "horizontalLayout")),
             (QStringList{"help_button", "<spacer>", "buttonBox"}));
    // The expanding spacer takes the spare width between the two, which keeps the help button at
    // the left edge and OK and Cancel at the right.
    QCOMPARE(spacers(child<QLayout>(root, "horizontalLayout")),
             (QList<QList<int>>{{40, 20, int(QSizePolicy::Expanding), int(QSizePolicy::Minimum)}}));
    QVERIFY(child<QLabel>(root, "header_label")->font().bold());
    root->show();
    QVERIFY(child<QWidget>(root, "predict_now_check")->isVisible());
    // The path row is visible although download_xl_check starts unchecked, so tying the two
    // together is left to the owner.
    QVERIFY(child<QWidget>(root, "xl_path_frame")->isVisible());
}

// Checks the layout of the search form and the header and rows that its tree is created with.
void TestUiModels::search_layout_and_rows()
{
    Applied a = apply_form("search");
    QWidget* root = a.root.get();
    QCOMPARE(box_items(root->layout()), (QStringList{"horizontalLayout", "results_tree", "horizontalLayout_2"}));
    QCOMPARE(box_items(child<QLayout>(root, "horizontalLayout")),
             (QStringList{"model_name_label", "model_name_edit", "search_button"}));
    QCOMPARE(box_items(child<QLayout>(root, "horizontalLayout_2")),
             (QStringList{"open_mlflow_ui_button", "mlflow_help_button", "<spacer>", "v_to_use_label",
                          "v_to_use_combo", "buttonBox"}));
    QCOMPARE(spacers(child<QLayout>(root, "horizontalLayout_2")),
             (QList<QList<int>>{{1, 5, int(QSizePolicy::Expanding), int(QSizePolicy::Minimum)}}));
    auto* tree = child<QTreeWidget>(root, "results_tree");
    // The header texts end in a space, which is part of the comparison.
    QTreeWidgetItem* header = tree->headerItem();
    QCOMPARE((QStringList{header->text(0), header->text(1), header->text(2), header->text(3)}),
             (QStringList{"Model Name ", "Latest Version ", "Staging ", "Production "}));
    // Index 0 is "Model 1" only because sorting is off when the form is created; with sorting on,
    // the position would depend on the sort column and its direction.
    QCOMPARE((QStringList{tree->topLevelItem(0)->text(0), tree->topLevelItem(0)->text(1),
                          tree->topLevelItem(0)->text(2), tree->topLevelItem(0)->text(3)}),
             (QStringList{"Model 1", "3", "2", "3"}));
    QCOMPARE((QStringList{tree->topLevelItem(1)->text(0), tree->topLevelItem(1)->text(1),
                          tree->topLevelItem(1)->text(2), tree->topLevelItem(1)->text(3)}),
             (QStringList{"Model 2", "1", "", ""}));
    // Child counts cannot be negative, so a sum of zero means that neither row has children.
    QCOMPARE(tree->topLevelItem(0)->childCount() + tree->topLevelItem(1)->childCount(), 0);
    QVERIFY(tree->header()->stretchLastSection());
    // These widgets keep their preferred width, which leaves the spare room to the search field in
    // the upper row and to the spacer in the lower one.
    for (const char* fixed :
         {"model_name_label", "search_button", "open_mlflow_ui_button", "v_to_use_label", "v_to_use_combo", "buttonBox"})
        QCOMPARE(child<QWidget>(root, fixed)->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

// Checks two connections of the search form: Return in the name field triggers the search button,
// and a double click on a row accepts the dialog.
void TestUiModels::search_return_and_double_click()
{
    Applied a = apply_form("search");
    QWidget* root = a.root.get();
    // The same object as root under its own type, since result() belongs to QDialog and not to
    // QWidget.
    auto* dialog = a.root.get();
    // The spy records only signals sent after its creation, so it has to exist before the key
    // press.
    QSignalSpy clicked(child<QPushButton>(root, "search_button"), &QPushButton::clicked);
    auto* edit = child<QLineEdit>(root, "model_name_edit");
    dialog->show();
    // The owner keeps OK hidden until a row is chosen, so Return does not
    // reach the dialog's default button.
    child<QDialogButtonBox>(root, "buttonBox")->button(QDialogButtonBox::Ok)->hide();
    QTest::keyClick(edit, Qt::Key_Return);
    // Exactly one click: none would mean that Return is not connected, two that it reaches the
    // button by two routes. The dialog must also stay open, so that the results can be seen.
    QCOMPARE(clicked.count(), 1);
    QVERIFY(dialog->isVisible());
    // A double click accepts even while the OK button is hidden.
    auto* tree = child<QTreeWidget>(root, "results_tree");
    // The signal is sent directly, which tests the form's connection without depending on where
    // the row is drawn. Item 1 is "Model 2", and the second argument is the column.
    emit tree->itemDoubleClicked(tree->topLevelItem(1), 0);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
}

// Retranslation must leave the sorting switch as it finds it. Both states are tried, because code
// that always ended with sorting on, or always off, would pass with one of them.
void TestUiModels::search_retranslate_keeps_sorting()
{
    Applied a = apply_form("search");
    auto* tree = child<QTreeWidget>(a.root.get(), "results_tree");
    // The form starts with sorting off, so beginning with true makes the first pass a real change.
    for (bool sorting : {true, false}) {
        tree->setSortingEnabled(sorting);
        a.retranslate();
        QCOMPARE(tree->isSortingEnabled(), sorting);
    }
}

// Supplies main with the application object that widgets need and runs the slots of the class. The
// include after it brings in moc's output, which a Q_OBJECT class defined in a source file needs
// in order to link.
QTEST_MAIN(TestUiModels)
#include "test_ui_models.moc"
