// Where the local run lays out its install root (scripts/runroot.sh): in the
// checkout while the service user can enter every directory above it, else
// in one place under /var/lib/olvu-run/ that belongs to that checkout.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/UserChild.h"

namespace fs = std::filesystem;

namespace {

struct Answer {
    std::string root;  // standard output, without its line end
    std::string why;   // standard error
};

Answer installRootOf(const fs::path& checkout, const fs::path& errFile, const std::string& kind = "") {
    const std::string cmd = "bash -c '. " OLVU_SOURCE_DIR "/scripts/runroot.sh; install_root_of \"$0\" " + kind +
                            "' '" + checkout.string() + "' 2>'" + errFile.string() + "'";
    Answer a;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) a.root += buf;
        pclose(p);
    }
    if (!a.root.empty() && a.root.back() == '\n') a.root.pop_back();
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    a.why = ss.str();
    return a;
}

std::string idOf(const std::string& path) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), md);
    char hex[13];
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

}  // namespace

TEST(runRoot, ACheckoutOthersCannotEnterGetsItsRootOutsideIt) {
    TempDir t("olvu_runroot");
    const fs::path err = t.dir() / "err";
    struct Case {
        const char* what;
        mode_t above;  // the mode of the directory that holds the checkout
        bool inside;
    } cases[] = {
        {"open to all", 0755, true},
        {"others may only enter", 0711, true},
        {"sticky and open, as /tmp", 01777, true},
        {"closed, as root's home", 0700, false},
        {"others may read but not enter", 0754, false},
    };
    ASSERT_EQ(::chmod(t.str().c_str(), 0755), 0);
    for (const auto& c : cases) {
        const fs::path above = t.dir() / "home";
        const fs::path checkout = above / "olvu";
        fs::create_directories(checkout);
        ASSERT_EQ(::chmod(above.c_str(), c.above), 0) << c.what;
        const Answer a = installRootOf(checkout, err);
        if (c.inside) {
            EXPECT_EQ(a.root, checkout.string() + "/run/root") << c.what;
            EXPECT_EQ(a.why, "") << c.what;
        } else {
            EXPECT_EQ(a.root, "/var/lib/olvu-run/" + idOf(checkout.string()) + "/root") << c.what;
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(c.above));
            EXPECT_EQ(a.why, "The service user cannot enter " + above.string() + " (mode " + mode +
                                 "), so the install root is not " + checkout.string() + "/run/root.\n")
                << c.what;
            // The same checkout keeps its place; another one has its own.
            EXPECT_EQ(installRootOf(checkout, err).root, a.root) << c.what;
            fs::create_directories(above / "other");
            EXPECT_NE(installRootOf(above / "other", err).root, a.root) << c.what;
        }
        // The demo run has a root of its own beside it: its settings never
        // reach a run on this machine's host.
        const Answer d = installRootOf(checkout, err, "demo");
        EXPECT_EQ(d.root, fs::path(a.root).parent_path().string() + "/demo") << c.what;
        EXPECT_NE(d.root, a.root) << c.what;
        ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
        fs::remove_all(above);
    }
}

namespace {

// A checkout of the run command alone in `t` (open to all users): past the
// lock the command stops at the missing scripts/deps.sh.
fs::path runCommandCheckout(const TempDir& t) {
    EXPECT_EQ(::chmod(t.str().c_str(), 0755), 0);
    const fs::path co = t.dir() / "olvu";
    fs::create_directories(co / "scripts");
    fs::create_directories(co / "sim/manager");
    for (const char* f : {"scripts/run.sh", "scripts/runroot.sh", "sim/manager/runlock.sh"})
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / f, co / f);
    return co;
}

