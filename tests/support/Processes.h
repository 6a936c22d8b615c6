#pragma once
// The processes of this machine whose program lies under a directory (an
// install root of a test and the children its programs started).
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

std::vector<pid_t> processesUnder(const std::filesystem::path& root);

// The processes running `program` (a full path).
std::vector<pid_t> processesOf(const std::filesystem::path& program);

// The program names of those processes.
std::multiset<std::string> programsUnder(const std::filesystem::path& root);

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);

// A line per process for a failure's message: its pid, program, state,
// parent, process group and session, and its command line.
std::string describeProcesses(const std::vector<pid_t>& pids);
