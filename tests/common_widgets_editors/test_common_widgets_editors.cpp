// The mini histogram, the highlighters and code editors, and the sampling
// strip with its advanced dialog.
#include "FakeMainWin.h"

#include "lumivorex/common_widgets/AdvancedSettingsDialog.h"
#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/common_widgets/LVXHighlighter.h"
#include "lumivorex/common_widgets/LVXPythonHighlighter.h"
#include "lumivorex/common_widgets/LVXSQLHighlighter.h"
#include "lumivorex/common_widgets/LVXSQLTextEdit.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/common_widgets/MiniHistChartView.h"
#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/ui/Ui_AdvancedSamplingSettingsDialogBase.h"
#include "lumivorex/ui/Ui_SamplingSettingsWidgetBase.h"

#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/result/Err.h"

#include <QtCharts/QBarSeries>
#include <QtCharts/QHorizontalBarSeries>
#include <QtTest/QtTest>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace lumivorexcore;
using namespace QtCharts;

namespace {

// ---- highlighting masks -------------------------------------------------------

// A one-character code for each kind of format a highlighter paints.
struct FormatCode {
    // A colour name, resolved through QColor just as format_text resolves one, so "green" here is
    // the SVG green (0, 128, 0) and not Qt::green.
    const char* color;
    bool bold;
    bool italic;
    // One mask character stands for one document character, so a mask lines up column by column
    // with the text it describes.
    char code;
};

// K covers keywords, "self" and numbers alike, and O covers operators as well as the name after
// def, because those share a format. A mask therefore cannot tell "return" from a digit; it shows
// only which paint won.
const QVector<FormatCode> PYTHON_CODES = {{"green", false, false, 'K'},    {"red", false, false, 'O'},
                                          {"darkGray", false, false, 'B'}, {"darkGreen", false, false, 'S'},
                                          {"darkCyan", false, true, 'C'}};
// R and X are both red and differ only in boldness: R is an operator or a quoted string, X a
// missing-parameter marker. M is a parenthesis or a call, C a column reference, N a number.
const QVector<FormatCode> EXPRESSION_CODES = {{"darkCyan", false, false, 'C'}, {"red", false, false, 'R'},
                                              {"magenta", false, false, 'M'},  {"green", false, false, 'N'},
                                              {"red", true, false, 'X'}};
// O and N are both gray and only the bold flag keeps them apart, so an operator that lost its
// weight would turn up as a number in the mask.
const QVector<FormatCode> SQL_CODES = {{"green", true, false, 'K'}, {"gray", true, false, 'O'},
                                       {"red", false, false, 'S'},  {"gray", false, false, 'N'},
                                       {"darkCyan", false, true, 'C'}};

// The block's text as codes: "." where no format is painted, "?" for a
// format no code describes.
QString mask_of(const QTextBlock& block, const QVector<FormatCode>& codes)
{
    // QTextBlock::length counts the block separator, so one is taken off to get the visible
    // characters. An empty line has length 1 and gives an empty mask.
    QString mask(block.length() - 1, QLatin1Char('.'));
    // QSyntaxHighlighter puts its formats on the block's layout and leaves the document's own
    // character formats alone, so the layout is the place to read them from.
    for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        // Starting from "?" makes an unexpected colour or style show up as a mismatch in the
        // comparison instead of passing for unpainted text.
        QChar code = QLatin1Char('?');
        const QColor color = range.format.foreground().color();
        const bool bold = range.format.fontWeight() == QFont::Bold;
        const bool italic = range.format.fontItalic();
        for (const FormatCode& c : codes) {
            // Colour, weight and slant must agree together. The loop does not stop at a hit, so
            // the last matching entry wins, and each table has to keep its combinations distinct.
            if (color == QColor(QLatin1String(c.color)) && bold == c.bold && italic == c.italic)
                code = QLatin1Char(c.code);
        }
        // The second bound keeps a range that reaches past the text from writing beyond the mask.
        // Where ranges overlap, the later one overwrites the earlier.
        for (int i = range.start; i < range.start + range.length && i < mask.size(); ++i)
            mask[i] = code;
    }
    return mask;
}

// Highlights `lines` as one document and gives each block's mask and state.
template <typename Highlighter>
QPair<QStringList, QList<int>> highlight(const QStringList& lines, const QVector<FormatCode>& codes,
                                         std::function<Highlighter*(QTextDocument*)> make)
{
    QTextDocument doc;
    doc.documentLayout(); // a document reports its edits once it has a layout, as an editor's has
    // The highlighter has to be attached before the text is set: no event loop runs in this
    // function, so the edit made by setPlainText is what triggers the painting. The returned
    // pointer is dropped, which leaves the document as the one link to the highlighter.
    make(&doc);
    // Each entry of `lines` becomes one text block, so masks and states come back with the same
    // indexes as the input.
    doc.setPlainText(lines.join(QLatin1Char('\n')));
    QStringList masks;
    QList<int> states;
    for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next()) {
        masks << mask_of(b, codes);
        // A block's user state is -1 until something sets it. An expected 0 therefore also shows
        // that the highlighter visited the block.
        states << b.userState();
    }
    return {masks, states};
}

// ---- mini histogram -------------------------------------------------------------

using Counts = QVector<qlonglong>;
using Edges = QVector<double>;

// Test columns hold Qt containers, which QTest can store and fetch, while the histogram takes
// standard vectors. The element type may differ as well (qlonglong against int64_t), hence the
// copy element by element.
std::vector<int64_t> to_std(const Counts& v)
{
    return std::vector<int64_t>(v.begin(), v.end());
}
std::vector<double> to_std(const Edges& v)
{
    return std::vector<double>(v.begin(), v.end());
}

// Gives the n + 1 edges that n bars need: edges_0_to(3) is {0, 1, 2, 3} and edges_0_to(10, 10.0)
// runs from 0 to 100. With n = 0 the single edge 0 remains.
Edges edges_0_to(int n, double step = 1.0)
{
    Edges e;
    for (int i = 0; i <= n; ++i)
        e << i * step;
    return e;
}

// Collects the labels as caption and value pairs, down the left column and then down the right.
// Expected lists use the same order: entries 2 and 3 are the middle left pair, entries 8 and 9 the
// middle right pair.
QStringList label_texts(MiniHist& hist)
{
    QStringList out;
    for (QLabel* l : {hist.left1Label, hist.left1ValueLabel, hist.left2Label, hist.left2ValueLabel, hist.left3Label,
                      hist.left3ValueLabel, hist.right1Label, hist.right1ValueLabel, hist.right2Label,
                      hist.right2ValueLabel, hist.right3Label, hist.right3ValueLabel})
        out << l->text();
    return out;
}

// The view position of bar `i` (its middle, half way up).
QPoint bar_position(MiniHistChartView& view, int i)
{
    // The bar index is a coordinate on the category axis, which is x for vertical bars and y for
    // horizontal ones; 0.5 goes to the value axis. The type is read on each call because
    // update_chart can swap the series. An index of -1 or the bar count gives a point just outside
    // the bars.
    const bool vertical = view.series->type() == QAbstractSeries::SeriesTypeBar;
    const QPointF p = vertical ? view.chart()->mapToPosition(QPointF(i, 0.5)) : view.chart()->mapToPosition(QPointF(0.5, i));
    return p.toPoint();
}

// A chart view is a scroll area, so mouse events arrive at its viewport and not at the view
// itself. sendEvent delivers synchronously, which lets a test check the result on the next line.
void send_mouse(QWidget* viewport, QEvent::Type type, const QPoint& pos, Qt::MouseButton button = Qt::NoButton)
{
    QMouseEvent event(type, pos, viewport->mapToGlobal(pos), button, button, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
}

// ---- sampling -----------------------------------------------------------------------

SamplingSettingsPtr record(const QString& technique, std::optional<int64_t> app, int percentage,
                           std::optional<int64_t> node, std::optional<LVXEng> engine,
                           std::optional<int64_t> total = std::nullopt,
                           std::optional<int64_t> bytes = std::nullopt)
{
    auto s = std::make_shared<SamplingSettings>();
    // The fields are assigned one by one, without going through the record's operations, so a test
    // can start from combinations those would not settle on, such as 100 percent with 500 of 1000
    // rows, or a percentage of 150.
    s->sampling_technique = technique;
    s->sample_size_app = app;
    s->sample_size_app_percentage = percentage;
    s->sample_size_node = node;
    s->engine = engine;
    s->total_rows = total;
    s->total_size_in_bytes = bytes;
    return s;
}

// Runs `act` on the advanced dialog once `strip` has opened it; the dialog is
// closed (rejected) should `act` leave it open.
void when_dialog_opens(QWidget* strip, std::function<void(AdvancedSettingsDialog*)> act, bool* seen)
{
    // The counter and the polling function live on the heap because this function returns before
    // the first timer fires. `seen` is a plain pointer, so the caller's flag has to outlive the
    // polling.
    auto tries = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [strip, act, seen, tries, poll] {
        // The search goes through the strip's children, so it finds the dialog only while the
        // strip is its parent.
        auto* dialog = strip->findChild<AdvancedSettingsDialog*>();
        if (dialog && dialog->isVisible()) {
            *seen = true;
            // This runs from a timer inside the dialog's own event loop, while the click that
            // opened the dialog is still waiting to return.
            act(dialog);
            // A failing QCOMPARE or QVERIFY inside `act` returns from the lambda alone, with the
            // dialog still open. Rejecting it here lets the blocked click return, so the test ends
            // instead of hanging.
            if (dialog->isVisible())
                dialog->reject();
            return;
        }
        // Polls every 10 ms for up to 500 tries, about five seconds, then gives up with `*seen`
        // still false, which the test checks afterwards. Using the strip as timer context drops a
        // pending call if the strip is destroyed.
        if (++*tries < 500)
            QTimer::singleShot(10, strip, *poll);
    };
    // The first poll waits for an event loop to run, so this function must be called before the
    // click that opens the dialog; once the click blocks, nothing after it in the test runs.
    QTimer::singleShot(0, strip, *poll);
}

// Replaces a line edit's text by typing, key by key.
void retype(QLineEdit* edit, const QString& text)
{
    // Selecting first lets one Backspace empty the field in a single edit. The characters then
    // arrive one at a time, so the field's handler sees each intermediate value: "2000" passes
    // through 2, 20 and 200.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

} // namespace

// QTest runs the private slots in order of declaration, and a slot named x_data fills the table
// whose rows x then runs through one at a time. Apart from the global icon store the tests share
// no state: each builds its own widgets and records, so a single one can be run alone.
class TestEditors : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // Mini histogram chart view
    void chart_series_kind_data();
    void chart_series_kind();
    void chart_tool_tip_data();
    void chart_tool_tip();
    void chart_pointer_outside_bars();
    void chart_press();
    void chart_theme_data();
    void chart_theme();

    // Mini histogram widget and its statistics update
    void mini_hist_construction();
    void mini_hist_chart_width_in_a_wide_row();
    void update_stats_data();
    void update_stats();
    void update_stats_failures();
    void update_stats_two_value_then_full();
    void update_stats_long_values_shortened_visibly();

    // Highlighters
    void format_text_data();
    void format_text();
    void python_lines_data();
    void python_lines();
    void python_triple_quotes_across_lines();
    void python_triple_quotes_off();
    void expression_lines_data();
    void expression_lines();
    void expression_rule_counts();
    void sql_lines_data();
    void sql_lines();
    void sql_string_across_lines_is_not_coloured();

    // Editors
    void code_editor_keys_data();
    void code_editor_keys();
    void code_editor_home_end();
    void code_editor_look();
    void sql_editor();

    // Sampling strip and advanced dialog
    void strip_without_record();
    void strip_with_top_record();
    void strip_all_record_goes_to_hundred();
    void strip_choosing_techniques();
    void strip_typing_row_count_data();
    void strip_typing_row_count();
    void strip_description_data();
    void strip_description();
    void strip_record_technique_in_other_case();
    void strip_percentage_clamped_without_call();
    void strip_advanced_closed_without_ok_data();
    void strip_advanced_closed_without_ok();
    void strip_advanced_accepted();

    void dialog_shows_record();
    void dialog_top_rapids_multi();
    void dialog_edits();
    void dialog_typing_rows_data();
    void dialog_typing_rows();
    void dialog_limits();
};

