// A forwarding daemon that ends as a process of a sanitizer build ends: on
// SIGTERM a clone of it (clone with the daemon's memory, no program of its
// own, no signal to the daemon when it ends) stops it under ptrace, as the
// leak check does while it reads the process's memory, and holds it until
// the clone gets SIGUSR1 (60 s at
// most); then the clone lets it go and ends, and the daemon exits 0 a second
// after it has reaped the clone. Started with "late", the clone waits for
// SIGUSR1 before it attaches instead (a clone that a busy CPU has not run
// yet), then lets the daemon go at once. Started with "spawn-stuck <fifo>",
// it is no leak check but a daemon that hangs: it ignores SIGTERM while a
// thread's posix_spawn of /bin/true stays before its exec (the child, in the
// daemon's memory, opens the FIFO, which nobody writes). Started with
// "thread-lingers", it is no leak check either: on SIGTERM its main thread
// ends at once and another thread ends the process 2 s later (a thread held
// in a read that its device's server answers late). It says on standard
// output
//   "leak-check daemon ready" once SIGTERM is awaited,
//   "leak-check clone <pid> waits" once a late clone exists,
//   "leak-check clone <pid> holds <daemon pid>" once the daemon is stopped,
//   "leak-check clone <pid> refused: <reason>" when the attach is refused,
//   "leak-check daemon's main thread ends" on SIGTERM when a thread lingers.
// Not a test of its own: SupervisionRecordTest.cpp plants it.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(STDOUT_FILENO, l.data(), l.size());
}

pid_t g_daemon = 0;
bool g_late = false;

void awaitRelease() {
    sigset_t release;
    sigemptyset(&release);
    sigaddset(&release, SIGUSR1);
    const timespec bound{60, 0};
    while (sigtimedwait(&release, nullptr, &bound) < 0 && errno == EINTR) {
    }
}

// The clone runs in the daemon's memory while the daemon only waits for it.
int cloneMain(void*) {
    const std::string me = "leak-check clone " + std::to_string(getpid());
    if (g_late) {
        say(me + " waits");
        awaitRelease();
    }
    if (ptrace(PTRACE_SEIZE, g_daemon, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, g_daemon, nullptr, nullptr) != 0) {
        say(me + " refused: " + std::strerror(errno));
        _exit(0);
    }
    int status = 0;
    while (waitpid(g_daemon, &status, __WALL) < 0 && errno == EINTR) {
    }
    say(me + " holds " + std::to_string(g_daemon));
    if (!g_late) awaitRelease();
    ptrace(PTRACE_DETACH, g_daemon, nullptr, nullptr);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    g_late = argc > 1 && std::string(argv[1]) == "late";
    if (argc > 2 && std::string(argv[1]) == "spawn-stuck") {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        const std::string fifo = argv[2];
        std::thread([fifo] {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, fifo.c_str(), O_RDONLY, 0);
            char prog[] = "/bin/true";
            char* args[] = {prog, nullptr};
            pid_t child = 0;
            posix_spawn(&child, prog, &actions, nullptr, args, nullptr);
        }).detach();
        say("leak-check daemon ready");
        for (;;) pause();
    }
    if (argc > 1 && std::string(argv[1]) == "thread-lingers") {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        int ends[2];
        if (pipe(ends) != 0) return 1;
        std::thread([in = ends[0]] {
            char c;
            while (read(in, &c, 1) < 0 && errno == EINTR) {
            }
            const timespec lingers{2, 0};
            while (nanosleep(&lingers, nullptr) != 0 && errno == EINTR) {
            }
            _exit(0);
        }).detach();
        say("leak-check daemon ready");
        int sig = 0;
        while (sigwait(&term, &sig) != 0) {
        }
        say("leak-check daemon's main thread ends");
        (void)!write(ends[1], "x", 1);
        pthread_exit(nullptr);
    }
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGTERM);
    sigaddset(&awaited, SIGUSR1);
    sigprocmask(SIG_BLOCK, &awaited, nullptr);
    say("leak-check daemon ready");
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }
    // Where the kernel lets only a named tracer attach, the daemon names any
    // (as the sanitizer names its clone); elsewhere this changes nothing.
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    g_daemon = getpid();
    alignas(16) static char stack[256 * 1024];
    const pid_t clone = ::clone(cloneMain, stack + sizeof stack, CLONE_VM, nullptr);
    if (clone < 0) return 1;
    while (waitpid(clone, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    // The rest of the end after the check (the exit handlers, the report):
    // the daemon is still there for a while once its clone has let it go.
    const timespec rest{1, 0};
    while (nanosleep(&rest, nullptr) != 0 && errno == EINTR) {
    }
    return 0;
}
