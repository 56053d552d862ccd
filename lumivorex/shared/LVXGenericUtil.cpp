/*
 * Pairs the aggregation names shown to the user with the engine's code names; the offered texts
 * and the prefix tests must be changed together.
 */
#include "lumivorex/shared/LVXGenericUtil.h"

QStringList LVXGenericUtil::get_aggregation_gui_options()
{
    return {
        QStringLiteral("Sum"),
        QStringLiteral("Mean (Average)"),
        QStringLiteral("Median"),
        QStringLiteral("Min"),
        QStringLiteral("Max"),
        QStringLiteral("Count"),
        QStringLiteral("Std. Dev"),
        QStringLiteral("Variance"),
        QStringLiteral("Product"),
        QStringLiteral("Skew"),
        QStringLiteral("Mean Abs. Dev."),
    };
}

QString LVXGenericUtil::aggregation_gui_to_code_text(const QString& aggregation_gui_text)
{
    // Lower case makes the tests ignore the case of the input.
    const QString text = aggregation_gui_text.toLower();
    // Prefix tests in this order; the first that holds decides.
    if (text.startsWith(QLatin1String("mean (average)")) || text.startsWith(QLatin1String("average")))
        return QStringLiteral("mean");
    if (text.startsWith(QLatin1String("std")))
        return QStringLiteral("std");
    if (text.startsWith(QLatin1String("var")))
        return QStringLiteral("var");
    if (text.startsWith(QLatin1String("product")))
        return QStringLiteral("prod");
    // "Mean Abs. Dev." gets here because the first test asks for "mean (average)", not just
    // "mean".
    if (text.startsWith(QLatin1String("mean abs")))
        return QStringLiteral("mad");
    // Sum, Median, Min, Max, Count and Skew need no test, as their lower case is already the
    // result.
    return text;
}