// Runs once before the other slots. The strip and dialog tests expect non-null icons on their
// combo entries, and a strip without a main window uses this global store, so it is set up before
// any widget exists.
void TestEditors::initTestCase()
{
    icons_glbl.reset_icons();
}

// ---- Mini histogram chart view --------------------------------------------------------

void TestEditors::chart_series_kind_data()
{
    // The two lists run in parallel: step i feeds value_counts[i] bars to the same view and
    // expects the series type kinds[i].
    QTest::addColumn<QList<int>>("value_counts");
    QTest::addColumn<QList<int>>("kinds");
    const int bar = QAbstractSeries::SeriesTypeBar;
    const int horizontal = QAbstractSeries::SeriesTypeHorizontalBar;
    QTest::newRow("ten") << QList<int>{10} << QList<int>{bar};
    QTest::newRow("three") << QList<int>{3} << QList<int>{bar};
    // Three bars or more are drawn upright; two, one and none lie on their side. The rows for
    // three and two pin the boundary.
    QTest::newRow("two") << QList<int>{2} << QList<int>{horizontal};
    QTest::newRow("one") << QList<int>{1} << QList<int>{horizontal};
    QTest::newRow("none") << QList<int>{0} << QList<int>{horizontal};
    // One view goes through four updates and changes direction each time, so the series has to be
    // replaced both ways and not just once.
    QTest::newRow("ten after two") << QList<int>{2, 10, 1, 5} << QList<int>{horizontal, bar, horizontal, bar};
}

