// The form module: the shape every form shares, its members and texts.
#include "UiForms.h"

#include "lumivorex/ui/Ui_CodeExportDialog.h"
#include "lumivorex/ui/Ui_GraphDialog.h"
#include "lumivorex/ui/Ui_QuickPivotDialog.h"
#include "lumivorex/ui/Ui_join_dialog.h"

// Qt Test calls the private slots in the order they are declared, and runs a slot `x` once for
// each row that `x_data` adds. A failing QVERIFY or QCOMPARE returns from the slot at once, so it
// ends that row alone and the next rows still run. A new test needs both slots declared here,
// since the data slot is found by its name.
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
    void tab_follows_the_form_data();
    void tab_follows_the_form();
};

void TestUi::module_load_registers_bundle()
{
    // Nothing here registers the bundle: using a form loads the module, whose
    // loading does.
    QVERIFY(lvx_ui_module_loaded());
    // A path that starts with ":/" is looked up in Qt's resource system and not on disk, so these
    // files exist only while the bundle is registered. The sample takes four files from four
    // different folders of the bundle.
    for (const char* path : {":/rc/img/formula/brain.png", ":/rc/img/logos/pandas_logo.png",
                             ":/rc/img/toolbar/open.png", ":/rc/img/xl_prep/excel_import.png"}) {
        QVERIFY2(QFile::exists(QString::fromLatin1(path)), path);
        // Existing is not enough: a file that can't be decoded as an image gives a null pixmap and
        // so a null icon. The path is the failure message, which tells which of the loop's files
        // was at fault.
        QVERIFY2(!QIcon(QPixmap(QString::fromLatin1(path))).isNull(), path);
    }
}

// Each row names a form, an object in it, one of that object's properties and the value expected
// right after the form is applied. A row whose object has the form's own name, such as SaveDialog
// twice, checks the root widget itself.
void TestUi::save_and_cloud_forms_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("property");
    // QVariant lets sizes, strings, numbers and booleans share one column. The type given in a row
    // matters as well as the value: an int makes the test compare numerically, while the other
    // types are compared as they stand.
    QTest::addColumn<QVariant>("expected");
    const auto row = [](const char* form, const char* object, const char* property, const QVariant& expected) {
        // The row's name is built from its first three values, so a failure reads like "SaveDialog
        // warning_label wordWrap". The property is wrapped in QByteArray because a bare C string
        // streamed into a row is stored as a QString, which would not match that column's type.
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
    // The echo mode is an enumeration, so it is given as an int and the test turns the property's
    // value into a number before comparing.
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
    // 16777215 is Qt's QWIDGETSIZE_MAX, the value for "no limit". The row therefore expects a
    // field capped at 40 pixels in width and free in height.
    row("LaunchAdvancedWidgetBase", "auto_shutdown_line_edit", "maximumSize", QSize(40, 16777215));
    row("LaunchAdvancedWidgetBase", "disk_size_edit", "text", "12");
    row("LaunchAdvancedWidgetBase", "instance_template_combobox", "editable", false);
}

// Applies the row's form to a fresh root, finds the object by name and reads the property through
// Qt's meta-object system, so one body serves widgets of every class in the table.
void TestUi::save_and_cloud_forms()
{
    QFETCH(QString, form);
    QFETCH(QString, object);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);
    std::unique_ptr<QWidget> root = apply_named_form(form);
    // findChild looks only at descendants and would never return the root, so the root is matched
    // by its own name first. The search is for QObject and not QWidget, which lets a row name any
    // named object below the root.
    QObject* target = object == root->objectName() ? root.get() : root->findChild<QObject*>(object);
    QVERIFY2(target, qPrintable(object));
    QVariant value = target->property(property.constData());
    // An enumeration property arrives as a variant of its own type, not as an int. For the echo
    // mode of aws_secret_key_edit, the property holds QLineEdit::Password and becomes 2, which is
    // what the row's int holds. A property that is an int already, such as maxLength, is left
    // alone.
    if (expected.userType() == QMetaType::Int && value.userType() != QMetaType::Int)
        value = value.toInt();
    QCOMPARE(value, expected);
}

