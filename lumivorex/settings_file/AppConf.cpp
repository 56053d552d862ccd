/*
 * Gives typed access to the application's settings over the base's parser, with a fallback where a
 * value is missing. Getters look a key up on each call and keep no copy, so values merged into the
 * parser later are seen at once; setters change the parser first and then save.
 */
#include "lumivorex/settings_file/AppConf.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <QCryptographicHash>
#include <QFile>

using namespace lumivorexcore;

namespace {
const QString kGeneral = QStringLiteral("general");
const QString kWelcome = QStringLiteral("display_welcome_dialog");
const QString kHelp = QStringLiteral("help");
const QString kDevelopmentMode = QStringLiteral("development_mode");
const QString kNode = QStringLiteral("node");
const QString kWsBusyWaitTimeout = QStringLiteral("ws_busy_wait_timeout_sec");
const QString kApprovedQueries = QStringLiteral("approved_queries");

// The result is 64 characters from 0-9 and a-f, so line breaks or "=" in a query can't disturb the
// key.
QString text_hash(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
} // namespace

// Loading happens in this constructor's body, since virtual calls made from the base's constructor
// wouldn't reach this class's folder and file name.
AppConf::AppConf() { _load_or_set_aside(QStringLiteral("application configuration")); }

QString AppConf::get_default_config_dir() const { return CoreDef::user_home(); }

bool AppConf::help__development_mode() const
{
    return _find<bool>(kHelp, kDevelopmentMode).value_or(false);
}

std::optional<bool> AppConf::display_welcome_dialog() const
{
    return _find<bool>(kGeneral, kWelcome);
}

int AppConf::node__ws_busy_wait_timeout_sec() const
{
    // A missing value becomes 0 and so shares the fallback: 0 and -5 both give 600, while 30 stays
    // 30.
    const int v = _find<int>(kNode, kWsBusyWaitTimeout).value_or(0);
    return v > 0 ? v : DEFAULT_NODE_WS_BUSY_WAIT_TIMEOUT_SEC;
}

void AppConf::set_display_welcome_dialog(bool is_default)
{
    // set() adds the section when it is missing, in one step under the
    // parser's lock.
    config.set(kGeneral, kWelcome, bool_text(is_default));
    _save();
}

bool AppConf::stored_query_approved(const QString& review_text) const
{
    // A missing entry and a stored false both mean not approved.
    return _find<bool>(kApprovedQueries, text_hash(review_text)).value_or(false);
}

void AppConf::approve_stored_query(const QString& review_text)
{
    config.set(kApprovedQueries, text_hash(review_text), bool_text(true));
    _save();
}

AppConf& settings_file()
{
    static AppConf instance;
    return instance;
}
