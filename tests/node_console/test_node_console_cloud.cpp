// The node console against the fake cloud on loopback: launch "Node 5", wait
// until ready, see it in the node chooser, run a worker and open a worksheet
// on it, open its workflow, registry and notebook pages through its agent's
// connection, read its logs, stop, start, reboot, replicate, terminate; a node
// that never gets ready is reported as a failure, and an expired session
// token asks for a new MFA code once (Reload, Terminate).
#include "EnvVar.h"
#include "TabFixture.h"
#include "FakeAws.h"
#include "TunnelSignIn.h"

#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/bucket_source/ListBucketsThread.h"
#include "lumivorex/browser_view/ExtSvcTab.h"
#include "lumivorex/node_common/CloudLaunchDialog.h"
#include "lumivorex/node_common/CloudNodeSelect.h"
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/tab_deck/TabManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/tree_items/LVXCloudNodeTreeModel.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/SecurityTokenManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QUrlQuery>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

using namespace lumivorexcore;

namespace {

const QString kKey = QStringLiteral("AKIAADMIN0000000");
const QString kSecret = QStringLiteral("admin+secret/0123456789abcdefghij");
const QString kMfa = QStringLiteral("arn:aws:iam::123456789012:mfa/admin");
const QString kMfaCode = QStringLiteral("135790");

QJsonObject fake_state()
{
    auto image = [](const char* id, const char* date, bool gpu) {
        return QJsonObject{{"image_id", id},
                           {"name", id},
                           {"creation_date", date},
                           {"tags", QJsonObject{{"lvx:template", "public"},
                                                {"lvx:friendly_name", QStringLiteral("Version %1").arg(id)},
                                                {"lvx:is_gpu", gpu ? "true" : "false"},
                                                {"lvx:min_app_version", "1.0.0"},
                                                {"lvx:rec_app_version", "1.0.0"}}}};
    };
    return QJsonObject{{"account_id", "123456789012"},
                       {"users", QJsonArray{QJsonObject{{"name", "admin"},
                                                        {"access_key", kKey},
                                                        {"secret_key", kSecret},
                                                        {"admin", true},
                                                        {"mfa_serial", kMfa},
                                                        {"mfa_code", kMfaCode}}}},
                       {"images", QJsonArray{image("ami-cpu", "2026-06-01T00:00:00.000Z", false),
                                             image("ami-gpu", "2026-03-01T00:00:00.000Z", true)}},
                       {"s3_buckets", QJsonArray{"lvx-data"}}};
}

// The body of a GET on its own loopback connection (the event loop runs
// meanwhile); empty unless the answer's status is 200.
QByteArray page_body(const QUrl& url, const QByteArray& extra_headers = {})
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    if (!QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    s.write("GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
            extra_headers + "\r\n");
    QByteArray all;
    QTest::qWaitFor([&] { return (all += s.readAll(), s.state() == QAbstractSocket::UnconnectedState); }, 60000);
    all += s.readAll();
    return all.startsWith("HTTP/1.1 200 ") ? all.mid(all.indexOf("\r\n\r\n") + 4) : QByteArray();
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `act` on the next modal dialog once it shows (polled, so that no wait
// of the test runs under the dialog's own loop).
void on_next_dialog(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, act]() {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

} // namespace

class TestNodeConsoleCloud : public QObject {
    Q_OBJECT

    QTemporaryDir user_home;
    std::unique_ptr<FakeAws> fake;
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<CloudTab> tab;
    std::unique_ptr<NoticeSeam> seam;

    std::shared_ptr<CloudManager> cloud() const { return bench->state->cloud_manager; }
    bool box_shown(const QString& text) const
    {
        for (const NoticeRecord& r : seam->boxes)
            if (r.text.contains(text))
                return true;
        return false;
    }
    CloudNodePtr node_named(const QString& name) const
    {
        for (const CloudNodePtr& n : cloud()->node_list())
            if (n->name == name)
                return n;
        return nullptr;
    }
    // The console's State and Ready cells of the node's row.
    QString cell_of(const CloudNodePtr& node, int column) const
    {
        QAbstractItemModel* model = tab->nodes_tree_view->model();
        for (int row = 0; model && row < model->rowCount(); ++row)
            if (model->index(row, LVXCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() ==
                node->instance_id)
                return model->index(row, column).data().toString();
        return QStringLiteral("<no row>");
    }
    QString state_shown(const CloudNodePtr& node) const
    {
        return cell_of(node, LVXCloudNodeTreeModel::COLUMN_INDEX_STATE);
    }
    QString ready_shown(const CloudNodePtr& node) const
    {
        return node ? cell_of(node, LVXCloudNodeTreeModel::COLUMN_INDEX_READY) : QString();
    }
    void select(const CloudNodePtr& node)
    {
        QAbstractItemModel* model = tab->nodes_tree_view->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, LVXCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() ==
                node->instance_id)
                tab->nodes_tree_view->setCurrentIndex(model->index(row, 0));
        QCOMPARE(tab->_get_selected_node(), node);
    }
    // Launches a node named `name` through the dialog.
    void launch(const QString& expected_name)
    {
        QString proposed;
        on_next_dialog([&proposed](QWidget* w) {
            auto* dialog = qobject_cast<CloudLaunchDialog*>(w);
            QVERIFY(dialog);
            proposed = dialog->entered_name();
            dialog->button_box->button(QDialogButtonBox::Ok)->click();
        });
        tab->on_launch();
        QCOMPARE(proposed, expected_name);
        QVERIFY(box_shown("Launching " + expected_name + "!\n\nPlease hang tight.. It should be ready in around "
                                                          "30-45 seconds."));
    }

    // Signs the admin in with MFA outside the console (the session token is
    // kept) and makes that the default configuration; none when refused.
    std::optional<SecurityToken> sign_in_admin()
    {
        AWSCloudAuth keys;
        keys.aws_access_key_id = kKey;
        keys.aws_secret_access_key = kSecret;
        const SecurityTokenResult token = SecurityTokenManager().get_security_token(keys, kMfa, kMfaCode);
        if (!token.op_result.success) {
            qWarning("%s", qPrintable(token.op_result.msg));
            return std::nullopt;
        }
        CloudConfManager::save_security_token(kMfa, *token.security_token);
        set_default_conf(kMfa);
        return token.security_token;
    }

private slots:
    // The default cloud configuration of the console: the admin's keys,
    // signed in with MFA when `mfa_device` is given.
    static void set_default_conf(const QString& mfa_device = {})
    {
        CloudConf::Args args;
        args.cloud_region_name = QStringLiteral("us-east-1");
        args.account_id = QStringLiteral("123456789012");
        args.user_name = QStringLiteral("admin");
        args.access_key = kKey;
        args.secret_key = kSecret;
        args.mfa_device = mfa_device;
        core_conf_glbl().set_cloud_config_list({});
        core_conf_glbl().add_cloud_config_as_default(CloudConf(args).to_conf_dict());
    }

    void initTestCase()
    {
        qputenv("LUMIVOREX_HOME", QFile::encodeName(user_home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
        fake = std::make_unique<FakeAws>(fake_state());
        QVERIFY2(fake->started(), qPrintable(fake->error()));
        set_default_conf();
        for (int i = 0; i < 4; ++i)
            core_conf_glbl().increment_cloud_latest_node_number();
        bench = std::make_unique<TabBench>();
        seam = std::make_unique<NoticeSeam>();
        tab = Tab::create<CloudTab>(1, QStringLiteral("Cloud Nodes"), bench->state.get(), TabState::READY);
        bench->show_tab_page(*tab, QStringLiteral("Cloud Nodes"));
        tab->open_url = [](const QUrl&) {};
        tab->open_file = [](const QString&) {};
    }

    void cleanupTestCase()
    {
        if (bench)
            QVERIFY(bench->wait_all_jobs(120000));
        QCoreApplication::processEvents();
        close_test_tab(tab);
        seam.reset();
        bench.reset();
        fake.reset();
    }

    void life_cycle()
    {
        QVERIFY(tab->open());
        QCOMPARE(tab->selected_cloud_region_def()->name, QStringLiteral("us-east-1"));
        QTRY_VERIFY_WITH_TIMEOUT(tab->instance_templates_holder.get(*tab->selected_cloud_region_def()), 60000);
        QTRY_VERIFY(tab->_find_action("launch")->toolbar_action->isEnabled());

        launch(QStringLiteral("Node 5"));
        QCOMPARE(core_conf_glbl().cloud_latest_node_number(), 5);
        QTRY_VERIFY_WITH_TIMEOUT(box_shown("Your cloud node is ready: Node 5"), 120000);
        const CloudNodePtr node = node_named("Node 5");
        QVERIFY(node && node->ready());
        QCOMPARE(node->state(), NodeState::RUNNING);

        // The chooser offers it; a worker runs on it.
        CloudNodeSelect chooser(bench->win.get(), cloud(), bench->state.get());
        chooser.refresh_cloud_nodes();
        QVERIFY(chooser.cloud_node_combobox->findText("Node 5") > 1);
        QCOMPARE(bench->state->current_ready_node(), node);
        APIManager api(cloud());
        CreateWorkerResult worker = api.create_worker(node);
        QVERIFY2(worker.op_result.success, qPrintable(worker.op_result.msgs()));

        // S3 through the node: its worker lists the cloud's buckets.
        {
            auto s3 = std::make_shared<S3ConnConf>();
            s3->aws_region = QStringLiteral("us-east-1");
            s3->aws_access_key_id = kKey;
            s3->aws_secret_access_key = kSecret;
            auto api_ptr = std::make_shared<APIManager>(cloud());
            QPointer<ListBucketsThread> listing =
                new ListBucketsThread(bench->win.get(), bench->state.get(), api_ptr, worker.webs_client, s3);
            listing->start();
            QVERIFY(listing->wait(60000));
            QVERIFY2(listing->op_result.success, qPrintable(listing->op_result.msgs()));
            QVERIFY(listing->list_buckets_response && listing->list_buckets_response->buckets);
            QCOMPARE(*listing->list_buckets_response->buckets, QStringList{"lvx-data"});
            // A refusal of the node is the thread's error, not a silent nothing.
            s3->aws_secret_access_key = QStringLiteral("wrong");
            QPointer<ListBucketsThread> refused =
                new ListBucketsThread(bench->win.get(), bench->state.get(), api_ptr, worker.webs_client, s3);
            refused->start();
            QVERIFY(refused->wait(60000));
            QVERIFY(refused->op_result.error);
            QVERIFY(!refused->op_result.msg.isEmpty());
        }
        QVERIFY(api.kill_worker(node, worker.worker_id).success);

        // A worksheet on the node: the node reads the file on a worker of
        // its own and the frame comes back.
        {
            QFile data(fake->machine_dir(node->instance_id) + QStringLiteral("/home/data.csv"));
            QVERIFY(data.open(QIODevice::WriteOnly));
            data.write("A,B\n3,x\n1,y\n2,z\n");
            data.close();
            auto ws_tab = Tab::create<WSTab>(4, QStringLiteral("on Node 5"), bench->state.get(),
                                             std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv")), node);
            ws_tab->open();
            QTRY_VERIFY_WITH_TIMEOUT(ws_tab->state == TabState::READY && !ws_tab->load_thread, 60000);
            QVERIFY2(!box_shown("Could not"), qPrintable(seam->boxes.isEmpty() ? QString() : seam->boxes.last().text));
            const WorksheetPtr ws = ws_tab->wsm->ws();
            QCOMPARE(ws->df()->columns(), (QStringList{"A", "B"}));
            QCOMPARE(ws->df()->row_count(), int64_t(3));
            QCOMPARE(ws->df()->cell_text(2, 1), QStringLiteral("z"));
            QCOMPARE(node->worker_id_list().size(), 1);
            ws_tab->delete_();
            QPointer<CleanUpThread> clean_up = ws_tab->clean_up_thread;
            ws_tab.reset();
            QTRY_VERIFY_WITH_TIMEOUT((!clean_up || clean_up->isFinished()) && node->worker_id_list().isEmpty(), 60000);
        }

        // The node's service pages from the console: each tab gets its page
        // from the node's loopback through the node agent's connection. The
        // system browser (an xdg-open stub) is handed a page leading to the
        // tab's address.
        {
            const QString home = fake->machine_dir(node->instance_id) + QStringLiteral("/home");
            QDir().mkpath(home + QStringLiteral("/generated_code/console_flow"));
            QFile dag(home + QStringLiteral("/generated_code/console_flow/console_flow_dag.py"));
            QVERIFY(dag.open(QIODevice::WriteOnly));
            dag.write("with DAG(dag_id='console_flow', schedule=None) as dag:\n"
                      "    t_a = PythonOperator(task_id='load', python_callable=print)\n");
            dag.close();
            QTemporaryDir stub_dir;
            const QString opened = stub_dir.filePath(QStringLiteral("opened.txt"));
            QFile stub(stub_dir.filePath(QStringLiteral("xdg-open")));
            QVERIFY(stub.open(QIODevice::WriteOnly));
            stub.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toUtf8());
            stub.close();
            QVERIFY(stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            EnvVar engine("LUMIVOREX_NO_WEB_ENGINE", "1");
            EnvVar path("PATH", QFile::encodeName(stub_dir.path()) + ':' + qgetenv("PATH"));
            TabManager deck(bench->state.get());
            struct Page {
                void (CloudTab::*open)();
                QByteArray expected;
            };
            QList<Page> pages{{&CloudTab::_on_airflow, "console_flow"}, {&CloudTab::_on_mlflow, "Model registry"}};
            if (!node_services::notebook_program().isEmpty())
                pages.append({&CloudTab::_on_notebook, "data.csv"});
            else
                qInfo("jupyter-notebook is not installed: the notebook page is not tried");
            for (int i = 0; i < pages.size(); ++i) {
                const Page& page = pages[i];
                const int boxes = seam->boxes.size();
                select(node);
                (tab.get()->*page.open)();
                auto error_shown = [&]() -> QString {
                    for (int b = boxes; b < seam->boxes.size(); ++b)
                        if (seam->boxes[b].kind == NoticeKind::Error)
                            return seam->boxes[b].text;
                    return {};
                };
                QStringList urls;
                QTRY_VERIFY_WITH_TIMEOUT((urls = QString::fromUtf8(read_all(opened)).split('\n', Qt::SkipEmptyParts),
                                          urls.size() > i || !error_shown().isEmpty()),
                                         120000);
                QVERIFY2(error_shown().isEmpty(), qPrintable(error_shown()));
                // The browser is given a page leading to the tunnel's
                // one-time address, which signs it in and leads to the page.
                const QString address = tunnel_test::address_from_handoff(urls[i]);
                const QUrl entry(address);
                QCOMPARE(entry.host(), QStringLiteral("127.0.0.1"));
                const QByteArray cookie = tunnel_test::cookie_from_entry(address);
                QVERIFY2(!cookie.isEmpty(), qPrintable(address));
                QUrl url(entry.adjusted(QUrl::RemoveQuery | QUrl::RemovePath));
                url.setPath(QUrlQuery(entry).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded));
                if (page.open == &CloudTab::_on_notebook)
                    url.setPath(QStringLiteral("/api/contents")); // the tunnel signs the request in
                QVERIFY(page_body(url).isEmpty()); // not without the secret
                const QByteArray body = page_body(url, cookie);
                QVERIFY2(body.contains(page.expected), qPrintable(address + ": " + QString::fromUtf8(body.left(200))));
            }
            deck.close_all_tabs();
            bench->state->tcp_tunnel_manager->disconnect_all_tcp_tunnels();
        }

        // Logs: the node's audit log and its agent's log, in the log dialog.
        select(node);
        QString shown_log;
        on_next_dialog([&shown_log](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Cloud node Log"));
            shown_log = dialog->findChild<QTextEdit*>(QStringLiteral("activityLogsTextEdit"))->toPlainText();
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        tab->_on_node_log();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->node_logs_thread, 60000);
        QVERIFY2(shown_log.startsWith(QStringLiteral("Audit Log:\n")), qPrintable(shown_log.left(200)));
        QVERIFY(shown_log.contains(QStringLiteral("Agent started")));
        QVERIFY(shown_log.contains(QStringLiteral("\nCore Log:\n")));

        // Stop, start, reboot.
        select(node);
        tab->_on_stop();
        QVERIFY(!node->ready());
        // The cloud reports "stopping" first; the console follows the node
        // until it is stopped, with no reload.
        QTRY_VERIFY_WITH_TIMEOUT(node->state() == NodeState::STOPPED && state_shown(node) == QStringLiteral("Stopped"),
                                 90000);
        const int ready_boxes = seam->boxes.size();
        select(node_named("Node 5"));
        tab->_on_start();
        QTRY_VERIFY_WITH_TIMEOUT(seam->boxes.size() > ready_boxes && box_shown("Your cloud node is ready: Node 5") &&
                                     node_named("Node 5")->ready(),
                                 120000);
        const int before_reboot = seam->boxes.size();
        select(node_named("Node 5"));
        tab->_on_reboot();
        QVERIFY(!node_named("Node 5")->ready());
        QTRY_VERIFY_WITH_TIMEOUT(seam->boxes.size() > before_reboot && node_named("Node 5")->ready(), 120000);
        QVERIFY(bench->wait_all_jobs(60000));

        // A restart of the workbench: the node list starts without the node,
        // a refresh finds it running, checks it and makes it usable; the
        // chooser offers it. No box is shown for a node nobody launched.
        {
            const QString id = node_named("Node 5")->instance_id;
            cloud()->set_node_list({});
            const int boxes_before = seam->boxes.size();
            tab->_on_reload();
            QTRY_VERIFY_WITH_TIMEOUT(cloud()->find_node_by_instance_id(id) && cloud()->find_node_by_instance_id(id)->ready(),
                                     60000);
            QTRY_COMPARE_WITH_TIMEOUT(ready_shown(cloud()->find_node_by_instance_id(id)), QStringLiteral("Ready!"), 10000);
            CloudNodeSelect after_restart(bench->win.get(), cloud(), bench->state.get());
            after_restart.refresh_cloud_nodes();
            QVERIFY(after_restart.cloud_node_combobox->findText("Node 5") > 1);
            QVERIFY(bench->wait_all_jobs(60000));
            QCOMPARE(seam->boxes.size(), boxes_before);
        }

        // Replicate onto a second node.
        launch(QStringLiteral("Node 6"));
        QTRY_VERIFY_WITH_TIMEOUT(box_shown("Your cloud node is ready: Node 6"), 120000);
        select(node_named("Node 5"));
        seam->answer_dialog(QStringLiteral("Node 6 (") + node_named("Node 6")->instance_id + ")");
        seam->answer(QMessageBox::Yes);
        const int before_replication = seam->boxes.size();
        tab->_on_replicate();
        QTRY_VERIFY_WITH_TIMEOUT(seam->boxes.size() == before_replication + 2, 120000);

        // Terminate both.
        for (const QString& name : {QStringLiteral("Node 5"), QStringLiteral("Node 6")}) {
            select(node_named(name));
            seam->answer(QMessageBox::Yes);
            const QString id = node_named(name)->instance_id;
            tab->_on_terminate();
            // Followed until terminated, with no reload: the refresh at the
            // end leaves it out of the list.
            QTRY_VERIFY_WITH_TIMEOUT(!cloud()->find_node_by_instance_id(id), 60000);
        }
        QVERIFY(bench->wait_all_jobs(60000));
    }

    // With an MFA sign-in the console works on the session token; once the
    // cloud has expired it, the refresh is refused and, no new code entered,
    // says so.
    void expired_token_is_refused()
    {
        const std::optional<SecurityToken> token = sign_in_admin();
        QVERIFY(token);
        QCOMPARE(cloud()->cloud_conf_manager->get_default_cloud_conf()->cloud_auth().aws_session_token,
                 token->session_token);

        const int before = seam->boxes.size();
        tab->_on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->refresh_nodes_thread || tab->refresh_nodes_thread->isFinished(), 60000);
        QCoreApplication::processEvents();
        QCOMPARE(seam->boxes.size(), before);

        fake->control(QStringLiteral("expire-tokens"));
        tab->_on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(seam->boxes.size() > before, 60000);
        const NoticeRecord& refused = seam->boxes.last();
        QVERIFY2(refused.text.contains(QStringLiteral("Could not refresh cloud nodes")), qPrintable(refused.text));
        QVERIFY2((refused.text + refused.detailed_text).contains(QStringLiteral("ExpiredToken")),
                 qPrintable(refused.detailed_text));

        CloudConfManager::clear_security_tokens();
        set_default_conf();
    }

    // Once the cloud has expired the session token, Reload asks for a new MFA
    // code once and the refresh then runs with the new token; a cancelled
    // code says plainly what was not done, without a stack trace.
    void expired_token_asks_for_a_new_code()
    {
        const std::optional<SecurityToken> first = sign_in_admin();
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->refresh_nodes_thread || tab->refresh_nodes_thread->isFinished(), 60000);
        QCoreApplication::processEvents();

        // A new code: asked once, then the refresh succeeds on the new token.
        fake->control(QStringLiteral("expire-tokens"));
        const int boxes = seam->boxes.size(), dialogs = seam->dialogs.size();
        seam->answer_dialog(kMfaCode);
        tab->_on_reload();
        const QPointer<RefreshNodesThread> refused = tab->refresh_nodes_thread;
        QVERIFY(refused);
        QTRY_VERIFY_WITH_TIMEOUT(tab->refresh_nodes_thread && tab->refresh_nodes_thread != refused &&
                                     tab->refresh_nodes_thread->isFinished(),
                                 60000);
        QCoreApplication::processEvents();
        QCOMPARE(refused->op_result.error_code, OPResultErrorCode::EXPIRED_TOKEN);
        QVERIFY2(tab->refresh_nodes_thread->op_result.success, qPrintable(tab->refresh_nodes_thread->op_result.msgs()));
        QCOMPARE(seam->dialogs.size(), dialogs + 1);
        QCOMPARE(seam->dialogs.last().label,
                 QStringLiteral("Your cloud session has expired. Enter an MFA code to sign in again.\nMFA Code:"));
        QCOMPARE(seam->dialogs.last().echo_mode, QLineEdit::Normal);
        QCOMPARE(seam->boxes.size(), boxes);
        const auto renewed = CloudConfManager::get_security_token(kMfa);
        QVERIFY(renewed && renewed->session_token != first->session_token);
        QCOMPARE(cloud()->cloud_conf_manager->get_default_cloud_conf()->cloud_auth().aws_session_token,
                 renewed->session_token);

        // No code: one plain message, and no second prompt.
        fake->control(QStringLiteral("expire-tokens"));
        tab->_on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(seam->boxes.size() > boxes, 60000);
        QCOMPARE(seam->dialogs.size(), dialogs + 2);
        const NoticeRecord& box = seam->boxes.last();
        QCOMPARE(box.kind, NoticeKind::Error);
        QVERIFY2(box.text.contains(QStringLiteral("Could not refresh cloud nodes")) &&
                     box.text.contains(QStringLiteral("Your cloud session has expired and no new MFA code was "
                                                      "entered.")),
                 qPrintable(box.text));
        QVERIFY2(!box.text.contains(QStringLiteral("system error")), qPrintable(box.text));
        QVERIFY2(box.detailed_text.contains(QStringLiteral("ExpiredToken")), qPrintable(box.detailed_text));
        QVERIFY2(!box.detailed_text.contains(QStringLiteral("Traceback")), qPrintable(box.detailed_text));
        QTest::qWait(200);
        QCOMPARE(seam->boxes.size(), boxes + 1);

        CloudConfManager::clear_security_tokens();
        set_default_conf();
    }

    // A node that never gets ready is an error, not a success.
    void never_ready_is_a_failure()
    {
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "3");
        fake->control(QStringLiteral("never-ready"));
        const int boxes = seam->boxes.size();
        launch(QStringLiteral("Node 7"));
        QTRY_VERIFY_WITH_TIMEOUT(box_shown("Cloud node did not get ready, please try again: Node 7"), 120000);
        bool error_box = false;
        for (int i = boxes; i < seam->boxes.size(); ++i)
            if (seam->boxes[i].text.contains("Cloud node did not get ready"))
                error_box = seam->boxes[i].kind == NoticeKind::Error;
        QVERIFY(error_box);
        QVERIFY(!box_shown("Your cloud node is ready: Node 7"));
        QVERIFY(bench->wait_all_jobs(60000));
    }

    // Terminate on an expired session token: one new code, and the node is
    // then terminated.
    void expired_token_during_terminate_asks_for_a_new_code()
    {
        const CloudNodePtr node = node_named(QStringLiteral("Node 7"));
        QVERIFY(node);
        const std::optional<SecurityToken> token = sign_in_admin();
        QVERIFY(token);
        fake->control(QStringLiteral("expire-tokens"));

        const int boxes = seam->boxes.size(), dialogs = seam->dialogs.size();
        const QString id = node->instance_id;
        select(node);
        seam->answer(QMessageBox::Yes);
        seam->answer_dialog(kMfaCode);
        tab->_on_terminate();
        QTRY_VERIFY_WITH_TIMEOUT(!cloud()->find_node_by_instance_id(id), 60000);
        QVERIFY(bench->wait_all_jobs(60000));
        QCOMPARE(seam->dialogs.size(), dialogs + 1);
        for (int i = boxes; i < seam->boxes.size(); ++i)
            QVERIFY2(seam->boxes[i].kind != NoticeKind::Error, qPrintable(seam->boxes[i].text));
        const QJsonObject machine = fake->control(QStringLiteral("state")).value("instances").toObject().value(id).toObject();
        QCOMPARE(machine.value("state").toString(), QStringLiteral("terminated"));

        CloudConfManager::clear_security_tokens();
        set_default_conf();
    }

    // The launch notice is still open (the user has not read it yet) when
    // the node gets ready: the ready notice takes its place rather than
    // opening over it. Real boxes here, as the user sees them.
    void ready_notice_replaces_the_open_launch_notice()
    {
        fake->control(QStringLiteral("never-ready"), "off");
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
        if (!tab->selected_cloud_region_def()) // run on its own: the console is not open yet
            QVERIFY(tab->open());
        QTRY_VERIFY_WITH_TIMEOUT(tab->instance_templates_holder.get(*tab->selected_cloud_region_def()), 60000);
        QTRY_VERIFY(tab->_find_action("launch")->toolbar_action->isEnabled());
        auto restore = qScopeGuard([this] { seam = std::make_unique<NoticeSeam>(); });
        seam.reset();
        QStringList launch_texts;
        bool ready_seen = false;
        QStringList shown_with_ready; // other boxes open while the ready notice shows
        QTimer watch;
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QList<QMessageBox*> open;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                    open << box;
            for (QMessageBox* box : open) {
                if (box->windowTitle() != QLatin1String("Cloud node ready"))
                    continue;
                ready_seen = true;
                for (QMessageBox* other : open)
                    if (other != box)
                        shown_with_ready << other->text();
                if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->close();
                return;
            }
            for (QMessageBox* box : open)
                if (!launch_texts.contains(box->text()))
                    launch_texts << box->text();
        });
        on_next_dialog([](QWidget* w) {
            auto* dialog = qobject_cast<CloudLaunchDialog*>(w);
            QVERIFY(dialog);
            dialog->button_box->button(QDialogButtonBox::Ok)->click();
        });
        watch.start();
        // Returns when the launch notice closes: the ready notice closed it.
        QTimer give_up;
        give_up.setSingleShot(true);
        QObject::connect(&give_up, &QTimer::timeout, [] {
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        });
        give_up.start(150000);
        tab->on_launch();
        QTRY_VERIFY_WITH_TIMEOUT(ready_seen, 150000);
        watch.stop();
        QVERIFY(give_up.isActive()); // the launch notice did not need closing
        QCOMPARE(launch_texts.size(), 1);
        QVERIFY(launch_texts[0].startsWith(QStringLiteral("Launching ")));
        QCOMPARE(shown_with_ready, QStringList());
        QVERIFY(bench->wait_all_jobs(60000));
    }
};

QTEST_MAIN(TestNodeConsoleCloud)
#include "test_node_console_cloud.moc"
