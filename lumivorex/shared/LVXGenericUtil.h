#pragma once
#include <QString>
#include <QStringList>

// The aggregations a group-by offers and their engine code names.
struct LVXGenericUtil {
    LVXGenericUtil() = delete;

    // The eleven names offered to the user, in order; a new list on every call.
    static QStringList get_aggregation_gui_options();
    // The engine's code name for an offered name ("Std. Dev" -> "std"); any
    // other text gives its own lower case.
    static QString aggregation_gui_to_code_text(const QString& aggregation_gui_text);
};
