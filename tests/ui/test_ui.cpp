// The form module: the shape every form shares and the three sampling forms.
#include "lumivorex/ui/Ui_AddCloudUserDialog.h"
#include "lumivorex/ui/Ui_AdvancedSamplingSettingsDialogBase.h"
#include "lumivorex/ui/Ui_CloudConnectDialogBase.h"
#include "lumivorex/ui/Ui_FileTransferWidgetBase.h"
#include "lumivorex/ui/Ui_LaunchAdvancedWidgetBase.h"
#include "lumivorex/ui/Ui_LaunchCoreWidgetBase.h"
#include "lumivorex/ui/Ui_S3WidgetBase.h"
#include "lumivorex/ui/Ui_SaveDialog.h"
#include "lumivorex/ui/Ui_XLPrepDialog.h"
#include "lumivorex/ui/Ui_ProfilingDialog.h"
#include "lumivorex/ui/Ui_SamplingDialog.h"
#include "lumivorex/ui/Ui_SamplingSettingsWidgetBase.h"
#include "lumivorex/ui/Ui_TestDialog.h"
#include "lumivorex/ui/Ui_SettingsCloudUserWidget.h"
#include "lumivorex/ui/Ui_SettingsDialog.h"
#include "lumivorex/ui/Ui_SettingsGeneralWidget.h"
#include "lumivorex/ui/Ui_SettingsMlflowConfWidget.h"
#include "lumivorex/ui/Ui_WelcomeDialog.h"
#include "lumivorex/ui/Ui_about_dialog.h"

#include <QtTest/QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

#include <functional>
#include <memory>

namespace {

// One form applied to a root of the class its owner has.
struct Applied {
    std::unique_ptr<QWidget> root;
    // The form object, kept until the test drops it.
    std::shared_ptr<void> form;
    std::function<void()> retranslate;
    // Every member of the form object that is a widget or a layout, by name.
    QList<QPair<QString, QObject*>> members;
};
using Members = QList<QPair<QString, QObject*>>;

// Applies a form of class `Form` to a new root of class `Root`; `members`
// lists the form object's widgets and layouts by name.
template <typename Form, typename Root = QWidget>
Applied apply_to_root(const std::function<Members(Form*)>& members)
{
    auto* form = new Form;
    Applied a;
    auto root = std::make_unique<Root>();
    form->setupUi(root.get());
    Root* r = root.get();
    a.root = std::move(root);
    a.retranslate = [form, r] { form->retranslateUi(r); };
    a.members = members(form);
    a.form.reset(form, [](void* f) { delete static_cast<Form*>(f); });
    return a;
}

Applied apply_strip()
{
    return apply_to_root<Ui_SamplingSettingsWidgetBase>([](auto* form) -> Members {
        return {{"gridLayout", form->gridLayout},
                {"sampling_grid_layout", form->sampling_grid_layout},
                {"read_label", form->read_label},
                {"sampling_technique_combobox", form->sampling_technique_combobox},
                {"read_rows_app_line_edit", form->read_rows_app_line_edit},
                {"advanced_settings_push_button", form->advanced_settings_push_button},
                {"read_percentage_app_spin_box", form->read_percentage_app_spin_box},
                {"label_2", form->label_2},
                {"label", form->label},
                {"selected_advanced_settings_description_label", form->selected_advanced_settings_description_label}};
    });
}

Applied apply_advanced()
{
    return apply_to_root<Ui_AdvancedSamplingSettingsDialogBase, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"main_vertical_layout", form->main_vertical_layout},
                {"file_info_group_box", form->file_info_group_box},
                {"formLayout_6", form->formLayout_6},
                {"file_info_form_layout", form->file_info_form_layout},
                {"label_7", form->label_7},
                {"label_8", form->label_8},
                {"estimated_total_rows_label", form->estimated_total_rows_label},
                {"file_size_label", form->file_size_label},
                {"sampling_groupbox", form->sampling_groupbox},
                {"formLayout_2", form->formLayout_2},
                {"sampling_form_layout", form->sampling_form_layout},
                {"label", form->label},
                {"sampling_technique_combobox", form->sampling_technique_combobox},
                {"label_2", form->label_2},
                {"read_percentage_app_spin_box", form->read_percentage_app_spin_box},
                {"label_4", form->label_4},
                {"read_rows_app_line_edit", form->read_rows_app_line_edit},
                {"advanced_sampling_group_box", form->advanced_sampling_group_box},
                {"formLayout_4", form->formLayout_4},
                {"advanced_sampling_form_layout", form->advanced_sampling_form_layout},
                {"label_5", form->label_5},
                {"engine_combo_box", form->engine_combo_box},
                {"read_rows_node_label", form->read_rows_node_label},
                {"read_rows_node_line_edit", form->read_rows_node_line_edit},
                {"button_box", form->button_box}};
    });
}

Applied apply_preview()
{
    return apply_to_root<Ui_SamplingDialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"previewTableView", form->previewTableView},
                {"fileSummaryLabel", form->fileSummaryLabel},
                {"frame_2", form->frame_2},
                {"horizontalLayout_2", form->horizontalLayout_2},
                {"label_3", form->label_3},
                {"samplingTechniqueComboBox", form->samplingTechniqueComboBox},
                {"samplingFrame", form->samplingFrame},
                {"horizontalLayout_3", form->horizontalLayout_3},
                {"samplingLabel", form->samplingLabel},
                {"readRowsLineEdit", form->readRowsLineEdit},
                {"label_4", form->label_4},
                {"readPercentageSpinBox", form->readPercentageSpinBox},
                {"label_5", form->label_5},
                {"summaryLabel", form->summaryLabel},
                {"buttonBox", form->buttonBox}};
    });
}

Applied apply_profiling()
{
    return apply_to_root<Ui_ProfilingDialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"operation_label", form->operation_label},
                {"gridLayout", form->gridLayout},
                {"label", form->label},
                {"title_edit", form->title_edit},
                {"compare_to_label", form->compare_to_label},
                {"compare_to_combo", form->compare_to_combo},
                {"comparison_title_label", form->comparison_title_label},
                {"comparison_title_edit", form->comparison_title_edit},
                {"frame_2", form->frame_2},
                {"horizontalLayout_2", form->horizontalLayout_2},
                {"buttonBox", form->buttonBox}};
    });
}

Applied apply_s3()
{
    return apply_to_root<Ui_S3WidgetBase>([](auto* form) -> Members {
        return {{"widget_vertical_Layout", form->widget_vertical_Layout},
                {"gridLayout", form->gridLayout},
                {"cloud_config_label", form->cloud_config_label},
                {"aws_secret_key_label", form->aws_secret_key_label},
                {"bucket_combo", form->bucket_combo},
                {"buket_label", form->buket_label},
                {"aws_access_key_label", form->aws_access_key_label},
                {"cloud_config_combo", form->cloud_config_combo},
                {"aws_secret_key_edit", form->aws_secret_key_edit},
                {"aws_access_key_edit", form->aws_access_key_edit},
                {"browse_bucket_button", form->browse_bucket_button}};
    });
}

Applied apply_transfer()
{
    return apply_to_root<Ui_FileTransferWidgetBase>([](auto* form) -> Members {
        return {{"verticalLayout_2", form->verticalLayout_2},
                {"verticalLayout", form->verticalLayout},
                {"horizontalLayout_1", form->horizontalLayout_1},
                {"gridLayout", form->gridLayout},
                {"source_header_label", form->source_header_label},
                {"total_files_label", form->total_files_label},
                {"total_files_header_label", form->total_files_header_label},
                {"target_label", form->target_label},
                {"total_size_header_label", form->total_size_header_label},
                {"source_label", form->source_label},
                {"target_header_label", form->target_header_label},
                {"total_size_label", form->total_size_label},
                {"start_transfer_button", form->start_transfer_button},
                {"horizontalLayout_2", form->horizontalLayout_2},
                {"file_transfer_tree_view", form->file_transfer_tree_view},
                {"horizontalLayout_6", form->horizontalLayout_6}};
    });
}

Applied apply_test_dialog()
{
    return apply_to_root<Ui_TestDialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout_2", form->verticalLayout_2},
                {"tabWidget", form->tabWidget},
                {"tab", form->tab},
                {"verticalLayout", form->verticalLayout},
                {"test1TreeView", form->test1TreeView},
                {"frame", form->frame},
                {"horizontalLayout", form->horizontalLayout},
                {"test1LineEdit", form->test1LineEdit},
                {"test1PushButton", form->test1PushButton},
                {"test2PushButton", form->test2PushButton},
                {"test1Label", form->test1Label},
                {"tab_2", form->tab_2},
                {"verticalLayout_3", form->verticalLayout_3},
                {"buttonBox", form->buttonBox}};
    });
}

Applied apply_about()
{
    return apply_to_root<Ui_about_dialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"top_horizontal_layout", form->top_horizontal_layout},
                {"head_img_vertica_layout", form->head_img_vertica_layout},
                {"header_img_label", form->header_img_label},
                {"summary_vertical_layout", form->summary_vertical_layout},
                {"header_label", form->header_label},
                {"summary_label", form->summary_label},
                {"summary_label_2", form->summary_label_2},
                {"buttonBox", form->buttonBox}};
    });
}

