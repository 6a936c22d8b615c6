// tcp_relay <listen port> <forward port> <request port>
// Listens on 127.0.0.1:<listen port>; every connection is handed to the
// forwarding daemon at 127.0.0.1:<forward port> with a connect request for
// <request port> (the 32-byte message header), then bytes are copied both
// ways until either side closes.
#include <poll.h>

#include <thread>

#include "FwdPeer.h"
#include "relay_common.h"

namespace {

void pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (true) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n <= 0 || !fwd::sendAll(p[1 - i].fd, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)))
                done = true;
        }
        if (done) break;
    }
    close(a);
    close(b);
}

}  // namespace

int main(int argc, char** argv) {
    relay::Ports ports{};
    const int l = relay::start(argc, argv, SOCK_STREAM, &ports);
    const uint16_t fwdPort = ports.forward, reqPort = ports.request;
    while (true) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        std::thread([c, fwdPort, reqPort] {
            int s = fwd::relayTcpConnect(fwdPort, reqPort, 8000);
            if (s < 0) {
                relay::logLine("Connect to the forwarding daemon for port %u failed.", reqPort);
                close(c);
                return;
            }
            pump(c, s);
        }).detach();
    }
}
