/*
 * Checks constants, number and size formatting, fuzzy text scores, tab name shortening,
 * aggregation names and notebook paths with Qt Test. Most checks are table driven: a slot ending
 * in _data fills rows, and Qt runs the slot of the same name once per row, where QFETCH reads the
 * columns back by name and type. The default locale and the debug flag are process-wide state that
 * some tests change, so a hook run after each row puts them back. The fuzzy scores are also
 * compared with a Python process that receives the cases as JSON on its standard input and answers
 * with the expected ratios.
 */
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/LVXGenericUtil.h"
#include "lumivorex/shared/NodeNotebook.h"
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorex/shared/TextUtil.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QVersionNumber>
#include <QtTest>

#include <cmath>
#include <limits>

// Qt finds the private slots through the meta-object and pairs a test with its table by name, so
// renaming one of a pair without the other leaves the test without its rows. A QFETCH name or type
// that differs from the addColumn call fails when the test runs, not when it is compiled.
class TestShared : public QObject {
    Q_OBJECT

private slots:
    // Not a test: Qt Test recognises this name and calls it after each test function, and after
    // each row of a table driven one.
    void cleanup();

    void app_def_values_data();
    void app_def_values();
    void app_def_rules();

    void format_float_data();
    void format_float();
    void format_float_comma_decimal_point();
    void format_number_data();
    void format_number();

    void bytes_to_text_data();
    void bytes_to_text();
    void rows_to_text_data();
    void rows_to_text();
    void fuzzy_search_data();
    void fuzzy_search();
    void fuzzy_search_multi_word_data();
    void fuzzy_search_multi_word();
    void fuzzy_ratios_match_python();
    void shorten_tab_name_data();
    void shorten_tab_name();

    void aggregation_options();
    void aggregation_code_text_data();
    void aggregation_code_text();

    void notebook_server_path_data();
    void notebook_server_path();
};

// A node file's path in the notebook server: below the node user's home, the
// home left out once; a folder inside it spelled like the home stays.
void TestShared::notebook_server_path_data()
{
    QTest::addColumn<QString>("node_path");
    QTest::addColumn<QString>("server_path");
    QTest::addColumn<QString>("simple_url");
    QTest::newRow("below the home") << "/home/ubuntu/work/a.ipynb" << "work/a.ipynb"
                                    << "http://127.0.0.1:{port}/doc/tree/work/a.ipynb";
    // Replacing the home wherever it occurs would turn this path into xy.py; the expected
    // x/home/ubuntu/y.py requires that just the leading home goes.
    QTest::newRow("the home's name inside") << "/home/ubuntu/x/home/ubuntu/y.py" << "x/home/ubuntu/y.py"
                                            << "http://127.0.0.1:{port}/doc/tree/x/home/ubuntu/y.py";
    // The home's text occurs here too, but not at the start, so the path stays absolute. Its own
    // leading slash follows the one after tree, which explains the double slash in the expected
    // URL.
    QTest::newRow("elsewhere") << "/data/home/ubuntu/z.py" << "/data/home/ubuntu/z.py"
                               << "http://127.0.0.1:{port}/doc/tree//data/home/ubuntu/z.py";
}

void TestShared::notebook_server_path()
{
    QFETCH(QString, node_path);
    QFETCH(QString, server_path);
    QFETCH(QString, simple_url);
    // With a null second argument the expected home is /home/ubuntu.
    QCOMPARE(NodeNotebook::server_path(node_path, nullptr), server_path);
    // The {port} marker is expected unreplaced in the URL when the third argument is true.
    QCOMPARE(NodeNotebook::url(node_path, nullptr, true), simple_url);
}

// A failing QCOMPARE returns from the test at once, so a reset at the end of the test itself would
// be skipped. Done here, it also happens after a failure, and a German decimal comma or a raised
// debug flag can't reach the next row.
void TestShared::cleanup()
{
    QLocale::setDefault(QLocale::c());
    lumivorexcore::CoreDef::DEBUG = false;
}

// Application constants