Applied apply_welcome()
{
    return apply_to_root<Ui_WelcomeDialog, QDialog>([](auto* form) -> Members {
        return {{"buttonBox", form->buttonBox},
                {"do_not_show_again_checkbox", form->do_not_show_again_checkbox},
                {"welcome_label", form->welcome_label}};
    });
}

Applied apply_settings()
{
    return apply_to_root<Ui_SettingsDialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"tab_holder", form->tab_holder},
                {"tab", form->tab},
                {"tab_2", form->tab_2},
                {"button_box", form->button_box}};
    });
}

Applied apply_settings_cloud()
{
    return apply_to_root<Ui_SettingsCloudUserWidget>([](auto* form) -> Members {
        return {{"verticalLayout_2", form->verticalLayout_2},
                {"new_user_group_box", form->new_user_group_box},
                {"verticalLayout_3", form->verticalLayout_3},
                {"label", form->label},
                {"create_user_button", form->create_user_button},
                {"existing_user_group_box", form->existing_user_group_box},
                {"verticalLayout", form->verticalLayout},
                {"cloud_conf_fl", form->cloud_conf_fl},
                {"username_label", form->username_label},
                {"profile_label", form->profile_label},
                {"account_id_label", form->account_id_label},
                {"config_label", form->config_label},
                {"access_key_label", form->access_key_label},
                {"config_combobox", form->config_combobox},
                {"secret_key_label", form->secret_key_label},
                {"profile_value_label", form->profile_value_label},
                {"account_id_value_label", form->account_id_value_label},
                {"username_value_label", form->username_value_label},
                {"access_key_value_label", form->access_key_value_label},
                {"secret_key_value_label", form->secret_key_value_label},
                {"mfa_device_label", form->mfa_device_label},
                {"mfa_device_value_label", form->mfa_device_value_label}};
    });
}

Applied apply_settings_mlflow()
{
    return apply_to_root<Ui_SettingsMlflowConfWidget>([](auto* form) -> Members {
        return {{"settings_mlflow_conf_widget_vl", form->settings_mlflow_conf_widget_vl},
                {"mlflow_group_box", form->mlflow_group_box},
                {"mflow_group_box_vl", form->mflow_group_box_vl},
                {"mlflow_conf_fl", form->mlflow_conf_fl},
                {"db_connection_str_label", form->db_connection_str_label},
                {"db_connection_str_line_edit", form->db_connection_str_line_edit},
                {"s3_uri_label", form->s3_uri_label},
                {"s3_uri_line_edit", form->s3_uri_line_edit},
                {"mlflow_note_label", form->mlflow_note_label}};
    });
}

Applied apply_settings_general()
{
    return apply_to_root<Ui_SettingsGeneralWidget>([](auto* form) -> Members {
        return {{"settings_general_vl", form->settings_general_vl},
                {"general_logging_group_box", form->general_logging_group_box},
                {"general_logging_vl", form->general_logging_vl},
                {"general_logging_fl", form->general_logging_fl},
                {"debug_mode_label", form->debug_mode_label},
                {"debug_mode_check_box", form->debug_mode_check_box}};
    });
}

Applied apply_form(const QString& form)
{
    if (form == QLatin1String("about"))
        return apply_about();
    if (form == QLatin1String("welcome"))
        return apply_welcome();
    if (form == QLatin1String("settings"))
        return apply_settings();
    if (form == QLatin1String("settings cloud"))
        return apply_settings_cloud();
    if (form == QLatin1String("settings mlflow"))
        return apply_settings_mlflow();
    if (form == QLatin1String("settings general"))
        return apply_settings_general();
    if (form == QLatin1String("s3"))
        return apply_s3();
    if (form == QLatin1String("transfer"))
        return apply_transfer();
    if (form == QLatin1String("test dialog"))
        return apply_test_dialog();
    if (form == QLatin1String("strip"))
        return apply_strip();
    if (form == QLatin1String("advanced"))
        return apply_advanced();
    if (form == QLatin1String("profiling"))
        return apply_profiling();
    return apply_preview();
}

QString bold_html(const QString& fragment)
{
    return QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">") + fragment
           + QStringLiteral("</span></p></body></html>");
}

template <typename T>
T* child(QWidget* root, const char* name)
{
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Names of the widgets in a box layout, left to right ("<spacer>" for spacers).
QStringList box_items(QBoxLayout* box)
{
    QStringList names;
    for (int i = 0; i < box->count(); ++i) {
        QLayoutItem* item = box->itemAt(i);
        if (item->widget())
            names << item->widget()->objectName();
        else if (item->spacerItem())
            names << QStringLiteral("<spacer>");
        else if (item->layout())
            names << item->layout()->objectName();
    }
    return names;
}

// The focus chain from `first`, among the given widgets, in order.
QStringList focus_chain(QWidget* first, const QStringList& among, int steps)
{
    QStringList order;
    QWidget* w = first;
    for (int i = 0; i < steps && w; ++i, w = w->nextInFocusChain()) {
        if (among.contains(w->objectName()) && !order.contains(w->objectName()))
            order << w->objectName();
    }
    return order;
}

// One of the save, Excel-preparation and cloud forms applied to a new root.
std::unique_ptr<QWidget> apply_named_form(const QString& name)
{
    std::unique_ptr<QWidget> root;
    auto dialog = [&root]() {
        auto* d = new QDialog;
        root.reset(d);
        return d;
    };
    if (name == QLatin1String("SaveDialog")) {
        static Ui_SaveDialog f;
        f.setupUi(dialog());
    } else if (name == QLatin1String("XLPrepDialog")) {
        static Ui_XLPrepDialog f;
        f.setupUi(dialog());
    } else if (name == QLatin1String("AddCloudUserDialog")) {
        static Ui_AddCloudUserDialog f;
        f.setupUi(dialog());
    } else if (name == QLatin1String("CloudConnectDialogBase")) {
        static Ui_CloudConnectDialogBase f;
        f.setupUi(dialog());
    } else if (name == QLatin1String("LaunchCoreWidgetBase")) {
        root = std::make_unique<QWidget>();
        static Ui_LaunchCoreWidgetBase f;
        f.setupUi(root.get());
    } else {
        root = std::make_unique<QWidget>();
        static Ui_LaunchAdvancedWidgetBase f;
        f.setupUi(root.get());
    }
    return root;
}

// Names in a grid by cell ("" for an empty cell, "<spacer>" for a spacer).
QStringList grid_cells(QGridLayout* grid, int rows, int columns)
{
    QStringList cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            QLayoutItem* item = grid->itemAtPosition(r, c);
            if (!item)
                cells << QString();
            else if (item->widget())
                cells << item->widget()->objectName();
            else if (item->spacerItem())
                cells << QStringLiteral("<spacer>");
            else
                cells << QStringLiteral("<other>");
        }
    return cells;
}

} // namespace

class TestUi : public QObject {
    Q_OBJECT

private slots:
    void module_load_registers_bundle();
    void save_and_cloud_forms_data();
    void save_and_cloud_forms();
    void save_and_cloud_forms_button_boxes_data();
    void save_and_cloud_forms_button_boxes();

    void root_shape_data();
    void root_shape();
    void members_are_named_descendants_data();
    void members_are_named_descendants();
    void initial_values_data();
    void initial_values();
    void retranslate_keeps_texts_data();
    void retranslate_keeps_texts();

    void strip_layout();
    void strip_ranges_and_free_text();
    void strip_spacer_takes_extra_width();
    void strip_focus_follows_creation_order();

    void advanced_layout();
    void advanced_ranges_and_free_text();
    void advanced_button_box_not_wired();
    void advanced_sampling_group_takes_extra_height();

    void preview_layout_and_state();
    void preview_button_box_wired_data();
    void preview_button_box_wired();
    void preview_spacers();

    void profiling_layout();

    void s3_layout();
    void s3_layout_moves_with_its_widgets();
    void transfer_layout();
    void test_dialog_layout();

    void about_layout_and_links();
    void welcome_has_no_layout();
    void settings_buttons_reach_the_root_data();
    void settings_buttons_reach_the_root();
    void settings_pages_layout_data();
    void settings_pages_layout();
};

void TestUi::module_load_registers_bundle()
{
    // Nothing here registers the bundle: using a form loads the module, whose
    // loading does.
    QVERIFY(lvx_ui_module_loaded());
    for (const char* path : {":/rc/img/formula/brain.png", ":/rc/img/logos/pandas_logo.png",
                             ":/rc/img/toolbar/open.png", ":/rc/img/xl_prep/excel_import.png"}) {
        QVERIFY2(QFile::exists(QString::fromLatin1(path)), path);
        QVERIFY2(!QIcon(QPixmap(QString::fromLatin1(path))).isNull(), path);
    }
}

