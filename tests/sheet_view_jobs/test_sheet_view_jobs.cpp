// The worksheet's local jobs against real files and a real engine worksheet.
#include "JobsFixture.h"

#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/XlsxReader.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <QUuid>

using namespace lumivorexcore;
using namespace jobs_test;


namespace {

// A scheduler stand-in on loopback: answers each request with the next
// status of `answers` (the last one again when they run out), or never
// answers when `answers` is empty. Records the request texts.
class FakeScheduler : public QTcpServer {
public:
    // The server starts listening during construction and lives in the test's own thread, so it
    // accepts and answers only while that thread runs its event loop, which FinishCounter::wait
    // does through qWait.
    explicit FakeScheduler(QList<int> answers) : _answers(std::move(answers))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several queued connections, so the loop
            // drains the queue until nextPendingConnection returns null.
            while (QTcpSocket* s = nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray req = s->readAll();
                    if (!req.contains("\r\n\r\n"))
                        return;
                    requests << req;
                    if (_answers.isEmpty())
                        return; // keeps the connection open without a word
                    // Entries are taken off only while more than one is left. With {404, 404, 200}
                    // the first two requests take the 404s, and the 200 stays in the list to
                    // answer the third and any later request.
                    const int code = _answers.size() > 1 ? _answers.takeFirst() : _answers.first();
                    // A zero Content-Length together with Connection: close tells the client that
                    // the reply is complete without a body, so each further request comes on a new
                    // connection.
                    s->write("HTTP/1.1 " + QByteArray::number(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // disconnectFromHost still sends the bytes waiting in the write buffer before
                    // it closes, so the reply just written is not cut off.
                    s->disconnectFromHost();
                });
            }
        });
        // No port is given, so the system picks a free one; address() reads it back through
        // serverPort() and is useful only once this call has succeeded.
        listen(QHostAddress::LocalHost);
    }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    QList<QByteArray> requests;

private:
    // Shrinks as requests are answered, but its last entry is kept. A list that starts out empty
    // therefore stays the mark for a server that never answers.
    QList<int> _answers;
};

} // namespace

// Qt Test runs the private slots as test functions and feeds a slot from its twin ending in _data,
// once per row. The usual pattern is to build a job on the stack with a FinishCounter's handler,
// start it, wait for the handler and then read the job's public result fields. Waiting first
// matters twice: the results are complete only then, and the job object must outlive its thread.
class TestSheetViewJobs : public QObject {
    Q_OBJECT

private:
    // Exists only between initTestCase and cleanupTestCase; parent() and state() dereference it
    // without a check, so they must not be used outside that span.
    std::unique_ptr<BenchFixture> fx;
    // Shared by all test functions and removed with this object. File names have to differ between
    // tests wherever one asserts that a file does not exist; loaded_wsm writes fixture.csv anew on
    // each call.
    QTemporaryDir dir;
    // Hides QObject::parent() inside this class: the jobs get the fake main window as their
    // parent, not the parent of the test object.
    QObject* parent() const { return fx->win.get(); }
    AppState* state() const { return fx->state.get(); }
    // The rows of a file, read back through the engine.
    static int64_t rows_in(const QString& path, QString* error = nullptr)
    {
        // A fresh manager reads the file, so the count reflects what is on disk and not the
        // worksheet that was exported.
        WorksheetManager reader;
        const OPResult r = reader.load(csv_conf(path));
        if (!r.success) {
            if (error)
                *error = r.msg;
            // No expected row count is negative, so a file that cannot be read fails the caller's
            // comparison instead of passing as an empty one.
            return -1;
        }
        return reader.ws()->row_count();
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, so they can rely on the folder and
        // the fixture without checking again.
        QVERIFY(dir.isValid());
        fx = std::make_unique<BenchFixture>();
    }
    void cleanupTestCase() { fx.reset(); }

    // --- load and busy notice -------------------------------------------

