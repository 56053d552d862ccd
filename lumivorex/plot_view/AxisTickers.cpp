/*
 * Picks ticks for date and category axes by trying steps from fine to coarse until neighbouring
 * labels have room. Both generate methods take the axis length from axis_pixel_length and keep it
 * in _length_used, then build a LabelSpace that converts values to pixels and measures label
 * texts. For dates, date_ticks places ticks on calendar boundaries and date_labels writes their
 * texts before LabelSpace::fits judges them; categories thin out the entries of mTicks instead.
 * Ranges unfit for date arithmetic fall back to QCPAxisTicker's plain numbers.
 */
#include "lumivorex/plot_view/AxisTickers.h"

#include <QDate>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
constexpr qint64 MSECS_PER_DAY = 86400000;
// Beyond some million years from 1970 dates are drawn as plain numbers.
constexpr double DATE_LIMIT_SECONDS = 1e14;
constexpr int MAX_FIT_ROUNDS = 64;

// Where labels go along an axis of a given pixel length, and how much room
// each one takes there.
class LabelSpace {
public:
    // A null axis is measured as a horizontal one in the default font, and a negative length
    // counts as 0.
    LabelSpace(const QCPAxis* axis, const QCPRange& range, int length)
        : _metrics(axis ? axis->tickLabelFont() : QFont()),
          _horizontal(!axis || axis->orientation() == Qt::Horizontal), _range(range), _length(std::max(length, 0))
    {
        // Neighbouring labels keep one and a half lines apart across, one
        // line apart up the axis.
        _gap = _metrics.height() * (_horizontal ? 1.5 : 1.0);
    }

    // More ticks than this can never be labelled apart.
    int max_ticks() const { return int(_length / _gap) + 2; }

    // Linear distance from the lower end of the range: 2.5 in a range of 0 to 10 on 500 pixels
    // gives 125. Only differences are used, so the direction of the axis does not matter.
    double pixel(double value) const { return (value - _range.lower) / _range.size() * _length; }

    // The label's size along the axis, measured as the axis draws it.
    double extent(const QString& label) const
    {
        // Line breaks count: a time with its date below is as wide as the wider line and as high
        // as both.
        const QRectF r = _metrics.boundingRect(QRectF(), Qt::TextDontClip | Qt::AlignHCenter, label);
        return _horizontal ? r.width() : r.height();
    }

    // Whether labels centred on the ticks leave the gap between neighbours.
    bool fits(const QVector<double>& ticks, const QVector<QString>& labels) const
    {
        for (int i = 1; i < ticks.size(); ++i) {
            const double room = std::abs(pixel(ticks[i]) - pixel(ticks[i - 1]));
            // Each label reaches half its size to either side of its tick. Labels 40 and 60 wide
            // with a gap of 24 need ticks at least 74 pixels apart.
            if (room < (extent(labels[i - 1]) + extent(labels[i])) / 2 + _gap)
                return false;
        }
        return true;
    }

private:
    QFontMetricsF _metrics;
    bool _horizontal;
    QCPRange _range;
    double _length;
    double _gap = 0;
};

// ---------------------------------------------------------------------------
// Calendar steps

enum class Unit { Milli, Second, Minute, Hour, Day, Month, Year };

struct DateStep {
    Unit unit;
    qint64 count;

    // The fixed length in seconds (Milli to Hour); about that for the rest.
    double seconds() const
    {
        switch (unit) {
        case Unit::Milli: return count * 0.001;
        case Unit::Second: return double(count);
        case Unit::Minute: return count * 60.0;
        case Unit::Hour: return count * 3600.0;
        case Unit::Day: return count * SECONDS_PER_DAY;
        // Month and year lengths are averages and serve only to estimate the number of ticks;
        // date_ticks finds the real positions with QDate.
        case Unit::Month: return count * 30.44 * SECONDS_PER_DAY;
        case Unit::Year: break;
        }
        return count * 365.25 * SECONDS_PER_DAY;
    }
    bool fixed() const { return unit == Unit::Milli || unit == Unit::Second || unit == Unit::Minute || unit == Unit::Hour; }
};