void TestUi::save_and_cloud_forms_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");
    const auto row = [](const char* form, const char* object, const char* property, const QVariant& expected) {
        QTest::addRow("%s %s %s", form, object, property) << form << object << QByteArray(property) << expected;
    };
    row("SaveDialog", "SaveDialog", "size", QSize(698, 518));
    row("SaveDialog", "SaveDialog", "windowTitle", "Save");
    row("SaveDialog", "include_data_sampling_combo", "currentText", "Include All");
    row("SaveDialog", "include_data_rows_label", "text", "original and final rows in the saved worksheet");
    row("SaveDialog", "cloud_node_label", "wordWrap", false);
    row("SaveDialog", "warning_label", "wordWrap", true);
    row("SaveDialog", "output_conn_browse_button", "toolTip", "Select Data");
    row("XLPrepDialog", "XLPrepDialog", "size", QSize(611, 649));
    row("XLPrepDialog", "XLPrepDialog", "windowTitle", "Data Prep with Excel");
    row("XLPrepDialog", "samplingTechniqueComboBox", "currentText", "Save All");
    row("XLPrepDialog", "numberofRowsLineEdit", "maxLength", 7);
    row("XLPrepDialog", "label_11", "text", "Sampling: ");
    row("XLPrepDialog", "exportPushButton", "iconSize", QSize(32, 32));
    row("XLPrepDialog", "exportPushButton", "toolTip",
        "Export to Excel with the necessary metadata \nto be able to detect changes later");
    row("XLPrepDialog", "step3DefinitonLabel", "text",
        "Once done with Excel, you can import here and \nLumivorex AI will detect the changes you made.\n\nYou can "
        "then review and apply the detected \nchanges to your worksheet..");
    row("AddCloudUserDialog", "AddCloudUserDialog", "windowTitle", "Activate Cloud User");
    row("AddCloudUserDialog", "aws_secret_key_edit", "echoMode", int(QLineEdit::Password));
    row("AddCloudUserDialog", "is_lvx_admin_check", "checked", true);
    row("AddCloudUserDialog", "enable_mfa_check", "checked", false);
    row("AddCloudUserDialog", "process_status_label", "text", "status");
    row("AddCloudUserDialog", "mfe_edit", "placeholderText", "arn:aws:iam::[your AWS account #]:mfa/[your user name]");
    row("CloudConnectDialogBase", "CloudConnectDialogBase", "size", QSize(469, 396));
    row("CloudConnectDialogBase", "CloudConnectDialogBase", "windowTitle", "Cloud node and sampling configuration");
    row("CloudConnectDialogBase", "cloud_node_status_group_box", "title", "Clod Node Status");
    row("CloudConnectDialogBase", "label_10", "text", "Free Memory %");
    row("CloudConnectDialogBase", "free_memory_percentage_value_label", "text", "");
    row("LaunchCoreWidgetBase", "LaunchCoreWidgetBase", "size", QSize(396, 151));
    row("LaunchCoreWidgetBase", "instance_details_label", "textFormat", int(Qt::RichText));
    row("LaunchCoreWidgetBase", "node_features_label", "text", "Cloud Node Features:");
    row("LaunchAdvancedWidgetBase", "LaunchAdvancedWidgetBase", "size", QSize(434, 197));
    row("LaunchAdvancedWidgetBase", "auto_shutdown_check", "checked", true);
    row("LaunchAdvancedWidgetBase", "auto_shutdown_line_edit", "text", "90");
    row("LaunchAdvancedWidgetBase", "auto_shutdown_line_edit", "maximumSize", QSize(40, 16777215));
    row("LaunchAdvancedWidgetBase", "disk_size_edit", "text", "12");
    row("LaunchAdvancedWidgetBase", "instance_template_combobox", "editable", false);
}

void TestUi::save_and_cloud_forms()
{
    QFETCH(QString, form);
    QFETCH(QString, object);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);
    std::unique_ptr<QWidget> root = apply_named_form(form);
    QObject* target = object == root->objectName() ? root.get() : root->findChild<QObject*>(object);
    QVERIFY2(target, qPrintable(object));
    QVariant value = target->property(property.constData());
    if (expected.userType() == QMetaType::Int && value.userType() != QMetaType::Int)
        value = value.toInt();
    QCOMPARE(value, expected);
}

void TestUi::save_and_cloud_forms_button_boxes_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("wired"); // OK accepts, Cancel rejects
    QTest::newRow("save") << "SaveDialog" << "buttonBox" << true;
    QTest::newRow("excel preparation") << "XLPrepDialog" << "buttonBox" << true;
    QTest::newRow("cloud connect") << "CloudConnectDialogBase" << "buttonBox" << false;
    QTest::newRow("add cloud user") << "AddCloudUserDialog" << "button_box" << false;
}

void TestUi::save_and_cloud_forms_button_boxes()
{
    QFETCH(QString, form);
    QFETCH(QString, box);
    QFETCH(bool, wired);
    std::unique_ptr<QWidget> root = apply_named_form(form);
    auto* dialog = qobject_cast<QDialog*>(root.get());
    QVERIFY(dialog);
    dialog->show();
    auto* buttons = dialog->findChild<QDialogButtonBox*>(box);
    QVERIFY(buttons);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(dialog->isVisible(), !wired);
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
        dialog->show();
        ok->click();
        QCOMPARE(dialog->result(), wired ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(dialog->isVisible(), !wired);
    } else {
        QCOMPARE(form, QStringLiteral("XLPrepDialog")); // Cancel alone
    }
}

void TestUi::root_shape_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("minimum");

    QTest::newRow("strip") << "strip" << "SamplingSettingsWidgetBase" << QSize(656, 62) << "Form" << QSize(0, 0);
    QTest::newRow("advanced") << "advanced" << "AdvancedSamplingSettingsDialogBase" << QSize(330, 403)
                              << "Advanced Sampling Dialog" << QSize(330, 0);
    QTest::newRow("preview") << "preview" << "SamplingDialog" << QSize(1045, 456) << "Preview file" << QSize(0, 0);
    QTest::newRow("profiling") << "profiling" << "ProfilingDialog" << QSize(403, 194) << "Advanced Data Profiling"
                               << QSize(0, 0);
    QTest::newRow("s3") << "s3" << "S3WidgetBase" << QSize(712, 193) << "" << QSize(0, 0);
    QTest::newRow("transfer") << "transfer" << "FileTransferWidgetBase" << QSize(800, 595) << "Form" << QSize(0, 0);
    QTest::newRow("test dialog") << "test dialog" << "TestDialog" << QSize(752, 448) << "Dialog" << QSize(0, 0);
    QTest::newRow("about") << "about" << "about_dialog" << QSize(531, 511) << "About Lumivorex AI" << QSize(0, 0);
    QTest::newRow("welcome") << "welcome" << "WelcomeDialog" << QSize(628, 433) << "Dialog" << QSize(0, 0);
    QTest::newRow("settings") << "settings" << "SettingsDialog" << QSize(293, 254) << "Settings" << QSize(0, 0);
    QTest::newRow("settings cloud") << "settings cloud" << "SettingsCloudUserWidget" << QSize(425, 343)
                                    << "Cloud Settings" << QSize(0, 0);
    QTest::newRow("settings mlflow") << "settings mlflow" << "SettingsMlflowConfWidget" << QSize(604, 236) << ""
                                     << QSize(0, 0);
    QTest::newRow("settings general") << "settings general" << "SettingsGeneralWidget" << QSize(729, 489) << ""
                                      << QSize(0, 0);
}

void TestUi::root_shape()
{
    QFETCH(QString, form);
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(QString, title);
    QFETCH(QSize, minimum);

    Applied a = apply_form(form);
    QCOMPARE(a.root->objectName(), name);
    QCOMPARE(a.root->size(), size);
    QCOMPARE(a.root->windowTitle(), title);
    QCOMPARE(a.root->minimumSize(), minimum);
    QCOMPARE(a.root->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    if (form == QLatin1String("advanced")) {
        a.root->resize(200, 100);
        QCOMPARE(a.root->width(), 330); // never narrower than 330
    }
}

void TestUi::members_are_named_descendants_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("member_count");
    QTest::newRow("strip") << "strip" << 10;
    QTest::newRow("advanced") << "advanced" << 26;
    QTest::newRow("preview") << "preview" << 16;
    QTest::newRow("profiling") << "profiling" << 12;
    QTest::newRow("s3") << "s3" << 11;
    QTest::newRow("transfer") << "transfer" << 16;
    QTest::newRow("test dialog") << "test dialog" << 14;
    QTest::newRow("about") << "about" << 9;
    QTest::newRow("welcome") << "welcome" << 3;
    QTest::newRow("settings") << "settings" << 5;
    QTest::newRow("settings cloud") << "settings cloud" << 22;
    QTest::newRow("settings mlflow") << "settings mlflow" << 9;
    QTest::newRow("settings general") << "settings general" << 6;
}