// The box's object name is a column because the forms don't agree on it: AddCloudUserDialog has
// button_box where the other three have buttonBox. Rows with `wired` false expect a form that
// leaves its buttons unconnected, so that a click on them changes nothing in the dialog.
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
    // Only a QDialog has a result and can be accepted or rejected, so the root must be one for the
    // rest of the test to mean anything.
    auto* dialog = qobject_cast<QDialog*>(root.get());
    QVERIFY(dialog);
    // The dialog has to be visible before the click, since the test recognises a rejected dialog
    // by its having been hidden.
    dialog->show();
    auto* buttons = dialog->findChild<QDialogButtonBox*>(box);
    QVERIFY(buttons);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    QVERIFY(cancel);
    cancel->click();
    // A wired Cancel calls reject, which hides the dialog: `wired` true expects isVisible to be
    // false. With `wired` false nothing reacts to the click and the dialog stays on screen.
    QCOMPARE(dialog->isVisible(), !wired);
    // button() returns null for a standard button the box doesn't have, so this both fetches OK
    // and tells whether there is one.
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
        // A wired Cancel has just hidden the dialog, so it is shown again to make the visibility
        // check after OK count.
        dialog->show();
        ok->click();
        // Cancel ran first, so a wired dialog enters this step with the result Rejected and must
        // change to Accepted. An unwired one keeps Rejected, which is also the result a QDialog
        // starts with.
        QCOMPARE(dialog->result(), wired ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(dialog->isVisible(), !wired);
    } else {
        // A missing OK button is accepted for this one form. If another form in the table lost its
        // OK, the test would fail here instead of passing without having clicked it.
        QCOMPARE(form, QStringLiteral("XLPrepDialog")); // Cancel alone
    }
}

// `form` is the key given to apply_form, while `name` is the object name the root must carry
// afterwards; the two are mostly different, as in "strip" and SamplingSettingsWidgetBase. The same
// thirteen keys appear in the tables for members and for retranslating, so a new form needs a row
// in each.
void TestUi::root_shape_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("minimum");

    QTest::newRow("strip") << "strip" << "SamplingSettingsWidgetBase" << QSize(656, 62) << "Form" << QSize(0, 0);
    // The one row with a minimum of its own: 330 wide and no minimum height. QSize(0, 0) in the
    // other rows is what a widget reports when no minimum has been set.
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

// Checks what applying a form does to the root itself; the objects below it are left to
// initial_values.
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
    // No form may cap its root, so the maximum has to be Qt's default in both directions, whatever
    // the row.
    QCOMPARE(a.root->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    if (form == QLatin1String("advanced")) {
        // QWidget bounds a requested size by its minimum, so asking for 200 by 100 must give a
        // width of 330. Only the width is checked, because the minimum height is 0.
        a.root->resize(200, 100);
        QCOMPARE(a.root->width(), 330); // never narrower than 330
    }
}

// The count pins the number of members exactly. Adding a member to a form or removing one means
// changing its number here.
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

