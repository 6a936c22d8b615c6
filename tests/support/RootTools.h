#pragma once
// For end-to-end tests that run as root: outside tools run quietly, and the
// unprivileged accounts that started programs drop to.
#include <pwd.h>

#include <chrono>
#include <string>
#include <vector>

// The base name of the tests' service user.
inline constexpr const char* kTestUser = "olvutest";

// Runs a tool, found on the system's standard PATH, with its output and
// errors discarded. Its exit code, or -1 when it could not run or did not
// exit normally.
int runQuiet(std::vector<std::string> args);

// The system's own ip tool, by its path, whatever PATH holds (the demo
// runs put stand-in tools first on theirs).
const char* systemIpTool();

// Waits, up to `limit`, until the calling thread's network namespace takes
// the IPv6 `address` (no zone) as its own. "ip -6 addr add" returns before
// the kernel adds the new address's local route: a work item does that once
// it has the routing lock, which on a busy machine (another test's namespace
// being torn down) can take a while. Until then the address can be bound,
// but a connection to it leaves through its device and goes unanswered.
// False at the limit, or at once when the tool fails.
bool waitForLocalAddress(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A system account for tests, named `base` + "-" + the process id (tests of
// the same name run side by side): no home directory made, the login shell
// /usr/sbin/nologin, a locked password, home `home`. Made at the first call
// of the process and removed when the process ends, whatever the tests'
// outcome; accounts of the same base that ended processes left behind are
// removed first. Null when not running as root or when it cannot be made.
// The pointer stays valid until removeTestAccounts().
const passwd* testAccount(const std::string& base, const std::string& home = "/nonexistent");

// Removes the accounts this process made (also run at its end).
void removeTestAccounts();

// The tests' service user: testAccount(kTestUser).
const passwd* testServiceUser();