void TestUi::members_are_named_descendants()
{
    QFETCH(QString, form);
    QFETCH(int, member_count);

    Applied a = apply_form(form);
    QCOMPARE(a.members.size(), member_count);
    for (const auto& [name, object] : a.members) {
        QVERIFY2(object, qPrintable(name));
        QCOMPARE(object->objectName(), name);
        bool descendant = false;
        for (QObject* p = object->parent(); p; p = p->parent())
            descendant = descendant || p == a.root.get();
        QVERIFY2(descendant, qPrintable(name));
    }
    // The form object only refers to them: they end with the root, not with it.
    QList<QPointer<QObject>> alive;
    for (const auto& member : a.members)
        alive << QPointer<QObject>(member.second);
    a.form.reset();
    for (const auto& p : alive)
        QVERIFY(!p.isNull());
    a.root.reset();
    for (const auto& p : alive)
        QVERIFY(p.isNull());
}

void TestUi::initial_values_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    const auto row = [](const char* form, const char* object, const char* property, const QVariant& expected) {
        QTest::addRow("%s %s.%s", form, object, property)
            << QString::fromLatin1(form) << QString::fromLatin1(object) << QByteArray(property) << expected;
    };
    const int right_vcenter = int(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    const int left_vcenter = int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);

    // Sampling strip
    row("strip", "read_label", "text", "Read ");
    row("strip", "sampling_technique_combobox", "count", 0);
    row("strip", "sampling_technique_combobox", "currentText", "");
    row("strip", "read_rows_app_line_edit", "text", "100000");
    row("strip", "read_rows_app_line_edit", "inputMask", "");
    row("strip", "read_rows_app_line_edit", "alignment", right_vcenter);
    row("strip", "read_rows_app_line_edit", "maximumSize", QSize(100, QWIDGETSIZE_MAX));
    row("strip", "label", "text", "<html><head/><body><p>rows,  or ~ </p></body></html>");
    row("strip", "read_percentage_app_spin_box", "minimum", 1);
    row("strip", "read_percentage_app_spin_box", "maximum", 100);
    row("strip", "read_percentage_app_spin_box", "value", 1);
    row("strip", "label_2", "text", "<html><head/><body><p>% of total</p></body></html>");
    row("strip", "advanced_settings_push_button", "text", "Advanced");
    row("strip", "selected_advanced_settings_description_label", "text", "Text");

    // Sampling settings dialog
    row("advanced", "file_info_group_box", "title", "File Info");
    row("advanced", "label_7", "text", "Total Rows:");
    row("advanced", "label_8", "text", "File Size:");
    row("advanced", "estimated_total_rows_label", "text", bold_html("1,000,000"));
    row("advanced", "estimated_total_rows_label", "textFormat", int(Qt::RichText));
    row("advanced", "estimated_total_rows_label", "minimumSize", QSize(120, 0));
    row("advanced", "file_size_label", "text", bold_html("234 MB"));
    row("advanced", "file_size_label", "textFormat", int(Qt::AutoText));
    row("advanced", "sampling_groupbox", "title", "Sampling");
    row("advanced", "label", "text", "Sampling:");
    row("advanced", "sampling_technique_combobox", "count", 0);
    row("advanced", "sampling_technique_combobox", "currentText", "");
    row("advanced", "label_2", "text", "Total %");
    row("advanced", "read_percentage_app_spin_box", "minimum", 0);
    row("advanced", "read_percentage_app_spin_box", "maximum", 100);
    row("advanced", "read_percentage_app_spin_box", "value", 10);
    row("advanced", "label_4", "text", "Rows in App:");
    row("advanced", "label_4", "enabled", true);
    row("advanced", "read_rows_app_line_edit", "text", "100,000");
    row("advanced", "read_rows_app_line_edit", "enabled", true);
    row("advanced", "advanced_sampling_group_box", "title", "Advanced Sampling");
    row("advanced", "label_5", "text", "Engine:");
    row("advanced", "engine_combo_box", "count", 0);
    row("advanced", "engine_combo_box", "currentText", "");
    row("advanced", "read_rows_node_label", "text", "Rows in Node:");
    row("advanced", "read_rows_node_line_edit", "text", "100,000");
    row("advanced", "read_rows_node_line_edit", "enabled", true);
    row("advanced", "button_box", "standardButtons", int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
    row("advanced", "button_box", "orientation", int(Qt::Horizontal));
    row("advanced", "file_info_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "file_info_form_layout", "formAlignment", int(Qt::AlignCenter));
    row("advanced", "sampling_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "sampling_form_layout", "formAlignment", int(Qt::AlignCenter));
    row("advanced", "advanced_sampling_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "advanced_sampling_form_layout", "formAlignment", int(Qt::AlignCenter));

    // Sampling preview dialog
    row("preview", "previewTableView", "selectionMode", int(QAbstractItemView::SingleSelection));
    row("preview", "fileSummaryLabel", "text",
        "<html><head/><body><p>File size: <span style=\" font-weight:600;\">100 MB</span> (showing top 100KB) "
        "Rows: <span style=\" font-weight:600;\">~20 million</span></p></body></html>");
    row("preview", "frame_2", "frameShape", int(QFrame::NoFrame));
    row("preview", "label_3", "text", "Sampling: ");
    row("preview", "samplingTechniqueComboBox", "count", 1);
    row("preview", "samplingTechniqueComboBox", "currentText", "Load All");
    row("preview", "samplingTechniqueComboBox", "currentIndex", 0);
    row("preview", "samplingFrame", "frameShape", int(QFrame::NoFrame));
    row("preview", "samplingFrame", "frameShadow", int(QFrame::Raised));
    row("preview", "samplingLabel", "text", "Read");
    row("preview", "readRowsLineEdit", "text", "");
    row("preview", "readRowsLineEdit", "inputMask", "");
    row("preview", "readRowsLineEdit", "placeholderText", "");
    row("preview", "label_4", "text", "rows, or   ~");
    row("preview", "readPercentageSpinBox", "minimum", 1);
    row("preview", "readPercentageSpinBox", "maximum", 100);
    row("preview", "readPercentageSpinBox", "value", 1);
    row("preview", "label_5", "text", "%  of total ");
    row("preview", "summaryLabel", "text",
        "<html><head/><body><p>Will save <span style=\" font-weight:600;\">top ~25 MB </span>in less than "
        "~<span style=\" font-weight:600;\">15 seconds</span></p></body></html>");
    row("preview", "buttonBox", "orientation", int(Qt::Horizontal));
    row("preview", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));

    // Advanced data profiling dialog
    row("profiling", "operation_label", "text", "Create data profile for boston_data");
    row("profiling", "label", "text", "Title:");
    row("profiling", "compare_to_label", "text", "Compare to:");
    row("profiling", "comparison_title_label", "text", "Comparison title:");
    row("profiling", "title_edit", "text", "");
    row("profiling", "comparison_title_edit", "text", "");
    row("profiling", "comparison_title_edit", "enabled", true);
    row("profiling", "compare_to_combo", "count", 1);
    row("profiling", "compare_to_combo", "currentIndex", 0);
    row("profiling", "compare_to_combo", "currentText", "Do not compare");
    row("profiling", "frame_2", "frameShape", int(QFrame::NoFrame));
    row("profiling", "frame_2", "frameShadow", int(QFrame::Raised));
    row("profiling", "buttonBox", "orientation", int(Qt::Horizontal));
    row("profiling", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));

    // Cloud storage properties panel
    row("s3", "cloud_config_label", "text", "Cloud Config:");
    row("s3", "aws_access_key_label", "text", "Access key ID:");
    row("s3", "aws_secret_key_label", "text", "Secret access key:");
    row("s3", "buket_label", "text", "Bucket:");
    row("s3", "browse_bucket_button", "text", "Browse");
    row("s3", "cloud_config_combo", "editable", false);
    row("s3", "cloud_config_combo", "count", 0);
    row("s3", "cloud_config_combo", "currentIndex", -1);
    row("s3", "bucket_combo", "editable", true);
    row("s3", "bucket_combo", "count", 2);
    row("s3", "bucket_combo", "currentIndex", 0);
    row("s3", "bucket_combo", "currentText", "");
    row("s3", "aws_access_key_edit", "text", "");
    row("s3", "aws_access_key_edit", "echoMode", int(QLineEdit::Normal));
    row("s3", "aws_secret_key_edit", "text", "");
    row("s3", "aws_secret_key_edit", "echoMode", int(QLineEdit::Password));

    // File transfer panel
    row("transfer", "source_header_label", "text", "Source:");
    row("transfer", "target_header_label", "text", "Target:");
    row("transfer", "total_files_header_label", "text", "Total Files:");
    row("transfer", "total_size_header_label", "text", "Total Size:");
    row("transfer", "source_label", "text", "");
    row("transfer", "target_label", "text", "");
    row("transfer", "total_files_label", "text", "");
    row("transfer", "total_size_label", "text", "");
    row("transfer", "source_label", "minimumSize", QSize(300, 0));
    row("transfer", "target_label", "minimumSize", QSize(0, 0));
    row("transfer", "total_files_label", "minimumSize", QSize(0, 0));
    row("transfer", "total_size_label", "minimumSize", QSize(0, 0));
    row("transfer", "start_transfer_button", "text", "Start Transfer");
    row("transfer", "verticalLayout", "spacing", 0);
    row("transfer", "verticalLayout", "sizeConstraint", int(QLayout::SetMaximumSize));

    // Test dialog
    row("test dialog", "tabWidget", "count", 2);
    row("test dialog", "tabWidget", "currentIndex", 0);
    row("test dialog", "frame", "frameShape", int(QFrame::StyledPanel));
    row("test dialog", "frame", "frameShadow", int(QFrame::Raised));
    row("test dialog", "test1LineEdit", "text", "");
    row("test dialog", "test1PushButton", "text", "Test 1");
    row("test dialog", "test2PushButton", "text", "Test 2");
    row("test dialog", "test1Label", "text", "TextLabel");
    row("test dialog", "buttonBox", "orientation", int(Qt::Horizontal));
    row("test dialog", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));

    // About box
    row("about", "header_img_label", "text", "header_img");
    row("about", "header_label", "text", "About lumivorex");
    row("about", "summary_label", "wordWrap", true);
    row("about", "summary_label", "openExternalLinks", true);
    row("about", "summary_label_2", "wordWrap", true);
    row("about", "summary_label_2", "openExternalLinks", true);
    row("about", "buttonBox", "orientation", int(Qt::Horizontal));
    row("about", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok));

    // Welcome box
    row("welcome", "buttonBox", "geometry", QRect(10, 390, 611, 32));
    row("welcome", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok));
    row("welcome", "do_not_show_again_checkbox", "geometry", QRect(30, 360, 121, 31));
    row("welcome", "do_not_show_again_checkbox", "text", "Do not show again");
    row("welcome", "do_not_show_again_checkbox", "checked", false);
    row("welcome", "welcome_label", "geometry", QRect(30, 30, 141, 16));
    row("welcome", "welcome_label", "text", "Welcome");
    row("welcome", "welcome_label", "wordWrap", false);

    // Settings dialog
    row("settings", "tab_holder", "count", 2);
    row("settings", "tab_holder", "currentIndex", 0);
    row("settings", "button_box", "orientation", int(Qt::Horizontal));
    row("settings", "button_box", "standardButtons", int(QDialogButtonBox::Cancel | QDialogButtonBox::Save));

    // Cloud settings page
    row("settings cloud", "new_user_group_box", "title", "AWS Cloud User");
    row("settings cloud", "existing_user_group_box", "title", "AWS Cloud User");
    row("settings cloud", "label", "text", "You do not have a cloud user activated");
    row("settings cloud", "create_user_button", "text", "Activate Cloud User");
    row("settings cloud", "config_combobox", "count", 0);
    for (const char* value : {"profile_value_label", "account_id_value_label", "username_value_label",
                              "access_key_value_label", "secret_key_value_label", "mfa_device_value_label"})
        row("settings cloud", value, "text", "");
    row("settings cloud", "cloud_conf_fl", "fieldGrowthPolicy", int(QFormLayout::AllNonFixedFieldsGrow));
    row("settings cloud", "cloud_conf_fl", "labelAlignment", left_vcenter);
    row("settings cloud", "cloud_conf_fl", "formAlignment", int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop));

    // Model registry settings page
    row("settings mlflow", "mlflow_group_box", "title", "Mlflow ");
    row("settings mlflow", "db_connection_str_label", "text", "Mlflow DB Connection String:");
    row("settings mlflow", "s3_uri_label", "text", "S3 Artifact Store Uri:");
    for (const char* edit : {"db_connection_str_line_edit", "s3_uri_line_edit"}) {
        row("settings mlflow", edit, "text", "");
        row("settings mlflow", edit, "placeholderText", "");
        row("settings mlflow", edit, "inputMask", "");
        row("settings mlflow", edit, "readOnly", false);
    }
    row("settings mlflow", "mlflow_note_label", "wordWrap", true);
    row("settings mlflow", "mlflow_conf_fl", "fieldGrowthPolicy", int(QFormLayout::AllNonFixedFieldsGrow));
    row("settings mlflow", "mlflow_conf_fl", "labelAlignment", left_vcenter);
    row("settings mlflow", "mlflow_conf_fl", "formAlignment", int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop));

    // General settings page
    row("settings general", "general_logging_group_box", "title", "Logging");
    row("settings general", "debug_mode_label", "text", "Debug Mode:");
    row("settings general", "debug_mode_check_box", "text", "");
    row("settings general", "debug_mode_check_box", "checked", false);
    row("settings general", "general_logging_fl", "fieldGrowthPolicy", int(QFormLayout::AllNonFixedFieldsGrow));
    row("settings general", "general_logging_fl", "formAlignment",
        int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop));
}