// Checks the chart after every update in a sequence, because an update may have to swap the series
// object and must leave no trace of the one before.
void TestEditors::chart_series_kind()
{
    QFETCH(QList<int>, value_counts);
    QFETCH(QList<int>, kinds);

    MiniHistChartView view(new QChart(), nullptr, nullptr);
    QCOMPARE(view.series->type(), QAbstractSeries::SeriesTypeBar); // before any update
    QCOMPARE(view.bar_set->count(), 0);
    for (int step = 0; step < value_counts.size(); ++step) {
        const int n = value_counts[step];
        std::vector<int64_t> values;
        for (int i = 0; i < n; ++i)
            values.push_back(i + 1);
        // n values need n + 1 edges. The total of 100 has no relation to the values; only the bar
        // count decides the series type.
        view.update_chart(values, to_std(edges_0_to(n)), 100, 1.0, 2.0);
        QCOMPARE(int(view.series->type()), kinds[step]);
        // Exactly one series has to remain. A swap that added the new series without taking the
        // old one out would give two here.
        QCOMPARE(view.chart()->series().size(), 1);
        // The view's own pointer must name the series that the chart shows, since a test, like
        // bar_position above, goes by `view.series`.
        QCOMPARE(view.chart()->series().first(), static_cast<QAbstractSeries*>(view.series));
        QCOMPARE(view.series->barSets(), QList<QBarSet*>{view.bar_set});
        QCOMPARE(view.bar_set->count(), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(view.bar_set->at(i), qreal(i + 1));
        QCOMPARE(view.bar_set->label(), QStringLiteral("LVXBarSet"));
        // The size cap is checked after each update, so swapping the series must not lift it.
        QCOMPARE(view.chart()->maximumSize(), QSizeF(200, 52));
    }
}

// Each row gives a histogram, the bar under the pointer and the exact rich text. The share is the
// bar's count over `total`, to one decimal and without a trailing ".0".
void TestEditors::chart_tool_tip_data()
{
    QTest::addColumn<Counts>("values");
    QTest::addColumn<Edges>("edges");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("text");

    // With a total of 8, the first bar's 5 samples give 62.5% and the last bar's 3 give 37.5%.
    const Counts ten{5, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    const Edges tens = edges_0_to(10, 10.0);
    QTest::newRow("first bar, upper edge excluded")
        << ten << tens << 8LL << 0 << "<b>&ge;0</b> to <b>&lt;10</b> <br><b>5</b> samples, <b>62.5%</b> ";
    QTest::newRow("empty bar") << ten << tens << 8LL << 4
                               << "<b>&ge;40</b> to <b>&lt;50</b> <br><b>0</b> samples, <b>0%</b> ";
    // The last bin is closed at both ends, so its text uses "less than or equal" where the other
    // bins use "less than".
    QTest::newRow("last bar, upper edge included")
        << ten << tens << 8LL << 9 << "<b>&ge;90</b> to <b>&le;100</b> <br><b>3</b> samples, <b>37.5%</b> ";
    QTest::newRow("all samples in one bar")
        << Counts{0, 0, 7} << Edges{0, 1, 2, 3} << 7LL << 2
        << "<b>&ge;2</b> to <b>&le;3</b> <br><b>7</b> samples, <b>100%</b> ";
    QTest::newRow("one of three") << Counts{1, 1, 1} << Edges{0, 1, 2, 3} << 3LL << 1
                                  << "<b>&ge;1</b> to <b>&lt;2</b> <br><b>1</b> samples, <b>33.3%</b> ";
    QTest::newRow("fractional edges") << Counts{2, 2, 4} << Edges{0.5, 1.25, 2.0, 2.75} << 8LL << 1
                                      << "<b>&ge;1.25</b> to <b>&lt;2</b> <br><b>2</b> samples, <b>25%</b> ";
    // 1 of 16 is exactly 6.25%, a true tie, and it goes to the even digit: 6.2. The third count of
    // 0 keeps the histogram at three bars, as two would switch to the "has" wording.
    QTest::newRow("half to even, down") << Counts{1, 15, 0} << Edges{0, 1, 2, 3} << 16LL << 0
                                        << "<b>&ge;0</b> to <b>&lt;1</b> <br><b>1</b> samples, <b>6.2%</b> ";
    // 3 of 16 is exactly 18.75%. Here the even neighbour lies above, so the tie goes up to 18.8.
    // Together with the row before, this rules out both plain rounding up and cutting off.
    QTest::newRow("half to even, up") << Counts{3, 13, 0} << Edges{0, 1, 2, 3} << 16LL << 0
                                      << "<b>&ge;0</b> to <b>&lt;1</b> <br><b>3</b> samples, <b>18.8%</b> ";
    // With two bars the text names a value instead of a range, and the first bar takes it from the
    // first edge, 10.
    QTest::newRow("two values, first") << Counts{3, 5} << Edges{10, 15, 20} << 8LL << 0
                                       << "<b>10</b> has <b>3</b> samples <b>37.5%</b>";
    // The second bar's value is edges[2], 20. The middle edge, 15, appears in neither text.
    QTest::newRow("two values, second shows the third edge")
        << Counts{3, 5} << Edges{10, 15, 20} << 8LL << 1 << "<b>20</b> has <b>5</b> samples <b>62.5%</b>";
    QTest::newRow("one value") << Counts{4} << Edges{7, 8} << 4LL << 0
                               << "<b>7</b> has <b>4</b> samples <b>100%</b>";
    // Edges of integers past 2^53: the digits their doubles hold.
    QTest::newRow("integers: edges past 2^53")
        << Counts{1, 1, 1} << Edges{9223372036854774784.0, 9223372036854775808.0, 9223372036854775808.0, 9223372036854775808.0}
        << 3LL << 0 << QString::fromUtf8("<b>&ge;\u22489.223372036854775e+18</b> to <b>&lt;\u22489.223372036854776e+18</b> "
                                         "<br><b>1</b> samples, <b>33.3%</b> ");
    // Integer edges up to 2^53 are held exactly by a double, so they print as plain digits,
    // without the approximation sign that the row above expects.
    QTest::newRow("integers: edges within 2^53")
        << Counts{1, 1, 1} << Edges{0, 1, 2, 3} << 3LL << 1 << "<b>&ge;1</b> to <b>&lt;2</b> <br><b>1</b> samples, <b>33.3%</b> ";
}

// Moves the pointer over one bar and checks the index, the text and how long it stays up.
void TestEditors::chart_tool_tip()
{
    QFETCH(Counts, values);
    QFETCH(Edges, edges);
    QFETCH(qlonglong, total);
    QFETCH(int, bar);
    QFETCH(QString, text);

    MiniHistChartView view(new QChart(), nullptr, nullptr);
    view.resize(200, 52);
    view.show();
    // Bar positions come from the laid out plot area, so the view must have its real size on
    // screen before a position is computed.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The last argument is true for rows whose tag begins with "integers". The tag is thus part of
    // the input: renaming such a row changes what it tests.
    view.update_chart(to_std(values), to_std(edges), total, 0.0, 0.0,
                      QString::fromLatin1(QTest::currentDataTag()).startsWith(QLatin1String("integers")));
    // Lets the chart finish the layout work the update left pending; without it, bar_position
    // could map through the old geometry.
    QCoreApplication::processEvents();

    send_mouse(view.viewport(), QEvent::MouseMove, bar_position(view, bar));
    QCOMPARE(view.current_series_pos, bar);
    QCOMPARE(view.toolTip(), text);
    QCOMPARE(view.chart()->toolTip(), text);
    // The duration is in milliseconds, so the tool tip stays for one minute.
    QCOMPARE(view.toolTipDuration(), 60000);
}

// Beyond the bars the index stays within -1 and the bar count, and the view's tool tip is cleared
// while the chart's is not.
void TestEditors::chart_pointer_outside_bars()
{
    MiniHistChartView view(new QChart(), nullptr, nullptr);
    view.resize(200, 52);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.update_chart({1, 2, 3, 4}, {0, 1, 2, 3, 4}, 10, 0.0, 0.0);
    QCoreApplication::processEvents();

    // Hovering over a real bar first gives both tool tips a text; otherwise the checks for a
    // cleared and a kept text below would prove nothing.
    send_mouse(view.viewport(), QEvent::MouseMove, bar_position(view, 3));
    const QString last_text = view.toolTip();
    QVERIFY(!last_text.isEmpty());

    struct Case {
        QPoint pos;
        int expected;
    };
    // With four bars, index 4 is the place right after the last one, index 3.
    const QPoint past = bar_position(view, 4);
    const QPoint before = bar_position(view, -1);
    const QPoint far_past(100000, past.y());
    const QPoint far_before(-100000, past.y());
    // The near points give 4 and -1 by themselves. The points 100000 pixels away would give far
    // larger indexes and have to be bounded to the same two values.
    for (const Case& c : {Case{past, 4}, Case{before, -1}, Case{far_past, 4}, Case{far_before, -1}}) {
        send_mouse(view.viewport(), QEvent::MouseMove, c.pos);
        QCOMPARE(view.current_series_pos, c.expected);
        QCOMPARE(view.toolTip(), QString());
        // The chart keeps its last text.
        QCOMPARE(view.chart()->toolTip(), last_text);
    }
}

// A press calls the handler only when it lands on a bar, whichever button is used, and it updates
// the index even when it misses.
void TestEditors::chart_press()
{
    int clicks = 0;
    // The handler just counts, so `clicks` tells a press that made the call from one that merely
    // moved the index.
    MiniHistChartView view(new QChart(), nullptr, [&clicks] { ++clicks; });
    view.resize(200, 52);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.update_chart({1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 15, 0.0, 0.0);
    QCoreApplication::processEvents();

    send_mouse(view.viewport(), QEvent::MouseButtonPress, bar_position(view, 2), Qt::LeftButton);
    QCOMPARE(clicks, 1);
    QCOMPARE(view.current_series_pos, 2);

    // A right press on another bar counts too, so the button plays no part in the decision.
    send_mouse(view.viewport(), QEvent::MouseButtonPress, bar_position(view, 4), Qt::RightButton);
    QCOMPARE(clicks, 2);
    QCOMPARE(view.current_series_pos, 4);

    // Outside the bars: the index is kept, no call; far away it is bounded.
    send_mouse(view.viewport(), QEvent::MouseButtonPress, bar_position(view, 5), Qt::LeftButton);
    QCOMPARE(clicks, 2);
    QCOMPARE(view.current_series_pos, 5);
    send_mouse(view.viewport(), QEvent::MouseButtonPress, QPoint(-50000, 10), Qt::LeftButton);
    QCOMPARE(clicks, 2);
    QCOMPARE(view.current_series_pos, -1);

    // Horizontal bars: the bar is found along y.
    view.update_chart({3, 5}, {10, 15, 20}, 8, 0.0, 0.0);
    // Two values switch the chart to horizontal bars, so the new series must be laid out before
    // bar 1 is looked up along y.
    QCoreApplication::processEvents();
    send_mouse(view.viewport(), QEvent::MouseButtonPress, bar_position(view, 1), Qt::LeftButton);
    QCOMPARE(clicks, 3);
    QCOMPARE(view.current_series_pos, 1);

    // Without a handler a press computes nothing.
    MiniHistChartView quiet(new QChart(), nullptr, nullptr);
    quiet.resize(200, 52);
    quiet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&quiet));
    quiet.update_chart({1, 2, 3}, {0, 1, 2, 3}, 6, 0.0, 0.0);
    QCoreApplication::processEvents();
    // Plants a value that no press can produce: with three bars the index lies between -1 and 3.
    // If 7 is still there afterwards, the press skipped the computation altogether.
    quiet.current_series_pos = 7;
    send_mouse(quiet.viewport(), QEvent::MouseButtonPress, bar_position(quiet, 1), Qt::LeftButton);
    QCOMPARE(quiet.current_series_pos, 7);
}

void TestEditors::chart_theme_data()
{
    QTest::addColumn<int>("state"); // 0 none, 1 light, 2 dark
    QTest::addColumn<bool>("background_visible");
    QTest::addColumn<QColor>("brush");
    // A view without any application state must look like one in the light theme.
    QTest::newRow("no state") << 0 << true << QColor(Qt::white);
    QTest::newRow("light") << 1 << true << QColor(Qt::white);
    // In the dark theme the chart draws no background of its own, so whatever lies behind it shows
    // through.
    QTest::newRow("dark") << 2 << false << QColor(Qt::transparent);
}

// Only the background depends on the theme. The animation, legend, size and margin checks are the
// same for the three rows.
void TestEditors::chart_theme()
{
    QFETCH(int, state);
    QFETCH(bool, background_visible);
    QFETCH(QColor, brush);

    // Stays null for state 0, so the view gets no application state. It is declared before the
    // view and therefore destroyed after it, which keeps the state alive as long as the view
    // points to it.
    std::unique_ptr<BenchFixture> bench;
    if (state > 0)
        bench = std::make_unique<BenchFixture>(state == 2);
    MiniHistChartView view(new QChart(), nullptr, nullptr, bench ? bench->state.get() : nullptr);
    QCOMPARE(view.chart()->isBackgroundVisible(), background_visible);
    QCOMPARE(view.chart()->backgroundBrush().color(), brush);
    QCOMPARE(view.chart()->animationOptions(), QChart::AllAnimations);
    QVERIFY(!view.chart()->legend()->isVisible());
    QCOMPARE(view.chart()->minimumSize(), QSizeF(50, 52));
    QCOMPARE(view.chart()->maximumSize(), QSizeF(200, 52));
    QCOMPARE(view.chart()->margins(), QMargins(0, 0, 0, 0));
    // The cast gives both branches of the conditional the same pointer type, as the comparison
    // needs.
    QCOMPARE(view.bench_state, bench ? bench->state.get() : static_cast<AppState*>(nullptr));
}

// ---- Mini histogram widget ----------------------------------------------------------------

void TestEditors::mini_hist_construction()
{
    // Declared before the child, so the child is destroyed first and removes itself from the
    // parent. In the opposite order the parent would try to delete an object on the stack.
    QWidget parent;
    MiniHist hist(&parent);
    const QStringList texts = label_texts(hist);
    // Before any statistics arrive, the twelve labels hold no text.
    QCOMPARE(texts, QVector<QString>(12).toList());
    QCOMPARE(hist.lvx_stats_chart_view->bar_set->count(), 0);
    QVERIFY(hist.lvx_number_format_util.use_less_space);
    QVERIFY(!hist.lvx_stats_chart_view->on_lvx_click_handler);
    QVERIFY(!hist.lvx_stats_chart_view->bench_state);

    // The labels are one point smaller than the application's default font, so the expected size
    // is derived from that font instead of being written as a number.
    QFont expected_font;
    expected_font.setPointSize(expected_font.pointSize() - 1);
    // The labels are found by object name and not through the members, so this loop also pins the
    // names.
    for (const char* name : {"left1Label", "left1ValueLabel", "left2Label", "left2ValueLabel", "left3Label",
                             "left3ValueLabel", "right1Label", "right1ValueLabel", "right2Label", "right2ValueLabel",
                             "right3Label", "right3ValueLabel"}) {
        auto* label = hist.findChild<QLabel*>(QString::fromLatin1(name));
        QVERIFY2(label, name);
        QCOMPARE(label->font().pointSize(), expected_font.pointSize());
        QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(label->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
    QCOMPARE(hist.gridLayoutLeft->itemAtPosition(1, 1)->widget(), static_cast<QWidget*>(hist.left2ValueLabel));
    QCOMPARE(hist.gridLayoutRight->itemAtPosition(2, 0)->widget(), static_cast<QWidget*>(hist.right3Label));
    QCOMPARE(hist.gridLayoutLeft->sizeConstraint(), QLayout::SetFixedSize);
    QCOMPARE(hist.horizontalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Index 1 of the row is the chart, between the left and the right label grid.
    QCOMPARE(hist.horizontalLayout->itemAt(1)->widget(), static_cast<QWidget*>(hist.lvx_stats_chart_view));

    MiniHistChartView* view = hist.lvx_stats_chart_view;
    // The chart may grow sideways from 50 to 200 pixels, while its height is fixed at 52.
    QCOMPARE(view->minimumSize(), QSize(50, 52));
    QCOMPARE(view->maximumSize(), QSize(200, 52));
    QCOMPARE(view->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(view->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(view->renderHints() & QPainter::Antialiasing);
    QCOMPARE(view->parentWidget(), static_cast<QWidget*>(&hist));
}

void TestEditors::mini_hist_chart_width_in_a_wide_row()
{
    MiniHist hist(nullptr);
    hist.update_stats({1, 2, 3, 2, 1}, {0, 1, 2, 3, 4, 5}, 100, 0, 1, 2, 3, 5, 2.5, 1);
    hist.resize(1000, 52);
    hist.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hist));
    // update_stats capped the widget at 300; the chart view takes the spare width up to 200.
    QCOMPARE(hist.maximumSize(), QSize(300, 52));
    // The resize asked for 1000 pixels, and the cap set by update_stats held the widget at 300.
    QCOMPARE(hist.width(), 300);
    QCOMPARE(hist.lvx_stats_chart_view->height(), 52);
    QVERIFY(hist.lvx_stats_chart_view->width() <= 200);
    QVERIFY(hist.lvx_stats_chart_view->width() >= 50);
    // The labels keep their preferred size, so spare width goes to the chart and does not stretch
    // the text columns.
    QCOMPARE(hist.left1Label->size(), hist.left1Label->sizeHint());
}

// Rows give the input and what the chart and labels should make of it. Two reductions are tried:
// first and last count adding up to the total leave two values, and a sixth count equal to the
// total leaves one. Otherwise the counts reach the chart as they are.
void TestEditors::update_stats_data()
{
    QTest::addColumn<Counts>("values");
    QTest::addColumn<Edges>("edges");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<Edges>("stats"); // min, 25%, 50%, 75%, max, mean, std
    QTest::addColumn<Counts>("chart_values");
    QTest::addColumn<Edges>("chart_edges");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<bool>("middle_left_visible");
    QTest::addColumn<int>("max_width");

    // A single blank, the text of the labels a reduced layout does not use.
    const QString s = QStringLiteral(" ");
    // Five counts over 0 to 5 with quartiles 0, 1, 2.5, 4, 5: every label shows.
    const auto full_layout_row = [](const char* name, double mean, const QStringList& labels) {
        // First and last add up to 2, not 100, and there is no sixth count, so neither reduction
        // applies. The deviation of 99 is a marker that must not appear in any label.
        const Counts five{1, 2, 3, 2, 1};
        QTest::newRow(name) << five << edges_0_to(5) << 100LL << (Edges{0, 1, 2.5, 4, 5} << mean << 99.0) << five
                            << edges_0_to(5) << labels << true << 300;
    };

    // 4 + 6 equals the total of 10, so the chart gets just {4, 6} with the first, second and last
    // edge, {0, 1, 10}. The label beside the upper bar reads 10 and the one beside the lower bar
    // 0, because horizontal bars count upwards. The middle left pair is hidden and the width cap
    // drops to 240.
    QTest::newRow("first and last hold all: two values")
        << Counts{4, 0, 0, 0, 0, 0, 0, 0, 0, 6} << edges_0_to(10) << 10LL << Edges{0, 0, 10, 10, 10, 6, 5}
        << Counts{4, 6} << Edges{0, 1, 10} << QStringList{s, "10", s, s, s, "0", s, "", "Avg", "6", s, s} << false
        << 240;
    // The sixth count, index 5, equals the total of 7, so one bar is left with the edges on both
    // sides of it, 5 and 6. Its value goes to the middle left label, which stays visible.
    QTest::newRow("sixth holds all: one value")
        << Counts{0, 0, 0, 0, 0, 7, 0, 0, 0, 0} << edges_0_to(10) << 7LL << Edges{5, 5, 5, 5, 5, 5, 0} << Counts{7}
        << Edges{5, 6} << QStringList{s, s, "", "5", s, s, s, s, s, s, s, s} << true << 240;
    // With a total of 0 both conditions hold: 0 + 0 = 0, and the sixth count is 0 too. The
    // expected two values show that the first-and-last test comes first.
    QTest::newRow("all zero, total zero")
        << Counts{0, 0, 0, 0, 0, 0, 0, 0, 0, 0} << edges_0_to(10) << 0LL << Edges{0, 0, 0, 0, 0, 0, 0}
        << Counts{0, 0} << Edges{0, 1, 10} << QStringList{s, "10", s, s, s, "0", s, "", "Avg", "0", s, s} << false
        << 240;
    // A lone count is both first and last, and 5 + 5 is not 5, so the two-value reduction does not
    // apply. The single value is shown directly.
    QTest::newRow("one count of a non-zero total")
        << Counts{5} << Edges{3, 4} << 5LL << Edges{3, 3, 3, 3, 3, 3, 0} << Counts{5} << Edges{3, 4}
        << QStringList{s, s, "", "3", s, s, s, s, s, s, s, s} << true << 240;
    // 2 + 3 is not 9, so nothing is reduced, yet two counts still get the two-value labels: 3 from
    // the third edge and 1 from the first.
    QTest::newRow("two counts not adding up")
        << Counts{2, 3} << Edges{1, 2, 3} << 9LL << Edges{1, 1, 2, 3, 3, 2, 1} << Counts{2, 3} << Edges{1, 2, 3}
        << QStringList{s, "3", s, s, s, "1", s, "", "Avg", "2", s, s} << false << 240;
    // The single 0 serves as first and last, and 0 + 0 equals the total, so one count turns into
    // two. The edges become first, second and last: {1, 2, 2}.
    QTest::newRow("one count of zero, total zero")
        << Counts{0} << Edges{1, 2} << 0LL << Edges{1, 1, 1, 1, 1, 1, 0} << Counts{0, 0} << Edges{1, 2, 2}
        << QStringList{s, "2", s, s, s, "1", s, "", "Avg", "1", s, s} << false << 240;
    // The mean is placed before the first quartile that is greater than it. Here 3 is past the
    // median of 2.5 and below 4, so "Avg" stands between "50%" and "75%".
    full_layout_row("five counts: full layout, mean before 75%", 3,
                    {"Min", "0", "25%", "1", "50%", "2.5", "Avg", "3", "75%", "4", "Max", "5"});
    // A mean equal to a quartile goes behind it: 2.5 is not less than the median of 2.5.
    full_layout_row("mean equal to the median", 2.5,
                    {"Min", "0", "25%", "1", "50%", "2.5", "Avg", "2.5", "75%", "4", "Max", "5"});
    full_layout_row("mean equal to the lower quartile", 1,
                    {"Min", "0", "25%", "1", "Avg", "1", "50%", "2.5", "75%", "4", "Max", "5"});
    full_layout_row("mean below the lower quartile", 0.5,
                    {"Min", "0", "Avg", "0.5", "25%", "1", "50%", "2.5", "75%", "4", "Max", "5"});
    full_layout_row("mean above the upper quartile", 4.5,
                    {"Min", "0", "25%", "1", "50%", "2.5", "75%", "4", "Avg", "4.5", "Max", "5"});
    // Each comparison with NaN is false, so no quartile counts as greater and the mean ends up
    // behind "75%", printed as "nan".
    full_layout_row("mean not a number", std::nan(""),
                    {"Min", "0", "25%", "1", "50%", "2.5", "75%", "4", "Avg", "nan", "Max", "5"});
    // 1 + 1 is not 13 and the sixth count is 4, so ten counts pass through unreduced and get the
    // full layout.
    QTest::newRow("ten counts, sixth not all")
        << Counts{1, 1, 1, 1, 1, 4, 1, 1, 1, 1} << edges_0_to(10) << 13LL << Edges{0, 2, 5, 7, 10, 5.25, 2}
        << Counts{1, 1, 1, 1, 1, 4, 1, 1, 1, 1} << edges_0_to(10)
        << QStringList{"Min", "0", "25%", "2", "50%", "5", "Avg", "5.25", "75%", "7", "Max", "10"} << true << 300;
}

// Feeds one row through update_stats and checks both ends: the vectors that reached the chart view
// and the labels, visibility and width cap of the widget around it.
void TestEditors::update_stats()
{
    QFETCH(Counts, values);
    QFETCH(Edges, edges);
    QFETCH(qlonglong, total);
    QFETCH(Edges, stats);
    QFETCH(Counts, chart_values);
    QFETCH(Edges, chart_edges);
    QFETCH(QStringList, labels);
    QFETCH(bool, middle_left_visible);
    QFETCH(int, max_width);

    MiniHist hist(nullptr);
    // isVisible is true only for a child of a shown window, so the widget is shown before the
    // label checks.
    hist.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hist));
    hist.update_stats(to_std(values), to_std(edges), total, stats[0], stats[1], stats[2], stats[3], stats[4],
                      stats[5], stats[6]);

    MiniHistChartView* view = hist.lvx_stats_chart_view;
    QCOMPARE(view->hist_values, to_std(chart_values));
    QCOMPARE(view->bin_edges, to_std(chart_edges));
    QCOMPARE(view->hist_val_total_count, int64_t(total));
    QCOMPARE(view->std_val, stats[6]);
    QCOMPARE(view->bar_set->count(), chart_values.size());
    QCOMPARE(label_texts(hist), labels);
    QCOMPARE(hist.left2Label->isVisible(), middle_left_visible);
    QCOMPARE(hist.left2ValueLabel->isVisible(), middle_left_visible);
    QVERIFY(hist.left1Label->isVisible() && hist.right3ValueLabel->isVisible());
    QCOMPARE(hist.maximumSize(), QSize(max_width, 52));
    // The standard deviation is never shown.
    QVERIFY(!label_texts(hist).contains(QStringLiteral("99")));
}

// Depending on how far an update gets before it throws, the widget keeps its old content entirely
// or only in the labels.
void TestEditors::update_stats_failures()
{
    MiniHist hist(nullptr);
    // A complete update first, so that there is something for the failing calls to destroy.
    hist.update_stats({1, 2, 3, 2, 1}, {0, 1, 2, 3, 4, 5}, 100, 0, 1, 2.5, 4, 5, 3, 1);
    const QStringList shown = label_texts(hist);
    const std::vector<int64_t> bars = hist.lvx_stats_chart_view->hist_values;

    // Empty histogram, too few edges for either reduction: nothing changes.
    QVERIFY_EXCEPTION_THROWN(hist.update_stats({}, {0, 1}, 0, 0, 0, 0, 0, 0, 0, 0), LVXException);
    // 1 + 1 equals the total of 2, which selects the two-value reduction, but that needs a second
    // edge and there is just one.
    QVERIFY_EXCEPTION_THROWN(hist.update_stats({1, 1}, {0}, 2, 0, 0, 0, 0, 0, 0, 0), LVXException);
    // First and last add up to 0, while the sixth count equals the total of 3, so the one-value
    // reduction applies. It needs the edges at index 5 and 6, and only six are given, with indexes
    // 0 to 5.
    QVERIFY_EXCEPTION_THROWN(hist.update_stats({0, 0, 0, 0, 1, 3, 0}, {0, 1, 2, 3, 4, 5}, 3, 0, 0, 0, 0, 0, 0, 0),
                             LVXException);
    QCOMPARE(hist.lvx_stats_chart_view->hist_values, bars);
    QCOMPARE(label_texts(hist), shown);

    // Two values without a reduction and too few edges for their labels: the
    // chart already shows them, the labels and size keep what they showed.
    QVERIFY_EXCEPTION_THROWN(hist.update_stats({1, 2}, {0, 1}, 9, 0, 0, 0, 0, 0, 0, 0), LVXException);
    // 1 + 2 is not 9, so the counts go to the chart unreduced. The two-value labels then want
    // edges[2], which {0, 1} does not have, and that happens after the chart took the new bars.
    QCOMPARE(hist.lvx_stats_chart_view->hist_values, (std::vector<int64_t>{1, 2}));
    QCOMPARE(label_texts(hist), shown);
    // isHidden is the right question here because this widget is never shown: isVisible would be
    // false whether or not the label had been hidden.
    QVERIFY(!hist.left2Label->isHidden());
    QCOMPARE(hist.maximumSize(), QSize(300, 52));
}

// A value wider than its label is cut visibly, with an ellipsis after the
// digits it keeps and the whole value in the tool tip; every value label
// shows its whole text.
void TestEditors::update_stats_long_values_shortened_visibly()
{
    MiniHist hist(nullptr);
    hist.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hist));
    // The largest unsigned 64-bit value has 20 digits, far wider than a label. Minimum and maximum
    // are passed as QVariant integers, so no digit is lost on a way through double.
    const quint64 top = std::numeric_limits<quint64>::max();
    hist.update_stats({1, 2, 3, 2, 1}, {0, 1, 2, 3, 4, 5}, 9, QVariant(qlonglong(-9223372036854775807LL)), 1, 2.5,
                      4, QVariant(qulonglong(top)), 3, 1);
    // The label widths are final only after the layout has run.
    QApplication::processEvents();
    const QString full = QString::number(top);
    bool max_seen = false;
    for (QLabel* l : {hist.left1ValueLabel, hist.left2ValueLabel, hist.left3ValueLabel, hist.right1ValueLabel,
                      hist.right2ValueLabel, hist.right3ValueLabel}) {
        // The label's right edge in the widget's coordinates. A label could hold its whole text
        // and still reach beyond the widget, so both conditions are checked.
        const int right = l->mapTo(&hist, QPoint(l->width(), 0)).x();
        QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width() && right <= hist.width(),
                 qPrintable(QString("%1 in %2 pixels, to %3 of %4").arg(l->text()).arg(l->width()).arg(right)
                                .arg(hist.width())));
        // The shortened maximum is recognised by its tool tip, which holds the full number, and
        // not by its position in the layout.
        if (l->toolTip() != full)
            continue;
        max_seen = true;
        QVERIFY2(l->text().endsWith(QChar(0x2026)), qPrintable(l->text()));
        // Without its final ellipsis the text must be a true beginning of the number, so the
        // digits kept are not rounded or regrouped.
        QVERIFY(full.startsWith(l->text().chopped(1)));
    }
    // Guards the loop above: if no label carried the full number in its tool tip, the ellipsis
    // checks would be skipped unnoticed.
    QVERIFY(max_seen);
    QVERIFY(hist.width() <= 300);
}

