#pragma once
#include <QString>

namespace lumivorexcore {

// How the engine asks the user a yes/no question. The workbench implements it
// with a modal question box; the engine may ask from any thread, so an
// implementation must bring the question to the GUI thread itself.
class SdkInteraction {
public:
    virtual ~SdkInteraction() = default;
    // True exactly when the user answers yes.
    virtual bool yes_no_question(const QString& msg, bool default_yes = true) = 0;
};

} // namespace lumivorexcore
