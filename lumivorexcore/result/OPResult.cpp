/*
 * Builds the outcome of an operation and carries it through JSON. The factories start from an
 * "unknown" result and go through set_success() or set_error(), which keep the two flags and the
 * status text in step. from_exception() has to run while an exception is being handled, and takes
 * type, text and traceback from Err. to_json() and from_json() have to agree on the keys and on
 * the error code names.
 */
#include "lumivorexcore/result/OPResult.h"

#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/result/Err.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace lumivorexcore {

namespace {

// These names are what to_json() writes and code_from_name() compares with, so renaming one makes
// JSON written earlier read back as NONE.
const char* code_name(OPResultErrorCode c)
{
    switch (c) {
    case OPResultErrorCode::NONE: return "NONE";
    case OPResultErrorCode::ACCESS_DENIED: return "ACCESS_DENIED";
    case OPResultErrorCode::WEBS_ERROR: return "WEBS_ERROR";
    case OPResultErrorCode::TIMEOUT: return "TIMEOUT";
    case OPResultErrorCode::CANCELLED: return "CANCELLED";
    case OPResultErrorCode::EXPIRED_TOKEN: return "EXPIRED_TOKEN";
    }
    return "NONE";
}

OPResultErrorCode code_from_name(const QString& s)
{
    // A new error code has to be added to this list as well as to code_name(), or it reads back as
    // NONE. Missing and unknown names end there too.
    for (auto c : {OPResultErrorCode::ACCESS_DENIED, OPResultErrorCode::WEBS_ERROR, OPResultErrorCode::TIMEOUT,
                   OPResultErrorCode::CANCELLED, OPResultErrorCode::EXPIRED_TOKEN})
        if (s == QLatin1String(code_name(c)))
            return c;
    return OPResultErrorCode::NONE;
}

} // namespace

// Any other status text leaves the defaults in place: "done" gives a result whose status is
// "unknown" and whose flags are both false.
OPResult::OPResult(const QString& msg_, const std::optional<QString>& details_, const QString& status_)
    : msg(msg_), details(details_)
{
    if (status_ == QLatin1String(STATUS_SUCCESS)) {
        success = true;
        status = status_;
    } else if (status_ == QLatin1String(STATUS_ERROR)) {
        error = true;
        status = status_;
    }
}

OPResult OPResult::make_success(const QString& msg)
{
    OPResult r;
    r.set_success(msg);
    return r;
}

OPResult OPResult::make_error(const QString& msg, const std::optional<QString>& details, OPResultErrorCode code)
{
    OPResult r;
    r.set_error(msg, details);
    // Set separately because set_error() does not touch the code.
    r.error_code = code;
    return r;
}

OPResult OPResult::make_user_error(const QString& msg, OPResultErrorCode code)
{
    OPResult r = make_error(msg, std::nullopt, code);
    r.is_user_error = true;
    return r;
}

OPResult OPResult::from_exception(const QString& msg)
{
    const std::exception_ptr e = std::current_exception();
    OPResult r;
    r.set_error(msg);
    // With no exception being handled, the result is a plain error holding just the message.
    if (!e)
        return r;
    r.exc_type = Err::exception_type_name(e);
    r.is_user_error = Err::is_user_error(e);
    const QString text = Err::exception_text(e);
    try {
        // Rethrowing gives access to the AwsError itself. Other exceptions, and an AwsError that
        // is not about an expired token, carry on below.
        std::rethrow_exception(e);
    } catch (const aws::AwsError& aws_error) {
        // An expired session is no fault of the program: the cloud's words
        // tell enough, and the caller can sign in again.
        if (aws_error.is_expired_token()) {
            r.error_code = OPResultErrorCode::EXPIRED_TOKEN;
            r.is_user_error = true;
            r.details = text;
            if (r.msg.isEmpty())
                r.msg = text;
            return r;
        }
    } catch (...) {
    }
    // With msg "Import failed" and text "Column a is missing", the text becomes the details; with
    // an empty msg it becomes the message and details stay unset.
    if (r.is_user_error) {
        // A user's mistake: the exception's text is the message they need.
        if (r.msg.isEmpty())
            r.msg = text;
        else if (!text.isEmpty())
            r.details = text;
    } else {
        // Here the details hold the whole traceback, which already ends with the exception's text.
        r.details = Err::get_err_traceback(e);
        if (r.msg.isEmpty())
            r.msg = text;
    }
    return r;
}

void OPResult::set_success(const QString& m)
{
    // Only the flags, status and message change; details, error_code and the extra messages stay
    // as they were.
    success = true;
    error = false;
    status = QString::fromLatin1(STATUS_SUCCESS);
    msg = m;
}

void OPResult::set_error(const QString& m, const std::optional<QString>& d)
{
    success = false;
    error = true;
    status = QString::fromLatin1(STATUS_ERROR);
    msg = m;
    // Calling without details clears those set before.
    details = d;
}

QString OPResult::msgs() const
{
    QStringList all;
    if (!msg.isEmpty())
        all << msg;
    all << msg_list;
    return all.join('\n');
}

bool OPResult::operator==(const OPResult& o) const
{
    // Covers every data member; a new one has to be added here to count in comparisons.
    return success == o.success && error == o.error && status == o.status && msg == o.msg && details == o.details
           && msg_list == o.msg_list && error_code == o.error_code && is_user_error == o.is_user_error
           && exc_type == o.exc_type;
}

QString OPResult::to_json() const
{
    QJsonObject o;
    o["status"] = status;
    o["msg"] = msg;
    // Null stands for unset details, so from_json() can tell them from an empty text.
    o["details"] = details ? QJsonValue(*details) : QJsonValue(QJsonValue::Null);
    // The flags are not written, as from_json() derives them from the status.
    o["msgs"] = QJsonArray::fromStringList(msg_list);
    o["error_code"] = QString::fromLatin1(code_name(error_code));
    o["is_user_error"] = is_user_error;
    o["exc_type"] = exc_type;
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

OPResult OPResult::from_json(const QString& text)
{
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return make_error(QStringLiteral("Unreadable operation result"),
                          QStringLiteral("%1 at offset %2").arg(perr.errorString()).arg(perr.offset));
    const QJsonObject o = doc.object();
    OPResult r;
    // A non-empty status outranks the flags: {"status":"unknown","success":true} stays unknown.
    const QString st = o.value("status").toString();
    // Older producers send flags instead of a status text.
    if (st == QLatin1String(STATUS_SUCCESS) || (st.isEmpty() && o.value("success").toBool()))
        r.set_success();
    else if (st == QLatin1String(STATUS_ERROR) || (st.isEmpty() && o.value("error").toBool()))
        r.set_error({});
    // Message and details are filled in after set_success() or set_error(), which would overwrite
    // them.
    r.msg = o.value("msg").toString();
    const QJsonValue d = o.value("details");
    if (d.isString())
        r.details = d.toString();
    for (const QJsonValue& m : o.value("msgs").toArray())
        r.msg_list << m.toString();
    r.error_code = code_from_name(o.value("error_code").toString());
    r.is_user_error = o.value("is_user_error").toBool();
    r.exc_type = o.value("exc_type").toString();
    return r;
}

} // namespace lumivorexcore