// Checks three things about a form's members: each is set, each carries its own name as object
// name, and each belongs to the root's object tree. The last part then destroys form and root in
// turn to show who owns the members.
void TestUi::members_are_named_descendants()
{
    QFETCH(QString, form);
    QFETCH(int, member_count);

    Applied a = apply_form(form);
    QCOMPARE(a.members.size(), member_count);
    for (const auto& [name, object] : a.members) {
        // The null check comes first because the lines below dereference the pointer.
        QVERIFY2(object, qPrintable(name));
        // Lookup by name, as the other tests do it with findChild, works only while the object
        // name equals the member's name.
        QCOMPARE(object->objectName(), name);
        bool descendant = false;
        // Walks up the whole parent chain, since a member may sit several levels below the root,
        // inside a group box or a frame for instance. It starts at the parent, so the root itself
        // would not count as its own descendant.
        for (QObject* p = object->parent(); p; p = p->parent())
            descendant = descendant || p == a.root.get();
        QVERIFY2(descendant, qPrintable(name));
    }
    // The form object only refers to them: they end with the root, not with it.
    QList<QPointer<QObject>> alive;
    // A QPointer turns null when its object is destroyed. That allows asking about the members
    // after the root is gone, when the plain pointers in a.members dangle and must not be used.
    for (const auto& member : a.members)
        alive << QPointer<QObject>(member.second);
    // The form has to go before the root. In the other order the members would be gone already,
    // and nothing could be said about whether the form object had deleted them.
    a.form.reset();
    for (const auto& p : alive)
        QVERIFY(!p.isNull());
    // Deleting a QObject deletes its children, so every member must now be gone; one still alive
    // would have had no parent leading to the root.
    a.root.reset();
    for (const auto& p : alive)
        QVERIFY(p.isNull());
}

