#pragma once
#include <QString>

namespace lumivorexcore {

// Which configuration an organisation text is for.
enum class ConfType {
    CORE, // the engine configuration
    APP,  // the workbench's "app.conf"
};

// The program a configuration pass works for.
enum class LVXEnvironment {
    APP, // the desktop workbench
};

inline QString to_text(ConfType t)
{
    switch (t) {
    case ConfType::CORE: return QStringLiteral("core");
    case ConfType::APP: return QStringLiteral("app");
    }
    return {};
}

inline QString to_text(LVXEnvironment e)
{
    switch (e) {
    case LVXEnvironment::APP: return QStringLiteral("app");
    }
    return {};
}

} // namespace lumivorexcore
