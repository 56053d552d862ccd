// The node launch dialog: catalogue, templates, defaults, validation and the
// version check, driven offscreen.
#include "FakeMainWin.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/node_common/CloudLaunchDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_LaunchAdvancedWidgetBase.h"
#include "lumivorex/ui/Ui_LaunchCoreWidgetBase.h"

#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/UserNodeConf.h"
#include "lumivorexcore/log/LogManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// The date is ISO text without a zone, so Qt reads it as local time. Text that does not parse
// gives an invalid date and no error, so a typing slip here shows only in the template order. The
// versions matter to launch_dialog_versions, which passes its own; the other tests leave both at
// 1.0.
InstanceTemplatePtr make_template(const QString& name, bool gpu, const QString& date,
                                  const QString& min_version = QStringLiteral("1.0"),
                                  const QString& rec_version = QStringLiteral("1.0"))
{
    auto t = std::make_shared<InstanceTemplate>();
    t->friendly_name = name;
    t->is_gpu = gpu;
    t->created_date = QDateTime::fromString(date, Qt::ISODate);
    t->min_app_version = min_version;
    t->rec_app_version = rec_version;
    return t;
}

// The cloud field keeps the default of the struct; launch_dialog_types_and_debug_default sets it
// afterwards where it matters. A leading "~" in network stands for an upper limit: "~10" is shown
// as "Up to 10Gb", "10" as "10Gb".
CloudInstanceTypeDef make_type(const QString& name, double power, int cpus, int gpus, double memory, int ssd,
                               const QString& network)
{
    CloudInstanceTypeDef t;
    t.instance_type = name;
    t.power = power;
    t.cpu_cores = cpus;
    t.gpu_cores = gpus;
    t.memory_gb = memory;
    t.local_ssd = ssd;
    t.network = network;
    return t;
}

// Switches the process-wide debug flag for one scope. The destructor puts the old value back even
// when a failed QCOMPARE returns early from the test, so the flag does not leak into later tests.
struct DebugMode {
    explicit DebugMode(bool on) : old(CoreDef::DEBUG) { CoreDef::DEBUG = on; }
    ~DebugMode() { CoreDef::DEBUG = old; }
    bool old;
};

} // namespace

// The bench is rebuilt around each test, but the configuration objects reached through the _glbl()
// functions are shared by the whole process. A test therefore stores the shut-down minutes it
// relies on before it builds a dialog. launch_dialog_defaults expects a node number of 0, and Qt
// Test runs slots in the order of declaration, so a test that raises the number belongs after it.
class TestLaunchDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<BenchFixture> bench;

    // A launch dialog for the first region with these templates.
    std::unique_ptr<CloudLaunchDialog> make_dialog(const QList<InstanceTemplatePtr>& templates)
    {
        // The dialog gets raw pointers to the window and state of the bench, so it must go before
        // cleanup() resets the bench. The tests ensure this by holding it in a local variable. The
        // region list must not be empty, as first() needs an element.
        return std::make_unique<CloudLaunchDialog>(bench->win.get(), bench->state.get(),
                                                   CloudRegions::region_list().first(), templates);
    }
    static QComboBox* type_combo(CloudLaunchDialog& d) { return d.launch_core_widget->ui->instance_type_combo; }
    static QComboBox* template_combo(CloudLaunchDialog& d)
    {
        return d.advanced_options_widget->ui->instance_template_combobox;
    }
    static Ui_LaunchAdvancedWidgetBase& adv(CloudLaunchDialog& d) { return *d.advanced_options_widget->ui; }
    static int find_type(CloudLaunchDialog& d, const QString& name)
    {
        for (int i = 0; i < type_combo(d)->count(); ++i)
            if (type_combo(d)->itemData(i).value<CloudInstanceTypeDefPtr>()->instance_type == name)
                return i;
        return -1;
    }

