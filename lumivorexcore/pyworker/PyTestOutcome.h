#pragma once
// How a failed test of the user's Python code (a UDF's test run, a formula
// calling a UDF, a custom-code test) reads to the user.
#include <QString>

#include <exception>

namespace lumivorexcore {

// A one-line message and the details of a failure. A stop says how long the
// code ran ("Stopped after 60 s: the function did not return"); a failure of
// the user's code gives Python's first line, with Python's traceback as the
// details; any other failure its own text, its first line as the message.
// The engine's own call stack is never part of either.
struct PyTestOutcome {
    QString message;
    QString details;

    // `elapsed_secs`: how long the test ran, said for a stop asked for by the
    // user when the failure does not tell (the code had not started).
    static PyTestOutcome of(const std::exception_ptr& e, int elapsed_secs = 0);
    // The message, then the details after a blank line when there are any.
    QString text() const;
};

} // namespace lumivorexcore