void TestUi::initial_values()
{
    QFETCH(QString, form);
    QFETCH(QString, object);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    Applied a = apply_form(form);
    QObject* target = a.root->findChild<QObject*>(object);
    QVERIFY2(target, qPrintable(object));
    const QVariant actual = target->property(property.constData());
    QVERIFY2(actual.isValid(), property.constData());
    if (expected.userType() == QMetaType::Int && actual.userType() != QMetaType::Int) {
        // Enumerations and flags compare by their numeric value.
        bool ok = false;
        const int number = actual.toInt(&ok);
        QVERIFY2(ok, actual.typeName());
        QCOMPARE(number, expected.toInt());
    } else {
        QCOMPARE(actual, expected);
    }
}

void TestUi::retranslate_keeps_texts_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("strip") << "strip";
    QTest::newRow("advanced") << "advanced";
    QTest::newRow("preview") << "preview";
    QTest::newRow("profiling") << "profiling";
    QTest::newRow("s3") << "s3";
    QTest::newRow("transfer") << "transfer";
    QTest::newRow("test dialog") << "test dialog";
    QTest::newRow("about") << "about";
    QTest::newRow("welcome") << "welcome";
    QTest::newRow("settings") << "settings";
    QTest::newRow("settings cloud") << "settings cloud";
    QTest::newRow("settings mlflow") << "settings mlflow";
    QTest::newRow("settings general") << "settings general";
}

void TestUi::retranslate_keeps_texts()
{
    QFETCH(QString, form);
    Applied a = apply_form(form);

    const auto texts = [&a] {
        QStringList out{a.root->windowTitle()};
        for (QLabel* l : a.root->findChildren<QLabel*>())
            out << l->objectName() + '=' + l->text();
        for (QLineEdit* e : a.root->findChildren<QLineEdit*>())
            out << e->objectName() + '=' + e->text();
        for (QGroupBox* g : a.root->findChildren<QGroupBox*>())
            out << g->objectName() + '=' + g->title();
        for (QPushButton* b : a.root->findChildren<QPushButton*>())
            out << b->objectName() + '=' + b->text();
        return out;
    };
    // The owner may have changed texts; retranslating keeps them.
    for (QLabel* l : a.root->findChildren<QLabel*>())
        l->setText(l->objectName() + QStringLiteral(" changed"));
    const QStringList before = texts();
    a.retranslate();
    QCOMPARE(texts(), before);
}

void TestUi::strip_layout()
{
    Applied a = apply_strip();
    auto* grid = a.root->findChild<QGridLayout*>(QStringLiteral("sampling_grid_layout"));
    auto* outer = qobject_cast<QGridLayout*>(a.root->layout());
    QVERIFY(grid && outer);
    QCOMPARE(outer->objectName(), QStringLiteral("gridLayout"));
    QCOMPARE(outer->count(), 1);
    QCOMPARE(outer->itemAtPosition(0, 0)->layout(), grid);

    const QStringList columns = {"read_label",
                                 "sampling_technique_combobox",
                                 "read_rows_app_line_edit",
                                 "label",
                                 "read_percentage_app_spin_box",
                                 "label_2",
                                 "advanced_settings_push_button",
                                 "selected_advanced_settings_description_label"};
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->columnCount(), 9);
    for (int c = 0; c < columns.size(); ++c)
        QCOMPARE(grid->itemAtPosition(0, c)->widget()->objectName(), columns.at(c));
    QSpacerItem* spacer = grid->itemAtPosition(0, 8)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

    struct Policy {
        const char* name;
        QSizePolicy::Policy h;
        QSizePolicy::Policy v;
    };
    for (const Policy& p : {Policy{"read_label", QSizePolicy::Fixed, QSizePolicy::Preferred},
                            Policy{"sampling_technique_combobox", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"read_rows_app_line_edit", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"label", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"read_percentage_app_spin_box", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"label_2", QSizePolicy::Fixed, QSizePolicy::Preferred},
                            Policy{"advanced_settings_push_button", QSizePolicy::Fixed, QSizePolicy::Fixed},
                            Policy{"selected_advanced_settings_description_label", QSizePolicy::Preferred,
                                   QSizePolicy::Preferred}}) {
        const QSizePolicy sp = child<QWidget>(a.root.get(), p.name)->sizePolicy();
        QCOMPARE(sp.horizontalPolicy(), p.h);
        QCOMPARE(sp.verticalPolicy(), p.v);
        QCOMPARE(sp.horizontalStretch(), 0);
        QCOMPARE(sp.verticalStretch(), 0);
    }
}

void TestUi::strip_ranges_and_free_text()
{
    Applied a = apply_strip();
    auto* spin = child<QSpinBox>(a.root.get(), "read_percentage_app_spin_box");
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(250);
    QCOMPARE(spin->value(), 100);

    auto* edit = child<QLineEdit>(a.root.get(), "read_rows_app_line_edit");
    QVERIFY(!edit->validator());
    edit->clear();
    QTest::keyClicks(edit, "12,5a -x");
    QCOMPARE(edit->text(), QStringLiteral("12,5a -x"));
}