void TestShared::app_def_values_data()
{
    // QVariant columns let one table hold texts, flags, integers and doubles, each with its own
    // type.
    QTest::addColumn<QVariant>("actual");
    QTest::addColumn<QVariant>("expected");

// The name is used twice: #name becomes the row's title and AppDef::name the actual value. The
// expected literal must have the constant's type as well as its value, so write 1.0 and not 1 for
// a double.
#define ROW(name, value) QTest::newRow(#name) << QVariant(AppDef::name) << QVariant(value)
    ROW(CONFIG_DIR, QStringLiteral(".lumivorex"));
    ROW(APP_VERSION, QStringLiteral("22.7.0"));
    ROW(WARN_WHILE_GUI_CLOSING, true);
    ROW(TRACE_MEMORY, false);
    ROW(DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS, 0.5);
    ROW(COPY_ROWS_ASK_IF_BIGGER, 100000);
    ROW(TAB_WIDGET_NAME_PREFIX, QStringLiteral("tabwidget_"));
    ROW(MAX_OPEN_WS, 100);
    ROW(ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK, 100);
    ROW(STATUS_DISPLAY_LETTER_PER_MSEC, 90);
    ROW(ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN, 50);
    ROW(MAX_UNIQUE_VALUES_TO_GET, 50000);
    ROW(MAIN_WIN_DEF_WIDTH, 1456);
    ROW(MAIN_WIN_DEF_HEIGHT, 791);
    ROW(TBL_VIEW_FONT_SIZE_INCREMENT, 0);
    ROW(TBL_VIEW_VERTICAL_HEADER_INCREMENT, 10);
    ROW(GRAPH_HIST, QStringLiteral("Histogram"));
    ROW(GRAPH_PLOT, QStringLiteral("Plot"));
    ROW(GRAPH_BAR, QStringLiteral("Bar"));
    ROW(GRAPH_BARH, QStringLiteral("Horizontal Bar"));
    ROW(GRAPH_SCATTER, QStringLiteral("Scatter Plot"));
    ROW(GRAPH_HIST_R_WIDTH, 1.0);
    ROW(GRAPH_SCATTER_SIZE_LOC, QStringLiteral("lower right"));
    ROW(GRAPH_SCATTER_COLOR_LOC, QStringLiteral("upper left"));
    ROW(GRAPH_MULTI_LAYER_ALPHA, 0.9);
    ROW(GRAPH_FIG_SIZE_WIDTH, 8);
    ROW(GRAPH_FIG_SIZE_HEIGHT, 6);
    ROW(GRAPH_RENDER_CHUNK_SIZE, 5000);
    ROW(M_HIST_MAX_WIDTH, 200);
    ROW(M_HIST_MIN_WIDTH, 50);
    ROW(M_HIST_WITH_LABELS_MAX_WIDTH, 300);
    ROW(M_HIST_MIN_MAX_HEIGHT, 52);
    ROW(M_HIST_TOOL_TIP_DURATION, 60000);
    ROW(MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME, 50);
    ROW(FORMULA_MISSING_PARAM_PLACEHOLDER, QStringLiteral("___"));
    ROW(EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT, 1000);
    ROW(CLOUD_INSTANCE_DEFAULT_NAME_PREFIX, QStringLiteral("Node "));
    ROW(SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC, 1000);
    ROW(SLEEP_TO_RECHECK_PROFILE, 3);
    ROW(SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC, 2);
    ROW(MAX_RECOMMENDED_ROWS_TO_SAVE, 50000);
    ROW(HELP_TAB_NAME, QStringLiteral("Docs"));
    ROW(RECOMMENDED_TRAINING_SIZE, 100000);
    ROW(RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL, 100);
    ROW(CHECK_IF_MODEL_COMPLETED_SEC, 10);
    ROW(MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED, 10);
    // The value is 2 to the power 32, beyond a 32-bit int, so the literal is made a 64-bit one to
    // match the type of the constant.
    ROW(WARN_FOR_LOW_RAM, Q_INT64_C(4294967296));
    ROW(TAB_ID_EXPLORE, 0);
    ROW(TAB_ID_CLOUD, 1);
    ROW(NAVIGATE_BOX_MIN_HEIGHT, 200);
#undef ROW
}

void TestShared::app_def_values()
{
    QFETCH(QVariant, actual);
    QFETCH(QVariant, expected);
    // Compared before the values because QVariant equality may convert between numeric types: an
    // int 1 and a double 1.0 could pass as equal, and a changed constant type would go unnoticed.
    QCOMPARE(actual.userType(), expected.userType());
    QCOMPARE(actual, expected);
}

// Checks how constants behave when they are combined or compared, which the plain value table
// can't show.
void TestShared::app_def_rules()
{
    // A page name carries its tab id behind the prefix's only underscore.
    const QString page = AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(12);
    QCOMPARE(page, QStringLiteral("tabwidget_12"));
    // Section 1 onwards is the text after the first underscore: tabwidget_12 gives 12. With
    // another underscore in the prefix, the section would hold more than the number and toInt
    // would return 0.
    QCOMPARE(page.section(QLatin1Char('_'), 1).toInt(), 12);

    // The cast comes before the shift, since shifting a 32-bit int by 32 places is undefined.
    QCOMPARE(AppDef::WARN_FOR_LOW_RAM, qint64(1) << 32);
    // One more than the largest quint32, 4294967295, so storing the constant in an unsigned 32-bit
    // variable would wrap it to 0.
    QVERIFY(AppDef::WARN_FOR_LOW_RAM > qint64(std::numeric_limits<quint32>::max()));
    QCOMPARE(AppDef::WARN_FOR_LOW_RAM / 1073741824, 4);

    QCOMPARE(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX + QString::number(3 + 1),
             QStringLiteral("Node 4"));
    QCOMPARE(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER + QStringLiteral("x")
                 + AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER,
             QStringLiteral("___x___"));

    // A version number, not a text: 22.10.0 is newer.
    QVERIFY(QVersionNumber::fromString(QStringLiteral("22.10.0"))
            > QVersionNumber::fromString(AppDef::APP_VERSION));
    // Shows why the parsed comparison above is needed: as text, the fourth character decides, and
    // 1 sorts before 7, which would make 22.10.0 the older one.
    QVERIFY(QStringLiteral("22.10.0") < AppDef::APP_VERSION);

    // The constant is a factor, not a divisor: 20 times 90 gives 1800.
    QCOMPARE(20 * AppDef::STATUS_DISPLAY_LETTER_PER_MSEC, 1800);
}

