#include "lumivorex/node_common/MfaSignIn.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/log/LogManager.h"

#include <QCoreApplication>
#include <QLineEdit>

#include <unicode/uchar.h>

using namespace lumivorexcore;

namespace {
const int MAX_EXTRA_ATTEMPTS = 5;
const QString TITLE = QStringLiteral("Multi-factor Authentication");
} // namespace

bool MfaSignIn::is_code(const QString& text)
{
    // Six characters, each numeric in the Unicode sense (any numeric type,
    // so "٣" and "三" count as "3" does).
    const QVector<uint> chars = text.toUcs4();
    if (chars.size() != 6)
        return false;
    for (const uint c : chars)
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_NONE)
            return false;
    return true;
}

MfaSignIn* MfaSignIn::instance()
{
    static QPointer<MfaSignIn> one;
    if (!one)
        one = new MfaSignIn(QCoreApplication::instance());
    return one;
}

void MfaSignIn::sign_in(QWidget* parent, AppState* bench_state, const QString& first_line, Done done)
{
    if (done)
        _waiting.push_back(std::move(done));
    if (_running)
        return;
    _running = true;
    _parent = parent;
    _bench_state = bench_state;
    _first_line = first_line;
    // A session that is still good needs no new code (at start the console
    // may have signed in already); one the cloud found expired does.
    if (first_line != EXPIRED_LINE && bench_state) {
        const CloudConfPtr conf = bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        if (conf && !conf->mfa_device().isEmpty() && !conf->needs_mfa_code()) {
            _finish(Outcome::NOT_NEEDED);
            return;
        }
    }
    _ask(0);
}

void MfaSignIn::_ask(int attempt)
{
    Logger& logger = log_manager_glbl().get_logger();
    if (attempt > MAX_EXTRA_ATTEMPTS) {
        logger.debug(QStringLiteral("Recursive MFA check went too deep. Quitting"));
        _finish(Outcome::CANCELLED);
        return;
    }
    logger.debug(QStringLiteral("Checking for MFA"));
    const CloudConfPtr conf =
        _bench_state ? _bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf() : nullptr;
    if (!conf || conf->mfa_device().isEmpty()) {
        logger.debug(QStringLiteral("No need for MFA"));
        _finish(Outcome::NOT_NEEDED);
        return;
    }
    bool ok = false;
    const QString code = InputDialogs::get_text(_parent, TITLE, _first_line + QStringLiteral("\nMFA Code:"),
                                                QLineEdit::Normal, QString(), &ok);
    if (!ok) {
        logger.debug(QStringLiteral("Cancel clicked for Multi-factor Authentication. Exiting."));
        _finish(Outcome::CANCELLED);
        return;
    }
    if (!is_code(code)) {
        _ask(attempt + 1);
        return;
    }
    // A session token is asked for with the long-term keys, never with the
    // session token that ran out.
    auto* t = new GetSecurityTokenThread(this, _bench_state, conf->key_auth(), conf->mfa_device(), code,
                                         [this] { _on_token_thread_finished(); });
    token_thread = t;
    t->start();
}

void MfaSignIn::_on_token_thread_finished()
{
    GetSecurityTokenThread* t = token_thread;
    token_thread = nullptr;
    if (!t)
        return;
    t->deleteLater();
    if (t->token_op_result && t->token_op_result->success && t->result_security_token) {
        CloudConfManager::save_security_token(t->mfa_device, *t->result_security_token);
        _finish(Outcome::SIGNED_IN);
        return;
    }
    // The error box with the cloud's answer as its details, then the code is
    // asked for again.
    const OPResult& refused = t->token_op_result ? *t->token_op_result : t->op_result;
    log_manager_glbl().get_logger().error(QStringLiteral("Error occurred while getting security token"));
    MsgBox().error(QStringLiteral("Error occurred while getting security token\nPlease check details."),
                   refused.msgs());
    _ask(0);
}

void MfaSignIn::_finish(Outcome outcome)
{
    _running = false;
    std::vector<Done> waiting;
    waiting.swap(_waiting);
    for (const Done& done : waiting)
        done(outcome);
}
