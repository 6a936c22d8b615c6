#pragma once
// For end-to-end tests that run as root: outside tools run quietly, and the
// unprivileged accounts that started programs drop to.
#include <pwd.h>

#include <string>
#include <vector>

// The base name of the tests' service user.
inline constexpr const char* kTestUser = "olvutest";

// Runs a tool, found on the system's standard PATH, with its output and
// errors discarded. Its exit code, or -1 when it could not run or did not
// exit normally.
int runQuiet(std::vector<std::string> args);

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