// Number formatting

void TestShared::format_float_data()
{
    // The number of decimals depends on the magnitude. In the normal form, 0.001234 keeps five,
    // 0.123456 four and 3.14159 three, while 1234.56789 keeps four again and 123456.789 two. The
    // less space form goes from four to three to two, then one from 1000 up. Trailing zeros are
    // dropped, and a value that would round to 0 is written with an exponent.
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("less_space");
    QTest::addColumn<QString>("expected");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        // Becomes the title of the row, with a suffix added for the less space variant.
        const char* name;
        double value;
        const char* normal;
        // Expected text with less_space set; the field before it holds the text without it.
        const char* less;
    };
    // Many rows sit at a border between two precisions. For example, 0.00999 keeps five decimals
    // normally, but with four it rounds to 0.0100 and shows as 0.01. Similarly, -0.00001 fits in
    // five decimals, but four would leave nothing, so the less space text is -1e-05.
    const Row rows[] = {
        {"zero", 0.0, "0", "0"},
        {"negative zero", -0.0, "-0", "-0"},
        {"tiny negative", -0.000001, "-1e-06", "-1e-06"},
        {"small negative", -0.00001, "-0.00001", "-1e-05"},
        {"millionth", 0.000001, "1e-06", "1e-06"},
        {"below the decimals", -0.0000004, "-4e-07", "-4e-07"},
        {"1e-10", 1e-10, "1e-10", "1e-10"},
        {"tiny with digits", 1.192859796e-10, "1.19286e-10", "1.1929e-10"},
        {"smallest double", 4.9406564584124654e-324, "4.94066e-324", "4.9407e-324"},
        {"first digit at the last decimal", 0.0000123, "0.00001", "1.23e-05"},
        {"below 0.01", 0.001234, "0.00123", "0.0012"},
        {"just below 0.01", 0.00999, "0.00999", "0.01"},
        {"0.01", 0.01, "0.01", "0.01"},
        {"half", 0.5, "0.5", "0.5"},
        {"below 1", 0.123456, "0.1235", "0.123"},
        {"rounds to 1", 0.999999, "1", "1"},
        {"pi", 3.14159, "3.142", "3.14"},
        {"hundred", 100.0, "100", "100"},
        {"rounds to 1000", 999.9999, "1000", "1000"},
        {"just below 1000", 999.99949, "999.999", "1000"},
        {"above 1000", 1234.56789, "1234.5679", "1234.6"},
        {"above 10000", 12345.678, "12345.678", "12345.7"},
        {"above 100000", 123456.789, "123456.79", "123456.8"},
        {"just below 9999999", 9999998.25, "9999998.25", "9999998.2"},
        {"9999999", 9999999.0, "9999999", "9999999"},
        {"9999999.5", 9999999.5, "9999999.5", "9999999.5"},
        {"9999999.25", 9999999.25, "9999999.2", "9999999.2"},
        {"no grouping", 123456789.25, "123456789.2", "123456789.2"},
        {"negative large", -1234.5678, "-1234.5678", "-1234.6"},
        {"workbook value", 1.006012283, "1.006", "1.01"},
        {"negative workbook value", -1.192859796, "-1.193", "-1.19"},
        {"negative below 1", -0.123456, "-0.1235", "-0.123"},
        {"negative above 100000", -123456.789, "-123456.79", "-123456.8"},
        {"tie to even", 0.03125, "0.0312", "0.031"},
        {"exact tie", 2.5, "2.5", "2.5"},
        {"nan", nan, "nan", "nan"},
        {"negative nan", -nan, "nan", "nan"},
        {"inf", inf, "inf", "inf"},
        {"-inf", -inf, "-inf", "-inf"},
    };
    // Each entry yields two rows, one per setting of less_space, so both texts for a value stay
    // side by side in the table.
    for (const Row& row : rows) {
        QTest::newRow(row.name) << row.value << false << QString::fromLatin1(row.normal);
        QTest::newRow(QByteArray(row.name) + " less space")
            << row.value << true << QString::fromLatin1(row.less);
    }
    // Ties at the chosen number of decimals go to the even digit.
    QTest::newRow("1.0625 tie") << 1.0625 << false << QStringLiteral("1.062");
    // Looks like a tie but isn't: the nearest double lies slightly below 1.0675, so it goes down
    // to 1.067. An exact tie would have gone to the even 1.068.
    QTest::newRow("1.0675 as a double") << 1.0675 << false << QStringLiteral("1.067");
}

