#pragma once
#include <QWidget>

#include <functional>

class AppState;
class QVBoxLayout;

namespace lumivorexcore {
class Logger;
}

// A page of the settings dialog. It shows the current settings from its
// construction on; when the dialog is accepted it is asked whether its
// entries may be saved (verify) and, right after a true answer, to store them
// in the engine configuration (on_save). A page whose content changed its
// size calls `on_ui_changed`, which the dialog hands to its constructor.
// GUI thread only.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    SettingsTab(QWidget* parent, AppState* bench_state);

    // True when the current entries may be saved. Here: never, so a page
    // that does not answer cannot be saved.
    virtual bool verify();
    virtual void on_save() = 0;

    lumivorexcore::Logger& logger;
    AppState* const bench_state;
    std::function<void()> on_ui_changed;

protected:
    // Makes the page expand both ways under `object_name`, and returns a new
    // vertical layout for it, not yet installed.
    QVBoxLayout* _begin_page(const QString& object_name);
};
