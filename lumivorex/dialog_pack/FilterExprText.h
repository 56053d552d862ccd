#pragma once
// The pieces of a filter expression text as the filter dialog and the quick
// filters write it: column references, quoted and bare values, list values
// and the joining of conditions.
#include "lumivorexcore/frame/FrameValue.h"

#include <QString>
#include <QStringList>

class FilterExprText {
public:
    // The word for a missing value, written bare.
    static inline const QString BLANK = QStringLiteral("BLANK");

    // "col[<name>]"; the name is written as it is.
    static QString column_ref(const QString& column_name);
    // Between apostrophes, every backslash doubled and every apostrophe
    // escaped with a backslash: O'Brien -> 'O\'Brien'.
    static QString quote_text(const QString& text);
    // Values of these columns are quoted: type names beginning with
    // "object" or "date".
    static bool is_quoted_type(const QString& dtype);
    // "[a, b]" with each item quoted for a quoted type, bare otherwise.
    static QString list_value(const QStringList& values, const QString& dtype);
    // Appends a condition to the text of a filter box: alone into an empty
    // text; after one blank when the trimmed text ends with " and" or " or";
    // otherwise after " and" and a line break. The text before it is kept.
    static QString append_condition(const QString& filter_text, const QString& condition);
    // A cell value's default text form: whole numbers in decimal, floats in
    // their shortest round-trip form, booleans True/False, timestamps
    // "YYYY-MM-DD HH:MM:SS[.ffffff]", text unchanged; BLANK when missing.
    static QString value_text(const lumivorexcore::CellValue& value, const QString& dtype = {});
    // One quick-filter condition on a clicked cell, "col[<name>] <op> <value>":
    // a missing cell gives the bare word BLANK in every column; any other
    // value of a quoted type is quoted, so a text cell holding the word BLANK
    // stays a text ('BLANK') and does not turn into the missing-value test.
    static QString cell_condition(const QString& column_name, const QString& op,
                                  const lumivorexcore::CellValue& value, const QString& dtype);
    // One quick-filter condition with the value written bare, as given.
    static QString bare_condition(const QString& column_name, const QString& op, const QString& value);
};