// The state each form has before its owner fills it in. Rows may name layouts as well as widgets,
// but not the root, which initial_values can't find.
void TestUi::initial_values_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    // Ends with the property after a dot, so a row reads like "strip read_label.text" in the
    // test's output.
    const auto row = [](const char* form, const char* object, const char* property, const QVariant& expected) {
        QTest::addRow("%s %s.%s", form, object, property)
            << QString::fromLatin1(form) << QString::fromLatin1(object) << QByteArray(property) << expected;
    };
    // AlignTrailing and AlignRight are the same bit in Qt, as are AlignLeading and AlignLeft, so
    // these come to 2 + 128 = 130 and 1 + 128 = 129. The cast to int selects the numeric
    // comparison in initial_values; the properties themselves hold Qt's flags type.
    const int right_vcenter = int(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    const int left_vcenter = int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);

    // Sampling strip
    row("strip", "read_label", "text", "Read ");
    // The combo box starts without items, so whoever uses the form has to fill it.
    row("strip", "sampling_technique_combobox", "count", 0);
    row("strip", "sampling_technique_combobox", "currentText", "");
    row("strip", "read_rows_app_line_edit", "text", "100000");
    row("strip", "read_rows_app_line_edit", "inputMask", "");
    row("strip", "read_rows_app_line_edit", "alignment", right_vcenter);
    row("strip", "read_rows_app_line_edit", "maximumSize", QSize(100, QWIDGETSIZE_MAX));
    row("strip", "label", "text", "<html><head/><body><p>rows,  or ~ </p></body></html>");
    // The strip's percentage starts at 1, while the spin box of the same name in the "advanced"
    // form goes down to 0. Object names repeat between forms, so a row is told apart only by form
    // and object together.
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
    // This label is left on AutoText, where QLabel decides from the text whether it is markup;
    // estimated_total_rows_label above is fixed to RichText. Both get marked-up text, so the
    // difference shows only in this property.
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
    // The text is compared character by character, so the comma counts: this form has "100,000"
    // where the strip has "100000". Code that reads a number from these fields meets both
    // spellings.
    row("advanced", "read_rows_app_line_edit", "text", "100,000");
    row("advanced", "read_rows_app_line_edit", "enabled", true);
    row("advanced", "advanced_sampling_group_box", "title", "Advanced Sampling");
    row("advanced", "label_5", "text", "Engine:");
    row("advanced", "engine_combo_box", "count", 0);
    row("advanced", "engine_combo_box", "currentText", "");
    row("advanced", "read_rows_node_label", "text", "Rows in Node:");
    row("advanced", "read_rows_node_line_edit", "text", "100,000");
    row("advanced", "read_rows_node_line_edit", "enabled", true);
    // A set of buttons is compared as one number: Ok is 1024 and Cancel 4194304, so the property
    // must be 4195328. A further button in the box would change the sum and fail the row.
    row("advanced", "button_box", "standardButtons", int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
    row("advanced", "button_box", "orientation", int(Qt::Horizontal));
    // A form layout is a QObject but not a widget, which is why the lookup in initial_values asks
    // for QObject.
    row("advanced", "file_info_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "file_info_form_layout", "formAlignment", int(Qt::AlignCenter));
    row("advanced", "sampling_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "sampling_form_layout", "formAlignment", int(Qt::AlignCenter));
    row("advanced", "advanced_sampling_form_layout", "labelAlignment", left_vcenter);
    row("advanced", "advanced_sampling_form_layout", "formAlignment", int(Qt::AlignCenter));

    // Sampling preview dialog
    row("preview", "previewTableView", "selectionMode", int(QAbstractItemView::SingleSelection));
    // The text property returns the markup as it was set, not what the user reads, so tags, style
    // and spacing all have to match.
    row("preview", "fileSummaryLabel", "text",
        "<html><head/><body><p>File size: <span style=\" font-weight:600;\">100 MB</span> (showing top 100KB) "
        "Rows: <span style=\" font-weight:600;\">~20 million</span></p></body></html>");
    row("preview", "frame_2", "frameShape", int(QFrame::NoFrame));
    row("preview", "label_3", "text", "Sampling: ");
    // One item comes with the form itself, so code that adds its own choices finds "Load All"
    // already at index 0.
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
    // An empty combo box has no current item and reports -1. In bucket_combo below, two items
    // exist from the start and the first is current, hence index 0.
    row("s3", "cloud_config_combo", "currentIndex", -1);
    row("s3", "bucket_combo", "editable", true);
    row("s3", "bucket_combo", "count", 2);
    row("s3", "bucket_combo", "currentIndex", 0);
    row("s3", "bucket_combo", "currentText", "");
    row("s3", "aws_access_key_edit", "text", "");
    row("s3", "aws_access_key_edit", "echoMode", int(QLineEdit::Normal));
    row("s3", "aws_secret_key_edit", "text", "");
    // Password mode changes only what is displayed; the text property still returns what was
    // typed.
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
    // With this set QLabel opens a clicked link itself; without it the label only emits
    // linkActivated and somebody would have to handle that.
    row("about", "summary_label", "openExternalLinks", true);
    row("about", "summary_label_2", "wordWrap", true);
    row("about", "summary_label_2", "openExternalLinks", true);
    row("about", "buttonBox", "orientation", int(Qt::Horizontal));
    row("about", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok));

    // Welcome box
    row("welcome", "buttonBox", "geometry", QRect(10, 390, 611, 32));
    row("welcome", "buttonBox", "standardButtons", int(QDialogButtonBox::Ok));
    // Geometry is relative to the parent widget: x, y, width, height. These rows fix exact
    // positions, so putting the widgets into a layout, or into another container, would break
    // them.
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
    // Here the box has Save and not Ok, so code that looks up the OK button gets null. The order
    // of the two flags doesn't matter: 4194304 + 2048 is 4196352 either way.
    row("settings", "button_box", "standardButtons", int(QDialogButtonBox::Cancel | QDialogButtonBox::Save));

    // Cloud settings page
    row("settings cloud", "new_user_group_box", "title", "AWS Cloud User");
    row("settings cloud", "existing_user_group_box", "title", "AWS Cloud User");
    row("settings cloud", "label", "text", "You do not have a cloud user activated");
    row("settings cloud", "create_user_button", "text", "Activate Cloud User");
    row("settings cloud", "config_combobox", "count", 0);
    // These labels start without text and are filled in later; the loop gives each its own row, so
    // a failure names the label.
    for (const char* value : {"profile_value_label", "account_id_value_label", "username_value_label",
                              "access_key_value_label", "secret_key_value_label", "mfa_device_value_label"})
        row("settings cloud", value, "text", "");
    // QFormLayout takes its growth policy and alignments from the current style unless they are
    // set. Expecting fixed values makes sure the form sets them and looks alike under each style.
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

// Works like save_and_cloud_forms but checks more on the way: a property that doesn't exist or
// can't be read as a number fails with its own message.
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
    // Reading a property the object doesn't have gives an invalid variant. Stopping here reports
    // the property's name, where the conversion below could only complain about a type.
    QVERIFY2(actual.isValid(), property.constData());
    if (expected.userType() == QMetaType::Int && actual.userType() != QMetaType::Int) {
        // Enumerations and flags compare by their numeric value.
        bool ok = false;
        // toInt returns 0 when it can't convert, and 0 is a legitimate expected value, as for
        // QFrame::NoFrame. The flag keeps a failed conversion from passing as such a match.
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

// Takes a snapshot of the form's texts, retranslates and compares with a second snapshot. The
// owner's changes must survive.
void TestUi::retranslate_keeps_texts()
{
    QFETCH(QString, form);
    Applied a = apply_form(form);

    // Called once before and once after retranslating. It captures `a` by reference and so reads
    // the live widgets each time. The widget tree doesn't change in between, so both lists have
    // the same order and can be compared entry by entry; the object name in front tells which
    // widget an entry came from.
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
    // Taken after the labels were changed, so it holds "read_label=read_label changed" for the
    // strip. If retranslating put "Read " back, that entry would differ.
    const QStringList before = texts();
    a.retranslate();
    QCOMPARE(texts(), before);
}

// A form applied to a new root of class `Root`, shown.
using ShownForm = std::function<std::unique_ptr<QWidget>()>;
// Qt Test keeps row values by meta-type, so the function type has to be declared as one before
// addColumn can use it.
Q_DECLARE_METATYPE(ShownForm)
template <typename Form, typename Root = QWidget>
ShownForm shown_form()
{
    // Returns a function instead of a widget: the data slot only collects the functions, and a
    // form is built when its own row runs. The root is made as `Root`, since some forms are set up
    // on a QDialog, and is handed on as a QWidget; QWidget's virtual destructor makes deleting it
    // that way correct.
    return [] {
        auto root = std::make_unique<Root>();
        // The form object only names the widgets, which the root owns.
        Form form;
        form.setupUi(root.get());
        root->show();
        return root;
    };
}

// `order` lists the object names of the fields in the sequence Tab must take. A field left out of
// the list isn't checked, because the test passes over names it doesn't know.
void TestUi::tab_follows_the_form_data()
{
    QTest::addColumn<ShownForm>("show");
    QTest::addColumn<QStringList>("order");
    // Down the form's rows, left to right within a row; a form of two
    // sections (Quick Pivot) takes one section after the other.
    QTest::newRow("join") << shown_form<Ui_join_dialog, QDialog>()
                          << QStringList{"left_col_combo", "right_ws_combo", "right_col_combo", "advanced_options_check",
                                         "join_technique_combo", "suffix_edit", "add_summary_check"};
    // Most lines of this form pair a check box with its push button, so the two alternate;
    // rapidsMultiCheckBox stands without one.
    QTest::newRow("code export")
        << shown_form<Ui_CodeExportDialog, QDialog>()
        << QStringList{"pandasCheckBox", "pandasPushButton", "daskCheckBox", "daskPushButton", "rapidsCheckBox",
                       "rapidsPushButton", "rapidsMultiCheckBox", "sparkCheckBox", "sparkPushButton", "jupyterCheckBox",
                       "jupyterPushButton", "pythonLibCheckBox", "pythonLibPushButton", "airflowCheckBox",
                       "airflowPushButton", "export_name_edit", "view_exported_code_check", "save_conn_to_file_check",
                       "save_cloud_credentials_check"};
    QTest::newRow("graph") << shown_form<Ui_GraphDialog, QDialog>()
                           << QStringList{"comboBox_4", "pushButton_2", "displayAdvancedOptions", "fastUndoCheckBox",
                                          "sampleSizeLineEdit", "graphTypeComboBox", "xAxisComboBox", "yAxisComboBox",
                                          "sizeComboBox", "colorComboBox", "additionalFeaturesTextEdit",
                                          "addLayerPushButton", "updateLayerPushButton", "tipPushButton",
                                          "layersListWidget", "deleteLayerPushButton", "titleLineEdit",
                                          "displayLegendCheckBox", "applyPushButton"};
    // Without a second template argument the root is a plain QWidget, which is what the forms
    // meant to be embedded are set up on.
    QTest::newRow("launch advanced") << shown_form<Ui_LaunchAdvancedWidgetBase>()
                                     << QStringList{"instance_template_combobox", "name_edit", "disk_size_edit",
                                                    "auto_shutdown_check", "auto_shutdown_line_edit"};
    QTest::newRow("launch core") << shown_form<Ui_LaunchCoreWidgetBase>()
                                 << QStringList{"instance_family_combo", "instance_type_combo"};
    QTest::newRow("quick pivot") << shown_form<Ui_QuickPivotDialog, QDialog>()
                                 << QStringList{"groupByL1ComboBox", "groupByL2ComboBox", "groupByL3ComboBox",
                                                "groupByL4ComboBox", "groupByL5ComboBox", "columnLabelComboBox",
                                                "summaryColumnComboBox", "summaryMethodComboBox"};
    QTest::newRow("s3") << shown_form<Ui_S3WidgetBase>()
                        << QStringList{"cloud_config_combo", "aws_access_key_edit", "aws_secret_key_edit", "bucket_combo",
                                       "browse_bucket_button"};
    QTest::newRow("sampling strip") << shown_form<Ui_SamplingSettingsWidgetBase>()
                                    << QStringList{"sampling_technique_combobox", "read_rows_app_line_edit",
                                                   "read_percentage_app_spin_box", "advanced_settings_push_button"};
}

// Tab goes through the form's fields in the order they stand in it, and on
// from the last to the dialog's buttons.
void TestUi::tab_follows_the_form()
{
    QFETCH(ShownForm, show);
    QFETCH(QStringList, order);
    const std::unique_ptr<QWidget> root = show();
    QStringList reached;
    // Qt's focus chain is a ring without a beginning, so the walk starts at the first expected
    // field. The name must exist in the form, or there is nothing to start from.
    QWidget* w = root->findChild<QWidget*>(order.first());
    QVERIFY(w);
    // The ring never ends by itself. The walk stops once all names have been reached, or after 500
    // steps if one of them is missing. Labels and other widgets in the chain are stepped over, so
    // only the relative order counts: a chain of A, label, C, B gives A, C, B and fails against A,
    // B, C.
    for (int steps = 0; w && steps < 500 && reached.size() < order.size(); ++steps, w = w->nextInFocusChain())
        if (order.contains(w->objectName()) && !reached.contains(w->objectName()))
            reached << w->objectName();
    QCOMPARE(reached, order);
    // The buttons of a button box come after the last field.
    if (auto* box = root->findChild<QDialogButtonBox*>()) {
        // This can't be null: the comparison above has passed, so every name in `order` was found
        // in the chain.
        QWidget* last = root->findChild<QWidget*>(order.last());
        QWidget* next = last->nextInFocusChain();
        // The chain also holds widgets that Tab doesn't stop at, so those without the TabFocus bit
        // are skipped. StrongFocus and WheelFocus include that bit. Reaching the root ends the
        // search, which keeps it from going round the ring for ever.
        while (next && next != root.get() && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        // A button box is the direct parent of its buttons, so this holds for whichever of them
        // comes first. Ending at the root fails the check, as the root's parent isn't the box.
        QVERIFY(next && next->parentWidget() == box);
    }
}

// Creates the QApplication that widgets need and then runs the slots of TestUi. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestUi)
#include "test_ui.moc"