void TestUi::strip_spacer_takes_extra_width()
{
    Applied a = apply_strip();
    QWidget* root = a.root.get();
    auto* edit = child<QLineEdit>(root, "read_rows_app_line_edit");
    auto* label = child<QLabel>(root, "selected_advanced_settings_description_label");
    edit->setText(QString(60, QLatin1Char('9'))); // asks for more than 100 pixels
    root->resize(656, 62);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const QRect narrow_label = label->geometry();
    const QRect narrow_edit = edit->geometry();

    root->resize(1600, 62);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    // Everything left of the spacer keeps its place and width.
    QCOMPARE(label->geometry(), narrow_label);
    QCOMPARE(edit->geometry(), narrow_edit);
    QVERIFY(edit->width() <= 100);
    QVERIFY(label->geometry().right() < 800);
}

void TestUi::strip_focus_follows_creation_order()
{
    Applied a = apply_strip();
    QWidget* root = a.root.get();
    const QStringList controls = {"sampling_technique_combobox", "read_rows_app_line_edit",
                                  "advanced_settings_push_button", "read_percentage_app_spin_box"};
    QCOMPARE(focus_chain(child<QWidget>(root, "sampling_technique_combobox"), controls, 50), controls);
}

void TestUi::advanced_layout()
{
    Applied a = apply_advanced();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(outer), QStringList{"main_vertical_layout"});
    auto* main = root->findChild<QVBoxLayout*>(QStringLiteral("main_vertical_layout"));
    QCOMPARE(box_items(main),
             (QStringList{"file_info_group_box", "sampling_groupbox", "advanced_sampling_group_box", "button_box"}));

    struct Group {
        const char* box;
        const char* outer;
        const char* inner;
        QStringList rows; // label, field, label, field...
    };
    const QVector<Group> groups = {
        {"file_info_group_box", "formLayout_6", "file_info_form_layout",
         {"label_7", "estimated_total_rows_label", "label_8", "file_size_label"}},
        {"sampling_groupbox", "formLayout_2", "sampling_form_layout",
         {"label", "sampling_technique_combobox", "label_2", "read_percentage_app_spin_box", "label_4",
          "read_rows_app_line_edit"}},
        {"advanced_sampling_group_box", "formLayout_4", "advanced_sampling_form_layout",
         {"label_5", "engine_combo_box", "read_rows_node_label", "read_rows_node_line_edit"}},
    };
    for (const Group& g : groups) {
        auto* box = child<QGroupBox>(root, g.box);
        auto* outer_form = qobject_cast<QFormLayout*>(box->layout());
        QVERIFY(outer_form);
        QCOMPARE(outer_form->objectName(), QString::fromLatin1(g.outer));
        QCOMPARE(outer_form->rowCount(), 1);
        auto* inner = qobject_cast<QFormLayout*>(outer_form->itemAt(0, QFormLayout::LabelRole)->layout());
        QVERIFY(inner);
        QCOMPARE(inner->objectName(), QString::fromLatin1(g.inner));
        QVERIFY(!outer_form->itemAt(0, QFormLayout::FieldRole));
        QCOMPARE(inner->rowCount(), g.rows.size() / 2);
        for (int r = 0; r < inner->rowCount(); ++r) {
            QWidget* label = inner->itemAt(r, QFormLayout::LabelRole)->widget();
            QWidget* field = inner->itemAt(r, QFormLayout::FieldRole)->widget();
            QCOMPARE(label->objectName(), g.rows.at(2 * r));
            QCOMPARE(field->objectName(), g.rows.at(2 * r + 1));
            QCOMPARE(label->parentWidget(), box);
            QCOMPARE(field->parentWidget(), box);
        }
    }
    const QSizePolicy group_policy = child<QWidget>(root, "sampling_groupbox")->sizePolicy();
    QCOMPARE(group_policy.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(group_policy.verticalPolicy(), QSizePolicy::Expanding);
    const QSizePolicy spin_policy = child<QWidget>(root, "read_percentage_app_spin_box")->sizePolicy();
    QCOMPARE(spin_policy.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(spin_policy.verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(child<QWidget>(root, "button_box")->parentWidget(), root);

    const QStringList controls = {"sampling_technique_combobox", "read_percentage_app_spin_box",
                                  "read_rows_app_line_edit", "engine_combo_box", "read_rows_node_line_edit"};
    QCOMPARE(focus_chain(child<QWidget>(root, "sampling_technique_combobox"), controls, 80), controls);
}

void TestUi::advanced_ranges_and_free_text()
{
    Applied a = apply_advanced();
    auto* spin = child<QSpinBox>(a.root.get(), "read_percentage_app_spin_box");
    spin->setValue(-5);
    QCOMPARE(spin->value(), 0);
    spin->setValue(150);
    QCOMPARE(spin->value(), 100);
    for (const char* name : {"read_rows_app_line_edit", "read_rows_node_line_edit"}) {
        auto* edit = child<QLineEdit>(a.root.get(), name);
        QVERIFY(!edit->validator());
        QCOMPARE(edit->inputMask(), QString());
        QCOMPARE(edit->maxLength(), 32767);
        edit->clear();
        QTest::keyClicks(edit, "1.5e3 rows");
        QCOMPARE(edit->text(), QStringLiteral("1.5e3 rows"));
    }
}

void TestUi::advanced_button_box_not_wired()
{
    Applied a = apply_advanced();
    auto* dialog = qobject_cast<QDialog*>(a.root.get());
    auto* box = child<QDialogButtonBox>(dialog, "button_box");
    QSignalSpy accepted(box, &QDialogButtonBox::accepted);
    QSignalSpy rejected(box, &QDialogButtonBox::rejected);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    box->button(QDialogButtonBox::Ok)->click();
    box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(finished.count(), 0);
    QVERIFY(dialog->isVisible());
}

void TestUi::advanced_sampling_group_takes_extra_height()
{
    Applied a = apply_advanced();
    QWidget* root = a.root.get();
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const auto heights = [root] {
        return QVector<int>{child<QWidget>(root, "file_info_group_box")->height(),
                            child<QWidget>(root, "sampling_groupbox")->height(),
                            child<QWidget>(root, "advanced_sampling_group_box")->height(),
                            child<QWidget>(root, "button_box")->height()};
    };
    QCoreApplication::processEvents();
    const QVector<int> before = heights();
    const int root_before = root->height();
    root->resize(330, root_before + 200);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    const QVector<int> after = heights();
    QCOMPARE(after[0], before[0]);
    QCOMPARE(after[1], before[1] + 200);
    QCOMPARE(after[2], before[2]);
    QCOMPARE(after[3], before[3]);
}

void TestUi::preview_layout_and_state()
{
    Applied a = apply_preview();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(box_items(outer), (QStringList{"previewTableView", "fileSummaryLabel", "frame_2", "buttonBox"}));
    auto* row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(box_items(row), (QStringList{"label_3", "samplingTechniqueComboBox", "<spacer>", "samplingFrame",
                                          "<spacer>", "summaryLabel"}));
    QCOMPARE(row->contentsMargins(), QMargins(0, 5, 0, 0));
    auto* inner = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_3"));
    QCOMPARE(box_items(inner), (QStringList{"samplingLabel", "readRowsLineEdit", "label_4",
                                            "readPercentageSpinBox", "label_5"}));
    QCOMPARE(inner->contentsMargins(), QMargins(0, 0, 0, 0));
    for (const char* name : {"samplingLabel", "readRowsLineEdit", "label_4", "readPercentageSpinBox", "label_5"})
        QCOMPARE(child<QWidget>(root, name)->parentWidget(), child<QWidget>(root, "samplingFrame"));
    QCOMPARE(child<QWidget>(root, "summaryLabel")->parentWidget(), child<QWidget>(root, "frame_2"));

    auto* table = child<QTableView>(root, "previewTableView");
    QVERIFY(!table->model());
    auto* spin = child<QSpinBox>(root, "readPercentageSpinBox");
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(101);
    QCOMPARE(spin->value(), 100);

    // Taller root: the summary and the sampling row keep their heights.
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    const int summary_h = child<QWidget>(root, "fileSummaryLabel")->height();
    const int row_h = child<QWidget>(root, "frame_2")->height();
    root->resize(1045, 800);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    QCOMPARE(child<QWidget>(root, "fileSummaryLabel")->height(), summary_h);
    QCOMPARE(child<QWidget>(root, "frame_2")->height(), row_h);

    const QStringList controls = {"previewTableView", "samplingTechniqueComboBox", "readRowsLineEdit",
                                  "readPercentageSpinBox"};
    QCOMPARE(focus_chain(table, controls, 80), controls);
}

void TestUi::preview_button_box_wired_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    for (const char* form : {"preview", "profiling", "test dialog"}) {
        QTest::addRow("%s: ok accepts", form) << form << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
        QTest::addRow("%s: cancel rejects", form) << form << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    }
}

void TestUi::preview_button_box_wired()
{
    QFETCH(QString, form);
    QFETCH(int, button);
    QFETCH(int, result);
    Applied a = apply_form(form);
    auto* dialog = qobject_cast<QDialog*>(a.root.get());
    auto* box = child<QDialogButtonBox>(dialog, "buttonBox");
    dialog->setResult(-1);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    box->button(QDialogButtonBox::StandardButton(button))->click();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dialog->result(), result);
    QVERIFY(!dialog->isVisible());
}

