// The Explore tab's S3 explorer against the fake S3, through a node agent on
// loopback: the credential choice and its refusals, the bucket listing, the
// prefix tree, previews of a CSV and a parquet key, the quick load and the
// node's worksheet load of a key, new folders, keys that would leave the
// node's copy folder, and the transfer commands on keys.
#include "ExploreFixture.h"
#include "FakeAws.h"

#include "lumivorex/bucket_source/S3Explorer.h"
#include "lumivorex/bucket_source/S3Widget.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/source_preview/PreviewWidget.h"
#include "lumivorex/ui/Ui_S3WidgetBase.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/SecurityTokenManager.h"
#include "lumivorexcore/cloud/aws/S3Client.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

using namespace lumivorexcore;

namespace {

// One key pair serves three places: the fake's user list, client() and the stored cloud
// configuration. Changing it in only one of them would leave that caller with keys the fake has no
// user for.
const QString kKey = QStringLiteral("AKIAS3GUI00000000");
const QString kSecret = QStringLiteral("gui+secret/0123456789abcdefghij");
// A user who signs in with an MFA device.
const QString kMfaKey = QStringLiteral("AKIAS3MFA00000000");
const QString kMfaSecret = QStringLiteral("mfa+secret/0123456789abcdefghij");
// The same text is the fake user's device serial, the name the session token is saved under and
// the device in the MFA test's configuration. The test works only while the three agree.
const QString kMfa = QStringLiteral("arn:aws:iam::123456789012:mfa/mia");
const QString kMfaCode = QStringLiteral("246810");
// Given both to the node and to the MFA test's configuration. That test is about the two being
// equal.
const QString kProfile = QStringLiteral("lvx-node-profile");

// The local node's agent, as a cloud node launched with an instance profile.
class LocalNodeWithProfile : public CloudNode {
public:
    // The node is described as running on loopback. The profile name is the part the MFA test
    // needs, as it is matched by the configuration's instance_profile_name.
    LocalNodeWithProfile()
        : CloudNode(Args{QStringLiteral("Node 1"), QStringLiteral("local"), QString(), QString(),
                         CloudRegionDef(QStringLiteral("local"), QStringLiteral("local"), QStringLiteral("here")),
                         NodeState::RUNNING, QStringLiteral("127.0.0.1"), kProfile, nullptr})
    {
    }
    bool is_local() const override { return true; }
};

// Gives empty bytes both for an empty file and for one that cannot be opened. The caller compares
// with non-empty text, so a download that never arrived fails the comparison.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs initTestCase first and then the other private slots in the order they are declared.
// The tests share one fake S3, one node and the stored cloud configuration, while each opens an
// Explore bench of its own. Objects put into the fake stay there for the tests that follow: "lake"
// is filled at the start and gains a folder later, and "zoo" gets its objects in the last test. A
// test that changes the configuration has to put it back.
class TestSourceBrowserS3 : public QObject {
    Q_OBJECT

    QTemporaryDir _home_dir;
    // The fake keeps its objects here. Members are destroyed in reverse order, so the fake goes
    // before the folder it works in is removed.
    QTemporaryDir _s3_dir;
    std::unique_ptr<FakeAws> fake;
    // Shared by the benches that open_bench() makes. The MFA test uses a node of its own, because
    // it needs one with an instance profile.
    CloudNodePtr node;

    // A fresh client for each call, which talks to S3 without the explorer or the node. Tests use
    // it to put objects in place and to check what a command really left in the bucket.
    aws::S3Client client() const { return aws::S3Client(QStringLiteral("eu-west-1"), {kKey, kSecret, {}}); }

