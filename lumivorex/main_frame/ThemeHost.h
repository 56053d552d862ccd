#pragma once

// What the main window needs of the start-up object that created it: the
// theme probe (any thread) and the two looks (GUI thread). The launcher's
// AppStarter implements it.
class ThemeHost {
public:
    virtual ~ThemeHost() = default;
    // True when the desktop uses a dark appearance; never fails.
    virtual bool detect_dark_mode() const = 0;
    virtual void set_dark_theme() = 0;
    virtual void set_light_theme() = 0;
};
