/*
 * Converts between engine values and JSON, with a reader for each form the writers produce.
 * Readers never coerce: a value of the wrong type ends in bad_value(), which throws with the
 * caller's name for the field. Null and absent are treated alike where a value is optional.
 */
#include "lumivorexcore/util/JsonUtil.h"

#include "lumivorexcore/result/Err.h"

#include <QJsonArray>
#include <cmath>
#include <limits>

namespace lumivorexcore {

namespace {
// Up to 2^53 a double holds every whole number; 9007199254740993 would be rounded to
// 9007199254740992, so it is written as text.
constexpr int64_t MAX_EXACT = int64_t(1) << 53;

// Being noreturn, it lets to_int64() end in a call to it without returning a value.
[[noreturn]] void bad_value(const QString& what, const QString& expected)
{
    throw LVXException(QStringLiteral("Invalid value of %1: %2 expected").arg(what, expected));
}
} // namespace

QJsonValue JsonUtil::from_int64(int64_t v)
{
    if (v >= -MAX_EXACT && v <= MAX_EXACT)
        return QJsonValue(static_cast<double>(v));
    return QJsonValue(QString::number(v));
}

QJsonValue JsonUtil::from_optional_int64(const std::optional<int64_t>& v)
{
    return v ? from_int64(*v) : QJsonValue(QJsonValue::Null);
}

int64_t JsonUtil::to_int64(const QJsonValue& v, const QString& what)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range test keeps the cast below defined, and floor() turns away fractions such as
        // 3.5.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= static_cast<double>(MAX_EXACT))
            return static_cast<int64_t>(d);
        bad_value(what, QStringLiteral("a whole number"));
    }
    if (v.isString()) {
        bool ok = false;
        // Text covers the whole 64-bit range; "12.5" or a number beyond that range fails.
        const qlonglong n = v.toString().toLongLong(&ok);
        if (ok)
            return n;
    }
    bad_value(what, QStringLiteral("a whole number"));
}

std::optional<int64_t> JsonUtil::to_optional_int64(const QJsonValue& v, const QString& what)
{
    if (v.isNull() || v.isUndefined())
        return std::nullopt;
    return to_int64(v, what);
}

QString JsonUtil::double_to_text(double v)
{
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // -0.0 equals 0.0, so only the sign bit tells them apart, and the sign must survive the round
    // trip.
    if (v == 0.0 && std::signbit(v))
        return QStringLiteral("-0");
    // The shortest form gives "0.1" for 0.1, not a long run of digits.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

double JsonUtil::double_from_text(const QString& text, const QString& what)
{
    if (text == QLatin1String("nan"))
        return std::numeric_limits<double>::quiet_NaN();
    if (text == QLatin1String("inf"))
        return std::numeric_limits<double>::infinity();
    if (text == QLatin1String("-inf"))
        return -std::numeric_limits<double>::infinity();
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok)
        bad_value(what, QStringLiteral("a decimal number"));
    return d;
}

QString JsonUtil::to_text(const QJsonValue& v, const QString& what)
{
    if (v.isNull() || v.isUndefined())
        return {};
    if (!v.isString())
        bad_value(what, QStringLiteral("a text"));
    return v.toString();
}

QStringList JsonUtil::to_text_list(const QJsonValue& v, const QString& what)
{
    if (v.isNull() || v.isUndefined())
        return {};
    if (!v.isArray())
        bad_value(what, QStringLiteral("a list of texts"));
    QStringList out;
    for (const QJsonValue item : v.toArray()) {
        // A single item of another type rejects the whole list; nothing is skipped.
        if (!item.isString())
            bad_value(what, QStringLiteral("a list of texts"));
        out << item.toString();
    }
    return out;
}

QJsonValue JsonUtil::from_text_list(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

QJsonValue JsonUtil::from_text(const QString& text)
{
    // to_text() turns the null back into "", so an empty text survives the round trip.
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace lumivorexcore
