// A planted test that runs out of time at its first try, with a process it
// started (out of its session, with a cleaned environment) waiting beside
// it; the pid of that process is left in PLANTED_STATE/child.pid.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

TEST(Planted, TimesOutOnce) {
    const char* dir = std::getenv("PLANTED_STATE");
    const std::string state = dir ? dir : "/tmp";
    if (access((state + "/TimesOutOnce").c_str(), F_OK) == 0) return;
    std::ofstream(state + "/TimesOutOnce") << "tried\n";
    const std::string cmd = "env -i setsid sh -c 'echo $$ > " + state + "/child.pid; exec sleep 600' </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    sleep(600);
}