private slots:
    void initTestCase()
    {
        // A per-user folder of this run only: the node number starts at 0.
        static QTemporaryDir user_home;
        // This has to happen before the configuration is first read, and initTestCase runs ahead
        // of the first init(). The directory object is static because its destructor deletes the
        // folder; as a plain local it would be gone before the first test.
        qputenv("LUMIVOREX_HOME", QFile::encodeName(user_home.path()));
    }
    // For a data-driven test this runs once per row, so rows do not share a window or state.
    void init() { bench = std::make_unique<BenchFixture>(); }
    void cleanup() { bench.reset(); }

    void launch_dialog_defaults()
    {
        CoreConf& conf = core_conf_glbl();
        // The number must still be untouched here. The suggested name is the stored number plus
        // one: 0 gives "Node 1", and 4 after the loop below gives "Node 5". The dialog built in
        // between is never accepted and uses up no number.
        QCOMPARE(conf.cloud_latest_node_number(), 0);
        QCOMPARE(make_dialog({})->entered_name(), QStringLiteral("Node 1"));
        for (int i = 0; i < 4; ++i)
            conf.increment_cloud_latest_node_number();
        user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(30);
        auto d = make_dialog({make_template("cpu", false, "2024-01-01T00:00:00")});
        QCOMPARE(d->windowTitle(), QStringLiteral("Launch new AWS cloud node"));
        QCOMPARE(d->entered_name(), QStringLiteral("Node 5"));
        // The object names are part of what is tested: a lookup by name must reach the same
        // widgets as the members. The first name is plural, unlike its member.
        QCOMPARE(d->findChild<QWidget*>("launch_core_widgets"), d->launch_core_widget);
        QCOMPARE(d->findChild<QWidget*>("advanced_options_widget"), d->advanced_options_widget);
        // The section is folded; its defaults apply all the same.
        QVERIFY(!d->advanced_options_widget_box->content_area->isVisible() ||
                d->advanced_options_widget_box->content_area->maximumHeight() == 0);
        QCOMPARE(d->launch_core_widget->ui->instance_family_combo->currentIndex(), 0);
        QCOMPARE(d->selected_cloud_instance_type_def()->instance_type, QStringLiteral("m5.large"));
        // The expected size is read from the configuration instead of being written out, so the
        // test holds when the default changes.
        QCOMPARE(d->entered_disk_size(), std::optional<int>(core_conf_glbl().cloud__default_cpu_node_disk_size()));
        QVERIFY(adv(*d).auto_shutdown_check->isChecked());
        QCOMPARE(adv(*d).auto_shutdown_line_edit->text(), QStringLiteral("30"));
        QCOMPARE(d->selected_instance_template()->friendly_name, QStringLiteral("cpu"));
        // Only the start is compared, since the rest of the text depends on the catalogue entry
        // for m5.large.
        QVERIFY(d->launch_core_widget->ui->instance_details_label->text().startsWith("<ul><li><b>1x power m5.large"));
        // An emptied name and disk size reach the caller as they are.
        adv(*d).name_edit->clear();
        // An empty size field yields nullopt, not 0, so the caller can tell a missing size from a
        // number.
        adv(*d).disk_size_edit->clear();
        QCOMPARE(d->entered_name(), QString());
        QCOMPARE(d->entered_disk_size(), std::nullopt);
    }

    // OK writes the shut-down minutes; minutes that are no whole number
    // while the box is checked are refused instead of turning the shut-down
    // off unnoticed.
    void launch_dialog_minutes_data()
    {
        // Refusal is coded as -2 because -1 is a real outcome: it is the stored value for a
        // shut-down that is switched off.
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("text"); // null: leave the field as shown
        QTest::addColumn<int>("written");  // -2: refused, the dialog stays open
        QTest::newRow("stored 30 kept") << 30 << true << QString() << 30;
        QTest::newRow("off shows 90 unchecked") << -1 << false << QString() << -1;
        // The 90 shown while the shut-down is off is a real suggestion: checking the box and
        // pressing OK stores it without any typing.
        QTest::newRow("off then checked") << -1 << true << QString() << 90;
        // Zero is a whole number and is stored as 0, which stays distinct from the -1 of an
        // unchecked box.
        QTest::newRow("zero") << 30 << true << "0" << 0;
        QTest::newRow("fraction") << 30 << true << "4.5" << -2;
        // The blank is not trimmed away before the check, so " 45" is refused although "45" would
        // be a number.
        QTest::newRow("leading blank") << 30 << true << " 45" << -2;
        QTest::newRow("negative") << 30 << true << "-5" << -2;
        // The text is empty but not null, so the field really is cleared. With QString() the row
        // would keep the 30 on show and be accepted.
        QTest::newRow("empty") << 30 << true << "" << -2;
        // With the box unchecked the text is not looked at: "abc" raises no notice and -1 is
        // written.
        QTest::newRow("unchecked ignores text") << 30 << false << "abc" << -1;
    }
    void launch_dialog_minutes()
    {
        QFETCH(int, stored);
        QFETCH(bool, checked);
        QFETCH(QString, text);
        QFETCH(int, written);
        // The value is global and an earlier row may have overwritten it through OK, so it is set
        // again before the dialog reads it.
        user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(stored);
        auto d = make_dialog({});
        if (stored <= 0) {
            QVERIFY(!adv(*d).auto_shutdown_check->isChecked());
            QCOMPARE(adv(*d).auto_shutdown_line_edit->text(), QStringLiteral("90"));
        }
        adv(*d).auto_shutdown_check->setChecked(checked);
        // This must test for null and not for empty, or the "empty" row would leave the field as
        // it was.
        if (!text.isNull())
            adv(*d).auto_shutdown_line_edit->setText(text);
        // The seam has to exist before the click, because it collects the notices raised while the
        // click is handled.
        NoticeSeam seam;
        d->button_box->button(QDialogButtonBox::Ok)->click();
        if (written == -2) {
            // A QDialog that was never closed also reports Rejected, so this line alone does not
            // prove a refusal. The error notice and the unchanged stored value below do.
            QCOMPARE(d->result(), int(QDialog::Rejected));
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
            QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), stored);
        } else {
            QCOMPARE(d->result(), int(QDialog::Accepted));
            QVERIFY(seam.boxes.isEmpty());
            QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), written);
        }
    }

    void launch_dialog_cancel_writes_nothing()
    {
        user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(30);
        auto d = make_dialog({});
        // The box is changed first so that a wrong write would show: it would leave -1 in place of
        // the 30 checked at the end.
        adv(*d).auto_shutdown_check->setChecked(false);
        d->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), 30);
    }

    void launch_dialog_disk_size_typing()
    {
        auto d = make_dialog({});
        QLineEdit* edit = adv(*d).disk_size_edit;
        d->show();
        edit->clear();
        // The keys are typed one by one because setText does not consult a validator. The fourth
        // digit of "1234" is dropped, and of "-5" only the digit gets in.
        QTest::keyClicks(edit, "1234");
        QCOMPARE(edit->text(), QStringLiteral("123"));
        edit->clear();
        QTest::keyClicks(edit, "-5");
        QCOMPARE(edit->text(), QStringLiteral("5"));
    }

    void launch_dialog_type_switch_sets_disk_and_templates()
    {
        // The list covers the filter and the order at once. Templates of the other kind are left
        // out and newer ones come first. "cpu old" and "cpu twin" share a date and must keep the
        // order given here, so the sort has to be stable.
        const QList<InstanceTemplatePtr> templates{
            make_template("cpu old", false, "2023-01-01T00:00:00"), make_template("gpu", true, "2024-01-01T00:00:00"),
            make_template("cpu new", false, "2024-06-01T00:00:00"), make_template("cpu twin", false, "2023-01-01T00:00:00")};
        auto d = make_dialog(templates);
        QStringList names;
        for (int i = 0; i < template_combo(*d)->count(); ++i)
            names << template_combo(*d)->itemText(i);
        QCOMPARE(names, (QStringList{"cpu new", "cpu old", "cpu twin"}));
        // A size typed by the user is put in first, to show that a change of family replaces it
        // with the default of the new kind.
        adv(*d).disk_size_edit->setText("77");
        // The GPU family: GPU templates only, the GPU disk size.
        QComboBox* families = d->launch_core_widget->ui->instance_family_combo;
        families->setCurrentIndex(families->findText("GPU"));
        QVERIFY(d->selected_cloud_instance_type_def()->gpu_cores > 0);
        QCOMPARE(d->entered_disk_size(), std::optional<int>(core_conf_glbl().cloud__default_gpu_node_disk_size()));
        QCOMPARE(template_combo(*d)->count(), 1);
        QCOMPARE(template_combo(*d)->currentText(), QStringLiteral("gpu"));
        // Going back sets the CPU default again; the 77 typed earlier is not restored.
        families->setCurrentIndex(0);
        QCOMPARE(d->entered_disk_size(), std::optional<int>(core_conf_glbl().cloud__default_cpu_node_disk_size()));
        // No template of a kind: the combo stays empty.
        auto bare = make_dialog({make_template("gpu", true, "2024-01-01T00:00:00")});
        // The dialog starts on a CPU type, so its only template, a GPU one, is filtered out. The
        // selected template is then null, which callers must expect.
        QCOMPARE(template_combo(*bare)->count(), 0);
        QVERIFY(!bare->selected_instance_template());
    }

    void launch_dialog_types_and_debug_default()
    {
        auto d = make_dialog({});
        auto small = std::make_shared<CloudInstanceTypeDef>(make_type("t3.small", 0.5, 2, 0, 2, 0, "~5"));
        auto large = std::make_shared<CloudInstanceTypeDef>(make_type("m5.large", 1, 2, 0, 8, 0, "~10"));
        auto other = std::make_shared<CloudInstanceTypeDef>(make_type("c5.xlarge", 2, 4, 0, 8, 0, "~10"));
        // Outside debug mode m5.large is the default; without it the first type.
        d->_load_instance_types({other, large, small});
        QCOMPARE(type_combo(*d)->currentText(), QStringLiteral("1x | m5.large "));
        d->_load_instance_types({other, small});
        QCOMPARE(type_combo(*d)->currentText(), QStringLiteral("2x | c5.xlarge "));
        {
            // In debug mode the later of the two wins.
            DebugMode debug(true);
            d->_load_instance_types({other, large, small});
            QCOMPARE(type_combo(*d)->currentText(), QStringLiteral("0.5x | t3.small "));
            // c5.xlarge stands last here and is still not chosen, so the position counts only
            // between t3.small and m5.large.
            d->_load_instance_types({small, large, other});
            QCOMPARE(type_combo(*d)->currentText(), QStringLiteral("1x | m5.large "));
        }
        auto local = std::make_shared<CloudInstanceTypeDef>(make_type("lt.small", 1, 2, 0, 4, 0, "1"));
        // Only the type marked "LocalTest" is left out. The other one, marked "aws-local", stays,
        // so a mere "local" within the cloud name must not hide a type.
        local->cloud = "LocalTest";
        auto keeps = std::make_shared<CloudInstanceTypeDef>(make_type("x1", 1, 2, 0, 4, 0, "1"));
        keeps->cloud = "aws-local";
        d->_load_instance_types({local, keeps});
        QCOMPARE(type_combo(*d)->count(), 1);
        QCOMPARE(type_combo(*d)->currentText(), QStringLiteral("1x | x1 "));
    }

    void launch_dialog_type_text_data()
    {
        QTest::addColumn<double>("power");
        QTest::addColumn<int>("gpus");
        QTest::addColumn<double>("memory");
        QTest::addColumn<int>("ssd");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("short_text");
        QTest::addColumn<QString>("long_text");
        // Whole numbers lose their decimals, so 2.0 reads "2x" and 8.0 reads "8GB". With no GPU
        // and no SSD their list items are missing altogether, rather than showing a zero.
        QTest::newRow("plain") << 2.0 << 0 << 8.0 << 0 << "m5.xlarge" << "~10" << "2x | m5.xlarge "
                               << "<ul><li><b>2x power m5.xlarge</b></li><li>4 Intel vCPUs</li><li>8GB Memory</li>"
                                  "<li>Up to 10Gb network bandwidth</li></ul>";
        QTest::newRow("fractions") << 0.5 << 0 << 7.5 << 0 << "t3.small" << "25" << "0.5x | t3.small "
                                   << "<ul><li><b>0.5x power t3.small</b></li><li>4 Intel vCPUs</li>"
                                      "<li>7.5GB Memory</li><li>25Gb network bandwidth</li></ul>";
        // One GPU takes the singular, and its model follows from the g4dn name. An SSD of 125 GB
        // is only "temporary", while the 600 GB of the next row is also "fast", so the limit lies
        // between the two.
        QTest::newRow("one gpu, ssd") << 4.0 << 1 << 16.0 << 125 << "g4dn.xlarge" << "~25" << "4x | g4dn.xlarge "
                                      << "<ul><li><b>4x power g4dn.xlarge</b></li><li>4 Intel vCPUs</li>"
                                         "<li>1 Nvidia T4 GPU</li><li>16GB Memory</li>"
                                         "<li>125GB temporary SSD storage</li><li>Up to 25Gb network bandwidth</li></ul>";
        QTest::newRow("gpus, fast ssd") << 8.0 << 4 << 64.0 << 600 << "p3.8xlarge" << "10" << "8x | p3.8xlarge "
                                        << "<ul><li><b>8x power p3.8xlarge</b></li><li>4 Intel vCPUs</li>"
                                           "<li>4 Nvidia V100 GPUs</li><li>64GB Memory</li>"
                                           "<li>600GB fast & temporary SSD storage</li><li>10Gb network bandwidth</li></ul>";
        // A name of no known GPU family has no model to show. The blanks around the missing name
        // stay, which is why three of them stand before "GPUs".
        QTest::newRow("unknown gpu") << 1.0 << 2 << 8.0 << 0 << "x9.large" << "1" << "1x | x9.large "
                                     << "<ul><li><b>1x power x9.large</b></li><li>4 Intel vCPUs</li>"
                                        "<li>2   GPUs</li><li>8GB Memory</li><li>1Gb network bandwidth</li></ul>";
    }
    void launch_dialog_type_text()
    {
        QFETCH(double, power);
        QFETCH(int, gpus);
        QFETCH(double, memory);
        QFETCH(int, ssd);
        QFETCH(QString, name);
        QFETCH(QString, network);
        const CloudInstanceTypeDef type = make_type(name, power, 4, gpus, memory, ssd, network);
        // QTEST compares the result with the named column of the current row. The same type is
        // rendered twice, since the second argument alone switches from the combo entry to the
        // HTML list.
        QTEST(CloudLaunchDialog::_get_instance_type_text(type), "short_text");
        QTEST(CloudLaunchDialog::_get_instance_type_text(type, true), "long_text");
    }

    // The version check of the chosen template against the application's.
    void launch_dialog_versions_data()
    {
        QTest::addColumn<QString>("min_version");
        QTest::addColumn<QString>("rec_version");
        QTest::addColumn<bool>("buttons_enabled");
        QTest::addColumn<QString>("warning"); // empty: hidden
        // The rows are built around the application's own version, so "same" stays true when that
        // version is raised.
        const QString app = AppDef::APP_VERSION;
        QTest::newRow("same") << app << app << true << QString();
        // Both versions are newer here, and the minimum takes precedence: the buttons are disabled
        // and the text names 999.1, not 999.2.
        QTest::newRow("min newer") << "999.1" << "999.2" << false
                                   << "You cannot use the latest node version.\nYour App Version : " + app +
                                          " \nRequired min App Version : 999.1 \nPlease consider upgrading Lumivorex AI app.";
        // A newer recommended version is only a hint, so the label shows but the buttons stay
        // enabled.
        QTest::newRow("rec newer") << app << "999.10" << true
                                   << "Version 999.10 is available.\nYour App Version : " + app +
                                          " \nPlease consider upgrading Lumivorex AI app";
        // Version parts count as numbers: 22.10 is above 22.9, though as plain text it would sort
        // below. The row needs an application version under 22.10. The "*" asks for a visible
        // warning without comparing its text.
        QTest::newRow("numeric compare") << "22.10" << "1.0" << false << "*";
        // A minimum that cannot be parsed ends the whole check. The buttons stay enabled, and even
        // the newer 999.1 brings no warning, just a line in the log.
        QTest::newRow("not a version") << "new" << "999.1" << true << QString();
    }
    void launch_dialog_versions()
    {
        QFETCH(QString, min_version);
        QFETCH(QString, rec_version);
        QFETCH(bool, buttons_enabled);
        QFETCH(QString, warning);
        // The capture starts before the dialog is built, because the first template is already
        // checked during construction.
        LogCapture log;
        auto d = make_dialog({make_template("t", false, "2024-01-01T00:00:00", min_version, rec_version)});
        QCOMPARE(d->button_box->isEnabled(), buttons_enabled);
        QLabel* label = adv(*d).instance_template_warning_label;
        if (warning.isEmpty()) {
            // The dialog is never shown, so isVisible() would be false in any case. isHidden()
            // tells whether the label itself was hidden.
            QVERIFY(label->isHidden());
        } else {
            QVERIFY(!label->isHidden());
            if (warning != "*")
                QCOMPARE(label->text(), warning);
        }
        // This works in both directions: the message must appear for the unreadable version and
        // must be absent in the other rows.
        QCOMPARE(log.text().contains("Unable to parse and compare versions."), min_version == "new");
    }

};

// Widgets need a QApplication, which QTEST_MAIN creates when the widgets module is in use. The moc
// output is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestLaunchDialog)
#include "test_launch_dialog.moc"
