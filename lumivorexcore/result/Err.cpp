/*
 * Records where an LVXException was made and turns exceptions into text. The constructors store
 * raw return addresses, which stack() resolves to names on demand. The Err functions look into an
 * exception_ptr by rethrowing it and letting the catch clauses pick the type; get_err_traceback()
 * combines their results and calls itself for the cause.
 */
#include "lumivorexcore/result/Err.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

namespace lumivorexcore {

namespace {

// The return addresses of the calling frames, this helper's and the
// exception constructor's left out.
std::vector<void*> capture_frames()
{
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    // With two frames or fewer the range would end before it starts, so an empty list is returned.
    return n > 2 ? std::vector<void*>(frames + 2, frames + n) : std::vector<void*>();
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
// cannot demangle is returned as it is.
QString demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> dem(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   &std::free);
    return status == 0 && dem ? QString::fromUtf8(dem.get()) : QString::fromUtf8(name);
}

} // namespace

QStringList LVXException::stack() const
{
    QStringList out;
    if (_frames.empty())
        return out;
    // The pointer array and the strings it points to are one malloc block, so freeing the array
    // frees everything.
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(const_cast<void* const*>(_frames.data()), int(_frames.size())), &std::free);
    if (!symbols)
        return out;
    for (std::size_t i = 0; i < _frames.size(); ++i) {
        QString line = QString::fromLocal8Bit(symbols.get()[i]);
        // "lib.so(_ZN3foo3barEv+0x12) [0x...]": demangle the symbol part.
        const int open = line.indexOf('('), plus = line.indexOf('+', open);
        // A line such as "lib.so(+0x12)" has no symbol between the bracket and the plus, and stays
        // as it is.
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = line.mid(open + 1, plus - open - 1).toLatin1();
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> dem(
                abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), &std::free);
            if (status == 0 && dem)
                line = line.left(open + 1) + QString::fromUtf8(dem.get()) + line.mid(plus);
        }
        out << line;
    }
    return out;
}

// capture_frames() drops a fixed number of frames, so it has to be called straight from the
// constructor; a helper in between would show up in the stack.
LVXException::LVXException(const QString& msg) : std::runtime_error(msg.toStdString()), _frames(capture_frames()) {}

LVXException::LVXException(const QString& msg, std::exception_ptr cause)
    : std::runtime_error(msg.toStdString()), _frames(capture_frames()), _cause(std::move(cause))
{
}

QString Err::exception_type_name(const std::exception_ptr& e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // typeid on a reference to a polymorphic class gives the dynamic type, so a UserError
        // caught here is still named as one.
        return demangle(typeid(ex).name());
    } catch (...) {
        // Reached for types outside std::exception: a thrown int is reported as "int". The query
        // works only while the exception is being handled.
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangle(t->name()) : QStringLiteral("unknown exception");
    }
}

QString Err::exception_text(const std::exception_ptr& e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return {};
    }
}

// PythonError derives from UserError and so counts as one too.
bool Err::is_user_error(const std::exception_ptr& e)
{
    if (!e)
        return false;
    try {
        std::rethrow_exception(e);
    } catch (const UserError&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString Err::get_err_traceback(const std::exception_ptr& e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const PythonError& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
    }
    QStringList lines{QStringLiteral("Traceback (most recent call last):")};
    try {
        std::rethrow_exception(e);
    } catch (const LVXException& ex) {
        // Prepending puts the cause above this exception's own header, so in a chain the deepest
        // cause is printed first.
        if (ex.cause())
            lines.prepend(get_err_traceback(ex.cause()) +
                          QStringLiteral("\n\nThe above exception was the direct cause of the following exception:\n"));
        // Outermost frame first, as a traceback reads.
        const QStringList st = ex.stack();
        // backtrace() lists the innermost frame first, hence the reverse walk.
        for (auto it = st.crbegin(); it != st.crend(); ++it)
            lines << QStringLiteral("  ") + *it;
    } catch (...) {
        lines << QStringLiteral("  (call stack not recorded)");
    }
    lines << exception_type_name(e) + QStringLiteral(": ") + exception_text(e);
    return lines.join('\n');
}

// Outside a catch block current_exception() is null and the result is empty.
QString Err::get_err_traceback() { return get_err_traceback(std::current_exception()); }

} // namespace lumivorexcore
