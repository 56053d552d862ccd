#pragma once
#include "lumivorexcore/conf/ConfBase.h"

namespace lumivorexcore {

// The engine configuration ("core.conf" in the engine folder). Each key is a
// getter/setter pair; an assignment takes effect at once and is saved at once.
// Safe to use from any thread.
class CoreConf : public ConfBase {
public:
    CoreConf();
    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

    // "DEBUG" while debug mode is on, "" otherwise.
    QString switch_debug_mode() const;
    // Switches debug mode (CoreDef::DEBUG) and keeps the choice.
    void set_switch_debug_mode(bool on);

    // The engine's log file.
    QString log_path() const;

    // Set when the file could not be read at start; it was then kept aside as
    // "<file>.unreadable" and an empty configuration used.
    const QString& load_error() const { return _load_error; }

protected:
    // Stores one key and saves the file; failures are logged, not thrown.
    void _set(const QString& section, const QString& key, const QString& value);

private:
    QString _load_error;
};

CoreConf& core_conf_glbl();

} // namespace lumivorexcore