// Finest first; years go on by 1, 2, 5 times powers of ten, see next_step.
const std::vector<DateStep>& fine_steps()
{
    // The order matters because the first step that fits is taken. The last entry must stay one
    // year, since next_year_step carries on from its count.
    static const std::vector<DateStep> steps = {
        {Unit::Milli, 1},   {Unit::Milli, 2},   {Unit::Milli, 5},    {Unit::Milli, 10},  {Unit::Milli, 20},
        {Unit::Milli, 50},  {Unit::Milli, 100}, {Unit::Milli, 200},  {Unit::Milli, 500}, {Unit::Second, 1},
        {Unit::Second, 2},  {Unit::Second, 5},  {Unit::Second, 10},  {Unit::Second, 15}, {Unit::Second, 30},
        {Unit::Minute, 1},  {Unit::Minute, 2},  {Unit::Minute, 5},   {Unit::Minute, 10}, {Unit::Minute, 15},
        {Unit::Minute, 30}, {Unit::Hour, 1},    {Unit::Hour, 2},     {Unit::Hour, 3},    {Unit::Hour, 6},
        {Unit::Hour, 12},   {Unit::Day, 1},     {Unit::Day, 2},      {Unit::Day, 7},     {Unit::Day, 14},
        {Unit::Month, 1},   {Unit::Month, 2},   {Unit::Month, 3},    {Unit::Month, 6},   {Unit::Year, 1}};
    return steps;
}

// Expects at least 1. For 20 the magnitude is 10 and the mantissa 2, giving 50; for 50 the
// mantissa is 5, giving 100.
DateStep next_year_step(qint64 years)
{
    // 1, 2, 5, 10, 20, 50, ...
    qint64 magnitude = 1;
    while (years >= magnitude * 10)
        magnitude *= 10;
    const qint64 mantissa = years / magnitude;
    return {Unit::Year, mantissa == 1 ? 2 * magnitude : mantissa == 2 ? 5 * magnitude : 10 * magnitude};
}

