#pragma once
// For end-to-end tests that run as root: outside tools run quietly, and the
// unprivileged service user that started programs drop to.
#include <pwd.h>

#include <string>
#include <vector>

// The name of the tests' service user.
inline constexpr const char* kTestUser = "olvutest";

// Runs a tool, found on the system's standard PATH, with its output and
// errors discarded. Its exit code, or -1 when it could not run or did not
// exit normally.
int runQuiet(std::vector<std::string> args);

// The tests' service user, created when missing; null when not running as
// root or when it cannot be created.
const passwd* testServiceUser();