void TestUi::preview_spacers()
{
    Applied a = apply_preview();
    QWidget* root = a.root.get();
    auto* row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QSpacerItem* fixed = row->itemAt(2)->spacerItem();
    QSpacerItem* expanding = row->itemAt(4)->spacerItem();
    QVERIFY(fixed && expanding);
    QCOMPARE(fixed->sizeHint(), QSize(20, 1));
    QCOMPARE(fixed->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(expanding->sizeHint(), QSize(1, 1));
    QCOMPARE(expanding->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));
    root->resize(1800, 456);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    // The expanding spacer pushes the save estimate to the right end of the row.
    auto* summary = child<QWidget>(root, "summaryLabel");
    auto* frame = child<QWidget>(root, "frame_2");
    QCOMPARE(summary->geometry().right(), frame->contentsRect().right());
    QCOMPARE(fixed->geometry().width(), 20);
}

void TestUi::profiling_layout()
{
    Applied a = apply_profiling();
    QWidget* root = a.root.get();
    auto* column = root->findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    QCOMPARE(root->layout(), column);
    QCOMPARE(box_items(column),
             (QStringList{"operation_label", "gridLayout", "frame_2", "<spacer>", "buttonBox"}));
    QSpacerItem* spacer = column->itemAt(3)->spacerItem();
    QCOMPARE(spacer->sizeHint(), QSize(10, 1));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    // The grid: labels left, fields right, all children of the root itself.
    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    const QStringList cells = {"label", "title_edit", "compare_to_label", "compare_to_combo",
                               "comparison_title_label", "comparison_title_edit"};
    for (int i = 0; i < cells.size(); ++i) {
        QLayoutItem* item = grid->itemAtPosition(i / 2, i % 2);
        QVERIFY2(item && item->widget(), qPrintable(cells[i]));
        QCOMPARE(item->widget()->objectName(), cells[i]);
        QCOMPARE(item->widget()->parentWidget(), root);
    }
    for (const char* name : {"label", "compare_to_label", "comparison_title_label", "frame_2"}) {
        const QSizePolicy p = child<QWidget>(root, name)->sizePolicy();
        QCOMPARE(p.horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(p.verticalPolicy(), QSizePolicy::Fixed);
    }
    const QSizePolicy heading = child<QWidget>(root, "operation_label")->sizePolicy();
    QCOMPARE(heading.horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(heading.verticalPolicy(), QSizePolicy::Fixed);

    // The frame's layout exists, without margins or items.
    auto* inner = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(child<QWidget>(root, "frame_2")->layout(), inner);
    QCOMPARE(inner->count(), 0);
    QCOMPARE(inner->contentsMargins(), QMargins(0, 0, 0, 0));
}

void TestUi::s3_layout()
{
    Applied a = apply_s3();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("widget_vertical_Layout"));
    QCOMPARE(outer->contentsMargins(), QMargins(20, 10, 5, 5));
    QCOMPARE(box_items(outer), QStringList{"gridLayout"});

    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 4);
    QCOMPARE(grid_cells(grid, 4, 4),
             (QStringList{"cloud_config_label", "cloud_config_combo", "", "",
                          "aws_access_key_label", "aws_access_key_edit", "", "",
                          "aws_secret_key_label", "aws_secret_key_edit", "", "<spacer>",
                          "buket_label", "bucket_combo", "browse_bucket_button", ""}));
    QSpacerItem* spacer = grid->itemAtPosition(2, 3)->spacerItem();
    QCOMPARE(spacer->sizeHint(), QSize(1, 1));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    for (const auto& member : a.members)
        if (qobject_cast<QWidget*>(member.second))
            QCOMPARE(static_cast<QWidget*>(member.second)->parentWidget(), root);

    auto* bucket = child<QComboBox>(root, "bucket_combo");
    QCOMPARE(bucket->itemText(0), QString());
    QCOMPARE(bucket->itemText(1), QStringLiteral("Click load, or type bucket address"));
    QVERIFY(!bucket->itemData(1).isValid());
    const QSizePolicy label = child<QWidget>(root, "buket_label")->sizePolicy();
    QCOMPARE(label.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(label.verticalPolicy(), QSizePolicy::Fixed);
    const QSizePolicy config = child<QWidget>(root, "cloud_config_combo")->sizePolicy();
    QCOMPARE(config.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(config.verticalPolicy(), QSizePolicy::Fixed);

    // The secret is shown masked but read back as typed; the key ID shows plainly.
    auto* secret = child<QLineEdit>(root, "aws_secret_key_edit");
    auto* key = child<QLineEdit>(root, "aws_access_key_edit");
    QTest::keyClicks(secret, QStringLiteral("s3cr3t/Key+"));
    QTest::keyClicks(key, QStringLiteral("AKIDEXAMPLE"));
    QCOMPARE(secret->text(), QStringLiteral("s3cr3t/Key+"));
    QVERIFY(secret->displayText() != secret->text());
    QCOMPARE(key->displayText(), QStringLiteral("AKIDEXAMPLE"));

    // All object names are distinct.
    QStringList names{root->objectName()};
    for (const auto& member : a.members)
        names << member.first;
    QCOMPARE(names.size(), 12);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 12);
}

void TestUi::s3_layout_moves_with_its_widgets()
{
    Applied a = apply_s3();
    QWidget* root = a.root.get();
    auto* form = static_cast<Ui_S3WidgetBase*>(a.form.get());
    // The owner hands the panel's layout to a section of its own.
    QWidget section;
    section.setLayout(root->layout());
    QVERIFY(!root->layout());
    QCOMPARE(section.layout(), form->widget_vertical_Layout);
    QCOMPARE(grid_cells(form->gridLayout, 4, 4),
             (QStringList{"cloud_config_label", "cloud_config_combo", "", "",
                          "aws_access_key_label", "aws_access_key_edit", "", "",
                          "aws_secret_key_label", "aws_secret_key_edit", "", "<spacer>",
                          "buket_label", "bucket_combo", "browse_bucket_button", ""}));
    for (const auto& member : a.members)
        if (auto* w = qobject_cast<QWidget*>(member.second))
            QCOMPARE(w->parentWidget(), &section);
    QVERIFY(root->findChildren<QWidget*>().isEmpty());
    QCOMPARE(form->bucket_combo->count(), 2);
}

void TestUi::transfer_layout()
{
    Applied a = apply_transfer();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(box_items(outer), QStringList{"verticalLayout"});
    auto* column = root->findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(column), (QStringList{"horizontalLayout_1", "horizontalLayout_2", "horizontalLayout_6"}));
    QCOMPARE(column->contentsMargins().bottom(), 0);
    auto* top = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_1"));
    QCOMPARE(box_items(top), (QStringList{"gridLayout", "<spacer>"}));
    auto* tree_row = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(box_items(tree_row), QStringList{"file_transfer_tree_view"});
    QCOMPARE(tree_row->contentsMargins().top(), 20);
    auto* bottom = root->findChild<QHBoxLayout*>(QStringLiteral("horizontalLayout_6"));
    QCOMPARE(box_items(bottom), QStringList{"<spacer>"});
    for (QSpacerItem* spacer : {top->itemAt(1)->spacerItem(), bottom->itemAt(0)->spacerItem()}) {
        QCOMPARE(spacer->sizeHint(), QSize(40, 20));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    }

    // Captions in column 0, values in column 1, the button under the values.
    auto* grid = root->findChild<QGridLayout*>(QStringLiteral("gridLayout"));
    QCOMPARE(grid->contentsMargins().right(), 0);
    QCOMPARE(grid->horizontalSpacing(), 50);
    QCOMPARE(grid_cells(grid, 11, 2),
             (QStringList{"", "",
                          "source_header_label", "source_label",
                          "", "", "", "", "", "", "", "",
                          "target_header_label", "target_label",
                          "", "",
                          "total_files_header_label", "total_files_label",
                          "total_size_header_label", "total_size_label",
                          "", "start_transfer_button"}));
    const QSizePolicy policy = root->sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(policy.verticalPolicy(), QSizePolicy::Expanding);
    QVERIFY(!child<QTreeView>(root, "file_transfer_tree_view")->model()
            || child<QTreeView>(root, "file_transfer_tree_view")->model()->rowCount() == 0);
}

