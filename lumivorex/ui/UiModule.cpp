#include "lumivorex/ui/UiModule.h"

#include "lumivorex/resources/resources_rc.h"

bool lvx_ui_module_loaded()
{
    // The only place of the module that loads the bundle; runs once.
    static const bool loaded = [] {
        lvx_init_resources();
        return true;
    }();
    return loaded;
}

namespace {
// Loading the library loads the bundle.
[[maybe_unused]] const bool bundle_loaded_with_module = lvx_ui_module_loaded();
} // namespace
