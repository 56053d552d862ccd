#pragma once
// Exact JSON forms of the numbers the engine records carry. A JSON number is a
// double, so whole numbers beyond 2^53 are written as decimal text; both forms
// are read back.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace lumivorexcore {

struct JsonUtil {
    // A number when it is exact as a double, otherwise its decimal text.
    static QJsonValue from_int64(int64_t v);
    static QJsonValue from_optional_int64(const std::optional<int64_t>& v);
    // Reads a JSON number holding a whole number or the decimal text of one.
    // Throws LVXException naming `what` for anything else.
    static int64_t to_int64(const QJsonValue& v, const QString& what);
    // Null or absent gives nothing.
    static std::optional<int64_t> to_optional_int64(const QJsonValue& v, const QString& what);

    // The shortest text that reads back as the same double ("nan", "inf",
    // "-inf" for the non-finite ones).
    static QString double_to_text(double v);
    // Throws LVXException naming `what` when the text is no double.
    static double double_from_text(const QString& text, const QString& what);

    // A text member; null or absent gives "". Throws for another type.
    static QString to_text(const QJsonValue& v, const QString& what);
    // An array of texts; null or absent gives an empty list.
    static QStringList to_text_list(const QJsonValue& v, const QString& what);
    static QJsonValue from_text_list(const QStringList& list);
    // Null for an empty text.
    static QJsonValue from_text(const QString& text);
};

} // namespace lumivorexcore
