// EventGuard: the top of every window event. An error that no handler of the program took is
// shown in the final message box and the program keeps running.
#pragma once

#include <functional>
#include <string>

namespace kelt {

// Runs an event's body. An error that leaves it is shown with its number and description under
// the program's title, unless a handler on its way up has shown it already; then `recover` (if any)
// brings the window back in line with the port's state. Nothing escapes into the Qt event loop.
// A user's event: its failures are news to the user (UserActs).
void RunWindowEvent(const std::function<void()>& body, const std::function<void()>& recover = {});
// The same for a window's timer tick, which is no action of the user's.
void RunWindowTick(const std::function<void()>& body);
// The same for what the program is told by others (a device monitor's report), which is no
// action of the user's either: it may come while another action's box is open.
void RunMonitorEvent(const std::function<void()>& body, const std::function<void()>& recover = {});

// The final message's text for an error number and description.
[[nodiscard]] std::string FinalMessageText(int number, const std::string& description);

}  // namespace kelt