void TestShared::format_float()
{
    QFETCH(double, value);
    QFETCH(bool, less_space);
    QFETCH(QString, expected);
    const NumberFormatUtil util(less_space);
    QCOMPARE(util.format_float(value), expected);
    // A value and its negation show the same digits; no number but zero
    // shows as 0.
    if (!std::isnan(value) && value != 0) {
        // Taking the absolute value makes each row test both signs, whichever sign the table has.
        // NaN is left out because its sign isn't shown, and zero because it has no digit from 1 to
        // 9 to find.
        const QString positive = util.format_float(std::fabs(value));
        QCOMPARE(util.format_float(-std::fabs(value)), QStringLiteral("-") + positive);
        QVERIFY2(positive.contains(QRegularExpression("[1-9]|inf")), qPrintable(positive));
    }
}

void TestShared::format_float_comma_decimal_point()
{
    // Must be built before the default locale changes, because the last check relies on it still
    // using a point.
    const NumberFormatUtil before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const NumberFormatUtil util;
    const NumberFormatUtil narrow(true, true);

    QCOMPARE(util.decimal_point, QStringLiteral(","));
    // German groups thousands with a point, yet the separator is expected to be empty: 12345678.9
    // becomes 12345678,9 without grouping.
    QCOMPARE(util.thousands_sep, QString());
    QCOMPARE(util.format_float(1234.5), QStringLiteral("1234,5"));
    // The decimal comma has to disappear together with the trailing zeros, or 2.0 would show as
    // "2,".
    QCOMPARE(util.format_float(2.0), QStringLiteral("2"));
    QCOMPARE(util.format_float(0.001234), QStringLiteral("0,00123"));
    QCOMPARE(util.format_float(12345678.9), QStringLiteral("12345678,9"));
    QCOMPARE(util.format_float(100.0), QStringLiteral("100"));
    QCOMPARE(util.format_float(std::nan("")), QStringLiteral("nan"));
    // The comma is also expected in the exponent form, so the replacement can't be limited to
    // fixed notation.
    QCOMPARE(util.format_float(-1.5e-7), QStringLiteral("-1,5e-07"));
    QCOMPARE(narrow.format_float(1234.56789), QStringLiteral("1234,6"));
    QCOMPARE(util.format_number(QVariant(2.5)), QStringLiteral("2,5"));
    QCOMPARE(util.format_int(-1000000), QStringLiteral("-1000000"));

    // An instance keeps the decimal point it was built with.
    QCOMPARE(before.format_float(1234.5), QStringLiteral("1234.5"));
}

void TestShared::format_number_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    // Flags are shown as numbers, 1 and 0, not as the words true and false.
    QTest::newRow("true") << QVariant(true) << QStringLiteral("1");
    QTest::newRow("false") << QVariant(false) << QStringLiteral("0");
    QTest::newRow("int") << QVariant(7) << QStringLiteral("7");
    QTest::newRow("minus one million") << QVariant(qint64(-1000000)) << QStringLiteral("-1000000");
    // This is 2 to the power 53 plus 1, which a double can't hold. A detour through double would
    // show a final 2 instead of 3.
    QTest::newRow("large int, not grouped")
        << QVariant(qint64(9007199254740993)) << QStringLiteral("9007199254740993");
    // Read as a signed 64-bit value, this would show as -1, so unsigned variants need their own
    // handling.
    QTest::newRow("max unsigned") << QVariant(std::numeric_limits<quint64>::max())
                                  << QStringLiteral("18446744073709551615");
    QTest::newRow("float") << QVariant(2.50) << QStringLiteral("2.5");
    QTest::newRow("single float") << QVariant(0.5f) << QStringLiteral("0.5");
    QTest::newRow("text") << QVariant(QStringLiteral("abc")) << QStringLiteral("abc");
    // Text passes through unchanged even if it looks like a number: the final zero stays here,
    // while the double 2.50 above loses it.
    QTest::newRow("numeric text") << QVariant(QStringLiteral("1.50")) << QStringLiteral("1.50");
}

void TestShared::format_number()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    const NumberFormatUtil util;
    QCOMPARE(util.format_number(value), expected);
    // Runs the same value again with the debug flag raised, since the flag must not alter the
    // text. The flag is lowered again after the row.
    lumivorexcore::CoreDef::DEBUG = true;
    QCOMPARE(util.format_number(value), expected);
}

