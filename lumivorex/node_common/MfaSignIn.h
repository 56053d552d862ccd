#pragma once
// The MFA sign-in of the default cloud configuration, shared by the start of
// the workbench, the cloud user dialog and the node console.
#include "lumivorex/node_common/GetSecurityTokenThread.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class AppState;

// Asks for the code of the default configuration's MFA device (visible as
// typed) and turns it into a session token in a worker, with the
// configuration's long-term credentials; the token is kept in memory for the
// configuration (CloudConfManager::save_security_token). A code that is not six
// numeric characters is asked for again, at most five times more; a failed
// fetch shows the error box with the cloud's answer as details and asks again. A sign-in asked for while one
// runs joins it: every caller hears the one outcome. GUI thread only.
class MfaSignIn : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        SIGNED_IN, // a new session token is kept
        NOT_NEEDED, // no default configuration, one without an MFA device, or its session is still good
        CANCELLED, // the code was not entered
    };
    using Done = std::function<void(Outcome)>;

    // The first line of the code prompt at start and after a new user.
    static inline const QString SIGN_IN_LINE = QStringLiteral("Enter an MFA code to complete sign-in.");
    // The first line when the session token has run out.
    static inline const QString EXPIRED_LINE =
        QStringLiteral("Your cloud session has expired. Enter an MFA code to sign in again.");

    // Six characters (code points), each numeric in the Unicode sense; not
    // trimmed.
    static bool is_code(const QString& text);

    // The application's one sign-in.
    static MfaSignIn* instance();

    // Signs in; `done` (may be null) runs once in the GUI thread with the
    // outcome, never before this call returns when a worker is needed.
    // `parent` carries the prompt and the boxes.
    void sign_in(QWidget* parent, AppState* bench_state, const QString& first_line, Done done = nullptr);
    bool is_running() const { return _running; }

    // The worker fetching the token, while one runs.
    QPointer<GetSecurityTokenThread> token_thread;

private:
    explicit MfaSignIn(QObject* parent) : QObject(parent) {}
    void _ask(int attempt);
    void _on_token_thread_finished();
    void _finish(Outcome outcome);

    bool _running = false;
    QPointer<QWidget> _parent;
    AppState* _bench_state = nullptr;
    QString _first_line;
    std::vector<Done> _waiting;
};
