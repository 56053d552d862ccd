/*
 * Turns numbers into display text, with fewer decimals when space is short. The constructor fixes
 * the decimal point and builds one formatter per range of size; format_number then sorts a value
 * by its type, and format_float picks the formatter by magnitude. Text is first produced with a
 * plain "." and trimmed, and only at the end gets the locale's decimal point.
 */
#include "lumivorex/shared/NumberFormatUtil.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/worksheet/ExactFigures.h"

#include <QLocale>

#include <charconv>
#include <cmath>

namespace {

// The two counts of decimals for one range of size: the usual one and the one for narrow display.
struct Decimals {
    int normal;
    int less_space;
};

constexpr Decimals UP_TO_001{5, 4};
constexpr Decimals UP_TO_1{4, 3};
// For example 12.3456 shows as 12.346 with three decimals and as 12.35 with two.
constexpr Decimals UP_TO_1K{3, 2};
constexpr Decimals UP_TO_10K{4, 1};
constexpr Decimals UP_TO_100K{3, 1};
constexpr Decimals UP_TO_10M{2, 1};
constexpr Decimals ABOVE_10M{1, 1};

QString locale_decimal_point()
{
    const QChar point = QLocale().decimalPoint();
    // Half of a surrogate pair is no character by itself, so it is replaced by "." just like a
    // null one.
    if (point.isNull() || point.isSurrogate())
        return QStringLiteral(".");
    return QString(point);
}

// `text` without the trailing zeros of its decimals and a dangling point,
// with `decimal_point` in place of the point.
QString trimmed_number(QByteArray text, const QString& decimal_point)
{
    // The exponent is set aside so that its own zeros survive: "1.50000e+10" is trimmed to "1.5"
    // and becomes "1.5e+10", not "1.5e+1".
    const int exponent_at = text.indexOf('e');
    QByteArray exponent = exponent_at >= 0 ? text.mid(exponent_at) : QByteArray();
    text.truncate(exponent_at >= 0 ? exponent_at : text.size());
    // Without a point the zeros belong to the integer part, so "100" must stay "100".
    if (text.contains('.')) {
        while (text.endsWith('0'))
            text.chop(1);
        while (text.endsWith('.'))
            text.chop(1);
    }
    QString out = QString::fromLatin1(text + exponent);
    // Replaced last, because the trimming above looks for ".".
    const int point = out.indexOf(QLatin1Char('.'));
    if (point >= 0)
        out.replace(point, 1, decimal_point);
    return out;
}

QString special_text(double value)
{
    // NaN has to be tested first: it isn't less than 0 and would otherwise come out as "inf".
    if (std::isnan(value))
        return QStringLiteral("nan");
    return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
}

} // namespace