// Text utilities

void TestShared::bytes_to_text_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("estimated");
    QTest::addColumn<QString>("expected");

    const qint64 kb = 1024, mb = 1048576, gb = 1073741824;
    // Zero bytes give an empty text, unlike zero rows, which give "0".
    QTest::newRow("zero") << qint64(0) << false << QString();
    QTest::newRow("one") << qint64(1) << false << QStringLiteral("1 bytes");
    // Below 1 KB the count is written in full, so no tilde appears even when the size is marked as
    // estimated.
    QTest::newRow("1023 estimated") << qint64(1023) << true << QStringLiteral("1023 bytes");
    QTest::newRow("1 KB") << kb << false << QStringLiteral("1 KB");
    QTest::newRow("1 KB estimated") << kb << true << QStringLiteral("~1 KB");
    QTest::newRow("1535") << qint64(1535) << false << QStringLiteral("1 KB");
    QTest::newRow("1536") << qint64(1536) << false << QStringLiteral("2 KB");
    // 2560 / 1024 is exactly 2.5 and goes to the even 2; the next row's 3.5 goes to the even 4.
    // Rounding halves upwards would give 3 KB here.
    QTest::newRow("2.5 KB to even") << qint64(2560) << false << QStringLiteral("2 KB");
    QTest::newRow("3.5 KB to even") << qint64(3584) << false << QStringLiteral("4 KB");
    // The unit is chosen from the unrounded size. One byte below 1 MB is still counted in KB, and
    // 1023.999 then rounds to 1024 KB instead of moving on to 1 MB.
    QTest::newRow("below 1 MB") << mb - 1 << false << QStringLiteral("1024 KB");
    QTest::newRow("1 MB") << mb << false << QStringLiteral("1 MB");
    QTest::newRow("below 1 GB") << gb - 1 << true << QStringLiteral("~1024 MB");
    QTest::newRow("1 GB") << gb << false << QStringLiteral("1 GB");
    // From 1 GB up one decimal is kept, and the exact tie 1.25 goes to the even 1.2. A zero
    // decimal is dropped, as in 1 GB.
    QTest::newRow("1.25 GB to even") << gb + gb / 4 << false << QStringLiteral("1.2 GB");
    QTest::newRow("1.5 GB") << gb + gb / 2 << false << QStringLiteral("1.5 GB");
    QTest::newRow("2 GB") << 2 * gb << false << QStringLiteral("2 GB");
    // GB is the largest unit expected, so 4 TB stays a four-digit number of GB.
    QTest::newRow("4 TB in GB") << 4096 * gb << true << QStringLiteral("~4096 GB");
}

void TestShared::bytes_to_text()
{
    QFETCH(qint64, bytes);
    QFETCH(bool, estimated);
    QFETCH(QString, expected);
    QCOMPARE(TextUtil::bytes_to_text(bytes, estimated), expected);
    // An unknown size gives an empty text whether or not it is marked as estimated; this doesn't
    // depend on the row's byte count.
    QCOMPARE(TextUtil::bytes_to_text(std::nullopt, estimated), QString());
}

void TestShared::rows_to_text_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<bool>("estimated");
    QTest::addColumn<bool>("long_text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero") << qint64(0) << false << false << QStringLiteral("0");
    // As with bytes, a count below the first unit is exact text, so the estimate mark is left out.
    QTest::newRow("999 estimated") << qint64(999) << true << false << QStringLiteral("999");
    QTest::newRow("1000") << qint64(1000) << false << false << QStringLiteral("1K");
    QTest::newRow("1000 estimated") << qint64(1000) << true << false << QStringLiteral("~1K");
    QTest::newRow("1000 estimated long") << qint64(1000) << true << true
                                         << QStringLiteral("~1 thousand");
    QTest::newRow("1500") << qint64(1500) << false << false << QStringLiteral("2K");
    QTest::newRow("2500 to even") << qint64(2500) << false << false << QStringLiteral("2K");
    QTest::newRow("999499") << qint64(999499) << false << false << QStringLiteral("999K");
    // 999.5 is a tie and goes to the even 1000, but the unit was settled before rounding, so the
    // text is 1000K and not 1M.
    QTest::newRow("999500") << qint64(999500) << false << false << QStringLiteral("1000K");
    QTest::newRow("999999") << qint64(999999) << false << false << QStringLiteral("1000K");
    QTest::newRow("1M") << qint64(1000000) << false << false << QStringLiteral("1M");
    QTest::newRow("1.25M to even") << qint64(1250000) << false << false << QStringLiteral("1.2M");
    // Not a tie in binary: the double nearest 1.05 is slightly above it, so the text is 1.1M. By
    // contrast, 1.25 in the row before is exact and goes to the even 1.2.
    QTest::newRow("1.05M above the tie") << qint64(1050000) << false << false
                                         << QStringLiteral("1.1M");
    QTest::newRow("2M") << qint64(2000000) << false << false << QStringLiteral("2M");
    QTest::newRow("12.3 million") << qint64(12345678) << true << true
                                  << QStringLiteral("~12.3 million");
    QTest::newRow("999.95M") << qint64(999950000) << false << false << QStringLiteral("1000M");
    QTest::newRow("1B") << qint64(1000000000) << false << false << QStringLiteral("1B");
    QTest::newRow("1.5 billion") << qint64(1500000000) << false << true
                                 << QStringLiteral("1.5 billion");
}

