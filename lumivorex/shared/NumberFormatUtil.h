#pragma once
#include <QString>
#include <QVariant>

#include <type_traits>

// Fixed-point notation with a fixed number of decimals; no grouping.
struct FloatFormatter {
    int decimals = 0;
    QString decimal_point = QStringLiteral(".");

    QString format(double value) const;
    // Exponent form with `decimals` decimals in the mantissa, trailing zeros
    // removed: "1.5e-07", "-4e-07".
    QString exponent(double value) const;
};

// A "-" for negative values, then the decimal digits; no grouping.
struct IntFormatter {
    QString format(qint64 value) const;
    QString format(quint64 value) const;
};

// Display texts of numbers: floats with a number of decimals chosen by their
// size (the same for a value and its negation) and without trailing zeros,
// integers as plain digits, never grouped. A value too small for the
// decimals of its size is written in exponent form (1e-10), as pandas shows
// values below its precision: no number but zero ever shows as 0.
// The decimal point is read from the process's default numeric locale
// (QLocale(), the system locale unless the application sets another) when the
// instance is constructed; an instance never changes afterwards.
class NumberFormatUtil {
public:
    explicit NumberFormatUtil(bool use_less_space = false, bool use_thousand_separator = true);

    QString format_float(double value) const;
    // Any integer type, signed or unsigned, alike.
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    QString format_int(T value) const
    {
        if constexpr (std::is_unsigned_v<T>)
            return _format_unsigned(quint64(value));
        else
            return _format_signed(qint64(value));
    }
    // Floats as format_float, integers and booleans as format_int, anything
    // else as its plain text.
    QString format_number(const QVariant& value) const;
    // A figure: as format_number, but a double computed from integers
    // (`of_integers`) beyond 2^53, where it may stand for another integer,
    // shows the digits the double holds, marked "\u2248" (approximate()).
    QString format_figure(const QVariant& value, bool of_integers) const;
    // "\u2248" and the shortest digits that read back as `value`, in
    // exponent form (4.611686018427388e+18).
    QString approximate(double value) const;

    QString decimal_point = QStringLiteral(".");
    QString thousands_sep;
    IntFormatter int_formatter;
    bool use_less_space = false;
    FloatFormatter float_formatter_up_to_001;
    FloatFormatter float_formatter_up_to_1;
    FloatFormatter float_formatter_up_to_1k;
    FloatFormatter float_formatter_up_to_10k;
    FloatFormatter float_formatter_up_to_100k;
    FloatFormatter float_formatter_up_to_10m;
    FloatFormatter float_formatter_above_10m;

private:
    QString _format_signed(qint64 value) const;
    QString _format_unsigned(quint64 value) const;
};
