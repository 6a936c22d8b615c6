#pragma once
// Small helpers shared by the event monitors.
#include <memory>
#include <string>
#include <vector>

class TimerAction;  // bin/TimerAction.h

namespace evmon {

using ActionPtr = std::shared_ptr<TimerAction>;

// The files a host-path wildcard pattern matches, as real paths, in the
// order the directory listing yields them.
std::vector<std::string> globHost(const std::string& hostPattern);
// A real path below the host-path root back as a host path ("/sys/...").
std::string toHostPath(const std::string& realPath);
// The action of that key in the timer of that name, or null.
ActionPtr lookupAction(const std::string& timerName, const std::string& actionKey);
// Marks the actions for refresh (null entries are skipped).
void mark(const std::vector<ActionPtr>& actions);

}  // namespace evmon
