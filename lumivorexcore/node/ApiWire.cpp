#include "lumivorexcore/node/ApiWire.h"

#include "lumivorexcore/result/Err.h"

#include <QJsonDocument>

namespace lumivorexcore::api_wire {

QByteArray encode(qint64 id, const ApiRecord& record, const OPResult* op_result)
{
    QJsonObject m;
    m.insert(QStringLiteral("id"), double(id));
    m.insert(QStringLiteral("type"), record.type_name());
    m.insert(QStringLiteral("body"), record.to_json());
    m.insert(QStringLiteral("binary"), !record.binary.isNull());
    if (op_result)
        m.insert(QStringLiteral("op_result"), op_result->to_json());
    return QJsonDocument(m).toJson(QJsonDocument::Compact);
}

QJsonObject decode(const QByteArray& text)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw LVXException(QStringLiteral("Malformed message from the peer"));
    return doc.object();
}

QString control_message(const char* type, QJsonObject fields)
{
    fields.insert(QStringLiteral("type"), QLatin1String(type));
    return QString::fromUtf8(QJsonDocument(fields).toJson(QJsonDocument::Compact));
}

QJsonObject decode_or_empty(const QByteArray& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    return doc.isObject() ? doc.object() : QJsonObject();
}

ApiRequestPtr parse_request(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    auto request = std::dynamic_pointer_cast<ApiRequest>(ApiRegistry::make_record(type));
    if (!request)
        throw LVXException(QStringLiteral("Unknown request: %1").arg(type.left(100)));
    request->from_json(message.value(QStringLiteral("body")).toObject());
    return request;
}

ApiResponsePtr parse_response(const QJsonObject& message, const QByteArray& binary)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    const QString op_json = message.value(QStringLiteral("op_result")).toString();
    auto response = std::dynamic_pointer_cast<ApiResponse>(ApiRegistry::make_record(type));
    if (!response) {
        response = std::make_shared<ApiErrorResponse>();
        response->op_result = op_json.isEmpty() ? OPResult::make_error(QStringLiteral("Unknown answer from the node: %1").arg(type.left(100)))
                                                : OPResult::from_json(op_json);
        return response;
    }
    try {
        response->from_json(message.value(QStringLiteral("body")).toObject());
    } catch (const std::exception& e) {
        auto err = std::make_shared<ApiErrorResponse>();
        err->op_result = OPResult::make_error(QStringLiteral("Malformed answer from the node"), QString::fromUtf8(e.what()));
        return err;
    }
    response->op_result = op_json.isEmpty() ? OPResult::make_error(QStringLiteral("The node's answer has no result"))
                                            : OPResult::from_json(op_json);
    response->binary = binary;
    return response;
}

bool token_equals(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    unsigned char diff = x.size() == y.size() ? 0 : 1;
    const int n = std::max(x.size(), y.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? uchar(x[i]) : 0;
        const unsigned char cy = i < y.size() ? uchar(y[i]) : 0;
        diff |= cx ^ cy;
    }
    return diff == 0 && !x.isEmpty();
}

} // namespace lumivorexcore::api_wire
