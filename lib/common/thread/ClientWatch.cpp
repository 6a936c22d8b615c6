#include "lib/common/thread/ClientWatch.h"

#include <poll.h>

#include <cerrno>

namespace clientwatch {

namespace {
thread_local int t_client = -1;
}  // namespace

ForClient::ForClient(int fd) : previous_(t_client) { t_client = fd; }
ForClient::~ForClient() { t_client = previous_; }

int current() { return t_client; }

bool gone(int fd) {
    if (fd < 0) return false;
    // POLLHUP and POLLERR are reported whether asked or not; data waiting
    // (POLLIN) is no sign of leaving.
    pollfd p {fd, POLLRDHUP, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool gone() { return gone(t_client); }

}  // namespace clientwatch
