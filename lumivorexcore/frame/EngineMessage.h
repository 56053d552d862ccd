#pragma once
// The data engine's error messages as a user reads them. The engine quotes
// the SQL it ran ("LINE 1: SELECT ...") and names its own functions, types
// and error classes; a step's user wrote a formula, a filter or chose a
// column, and sees what went wrong in those words. The engine's own text
// belongs in the log.
#include <QString>

namespace lumivorexcore {
namespace engine_message {

// `text` (a message that may hold an engine's error) without the SQL the
// engine quotes, without its error class ("Invalid Input Error: "), with its
// type names in plain words ("INT64" is "a whole number") and a few of its
// reasons said as a user would. A reason that still shows the statement's
// internals becomes "the engine could not compute it". Text without an
// engine's error comes back unchanged.
QString for_user(const QString& text);

} // namespace engine_message
} // namespace lumivorexcore
