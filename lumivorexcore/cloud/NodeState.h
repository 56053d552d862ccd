#pragma once
#include <QString>

namespace lumivorexcore {

// The display form of a node state: its text in `value`, also usable as a text.
struct NodeStateDisplay {
    QString value;
    operator QString() const { return value; }
    bool operator==(const NodeStateDisplay& o) const { return value == o.value; }
};

// The life-cycle state of a cloud node, as the cloud reports it.
class NodeState {
public:
    enum Value { RUNNING, STOPPED, SHUTTING_DOWN, STOPPING, PENDING, STARTING, TERMINATED };

    constexpr NodeState(Value v = PENDING) : _v(v) {}

    // The cloud's own name of the state ("running", "shutting-down", ...).
    QString value() const;
    // The text shown to the user ("Running", "Shutting down", ...).
    NodeStateDisplay to_display_state() const;
    // The state named by the cloud's text; PENDING for an unknown text.
    static NodeState from_text(const QString& text);

    constexpr Value get() const { return _v; }
    constexpr bool operator==(NodeState o) const { return _v == o._v; }
    constexpr bool operator!=(NodeState o) const { return _v != o._v; }

private:
    Value _v;
};

} // namespace lumivorexcore