    // An Explore tab on the S3 kind with the node chosen.
    std::unique_ptr<ExploreBench> open_bench()
    {
        // The node is made current before the S3 kind is chosen, so the explorer has a node to
        // work with from the start. That choice may already start a bucket listing, which browse()
        // allows for.
        auto b = std::make_unique<ExploreBench>();
        b->state()->cloud_manager->append_node(node);
        b->state()->set_current_ready_node(node);
        // A null bench means the kind could not be chosen; callers check for it before they touch
        // the explorer.
        if (!b->choose(LVXConn::S3))
            return nullptr;
        return b;
    }
    // The cast gives null when the active explorer is of another kind, so this belongs after a
    // successful choose().
    static S3Explorer* s3(ExploreBench& b) { return dynamic_cast<S3Explorer*>(b.tab()->active_conn_explorer()); }
    // Returns the entries in box order, so one comparison covers the texts, their order and their
    // number.
    static QStringList combo_texts(QComboBox* combo)
    {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }
    // Lists the buckets as the load entry does and browses `bucket`.
    bool browse(ExploreBench& b, const QString& bucket)
    {
        QComboBox* combo = s3(b)->widget->ui->bucket_combo;
        // A new box stands at index -1, so going to 0 is a real change. QComboBox reports no index
        // change when it is set to the index it already has.
        combo->setCurrentIndex(0); // "Load Buckets"
        // A listing that the node choice started may end after this one and
        // refill the box (emptying the tree): let every listing end first.
        if (!QTest::qWaitFor([&] { return combo->count() > 1; }, 30000) || !b.bench->wait_all_jobs())
            return false;
        // The lookup has to follow the refill: findText() gives -1 for a name that is not in the
        // box, and that would clear the choice. After a listing "lake" is at 1 and "zoo" at 2.
        combo->setCurrentIndex(combo->findText(bucket));
        QTest::mouseClick(s3(b)->widget->ui->browse_bucket_button, Qt::LeftButton);
        // The model is tested twice, once to wait for the tree to appear and again after the jobs
        // have ended, since a listing that finishes in between could have emptied it.
        return QTest::qWaitFor([&] { return b.model() != nullptr; }, 30000) && b.bench->wait_all_jobs() &&
               b.model() != nullptr;
    }
    // Opens a prefix and waits until its children are there. The row is looked up again on each
    // poll, because a model index must not be kept while the model changes, and a row that is
    // missing for a moment counts as not loaded yet.
    bool expand(ExploreBench& b, const QString& key)
    {
        b.tree()->expand(b.row_of(key));
        return QTest::qWaitFor(
            [&] {
                const auto e = LVXDirectoryTreeModel::element_at(b.row_of(key));
                return e && e->children_loaded;
            },
            30000);
    }

private slots:
    // Prepares the state shared by all tests. When a check fails in here, Qt Test runs none of the
    // test functions.
    void initTestCase()
    {
        QVERIFY(_home_dir.isValid());
        // Links in the temporary path are resolved. The later check for an escaped file builds its
        // path in the same way, so both name the same folder.
        const QString home = QFileInfo(_home_dir.path()).canonicalFilePath();
        // Both variables are set before the node object is made, since a process inherits the
        // environment as it stands when it is started.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        // The buckets go in as "zoo", "lake", while the bucket box is expected to show "lake",
        // "zoo", so the tests cover the sorting too. Only the second user has a device and a code.
        fake = std::make_unique<FakeAws>(QJsonObject{
            {"users", QJsonArray{QJsonObject{{"name", "gui"}, {"access_key", kKey}, {"secret_key", kSecret}},
                                 QJsonObject{{"name", "mia"},
                                             {"access_key", kMfaKey},
                                             {"secret_key", kMfaSecret},
                                             {"mfa_serial", kMfa},
                                             {"mfa_code", kMfaCode}}}},
            {"s3_dir", _s3_dir.path()},
            {"s3_buckets", QJsonArray{"zoo", "lake"}}});
        QVERIFY2(fake->started(), qPrintable(fake->error()));

        QByteArray csv("k,v\n");
        // Makes 25 rows, from 0,0 to 24,48. The count differs from the 30 rows of the parquet
        // file, so a row count alone tells which of the two was read.
        for (int i = 0; i < 25; ++i)
            csv += QByteArray::number(i) + "," + QByteArray::number(i * 2) + "\n";
        client().put_object(QStringLiteral("lake"), QStringLiteral("sales/q1.csv"), csv);
        QTemporaryDir tmp;
        const QString parquet = tmp.filePath(QStringLiteral("q2.parquet"));
        // range(30) stops at 29, so the last of the 30 rows is 29, 87. The file is uploaded within
        // this function because its temporary folder is removed when the function ends.
        QVERIFY(FileWriter::write_parquet(DataFrame::from_query(QStringLiteral(
                                              "select i as n, i * 3 as m from range(30) t(i)")),
                                          parquet)
                    .success);
        client().put_file(QStringLiteral("lake"), QStringLiteral("sales/q2.parquet"), parquet);
        client().put_object(QStringLiteral("lake"), QStringLiteral("readme.txt"), "hello");
        // A key that a path would read as a climb, put straight into the fake's folder.
        QFile escape(_s3_dir.filePath(QStringLiteral("lake/..%2Fescape.csv")));
        // The slash is written as %2F, so on disk this is one plain file name inside the bucket's
        // folder, while the key a test asks for is "../escape.csv". Opening a QFile creates no
        // folders, so the folder for "lake" must exist by now.
        QVERIFY(escape.open(QIODevice::WriteOnly));
        escape.write("a\n1\n");
        escape.close();

        node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        core_conf_glbl().set_cloud_config_list({CloudConf(CloudConf::Args{
            QStringLiteral("aws"), QStringLiteral("eu-west-1"), QStringLiteral("123456789012"), QStringLiteral("gui"),
            kKey, kSecret, QString(), QString(), QString()})
                                                    .to_conf_dict()});
        // Index 0 is the only configuration in the list. It is the one the credential box is
        // expected to show as "gui - 123456789012 - Default".
        core_conf_glbl().set_cloud__default_config_index(0);
    }

