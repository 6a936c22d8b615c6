/*
 * Binds to port 0 so that the kernel picks a free port, then either gives that port up again or
 * listens on it.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP socket bound to a free loopback port; the port in host order.
int bindLoopback(int flags, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    // Only the socket knows which port the kernel chose, so it is read back from there.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int freeLoopbackPort() {
    uint16_t port = 0;
    // Closing the socket frees the port for the caller, but nothing reserves it from then on.
    close(bindLoopback(0, &port));
    return port;
}

int listenLoopback(uint16_t* port) {
    int fd = bindLoopback(SOCK_CLOEXEC, port);
    listen(fd, 16);
    return fd;
}