// C++ division rounds towards zero, which would put times just before 1970 into the wrong day: -1
// / 86400000 is 0, while this returns -1.
qint64 floor_div(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

const qint64 EPOCH_JULIAN_DAY = QDate(1970, 1, 1).toJulianDay();

// Days are plain blocks of 86400 seconds without a time zone. The floor puts -1 second on
// 1969-12-31.
QDate date_of(double seconds) { return QDate::fromJulianDay(qint64(std::floor(seconds / SECONDS_PER_DAY)) + EPOCH_JULIAN_DAY); }

double seconds_of(const QDate& date) { return double(date.toJulianDay() - EPOCH_JULIAN_DAY) * SECONDS_PER_DAY; }

// The ticks of one step within the range; false when there would be more than
// `max_ticks`.
bool date_ticks(const DateStep& step, const QCPRange& range, int max_ticks, QVector<double>& out)
{
    out.clear();
    // Ticks below the range are skipped without ending the search, because the calendar loops
    // start at or before the lower end. False means the step gives too many ticks.
    const auto add = [&](double t) {
        if (t < range.lower)
            return true;
        out.append(t);
        return out.size() <= max_ticks;
    };
    if (step.fixed()) {
        const double s = step.seconds();
        // Ticks are multiples of the step counted from the epoch, so six-hour steps fall on 00,
        // 06, 12 and 18. Multiplying the index avoids the rounding error that repeated adding
        // would build up.
        for (qint64 i = qint64(std::ceil(range.lower / s)); i * s <= range.upper; ++i)
            if (!add(i * s))
                return false;
        return true;
    }
    const QDate first = date_of(range.lower);
    if (step.unit == Unit::Day) {
        // Days of the month 1, 1 + n, 1 + 2n, ...; a last one too near the
        // next month's first is left out.
        for (QDate month(first.year(), first.month(), 1); seconds_of(month) <= range.upper; month = month.addMonths(1)) {
            const int days = month.daysInMonth();
            for (int day = 1; day <= days; day += int(step.count)) {
                // A tick is dropped when less than three quarters of a step remains before the
                // next month. With steps of 7 in a 31-day month, day 29 leaves 3 days, and 12 < 21
                // drops it; day 22 stays.
                if (step.count > 1 && (days + 1 - day) * 4 < step.count * 3)
                    break;
                const double t = seconds_of(QDate(month.year(), month.month(), day));
                if (t > range.upper)
                    return true;
                if (!add(t))
                    return false;
            }
        }
        return true;
    }
    if (step.unit == Unit::Month) {
        // Rounds down to a step boundary counted from January: for May and a step of 3, start is
        // 3, which is April. The month counts in fine_steps divide 12, so later years keep the
        // same months.
        const int start = first.month() - 1 - (first.month() - 1) % int(step.count);
        for (QDate month(first.year(), start + 1, 1); seconds_of(month) <= range.upper;
             month = month.addMonths(int(step.count)))
            if (!add(seconds_of(month)))
                return false;
        return true;
    }
    // Starts at a multiple of the step, so 1987 with a step of 5 starts at 1985, and add skips it
    // if it lies below the range.
    for (qint64 year = floor_div(first.year(), step.count) * step.count;; year += step.count) {
        const QDate jan1(int(year), 1, 1);
        if (!jan1.isValid()) // there is no year 0
            continue;
        const double t = seconds_of(jan1);
        if (t > range.upper)
            return true;
        if (!add(t))
            return false;
    }
}

QString two_digits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

QString date_text(const QDate& date)
{
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(two_digits(date.month()), two_digits(date.day()));
}

QVector<QString> date_labels(const DateStep& step, const QVector<double>& ticks)
{
    QVector<QString> labels;
    labels.reserve(ticks.size());
    QDate previous;
    for (double t : ticks) {
        // Rounded once to whole milliseconds, from which date and time are both derived, so a tiny
        // floating-point error cannot show the previous millisecond or day.
        const qint64 msecs = qint64(std::llround(t * 1000.0));
        const QDate date = QDate::fromJulianDay(floor_div(msecs, MSECS_PER_DAY) + EPOCH_JULIAN_DAY);
        switch (step.unit) {
        case Unit::Year:
            labels.append(QString::number(date.year()));
            break;
        case Unit::Month:
            labels.append(QStringLiteral("%1-%2").arg(date.year()).arg(two_digits(date.month())));
            break;
        case Unit::Day:
            labels.append(date_text(date));
            break;
        default: {
            // Time within the day, from 0 to 86399999 even before 1970: -1000 becomes 86399000,
            // shown as 23:59:59.
            const qint64 ms = msecs - floor_div(msecs, MSECS_PER_DAY) * MSECS_PER_DAY;
            QString text = two_digits(int(ms / 3600000)) + QLatin1Char(':') + two_digits(int(ms / 60000 % 60));
            if (step.unit == Unit::Second || step.unit == Unit::Milli)
                text += QLatin1Char(':') + two_digits(int(ms / 1000 % 60));
            if (step.unit == Unit::Milli)
                text += QStringLiteral(".%1").arg(int(ms % 1000), 3, 10, QLatin1Char('0'));
            // The day under the first time and wherever it changes.
            if (date != previous)
                text += QLatin1Char('\n') + date_text(date);
            labels.append(text);
            break;
        }
        }
        previous = date;
    }
    return labels;
}

} // namespace

// ---------------------------------------------------------------------------

int axis_pixel_length(const QCPAxis* axis)
{
    if (!axis || !axis->axisRect() || !axis->parentPlot())
        return 0;
    const bool horizontal = axis->orientation() == Qt::Horizontal;
    const QCPAxisRect* rect = axis->axisRect();
    int length = horizontal ? rect->width() : rect->height();
    const QCPLayoutGrid* layout = axis->parentPlot()->plotLayout();
    QRect laid;
    for (const QCPLayoutElement* element : layout->elements(false))
        if (element)
            laid |= element->outerRect();
    // The elements can still have the sizes of an earlier layout while the layout itself has a new
    // one, so the difference is added. An axis rect of 500 in elements spanning 600, with the
    // layout now 800, gives 700.
    if (!laid.isEmpty()) {
        const QRect now = layout->rect();
        length += horizontal ? now.width() - laid.width() : now.height() - laid.height();
    }
    return std::max(length, 0);
}