void TestShared::rows_to_text()
{
    QFETCH(qint64, rows);
    QFETCH(bool, estimated);
    QFETCH(bool, long_text);
    QFETCH(QString, expected);
    QCOMPARE(TextUtil::rows_to_text(rows, estimated, long_text), expected);
}

void TestShared::fuzzy_search_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    // Built from a code point because this character takes two UTF-16 units in a QString, which
    // the row on characters depends on.
    const QString smile = QString::fromUcs4(reinterpret_cast<const uint*>(U"\U0001F600"), 1);
    // The score is twice the matched characters over the sum of both lengths. Here "colo" and "r"
    // match, so it is 2 * 5 / (5 + 6) = 10 / 11.
    QTest::newRow("color/colour") << "color" << "colour" << 10.0 / 11;
    QTest::newRow("identical") << "price" << "price" << 1.0;
    QTest::newRow("both empty") << "" << "" << 1.0;
    QTest::newRow("empty key") << "" << "price" << 0.0;
    QTest::newRow("empty text") << "price" << "" << 0.0;
    // The score isn't symmetric. Among equally long blocks the earliest in the text wins: in
    // "tide" that is the t, the last letter of "diet", which leaves nothing to match after it, so
    // 2 * 1 / 8. Swapped, d and then e match, giving 2 * 2 / 8.
    QTest::newRow("diet in tide") << "diet" << "tide" << 0.25;
    QTest::newRow("tide in diet") << "tide" << "diet" << 0.5;
    QTest::newRow("case matters") << "Price" << "price" << 0.8;
    // Two of two and three characters match, so 2 * 2 / 5 = 0.8. Counting UTF-16 units would give
    // 2 * 3 / 7 instead.
    QTest::newRow("characters, not UTF-16 units")
        << smile + QStringLiteral("b") << QStringLiteral("a") + smile + QStringLiteral("b") << 0.8;
    // A key of 200 characters or more leaves its frequent characters out of the
    // index; a match found through the others still grows over them.
    QTest::newRow("popular characters extend a block")
        << QString(QStringLiteral("ab")).repeated(150) + QStringLiteral("xyz")
        << QStringLiteral("zzabababxyzab") << 18.0 / 316;
    // The frequent e can't start a match, but q can. The first q grows to "qeee", then the last q
    // matches alone: 5 characters, so 2 * 5 / (252 + 5).
    QTest::newRow("popular run between rare ends")
        << QStringLiteral("q") + QString(250, QLatin1Char('e')) + QStringLiteral("q")
        << QStringLiteral("qeeeq") << 10.0 / 257;
    // Each character of this 249 character key is frequent, so nothing is left to start a block
    // and the score is 0 despite the obvious likeness.
    QTest::newRow("only popular characters match nothing")
        << QString(10, QLatin1Char('x')) + QStringLiteral("col-").repeated(60).chopped(1)
        << QStringLiteral("col-col-xxxx-col") << 0.0;
}

void TestShared::fuzzy_search()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(double, expected);
    const double score = TextUtil::fuzzy_search(key, text);
    // qFuzzyCompare uses a relative tolerance, which is useless when one side is 0. Adding 1 to
    // both sides keeps the rows that expect 0.0 meaningful.
    QVERIFY2(qFuzzyCompare(1.0 + score, 1.0 + expected),
             qPrintable(QString::number(score, 'g', 17)));
}

void TestShared::fuzzy_search_multi_word_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    QTest::newRow("whole word") << "sum" << "Cumulative sum of values" << 1.0;
    QTest::newRow("case matters") << "sum" << "SUM" << 0.0;
    // The text is split at white space and the best word counts: "average" contains a, v and g in
    // order, so 2 * 3 / (7 + 3) = 0.6.
    QTest::newRow("best word") << "avg" << "average of values" << 0.6;
    QTest::newRow("blanks only") << "avg" << " \t\n " << 0.0;
    QTest::newRow("empty text") << "avg" << "" << 0.0;
    // The no-break space, the em space and the control character U+001F each have to end a word.
    // If the last one didn't, "mean" would be joined to the z before it and score below 1.
    QTest::newRow("unicode white space")
        << "mean" << QStringLiteral("x\u00A0y\u2003z\u001Fmean") << 1.0;
    // The whole of "cumsum" is one word, so the three matching letters give 2 * 3 / (6 + 3) and
    // not a full score.
    QTest::newRow("no split inside a word") << "sum" << "cumsum" << 2.0 * 3 / 9;
}