// The reduced layout hides the middle left pair and narrows the widget. A later full update has to
// undo both, which a test with a fresh widget would not notice.
void TestEditors::update_stats_two_value_then_full()
{
    MiniHist hist(nullptr);
    hist.show();
    QVERIFY(QTest::qWaitForWindowExposed(&hist));
    // 4 + 6 equals the total of 10, so this takes the two-value path.
    hist.update_stats({4, 0, 0, 6}, {0, 1, 2, 3, 4}, 10, 0, 0, 4, 4, 4, 2.4, 2);
    QVERIFY(!hist.left2Label->isVisible());
    QCOMPARE(hist.maximumSize(), QSize(240, 52));
    hist.update_stats({1, 2, 3, 2, 1}, {0, 1, 2, 3, 4, 5}, 100, 0, 1, 2.5, 4, 5, 3, 1);
    QVERIFY(hist.left2Label->isVisible());
    QVERIFY(hist.left2ValueLabel->isVisible());
    QCOMPARE(hist.left2Label->text(), QStringLiteral("25%"));
    QCOMPARE(hist.left2ValueLabel->text(), QStringLiteral("1"));
    QCOMPARE(hist.maximumSize(), QSize(300, 52));
}

// ---- Highlighters ------------------------------------------------------------------------------

void TestEditors::format_text_data()
{
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QColor>("expected_color");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("italic");
    QTest::newRow("bold italic") << "red" << "bold italic" << QColor(255, 0, 0) << true << true;
    // Style words are matched by case, so "Bold" has no effect and raises no error.
    QTest::newRow("capitalised style is ignored") << "red" << "Bold" << QColor(255, 0, 0) << false << false;
    // Names follow the SVG list, where green is (0, 128, 0) and darkGray (169, 169, 169). Qt's
    // global colours of the same names have other values.
    QTest::newRow("no style, SVG green") << "green" << "" << QColor(0, 128, 0) << false << false;
    QTest::newRow("darkGray") << "darkGray" << "italic" << QColor(169, 169, 169) << false << true;
    QTest::newRow("case-insensitive name") << "DarkCyan" << "" << QColor(0, 139, 139) << false << false;
}

void TestEditors::format_text()
{
    QFETCH(QString, color);
    QFETCH(QString, style);
    QFETCH(QColor, expected_color);
    QFETCH(bool, bold);
    QFETCH(bool, italic);
    // Each highlighter class has its own static format_text, and the three must give the same
    // format for the same words.
    for (const QTextCharFormat& f : {LVXPythonHighlighter::format_text(color, style),
                                     LVXHighlighter::format_text(color, style),
                                     LVXSQLHighlighter::format_text(color, style)}) {
        QCOMPARE(f.foreground().color(), expected_color);
        QCOMPARE(f.foreground().style(), Qt::SolidPattern);
        QCOMPARE(f.fontWeight() == QFont::Bold, bold);
        QCOMPARE(f.fontItalic(), italic);
    }
}

