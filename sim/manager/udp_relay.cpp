// udp_relay <listen port> <forward port> <request port>
// Receives datagrams on 127.0.0.1:<listen port>, carries each through the
// forwarding daemon at 127.0.0.1:<forward port> to <request port> and sends
// the answer (if one comes) back to the sender.
#include <thread>

#include "FwdPeer.h"
#include "relay_common.h"

int main(int argc, char** argv) {
    uint16_t listenPort, fwdPort, reqPort;
    if (argc != 4 || !relay::parsePort(argv[1], &listenPort) || !relay::parsePort(argv[2], &fwdPort) ||
        !relay::parsePort(argv[3], &reqPort)) {
        std::fprintf(stderr, "usage: %s <listen port> <forward port> <request port>\n", argv[0]);
        return 2;
    }
    int u = relay::bindLocal(SOCK_DGRAM, listenPort);
    if (u < 0) {
        std::perror("bind");
        return 1;
    }
    relay::detach();
    uint8_t buf[65536];
    while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(u, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        fwd::Bytes data(buf, buf + n);
        std::thread([u, from, data, fwdPort, reqPort] {
            auto answer = fwd::relayUdp(fwdPort, reqPort, data, 8000);
            if (answer)
                sendto(u, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
        }).detach();
    }
}