void TestUi::test_dialog_layout()
{
    Applied a = apply_test_dialog();
    QWidget* root = a.root.get();
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(outer);
    QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(box_items(outer), (QStringList{"tabWidget", "buttonBox"}));

    auto* tabs = child<QTabWidget>(root, "tabWidget");
    QCOMPARE(tabs->tabText(0), QStringLiteral("Tab 1"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Tab 2"));
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("tab"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tab_2"));
    QCOMPARE(tabs->currentWidget(), tabs->widget(0));

    QWidget* tab = tabs->widget(0);
    auto* page = qobject_cast<QVBoxLayout*>(tab->layout());
    QVERIFY(page);
    QCOMPARE(page->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(box_items(page), (QStringList{"test1TreeView", "frame"}));
    auto* frame = child<QFrame>(root, "frame");
    QCOMPARE(frame->parentWidget(), tab);
    QCOMPARE(child<QWidget>(root, "test1TreeView")->parentWidget(), tab);
    auto* strip = qobject_cast<QHBoxLayout*>(frame->layout());
    QVERIFY(strip);
    QCOMPARE(strip->objectName(), QStringLiteral("horizontalLayout"));
    const QStringList strip_names{"test1LineEdit", "test1PushButton", "test2PushButton", "test1Label"};
    QCOMPARE(box_items(strip), strip_names);
    for (const QString& name : strip_names)
        QCOMPARE(root->findChild<QWidget*>(name)->parentWidget(), frame);

    // The second page is empty but laid out.
    auto* empty = qobject_cast<QVBoxLayout*>(tabs->widget(1)->layout());
    QVERIFY(empty);
    QCOMPARE(empty->objectName(), QStringLiteral("verticalLayout_3"));
    QCOMPARE(empty->count(), 0);

    QStringList names{root->objectName()};
    for (const auto& member : a.members)
        names << member.first;
    QCOMPARE(names.size(), 15);
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 15);
}

void TestUi::about_layout_and_links()
{
    Applied a = apply_about();
    QWidget* root = a.root.get();
    auto* top = qobject_cast<QVBoxLayout*>(root->layout());
    QVERIFY(top);
    QCOMPARE(box_items(top), (QStringList{"top_horizontal_layout", "summary_label", "<spacer>", "summary_label_2",
                                          "<spacer>", "buttonBox"}));
    QSpacerItem* gap = top->itemAt(2)->spacerItem();
    QCOMPARE(gap->sizeHint(), QSize(5, 5));
    QCOMPARE(gap->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QSpacerItem* stretch = top->itemAt(4)->spacerItem();
    QCOMPARE(stretch->sizeHint(), QSize(20, 10));
    QCOMPARE(stretch->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    auto* head = root->findChild<QVBoxLayout*>("head_img_vertica_layout");
    int left = 0, top_margin = 0, right = 0, bottom = 0;
    head->getContentsMargins(&left, &top_margin, &right, &bottom);
    QCOMPARE(right, 5);
    QCOMPARE(bottom, 10);
    auto* img = child<QLabel>(root, "header_img_label");
    QCOMPARE(img->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(img->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    auto* header = child<QLabel>(root, "header_label");
    QVERIFY(header->font().bold());
    QCOMPARE(header->font().weight(), 75);
    QCOMPARE(header->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The product name opens the description as a link; the support row
    // holds four links, each to its page, separated by coloured bars.
    const QString summary = child<QLabel>(root, "summary_label")->text();
    QVERIFY(summary.contains(QRegularExpression("<body><p><a href=\"https://[^\"/]+/\"><span style=\" "
                                                "text-decoration: underline; color:#0066ff;\">Lumivorex AI</span></a>")));
    QCOMPARE(summary.count("<p>"), 6);
    const QString links = child<QLabel>(root, "summary_label_2")->text();
    QVERIFY(links.contains("<p align=\"center\">"));
    const QStringList texts{"Report Issue", "Request Feature", "Feedback", "Other Questions"};
    const QStringList paths{"/report-issue/", "/feature-request/", "/feedback/", "/questions/"};
    QRegularExpressionMatchIterator it =
        QRegularExpression("<a href=\"(https://[^\"/]+)(/[^\"]*)\"><span style=\" text-decoration: underline; "
                           "color:#0066ff;\">([^<]+)</span></a>")
            .globalMatch(links);
    QStringList found_texts, found_paths;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        found_paths << m.captured(2);
        found_texts << m.captured(3);
    }
    QCOMPARE(found_texts, texts);
    QCOMPARE(found_paths, paths);
    QCOMPARE(links.count("<span style=\" color:#0066ff;\"> | </span>"), 3);

    // Ok accepts the root.
    auto* dialog = static_cast<QDialog*>(root);
    child<QDialogButtonBox>(root, "buttonBox")->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
}

void TestUi::welcome_has_no_layout()
{
    Applied a = apply_welcome();
    QWidget* root = a.root.get();
    QVERIFY(!root->layout());
    root->resize(900, 700);
    QCOMPARE(child<QWidget>(root, "buttonBox")->geometry(), QRect(10, 390, 611, 32));
    QCOMPARE(child<QWidget>(root, "welcome_label")->geometry(), QRect(30, 30, 141, 16));
    auto* box = child<QDialogButtonBox>(root, "buttonBox");
    QCOMPARE(box->buttons().size(), 1);
    box->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(static_cast<QDialog*>(root)->result(), int(QDialog::Accepted));
}

void TestUi::settings_buttons_reach_the_root_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("save") << int(QDialogButtonBox::Save) << int(QDialog::Accepted);
    QTest::newRow("cancel") << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
}

void TestUi::settings_buttons_reach_the_root()
{
    QFETCH(int, button);
    QFETCH(int, result);
    Applied a = apply_settings();
    auto* dialog = static_cast<QDialog*>(a.root.get());
    dialog->setResult(-1);
    auto* tabs = child<QTabWidget>(dialog, "tab_holder");
    QCOMPARE(tabs->tabText(0), QString("Tab 1"));
    QCOMPARE(tabs->tabText(1), QString("Tab 2"));
    QCOMPARE(box_items(qobject_cast<QVBoxLayout*>(dialog->layout())), (QStringList{"tab_holder", "button_box"}));
    child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::StandardButton(button))->click();
    QCOMPARE(dialog->result(), result);
    a.retranslate();
    QCOMPARE(tabs->tabText(0), QString("Tab 1"));
}

void TestUi::settings_pages_layout_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("form_layout");
    QTest::addColumn<QStringList>("rows"); // "label|field" top to bottom
    QTest::addColumn<QStringList>("page"); // the page layout's items
    QTest::newRow("cloud") << "settings cloud" << "cloud_conf_fl"
                           << QStringList{"config_label|config_combobox", "profile_label|profile_value_label",
                                          "account_id_label|account_id_value_label",
                                          "username_label|username_value_label",
                                          "access_key_label|access_key_value_label",
                                          "secret_key_label|secret_key_value_label",
                                          "mfa_device_label|mfa_device_value_label"}
                           << QStringList{"new_user_group_box", "existing_user_group_box"};
    QTest::newRow("mlflow") << "settings mlflow" << "mlflow_conf_fl"
                            << QStringList{"db_connection_str_label|db_connection_str_line_edit",
                                           "s3_uri_label|s3_uri_line_edit"}
                            << QStringList{"mlflow_group_box"};
    QTest::newRow("general") << "settings general" << "general_logging_fl"
                             << QStringList{"debug_mode_label|debug_mode_check_box"}
                             << QStringList{"general_logging_group_box"};
}

void TestUi::settings_pages_layout()
{
    QFETCH(QString, form);
    QFETCH(QString, form_layout);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, page);
    Applied a = apply_form(form);
    auto* fl = a.root->findChild<QFormLayout*>(form_layout);
    QVERIFY(fl);
    QStringList found;
    for (int r = 0; r < fl->rowCount(); ++r)
        found << fl->itemAt(r, QFormLayout::LabelRole)->widget()->objectName() + '|'
                     + fl->itemAt(r, QFormLayout::FieldRole)->widget()->objectName();
    QCOMPARE(found, rows);
    int left = -2, top = -2, right = -2, bottom = -2;
    fl->getContentsMargins(&left, &top, &right, &bottom);
    QCOMPARE(left, 0);
    QCOMPARE(top, 0);
    QCOMPARE(box_items(qobject_cast<QBoxLayout*>(a.root->layout())), page);
    for (const QString& name : page) {
        auto* box = a.root->findChild<QGroupBox*>(name);
        QVERIFY(!box->isHidden()); // visibility is the owner's
        QCOMPARE(box->sizePolicy().verticalPolicy(),
                 form == "settings cloud" ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    }
    if (form == "settings cloud") {
        auto* outer = qobject_cast<QBoxLayout*>(a.root->layout());
        QCOMPARE(int(outer->itemAt(0)->alignment()), int(Qt::AlignTop));
        QCOMPARE(int(outer->itemAt(1)->alignment()), int(Qt::AlignTop));
    }
    if (form == "settings mlflow") {
        auto* note = child<QLabel>(a.root.get(), "mlflow_note_label");
        QCOMPARE(note->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QVERIFY(note->text().contains("Note: S3 Artifact Uri cannot be changed after the Mlflow DB is initialized. "
                                      "<br/>If you need to store artifacts in a different location you have to "
                                      "manually update or setup a new database."));
    }
}

QTEST_MAIN(TestUi)
#include "test_ui.moc"
