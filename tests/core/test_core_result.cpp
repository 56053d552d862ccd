/*
 * Checks how an OPResult gets its status, flags and details from its constructors and factories,
 * from a thrown exception, and from JSON. The table-driven tests take their rows from the slot of
 * the same name ending in _data, which QtTest runs first, and each row is then a run of its own.
 * from_exception is handed just a message, so the tests throw for real and call it inside the
 * catch block, where the exception is still current. Each test builds its own results, so the
 * order of the tests does not matter.
 */
#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/result/OPResult.h"

#include <QtTest>

using namespace lumivorexcore;

class TestCoreResult : public QObject {
    Q_OBJECT
private slots:
    void construction_forms_data();
    void construction_forms();
    void from_exception_records_details_data();
    void from_exception_records_details();
    void cloud_refusals_data();
    void cloud_refusals();
    void json_round_trip();
    void from_json_bad_text_is_error();
    void msgs_joins_all_messages();
};

// The form numbers must match the switch in construction_forms. Form 0 has no case there and keeps
// the default-constructed result; a new row without a case would silently test that same result.
void TestCoreResult::construction_forms_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("error");
    QTest::newRow("no arguments") << 0 << "unknown" << false << false;
    QTest::newRow("failure with exception") << 1 << "error" << false << true;
    QTest::newRow("success with message") << 2 << "success" << true << false;
    QTest::newRow("error with details") << 3 << "error" << false << true;
    QTest::newRow("status error") << 4 << "error" << false << true;
    QTest::newRow("status success") << 5 << "success" << true << false;
    // An unrecognised status text is not kept: "whatever" reads back as "unknown", with both flags
    // false.
    QTest::newRow("status unknown text") << 6 << "unknown" << false << false;
}

void TestCoreResult::construction_forms()
{
    QFETCH(int, form);
    QFETCH(QString, status);
    QFETCH(bool, success);
    QFETCH(bool, error);
    OPResult r;
    switch (form) {
    case 1:
        try {
            throw std::runtime_error("boom");
        } catch (...) {
            r = OPResult::from_exception("failed");
        }
        break;
    case 2: r = OPResult::make_success("done"); break;
    case 3: r = OPResult::make_error("bad", QStringLiteral("why")); break;
    case 4: r = OPResult("m", QStringLiteral("d"), "error"); break;
    case 5: r = OPResult("m", QStringLiteral("d"), "success"); break;
    case 6: r = OPResult("m", std::nullopt, "whatever"); break;
    default: break;
    }
    QCOMPARE(r.status, status);
    QCOMPARE(r.success, success);
    QCOMPARE(r.error, error);
    // Both flags may be false, as in the "unknown" rows, so a result that is not a success is not
    // necessarily an error.
    QVERIFY(!(r.success && r.error));
}

void TestCoreResult::from_exception_records_details_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<QString>("details_has");
    QTest::newRow("std exception") << 0 << false << "std::runtime_error: disk full";
    QTest::newRow("engine exception keeps stack") << 1 << false << "Traceback (most recent call last):";
    QTest::newRow("user error has no traceback") << 2 << true << "no column x";
}

void TestCoreResult::from_exception_records_details()
{
    QFETCH(int, kind);
    QFETCH(bool, user_error);
    QFETCH(QString, details_has);
    OPResult r;
    try {
        // Kinds 0 and 1 leave by their own throw; kind 2 reaches the UserError below.
        if (kind == 0)
            throw std::runtime_error("disk full");
        if (kind == 1)
            throw LVXException("engine broke");
        throw UserError("no column x");
    } catch (...) {
        r = OPResult::from_exception("Cannot save");
    }
    QVERIFY(r.error);
    QCOMPARE(r.msg, QString("Cannot save"));
    QCOMPARE(r.is_user_error, user_error);
    QVERIFY(r.details.has_value());
    // Looks for a fragment, since stack frames in the details differ between builds.
    QVERIFY2(r.details->contains(details_has), qPrintable(*r.details));
    if (user_error)
        QVERIFY(!r.details->contains("Traceback"));
    if (kind == 1) {
        QVERIFY2(r.details->contains("lumivorexcore::LVXException: engine broke"), qPrintable(*r.details));
        // The frames of the throw, named when the details were made.
        QVERIFY2(r.details->contains("QTest::"), qPrintable(*r.details));
    }
}