// Rules paint in sequence and a later one covers an earlier one, so many rows exist to pin that
// order. The masks hold one character per character of text.
void TestEditors::python_lines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mask");
    // "iffy" begins with "if" and "format" with "for", yet neither is painted: a keyword has to be
    // a whole word.
    QTest::newRow("names containing keywords") << "iffy = format(x)" << ".....O.......B.B";
    QTest::newRow("keywords are case-sensitive") << "TRUE True" << ".....KKKK";
    QTest::newRow("def, name, braces, self") << "def run(self):" << "KKK.OOOBKKKKB.";
    QTest::newRow("def without a name") << "x = def" << "..O.KKK";
    // The string rule covers the keyword and leaves it S, while the + and the 1 outside the quotes
    // keep their own colours.
    QTest::newRow("keyword and operator in a string, number after") << "x = 'if' + 1" << "..O.SSSS.O.K";
    // The comment rule does not know about strings: from the # on everything is C, including the
    // closing quote, and just the three characters before it stay S.
    QTest::newRow("hash in a string starts a comment") << "s = 'a # b'" << "..O.SSSCCCC";
    // Numbers are painted after comments, so 12 stands out inside one.
    QTest::newRow("digits in a comment") << "# 12 x" << "CCKKCC";
    // A minus directly after a word character is taken into the number and painted K with it. In
    // the next row a blank comes before the minus, and it stays an operator.
    QTest::newRow("sign after a word joins the number") << "y = x-1" << "..O..KK";
    QTest::newRow("sign after a blank stays an operator") << "x = -1" << "..O.OK";
    QTest::newRow("hex, exponent, no number inside a name") << "0x1F 1.5e-3 x1" << "KKKK.KKKKKK...";
    QTest::newRow("triple double quotes, one line") << "\"\"\"doc\"\"\"" << "SSSSSSSSS";
    QTest::newRow("triple single quotes") << "'''x'''" << "SSSSSSS";
    QTest::newRow("escaped quote") << "'a\\'b' c" << "SSSSSS..";
}

void TestEditors::python_lines()
{
    QFETCH(QString, text);
    QFETCH(QString, mask);
    // Single-line text must look the same with multi-line strings on or off. Rows with triple
    // double quotes run with the mode off here; the test across lines covers them with it on.
    for (bool triple : {false, true}) {
        if (triple && text.contains(QLatin1String("\"\"\"")))
            continue;
        const auto [masks, states] = highlight<LVXPythonHighlighter>(
            {text}, PYTHON_CODES, [triple](QTextDocument* d) { return new LVXPythonHighlighter(d, triple); });
        // value(0) gives an empty result when no block came back, so the comparison fails cleanly
        // instead of indexing out of range.
        QCOMPARE(masks.value(0), mask);
        QCOMPARE(states.value(0), 0);
    }
}

// The block state carries the string from line to line: 1 means the line ends inside a
// triple-quoted string, 0 that it ends outside.
void TestEditors::python_triple_quotes_across_lines()
{
    const auto make = [](QTextDocument* d) { return new LVXPythonHighlighter(d, true); };
    {
        const QStringList lines = {"a = \"\"\"start", "if x", "", "end\"\"\" + 1", "x = 1",
                                   "\"\"\"a\"\"\" b \"\"\"c\"\"\""};
        const auto [masks, states] = highlight<LVXPythonHighlighter>(lines, PYTHON_CODES, make);
        // The empty third line has nothing to paint, but its state must still be 1, or the fourth
        // line would not know it begins inside the string.
        QCOMPARE(masks, (QStringList{"..O.SSSSSSSS", "SSSS", "", "SSSSSS.O.K", "..O.K", "SSSSSSS...SSSSSSS"}));
        QCOMPARE(states, (QList<int>{1, 1, 1, 0, 0, 0}));
    }
    {
        // A closing delimiter followed by a new opening one leaves the block
        // inside a string (the quotes between them also make a one-line string).
        const QStringList lines = {"x = \"\"\"", "y", "end\"\"\" z = \"\"\"more", "w"};
        const auto [masks, states] = highlight<LVXPythonHighlighter>(lines, PYTHON_CODES, make);
        // The third line closes one string and opens another. It is S throughout its 18
        // characters, including " z = " between the strings, and "w" on the next line is still
        // inside.
        QCOMPARE(masks, (QStringList{"..O.SSS", "S", "SSSSSSSSSSSSSSSSSS", "S"}));
        QCOMPARE(states, (QList<int>{1, 1, 1, 1}));
    }
    {
        // Closing the string gives the following lines their own colours back.
        QTextDocument doc;
        doc.documentLayout();
        new LVXPythonHighlighter(&doc, true);
        doc.setPlainText(QStringLiteral("s = \"\"\"\nif x\nreturn 1"));
        QCOMPARE(mask_of(doc.findBlockByNumber(2), PYTHON_CODES), QStringLiteral("SSSSSSSS"));
        // A cursor made from a block stands at the block's start, so the quotes are inserted
        // before "if x" and close the string there.
        QTextCursor cursor(doc.findBlockByNumber(1));
        cursor.insertText(QStringLiteral("\"\"\""));
        QCOMPARE(mask_of(doc.findBlockByNumber(1), PYTHON_CODES), QStringLiteral("SSSKK.."));
        QCOMPARE(mask_of(doc.findBlockByNumber(2), PYTHON_CODES), QStringLiteral("KKKKKK.K"));
        QCOMPARE(doc.findBlockByNumber(2).userState(), 0);
    }
}

// With the mode off each line stands alone: the first two of three quotes make an empty string
// (SS) and the third opens nothing. The states stay 0.
void TestEditors::python_triple_quotes_off()
{
    const QStringList lines = {"a = \"\"\"start", "if x", "end\"\"\""};
    const auto [masks, states] = highlight<LVXPythonHighlighter>(
        lines, PYTHON_CODES, [](QTextDocument* d) { return new LVXPythonHighlighter(d); });
    QCOMPARE(masks, (QStringList{"..O.SS......", "KK..", "...SS."}));
    QCOMPARE(states, (QList<int>{0, 0, 0}));
}

void TestEditors::expression_lines_data()
{
    QTest::addColumn<bool>("formula_mode");
    QTest::addColumn<QVariant>("names"); // QStringList, or invalid for no list
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mask");

    // An invalid QVariant stands for "no name list", which is a different case from an empty list.
    const QVariant none;
    // Painting order matters here as well: column references come first, then other rules paint
    // over them, so operators, numbers and quotes show inside a C stretch.
    QTest::newRow("column, operator, number") << false << none << "col[age] > 30" << "CCCCCCCC.R.NN";
    // The match runs from the first "col[" to the last "]", so the x between the two references is
    // C as well, and only the plus signs are painted over it.
    QTest::newRow("greedy column match") << false << none << "col[A] + x + col[B]" << "CCCCCCCRCCCRCCCCCCC";
    QTest::newRow("greedy match over a condition")
        << false << none << "(col[A] > col[B] or col[C] == 1) and col[D] < 2"
        << "MCCCCCCCRCCCCCCCCRRCCCCCCCCRRCNMCRRRCCCCCCC.R.N";
    QTest::newRow("not is no operator") << false << none << "not col[A] < 1" << "....CCCCCC.R.N";
    QTest::newRow("number inside a reference") << false << none << "col[Price 2020] > 5" << "CCCCCCCCCCNNNNC.R.N";
    QTest::newRow("quoted name inside a reference") << false << none << "col['a']" << "CCCCRRRC";
    // None of the three counts as a reference: a blank before the bracket, a longer name ending in
    // "col", and empty brackets.
    QTest::newRow("no reference") << false << none << "col ['a'] mycol[a] col[]" << ".....RRR................";
    QTest::newRow("word operators") << false << none << "x and y or True android AND TRUE True1"
                                    << "..RRR...RR.RRRR.......................";
    // The number rule takes "-1" as a whole, then the operator rule paints the minus again, which
    // leaves just the digit as N.
    QTest::newRow("minus painted again as operator") << false << none << "x-1" << ".RN";
    // The same repainting reaches the minus inside the exponent of 1.5e-3, which the Python and
    // SQL highlighters leave as part of the number.
    QTest::newRow("numbers") << false << none << "1.5e-3 0x1F 1L x1" << "NNNNRN.NNNN.NN...";
    QTest::newRow("inside a string") << false << none << "'a > 1'" << "RRRRRNR";
    QTest::newRow("escaped double quote") << false << none << "\"a\\\"b\" x" << "RRRRRR..";
    // With formula mode off, neither the call nor the marker is painted; only the parentheses are.
    QTest::newRow("markers and calls need formula mode") << false << none << "IF(___c___)" << "..M.......M";

    QTest::newRow("upper-case call") << true << none << "ROUND(col[x], 2)" << "MMMMMMCCCCCC..NM";
    // Just the parentheses are painted: without a list, a call has to be written in capitals.
    QTest::newRow("lower and mixed case are no calls") << true << none << "round(x) Sum(x)" << ".....M.M....M.M";
    QTest::newRow("call after a dot, digits in the name") << true << none << "x.LOG10(y) SUM(z)"
                                                          << "..MMMMMM.M.MMMM.M";
    QTest::newRow("blank before the parenthesis") << true << none << "SUM (x)" << "....M.M";
    QTest::newRow("missing parameter marker")
        << true << none << "IF(___condition___, 1, 0)" << "MMMXXXXXXXXXXXXXXX..N..NM";
    // The marker match is greedy too: it runs from the first three underscores to the last, taking
    // in the comma between.
    QTest::newRow("two markers are one span") << true << none << "___a___, ___b___" << "XXXXXXXXXXXXXXXX";
    QTest::newRow("marker paints over its contents") << true << none << "___1 + 2___" << "XXXXXXXXXXX";

    // A list replaces the general rule for capitals, so ABS stays plain. LOG does not match LOG10
    // either, because the parenthesis must follow the name directly.
    QTest::newRow("name list") << true << QVariant(QStringList{"ROUND", "LOG"}) << "ROUND(x) ABS(x) LOG10(x)"
                               << "MMMMMM.M....M.M......M.M";
    // The dot has to be taken literally; as a pattern it would accept the X in DATEXDIFF.
    QTest::newRow("a dot in a name is a dot") << true << QVariant(QStringList{"DATE.DIFF"})
                                              << "DATEXDIFF(x) DATE.DIFF(x)" << ".........M.M.MMMMMMMMMM.M";
    QTest::newRow("a plus in a name is a plus") << true << QVariant(QStringList{"A+B"}) << "A+B(x) AAB(x)"
                                                << "MMMM.M....M.M";
    QTest::newRow("a parenthesis in a name") << true << QVariant(QStringList{"X(Y"}) << "X(Y(1)" << "MMMMNM";
    // An empty list means that no call is known, so ROUND stays plain, while markers are painted
    // as usual.
    QTest::newRow("empty name list") << true << QVariant(QStringList{}) << "ROUND(___a___)" << ".....MXXXXXXXM";
}

void TestEditors::expression_lines()
{
    QFETCH(bool, formula_mode);
    QFETCH(QVariant, names);
    QFETCH(QString, text);
    QFETCH(QString, mask);
    // Turns the column back into the optional that the constructor takes, keeping "no list" and
    // "empty list" apart.
    const std::optional<QStringList> list =
        names.isValid() ? std::optional<QStringList>(names.toStringList()) : std::nullopt;
    const auto [masks, states] = highlight<LVXHighlighter>({text}, EXPRESSION_CODES, [&](QTextDocument* d) {
        return new LVXHighlighter(d, formula_mode, list);
    });
    QCOMPARE(masks.value(0), mask);
    QCOMPARE(states.value(0), 0);
}

void TestEditors::expression_rule_counts()
{
    QTextDocument doc;
    // With formula mode on and an empty list there are 26 rules, and each name adds one, so two
    // names make 28. Without a list it is 27, one general rule in place of the names. With the
    // mode off it is 25, even though two names are passed.
    QCOMPARE(int((new LVXHighlighter(&doc, false, QStringList{"A", "B"}))->rules.size()), 25);
    QCOMPARE(int((new LVXHighlighter(&doc))->rules.size()), 27);
    QCOMPARE(int((new LVXHighlighter(&doc, true, QStringList{"A", "B"}))->rules.size()), 28);
    QCOMPARE(int((new LVXHighlighter(&doc, true, QStringList{}))->rules.size()), 26);
    QCOMPARE(int((new LVXPythonHighlighter(&doc))->rules.size()), 75);
    QCOMPARE(int((new LVXSQLHighlighter(&doc))->rules.size()), 75);
    // The names contain a dot and an opening bracket. Taken as a pattern, "C[D" would start a
    // character class that never closes and make the expression invalid.
    const LVXHighlighter names(&doc, true, QStringList{"A.B", "C[D"});
    for (const LVXHighlightRule& rule : names.rules)
        QVERIFY2(rule.expression.isValid(), qPrintable(rule.expression.pattern()));
}

