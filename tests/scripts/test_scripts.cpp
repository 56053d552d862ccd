// The scripts CI runs, driven as CI drives them: a fuzzing run whose input
// timed out only because the machine was busy does not fail CI, a hang or a
// crash does; a database set-up that fails says so rather than passing for
// servers that are not installed.
#include "DbServers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A libFuzzer target whose input names what it does: "slow" takes 4 s the
// first time it runs only (the marker file $LVX_SLOW_MARK then exists), as
// on a busy machine; "hang" never ends; "crash" aborts; anything else
// returns at once. Sleeps go on by the clock: libFuzzer's alarm cuts a
// sleep short.
const char* const kTarget = R"CPP(
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
static void sleep_for(std::chrono::seconds how_long)
{
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end)
        ::usleep(10000);
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto is = [&](const char* word) { return size == std::strlen(word) && std::memcmp(data, word, size) == 0; };
    if (is("slow")) {
        const char* mark = std::getenv("LVX_SLOW_MARK");
        if (mark && ::open(mark, O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0)
            sleep_for(std::chrono::seconds(4));
    } else if (is("hang")) {
        for (;;)
            sleep_for(std::chrono::seconds(1));
    } else if (is("crash")) {
        std::abort();
    }
    return 0;
}
)CPP";

} // namespace

class TestScripts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fuzz_time_out_is_judged_alone_data();
    void fuzz_time_out_is_judged_alone();
    void failed_database_set_up_is_no_missing_server();

private:
    QTemporaryDir _dir;
    QString _target;
};

void TestScripts::initTestCase()
{
    QVERIFY(_dir.isValid());
    QFile source(_dir.filePath("target.cpp"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write(kTarget);
    source.close();
    _target = _dir.filePath("fuzz_words");
    QProcess cc;
    cc.setProcessChannelMode(QProcess::MergedChannels);
    cc.start("clang++", {"-fsanitize=fuzzer,address", "-O1", source.fileName(), "-o", _target});
    if (!cc.waitForFinished(120000) || cc.exitStatus() != QProcess::NormalExit || cc.exitCode() != 0) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL(qPrintable("clang's libFuzzer is not available: " + cc.readAll()));
        _target.clear(); // scripts/fuzz skips then too
    }
}

void TestScripts::fuzz_time_out_is_judged_alone_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("no fault") << QByteArray("fine") << 0 << QByteArray("inputs, no fault");
    QTest::newRow("slow only while fuzzing") << QByteArray("slow") << 0
                                             << QByteArray("a busy machine's time-out, not counted");
    QTest::newRow("hang") << QByteArray("hang") << 1 << QByteArray("an input hangs");
    QTest::newRow("crash") << QByteArray("crash") << 1 << QByteArray("FAILED; the end of its log");
}

// The target fuzzes a corpus of one input with a time-out of 1 s; a time-out
// is run again alone with 3 s.
void TestScripts::fuzz_time_out_is_judged_alone()
{
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, says);
    if (_target.isEmpty())
        QSKIP("clang's libFuzzer is not available");
    QTemporaryDir run;
    QVERIFY(run.isValid());
    const QString corpus = run.filePath("corpus");
    QVERIFY(QDir().mkpath(corpus));
    QFile seed(corpus + "/seed");
    QVERIFY(seed.open(QIODevice::WriteOnly));
    seed.write(input);
    seed.close();
    QProcess fuzz;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LVX_FUZZ_RUNS", "20");
    env.insert("LVX_FUZZ_SECONDS", "20");
    env.insert("LVX_FUZZ_TIMEOUT", "1");
    env.insert("LVX_FUZZ_RERUN_TIMEOUT", "3");
    env.insert("LVX_SLOW_MARK", run.filePath("slow-once"));
    fuzz.setProcessEnvironment(env);
    fuzz.setProcessChannelMode(QProcess::MergedChannels);
    fuzz.start(LVX_SOURCE_DIR "/scripts/fuzz-target", {_target, run.filePath("work"), corpus});
    QVERIFY(fuzz.waitForFinished(120000));
    const QByteArray out = fuzz.readAll();
    QCOMPARE(fuzz.exitStatus(), QProcess::NormalExit);
    QVERIFY2(fuzz.exitCode() == status, out.constData());
    QVERIFY2(out.contains(says), out.constData());
    if (status != 0 || input == "slow") // the input is shown, as base64
        QVERIFY2(out.contains("(base64): " + input.toBase64()), out.constData());
}

// PostgreSQL cannot listen on a port that is taken: the set-up fails, and
// the tests that need its servers fail with it instead of being skipped
// as where the servers are not installed.
void TestScripts::failed_database_set_up_is_no_missing_server()
{
    if (!QFile::exists("/usr/bin/mariadb-install-db") || QDir("/usr/lib/postgresql").isEmpty())
        QSKIP("PostgreSQL and MariaDB are not installed");
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    DbServers servers;
    servers.pg_port = taken.serverPort();
    QVERIFY(!servers.start());
    QVERIFY(!servers.not_installed);
    QVERIFY2(!servers.error.isEmpty(), "no reason given");
}

QTEST_GUILESS_MAIN(TestScripts)
#include "test_scripts.moc"
