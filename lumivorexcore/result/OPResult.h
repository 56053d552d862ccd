#pragma once
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

namespace lumivorexcore {

enum class OPResultErrorCode {
    NONE,
    ACCESS_DENIED, // the credentials may not read the cloud's user information
    WEBS_ERROR,    // a node or worker could not be reached or answered nothing
    TIMEOUT,
    CANCELLED,
    EXPIRED_TOKEN, // the cloud refused an expired session token: a new sign-in is needed
};

// The outcome of an engine operation. A result is "unknown" until it is made a
// success or an error; `success` and `error` never both hold.
class OPResult {
public:
    static constexpr const char* STATUS_UNKNOWN = "unknown";
    static constexpr const char* STATUS_SUCCESS = "success";
    static constexpr const char* STATUS_ERROR = "error";

    // Status "unknown": neither success nor error.
    OPResult() = default;
    // A result with the given status text ("unknown", "success" or "error").
    OPResult(const QString& msg, const std::optional<QString>& details, const QString& status);

    // A success carrying a message.
    static OPResult make_success(const QString& msg = {});
    // A failure with message and optional details.
    static OPResult make_error(const QString& msg, const std::optional<QString>& details = std::nullopt,
                               OPResultErrorCode code = OPResultErrorCode::NONE);
    // A failure that is the user's slip (shown as a user error, no trace).
    static OPResult make_user_error(const QString& msg, OPResultErrorCode code = OPResultErrorCode::NONE);
    // A failure recording the exception being handled: its type, text and
    // traceback go to the details. A UserError sets the user-error flag and
    // leaves the traceback out.
    static OPResult from_exception(const QString& msg);
    // Rebuilds a result from its JSON form; an unreadable text gives an error result.
    static OPResult from_json(const QString& text);
    QString to_json() const;

    void set_success(const QString& msg = {});
    void set_error(const QString& msg, const std::optional<QString>& details = std::nullopt);
    // Extra messages gathered by a multi-part operation.
    void add_msg(const QString& msg) { msg_list << msg; }
    // All messages: the main message and the extra ones, one per line.
    QString msgs() const;

    bool operator==(const OPResult& o) const;
    bool operator!=(const OPResult& o) const { return !(*this == o); }

    bool success = false;
    bool error = false;
    QString status = QString::fromLatin1(STATUS_UNKNOWN);
    QString msg;
    std::optional<QString> details;
    QStringList msg_list;
    OPResultErrorCode error_code = OPResultErrorCode::NONE;
    bool is_user_error = false;
    QString exc_type; // type name of the recorded exception, if any
};

} // namespace lumivorexcore

Q_DECLARE_METATYPE(lumivorexcore::OPResult)