void TestEditors::sql_lines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mask");
    QTest::newRow("select") << "SELECT * FROM t WHERE a = 'x'" << "KKKKKK.O.KKKK...KKKKK...O.SSS";
    // Keywords are known in capitals and in small letters, but not mixed: "from" is painted and
    // "Select" is not.
    QTest::newRow("mixed case is no keyword") << "Select a from t" << ".........KKKK..";
    QTest::newRow("keywords inside names") << "select_x selected" << ".................";
    QTest::newRow("INTO is no keyword") << "INSERT INTO t VALUES (1)" << "KKKKKK........KKKKKK.ONO";
    // "IN" is painted as a keyword while "In" stays plain, and the comma between the numbers is no
    // operator.
    QTest::newRow("IN but not In") << "a IN (1,2) In b" << "..KK.ON.NO.....";
    QTest::newRow("count and AS") << "SELECT count(*) AS n" << "KKKKKK......OOO.....";
    // Strings are painted after operators, so the % inside the quotes stays S.
    QTest::newRow("percent inside a string") << "WHERE x LIKE 'a%'" << "KKKKK...KKKK.SSSS";
    QTest::newRow("double quotes") << "\"n\" = 1" << "....O.N";
    // Comments are painted last and cover keywords, strings and numbers. This differs from the
    // Python highlighter, where digits show through a comment.
    QTest::newRow("comment") << "-- comment SELECT 'x' 1" << "CCCCCCCCCCCCCCCCCCCCCCC";
    // As in Python, a comment mark inside quotes starts a comment, and the closing quote goes with
    // it.
    QTest::newRow("comment inside a string") << "a = 'a -- b'" << "..O.SSSCCCCC";
    QTest::newRow("block comment is operators") << "/* c */ a" << "OO...OO..";
    QTest::newRow("not equal") << "a <> b" << "..OO..";
    QTest::newRow("bang equal") << "a != b" << "...O..";
    // The minus joins the number and keeps its colour, unlike in the expression highlighter, where
    // the same text gives ".RN".
    QTest::newRow("sign after a word") << "a-1" << ".NN";
    QTest::newRow("sign at the start") << "-1" << "ON";
    QTest::newRow("numbers") << "1.5e-3 0x10 10" << "NNNNNN.NNNN.NN";
}

void TestEditors::sql_lines()
{
    QFETCH(QString, text);
    QFETCH(QString, mask);
    const auto [masks, states] = highlight<LVXSQLHighlighter>(
        {text}, SQL_CODES, [](QTextDocument* d) { return new LVXSQLHighlighter(d); });
    QCOMPARE(masks.value(0), mask);
    QCOMPARE(states.value(0), 0);
}

// Each line is matched alone and the state stays 0, so a string left open on one line colours
// neither that line nor the next.
void TestEditors::sql_string_across_lines_is_not_coloured()
{
    const auto [masks, states] = highlight<LVXSQLHighlighter>(
        {"'abc", "def'"}, SQL_CODES, [](QTextDocument* d) { return new LVXSQLHighlighter(d); });
    QCOMPARE(masks, (QStringList{"....", "...."}));
    QCOMPARE(states, (QList<int>{0, 0}));
}

// ---- Editors --------------------------------------------------------------------------------------

void TestEditors::code_editor_keys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("cursor"); // -1: end of text
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("expected_cursor");

    const int none = Qt::NoModifier;
    // Builds a row for Return at the end of a line: the expected text is the line, a break and the
    // new indentation, with the cursor behind it. For "if x > 0:" that is 9 + 1 + 4 = 14.
    const auto ret = [&](const char* name, const QString& line, const QString& next_line) {
        QTest::newRow(name) << line << -1 << int(Qt::Key_Return) << none << line + "\n" + next_line
                            << line.size() + 1 + next_line.size();
    };
    // The new line copies the four leading blanks and adds four more because the line opens a
    // block.
    ret("indented block line", "    if x > 0:", "        ");
    ret("block line", "if x > 0:", "    ");
    ret("indented line", "    return x", "    ");
    ret("blank line", "      ", "      ");
    // A leading tab is not copied; the four blanks come from the def alone. The next row, with a
    // plain statement after a tab, therefore gets no indentation.
    ret("tab then def: no copy", "\tdef f():", "    ");
    ret("tab then statement", "\tx = 1", "");
    // The entry for except includes its colon, so "except ValueError:" does not indent and the
    // bare "except:" does.
    ret("except with a name", "except ValueError:", "");
    ret("bare except", "except:", "    ");
    // Keywords are compared as prefixes of the line, so a name that merely begins with "else"
    // indents too.
    ret("else prefix", "elsewhere = 1", "    ");
    ret("def needs its blank", "define = 1", "");
    // The keyword alone decides: the line still indents although its colon is not at the end.
    ret("one-line if", "if x: y = 1", "    ");
    QTest::newRow("return inside a line") << "if x:" << 2 << int(Qt::Key_Return) << none << "if\n x:" << 3;
    QTest::newRow("keypad enter") << "if x:" << -1 << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                  << "if x:\n    " << 10;
    // Tab inserts four blanks at the cursor, which moves from 1 to 5.
    QTest::newRow("tab") << "ab" << 1 << int(Qt::Key_Tab) << none << "a    b" << 5;
    QTest::newRow("backspace, four blanks") << "    " << -1 << int(Qt::Key_Backspace) << none << "" << 0;
    // Backspace takes one indentation step of four blanks, so two of six remain. With three
    // blanks, as in the next row, it takes a single character.
    QTest::newRow("backspace, six blanks") << "      " << -1 << int(Qt::Key_Backspace) << none << "  " << 2;
    QTest::newRow("backspace, three blanks") << "   " << -1 << int(Qt::Key_Backspace) << none << "  " << 2;
    QTest::newRow("backspace after text") << "    x" << -1 << int(Qt::Key_Backspace) << none << "    " << 4;
    // The tab counts as one character of the four before the cursor, and the four go together.
    QTest::newRow("backspace, tab and blanks") << "\t   " << -1 << int(Qt::Key_Backspace) << none << "" << 0;
    // The cursor at 6 has four of the line's eight blanks before it. Those are removed, which
    // leaves four blanks and the cursor at the start of the line, position 2.
    QTest::newRow("backspace on a blank line, cursor inside")
        << "a\n        " << 6 << int(Qt::Key_Backspace) << none << "a\n    " << 2;
    QTest::newRow("back tab goes to the editor") << "ab" << 1 << int(Qt::Key_Backtab) << int(Qt::ShiftModifier)
                                                 << "ab" << 1;
}

void TestEditors::code_editor_keys()
{
    QFETCH(QString, text);
    QFETCH(int, cursor);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);
    QFETCH(int, expected_cursor);

    QWidget parent;
    LVXCodeTextEdit edit(&parent);
    edit.setPlainText(text);
    QTextCursor c = edit.textCursor();
    c.setPosition(cursor < 0 ? text.size() : cursor);
    edit.setTextCursor(c);
    QTest::keyClick(&edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(edit.toPlainText(), expected);
    QCOMPARE(edit.textCursor().position(), expected_cursor);
    // The editor must not bring in a tab character of its own: one may be present only if the
    // row's text already had it.
    QVERIFY(!edit.toPlainText().contains(QLatin1Char('\t')) || text.contains(QLatin1Char('\t')));
}

void TestEditors::code_editor_home_end()
{
    LVXCodeTextEdit edit(nullptr);
    edit.setPlainText(QStringLiteral("first\n    second line\nthird"));
    QTextCursor c = edit.textCursor();
    // The second line begins at position 6 and its 15 characters end at 21, the two positions the
    // checks below expect for Home and End.
    c.setPosition(14); // inside "second"
    edit.setTextCursor(c);

    QTest::keyClick(&edit, Qt::Key_Home);
    QCOMPARE(edit.textCursor().position(), 6); // column 0, not the first non-blank
    QTest::keyClick(&edit, Qt::Key_End);
    QCOMPARE(edit.textCursor().position(), 21);

    // Shift+End with a selection drops it and goes to the end of the line.
    c.setPosition(8);
    // Moving with KeepAnchor selects positions 8 to 12. textCursor gives a copy, so the selection
    // takes effect only through setTextCursor.
    c.setPosition(12, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    QTest::keyClick(&edit, Qt::Key_End, Qt::ShiftModifier);
    QVERIFY(!edit.textCursor().hasSelection());
    QCOMPARE(edit.textCursor().position(), 21);

    // Ctrl+Home stays on the current line.
    QTest::keyClick(&edit, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(edit.textCursor().position(), 6);

    // Tab replaces a selection with four blanks.
    c.setPosition(0);
    c.setPosition(5, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    QTest::keyClick(&edit, Qt::Key_Tab);
    QCOMPARE(edit.toPlainText(), QStringLiteral("    \n    second line\nthird"));
}

void TestEditors::code_editor_look()
{
    // An untouched editor supplies the platform's default font, so the sizes can be checked as
    // offsets from it.
    QPlainTextEdit plain;
    const QFont base = plain.document()->defaultFont();

    LVXCodeTextEdit code(nullptr, true);
    const QFont f = code.document()->defaultFont();
    QCOMPARE(f.family(), QStringLiteral("Courier New"));
    QCOMPARE(f.weight(), int(QFont::Medium));
    QCOMPARE(f.pointSize(), base.pointSize() + 6);
    // The font is set on the document alone; the widget's own font stays what a plain editor has.
    QCOMPARE(code.font(), plain.font());
    QCOMPARE(code.wordWrapMode(), QTextOption::NoWrap);
    QCOMPARE(code.arr_indent_keywords.size(), 8);
    QVERIFY(code.highlighter);
    QCOMPARE(code.highlighter->document(), code.document());
    QVERIFY(code.highlighter->highlight_triple_string);
    // Colouring of multi-line strings is off unless the constructor's second argument asks for it.
    QVERIFY(!LVXCodeTextEdit(nullptr).highlighter->highlight_triple_string);

    // 300 characters do not fit in 150 pixels, so with wrapping on the layout would report more
    // than one line.
    code.resize(150, 100);
    code.setPlainText(QString(300, QLatin1Char('x')));
    code.show();
    QVERIFY(QTest::qWaitForWindowExposed(&code));
    QCOMPARE(code.document()->firstBlock().layout()->lineCount(), 1);
}

void TestEditors::sql_editor()
{
    QPlainTextEdit plain;
    const QFont base = plain.document()->defaultFont();
    LVXSQLTextEdit edit(nullptr);
    const QFont f = edit.document()->defaultFont();
    QCOMPARE(f.family(), QStringLiteral("Courier New"));
    QCOMPARE(f.weight(), int(QFont::Medium));
    // Three points above the default, where the code editor uses six.
    QCOMPARE(f.pointSize(), base.pointSize() + 3);
    QCOMPARE(edit.font(), plain.font());
    QCOMPARE(edit.wordWrapMode(), QTextOption::NoWrap);
    QVERIFY(edit.highlighter);
    QCOMPARE(edit.highlighter->document(), edit.document());

    edit.setPlainText(QStringLiteral("  SELECT"));
    edit.moveCursor(QTextCursor::End);
    QTest::keyClick(&edit, Qt::Key_Return);
    QTest::keyClick(&edit, Qt::Key_Tab);
    // This editor has none of the code editor's key handling: Return copies no indentation, and
    // Tab inserts a real tab character.
    QCOMPARE(edit.toPlainText(), QStringLiteral("  SELECT\n\t"));
    QCOMPARE(mask_of(edit.document()->firstBlock(), SQL_CODES), QStringLiteral("..KKKKKK"));
}

// ---- Sampling strip -----------------------------------------------------------------------------

void TestEditors::strip_without_record()
{
    QWidget parent;
    SamplingSettingsWidget strip(&parent, nullptr);
    Ui_SamplingSettingsWidgetBase* ui = strip.ui.get();
    QCOMPARE(strip.objectName(), QStringLiteral("SamplingSettingsWidgetBase"));
    QCOMPARE(ui->sampling_technique_combobox->count(), 4);
    QStringList texts;
    for (int i = 0; i < 4; ++i) {
        texts << ui->sampling_technique_combobox->itemText(i);
        QVERIFY(!ui->sampling_technique_combobox->itemIcon(i).isNull());
        // The entries carry no data, so a technique is identified by its text.
        QVERIFY(!ui->sampling_technique_combobox->itemData(i).isValid());
    }
    QCOMPARE(texts, (QStringList{"All", "Top", "Random", "Bottom"}));
    QCOMPARE(ui->sampling_technique_combobox->currentText(), QStringLiteral("All"));
    // These are the form's own starting values. Without a record nothing overwrites them,
    // including the word "Text" in the description label.
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));
    QVERIFY(ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 1);
    QCOMPARE(ui->selected_advanced_settings_description_label->text(), QStringLiteral("Text"));
    QVERIFY(!strip.get_selected_sampling_settings());
    QCOMPARE(strip.icons, &icons_glbl);

    // Initializing with a null record must be harmless: the strip stays without one and the fields
    // keep what they show.
    strip.initialize(nullptr);
    QVERIFY(!strip.get_selected_sampling_settings());
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));
    QCOMPARE(ui->selected_advanced_settings_description_label->text(), QStringLiteral("Text"));
}