// The code alone does not decide: RequestExpired counts as an expired token when the request was
// signed with a session token, and as an ordinary refusal otherwise.
void TestCoreResult::cloud_refusals_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("session_token");
    QTest::addColumn<bool>("expired");
    QTest::newRow("expired token") << "ExpiredToken" << true << true;
    QTest::newRow("expired token exception") << "ExpiredTokenException" << true << true;
    QTest::newRow("request expired on a session token") << "RequestExpired" << true << true;
    // Long-term keys: a stale request date, not a token.
    QTest::newRow("request expired on keys") << "RequestExpired" << false << false;
    QTest::newRow("access denied") << "AccessDenied" << true << false;
}

// An expired session token is a result of its own, said in the cloud's
// words without a stack trace; other refusals stay as they were.
void TestCoreResult::cloud_refusals()
{
    QFETCH(QString, code);
    QFETCH(bool, session_token);
    QFETCH(bool, expired);
    OPResult r;
    try {
        // All rows share this status and message, even "access denied", so wording about expiry
        // must not be what marks a result as expired.
        aws::AwsError e(403, code, QStringLiteral("The security token included in the request is expired"));
        e.signed_with_session_token = session_token;
        throw e;
    } catch (...) {
        r = OPResult::from_exception("Could not refresh cloud nodes");
    }
    QVERIFY(r.error);
    QCOMPARE(r.msg, QString("Could not refresh cloud nodes"));
    QCOMPARE(r.error_code, expired ? OPResultErrorCode::EXPIRED_TOKEN : OPResultErrorCode::NONE);
    QCOMPARE(r.is_user_error, expired);
    QVERIFY2(r.details && r.details->contains(code + QStringLiteral(": The security token")), qPrintable(*r.details));
    // For "access denied", expired is false, so a traceback must be present; for "expired token"
    // it must be absent.
    QCOMPARE(r.details->contains(QStringLiteral("Traceback")), !expired);
    QCOMPARE(OPResult::from_json(r.to_json()), r);
}

void TestCoreResult::json_round_trip()
{
    // The newline and the quotes need escaping in JSON, so a careless writer would break this
    // text.
    OPResult r = OPResult::make_error("Access denied", QStringLiteral("line 1\nline 2 \"quoted\""),
                                      OPResultErrorCode::ACCESS_DENIED);
    r.add_msg("second");
    r.is_user_error = true;
    QCOMPARE(OPResult::from_json(r.to_json()), r);
    const OPResult ok = OPResult::make_success("fine");
    QCOMPARE(OPResult::from_json(ok.to_json()), ok);
    // Absent details must come back absent, not as an empty string.
    QVERIFY(!OPResult::from_json(ok.to_json()).details.has_value());
    QCOMPARE(OPResult::from_json(OPResult().to_json()).status, QString("unknown"));
}

void TestCoreResult::from_json_bad_text_is_error()
{
    // "[1,2]" is valid JSON but not an object, so parsing without an error is not enough. An
    // exception escaping from_json would fail the test too.
    for (const char* bad : {"", "{", "[1,2]", "not json"}) {
        const OPResult r = OPResult::from_json(bad);
        QVERIFY2(r.error, bad);
        QVERIFY(r.details.has_value());
    }
}

void TestCoreResult::msgs_joins_all_messages()
{
    OPResult r = OPResult::make_error("first");
    // A single message gets no separator; three are joined by two newlines, with none at the end.
    QCOMPARE(r.msgs(), QString("first"));
    r.add_msg("second");
    r.add_msg("third");
    QCOMPARE(r.msgs(), QString("first\nsecond\nthird"));
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestCoreResult)
#include "test_core_result.moc"
