#pragma once
// Row counts as the sampling widgets write and read them: "," between groups of
// three digits whatever the locale (10000 -> "10,000"), read back by removing
// every ","; a count drawn from an estimate says so ("about 10,000").
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

inline QString lvx_row_count_text(int64_t rows)
{
    const bool negative = rows < 0;
    // Digits of the magnitude; computed unsigned so the smallest int64 works too.
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(rows) : uint64_t(rows);
    const QString digits = QString::number(magnitude);
    QString out;
    for (int i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += QLatin1Char(',');
        out += digits.at(i);
    }
    return negative ? QStringLiteral("-") + out : out;
}

inline QString lvx_about_row_count_text(int64_t rows)
{
    return QStringLiteral("about ") + lvx_row_count_text(rows);
}

// The count a field's text holds: its decimal digits once every "," and a
// leading "about " are removed. None for an empty text, anything but digits,
// or a count beyond int64.
inline std::optional<int64_t> lvx_parse_row_count(const QString& text)
{
    QString digits = QString(text).remove(QLatin1Char(','));
    if (digits.startsWith(QLatin1String("about "), Qt::CaseInsensitive))
        digits = digits.mid(6);
    if (digits.isEmpty())
        return std::nullopt;
    int64_t value = 0;
    for (const QChar ch : digits) {
        const int digit = ch.digitValue();
        if (!ch.isDigit() || digit < 0)
            return std::nullopt;
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
