#pragma once
// The wire form of records, shared by the client and the node servers.
//   request:  {"id": n, "type": name, "body": {...}, "binary": bool}
//   response: the same plus "op_result" (an OPResult JSON text)
//   auth:     the first message of a connection, {"type": "auth", "token": t};
//             answered {"type": "auth_ok"}, or the socket is closed.
//   tunnel:   after auth_ok, {"type": "tunnel", "svc_name": name} asks the
//             agent for a pipe to one of the node's own services; answered
//             {"type": "tunnel_ok"}, after which binary messages carry the
//             service connection's bytes both ways and a close ends it, or
//             {"type": "tunnel_refused", "msg": why} and the socket is closed.
#include "lumivorexcore/node/ApiDef.h"

#include <QByteArray>
#include <QJsonObject>

namespace lumivorexcore {

namespace api_wire {
constexpr const char* AUTH = "auth";
constexpr const char* AUTH_OK = "auth_ok";
constexpr const char* TUNNEL = "tunnel";
constexpr const char* TUNNEL_OK = "tunnel_ok";
constexpr const char* TUNNEL_REFUSED = "tunnel_refused";
// Close code and reason of a refused token (the policy-violation code).
constexpr int REFUSED_CLOSE_CODE = 1008;
constexpr const char* REFUSED_REASON = "token refused";
// Seconds a new connection has to present its token.
constexpr int AUTH_TIMEOUT_MS = 10 * 1000;
// Bytes a connection may send in one message before its token is accepted
// (the token message is far smaller); a larger one closes the connection.
constexpr quint64 MAX_MESSAGE_BEFORE_AUTH = 16 * 1024;

QByteArray encode(qint64 id, const ApiRecord& record, const OPResult* op_result = nullptr);
// Parses a message text; throws LVXException when it is not a JSON object.
QJsonObject decode(const QByteArray& text);
// The same, an empty object when the text is not one.
QJsonObject decode_or_empty(const QByteArray& text);
// The text of a connection's control message (AUTH, AUTH_OK, TUNNEL, ...):
// `fields` with the type added.
QString control_message(const char* type, QJsonObject fields = {});

// Rebuilds a request (its binary part set afterwards); throws LVXException for
// an unknown kind or a malformed body.
ApiRequestPtr parse_request(const QJsonObject& message);
// Rebuilds a response; an unknown kind or a malformed body gives an error
// response.
ApiResponsePtr parse_response(const QJsonObject& message, const QByteArray& binary);

// Compares tokens in time independent of where they differ.
bool token_equals(const QString& a, const QString& b);
} // namespace api_wire

} // namespace lumivorexcore
