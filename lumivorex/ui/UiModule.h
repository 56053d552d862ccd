#pragma once
// The form module. Every generated form header (lumivorex/ui/Ui_<Name>.h)
// includes this file, so any code that uses a form links the module; loading
// the module registers the resource bundle before any form is set up, which
// makes the ":/rc/img/" paths of the forms' icons resolve.

// True once the module is loaded; the bundle is registered by then. Loading
// does this by itself; the call only ties the caller to the module.
bool lvx_ui_module_loaded();

namespace {
[[maybe_unused]] const bool lvx_ui_module_linked = lvx_ui_module_loaded();
}