    // Takes one explorer from the stored configuration to typed keys and calls get_conn_conf()
    // after each change. The pair it returns holds the configuration first and an error text
    // second, where an empty text means success. The refusals come in turn: the key id, then the
    // secret key, then the kind of file.
    void builds_its_sections_and_chooses_credentials()
    {
        auto b = open_bench();
        QVERIFY(b);
        S3Explorer* e = s3(*b);
        QVERIFY(e && e->widget);
        Ui_S3WidgetBase* ui = e->widget->ui.get();
        QCOMPARE(combo_texts(ui->cloud_config_combo),
                 (QStringList{"gui - 123456789012 - Default", "I will enter my credentials"}));
        QVERIFY(e->selected_cloud_config());
        // isVisibleTo() tells whether the field would show if the section were shown, so the check
        // holds even when the section itself is not on screen.
        QVERIFY(!ui->aws_access_key_edit->isVisibleTo(e->widget_box));
        QCOMPARE(ui->aws_secret_key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(combo_texts(ui->bucket_combo), QStringList{"Load Buckets"});
        // The entry is offered but not chosen, which leaves picking it as a change that can start
        // the listing.
        QCOMPARE(ui->bucket_combo->currentIndex(), -1);
        QCOMPARE(b->tab()->primary_v_layout->itemAt(0)->widget(), static_cast<QWidget*>(e->widget_box));
        QCOMPARE(b->tab()->primary_v_layout->itemAt(1)->widget(), static_cast<QWidget*>(e->navigate_widget_box));

        // The stored configuration's keys and region travel; no keys are selected yet.
        auto [conf, error] = e->get_conn_conf();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        auto s3conf = std::dynamic_pointer_cast<S3ConnConf>(conf);
        QCOMPARE(s3conf->aws_access_key_id, kKey);
        QCOMPARE(s3conf->aws_region, QStringLiteral("eu-west-1"));
        QVERIFY(s3conf->s3_keys.isEmpty());

        // Typed keys: the fields show, and an empty one is refused.
        ui->cloud_config_combo->setCurrentIndex(1);
        // The handler is called directly, so the check does not depend on which signal of the
        // combo box leads to it.
        e->_cloud_config_combo_changed();
        QVERIFY(ui->aws_access_key_edit->isVisibleTo(e->widget_box));
        QCOMPARE(e->get_conn_conf().second, QStringLiteral("Please select or enter AWS access key id"));
        // Two spaces count as a value: the refusal moves on to the secret key, and the spaces come
        // back untrimmed in the configuration below. Only an empty field is refused.
        ui->aws_access_key_edit->setText(QStringLiteral("  "));
        QCOMPARE(e->get_conn_conf().second, QStringLiteral("Please select or enter AWS secret access key"));
        ui->aws_secret_key_edit->setText(QStringLiteral("x"));
        QCOMPARE(std::static_pointer_cast<S3ConnConf>(e->get_conn_conf().first)->aws_access_key_id,
                 QStringLiteral("  "));
        // A selection of another kind of file is refused.
        e->widget->s3_keys = QStringList{QStringLiteral("a.CSV")};
        QCOMPARE(e->get_conn_conf().second,
                 QStringLiteral("Please select ['.csv', '.parquet'] files or a directory only"));
    }

    // On a node launched with the configuration's instance profile, a user
    // who signs in with MFA has the session's keys and token sent with the
    // node's S3 calls, and the node lists the buckets with them; a user
    // without MFA leaves the node to its own role and sends no keys.
    void mfa_session_reaches_a_node_with_the_instance_profile_data()
    {
        // Qt Test runs the test below once for each row, and QFETCH reads this column there.
        QTest::addColumn<bool>("mfa");
        QTest::newRow("MFA session") << true;
        QTest::newRow("long-term keys") << false;
    }
    void mfa_session_reaches_a_node_with_the_instance_profile()
    {
        QFETCH(bool, mfa);
        AWSCloudAuth keys;
        keys.aws_access_key_id = kMfaKey;
        keys.aws_secret_access_key = kMfaSecret;
        const SecurityTokenResult token = SecurityTokenManager().get_security_token(keys, kMfa, kMfaCode);
        QVERIFY2(token.op_result.success, qPrintable(token.op_result.msg));
        // The token is fetched and saved in both rows. In the second row it is there but must stay
        // unused, because the configuration names no device; that is the only difference between
        // the rows.
        CloudConfManager::save_security_token(kMfa, *token.security_token);
        CloudConf::Args args;
        args.cloud_region_name = QStringLiteral("eu-west-1");
        args.account_id = QStringLiteral("123456789012");
        args.user_name = QStringLiteral("mia");
        args.access_key = kMfaKey;
        args.secret_key = kMfaSecret;
        args.mfa_device = mfa ? kMfa : QString();
        args.instance_profile_name = kProfile;
        // Kept so that the tests after this one get the first user's configuration back.
        const QList<QVariantMap> kept = core_conf_glbl().cloud_config_list();
        core_conf_glbl().set_cloud_config_list({CloudConf(args).to_conf_dict()});

        auto b = std::make_unique<ExploreBench>();
        // The bench is set up by hand instead of through open_bench(), which would bring in the
        // shared node. The steps and their order are the same.
        auto profiled = std::make_shared<LocalNodeWithProfile>();
        profiled->set_ready(true);
        b->state()->cloud_manager->append_node(profiled);
        b->state()->set_current_ready_node(profiled);
        QVERIFY(b->choose(LVXConn::S3));
        S3Explorer* e = s3(*b);
        QVERIFY(e && e->selected_cloud_config());
        const auto conf = std::dynamic_pointer_cast<S3ConnConf>(e->get_conn_conf().first);
        QVERIFY(conf);
        // With MFA the key id must be the session's and not the long-term one in the
        // configuration. Without MFA both fields must be empty, although the configuration does
        // hold keys.
        QCOMPARE(conf->aws_access_key_id, mfa ? token.security_token->access_key_id : QString());
        QCOMPARE(conf->aws_session_token, mfa ? token.security_token->session_token : QString());
        // Only the MFA row goes on to list the buckets, which shows that the session's keys and
        // token work. The other row ends with the check that no keys are sent.
        if (mfa) {
            QComboBox* combo = e->widget->ui->bucket_combo;
            combo->setCurrentIndex(0); // "Load Buckets"
            QVERIFY2(QTest::qWaitFor([&] { return combo->count() > 1; }, 30000),
                     qPrintable(b->box_texts().join(QStringLiteral(" | "))));
            QCOMPARE(combo_texts(combo), (QStringList{"Please select or type", "lake", "zoo"}));
        }
        QVERIFY(b->bench->wait_all_jobs());
        // The jobs have ended and the bench is gone before the tokens and the configuration
        // change, so no explorer is left that could read them halfway.
        b.reset();
        CloudConfManager::clear_security_tokens();
        core_conf_glbl().set_cloud_config_list(kept);
        core_conf_glbl().set_cloud__default_config_index(0);
    }

    // Follows a key all the way: bucket, prefix, preview, double-click, and the load on the node.
    // The configuration answered by the double-click becomes the pattern for the node loads, so
    // the last part depends on the steps before it.
    void lists_buckets_and_prefixes_previews_and_loads()
    {
        auto b = open_bench();
        QVERIFY(b);
        S3Explorer* e = s3(*b);
        QComboBox* combo = e->widget->ui->bucket_combo;
        QVERIFY(browse(*b, QStringLiteral("lake")));
        QCOMPARE(combo_texts(combo), (QStringList{"Please select or type", "lake", "zoo"}));
        QVERIFY(b->row_of(QStringLiteral("sales/")).isValid());
        QVERIFY(b->row_of(QStringLiteral("readme.txt")).isValid());
        // Browsing fetches one level only. The prefix knows that it still has to load, and its two
        // files get rows only after the expand below.
        QVERIFY(LVXDirectoryTreeModel::element_at(b->row_of(QStringLiteral("sales/")))->needs_load());
        QVERIFY2(expand(*b, QStringLiteral("sales/")), qPrintable(b->box_texts().join(QStringLiteral(" | "))));
        QVERIFY(b->row_of(QStringLiteral("sales/q1.csv")).isValid());
        QVERIFY(b->row_of(QStringLiteral("sales/q2.parquet")).isValid());

        PreviewManager* preview = b->tab()->preview_manager.get();
        struct Case {
            QString key;
            int64_t rows;
        };
        for (const Case& c : {Case{QStringLiteral("sales/q1.csv"), 25}, Case{QStringLiteral("sales/q2.parquet"), 30}}) {
            QVERIFY(b->click(c.key));
            QCOMPARE(e->widget->s3_keys, QStringList{c.key});
            // The preview comes later, so the widget and its frame may still be null. On the
            // second pass the frame may also be the old one with 25 rows, which is why the wait is
            // for the count and not just for a frame.
            QVERIFY2(QTest::qWaitFor([&] { return preview->widget && preview->widget->df &&
                                                  preview->widget->df->row_count() == c.rows; },
                                     30000),
                     qPrintable(c.key + QStringLiteral(" ") + b->box_texts().join(QStringLiteral(" | "))));
        }
        // A plain file selects nothing and previews nothing.
        QVERIFY(b->click(QStringLiteral("readme.txt")));
        // The list still held the parquet key from the click before, so a click on a plain file
        // has to clear it.
        QVERIFY(e->widget->s3_keys.isEmpty());

        // Double-click on a data file: the Explore tab answers with the key.
        QVERIFY(b->click(QStringLiteral("sales/q1.csv"), true));
        QVERIFY(QTest::qWaitFor([&] { return !b->answers.empty(); }, 10000));
        auto loaded = std::dynamic_pointer_cast<S3ConnConf>(b->answers.back().second->conn_conf);
        QVERIFY(loaded);
        QCOMPARE(loaded->s3_bucket, QStringLiteral("lake"));
        QCOMPARE(loaded->s3_keys, QStringList{"sales/q1.csv"});

        // The node loads the key as its worksheet.
        APIManager api(b->state()->cloud_manager);
        const WebSocketClientPtr worker = e->get_explore_webs_client(false);
        QVERIFY(worker);
        // One worker takes both loads. The second count, 25 after 30, shows that a load replaces
        // the worksheet that was there.
        for (const Case& c : {Case{QStringLiteral("sales/q2.parquet"), 30}, Case{QStringLiteral("sales/q1.csv"), 25}}) {
            // Each load changes a clone, so the answered configuration keeps its own key and can
            // serve again. The bucket and the credentials come along with the clone.
            auto conf = std::static_pointer_cast<S3ConnConf>(loaded->clone());
            conf->s3_keys = QStringList{c.key};
            // The count is compared with the whole file, so the load must not take only a sample.
            conf->sampling_method = QStringLiteral("ALL");
            const OPResult op = NodeWorksheet::load_on_node(api, worker, conf, nullptr);
            QVERIFY2(op.success, qPrintable(op.msg));
            QCOMPARE(api.get_df(GetDFRequest(), worker).df->row_count(), c.rows);
        }
        // A key that climbs out of the node's copy folder is refused.
        auto escape = std::static_pointer_cast<S3ConnConf>(loaded->clone());
        // The fake holds an object for this key, so a refusal because the key is missing would not
        // do. The message check below makes sure the refusal is about the place the key names.
        escape->s3_keys = QStringList{QStringLiteral("../escape.csv")};
        const OPResult refused = NodeWorksheet::load_on_node(api, worker, escape, nullptr);
        QVERIFY(!refused.success);
        QVERIFY2(refused.msg.contains(QLatin1String("does not name a place inside")), qPrintable(refused.msg));
        // The refused load must not have left a file in the node's home folder either.
        QVERIFY(!QFileInfo::exists(QFileInfo(_home_dir.path()).canonicalFilePath() + "/escape.csv"));
        QVERIFY(b->bench->wait_all_jobs());
    }

    void browse_needs_a_bucket_and_new_folders_land_in_the_bucket()
    {
        auto b = open_bench();
        QVERIFY(b);
        S3Explorer* e = s3(*b);
        // Nothing is chosen in the bucket box yet, so the button must answer with a message and
        // build no tree.
        QTest::mouseClick(e->widget->ui->browse_bucket_button, Qt::LeftButton);
        QVERIFY2(b->box_texts().last().endsWith(QLatin1String("Please select or type a bucket to browse")),
                 qPrintable(b->box_texts().last()));
        QVERIFY(!b->model());

        QVERIFY(browse(*b, QStringLiteral("lake")));
        QVERIFY(b->click(QStringLiteral("sales/")));
        // A prefix counts as a selection and keeps its slash, unlike a plain file, which selects
        // nothing.
        QCOMPARE(e->widget->s3_keys, QStringList{"sales/"});
        QVERIFY(b->bench->wait_all_jobs());
        QVERIFY2(b->model(), qPrintable(QStringLiteral("combo: ") + e->widget->ui->bucket_combo->currentText()));
        // The answer is set before the command, which asks for the folder name while it runs.
        b->seam.answer_dialog(QStringLiteral("fresh"));
        b->tab()->_on_new_folder();
        QStringList lake;
        // The bucket is read right after the command without waiting, so the folder must exist by
        // the time _on_new_folder() returns. It is a key that ends in a slash: "sales/" and
        // "fresh" give "sales/fresh/". The empty prefix lists the whole bucket.
        for (const auto& o : client().list_all_objects(QStringLiteral("lake"), QString()).objects)
            lake << o.key;
        QVERIFY2(lake.contains(QStringLiteral("sales/fresh/")), qPrintable(lake.join(QStringLiteral(", ")) + QStringLiteral(" | ") +
                                                                         b->box_texts().join(QStringLiteral(" | ")) + QStringLiteral(" dialogs %1 sel %2").arg(b->seam.dialogs.size()).arg(e->selected_tree_element ? e->selected_tree_element->key : QString("none"))));
        // The tree catches up later than the bucket, so the new row is waited for.
        QVERIFY(QTest::qWaitFor([&] { return b->row_of(QStringLiteral("sales/fresh/")).isValid(); }, 30000));
        // Nothing is deleted from S3.
        QVERIFY(!e->_delete_key(QStringLiteral("sales/fresh/"), true));
        QVERIFY(b->bench->wait_all_jobs());
    }

    // Download, Upload, Copy and Paste take S3 keys as they take node files:
    // each builds its request, and the request moves the bytes through the
    // node's transfer. Keys of every kind move, not only loadable ones.
    void transfer_commands_move_keys()
    {
        client().put_object(QStringLiteral("zoo"), QStringLiteral("docs/notes.txt"), "plain notes\n");
        client().put_object(QStringLiteral("zoo"), QStringLiteral("docs/a.csv"), "k\n1\n");
        // An empty object whose key ends in a slash stands for an empty folder. It gives the tree
        // a row to click as the target for the upload and the paste.
        client().put_object(QStringLiteral("zoo"), QStringLiteral("inbox/"), QByteArray());
        auto b = open_bench();
        QVERIFY(b);
        std::vector<FileTransferDefPtr> requests;
        // The handler only records the requests. The test can so check what a command built before
        // run() carries it out.
        b->state()->signals_->connect_to_on_file_transfer_request(
            [&requests](const FileTransferDefPtr& def) { requests.push_back(def); }, b->bench->win.get());
        auto api = std::make_shared<APIManager>(b->state()->cloud_manager);
        // The manager is made ready before it transfers. The results are read right after run(),
        // so both calls must have done their work when they return.
        auto run = [&api](const FileTransferDefPtr& def) {
            FileTransferManager mgr(api, def, {});
            mgr.start_getting_ready();
            mgr.start_transfer();
        };
        QVERIFY(browse(*b, QStringLiteral("zoo")));
        QVERIFY(expand(*b, QStringLiteral("docs/")));
        QTemporaryDir local;

        // Download of a plain text key into a local folder.
        QVERIFY(b->click(QStringLiteral("docs/notes.txt")));
        b->seam.answer_dialog(local.path());
        b->tab()->_on_download();
        QVERIFY2(requests.size() == 1, qPrintable(b->box_texts().join(QStringLiteral(" | "))));
        auto source = std::dynamic_pointer_cast<S3ConnConf>(requests[0]->source_conn_conf);
        QVERIFY(source);
        QCOMPARE(source->s3_bucket, QStringLiteral("zoo"));
        QCOMPARE(requests[0]->source_node, node);
        QCOMPARE(requests[0]->source_path_list, QStringList{"docs/notes.txt"});
        // This part is taken off the front of the key: "docs/notes.txt" without "docs" lands as
        // "notes.txt" directly in the chosen folder.
        QCOMPARE(requests[0]->source_path_to_cut.value_or(QString()), QStringLiteral("docs"));
        // A side without a node is this machine. The upload below is the mirror image, with no
        // source node.
        QVERIFY(!requests[0]->target_node);
        run(requests[0]);
        QCOMPARE(read_file(local.filePath(QStringLiteral("notes.txt"))), QByteArray("plain notes\n"));

        // Upload of one local file into a folder of the bucket.
        const QString up = local.filePath(QStringLiteral("up.csv"));
        QFile f(up);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("u\n7\n");
        // Closing flushes the bytes to disk, so the upload reads the full file.
        f.close();
        QVERIFY(b->click(QStringLiteral("inbox/")));
        b->seam.answer_dialog(up);
        b->tab()->_on_upload();
        QCOMPARE(b->seam.dialogs.last().kind, DialogKind::OpenFile);
        QVERIFY2(requests.size() == 2, qPrintable(b->box_texts().join(QStringLiteral(" | "))));
        QVERIFY(std::dynamic_pointer_cast<S3ConnConf>(requests[1]->target_conn_conf));
        QCOMPARE(requests[1]->target_node, node);
        QVERIFY(!requests[1]->source_node);
        // The clicked prefix is the target, slash included, so "up.csv" becomes "inbox/up.csv".
        QCOMPARE(requests[1]->target_dir_path, QStringLiteral("inbox/"));
        run(requests[1]);
        QCOMPARE(client().get_object(QStringLiteral("zoo"), QStringLiteral("inbox/up.csv")), QByteArray("u\n7\n"));

        // Copy a key, paste it into another folder of the bucket.
        QVERIFY(b->click(QStringLiteral("docs/a.csv")));
        // Copy only remembers the source in the tab. The request is built by the paste, so the two
        // commands together raise the count from 2 to 3.
        b->tab()->_on_copy();
        QCOMPARE(b->tab()->source_node, node);
        QVERIFY(b->click(QStringLiteral("inbox/")));
        b->tab()->_on_paste();
        QVERIFY2(requests.size() == 3, qPrintable(b->box_texts().join(QStringLiteral(" | "))));
        QCOMPARE(requests[2]->target_node, node);
        run(requests[2]);
        // The folder of the source key is dropped here too: "docs/a.csv" arrives as "inbox/a.csv".
        QCOMPARE(client().get_object(QStringLiteral("zoo"), QStringLiteral("inbox/a.csv")), QByteArray("k\n1\n"));
        QVERIFY(b->bench->wait_all_jobs());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included here,
// after the class.
QTEST_MAIN(TestSourceBrowserS3)
#include "test_source_browser_s3.moc"
