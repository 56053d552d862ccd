/*
 * Translates node states between the enum, the cloud's names and the texts shown to the user, all
 * through one table.
 */
#include "lumivorexcore/cloud/NodeState.h"

namespace lumivorexcore {

namespace {
struct StateText {
    NodeState::Value state;
    const char* value;
    const char* display;
};
// Each enum value needs a row: without one, value and to_display_state return an empty text and
// from_text cannot find the state.
constexpr StateText kTexts[] = {
    {NodeState::RUNNING, "running", "Running"},
    {NodeState::STOPPED, "stopped", "Stopped"},
    {NodeState::SHUTTING_DOWN, "shutting-down", "Shutting down"},
    {NodeState::STOPPING, "stopping", "Stopping"},
    {NodeState::PENDING, "pending", "Pending"},
    {NodeState::STARTING, "starting", "Starting"},
    {NodeState::TERMINATED, "terminated", "Terminated"},
};
} // namespace

QString NodeState::value() const
{
    for (const auto& t : kTexts)
        if (t.state == _v)
            return QString::fromLatin1(t.value);
    return {};
}

NodeStateDisplay NodeState::to_display_state() const
{
    for (const auto& t : kTexts)
        if (t.state == _v)
            return {QString::fromLatin1(t.display)};
    return {};
}

NodeState NodeState::from_text(const QString& text)
{
    // Case and outer spaces do not count: " Stopped " gives STOPPED.
    const QString v = text.trimmed().toLower();
    for (const auto& t : kTexts)
        if (v == QLatin1String(t.value))
            return t.state;
    return PENDING;
}

} // namespace lumivorexcore
