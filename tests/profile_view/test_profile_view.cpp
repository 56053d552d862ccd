// Profile tabs against the local test node: a profile built on the node for a
// sample file, polled for, downloaded, renamed, shown and saved; the bound on
// polling; the saving refusals; the system browser fallback; and, with the
// embedded web engine, what local pages may reach.
#include "EnvVar.h"
#include "FileSizeLimit.h"
#include "TabFixture.h"

#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/browser_view/WebPageTab.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/profile_view/DownloadProfileThread.h"
#include "lumivorex/profile_view/ProfileTab.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#ifdef LUMIVOREX_HAVE_WEBENGINE
#include "lumivorex/browser_view/WebEnginePage.h"

#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#endif

using namespace lumivorexcore;

namespace {

// Records what would have gone to the system web browser.
struct BrowserRecorder {
    BrowserRecorder()
    {
        WebPageTab::external_browser_opener() = [this](const QString& url) { urls << url; };
    }
    ~BrowserRecorder() { WebPageTab::external_browser_opener() = nullptr; }
    QStringList urls;
};


} // namespace

class TestProfileView : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<TabBench> fx;
    CloudNodePtr node;
    std::shared_ptr<APIManager> api;
    int next_tab_id = 100;

    // A worksheet on the node for the sales file, with a filter applied;
    // its profile started under a new id, which is returned.
    QString start_profile(bool compare_to_original)
    {
        auto wsm = std::make_shared<WorksheetManager>(node, fx->state->cloud_manager);
        CreateWorkerResult w = api->create_worker(node);
        if (!w.op_result.success)
            return {};
        if (!NodeWorksheet::load_on_node(*api, w.webs_client, std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv"),
                                         nullptr)
                 .success)
            return {};
        const StepPtr filter = std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[units] > 2")}});
        if (!NodeWorksheet::run_step_list_on_node(*api, w.webs_client, {filter}, false).success)
            return {};
        wsm->set_node_client(api, w.webs_client);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const OPResult op = wsm->create_profile(wsm->webs_client(), id, "sales Profile", compare_to_original);
        if (!op.success) {
            qWarning("create_profile: %s", qPrintable(op.msgs()));
            return {};
        }
        workers << w.worker_id;
        return id;
    }

    std::unique_ptr<ProfileTab> make_tab(const QString& name, const QString& id)
    {
        return Tab::create<ProfileTab>(next_tab_id++, name, fx->state.get(), node, id);
    }

    QString status_text() const { return fx->win->statusbar->currentMessage(); }

    QList<int> workers;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        fx = std::make_unique<TabBench>();
        node = std::make_shared<LocalTestCloudNode>();
        fx->state->cloud_manager->append_node(node);
        api = std::make_shared<APIManager>(fx->state->cloud_manager);
        QFile f(home.filePath("sales.csv"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units,price,sold_on\n");
        for (int i = 0; i < 40; ++i)
            f.write(QStringLiteral("r%1,%2,%3,2026-01-%4\n")
                        .arg(i % 4)
                        .arg(i % 9)
                        .arg(i % 7 == 0 ? QString() : QString::number(2.5 * i))
                        .arg(i % 28 + 1, 2, 10, QLatin1Char('0'))
                        .toUtf8());
    }

    void cleanupTestCase()
    {
        for (int id : workers)
            api->kill_worker(node, id);
        QVERIFY(fx->wait_all_jobs());
        api.reset();
        fx.reset();
    }

    // The file name of a shown profile: blanks of the tab name as "_", the
    // local minute of the fetch.
    void profile_file_names_data()
    {
        QTest::addColumn<QString>("tab_name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank in the name") << "sales profile" << "sales_profile_2026-12-15_18.45.html";
        QTest::newRow("no blank") << "a_b" << "a_b_2026-12-15_18.45.html";
        QTest::newRow("several blanks") << "a  b c" << "a__b_c_2026-12-15_18.45.html";
        QTest::newRow("shortened name") << "a very long worksh..ts profile" << "a_very_long_worksh..ts_profile_2026-12-15_18.45.html";
    }
    void profile_file_names()
    {
        QFETCH(QString, tab_name);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2026, 12, 15), QTime(18, 45, 31));
        QCOMPARE(ProfileTab::profile_file_name(tab_name, time), expected);
    }

    // A profile built on the node for the sample file is fetched, shown from
    // <tab>_<time>.html in the temporary folder and saved with Save. Without
    // the web engine it opens in the system browser and the tab goes.
    void profile_is_fetched_shown_and_saved()
    {
        EnvVar no_engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        BrowserRecorder browser;
        NoticeSeam seam;
        QList<int> removed;
        QObject context;
        fx->state->signals_->connect_to_on_remove_tab([&removed](int id) { removed << id; }, &context);
        const QString id = start_profile(true);
        QVERIFY(!id.isEmpty());

        std::unique_ptr<ProfileTab> tab = make_tab("sales profile", id);
        QVERIFY(!tab->web_browser_enabled);
        QCOMPARE(tab->label_working->text(), QString("Generating Profile"));
        QCOMPARE(tab->page_name(), QString("Profile"));
        QVERIFY(tab->open());
        QVERIFY(tab->download_profile_thread);
        QTRY_VERIFY_WITH_TIMEOUT(tab->profile_to_display.has_value(), 60000);

        const QString shown = *tab->profile_to_display;
        QCOMPARE(QFileInfo(shown).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QVERIFY2(QRegularExpression("^sales_profile_\\d{4}-\\d\\d-\\d\\d_\\d\\d\\.\\d\\d\\.html$")
                     .match(QFileInfo(shown).fileName())
                     .hasMatch(),
                 qPrintable(shown));
        QVERIFY(QFileInfo::exists(shown));
        QVERIFY(!QFileInfo::exists(QDir(QDir::tempPath()).filePath(id + ".html"))); // renamed, not copied
        QCOMPARE(browser.urls, QStringList{QUrl::fromLocalFile(shown).toString()});
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Opening in your browser"));
        QCOMPARE(removed, QList<int>{tab->tab_id});
        QCOMPARE(status_text(), QString("sales profile is ready"));

        QFile page(shown);
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray html = page.readAll();
        QVERIFY(html.contains("<h1>sales Profile</h1>"));
        QVERIFY(html.contains("compared with Original data"));
        QVERIFY(html.contains("<h3>region<span class=\"type\">object</span></h3>"));

        // Save (any save command): one dialog with the HTML filter, then the copy.
        QTemporaryDir out;
        const QString target = out.filePath("copy.html");
        seam.answer_dialog(target);
        tab->save(QStringLiteral("export_data"));
        QCOMPARE(seam.dialogs.size(), 1);
        QCOMPARE(seam.dialogs[0].filter, QString("Html file (*.html)"));
        QFile copy(target);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), html);
        QCOMPARE(seam.boxes.last().text, QString("Profile saved to: ") + target);
        // Cancelled: nothing copied, nothing said.
        const int boxes = seam.boxes.size();
        tab->save();
        QCOMPARE(seam.boxes.size(), boxes);

        tab->delete_();
        QFile::remove(shown);
    }

    // A profile whose name is taken in that minute keeps its downloaded name.
    void taken_name_keeps_the_downloaded_name()
    {
        EnvVar no_engine("LUMIVOREX_NO_WEB_ENGINE", "1");
        BrowserRecorder browser;
        NoticeSeam seam;
        const QString id = start_profile(false);
        QVERIFY(!id.isEmpty());
        // Every minute the fetch may end in is taken: this one and the two
        // after it (the wait below allows one minute, on a busy machine).
        QStringList taken;
        for (int m = 0; m < 3; ++m) {
            taken << QDir(QDir::tempPath())
                         .filePath(ProfileTab::profile_file_name("a b", QDateTime::currentDateTime().addSecs(60 * m)));
            QFile f(taken.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("first");
        }
        std::unique_ptr<ProfileTab> tab = make_tab("a b", id);
        QVERIFY(tab->open());
        QTRY_VERIFY_WITH_TIMEOUT(tab->profile_to_display.has_value(), 60000);
        QCOMPARE(*tab->profile_to_display, QDir(QDir::tempPath()).filePath(id + ".html"));
        for (const QString& path : taken) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("first"));
            f.remove();
        }
        tab->delete_();
        QFile::remove(QDir(QDir::tempPath()).filePath(id + ".html"));
    }

    // A save that cannot be completed (here the file size the process may
    // write is too small for the profile) leaves the profile saved there
    // before as it was, and nothing beside it.
    void failed_save_keeps_the_earlier_file()
    {
        NoticeSeam seam;
        std::unique_ptr<ProfileTab> tab = make_tab("sales profile", QUuid::createUuid().toString(QUuid::WithoutBraces));
        const QString shown = home.filePath("shown profile.html");
        {
            QFile f(shown);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write(QByteArray(256 * 1024, 'p')) == 256 * 1024);
        }
        tab->profile_to_display = shown;
        QTemporaryDir out;
        const QString target = out.filePath("saved.html");
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier profile");
        }
        seam.answer_dialog(target);
        bool failed = false;
        {
            FileSizeLimit limit(64 * 1024);
            QVERIFY(limit.ok());
            try {
                tab->save();
            } catch (const std::exception&) {
                failed = true;
            }
        }
        QVERIFY(failed);
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("earlier profile"));
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"saved.html"});
        tab->delete_();
    }

    // Saving before a profile is shown, or after its file went.
    void save_refusals_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("user_error");
        QTest::newRow("not fetched yet") << "" << "Profile not ready yet" << true;
        QTest::newRow("file gone") << "@gone" << "Could not locate profile " << false;
    }
    void save_refusals()
    {
        QFETCH(QString, shown);
        QFETCH(QString, message);
        QFETCH(bool, user_error);
        NoticeSeam seam;
        std::unique_ptr<ProfileTab> tab = make_tab("sales profile", QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!shown.isEmpty())
            tab->profile_to_display = home.filePath("gone.html");
        tab->save();
        QVERIFY(seam.dialogs.isEmpty());
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        // A user error reads as one; the missing file as a system error.
        const QString prefix = user_error ? "An error occurred:\n\n" : "A system error occurred:\n\n";
        QCOMPARE(seam.boxes[0].text, prefix + message);
        tab->delete_();
    }

    // A profile that never appears ends the wait with a failure that says so,
    // and the node worker of the wait is ended.
    void polling_is_bounded()
    {
        const QStringList before = node->worker_id_list();
        bool finished = false;
        DownloadProfileThread thread(fx->win.get(), fx->state.get(), node, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     "never", [&finished]() { finished = true; }, "Started advanced profile",
                                     "Could not create advanced profile");
        thread.max_wait_sec = 1;
        thread.recheck_sec = 0.2;
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
        QVERIFY(thread.op_result.error);
        QVERIFY2(thread.op_result.msgs().contains("not ready after 1 seconds"), qPrintable(thread.op_result.msgs()));
        QVERIFY(!thread.temp_file.has_value());
        QCOMPARE(node->worker_id_list(), before);
    }

    // Closing the tab stops a wait at once, with nothing downloaded.
    void stop_request_ends_the_wait()
    {
        bool finished = false;
        DownloadProfileThread thread(fx->win.get(), fx->state.get(), node, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     "never", [&finished]() { finished = true; });
        thread.start();
        QTest::qWait(1500); // polling by now
        thread.requestInterruption();
        QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
        QVERIFY(!thread.op_result.success);
        QVERIFY(!thread.temp_file.has_value());
    }

    // With the embedded web engine: local pages cannot read other local
    // files, and the tab has its web menu.
    void embedded_page_keeps_local_files_apart()
    {
#ifndef LUMIVOREX_HAVE_WEBENGINE
        QSKIP("built without the embedded web engine");
#else
        EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", QByteArray());
        std::unique_ptr<ProfileTab> tab = make_tab("web profile", QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(tab->web_browser_enabled);
        QVERIFY(tab->web_view);
        QVERIFY(tab->page);
        QVERIFY(!tab->page->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls));
        QVERIFY(!tab->page->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
        QStringList context;
        const TabNameRightClickActions menu = tab->get_tab_name_right_click_actions();
        QVERIFY(menu.tab_actions.has_value());
        for (QAction* a : *menu.tab_actions)
            context << Mnemonics::plain_text(a);
        QCOMPARE(context, (QStringList{"Back", "Forward", "Reload", "Open in browser"}));
        tab->delete_();
        QVERIFY(!tab->web_view);
#endif
    }
};

int main(int argc, char** argv)
{
    // The embedded web engine wants shared GL contexts, and no sandbox when
    // run as root (test machines).
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The profiles named by the minute go to a temporary folder of this
    // run's own: another run at once (another build's suite) neither takes
    // nor removes them.
    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    QApplication app(argc, argv);
    TestProfileView t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "test_profile_view.moc"