void TestShared::fuzzy_search_multi_word()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(double, expected);
    const double score = TextUtil::fuzzy_search_multi_word(key, text);
    QVERIFY2(qFuzzyCompare(1.0 + score, 1.0 + expected),
             qPrintable(QString::number(score, 'g', 17)));
}

// The ratios against Python's own difflib.SequenceMatcher(None, word, key)
// (Debian's interpreter): words and keys over small alphabets, so that
// longest blocks tie often, and keys of 200 characters or more, whose
// frequent characters the junk heuristic leaves out of the search.
void TestShared::fuzzy_ratios_match_python()
{
    // A fixed path keeps a different interpreter found through PATH from being used. Where it
    // can't be executed, the test is skipped rather than failed.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable())
        QSKIP("Debian's /usr/bin/python3 is not installed");
    struct Case {
        QString key;
        QString text;
    };
    // Hand-picked edge cases come first: empty texts, unusual white space and keys of 200
    // characters or more with frequent characters. The generated cases are appended after them.
    QList<Case> cases = {
        {"color", "colour"},
        {"sum", "Cumulative sum of values"},
        {"avg", "average of values"},
        {"", ""},
        {"abc", ""},
        {"", "abc"},
        {"mean", QStringLiteral("x\u00A0y\u2003z\u001Fmean\u0085w")},
        {QString(QStringLiteral("ab")).repeated(150) + "xyz", "zzabababxyzab"},
        {"q" + QString(250, 'e') + "q", "qeeeq"},
        {QString(199, 'a') + "b", QString(5, 'a') + "b"},
        {QString(200, 'a') + "b", QString(5, 'a') + "b"},
        {QString(10, 'x') + QStringLiteral("col-").repeated(60).chopped(1), "col-col-xxxx-col"},
    };
    // A fixed pseudo-random series of words and keys.
    quint32 seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing case number means the same
    // texts on the next run. Unsigned overflow wraps by definition, and the result takes the
    // higher bits because the low ones repeat quickly.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    // Draws from code points, so length counts characters even when the alphabet has one outside
    // the 16-bit range. A letter listed twice in the alphabet is drawn twice as often.
    auto random_text = [&next](int length, const QString& alphabet) {
        const QVector<uint> letters = alphabet.toUcs4();
        QVector<uint> out;
        for (int i = 0; i < length; ++i)
            out << letters[int(next() % quint32(letters.size()))];
        return QString::fromUcs4(out.constData(), out.size());
    };
    const QStringList alphabets = {"ab", "abc ", "abcdefgh", "aab ccd", QStringLiteral("e\u00e9\U0001F600 ")};
    // 199, 200 and 201 surround the length at which frequent characters start to be left out.
    const int key_lengths[] = {1, 3, 8, 40, 199, 200, 201, 260, 420};
    // Adds 3 * 5 * 9 = 135 cases. Blanks are removed from the key's alphabet but kept in the
    // text's, so a text of 1 to 60 characters can split into words. The braces evaluate the key
    // before the text, which keeps the random series the same with different compilers.
    for (int round = 0; round < 3; ++round)
        for (const QString& alphabet : alphabets)
            for (const int key_length : key_lengths)
                cases.append({random_text(key_length, alphabet.trimmed().isEmpty() ? "ab" : alphabet.simplified().remove(' ')),
                              random_text(int(1 + next() % 60), alphabet)});

    QJsonArray input;
    for (const Case& c : cases)
        input.append(QJsonArray{c.key, c.text});
    QProcess p;
    // The text is passed as the first sequence and the key as the second. That order matters,
    // because the ratio isn't symmetric and frequent characters are judged in the second sequence.
    // A text without words gets 0.0 through the default, where max would otherwise raise an error.
    p.start(python, {"-c", "import sys, json, difflib\n"
                           "out = []\n"
                           "for key, text in json.load(sys.stdin):\n"
                           "    whole = difflib.SequenceMatcher(None, text, key).ratio()\n"
                           "    words = max((difflib.SequenceMatcher(None, w, key).ratio() for w in text.split()),"
                           " default=0.0)\n"
                           "    out.append([whole, words])\n"
                           "json.dump(out, sys.stdout)\n"});
    QVERIFY(p.waitForStarted());
    p.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    // The script reads its input to the end, so without closing this side it would keep waiting
    // and the test would run into the 60 second limit.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QJsonArray expected = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    // Output that isn't valid JSON parses to an empty array, so this check stops the test before
    // the loop reads results by index.
    QCOMPARE(expected.size(), cases.size());
    int long_keys = 0;
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Counted in code points, as a key with wide characters has more UTF-16 units than
        // characters.
        long_keys += c.key.toUcs4().size() >= 200;
        const double whole = expected[i].toArray()[0].toDouble();
        const double words = expected[i].toArray()[1].toDouble();
        // Compared exactly, without a tolerance: Python writes doubles with enough digits to read
        // back the same value, so a difference in the last bit is a real difference in the
        // calculation.
        QVERIFY2(TextUtil::fuzzy_search(c.key, c.text) == whole,
                 qPrintable(QString("case %1: %2 != %3").arg(i).arg(TextUtil::fuzzy_search(c.key, c.text), 0, 'g', 17).arg(whole, 0, 'g', 17)));
        QVERIFY2(TextUtil::fuzzy_search_multi_word(c.key, c.text) == words,
                 qPrintable(QString("case %1 (words): %2 != %3").arg(i).arg(TextUtil::fuzzy_search_multi_word(c.key, c.text), 0, 'g', 17).arg(words, 0, 'g', 17)));
    }
    // Guards the cases themselves: the four generated lengths from 200 up give 4 * 5 * 3 = 60 long
    // keys before the hand-picked ones. If someone shortens the lists, this fails instead of
    // quietly losing that coverage.
    QVERIFY(long_keys > 40);
}