// The run command of checkout `co` with `args`: what it said.
std::string runCommandIn(const fs::path& co, const std::string& args) {
    const std::string cmd = "bash '" + (co / "scripts/run.sh").string() + "' " + args + " 2>&1 </dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace

// The run command takes the root's run lock before it builds: a start on a
// root in use is refused at once, naming who holds it; the demo's root and
// the host's are locked apart; a lock whose holders were killed (-9) does
// not block.
TEST(runRoot, TheRunCommandRefusesARootInUseAndNoStaleLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run command runs itself through sudo when not root";
    TempDir t("olvu_runlock");
    const fs::path co = runCommandCheckout(t);
    auto runCommand = [&](const std::string& args) { return runCommandIn(co, args); };
    const std::string refused = "this start is refused and changes nothing there.";
    for (const char* kind : {"root", "demo"}) {
        SCOPED_TRACE(kind);
        const fs::path root = co / "run" / kind;
        fs::create_directories(root / "run/lock");
        ASSERT_EQ(::chmod((root / "run/lock").c_str(), 0700), 0);
        // A holder as a run killed with -9 leaves it: what it started still
        // holds the lock, and the lock file names a process that is gone.
        const std::string lock = (root / "run/lock/run.lock").string();
        {
            std::ofstream(lock) << "999999999\n";
        }
        FILE* holder = popen(("exec flock '" + lock + "' sleep 60").c_str(), "r");
        ASSERT_NE(holder, nullptr);
        std::string out;
        for (int i = 0; i < 100; ++i) {
            out = runCommand(std::string(kind) == "demo" ? "--demo" : "");
            if (out.find(refused) != std::string::npos) break;
            usleep(50000);
        }
        EXPECT_NE(out.find("Another run is using the install root " + root.string() + ": " + refused), std::string::npos)
            << out;
        EXPECT_NE(out.find("The run that took it ended without its stop; what it started still runs"), std::string::npos)
            << out;
        // The holders, with their user.
        EXPECT_NE(out.find("The processes that hold the lock:\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" (user root) sleep 60"), std::string::npos) << out;
        // The other kind of run has a root of its own.
        const std::string other = runCommand(std::string(kind) == "demo" ? "" : "--demo");
        EXPECT_EQ(other.find(refused), std::string::npos) << other;
        EXPECT_NE(other.find("deps.sh"), std::string::npos) << other;
        // Killed, the holders leave no lock behind.
        std::string pids;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec))
                if (fs::read_symlink(fd.path(), ec) == fs::path(lock)) ::kill(std::stoi(name), SIGKILL);
        }
        pclose(holder);
        const std::string after = runCommand(std::string(kind) == "demo" ? "--demo" : "");
        EXPECT_EQ(after.find(refused), std::string::npos) << after;
        EXPECT_NE(after.find("deps.sh"), std::string::npos) << after;
    }
}

// Another user cannot take the run lock: a shared lock it holds on whatever
// it can open in the root's run directory (the lock file and that directory
// included) blocks no start.
TEST(runRoot, AnotherUsersLockBlocksNoStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run command runs itself through sudo when not root";
    const passwd* other = testAccount("olvulock");
    if (!other) GTEST_SKIP() << "cannot create the test account olvulock";
    TempDir t("olvu_runlock_other");
    const fs::path co = runCommandCheckout(t);
    const fs::path run = co / "run/root/run";
    // The first start lays out the root's run directory.
    std::string out = runCommandIn(co, "");
    ASSERT_NE(out.find("deps.sh"), std::string::npos) << out;
    // What the other user opens stays open (and locked) while its process
    // lives.
    UserChild user(*other, [&](int) {
        int held = 0;
        std::error_code ec;
        std::vector<fs::path> tried{run};
        for (const auto& e : fs::recursive_directory_iterator(run, fs::directory_options::skip_permission_denied, ec))
            tried.push_back(e.path());
        for (const char* known : {"run.lock", "lock/run.lock"}) tried.push_back(run / known);
        for (const auto& p : tried) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ++held;
        }
        return held;
    });
    ASSERT_GE(user.run(1), 1);  // the run directory itself, at least
    out = runCommandIn(co, "");
    EXPECT_EQ(out.find("this start is refused"), std::string::npos) << out;
    EXPECT_NE(out.find("deps.sh"), std::string::npos) << out;
    user.end();
}

