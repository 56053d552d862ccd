#pragma once
// The user's stored user-defined functions: one file of Python code per UDF
// in the per-user engine folder. Names are Python names starting with "udf_"
// and are matched without regard to case ("UDF_DOUBLE" is "udf_double").
#include <QString>
#include <QStringList>

namespace lumivorexcore {

class UdfStore {
public:
    // The folder of the UDF files ("udf" in the engine folder).
    static QString folder();
    // True for a name that can be stored: "udf_" and then letters, digits
    // and "_" (ASCII), in either case, at most 100 characters. No other name
    // ever reaches the file system.
    static bool is_valid_name(const QString& name);
    // The stored code, or "" when there is none (or the name is not valid).
    static QString get_code(const QString& name);
    // Stores the code, replacing an earlier one. Throws UserError for a name
    // that is not valid, or when the file cannot be written.
    static void save(const QString& name, const QString& code);
    // Removes the UDF; false when it was not stored or cannot be removed.
    static bool remove(const QString& name);
    // The stored names (lower case), sorted.
    static QStringList names();
};

} // namespace lumivorexcore