void TestShared::shorten_tab_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    const QString thirty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123");
    const QString smile = QString::fromUcs4(reinterpret_cast<const uint*>(U"\U0001F600"), 1);
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("30 unchanged") << thirty << thirty;
    // A name over 30 characters keeps its first 18 and last 10 around two dots, 30 in total. Here
    // s, t and u are dropped.
    QTest::newRow("31 shortened") << QStringLiteral("abcdefghijklmnopqrstuvwxyz01234")
                                  << QStringLiteral("abcdefghijklmnopqr..vwxyz01234");
    // 30 of these are 60 UTF-16 units, so the limit has to count characters; cutting by units
    // could also split one in half.
    QTest::newRow("30 wide characters unchanged") << smile.repeated(30) << smile.repeated(30);
    QTest::newRow("31 wide characters")
        << smile.repeated(31) << smile.repeated(18) + QStringLiteral("..") + smile.repeated(10);
}

void TestShared::shorten_tab_name()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(TextUtil::shorten_tab_name(name), expected);
}

// Aggregation names

void TestShared::aggregation_options()
{
    QStringList options = LVXGenericUtil::get_aggregation_gui_options();
    QCOMPARE(options,
             (QStringList{"Sum", "Mean (Average)", "Median", "Min", "Max", "Count", "Std. Dev",
                          "Variance", "Product", "Skew", "Mean Abs. Dev."}));
    // Emptying the returned list must not affect a later call, which is expected to give 11 names
    // again.
    options.clear();
    QCOMPARE(LVXGenericUtil::get_aggregation_gui_options().size(), 11);

    // Matched to the names by position, so a new or moved option needs the same change here.
    const QStringList codes{"sum", "mean", "median", "min", "max", "count",
                            "std", "var",  "prod",   "skew", "mad"};
    const QStringList names = LVXGenericUtil::get_aggregation_gui_options();
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(LVXGenericUtil::aggregation_gui_to_code_text(names[i]), codes[i]);
}

void TestShared::aggregation_code_text_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("average any case") << "AveRAGE of rows" << "mean";
    QTest::newRow("mean alone") << "Mean" << "mean";
    // "Mean" alone gives mean, so the longer "mean abs" has to be recognised before the plain mean
    // rule takes the name.
    QTest::newRow("mean abs") << "MEAN ABSOLUTE" << "mad";
    // The beginning of the name is enough: the rest of "Variable" is ignored.
    QTest::newRow("variable") << "Variable" << "var";
    QTest::newRow("productivity") << "Productivity" << "prod";
    // A name that no rule recognises comes back in lower case instead of as an empty text or an
    // error.
    QTest::newRow("standard deviation") << "Standard Deviation" << "standard deviation";
    QTest::newRow("trailing blank") << "Sum " << "sum ";
    // Blanks aren't trimmed, so the leading one keeps this from being recognised as std and it
    // stays in the result.
    QTest::newRow("leading blank") << " Std" << " std";
    QTest::newRow("empty") << "" << "";
    // Lower case has to work beyond ASCII.
    QTest::newRow("unicode lower case") << QStringLiteral("ÉCART") << QStringLiteral("écart");
}

void TestShared::aggregation_code_text()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(LVXGenericUtil::aggregation_gui_to_code_text(name), expected);
}

// The main function made here creates no application object. QProcess still works in the Python
// comparison because that test uses the blocking waitFor calls and needs no event loop. The moc
// file is included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_APPLESS_MAIN(TestShared)
#include "test_shared.moc"