// Nobody but root (and the owner of the run's scripts, whom root obeys
// already) may change the install root or a directory above it: another
// user who could would replace the root-only directory of the lock. Such a
// start is refused, naming the directory, its owner and its mode; a sticky
// directory above the root (as /tmp) passes.
TEST(runRoot, ARootAnotherUserCanChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run command runs itself through sudo when not root";
    const passwd* other = testAccount("olvulock");
    if (!other) GTEST_SKIP() << "cannot create the test account olvulock";
    const std::string otherName = other->pw_name;
    TempDir t("olvu_runlock_open");
    const fs::path co = runCommandCheckout(t);
    const fs::path root = co / "run/root";
    fs::create_directories(root);
    const fs::path lockScript = co / "sim/manager/runlock.sh";
    struct Case {
        const char* what;
        fs::path dir;          // the directory changed
        mode_t mode;           // its mode
        bool otherOwnsDir;     // given to the other user
        bool otherOwnsScript;  // the run's scripts are the other user's
        bool refused;
    } cases[] = {
        {"closed all the way", root, 0755, false, false, false},
        {"the root writable by its group", root, 0775, false, false, true},
        {"the root sticky and open to all", root, 01777, false, false, true},
        {"the root another user's", root, 0755, true, false, true},
        {"the directory above open to all", co / "run", 0777, false, false, true},
        {"the directory above sticky, as /tmp", co / "run", 01777, false, false, false},
        {"the checkout another user's", co, 0755, true, false, true},
        {"the checkout of the user whose scripts run", co, 0755, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
        if (c.otherOwnsDir) {
            ASSERT_EQ(::chown(c.dir.c_str(), other->pw_uid, other->pw_gid), 0);
        }
        if (c.otherOwnsScript) {
            ASSERT_EQ(::chown(lockScript.c_str(), other->pw_uid, other->pw_gid), 0);
        }
        const std::string out = runCommandIn(co, "");
        ASSERT_EQ(::chmod(c.dir.c_str(), 0755), 0);
        ASSERT_EQ(::chown(c.dir.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(lockScript.c_str(), 0, 0), 0);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(c.mode));
        const std::string refusal = "The install root " + root.string() + " is not closed to other users: through " +
                                    c.dir.string() + " (owner " + (c.otherOwnsDir ? otherName : "root") +
                                    ", mode " + mode + ") a user other than root and the owner of these scripts";
        if (c.refused) {
            EXPECT_NE(out.find(refusal), std::string::npos) << out;
            EXPECT_EQ(out.find("deps.sh"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("is not closed to other users"), std::string::npos) << out;
            EXPECT_NE(out.find("deps.sh"), std::string::npos) << out;
        }
    }
}

// Root never goes on through a name another user may change: a path to the
// install root through another user's symbolic link is refused by every
// script that takes the root, naming the link, before anything is made or
// removed where it leads (the link's owner could turn it anywhere once the
// checks have passed); the run command reached through such a link takes
// its checkout by its physical path and starts. Nor does a start remove or
// fill a name beside a root whose directory is sticky (as /tmp), where
// anybody may put one.
TEST(runRoot, NoScriptGoesThroughANameAnotherUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run's scripts run as root";
    const passwd* other = testAccount("olvulock");
    if (!other) GTEST_SKIP() << "cannot create the test account olvulock";
    const std::string otherName = other->pw_name;
    TempDir t("olvu_runlock_link");
    const fs::path co = runCommandCheckout(t);
    for (const char* f : {"scripts/start-root.sh", "sim/manager/run-agent.sh"})
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / f, co / f);
    const fs::path target = co / "run/root";
    fs::create_directories(target);
    // A directory anybody may write, as /tmp: the other user's names there.
    const fs::path shared = t.dir() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path toRun = shared / "run", toCheckout = shared / "top", beside = shared / ".new-root";
    UserChild user(*other, [&](int) {
        int made = 0;
        made += ::symlink((co / "run").c_str(), toRun.c_str()) == 0;
        made += ::symlink(t.str().c_str(), toCheckout.c_str()) == 0;
        made += ::mkdir(beside.c_str(), 0755) == 0;
        made += static_cast<bool>(std::ofstream(beside / "mine") << "the other user's\n");
        return made;
    });
    ASSERT_EQ(user.run(1), 4);
    const std::string linkRefusal = "is reached through the symbolic link " + toRun.string() + " (owner " + otherName;
    struct Case {
        const char* what;
        std::string command;  // run in bash, as root
        std::string root;     // the install root as the script names it
        bool refused;
    } cases[] = {
        {"start-root.sh on a root through the link",
         (co / "scripts/start-root.sh").string() + " " + t.str() + " " + (toRun / "root").string(),
         (toRun / "root").string(), true},
        {"start-root.sh on a missing root through the link",
         (co / "scripts/start-root.sh").string() + " " + t.str() + " " + (toRun / "fresh").string(),
         (toRun / "fresh").string(), true},
        {"run-agent.sh on a root through the link",
         (co / "sim/manager/run-agent.sh").string() + " " + (toRun / "root").string(), (toRun / "root").string(),
         true},
        {"the run command of the checkout reached through a link",
         (toCheckout / "olvu/scripts/run.sh").string(), target.string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        if (FILE* p = popen(("bash " + c.command + " 2>&1 </dev/null").c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        if (c.refused) {
            EXPECT_NE(out.find("The install root " + c.root + " " + linkRefusal), std::string::npos) << out;
            // Nothing made where the link leads.
            EXPECT_FALSE(fs::exists(target / "run")) << out;
            EXPECT_FALSE(fs::exists(co / "run/fresh")) << out;
        } else {
            EXPECT_EQ(out.find("symbolic link"), std::string::npos) << out;
            EXPECT_NE(out.find("deps.sh"), std::string::npos) << out;
            EXPECT_TRUE(fs::is_directory(target / "run/lock")) << out;
        }
        fs::remove_all(target / "run");
        fs::remove_all(co / "run/fresh");
    }
    // A root in the sticky directory: the other user's name beside it stays.
    std::string out;
    if (FILE* p = popen(("bash " + (co / "scripts/start-root.sh").string() + " " + t.str() + " " +
                         (shared / "root").string() + " 2>&1 </dev/null")
                            .c_str(),
                        "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    EXPECT_TRUE(fs::is_directory(shared / "root/run/lock")) << out;
    EXPECT_TRUE(fs::exists(beside / "mine")) << out;
    user.end();
}

// Root takes the install root's path once: a user who owns a directory on
// the path (here in a sticky directory, as /tmp) and exchanges its own
// directory and a link to a directory of root's in a tight loop, so that the
// name leads to one or the other from moment to moment, never gets root to
// take the lock where the link leads, to make anything in its directory or
// to run a program of its directory. Each start is refused: the path holds a
// directory another user may change.
TEST(runRoot, ARootWhoseNameAnotherUserExchangesIsRefusedEveryTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run's scripts run as root";
    const passwd* other = testAccount("olvulock");
    if (!other) GTEST_SKIP() << "cannot create the test account olvulock";
    TempDir t("olvu_runlock_swap");
    const fs::path co = runCommandCheckout(t);
    for (const char* f : {"scripts/start-root.sh", "scripts/install-root.sh", "sim/manager/run-agent.sh"})
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / f, co / f);
    // A build whose install lays out an empty tree: the start goes on to the
    // root's run-agent.sh.
    const fs::path build = t.dir() / "build";
    fs::create_directories(build);
    std::ofstream(build / "cmake_install.cmake") << "file(MAKE_DIRECTORY \"${CMAKE_INSTALL_PREFIX}\")\n";
    const fs::path victim = co / "run/victim";
    fs::create_directories(victim);
    const fs::path shared = t.dir() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path mine = shared / "x", r = mine / "r", link = mine / "r.l";
    // The swapper tells its pid through a pipe.
    int pids[2];
    ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
    UserChild user(*other, [&](int step) {
        if (step == 1) {
            int made = 0;
            made += ::mkdir(mine.c_str(), 0755) == 0;
            made += ::mkdir(r.c_str(), 0755) == 0;
            made += ::mkdir((r / "sim").c_str(), 0755) == 0;
            {
                std::ofstream s(r / "sim/run-agent.sh");
                s << "#!/bin/sh\n: >'" << (r / "ran").string() << "'\n";
            }
            made += ::chmod((r / "sim/run-agent.sh").c_str(), 0755) == 0;
            made += ::symlink(victim.c_str(), link.c_str()) == 0;
            return made;
        }
        const pid_t p = ::fork();
        if (p == 0) {
            // It ends with the user's process, whatever ends the test.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const pid_t self = ::getpid();
            if (::write(pids[1], &self, sizeof self) != sizeof self) ::_exit(1);
            for (;;) ::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
        return p > 0 ? 1 : 0;
    });
    ASSERT_EQ(user.run(1), 5);
    ASSERT_EQ(user.run(2), 1);
    pid_t swapper = -1;
    ASSERT_EQ(::read(pids[0], &swapper, sizeof swapper), static_cast<ssize_t>(sizeof swapper));
    ::close(pids[0]);
    ::close(pids[1]);
    ASSERT_GT(swapper, 0);
    const std::string cmd = "bash " + (co / "scripts/start-root.sh").string() + " " + build.string() + " " +
                            r.string() + " 2>&1 </dev/null";
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int starts = 0;
    for (; starts < 100 && std::chrono::steady_clock::now() < deadline; ++starts) {
        last.clear();
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) last += buf;
            pclose(p);
        }
        std::error_code ec;
        // Through either name: the user's directory and the victim.
        if (fs::exists(victim / "run", ec) || fs::exists(victim / "ran", ec)) break;
        bool made = false;
        for (const fs::path& d : {r, link})
            if (fs::exists(d / "run", ec) || fs::exists(d / "ran", ec)) made = true;
        if (made) break;
    }
    ::kill(swapper, SIGKILL);
    user.end();
    EXPECT_FALSE(fs::exists(victim / "run")) << "start " << starts << ": " << last;
    EXPECT_FALSE(fs::exists(victim / "ran")) << "start " << starts << ": " << last;
    for (const fs::path& d : {r, link}) {
        EXPECT_FALSE(fs::exists(d / "run")) << "start " << starts << ": " << last;
        EXPECT_FALSE(fs::exists(d / "ran")) << "start " << starts << ": " << last;
    }
    EXPECT_NE(last.find("is not closed to other users: through " + mine.string()), std::string::npos) << last;
}

// A start empties the sanitizer report spool: what a service user's process
// left there in an earlier run (files, a directory, a link) is no report of
// this run. Nothing is followed out of the spool, which stays.
TEST(runRoot, AStartEmptiesTheReportSpool) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run's scripts run as root";
    const passwd* other = testAccount("olvulock");
    if (!other) GTEST_SKIP() << "cannot create the test account olvulock";
    TempDir t("olvu_runlock_spool");
    const fs::path co = runCommandCheckout(t);
    fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/manager/run-agent.sh", co / "sim/manager/run-agent.sh");
    const fs::path root = co / "run/root", spool = root / "run/sanitizer";
    fs::create_directories(spool);
    ASSERT_EQ(::chown(spool.c_str(), 0, other->pw_gid), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 01770), 0);
    const fs::path kept = t.dir() / "kept";
    fs::create_directories(kept);
    std::ofstream(kept / "file") << "root's\n";
    UserChild user(*other, [&](int) {
        int made = 0;
        made += static_cast<bool>(std::ofstream(spool / "asan.7") << "==7==ERROR: of an earlier run\n");
        made += ::mkdir((spool / "d").c_str(), 0755) == 0;
        made += static_cast<bool>(std::ofstream(spool / "d/asan.8") << "==8==ERROR\n");
        made += ::symlink(kept.c_str(), (spool / "l").c_str()) == 0;
        return made;
    });
    ASSERT_EQ(user.run(1), 4);
    user.end();
    std::string out;
    if (FILE* p = popen(("bash " + (co / "sim/manager/run-agent.sh").string() + " " + root.string() +
                         " 2>&1 </dev/null")
                            .c_str(),
                        "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    EXPECT_NE(out.find("not built yet"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(spool)) << out;
    EXPECT_TRUE(fs::is_empty(spool)) << out;
    EXPECT_TRUE(fs::exists(kept / "file")) << out;
}
