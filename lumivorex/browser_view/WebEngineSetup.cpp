/*
 * Decides from the effective user id whether the web engine starts without its sandbox, and
 * remembers it for WebPageTab's log warning.
 */
#include "lumivorex/browser_view/WebEngineSetup.h"

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

namespace web_engine_setup {

namespace {
bool g_sandbox_off = false;
}

bool prepare(uid_t euid)
{
    if (euid != 0)
        return false;
    if (qgetenv("QTWEBENGINE_DISABLE_SANDBOX") != "1")
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Set also when the variable already was 1.
    g_sandbox_off = true;
    return true;
}

bool prepare() { return prepare(geteuid()); }

bool sandbox_off_for_root() { return g_sandbox_off; }

} // namespace web_engine_setup
