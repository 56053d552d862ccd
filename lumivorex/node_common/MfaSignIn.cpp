#include "lumivorex/node_common/MfaSignIn.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/log/LogManager.h"

#include <QCoreApplication>
#include <QLineEdit>

using namespace lumivorexcore;

namespace {
const int MAX_EXTRA_ATTEMPTS = 5;
const QString TITLE = QStringLiteral("Multi-factor Authentication");
} // namespace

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
                                                QLineEdit::Password, QString(), &ok);
    if (!ok) {
        logger.debug(QStringLiteral("Cancel clicked for Multi-factor Authentication. Exiting."));
        _finish(Outcome::CANCELLED);
        return;
    }
    bool numeric = code.size() == 6;
    for (const QChar c : code)
        numeric = numeric && c.isDigit();
    if (!numeric) {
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
    // The cloud refusing the code is the user's to mend: said plainly, then
    // the code is asked for again.
    const OPResult& refused = t->token_op_result ? *t->token_op_result : t->op_result;
    log_manager_glbl().get_logger().error(QStringLiteral("The MFA code was not accepted: ") + refused.msg);
    MsgBox(_parent).error(QStringLiteral("The MFA code was not accepted. Enter the code your MFA device shows now (a "
                                         "code is good for about 30 seconds and only once)."),
                          refused.msgs(), TITLE, true);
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