void TestEditors::strip_with_top_record()
{
    auto rec = record("Top", 5000, 5, 5000, std::nullopt);
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    Ui_SamplingSettingsWidgetBase* ui = strip.ui.get();
    // The same pointer comes back, not a copy, so edits in the strip change the caller's record
    // directly.
    QCOMPARE(strip.get_selected_sampling_settings(), rec);
    QCOMPARE(ui->sampling_technique_combobox->currentText(), QStringLiteral("Top"));
    QVERIFY(ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("5,000"));
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 5);
    QCOMPARE(ui->selected_advanced_settings_description_label->text(), QString());
    // Filling the fields fires their change signals; the record must come through that with its
    // values unchanged.
    QCOMPARE(rec->sampling_technique, QStringLiteral("Top"));
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(5000));
    QCOMPARE(rec->sample_size_app_percentage, 5);
}

void TestEditors::strip_all_record_goes_to_hundred()
{
    SamplingSettingsWidget strip(nullptr, nullptr);
    auto rec = record("All", 400, 40, 400, LVXEng::PANDAS, 1000);
    // The record says "All" with 40 percent. Showing it puts the percentage box on 100, that
    // change goes to the record, and the row field then shows the new count.
    strip.initialize(rec);
    Ui_SamplingSettingsWidgetBase* ui = strip.ui.get();
    QCOMPARE(ui->sampling_technique_combobox->currentText(), QStringLiteral("All"));
    // With "All" the row count follows from the source and cannot be typed, while the percentage
    // box stays usable.
    QVERIFY(!ui->read_rows_app_line_edit->isEnabled());
    QVERIFY(ui->read_percentage_app_spin_box->isEnabled());
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 100);
    // 100 % went to the record, which now reads the whole source.
    QCOMPARE(rec->sample_size_app_percentage, 100);
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(1000));
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("1,000"));
}

void TestEditors::strip_choosing_techniques()
{
    // The percentage is already 100 but the count is partial: choosing "All"
    // changes only the technique (a record operation would read all rows).
    auto rec = record("Top", 500, 100, 500, LVXEng::PANDAS, 1000);
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    Ui_SamplingSettingsWidgetBase* ui = strip.ui.get();
    // The strip asks for 100 percent, but the box already holds 100 and a spin box emits no change
    // for an equal value. So the record's count is not recomputed and stays at 500.
    ui->sampling_technique_combobox->setCurrentText(QStringLiteral("All"));
    QCOMPARE(rec->sampling_technique, QStringLiteral("All"));
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(500));
    QVERIFY(!ui->read_rows_app_line_edit->isEnabled());

    ui->sampling_technique_combobox->setCurrentText(QStringLiteral("Random"));
    QCOMPARE(rec->sampling_technique, QStringLiteral("Random"));
    QVERIFY(ui->read_rows_app_line_edit->isEnabled());
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(500));
    QCOMPARE(rec->sample_size_app_percentage, 100);
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 100);

    // The percentage goes to the record and the strip shows what it settled on.
    ui->read_percentage_app_spin_box->setValue(25);
    QCOMPARE(rec->sample_size_app_percentage, 25);
    // 25 percent of the 1000 rows in the source is 250, whatever count was set before.
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(250));
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("250"));
}

// Each keystroke is handled as it comes: valid text is regrouped and stored, anything else stays
// in the field as typed and leaves the last valid count in the record.
void TestEditors::strip_typing_row_count_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qlonglong>("rows");
    QTest::newRow("digits") << "12345" << "12,345" << 12345LL;
    QTest::newRow("commas ignored") << "1,2,3" << "123" << 123LL;
    // "1" and "12" were stored before the letter came, so the count stays 12 while the field shows
    // "12a".
    QTest::newRow("letter ignored") << "12a" << "12a" << 12LL;
    // Neither "-" nor "-5" is accepted, so the record keeps the 700 it started with.
    QTest::newRow("minus ignored") << "-5" << "-5" << 700LL;
    QTest::newRow("decimal point ignored") << "3.5" << "3.5" << 3LL;
    QTest::newRow("leading zeros vanish") << "007" << "7" << 7LL;
    // The first 18 digits are accepted and grouped. The 19th digit makes the number 2^63, one more
    // than int64 holds, so it is left ungrouped at the end and the count stays at the 18-digit
    // value.
    QTest::newRow("beyond int64 ignored") << "9223372036854775808" << "922,337,203,685,477,5808"
                                          << 922337203685477580LL;
}

void TestEditors::strip_typing_row_count()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(qlonglong, rows);

    auto rec = record("Top", 700, 1, 700, LVXEng::PANDAS);
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    QLineEdit* edit = strip.ui->read_rows_app_line_edit;
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace); // an empty text changes nothing
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(700));
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(rows));
}

// The label describes only what differs from the usual case: more rows read on the node than in
// the workbench, and an engine other than Pandas. With neither, it is empty.
void TestEditors::strip_description_data()
{
    QTest::addColumn<QVariant>("node");
    QTest::addColumn<QVariant>("app");
    QTest::addColumn<int>("engine"); // -1: none
    QTest::addColumn<QString>("text");
    const QVariant none;
    QTest::newRow("equal counts") << QVariant(10000LL) << QVariant(10000LL) << int(LVXEng::PANDAS) << "";
    QTest::newRow("more on the node") << QVariant(1000000LL) << QVariant(10000LL) << int(LVXEng::PANDAS)
                                      << "{ Read Rows in Node: 1000000 }";
    QTest::newRow("node and engine") << QVariant(1000000LL) << QVariant(10000LL) << int(LVXEng::SPARK)
                                     << "{ Read Rows in Node: 1000000, Engine : SPARK }";
    // Without a workbench count there is nothing to compare with, so the node's million rows are
    // not mentioned.
    QTest::newRow("no workbench count") << QVariant(1000000LL) << none << int(LVXEng::PANDAS) << "";
    QTest::newRow("no node count, engine") << none << QVariant(10LL) << int(LVXEng::RAPIDS_MULTI)
                                           << "{ Engine : RAPIDS_MULTI }";
    // A node count below the workbench count is not worth a mention either, and a missing engine
    // adds nothing.
    QTest::newRow("no engine") << QVariant(5LL) << QVariant(10LL) << -1 << "";
}

void TestEditors::strip_description()
{
    QFETCH(QVariant, node);
    QFETCH(QVariant, app);
    QFETCH(int, engine);
    QFETCH(QString, text);
    // An invalid QVariant in the row stands for a count the record does not have.
    const auto opt = [](const QVariant& v) {
        return v.isValid() ? std::optional<int64_t>(v.toLongLong()) : std::nullopt;
    };
    auto rec = record("Top", opt(app), 1, opt(node),
                      engine < 0 ? std::nullopt : std::optional<LVXEng>(LVXEng(engine)));
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    QCOMPARE(strip.ui->selected_advanced_settings_description_label->text(), text);
}

void TestEditors::strip_record_technique_in_other_case()
{
    SamplingSettingsWidget strip(nullptr, nullptr);
    // A choice other than the first entry, so that the result shows which technique the strip
    // falls back to.
    strip.ui->sampling_technique_combobox->setCurrentText(QStringLiteral("Bottom"));
    auto rec = record("TOP", 10, 1, 10, LVXEng::PANDAS);
    strip.initialize(rec);
    // "TOP" matches no entry because case counts, so the box stays on "Bottom", and that choice is
    // then written into the record in place of its own.
    QCOMPARE(strip.ui->sampling_technique_combobox->currentText(), QStringLiteral("Bottom"));
    QCOMPARE(rec->sampling_technique, QStringLiteral("Bottom"));
}

void TestEditors::strip_percentage_clamped_without_call()
{
    auto rec = record("Top", 500, 0, 500, LVXEng::PANDAS, 1000);
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    // The box starts at 1 and its minimum is 1, so setting 0 is clamped to the value it already
    // has. No change is signalled, and the record keeps its 0.
    QCOMPARE(strip.ui->read_percentage_app_spin_box->value(), 1);
    QCOMPARE(rec->sample_size_app_percentage, 0);
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(500));
}

void TestEditors::strip_advanced_closed_without_ok_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("escape") << "escape";
    QTest::newRow("close") << "close";
}

// However the dialog is left other than by OK, the strip must keep the same record, with the same
// content and the same display.
void TestEditors::strip_advanced_closed_without_ok()
{
    QFETCH(QString, how);
    auto rec = record("Top", 5000, 5, 5000, LVXEng::PANDAS, 100000, 2048);
    // Copied by value, since `rec` is shared with the strip and would change along with it.
    const SamplingSettings before = *rec;
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));

    bool seen = false;
    // Has to be armed before the click further down, which does not return until the dialog is
    // closed.
    when_dialog_opens(
        &strip,
        [&](AdvancedSettingsDialog* dialog) {
            // The dialog works on a copy.
            QVERIFY(dialog->selected_sampling_settings() != rec);
            QCOMPARE(*dialog->selected_sampling_settings(), before);
            dialog->ui->read_percentage_app_spin_box->setValue(50);
            dialog->ui->read_rows_node_line_edit->setText(QStringLiteral("90000"));
            dialog->ui->engine_combo_box->setCurrentIndex(4);
            // Shows that the edits really reached the dialog's copy; otherwise an unchanged record
            // at the end would prove little.
            QCOMPARE(dialog->selected_sampling_settings()->engine, std::optional<LVXEng>(LVXEng::SPARK));
            if (how == QLatin1String("cancel"))
                dialog->ui->button_box->button(QDialogButtonBox::Cancel)->click();
            else if (how == QLatin1String("escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                dialog->close();
        },
        &seen);
    strip.ui->advanced_settings_push_button->click();
    QVERIFY(seen);
    QCOMPARE(strip.get_selected_sampling_settings(), rec);
    QCOMPARE(*rec, before);
    QCOMPARE(strip.ui->read_percentage_app_spin_box->value(), 5);
    QCOMPARE(strip.ui->selected_advanced_settings_description_label->text(), QString());
    // The dialog is a child of the strip, so one that was not destroyed after closing would still
    // be found here, and would add up with each opening.
    QVERIFY(!strip.findChild<AdvancedSettingsDialog*>());
}

void TestEditors::strip_advanced_accepted()
{
    auto rec = record("Top", 5000, 5, 5000, LVXEng::PANDAS, 100000, 2048);
    const SamplingSettings before = *rec;
    SamplingSettingsWidget strip(nullptr, nullptr, rec);
    strip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&strip));

    bool seen = false;
    // Held outside the lambda so that the dialog's record can still be compared after the dialog
    // is gone.
    SamplingSettingsPtr dialog_record;
    when_dialog_opens(
        &strip,
        [&](AdvancedSettingsDialog* dialog) {
            dialog_record = dialog->selected_sampling_settings();
            dialog->ui->read_percentage_app_spin_box->setValue(20);
            dialog->ui->read_rows_node_line_edit->setText(QStringLiteral("90000"));
            dialog->ui->engine_combo_box->setCurrentIndex(2);
            dialog->ui->button_box->button(QDialogButtonBox::Ok)->click();
        },
        &seen);
    strip.ui->advanced_settings_push_button->click();
    QVERIFY(seen);
    QVERIFY(dialog_record);
    // On OK the strip takes over the dialog's copy as its record. The caller's `rec` is left
    // behind unchanged, so the result has to be fetched from the strip.
    QCOMPARE(strip.get_selected_sampling_settings(), dialog_record);
    QVERIFY(dialog_record != rec);
    QCOMPARE(*rec, before);
    // 20 percent of 100000 rows. The node count typed afterwards, 90000, is larger and leaves this
    // count alone.
    QCOMPARE(dialog_record->sample_size_app, std::optional<int64_t>(20000));
    QCOMPARE(dialog_record->sample_size_node, std::optional<int64_t>(90000));
    QCOMPARE(dialog_record->engine, std::optional<LVXEng>(LVXEng::RAPIDS));
    QCOMPARE(strip.ui->read_percentage_app_spin_box->value(), 20);
    QCOMPARE(strip.ui->read_rows_app_line_edit->text(), QStringLiteral("20,000"));
    QCOMPARE(strip.ui->selected_advanced_settings_description_label->text(),
             QStringLiteral("{ Read Rows in Node: 90000, Engine : RAPIDS }"));

    // Later edits of the strip go to the dialog's record.
    strip.ui->read_percentage_app_spin_box->setValue(30);
    QCOMPARE(dialog_record->sample_size_app_percentage, 30);
    QCOMPARE(*rec, before);
}

