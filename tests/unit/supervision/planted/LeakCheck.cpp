// A forwarding daemon that ends as a process of a sanitizer build ends: on
// SIGTERM a clone of it (fork, no program of its own) stops it under ptrace,
// as the leak check does while it reads the process's memory, and holds it
// until the clone gets SIGUSR1 (60 s at most); then the clone lets it go and
// ends, and the daemon exits 0 a second after it has reaped the clone. It says on
// standard output
//   "leak-check daemon ready" once SIGTERM is awaited,
//   "leak-check clone <pid> holds <daemon pid>" once the daemon is stopped,
//   "leak-check clone <pid> refused: <reason>" when the attach is refused.
// Not a test of its own: SupervisionRecordTest.cpp plants it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(STDOUT_FILENO, l.data(), l.size());
}

}  // namespace

int main() {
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
    const pid_t daemon = getpid();
    const pid_t clone = fork();
    if (clone < 0) return 1;
    if (clone == 0) {
        const std::string me = "leak-check clone " + std::to_string(getpid());
        if (ptrace(PTRACE_SEIZE, daemon, nullptr, nullptr) != 0 ||
            ptrace(PTRACE_INTERRUPT, daemon, nullptr, nullptr) != 0) {
            say(me + " refused: " + std::strerror(errno));
            _exit(0);
        }
        int status = 0;
        while (waitpid(daemon, &status, __WALL) < 0 && errno == EINTR) {
        }
        say(me + " holds " + std::to_string(daemon));
        sigset_t release;
        sigemptyset(&release);
        sigaddset(&release, SIGUSR1);
        const timespec bound{60, 0};
        while (sigtimedwait(&release, nullptr, &bound) < 0 && errno == EINTR) {
        }
        ptrace(PTRACE_DETACH, daemon, nullptr, nullptr);
        _exit(0);
    }
    while (waitpid(clone, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The rest of the end after the check (the exit handlers, the report):
    // the daemon is still there for a while once its clone has let it go.
    const timespec rest{1, 0};
    while (nanosleep(&rest, nullptr) != 0 && errno == EINTR) {
    }
    return 0;
}
