#pragma once
#include "lumivorex/notice_box/MsgBox.h"

#include "lumivorexcore/result/OPResult.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class AppState;
class IconManager;
class QComboBox;

namespace lumivorexcore {
class Logger;
}

// Base of every dialog: the shared state, a logger, a MsgBox whose boxes are
// modal children of the dialog, the icon provider, result pop-ups in the
// application's wording, a font adjuster and the dark-mode fix for combo boxes.
//
// A derived dialog that builds widgets in _create_widgets() calls it itself,
// first thing in its constructor (a virtual call from this constructor would
// not reach the override). GUI thread only.
class LVXDialog : public QDialog {
    Q_OBJECT

public:
    LVXDialog(QWidget* parent, AppState* bench_state);
    ~LVXDialog() override;

    // Sets the combo box's text white in dark mode; never fails.
    void fix_dark_mode(QComboBox* combo_widget);

    // One modal box: success or error, with intro_msg and msg joined by a blank
    // line. An error box with no text is not shown.
    void popup_result(bool success, const QString& msg = QString(), const QString& details = QString(),
                      const QString& title = QString(), const QString& intro_msg = QString(),
                      bool user_error = false);
    void popup_success(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                       const QString& intro_msg = QString());
    void popup_error(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                     const QString& intro_msg = QString(), bool user_error = false);
    // Shows an engine result; nothing when there is none or it carries no text.
    void popup_op_result(const std::optional<lumivorexcore::OPResult>& op_result,
                         const QString& intro_msg = QString());

    // Adjusts the widget's font; each option applies when given (0 and false
    // included). The bold flag is applied after the weight.
    static void change_font_size(QWidget* widget, std::optional<int> increment_size = std::nullopt,
                                 std::optional<int> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt,
                                 std::optional<QString> family = std::nullopt,
                                 std::optional<int> weight = std::nullopt,
                                 std::optional<bool> is_italic = std::nullopt);

    // The parent widget given to the constructor (also the Qt parent).
    QPointer<QWidget> parent;
    lumivorexcore::Logger& logger;
    AppState* const bench_state;
    std::unique_ptr<MsgBox> notice_box;
    IconManager* icons = nullptr;

protected:
    // Builds the dialog's widgets; empty here.
    virtual void _create_widgets();
    // Wide enough for the whole title when shown, and on the screen.
    void showEvent(QShowEvent* event) override;
};