    void load_data()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, create);
        QFETCH(bool, ok);

        // The row's tag names the file, with spaces turned into underscores: "ragged row" becomes
        // ragged_row.csv. When create is false nothing is written, and the path points to a file
        // that does not exist.
        const QString path =
            create ? write_file(dir, QStringLiteral("%1.csv").arg(QTest::currentDataTag()).replace(' ', '_'), content)
                   : dir.filePath("missing.csv");
        auto wsm = std::make_shared<WorksheetManager>();
        FinishCounter done;
        LoaderThread job(parent(), state(), wsm, csv_conf(path), nullptr, nullptr, done.handler(),
                         QStringLiteral("Load complete"), QStringLiteral("Load failed"));
        job.start();
        QVERIFY(done.wait());
        QCOMPARE(job.op_result.success, ok);
        // By the time the finish handler has run, the thread manager must have dropped the job.
        // The job lives on this stack frame, so an entry left behind would soon point to a
        // destroyed object.
        QVERIFY(!state()->thread_manager->running_threads().contains(&job));
        if (ok) {
            // Five data rows; the header line of the fixture is not counted.
            QCOMPARE(wsm->ws()->row_count(), int64_t(5));
        } else {
            QVERIFY(job.op_result.error);
            QVERIFY2(!job.op_result.msg.isEmpty(), "a failed load says why");
        }
    }
    void load_data_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("create");
        QTest::addColumn<bool>("ok");
        QTest::newRow("csv") << QByteArray(FIXTURE_CSV) << true << true;
        // The last line has three fields under a header of two, and the load must report that
        // instead of dropping or padding a field.
        QTest::newRow("ragged row") << QByteArray("a,b\n1,2\n3,4,5\n") << true << false;
        QTest::newRow("missing file") << QByteArray() << false << false;
    }

    void load_failure_by_exception_carries_error_text()
    {
        FinishCounter done;
        // With a null manager there is no load result to pass on, so the job has to produce the
        // error itself. Its message must then be exactly the failure text given here, whereas
        // load_data only asks that a failed load has some message.
        LoaderThread job(parent(), state(), nullptr, csv_conf(dir.filePath("x.csv")), nullptr, nullptr, done.handler(),
                         QStringLiteral("Load complete"), QStringLiteral("Load failed"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Load failed"));
    }

    // The job holds the worksheet manager: the tab may drop its own handle
    // while the load runs.
    void load_keeps_worksheet_alive_without_the_tab()
    {
        const QString path = write_file(dir, "alive.csv", FIXTURE_CSV);
        auto wsm = std::make_shared<WorksheetManager>();
        std::weak_ptr<WorksheetManager> watch = wsm;
        FinishCounter done;
        // Moving the pointer in leaves the job as the only owner. The weak pointer can then show
        // both that the manager survives the run and that nothing else keeps it.
        auto job = std::make_unique<LoaderThread>(parent(), state(), std::move(wsm), csv_conf(path), nullptr, nullptr,
                                                  done.handler());
        job->start();
        QVERIFY(!watch.expired());
        QVERIFY(done.wait());
        QVERIFY(job->op_result.success);
        QCOMPARE(job->wsm->ws()->row_count(), int64_t(5));
        job.reset();
        // Destroying the job must free the manager. This would fail if the state, the main window
        // or a leftover handler still held a copy of the pointer.
        QVERIFY(watch.expired());
    }

    void load_instant_frame()
    {
        // The manager returned by loaded_wsm is a temporary that is gone after this statement; the
        // frame lives on through df alone.
        const DataFramePtr df = loaded_wsm(dir)->ws()->df();
        auto wsm = std::make_shared<WorksheetManager>();
        FinishCounter done;
        // Without a connection configuration the job takes the ready frame as its data, so no file
        // is involved and the new worksheet shows the columns of df.
        LoaderThread job(parent(), state(), wsm, nullptr, nullptr, df, done.handler());
        job.start();
        QVERIFY(done.wait());
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msg));
        QCOMPARE(wsm->ws()->df()->columns(), df->columns());
    }

    void busy_notice_waits_two_seconds()
    {
        FinishCounter done;
        BusyNotificationThread job(parent(), state(), done.handler(), QStringLiteral("Loading fixture.csv"));
        QElapsedTimer t;
        t.start();
        job.start();
        // qWait keeps the event loop running, so a handler called too early would be counted here
        // and not merely be delayed until later.
        QTest::qWait(1500);
        QCOMPARE(done.calls, 0);
        QVERIFY(done.wait());
        // The limit is 50 ms below two seconds to allow for timer granularity. The upper bound is
        // only the 20-second default of FinishCounter::wait.
        QVERIFY(t.elapsed() >= 1950);
        QVERIFY(job.op_result.success);
        QCOMPARE(job.success_msg, QStringLiteral("Loading fixture.csv"));
    }

    void busy_notice_stops_when_interrupted()
    {
        FinishCounter done;
        BusyNotificationThread job(parent(), state(), done.handler());
        QElapsedTimer t;
        t.start();
        job.start();
        QTest::qWait(50);
        job.requestInterruption();
        QVERIFY(done.wait());
        // An interrupted notice still calls its finish handler, but well before the two seconds
        // are over: it is asked to stop after about 50 ms and has to be done within one second.
        QVERIFY(t.elapsed() < 1000);
    }

    // --- local step run ---------------------------------------------------

    void step_run()
    {
        QFETCH(StepList, steps);
        QFETCH(QList<bool>, outcomes);
        QFETCH(QStringList, columns);

        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        StepThread job(parent(), state(), wsm, steps, false, done.handler());
        job.start();
        QVERIFY(done.wait());
        // The job as a whole succeeds even when a step fails. Failures of single steps show only
        // in op_result_list, which is why the outcomes are compared separately.
        QVERIFY(job.op_result.success);
        QVERIFY(job.op_result_list);
        QList<bool> got;
        for (const OPResult& r : *job.op_result_list)
            got << r.success;
        QCOMPARE(got, outcomes);
        // A failure keeps the frame of the last good step.
        QCOMPARE(wsm->ws()->df()->columns(), columns);
    }
    void step_run_data()
    {
        QTest::addColumn<StepList>("steps");
        QTest::addColumn<QList<bool>>("outcomes");
        QTest::addColumn<QStringList>("columns");
        QTest::newRow("rename, sort, delete")
            << StepList{rename_step("year", "yr"), sort_step("price", true), delete_step({"name"})}
            << QList<bool>{true, true, true} << QStringList{"region", "yr", "price", "qty"};
        // The second rename names a column that does not exist. The delete after it also yields a
        // failed result and has no effect, so "name" is still there, while "yr" from the first
        // step is kept.
        QTest::newRow("failure in the middle")
            << StepList{rename_step("year", "yr"), rename_step("nope", "x"), delete_step({"name"})}
            << QList<bool>{true, false, false} << QStringList{"region", "yr", "price", "qty", "name"};
        // With no steps the result list must be present but empty, and the frame stays as loaded.
        QTest::newRow("empty list") << StepList{} << QList<bool>{}
                                    << QStringList{"region", "year", "price", "qty", "name"};
    }

    void step_run_reset_replaces_steps()
    {
        auto wsm = loaded_wsm(dir);
        QVERIFY(wsm->run_step_list({rename_step("year", "yr")}).front().success);
        FinishCounter done;
        // The flag true makes the job drop the steps already on the worksheet. The earlier rename
        // of "year" is undone, so the result has "year" again and lacks only "qty"; with false it
        // would have "yr".
        StepThread job(parent(), state(), wsm, {delete_step({"qty"})}, true, done.handler());
        job.start();
        QVERIFY(done.wait());
        QCOMPARE(wsm->ws()->df()->columns(), (QStringList{"region", "year", "price", "name"}));
    }

    void step_run_exception_becomes_last_result()
    {
        FinishCounter done;
        StepThread job(parent(), state(), nullptr, {rename_step("a", "b")}, false, done.handler());
        job.start();
        QVERIFY(done.wait());
        // The error raised by the null manager does not fail the job itself. It is appended to the
        // step results, so a caller has to look at the last entry and not only at op_result.
        QVERIFY(job.op_result.success);
        QVERIFY(job.op_result_list);
        QCOMPARE(int(job.op_result_list->size()), 1);
        QVERIFY(job.op_result_list->back().error);
        QCOMPARE(job.op_result_list->back().msg, QStringLiteral("Could not run step"));
    }

    void step_run_uses_its_own_copy_of_the_list()
    {
        auto wsm = loaded_wsm(dir);
        StepList steps{rename_step("year", "yr")};
        FinishCounter done;
        StepThread job(parent(), state(), wsm, steps, false, done.handler());
        // The caller's list is changed after construction but before start. If the job kept a
        // reference it would delete "region" instead of renaming "year".
        steps.clear();
        steps.push_back(delete_step({"region"}));
        job.start();
        QVERIFY(done.wait());
        QCOMPARE(wsm->ws()->df()->columns(), (QStringList{"region", "yr", "price", "qty", "name"}));
    }

    // --- statistics -------------------------------------------------------

    void col_stats_tagged_with_column_and_frame()
    {
        auto wsm = loaded_wsm(dir);
        const DataFramePtr df = wsm->ws()->df();
        FinishCounter done;
        ColStatsThread job(parent(), state(), wsm, QStringLiteral("price"));
        // This job is built without a finish handler and started through the thread manager, whose
        // callback receives the thread. QCOMPARE returns from the lambda when it fails, so the
        // count stays at zero and the wait below fails too.
        state()->thread_manager->start_dynamic_thread(&job, [&](QThread* t) {
            QCOMPARE(t, &job);
            ++done.calls;
        });
        QVERIFY(done.wait());
        QVERIFY(job.col_stats);
        QCOMPARE(job.col_stats->col_name, QStringLiteral("price"));
        QCOMPARE(job.col_stats->stats.value("count"), 5.0);
        QCOMPARE(job.col_stats->stats.value("max"), 10.5);
        // Neighbouring bins share an edge, so n bins need n + 1 edges.
        QCOMPARE(int(job.col_stats->bin_edges.size()), int(job.col_stats->hist_values.size()) + 1);
        QVERIFY(job.is_current_for(df, "price"));
        // Another column selected meanwhile: stale.
        QVERIFY(!job.is_current_for(df, "qty"));
        // A step made a new frame meanwhile: stale.
        QVERIFY(wsm->run_step_list({sort_step("qty", false)}).front().success);
        // Sorting changes neither the columns nor the values of "price", yet it makes a new frame.
        // The statistics belong to the frame they were computed on and so count as stale.
        QVERIFY(!job.is_current_for(wsm->ws()->df(), "price"));
    }

    void col_stats_without_result()
    {
        QFETCH(QString, column);
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        ColStatsThread job(parent(), state(), wsm, column, done.handler());
        job.start();
        QVERIFY(done.wait());
        // Having nothing to compute is not an error: the job succeeds and leaves col_stats empty.
        // is_current_for must then answer false even for the very column that was asked for, so a
        // caller can use it as its only check.
        QVERIFY(job.op_result.success);
        QVERIFY(!job.col_stats);
        QVERIFY(!job.is_current_for(wsm->ws()->df(), column));
    }
    void col_stats_without_result_data()
    {
        QTest::addColumn<QString>("column");
        QTest::newRow("text column") << "name";
        QTest::newRow("unknown column") << "nope";
    }

    void quick_stat()
    {
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        QuickStatThread job(parent(), state(), wsm, done.handler(), QStringLiteral("Quick stat generated"),
                            QStringLiteral("Could not generate quick stat"));
        job.start();
        QVERIFY(done.wait());
        QCOMPARE(job.op_result.msg, QStringLiteral("Quick stat generated"));
        QVERIFY(job.quick_stat_df);
        // Only the numeric columns are described, so "region" and "name" are missing. The added
        // "index" column holds the name of each statistic, which the loop below reads as column 0.
        QCOMPARE(job.quick_stat_df->columns(), (QStringList{"index", "year", "price", "qty"}));
        QStringList stats;
        for (int64_t r = 0; r < job.quick_stat_df->row_count(); ++r)
            stats << job.quick_stat_df->cell_text(r, 0);
        QCOMPARE(stats, (QStringList{"count", "mean", "std", "min", "25%", "50%", "75%", "max"}));
    }

    void quick_stat_failure()
    {
        // This manager never loaded anything, so there is no data to describe and the job must end
        // with the failure text and no frame.
        auto wsm = std::make_shared<WorksheetManager>();
        FinishCounter done;
        QuickStatThread job(parent(), state(), wsm, done.handler(), {}, QStringLiteral("Could not generate quick stat"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not generate quick stat"));
        QVERIFY(!job.quick_stat_df);
    }

    // --- quick pivot ------------------------------------------------------

    void quick_pivot()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, group_by);
        QFETCH(QString, label);
        QFETCH(QStringList, columns);
        QFETCH(QStringList, first_row);

        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        // A null QString in the data table stands for no label column. The rows have to use
        // QString() for this, since an empty literal such as "" is not null and would be passed on
        // as a column name.
        const std::optional<QString> column_name = label.isNull() ? std::nullopt : std::optional<QString>(label);
        QuickPivotThread job(parent(), state(), wsm, QStringLiteral("price"), group_by, column_name, method,
                             done.handler(), QStringLiteral("Quick pivot generated"),
                             QStringLiteral("Could not generate quick pivot"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msg + job.op_result.details.value_or("")));
        QCOMPARE(job.quick_pivot_df->columns(), columns);
        QStringList row;
        for (int c = 0; c < job.quick_pivot_df->column_count(); ++c)
            row << job.quick_pivot_df->cell_text(0, c);
        QCOMPARE(row, first_row);
    }
    void quick_pivot_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("group_by");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QStringList>("first_row");
        // north: 10.5, 7.25, 2.5; south: 3.0, 1.0
        QTest::newRow("Average") << "Average" << QStringList{"region"} << QString() << QStringList{"region", "Average of price"}
                                 << QStringList{"north", "6.75"};
        // The method is matched without regard to case, but the heading repeats it as the caller
        // spelled it.
        QTest::newRow("AVERAGE keeps its case") << "AVERAGE" << QStringList{"region"} << QString()
                                                << QStringList{"region", "AVERAGE of price"} << QStringList{"north", "6.75"};
        QTest::newRow("Sum") << "Sum" << QStringList{"region"} << QString() << QStringList{"region", "Sum of price"}
                             << QStringList{"north", "20.25"};
        QTest::newRow("Minimum") << "Minimum" << QStringList{"region"} << QString()
                                 << QStringList{"region", "Minimum of price"} << QStringList{"north", "2.5"};
        // Sample variance, divided by n - 1: the mean is 6.75, the squared deviations 14.0625,
        // 0.25 and 18.0625 add up to 32.375, and half of that is 16.1875.
        QTest::newRow("Variance") << "Variance" << QStringList{"region"} << QString()
                                  << QStringList{"region", "Variance of price"} << QStringList{"north", "16.1875"};
        // The square root of the sample variance 16.1875 from the row above.
        QTest::newRow("Std. Dev.") << "Std. Dev." << QStringList{"region"} << QString()
                                   << QStringList{"region", "Std. Dev. of price"}
                                   << QStringList{"north", "4.02336923485777"};
        QTest::newRow("Product") << "Product" << QStringList{"region"} << QString()
                                 << QStringList{"region", "Product of price"} << QStringList{"north", "190.3125"};
        // Each distinct year becomes a column headed by the bare value, without "Max of price".
        // For north, 2021 has 10.5 and 2.5, giving 10.5, and 2022 has only 7.25.
        QTest::newRow("label column") << "Max" << QStringList{"region"} << QString("year")
                                      << QStringList{"region", "2021", "2022"} << QStringList{"north", "10.5", "7.25"};
        // North in 2021 has the prices 10.5 and 2.5, whose median is their midpoint 6.5.
        QTest::newRow("two group columns") << "Median" << QStringList{"region", "year"} << QString()
                                           << QStringList{"region", "year", "Median of price"}
                                           << QStringList{"north", "2021", "6.5"};
    }

    void quick_pivot_summary()
    {
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        QuickPivotThread job(parent(), state(), wsm, "price", {"region", "year"}, std::nullopt, "Average", done.handler());
        job.start();
        QVERIFY(done.wait());
        // The text is compared exactly, including the spaces before the line breaks and at the
        // end. A missing label column is written as None and the group columns as a bracketed list
        // in single quotes.
        QCOMPARE(*job.quick_pivot_summary, QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Average of price "
                                                          "\nGroup by: ['region', 'year'] "));
        // A second counter is needed because the first already stands at one, so waiting on it
        // again would return at once.
        FinishCounter done2;
        QuickPivotThread labelled(parent(), state(), wsm, "price", {"it's"}, QString("year"), "Sum", done2.handler());
        labelled.start();
        QVERIFY(done2.wait());
        QVERIFY(labelled.op_result.error); // no such group column
        QVERIFY(!labelled.quick_pivot_summary);
    }

    void quick_pivot_unknown_method()
    {
        QFETCH(QString, method);
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        QuickPivotThread job(parent(), state(), wsm, "price", {"region"}, std::nullopt, method, done.handler(), {},
                             QStringLiteral("Could not generate quick pivot"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not generate quick pivot"));
        // The rejected name is appended as given, so for the empty method the text ends right
        // after the prefix.
        QCOMPARE(job.op_result.details.value_or(QString()),
                 QStringLiteral("Unknown Aggregation function for quick pivot: ") + method);
        QVERIFY(!job.quick_pivot_df);
        QVERIFY(!job.quick_pivot_summary);
    }
    void quick_pivot_unknown_method_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("Mean") << "Mean";
        QTest::newRow("empty") << "";
    }

    // --- exports ----------------------------------------------------------

    void export_local_file()
    {
        QFETCH(QString, file_name);
        QFETCH(QString, method);
        QFETCH(int, size);
        QFETCH(int, rows);
        QFETCH(QString, error);

        auto wsm = loaded_wsm(dir);
        const QString path = dir.filePath(file_name);
        // A negative size in the data table stands for no sample size at all, which is not the
        // same as a size of zero.
        auto out = std::make_shared<LocalFileConnConf>(path, method,
                                                       size < 0 ? std::nullopt : std::optional<int64_t>(size));
        FinishCounter done;
        // With neither an input source nor a step list the job writes the worksheet's current
        // data. Passing both, as the apply-steps test does, asks for the steps to be run on
        // another source.
        ExportDataThread job(parent(), state(), wsm, out, nullptr, nullptr, std::nullopt, done.handler(),
                             QStringLiteral("Data export completed"), QStringLiteral("Could not complete Data Export"));
        job.start();
        QVERIFY(done.wait());
        if (!error.isEmpty()) {
            QVERIFY(job.op_result.error);
            QCOMPARE(job.op_result.msg, QStringLiteral("Could not complete Data Export"));
            // Only the start of the details is compared, since the job may append specifics such
            // as the file type. A refused export must also leave no file at the target.
            QVERIFY2(job.op_result.details.value_or("").startsWith(error), qPrintable(job.op_result.details.value_or("")));
            QVERIFY(!QFile::exists(path));
            return;
        }
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.details.value_or(job.op_result.msg)));
        QCOMPARE(job.op_result.msg, QStringLiteral("Data export completed"));
        QString why;
        QCOMPARE(rows_in(path, &why), int64_t(rows));
        if (file_name.endsWith(".xlsx", Qt::CaseInsensitive)) {
            // The data alone: none of the Excel preparation workbook's sheets.
            QVERIFY(XlsxReader::has_sheet(path, "Sheet1"));
            QVERIFY(!XlsxReader::has_sheet(path, xl_prep::ORIGINAL_SHEET));
            QVERIFY(!XlsxReader::has_sheet(path, xl_prep::INFO_SHEET));
        }
    }
    void export_local_file_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("error");
        // The size of 2 is ignored for ALL, so all five rows are written.
        QTest::newRow("csv, all rows") << "all.csv" << "ALL" << 2 << 5 << "";
        QTest::newRow("csv, no sampling") << "plain.csv" << "" << -1 << 5 << "";
        QTest::newRow("upper-case suffix, top 2") << "DATA.CSV" << "TOP" << 2 << 2 << "";
        QTest::newRow("json, bottom 1") << "out.Json" << "BOTTOM" << 1 << 1 << "";
        // The choice of rows is random, so only their number can be checked. The mixed-case
        // "Random" is accepted like the upper-case names.
        QTest::newRow("json, random 3") << "rand.json" << "Random" << 3 << 3 << "";
        QTest::newRow("xlsx, top 3") << "book.XLSX" << "TOP" << 3 << 3 << "";
        QTest::newRow("xlsx, all rows") << "all.xlsx" << "" << -1 << 5 << "";
        // The text after the last dot decides against it: ".gz" is refused although ".csv" occurs
        // in the name. The row count of 0 is not used, because the error branch returns first.
        QTest::newRow("further suffix") << "data.csv.gz" << "" << -1 << 0 << "Exporting to file type not implemented: ";
        QTest::newRow("parquet, all rows") << "data.parquet" << "" << -1 << 5 << "";
        QTest::newRow("parquet, top 2") << "top.parquet" << "TOP" << 2 << 2 << "";
    }

    // A workbook moved into place replaces the one there and leaves nothing
    // behind, on one file system or across two (shared memory to a folder);
    // a folder at the target refuses it and keeps both.
    void workbook_moved_into_place()
    {
        const struct { QString from_dir; } cases[] = {{dir.path()}, {QStringLiteral("/dev/shm")}};
        for (const auto& c : cases) {
            // Skips the case where /dev/shm is missing or not writable; the move inside the
            // temporary folder is always tried.
            if (!QFileInfo(c.from_dir).isWritable())
                continue;
            // The shared memory folder is used by other processes too, so the name carries a
            // random id to avoid a clash.
            const QString from = QDir(c.from_dir).filePath(
                QStringLiteral("download-%1.xlsx").arg(QUuid::createUuid().toString(QUuid::Id128)));
            const QString target = dir.filePath("placed.xlsx");
            // Both files are written anew for each case, so the target holds "old" again before
            // the second move and a move that does nothing cannot pass.
            for (const auto& [path, text] :
                 {std::pair{from, QByteArray("new workbook")}, std::pair{target, QByteArray("old")}}) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(text);
            }
            move_workbook_into_place(from, target);
            QFile placed(target);
            QVERIFY(placed.open(QIODevice::ReadOnly));
            QCOMPARE(placed.readAll(), QByteArray("new workbook"));
            QVERIFY(!QFile::exists(from));
            QVERIFY(!QFile::exists(target + ".part"));
        }
        const QString from = dir.filePath("kept.xlsx");
        QFile f(from);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QVERIFY(QDir(dir.path()).mkdir("a folder.xlsx"));
        // The target is a folder, which must not be replaced. The move reports this by throwing
        // UserError, and the checks below make sure the source was not lost on the way.
        QVERIFY_EXCEPTION_THROWN(move_workbook_into_place(from, dir.filePath("a folder.xlsx")), UserError);
        QVERIFY(QFile::exists(from));
        QVERIFY(QFileInfo(dir.filePath("a folder.xlsx")).isDir());
    }

    void export_sampled_rows_are_the_chosen_ones()
    {
        auto wsm = loaded_wsm(dir);
        const QString path = dir.filePath("bottom2.csv");
        FinishCounter done;
        ExportDataThread job(parent(), state(), wsm, std::make_shared<LocalFileConnConf>(path, "BOTTOM", 2), nullptr,
                             nullptr, std::nullopt, done.handler());
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.success);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The last two rows come out in worksheet order under the full header. The whole file is
        // compared, so the number format counts as well: 1.0 keeps its decimal while year and qty
        // stay whole.
        QCOMPARE(f.readAll(), QByteArray("region,year,price,qty,name\nsouth,2022,1.0,4,dan\nnorth,2021,2.5,5,eve\n"));
    }

    void export_apply_steps_to_local_file_is_refused()
    {
        QFETCH(QString, input);
        QFETCH(QString, error);
        auto wsm = loaded_wsm(dir);
        const QString path = dir.filePath("applied.csv");
        // Both branches are converted to ConnConfPtr because the conditional operator needs a
        // common type. The local input is the fixture.csv that loaded_wsm has just written, so the
        // refusal is not caused by a missing file.
        ConnConfPtr in = input == "local" ? ConnConfPtr(std::make_shared<LocalFileConnConf>(dir.filePath("fixture.csv")))
                                          : ConnConfPtr(std::make_shared<NodeFileConnConf>("/data/in.csv"));
        FinishCounter done;
        ExportDataThread job(parent(), state(), wsm, std::make_shared<LocalFileConnConf>(path), in, nullptr,
                             wsm->ws()->step_list(), done.handler(), {}, QStringLiteral("Could not apply steps"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not apply steps"));
        QVERIFY(job.op_result.details.value_or("").startsWith(error));
        // Both data rows use the same target name, which works only because neither run may create
        // the file.
        QVERIFY(!QFile::exists(path));
    }
    void export_apply_steps_to_local_file_is_refused_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("error");
        QTest::newRow("node input") << "node" << "If output is local file for apply steps, input must be local file too";
        QTest::newRow("local input") << "local" << "Applying steps to another data source and saving the result to a "
                                                   "local file is not supported";
    }

    // The note on a sample: a worksheet read with "All" holds every row,
    // whatever the explored estimate said; read with another technique it
    // holds a sample, which the note gives with the estimate.
    void sample_note_follows_how_the_source_was_read_data()
    {
        QTest::addColumn<QString>("technique");
        QTest::addColumn<bool>("sample");
        QTest::newRow("all") << "All" << false;
        QTest::newRow("top") << "Top" << true;
        QTest::newRow("random") << "Random" << true;
    }
    void sample_note_follows_how_the_source_was_read()
    {
        QFETCH(QString, technique);
        QFETCH(bool, sample);
        // The first value is the estimated row count, chosen far from the five rows really loaded
        // so that the note can be recognised by it.
        auto settings = std::make_shared<SamplingSettings>(int64_t(5314513), int64_t(3), int64_t(3), std::nullopt);
        settings->sampling_technique = technique;
        auto wsm = std::make_shared<WorksheetManager>(nullptr, nullptr, settings);
        auto conf = std::make_shared<LocalFileConnConf>(write_file(dir, "note.csv", FIXTURE_CSV));
        QVERIFY(wsm->load(conf).success);
        // The note is made from the worksheet alone, so the settings with the technique under test
        // are put on it directly.
        wsm->ws()->set_sampling_settings(settings);
        const QString note = worksheet_sample_note(wsm->ws(), false);
        QCOMPARE(!note.isEmpty(), sample);
        if (sample)
            QVERIFY2(note.contains(QStringLiteral("5314513")), qPrintable(note));
    }

    void export_to_node_without_node_is_reported()
    {
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        // The target is a file on a node, but no connection to one is supplied. The job must turn
        // this into an error result with the failure text.
        ExportDataThread job(parent(), state(), wsm, std::make_shared<NodeFileConnConf>("/data/out.csv"), nullptr,
                             nullptr, std::nullopt, done.handler(), {}, QStringLiteral("Could not complete Data Export"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not complete Data Export"));
    }

    void xl_export()
    {
        QFETCH(QString, technique);
        QFETCH(int, size);
        QFETCH(int, rows);
        auto wsm = loaded_wsm(dir);
        // The technique is part of the file name, so each data row writes and reads back its own
        // workbook.
        const QString path = dir.filePath(QStringLiteral("xl_%1.xlsx").arg(technique));
        FinishCounter done;
        XLExportThread job(parent(), state(), wsm, path, technique, size, done.handler(),
                           QStringLiteral("Excel export completed"), QStringLiteral("Could not export to Excel"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msg));
        QCOMPARE(job.export_file_path, path);
        QCOMPARE(rows_in(path), int64_t(rows));
    }
    void xl_export_data()
    {
        QTest::addColumn<QString>("technique");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("rows");
        // The size may exceed the data: 50000 is asked for and the five existing rows are written.
        QTest::newRow("default all") << "all" << 50000 << 5;
        QTest::newRow("TOP 2") << "TOP" << 2 << 2;
        QTest::newRow("RANDOM 4") << "RANDOM" << 4 << 4;
    }

    void xl_export_failure()
    {
        auto wsm = loaded_wsm(dir);
        FinishCounter done;
        // The parent folders do not exist, and the export must report this instead of succeeding
        // without a file.
        XLExportThread job(parent(), state(), wsm, dir.filePath("no/such/folder/x.xlsx"), "TOP", 2, done.handler(), {},
                           QStringLiteral("Could not export to Excel"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not export to Excel"));
    }

    // An unedited workbook comes back as success with nothing to replay; a
    // file that is no workbook fails with the engine's reason and no content.
    void xl_import()
    {
        auto wsm = loaded_wsm(dir);
        const QString path = dir.filePath(QStringLiteral("xl_import.xlsx"));
        QVERIFY(wsm->export_to_xl(path).success);
        const QString not_xl = dir.filePath(QStringLiteral("not_a_workbook.xlsx"));
        {
            // The inner block closes the file, so its text is on disk before the import job opens
            // it. The name ends in .xlsx, so only the content can reveal that it is no workbook.
            QFile f(not_xl);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("id,name\n1,a\n");
        }
        // Both jobs report to one counter and run side by side on the same manager, so the wait
        // below has to be for two calls.
        FinishCounter done;
        XLImportThread ok(parent(), state(), wsm, path, done.handler(), {}, QStringLiteral("Could not import from Excel"));
        XLImportThread bad(parent(), state(), wsm, not_xl, done.handler(), {},
                           QStringLiteral("Could not import from Excel"));
        ok.start();
        bad.start();
        QVERIFY(done.wait(2));
        QVERIFY2(ok.op_result.success, qPrintable(ok.op_result.msgs()));
        QVERIFY(ok.dp_content.has_value());
        QVERIFY(WorksheetManager::process_dp_commands(*ok.dp_content).first.empty());
        QVERIFY(bad.op_result.error);
        QVERIFY2(bad.op_result.msg.contains(QLatin1String("not an Excel workbook")), qPrintable(bad.op_result.msg));
        // A failed import may leave the content unset or empty; both mean there is nothing to
        // replay.
        QVERIFY(bad.dp_content.value_or(QString()).isEmpty());
    }

    // --- node state wait setting -------------------------------------------

    void ws_state_wait_timeout_setting()
    {
        auto wsm = std::make_shared<WorksheetManager>();
        AppConf& conf = settings_file();
        // The option is removed first so that the default of 600 seconds shows, whatever an
        // earlier test left in the settings.
        conf.config.remove_option("node", "ws_busy_wait_timeout_sec");
        QCOMPARE(GetWSStateThread(parent(), state(), wsm).wait_timeout_sec, 600);
        conf.config.set("node", "ws_busy_wait_timeout_sec", "5");
        QCOMPARE(GetWSStateThread(parent(), state(), wsm).wait_timeout_sec, 5);
        conf.config.set("node", "ws_busy_wait_timeout_sec", "-3");
        // A negative value is not used as a time-out but replaced by the default of 600. The
        // threads here are never started, as the setting is read on construction.
        QCOMPARE(GetWSStateThread(parent(), state(), wsm).wait_timeout_sec, 600);
        // settings_file() hands out shared settings, so the value is removed again for the tests
        // that follow.
        conf.config.remove_option("node", "ws_busy_wait_timeout_sec");
    }

    // --- workflow check -----------------------------------------------------

    void airflow_check_data()
    {
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("status");
        QTest::newRow("found at once") << QList<int>{200} << 1 << 200;
        // A 404 means the workflow is not known yet and leads to another request, so two of them
        // and a 200 make three requests.
        QTest::newRow("found on the third") << QList<int>{404, 404, 200} << 3 << 200;
        QTest::newRow("server error") << QList<int>{500} << 1 << 500;
        // Without a time-out per request the check would wait forever here.
        QTest::newRow("no answer") << QList<int>{} << 1 << -1;
    }

    // The check asks the scheduler's REST path for the workflow and stops at
    // any answer but 404, or when a request gets no answer in time.
    void airflow_check()
    {
        QFETCH(QList<int>, answers);
        QFETCH(int, requests);
        QFETCH(int, status);
        FakeScheduler server(answers);
        QVERIFY(server.isListening());
        FinishCounter done;
        // The workflow name holds a space and a slash on purpose: both must be percent-encoded, as
        // %20 and %2F, or the slash would split the path into one more segment.
        IsAirflowDagActiveThread job(parent(), state(), server.address(), "weekly report/1", done.handler());
        QCOMPARE(job.airflow_web_address, server.address() + "/");
        job.start();
        // Allows three requests that each run into their time-out, plus ten seconds of slack, so
        // the row without an answer can end by itself.
        QVERIFY(done.wait(1, 3 * IsAirflowDagActiveThread::REQUEST_TIMEOUT_MS + 10000));
        QCOMPARE(job.request_count, requests);
        QCOMPARE(job.status_code.value_or(-1), status);
        // The server's own record confirms the job's counter, and it also guarantees that there is
        // a first request to look at below.
        QCOMPARE(server.requests.size(), requests);
        const QByteArray first = server.requests.first();
        QVERIFY2(first.startsWith("GET /api/v1/dags/weekly%20report%2F1 HTTP/1.1\r\n"), first.constData());
        QVERIFY(first.endsWith("{\"is_paused\": true}"));
    }

    void airflow_check_without_scheduler()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // The port is one the system has just handed out. Closing the probe leaves nobody
        // listening there, so the connection is refused at once instead of timing out.
        const quint16 port = probe.serverPort();
        probe.close();
        FinishCounter done;
        // This address already ends in a slash, unlike the one in airflow_check, where the job has
        // to add it.
        IsAirflowDagActiveThread job(parent(), state(), QStringLiteral("http://127.0.0.1:%1/").arg(port), "w",
                                     done.handler());
        job.start();
        QVERIFY(done.wait(1, 10000));
        // A refused connection ends the check after a single request; only a 404 is a reason to
        // ask again. status_code stays empty because no HTTP reply came.
        QCOMPARE(job.request_count, 1);
        QVERIFY(!job.status_code);
    }
};

// The test class with Q_OBJECT is defined in this .cpp, so its generated moc code has to be
// included after the class.
QTEST_MAIN(TestSheetViewJobs)
#include "test_sheet_view_jobs.moc"