QString FloatFormatter::format(double value) const
{
    if (!std::isfinite(value))
        return special_text(value);

    // Large enough for any finite double in fixed notation with a few decimals.
    char buffer[400];
    // to_chars ignores the locale and writes ".", as trimmed_number expects. With three decimals
    // 2.5 becomes "2.500" and is then trimmed to "2.5".
    const std::to_chars_result result = std::to_chars(
        buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    // Should the buffer not suffice, Qt formats the same number of decimals, also with ".".
    if (result.ec != std::errc())
        return trimmed_number(QString::number(value, 'f', decimals).toLatin1(), decimal_point);
    return trimmed_number(QByteArray(buffer, int(result.ptr - buffer)), decimal_point);
}

// Scientific form for values too small for the fixed decimals: 0.000004 with five decimals is
// written "4.00000e-06" and trimmed to "4e-06".
QString FloatFormatter::exponent(double value) const
{
    if (!std::isfinite(value))
        return special_text(value);
    char buffer[64];
    const std::to_chars_result result = std::to_chars(
        buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, decimals);
    if (result.ec != std::errc())
        return trimmed_number(QString::number(value, 'e', decimals).toLatin1(), decimal_point);
    return trimmed_number(QByteArray(buffer, int(result.ptr - buffer)), decimal_point);
}

QString IntFormatter::format(qint64 value) const
{
    return QString::number(value);
}

QString IntFormatter::format(quint64 value) const
{
    return QString::number(value);
}

NumberFormatUtil::NumberFormatUtil(bool use_less_space_arg, bool /*use_thousand_separator*/)
{
    // Numbers are never grouped, whatever the caller asks for.
    try {
        // decimal_point and use_less_space must both be set before the formatters are made, since
        // make reads them.
        decimal_point = locale_decimal_point();
    } catch (...) {
        decimal_point = QStringLiteral(".");
    }
    use_less_space = use_less_space_arg;

    const auto make = [this](Decimals decimals) {
        return FloatFormatter{use_less_space ? decimals.less_space : decimals.normal,
                              decimal_point};
    };
    float_formatter_up_to_001 = make(UP_TO_001);
    float_formatter_up_to_1 = make(UP_TO_1);
    float_formatter_up_to_1k = make(UP_TO_1K);
    float_formatter_up_to_10k = make(UP_TO_10K);
    float_formatter_up_to_100k = make(UP_TO_100K);
    float_formatter_up_to_10m = make(UP_TO_10M);
    float_formatter_above_10m = make(ABOVE_10M);
}

QString NumberFormatUtil::format_float(double value) const
{
    // The size of the value chooses the format, whatever its sign; NaN fails
    // every comparison and takes the last.
    const double size = std::fabs(value);
    const FloatFormatter& f = size < 0.01     ? float_formatter_up_to_001
                              : size < 1      ? float_formatter_up_to_1
                              : size < 1000   ? float_formatter_up_to_1k
                              : size < 10000  ? float_formatter_up_to_10k
                              : size < 100000 ? float_formatter_up_to_100k
                              : size < 9999999 ? float_formatter_up_to_10m
                                               : float_formatter_above_10m;
    // A value whose first digit lies beyond those decimals would show as 0.
    if (size > 0 && size < std::pow(10.0, -f.decimals))
        return f.exponent(value);
    // Zero also ends here, as the test above asks for a size over 0; its decimals are trimmed away
    // and "0" remains.
    return f.format(value);
}

QString NumberFormatUtil::_format_signed(qint64 value) const
{
    return int_formatter.format(value);
}

QString NumberFormatUtil::_format_unsigned(quint64 value) const
{
    return int_formatter.format(value);
}

QString NumberFormatUtil::format_number(const QVariant& value) const
{
    try {
        // The stored type decides, not whether the content looks like a number: a string "1.50"
        // takes the default branch and stays "1.50".
        switch (value.userType()) {
        case QMetaType::Double:
        case QMetaType::Float:
            return format_float(value.toDouble());
        case QMetaType::Bool:
            // Truth values are shown as 1 and 0.
            return format_int(qint64(value.toBool() ? 1 : 0));
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::SChar:
            return format_int(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            // Unsigned values keep their own path because those above the signed 64-bit maximum,
            // such as 18446744073709551615, don't fit in qint64.
            return format_int(quint64(value.toULongLong()));
        default:
            return value.toString();
        }
    } catch (...) {
        // A debug run lets the failure through; otherwise the cell falls back to the value's plain
        // text.
        if (lumivorexcore::CoreDef::DEBUG)
            throw;
        return value.toString();
    }
}

QString NumberFormatUtil::approximate(double value) const
{
    // The approximate text is made with "." and gets the same decimal point as the other numbers.
    return lumivorexcore::approximate_text(value).replace(QLatin1Char('.'), decimal_point);
}

QString NumberFormatUtil::format_figure(const QVariant& value, bool of_integers) const
{
    if (of_integers && value.userType() == QMetaType::Double && lumivorexcore::figure_is_rounded(value.toDouble()))
        return approximate(value.toDouble());
    return format_number(value);
}
