#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/PyLiteral.h"

namespace RfConnection {

namespace {

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a {};
    socklen_t len = sizeof a;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        port = ntohs(in6->sin6_port);
    }
    ip = buf;
}

using SteadyClock = std::chrono::steady_clock;

bool waitForMs(int fd, short events, long long ms) {
    if (ms <= 0) return false;
    pollfd p {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool waitFor(int fd, short events, int seconds) { return waitForMs(fd, events, seconds * 1000LL); }

long long msUntil(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
}

// ---- who is connected, and how many of each

PeerClass defaultClassify(int fd) {
    PeerClass pc;
    std::string ip;
    int port = 0;
    addressOf(fd, true, ip, port);
    pc.client = ip;
    Json bmc = RedfishGlobals::getBMCIPAddr();
    if (!ip.empty() && bmc.is_string() && bmc.get_ref<const std::string&>() == ip) {
        pc.privileged = true;
        return pc;
    }
    if (auto uid = olvusocket::peerUidOfConnection(fd)) {
        std::optional<uid_t> service = *uid == 0 ? std::nullopt : olvusocket::serviceUserUid();
        pc.privileged = *uid == 0 || (service && *service == *uid);
        pc.client = "uid " + std::to_string(*uid);
    }
    return pc;
}

struct Admission {
    std::mutex mutex;
    std::function<PeerClass(int)> classify;
    std::map<std::string, int> perClient;
    int beforeHead = 0;
};

Admission& admission() {
    static Admission* a = new Admission();
    return *a;
}

// One connection's hold on the bounds, released when it ends.
class ClientSlot {
public:
    // False when the connection must be closed at once.
    bool admit(int fd) {
        std::function<PeerClass(int)> classify;
        {
            std::lock_guard<std::mutex> lock(admission().mutex);
            classify = admission().classify;
        }
        PeerClass pc = classify ? classify(fd) : defaultClassify(fd);
        privileged_ = pc.privileged;
        if (pc.privileged) return true;
        Admission& a = admission();
        std::lock_guard<std::mutex> lock(a.mutex);
        int& mine = a.perClient[pc.client];
        if (mine >= MAX_CONNECTIONS_PER_CLIENT || a.beforeHead >= MAX_CONNECTIONS_BEFORE_HEAD) {
            if (mine == 0) a.perClient.erase(pc.client);
            refused(pc.client);
            return false;
        }
        ++mine;
        client_ = pc.client;
        counted_ = true;
        enterBeforeHead();
        return true;
    }
    // The connection's request head is complete (or it waits again).
    void headComplete() {
        if (!counted_ || !beforeHead_) return;
        std::lock_guard<std::mutex> lock(admission().mutex);
        --admission().beforeHead;
        beforeHead_ = false;
    }
    void waitingAgain() {
        if (!counted_ || beforeHead_) return;
        std::lock_guard<std::mutex> lock(admission().mutex);
        ++admission().beforeHead;
        beforeHead_ = true;
    }
    bool privileged() const { return privileged_; }
    ~ClientSlot() {
        if (!counted_) return;
        Admission& a = admission();
        std::lock_guard<std::mutex> lock(a.mutex);
        if (beforeHead_) --a.beforeHead;
        auto it = a.perClient.find(client_);
        if (it != a.perClient.end() && --it->second <= 0) a.perClient.erase(it);
    }

private:
    void enterBeforeHead() {
        ++admission().beforeHead;
        beforeHead_ = true;
    }
    static void refused(const std::string& client) {
        // One line now and then, not one per refused connection of a flood.
        static std::atomic<long long> last{0};
        long long now = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch()).count();
        long long before = last.load();
        if (now - before >= 60 && last.compare_exchange_strong(before, now))
            RedfishLog::error("Too many connections of client " + RedfishLog::escapeForLog(client) +
                              ": connection closed.");
    }
    std::string client_;
    bool privileged_ = false;
    bool counted_ = false;
    bool beforeHead_ = false;
};

// One connection: TLS or plain, with the limits of the request in hand.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // A new request begins: its head is metered and due within HEAD_SECONDS.
    void beginRequest() {
        inHead_ = true;
        meter_.reset();
        bodyLeft_ = 0;
        headDue_ = SteadyClock::now() + std::chrono::seconds(HEAD_SECONDS);
    }
    void acceptHead(size_t bodyBytes) {
        inHead_ = false;
        bodyLeft_ = bodyBytes;
        bodyStart_ = SteadyClock::now();
        bodyRead_ = 0;
        if (slot) slot->headComplete();
    }
    ClientSlot* slot = nullptr;
    bool headLimitHit() const { return meter_.exceeded(); }
    bool inHead() const { return inHead_; }
    bool closeAfter = false;
    // The answer left a body unread: see drainBeforeClose.
    bool drainUnread = false;
    bool pendingInput() const { return ssl_ ? SSL_pending(ssl_) > 0 || bufOff_ < bufLen_ : bufOff_ < bufLen_; }

    bool is_readable() const override { return pendingInput() || waitForMs(fd_, POLLIN, readWaitMs()); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, WRITE_SECONDS); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (!inHead_) {
            if (bodyLeft_ == 0) {
                closeAfter = true;
                return -1;
            }
            size = std::min(size, bodyLeft_);
        }
        if (bufOff_ == bufLen_ && !fill()) return eof_ ? 0 : -1;
        size_t n = std::min(size, bufLen_ - bufOff_);
        if (inHead_) {
            // Stop at the limit: the web server sees the head end early and
            // refuses the request.
            if (!meter_.feed(buf_ + bufOff_, n)) {
                closeAfter = true;
                return -1;
            }
        } else {
            bodyLeft_ -= n;
            bodyRead_ += n;
        }
        std::memcpy(ptr, buf_ + bufOff_, n);
        bufOff_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        if (ssl_) {
            int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            return n > 0 ? n : -1;
        }
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    // The ends of a connection do not change: looked up once, not per request.
    void get_remote_ip_and_port(std::string& ip, int& port) const override { cached(remote_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { cached(local_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // How long the next read may wait: the read time-out, cut by the head's
    // deadline, or by the time the body's bytes so far have earned at the
    // minimum rate.
    long long readWaitMs() const {
        long long ms = READ_SECONDS * 1000LL;
        if (inHead_) return std::min(ms, msUntil(headDue_));
        auto earned = bodyStart_ + std::chrono::seconds(BODY_GRACE_SECONDS) +
                      std::chrono::milliseconds(bodyRead_ * 1000 / BODY_MIN_BYTES_PER_SECOND);
        return std::min(ms, msUntil(earned));
    }

    bool fill() {
        bufOff_ = bufLen_ = 0;
        if (!(ssl_ && SSL_pending(ssl_) > 0) && !waitForMs(fd_, POLLIN, readWaitMs())) {
            closeAfter = true;
            return false;
        }
        ssize_t n;
        if (ssl_) {
            int r = SSL_read(ssl_, buf_, sizeof buf_);
            if (r <= 0) {
                int err = SSL_get_error(ssl_, r);
                eof_ = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0);
                ERR_clear_error();
                return false;
            }
            n = r;
        } else {
            n = recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) {
                eof_ = n == 0;
                return false;
            }
        }
        bufLen_ = static_cast<size_t>(n);
        return true;
    }

    struct Address {
        std::string ip;  // empty until found
        int port = 0;
    };
    void cached(Address& a, bool peer, std::string& ip, int& port) const {
        if (a.ip.empty()) addressOf(fd_, peer, a.ip, a.port);
        if (a.ip.empty()) return;
        ip = a.ip;
        port = a.port;
    }
    mutable Address remote_, local_;
    int fd_;
    SSL* ssl_;
    char buf_[4096];
    size_t bufOff_ = 0;
    size_t bufLen_ = 0;
    bool eof_ = false;
    bool inHead_ = true;
    size_t bodyLeft_ = 0;
    SteadyClock::time_point headDue_ = SteadyClock::now() + std::chrono::seconds(HEAD_SECONDS);
    SteadyClock::time_point bodyStart_ = SteadyClock::now();
    size_t bodyRead_ = 0;
    RfRequestCheck::HeadMeter meter_;
};

thread_local GuardedStream* t_current = nullptr;

struct CurrentStream {
    explicit CurrentStream(GuardedStream* s) { t_current = s; }
    ~CurrentStream() { t_current = nullptr; }
};

template <class Base>
class GuardedServer : public Base {
public:
    using Base::Base;
    size_t keepAliveMax = 1;

protected:
    bool process_and_close_socket(socket_t sock) override {
        ClientSlot slot;
        if (!slot.admit(sock)) {
            ::close(sock);
            return false;
        }
        SSL* ssl = nullptr;
        bool ok = true;
        if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
            ssl = SSL_new(this->ssl_context());
            ok = ssl && SSL_set_fd(ssl, sock) == 1;
            if (ok) {
                timeval tv {READ_SECONDS, 0};
                setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                ok = handshake(sock, ssl);
            }
        }
        bool peerClosed = false;
        bool drain = false;
        if (ok) serve(sock, ssl, peerClosed, slot, drain);
        if (ssl) {
            if (ok && !peerClosed) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        if (drain && !peerClosed) discardUnread(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

private:
    // The whole handshake within HANDSHAKE_SECONDS, however its bytes
    // trickle in.
    static bool handshake(int sock, SSL* ssl) {
        const auto due = SteadyClock::now() + std::chrono::seconds(HANDSHAKE_SECONDS);
        int flags = fcntl(sock, F_GETFL, 0);
        if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        bool ok = false;
        for (;;) {
            int r = SSL_accept(ssl);
            if (r == 1) {
                ok = true;
                break;
            }
            int err = SSL_get_error(ssl, r);
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!events || !waitForMs(sock, events, msUntil(due))) break;
        }
        return fcntl(sock, F_SETFL, flags) == 0 && ok;
    }

    // After an answer that left the request's body unread: the sending side
    // is closed and what the client still sends is read and dropped for a
    // short while, so that the answer reaches it rather than a reset that a
    // close with unread bytes would send.
    static void discardUnread(int sock) {
        ::shutdown(sock, SHUT_WR);
        const auto due = SteadyClock::now() + std::chrono::seconds(DRAIN_SECONDS);
        char buf[16384];
        size_t dropped = 0;
        while (dropped < DRAIN_MAX_BYTES && waitForMs(sock, POLLIN, msUntil(due))) {
            ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
            if (n > 0) dropped += static_cast<size_t>(n);
        }
    }

    void serve(int sock, SSL* ssl, bool& peerClosed, ClientSlot& slot, bool& drain) {
        GuardedStream strm(sock, ssl);
        strm.slot = &slot;
        CurrentStream current(&strm);
        for (size_t count = keepAliveMax; count > 0; --count) {
            slot.waitingAgain();
            if (!strm.pendingInput() && !waitNextRequest(sock)) return;
            strm.beginRequest();
            bool closed = false;
            bool ok = this->process_request(strm, count == 1, closed,
                                            [ssl](httplib::Request& req) { req.ssl = ssl; });
            if (!ok) peerClosed = true;
            drain = strm.drainUnread;
            if (!ok || closed || strm.closeAfter) return;
        }
    }

    // Waits for the next request while the server runs.
    bool waitNextRequest(int sock) {
        for (int waited = 0; waited < KEEP_ALIVE_SECONDS * 10; ++waited) {
            if (this->svr_sock_ == INVALID_SOCKET) return false;
            pollfd p {sock, POLLIN, 0};
            int r = poll(&p, 1, 100);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<httplib::Server> makeServer(std::function<bool(SSL_CTX&)> setupTls, size_t keepAliveMax) {
    if (setupTls) {
        auto s = std::make_unique<GuardedServer<httplib::SSLServer>>(std::move(setupTls));
        s->keepAliveMax = keepAliveMax;
        return s;
    }
    auto s = std::make_unique<GuardedServer<httplib::Server>>();
    s->keepAliveMax = keepAliveMax;
    return s;
}

void setPeerClassifier(std::function<PeerClass(int fd)> classify) {
    std::lock_guard<std::mutex> lock(admission().mutex);
    admission().classify = std::move(classify);
}

int connectionsBeforeHead() {
    std::lock_guard<std::mutex> lock(admission().mutex);
    return admission().beforeHead;
}

void headAccepted(size_t bodyBytes) {
    if (t_current) t_current->acceptHead(bodyBytes);
}

void closeAfterAnswer() {
    if (t_current) t_current->closeAfter = true;
}

void drainBeforeClose() {
    if (!t_current) return;
    t_current->closeAfter = true;
    t_current->drainUnread = true;
}

bool headLimitHit() { return t_current && t_current->headLimitHit(); }

bool headRefused() { return t_current && t_current->inHead(); }

bool peerPrivileged() { return t_current && t_current->slot && t_current->slot->privileged(); }

}  // namespace RfConnection
