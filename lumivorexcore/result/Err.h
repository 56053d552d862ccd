#pragma once
#include <QString>
#include <QStringList>
#include <exception>
#include <stdexcept>
#include <vector>

namespace lumivorexcore {

// Base of the engine's exceptions: keeps the call stack of the throw site so
// that error details can show where a failure came from. Only the frames'
// addresses are taken at the throw (many exceptions are caught and never
// shown); their names are looked up when the stack is asked for.
class LVXException : public std::runtime_error {
public:
    explicit LVXException(const QString& msg);
    // A failure raised because of `cause`, which the traceback shows first.
    LVXException(const QString& msg, std::exception_ptr cause);
    QStringList stack() const;
    // The failure this one was raised for; null when none.
    const std::exception_ptr& cause() const { return _cause; }

private:
    std::vector<void*> _frames;
    std::exception_ptr _cause;
};

// A failure caused by the user's input (a bad formula, a missing column...):
// reported without a traceback.
class UserError : public LVXException {
public:
    using LVXException::LVXException;
};

// A failure of the user's Python code. Its text is Python's own error text,
// "<Type>: <message> (<file>, line N)" followed by the traceback from the
// user's code on, so the first "line " is followed by the faulty line number
// and ")"; get_err_traceback() gives that text unchanged.
class PythonError : public UserError {
public:
    PythonError(const QString& text, const QString& error_type, int line = -1)
        : UserError(text), _error_type(error_type), _line(line)
    {
    }
    const QString& error_type() const { return _error_type; }
    // The faulty line of the user's code (from 1), or -1 when unknown.
    int line() const { return _line; }

private:
    QString _error_type;
    int _line;
};

// Text of the exception being handled, for logs and error details.
struct Err {
    // "Traceback (most recent call last):" with the throw site's frames when
    // known, then "<type>: <text>"; for a PythonError Python's own text. The
    // traceback of an LVXException's cause comes first, as Python shows a
    // chained exception.
    // Empty when no exception is being handled.
    static QString get_err_traceback();
    static QString get_err_traceback(const std::exception_ptr& e);
    // Demangled type name and text of an exception.
    static QString exception_type_name(const std::exception_ptr& e);
    static QString exception_text(const std::exception_ptr& e);
    static bool is_user_error(const std::exception_ptr& e);
};

} // namespace lumivorexcore