// Returns -1 when there is no axis or its ticker does not fit labels.
int fitted_axis_length(const QCPAxis* axis)
{
    const auto* fitted = axis ? dynamic_cast<const FittedLabels*>(axis->ticker().data()) : nullptr;
    return fitted ? fitted->length_used() : -1;
}

void DateAxisTicker::generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                              QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels)
{
    // Must come before the date arithmetic: NaN or infinite bounds cannot be cast to qint64, and
    // an empty range would make LabelSpace divide by zero.
    if (!std::isfinite(range.lower) || !std::isfinite(range.upper) || range.size() <= 0 ||
        std::abs(range.lower) > DATE_LIMIT_SECONDS || std::abs(range.upper) > DATE_LIMIT_SECONDS) {
        _length_used = -1; // plain numbers, not fitted
        QCPAxisTicker::generate(range, locale, formatChar, precision, ticks, subTicks, tickLabels);
        return;
    }
    _length_used = axis_pixel_length(_axis);
    const LabelSpace space(_axis, range, _length_used);
    const int max_ticks = space.max_ticks();
    const double span = range.size();

    QVector<double> candidate;
    QVector<QString> labels;
    bool found = false;
    std::size_t i = 0;
    DateStep step = fine_steps().front();
    for (int round = 0; round < MAX_FIT_ROUNDS * 4 && !found; ++round) {
        // Once the table is used up, each round derives the next year step from the previous one:
        // 1, 2, 5, 10 and so on.
        step = i < fine_steps().size() ? fine_steps()[i++] : next_year_step(step.count);
        // A cheap estimate that avoids building long tick lists for steps far too fine. The slack
        // of 2 allows for averaged month and year lengths; date_ticks applies the exact limit.
        if (span / step.seconds() > max_ticks + 2)
            continue;
        if (!date_ticks(step, range, max_ticks, candidate))
            continue;
        labels = date_labels(step, candidate);
        found = space.fits(candidate, labels) || candidate.size() <= 1;
    }
    ticks = candidate;
    if (subTicks)
        subTicks->clear();
    if (tickLabels)
        *tickLabels = labels;
}

void CategoryAxisTicker::generate(const QCPRange& range, const QLocale&, QChar, int, QVector<double>& ticks,
                                  QVector<double>* subTicks, QVector<QString>* tickLabels)
{
    _length_used = axis_pixel_length(_axis);
    const LabelSpace space(_axis, range, _length_used);
    const int max_ticks = space.max_ticks();
    // Both ends are inclusive: lowerBound finds the first key not below the lower end, upperBound
    // the first key above the upper end.
    const auto begin = mTicks.lowerBound(range.lower);
    const auto end = mTicks.upperBound(range.upper);
    const qint64 visible = std::distance(begin, end);

    QVector<double> candidate;
    QVector<QString> labels;
    // Every 1st, 2nd, ... 8th, then 10, 20, 25 and 50 times powers of ten.
    static const qint64 small[] = {1, 2, 3, 4, 5, 6, 8};
    qint64 every = 1;
    for (int round = 0; round < MAX_FIT_ROUNDS; ++round) {
        if (round < 7) {
            every = small[round];
        } else {
            static const qint64 mantissas[] = {10, 20, 25, 50};
            // Rounds 7 to 10 give 10, 20, 25 and 50, round 11 gives 100. The last round reaches 10
            // to the power of 15, which still fits in qint64.
            const int k = round - 7;
            every = mantissas[k % 4];
            for (int p = 0; p < k / 4; ++p)
                every *= 10;
        }
        if (visible / every > max_ticks + 1)
            continue;
        candidate.clear();
        labels.clear();
        for (auto it = begin; it != end; ++it) {
            // Tests the key, not the position among visible entries, so the same categories keep
            // their labels while the range is scrolled.
            if (qint64(std::llround(it.key())) % every != 0)
                continue;
            candidate.append(it.key());
            labels.append(it.value());
        }
        // A lone label has no neighbour to run into, so it is taken even on a very short axis.
        if (space.fits(candidate, labels) || candidate.size() <= 1)
            break;
    }
    ticks = candidate;
    if (subTicks)
        subTicks->clear();
    if (tickLabels)
        *tickLabels = labels;
}
