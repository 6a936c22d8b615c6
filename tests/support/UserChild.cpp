/*
 * Forks a child that gives up its privileges, then takes step numbers from one pipe and answers on
 * a second with the step's result, one byte each way. The parent's ends are stored only when both
 * pipes and the fork succeeded, so run() gives -1 otherwise. Closing the request pipe is what ends
 * the child's loop.
 */
#include "tests/support/UserChild.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

UserChild::UserChild(const passwd& pw, std::function<int(int)> steps) {
    int req[2], ans[2];
    if (::pipe2(req, O_CLOEXEC) != 0) return;
    if (::pipe2(ans, O_CLOEXEC) != 0) {
        ::close(req[0]);
        ::close(req[1]);
        return;
    }
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(req[1]);
        ::close(ans[0]);
        // The order matters: the groups must change while the process is still root, because
        // setuid gives up the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid)
            ::_exit(111);
        unsigned char n = 0;
        // read gives 0 once the parent has closed its end, and the child then leaves without
        // running exit handlers.
        while (::read(req[0], &n, 1) == 1) {
            const unsigned char r = static_cast<unsigned char>(steps(n));
            if (::write(ans[1], &r, 1) != 1) break;
        }
        ::_exit(0);
    }
    ::close(req[0]);
    ::close(ans[1]);
    if (pid_ < 0) {
        ::close(req[1]);
        ::close(ans[0]);
        return;
    }
    request_ = req[1];
    answer_ = ans[0];
}

UserChild::~UserChild() { end(); }

int UserChild::run(int n) {
    if (request_ < 0) return -1;
    const unsigned char c = static_cast<unsigned char>(n);
    if (::write(request_, &c, 1) != 1) return -1;
    pollfd p{answer_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return -1;
    unsigned char r = 0;
    if (::read(answer_, &r, 1) != 1) return -1;
    return r;
}

void UserChild::end() {
    if (request_ >= 0) ::close(request_);
    if (answer_ >= 0) ::close(answer_);
    request_ = answer_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}
