/*
 * Puts forms on fresh root widgets and reads back what they built, so that form tests can check
 * names, focus order and grid positions. There are two ways in. apply_form() picks an apply_
 * function by a short name and returns an Applied with the root, the form object, a retranslate
 * call and a list of members by name. apply_named_form() takes a class name and returns the root
 * alone, so its widgets are looked up by object name. The remaining helpers work on the widgets
 * and layouts of either result. The header ends by opening its namespace to the including file.
 */
#pragma once
// The forms the form tests apply, and the helpers that read their layouts.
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

#include "FormLayout.h"

#include <functional>
#include <memory>

namespace ui_test {

// One form applied to a root of the class its owner has.
struct Applied {
    // Owns the widgets: deleting the root deletes its children, and the pointers in members then
    // dangle. It's declared before form, so it is destroyed after it when an Applied goes out of
    // scope.
    std::unique_ptr<QWidget> root;
    // The form object, kept until the test drops it.
    std::shared_ptr<void> form;
    // Sets the texts of the form again, for example after a change of language. It holds plain
    // pointers to the form and the root, so it must not be called once either is gone. Moving an
    // Applied is fine, since both objects stay at their address.
    std::function<void()> retranslate;
    // Every member of the form object that is a widget or a layout, by name.
    QList<QPair<QString, QObject*>> members;
};
using Members = QList<QPair<QString, QObject*>>;

// Applies a form of class `Form` to a new root of class `Root`; `members`
// lists the form object's widgets and layouts by name.
template <typename Form, typename Root = QWidget>
inline Applied apply_to_root(const std::function<Members(Form*)>& members)
{
    // Stays a plain pointer for now because the typed pointer is needed by the lambda and the
    // member list; ownership passes to a.form further down.
    auto* form = new Form;
    Applied a;
    auto root = std::make_unique<Root>();
    // Creates the widgets and sets the pointers in the form object, so it has to come before
    // members(form), which reads them.
    form->setupUi(root.get());
    // The typed pointer is taken before the root moves into a.root, which knows it as a plain
    // QWidget. retranslateUi() is called with the same type as setupUi(), for example QDialog.
    Root* r = root.get();
    a.root = std::move(root);
    a.retranslate = [form, r] { form->retranslateUi(r); };
    a.members = members(form);
    // A shared_ptr<void> doesn't know the type to delete, so the deleter casts back to Form. This
    // lets one struct hold form objects of unrelated classes. The widgets aren't deleted here;
    // they belong to the root.
    a.form.reset(form, [](void* f) { delete static_cast<Form*>(f); });
    return a;
}

// The root is a plain QWidget, the default of apply_to_root().
inline Applied apply_strip()
{
    // The Form type is given explicitly, so the auto* of the lambda becomes a pointer to that form
    // class when it is stored in the std::function. The other apply_ functions work the same way.
    return apply_to_root<Ui_SamplingSettingsWidgetBase>([](auto* form) -> Members {
        // Layouts and widgets stand in one list because both are QObjects. The strings are written
        // by hand and the compiler checks the pointer half alone, so renaming a member means
        // changing both halves, and a new member has to be added here to be seen by the tests.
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

// This form goes on a QDialog, so the root type is named as the second template argument.
inline Applied apply_advanced()
{
    return apply_to_root<Ui_AdvancedSamplingSettingsDialogBase, QDialog>([](auto* form) -> Members {
        // Some names, such as label_2 and sampling_technique_combobox, also occur in the strip's
        // list. A name is unique within one form, so look it up in the Applied it came from.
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

// apply_form() also comes here for a name it doesn't know.
inline Applied apply_preview()
{
    return apply_to_root<Ui_SamplingDialog, QDialog>([](auto* form) -> Members {
        // The names are in camel case here (readRowsLineEdit), unlike read_rows_app_line_edit in
        // the strip and the advanced dialog, so a test can't use one name for the matching field
        // of several forms.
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

// The dialog has two titles, title_edit and comparison_title_edit, each with its own label entry.
inline Applied apply_profiling()
{
    return apply_to_root<Ui_ProfilingDialog, QDialog>([](auto* form) -> Members {
        // The button box is called buttonBox here but button_box in the advanced and settings
        // dialogs; a lookup by name has to use the form's own spelling.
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

inline Applied apply_s3()
{
    return apply_to_root<Ui_S3WidgetBase>([](auto* form) -> Members {
        // The strings repeat the member names to the letter, buket_label and
        // widget_vertical_Layout included. Correcting the spelling in the string alone would make
        // it differ from the member it stands for.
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

inline Applied apply_transfer()
{
    return apply_to_root<Ui_FileTransferWidgetBase>([](auto* form) -> Members {
        // The order isn't by pairs of heading and value: total_files_label comes before
        // total_files_header_label, but source_header_label before source_label. Find entries by
        // name, not by position.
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

inline Applied apply_test_dialog()
{
    return apply_to_root<Ui_TestDialog, QDialog>([](auto* form) -> Members {
        // The pages tab and tab_2 are listed next to the tabWidget that shows them, so a test can
        // reach a page without asking for its index.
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

// Uses a QDialog root like the other dialogs, and it is reached with the name "about".
inline Applied apply_about()
{
    return apply_to_root<Ui_about_dialog, QDialog>([](auto* form) -> Members {
        // The list mixes the layouts with the labels and the button box, so a test that needs
        // widgets alone has to cast an entry and skip those that give null.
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

// The shortest of the lists, with three entries.
inline Applied apply_welcome()
{
    return apply_to_root<Ui_WelcomeDialog, QDialog>([](auto* form) -> Members {
        return {{"buttonBox", form->buttonBox},
                {"do_not_show_again_checkbox", form->do_not_show_again_checkbox},
                {"welcome_label", form->welcome_label}};
    });
}

// Covers the dialog with its tab pages and buttons. The cloud, mlflow and general settings are
// separate forms with their own functions below, and each is applied to its own root.
inline Applied apply_settings()
{
    return apply_to_root<Ui_SettingsDialog, QDialog>([](auto* form) -> Members {
        return {{"verticalLayout", form->verticalLayout},
                {"tab_holder", form->tab_holder},
                {"tab", form->tab},
                {"tab_2", form->tab_2},
                {"button_box", form->button_box}};
    });
}

// A settings page rather than a dialog, so it goes on a plain QWidget.
inline Applied apply_settings_cloud()
{
    return apply_to_root<Ui_SettingsCloudUserWidget>([](auto* form) -> Members {
        // Captions and values are separate entries: username_label has its value in
        // username_value_label, and likewise for profile, account, keys and MFA device. The
        // exception is config_label, which goes with config_combobox.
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

inline Applied apply_settings_mlflow()
{
    return apply_to_root<Ui_SettingsMlflowConfWidget>([](auto* form) -> Members {
        // The group box is mlflow_group_box but its layout entry is mflow_group_box_vl, one letter
        // shorter; both match the form's members.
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

inline Applied apply_settings_general()
{
    return apply_to_root<Ui_SettingsGeneralWidget>([](auto* form) -> Members {
        // The suffixes tell the kinds of layout apart: general_logging_vl and general_logging_fl
        // are two different members.
        return {{"settings_general_vl", form->settings_general_vl},
                {"general_logging_group_box", form->general_logging_group_box},
                {"general_logging_vl", form->general_logging_vl},
                {"general_logging_fl", form->general_logging_fl},
                {"debug_mode_label", form->debug_mode_label},
                {"debug_mode_check_box", form->debug_mode_check_box}};
    });
}

// Maps the short names used in test tables to the functions above. Names are compared exactly,
// with case and with the space in "settings cloud", and just the chosen form is built.
inline Applied apply_form(const QString& form)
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
    // There is no test for a name here: "preview" and any text not listed above both end up with
    // the preview form. A new form therefore needs its branch before this line, or its tests would
    // look at the preview dialog.
    return apply_preview();
}

// The fragment is put in as it stands, so plain text with a "<" or "&" has to be escaped by the
// caller. The space before font-weight is part of the result and matters when texts are compared
// character by character.
inline QString bold_html(const QString& fragment)
{
    return QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">") + fragment
           + QStringLiteral("</span></p></body></html>");
}

// The focus chain from `first`, among the given widgets, in order.
inline QStringList focus_chain(QWidget* first, const QStringList& among, int steps)
{
    QStringList order;
    // A null first widget ends the loop at once and gives an empty list.
    QWidget* w = first;
    // The focus chain is a ring without an end, so steps sets the limit. It counts the widgets
    // walked over, not the names found. With the chain a, an unlisted inner line edit, b, two
    // steps give just "a" and three give "a", "b".
    for (int i = 0; i < steps && w; ++i, w = w->nextInFocusChain()) {
        // Widgets not asked for are passed over, such as the inner parts of spin boxes. The second
        // condition keeps a name from being added again when the walk comes round to the start.
        if (among.contains(w->objectName()) && !order.contains(w->objectName()))
            order << w->objectName();
    }
    return order;
}

// One of the save, Excel-preparation and cloud forms applied to a new root.
inline std::unique_ptr<QWidget> apply_named_form(const QString& name)
{
    std::unique_ptr<QWidget> root;
    // Gives the new dialog to root at once, so it has an owner before setupUi() runs, and returns
    // it as a QDialog because root knows it just as a QWidget and the dialog forms need the
    // derived type.
    auto dialog = [&root]() {
        auto* d = new QDialog;
        root.reset(d);
        return d;
    };
    if (name == QLatin1String("SaveDialog")) {
        // Static, so the form object outlives this call while the caller gets the root alone.
        // There is one such object per form: a second call for the same form points it at the new
        // widgets, and the first root has to be read by object names.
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
        // The two launch forms are widgets, not dialogs, so they get a plain QWidget root instead
        // of the lambda's dialog.
        root = std::make_unique<QWidget>();
        static Ui_LaunchCoreWidgetBase f;
        f.setupUi(root.get());
    } else {
        // Any name not listed above comes here, so a misspelled name gives the advanced launch
        // form instead of an error.
        root = std::make_unique<QWidget>();
        static Ui_LaunchAdvancedWidgetBase f;
        f.setupUi(root.get());
    }
    // The caller becomes the owner; the widgets live as long as the returned pointer. The static
    // form then still holds their addresses, which are stale once the root is deleted.
    return root;
}

// Names in a grid by cell ("" for an empty cell, "<spacer>" for a spacer).
inline QStringList grid_cells(QGridLayout* grid, int rows, int columns)
{
    // Filled row by row, so cell (r, c) is entry r * columns + c: in a grid read with 3 columns,
    // row 2, column 1 is entry 7.
    QStringList cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Null both for an empty cell and for one outside the grid, so rows and columns may be
            // larger than the grid. An item that spans several cells is returned for all of them,
            // and its name then repeats. A nested layout is written as "<other>", whereas
            // box_items() gives the layout's name.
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
    // Has exactly rows * columns entries, since a cell adds one text in whichever branch it takes.
    // Expected lists therefore need the empty entries too.
    return cells;
}

} // namespace ui_test

using namespace ui_test;
