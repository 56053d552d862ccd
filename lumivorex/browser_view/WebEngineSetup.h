#pragma once
// What the embedded web engine reads when it starts: set before the
// application object exists.
#include <sys/types.h>

namespace web_engine_setup {

// The engine's sandbox cannot start for the root user, and the engine then
// ends the whole process ("Running as root without --no-sandbox is not
// supported") the first time a page is shown. For an effective user id of 0
// the engine is therefore told to run without its sandbox
// (QTWEBENGINE_DISABLE_SANDBOX=1), the only way it runs there; other users
// keep the sandbox. Returns true when the sandbox is off for that reason.
bool prepare(uid_t euid);
bool prepare();

// True after prepare() turned the sandbox off.
bool sandbox_off_for_root();

} // namespace web_engine_setup
