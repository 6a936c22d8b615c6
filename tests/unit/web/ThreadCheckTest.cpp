// The thread checker sees the route handlers: a handler runs on a
// connection's thread under the web library's request processing, and a race
// between two handlers is reported with the suppressions of the thread-checking
// runs. A suppression that names the whole library would hide it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishHttp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "tests/support/TempDir.h"
#include "tests/unit/web/AppScope.h"

extern char** environ;

// Only the thread-checking build has a checker to ask: the other builds
// compile none of this (rather than list a skipped test in every run).
#if defined(__SANITIZE_THREAD__)
#define OLVU_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OLVU_THREAD_CHECKER 1
#endif
#endif

#ifdef OLVU_THREAD_CHECKER

namespace {

// Written by every handler of the child role, guarded by nothing.
int g_unguardedHandlerCount = 0;
std::atomic<int> g_handlersInside{0};

// The fault: both handlers are inside (each waits up to twenty seconds for
// the other, however loaded the machine) before either writes, and then
// each writes again and again with pauses between, so that the two
// handlers' writes interleave. A single write each is not enough: the
// second handler to arrive may write right after the step that let the
// first one go on, and the checker may then take that write as ordered
// before the first handler's (seen in about half of the runs).
void raceInHandler() {
    g_handlersInside.fetch_add(1);
    for (int i = 0; i < 2000 && g_handlersInside.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 20; ++i) {
        ++g_unguardedHandlerCount;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs the child role with `suppressions`, its reports going to `reports`;
// true when it ended by itself within two minutes.
bool runRacyChild(const std::string& suppressions, const std::string& reports) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("TSAN_OPTIONS=", 0) != 0 && kv.rfind("OLVU_RACY_HANDLER=", 0) != 0) env.push_back(kv);
    }
    env.push_back("TSAN_OPTIONS=halt_on_error=0:exitcode=0:suppressions=" + suppressions + ":log_path=" + reports +
                  "/tsan");
    env.push_back("OLVU_RACY_HANDLER=1");
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=webThreadCheckChildRole.RacyHandlers";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 1200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// The reports in `dir` that name the racing handler.
int reportsOfTheHandlerRace(const std::string& dir) {
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        n += s.find("data race") != std::string::npos && s.find("raceInHandler") != std::string::npos;
    }
    return n;
}

// What the reports in `dir` say, for a failure's message.
std::string reportsText(const std::string& dir) {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path());
        std::stringstream text;
        text << in.rdbuf();
        all += "---- " + f.path().string() + "\n" + text.str();
    }
    return all.empty() ? "(no report)" : all;
}

}  // namespace

// Child role: a plain server whose route handler races with itself, and two
// requests on two connections at once.
TEST(webThreadCheckChildRole, RacyHandlers) {
    if (!std::getenv("OLVU_RACY_HANDLER")) GTEST_SKIP() << "runs only as the child of the handler race test";
    AppScope s;
    s.fake->answer = [](const FakeCall&) {
        raceInHandler();
        return Json{{"status", 200}, {"message", Json::array()}};
    };
    RfServer server(s.app, nullptr);
    const int port = server.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen(); });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(std::chrono::seconds(30));
            for (int tries = 0; tries < 50; ++tries) {
                auto r = client.Get(webtest::kEth, httplib::Headers{{"X-Auth-Token", "good-token"}});
                if (r) {
                    answered += r->status == 200;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (auto& t : clients) t.join();
    server.stop();
    serving.join();
    EXPECT_EQ(answered.load(), 2);
}

// The suppressions of the thread-checking runs let a race between two route
// handlers through; a suppression of the whole library (any report with a
// frame in it: every handler runs below its request processing) hid it.
TEST(webThreadCheck, RaceBetweenHandlersIsReported) {
    TempDir tmp("racy_handler");
    tmp.write("whole-library.supp", "race:libcpp-httplib.so\n");
    struct Case {
        const char* what;
        std::string suppressions;
        bool reported;
    } cases[] = {
        {"the suppressions of the thread-checking runs", std::string(OLVU_SOURCE_DIR) + "/tests/tsan.supp", true},
        {"the whole library suppressed", tmp.file("whole-library.supp"), false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string reports = tmp.file("reports" + std::to_string(i++));
        std::filesystem::create_directories(reports);
        ASSERT_TRUE(runRacyChild(c.suppressions, reports)) << c.what;
        EXPECT_EQ(reportsOfTheHandlerRace(reports) > 0, c.reported) << c.what << "\n" << reportsText(reports);
    }
}

#undef OLVU_THREAD_CHECKER
#endif
