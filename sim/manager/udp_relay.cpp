// udp_relay <listen port> <forward port> <request port>
// Receives datagrams on 127.0.0.1:<listen port>, carries each through the
// forwarding daemon at 127.0.0.1:<forward port> to <request port> and sends
// the answer (if one comes) back to the sender.
#include <thread>

#include "FwdPeer.h"
#include "relay_common.h"

int main(int argc, char** argv) {
    relay::Ports ports{};
    const int u = relay::start(argc, argv, SOCK_DGRAM, &ports);
    const uint16_t fwdPort = ports.forward, reqPort = ports.request;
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