// ---- Advanced dialog ----------------------------------------------------------------------------

void TestEditors::dialog_shows_record()
{
    // "All" at 100 percent with each count equal to the total, so opening the dialog has nothing
    // to correct; 5 * 1048576 bytes is what the size label shows as 5 MB.
    auto rec = record("All", 123456, 100, 123456, LVXEng::PANDAS, 123456, 5 * 1048576);
    const SamplingSettings before = *rec;
    AdvancedSettingsDialog dialog(nullptr, nullptr, rec);
    Ui_AdvancedSamplingSettingsDialogBase* ui = dialog.ui.get();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Advanced Sampling Dialog"));
    // The dialog edits the record it is given and makes no copy. Protection against Cancel comes
    // from the strip, which passes in a copy.
    QCOMPARE(dialog.selected_sampling_settings(), rec);
    QCOMPARE(*rec, before); // opening changed nothing

    QStringList techniques, engines;
    for (int i = 0; i < ui->sampling_technique_combobox->count(); ++i) {
        techniques << ui->sampling_technique_combobox->itemText(i);
        QVERIFY(!ui->sampling_technique_combobox->itemIcon(i).isNull());
    }
    for (int i = 0; i < ui->engine_combo_box->count(); ++i) {
        engines << ui->engine_combo_box->itemText(i);
        // The item data has to match the position: the tests pick engines by index, 4 for SPARK
        // and 2 for RAPIDS.
        QCOMPARE(ui->engine_combo_box->itemData(i).value<LVXEng>(), LVXEng(i));
    }
    QCOMPARE(techniques, (QStringList{"All", "Top", "Random", "Bottom"}));
    QCOMPARE(engines, (QStringList{"Pandas", "Dask", "RAPIDS", "RAPIDS+Dask", "Spark"}));

    QCOMPARE(ui->sampling_technique_combobox->currentText(), QStringLiteral("All"));
    QCOMPARE(ui->engine_combo_box->currentText(), QStringLiteral("Pandas"));
    // "All" reads the estimated total: an estimate, not an exact count.
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("about 123,456"));
    QCOMPARE(ui->read_rows_node_line_edit->text(), QStringLiteral("about 123,456"));
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 100);
    // The estimate is rounded for display, 123,456 to ~120,000, while the row fields keep the full
    // figure.
    QCOMPARE(ui->estimated_total_rows_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">~120,000</span></p></body></html>"));
    QCOMPARE(ui->file_size_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">5 MB</span></p></body></html>"));
    // Every field stays editable.
    QVERIFY(ui->read_rows_app_line_edit->isEnabled() && ui->read_rows_node_line_edit->isEnabled());

    // Wide enough for its rows, whatever the font: no field sticks out of its group.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.width() >= 330);
    // The casts give the list a single element type, so the loop can deduce it.
    for (QWidget* field : {static_cast<QWidget*>(ui->sampling_technique_combobox),
                           static_cast<QWidget*>(ui->read_rows_app_line_edit),
                           static_cast<QWidget*>(ui->engine_combo_box),
                           static_cast<QWidget*>(ui->read_rows_node_line_edit)}) {
        auto* group = field->parentWidget();
        // A field's geometry and its group's contents rectangle are both in the group's
        // coordinates, so the right edges can be compared directly.
        QVERIFY2(field->geometry().right() <= group->contentsRect().right(), qPrintable(field->objectName()));
    }
}

void TestEditors::dialog_top_rapids_multi()
{
    auto rec = record("Top", 1000, 1, 1000, LVXEng::RAPIDS_MULTI, 100000);
    AdvancedSettingsDialog dialog(nullptr, nullptr, rec);
    QCOMPARE(dialog.ui->sampling_technique_combobox->currentText(), QStringLiteral("Top"));
    QCOMPARE(dialog.ui->engine_combo_box->currentText(), QStringLiteral("RAPIDS+Dask"));
    // Filling a combo box makes its first entry current. That must not reach the record, or it
    // would read PANDAS here.
    QCOMPARE(rec->engine, std::optional<LVXEng>(LVXEng::RAPIDS_MULTI));
    QCOMPARE(rec->sampling_technique, QStringLiteral("Top"));

    // A record without an engine leaves the engine box on its first entry and the record without one.
    auto no_engine = record("Top", 10, 1, 10, std::nullopt);
    AdvancedSettingsDialog other(nullptr, nullptr, no_engine);
    QCOMPARE(other.ui->engine_combo_box->currentText(), QStringLiteral("Pandas"));
    // The box shows "Pandas" just because some entry has to be current; the record still has no
    // engine until the user picks one.
    QVERIFY(!no_engine->engine);
}

void TestEditors::dialog_edits()
{
    auto rec = record("Top", 10000, 1, 10000, LVXEng::PANDAS, 1000000, 0);
    AdvancedSettingsDialog dialog(nullptr, nullptr, rec);
    Ui_AdvancedSamplingSettingsDialogBase* ui = dialog.ui.get();
    QCOMPARE(ui->file_size_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\"></span></p></body></html>"));

    // Engine: assigned straight to the record, nothing else moves.
    ui->engine_combo_box->setCurrentIndex(4);
    // Index 4 is the Spark entry.
    QCOMPARE(rec->engine, std::optional<LVXEng>(LVXEng::SPARK));
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("10,000"));

    // Percentage: the record recomputes its counts and every field shows them.
    ui->read_percentage_app_spin_box->setValue(50);
    QCOMPARE(rec->sample_size_app_percentage, 50);
    // Half of the 1,000,000 rows. The node count follows to the same number, as the field check
    // below shows.
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(500000));
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("500,000"));
    QCOMPARE(ui->read_rows_node_line_edit->text(), QStringLiteral("500,000"));

    // Technique "Random", then "All": the record's operation and a refresh.
    ui->sampling_technique_combobox->setCurrentText(QStringLiteral("Random"));
    QCOMPARE(rec->sampling_technique, QStringLiteral("Random"));
    ui->sampling_technique_combobox->setCurrentText(QStringLiteral("All"));
    QCOMPARE(rec->sampling_technique, QStringLiteral("All"));
    // Choosing "All" restores the full count from the total and brings the percentage to 100.
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(1000000));
    QCOMPARE(ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("about 1,000,000"));

    // Fewer rows than all while "All" is chosen: the record switches to "Top",
    // and the refresh moves the combo box with it.
    retype(ui->read_rows_app_line_edit, QStringLiteral("2000"));
    // The count arrives as 2, 20, 200 and 2000, so the first digit already makes the switch to
    // "Top", and the rest is typed with that technique in place.
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(2000));
    QCOMPARE(rec->sampling_technique, QStringLiteral("Top"));
    QCOMPARE(ui->sampling_technique_combobox->currentText(), QStringLiteral("Top"));
    QCOMPARE(ui->read_rows_app_line_edit->text(), QStringLiteral("2,000"));
}

// Rows start from 1000 workbench rows and 50000 node rows. The app rows must leave the node count
// alone, while a node count below the app count pulls the app count down with it.
void TestEditors::dialog_typing_rows_data()
{
    QTest::addColumn<bool>("node_field");
    QTest::addColumn<bool>("paste"); // set the text at once instead of typing it
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qlonglong>("app");
    QTest::addColumn<qlonglong>("node");
    QTest::newRow("app: commas ignored") << false << false << "1,2,3" << "123" << 123LL << 50000LL;
    QTest::newRow("app: grouped") << false << false << "12345" << "12,345" << 12345LL << 50000LL;
    QTest::newRow("app: letter") << false << false << "12x" << "12x" << 12LL << 50000LL;
    // "1 " and "1 2" are not counts, so the 1 from the first keystroke stays.
    QTest::newRow("app: blank") << false << false << "1 2" << "1 2" << 1LL << 50000LL;
    QTest::newRow("app: leading zeros") << false << false << "007" << "7" << 7LL << 50000LL;
    // Each keystroke is a count: the first digit already pulls the app count down.
    QTest::newRow("node: typed") << true << false << "70000" << "70,000" << 7LL << 70000LL;
    // Set in one step, 70000 is never below the app count, so 1000 survives. The typed row above
    // ends with 7 for the same number.
    QTest::newRow("node: pasted") << true << true << "70,000" << "70,000" << 1000LL << 70000LL;
    // 500 is below the 1000 of the app, so both counts end at 500.
    QTest::newRow("node: pasted below the app count") << true << true << "500" << "500" << 500LL << 500LL;
    QTest::newRow("node: minus") << true << false << "-3" << "-3" << 1000LL << 50000LL;
}

void TestEditors::dialog_typing_rows()
{
    QFETCH(bool, node_field);
    QFETCH(bool, paste);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(qlonglong, app);
    QFETCH(qlonglong, node);

    auto rec = record("Top", 1000, 1, 50000, LVXEng::PANDAS, 100000);
    AdvancedSettingsDialog dialog(nullptr, nullptr, rec);
    QLineEdit* edit = node_field ? dialog.ui->read_rows_node_line_edit : dialog.ui->read_rows_app_line_edit;
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString()); // ignored: the field keeps its text
    // setText changes the text in a single step, as pasting does, while keyClicks runs the handler
    // after each character.
    if (paste)
        edit->setText(typed);
    else
        QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(app));
    QCOMPARE(rec->sample_size_node, std::optional<int64_t>(node));
}

void TestEditors::dialog_limits()
{
    // A percentage beyond 100 shows as 100 and calls nothing.
    auto rec = record("Top", 1000, 150, 1000, LVXEng::PANDAS, 100000);
    AdvancedSettingsDialog dialog(nullptr, nullptr, rec);
    // The box shows the nearest value it can, and the record keeps its 150 until the user changes
    // the percentage.
    QCOMPARE(dialog.ui->read_percentage_app_spin_box->value(), 100);
    QCOMPARE(rec->sample_size_app_percentage, 150);
    QCOMPARE(rec->sample_size_app, std::optional<int64_t>(1000));

    // The dialog closes with OK and Cancel through accept and reject.
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.ui->button_box->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The same dialog is shown a second time, so the finished count goes from 1 to 2 and the
    // result is overwritten by the second button.
    dialog.show();
    dialog.ui->button_box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(finished.count(), 2);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

// Supplies main with the QApplication that widgets need and runs the slots. The class is declared
// in a .cpp file, so its moc output has to be included below.
QTEST_MAIN(TestEditors)
#include "test_common_widgets_editors.moc"
