#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "TaskFixture.h"
#include "lib/common/upgrade/SftpProcess.h"

namespace {

// A peer on loopback that takes every connection and resets it during the
// SSH handshake, once the client's banner has arrived.
class ResettingPeer {
public:
    ResettingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    int port = 0;

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            pollfd in{c, POLLIN, 0};
            char buf[256];
            if (::poll(&in, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
            linger lg{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(c);
        }
    }
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

size_t openDescriptors() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n - 1;  // the listing's own
}

}  // namespace

// Every connection's descriptor is closed exactly once, whichever way the
// SSH library ends it: a handshake the peer resets (the library closes the
// descriptor itself) must not close, a second time, the number that another
// thread has opened since.
TEST_F(TaskRootTest, SftpHandshakeResetClosesNoOtherThreadsDescriptor) {
    ResettingPeer peer;
    ASSERT_NE(peer.port, 0);
    write("config/known_hosts", "");
    const size_t before = openDescriptors();

    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::atomic<int> rounds{0};
    std::thread pipes([&] {
        while (!stop) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) continue;
            char c = 'x';
            bool ok = ::write(p[1], &c, 1) == 1;
            std::this_thread::yield();
            ok = ok && ::read(p[0], &c, 1) == 1 && c == 'x';
            ok = ok && ::fcntl(p[0], F_GETFD) >= 0 && ::fcntl(p[1], F_GETFD) >= 0;
            if (!ok) ++broken;
            ::close(p[0]);
            ::close(p[1]);
            ++rounds;
        }
    });
    SftpProcess sftp;
    ASSERT_TRUE(sftp.setAttr("127.0.0.1", peer.port, "user", "password"));
    for (int i = 0; i < 2000 && broken == 0; ++i)
        EXPECT_EQ(sftp.getRemoteFileSize("/x"), Json::array({-1, "Failed to get file size."}));
    stop = true;
    pipes.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(broken.load(), 0) << "another thread's pipe was closed under it";
    EXPECT_EQ(openDescriptors(), before) << "a connection's descriptor was left open";
}
