#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"

#include <arpa/inet.h>
#include <net/if.h>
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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/thread/ThreadStart.h"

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

// True at most once a minute for one `last` (the time it was last true):
// one log line now and then rather than one per event of a flood.
bool dueOncePerMinute(std::atomic<long long>& last) {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch()).count();
    long long before = last.load();
    return now - before >= 60 && last.compare_exchange_strong(before, now);
}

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

bool sameAddress(const sockaddr_storage& peer, std::string text) {
    // An IPv6 address may carry its zone ("fe80::1%veth").
    text = text.substr(0, text.find('%'));
    in6_addr want6 {};
    in_addr want4 {};
    const bool is6 = inet_pton(AF_INET6, text.c_str(), &want6) == 1;
    const bool is4 = !is6 && inet_pton(AF_INET, text.c_str(), &want4) == 1;
    if (peer.ss_family == AF_INET) {
        return is4 && reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr == want4.s_addr;
    }
    if (peer.ss_family != AF_INET6) return false;
    const in6_addr& got = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (is6) return std::memcmp(&got, &want6, sizeof got) == 0;
    // An IPv4 peer of a socket that listens on IPv6.
    return is4 && IN6_IS_ADDR_V4MAPPED(&got) && std::memcmp(got.s6_addr + 12, &want4, 4) == 0;
}

// A link-local IPv6 peer that reached us through the BMC link's interface.
// Only the BMC is at the other end of that link: a peer there that the
// kernel says is no socket of this host, on any device, is the BMC.
bool onBmcLink(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (!IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) || in6.sin6_scope_id == 0) return false;
    const std::string nic = RedfishGlobals::getHttpNicName();
    return !nic.empty() && if_nametoindex(nic.c_str()) == in6.sin6_scope_id;
}

// The service user's uid, looked up once it exists (it does not change while
// the process runs).
std::optional<uid_t> serviceUid() {
    static std::atomic<long long> known{-1};
    long long v = known.load();
    if (v >= 0) return static_cast<uid_t>(v);
    auto uid = olvusocket::serviceUserUid();
    if (uid) known = static_cast<long long>(*uid);
    return uid;
}

}  // namespace

PeerClass classifyPeer(int fd) {
    PeerClass pc;
    sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return pc;
    Json bmc = RedfishGlobals::getBMCIPAddr();
    if (bmc.is_string() && sameAddress(peer, bmc.get_ref<const std::string&>())) {
        int port = 0;
        addressOf(fd, true, pc.client, port);
        if (pc.client.starts_with("::ffff:") && pc.client.find('.') != std::string::npos)
            pc.client = pc.client.substr(7);
        pc.privileged = true;
        return pc;
    }
    // On the listening thread: sock_diag alone, never the tables of /proc
    // that a local user can make as large as it likes. A socket bound to a
    // device is found too; for a peer on the BMC link every device is asked
    // before it is taken for the BMC.
    const bool bmcLink = onBmcLink(peer);
    const olvusocket::PeerOwner owner = olvusocket::peerOwnerOfConnection(
        fd, bmcLink ? olvusocket::Search::EveryDevice : olvusocket::Search::Incoming);
    if (owner.kind == olvusocket::PeerOwner::Kind::Owner) {
        std::optional<uid_t> service = owner.uid == 0 ? std::nullopt : serviceUid();
        pc.privileged = owner.uid == 0 || (service && *service == owner.uid);
        pc.client = "uid " + std::to_string(owner.uid);
        return pc;
    }
    pc.privileged = bmcLink && owner.kind == olvusocket::PeerOwner::Kind::NotOnThisHost;
    // Whoever cannot be told by owner shares one bound: a source address
    // (any of 127/8, or of ::ffff:127.0.0.0/104) is the client's to choose.
    if (!pc.privileged) pc.client = UNKNOWN_PEERS;
    return pc;
}

namespace {

struct Classifier {
    std::mutex mutex;
    std::function<PeerClass(int)> classify;
};

Classifier& classifier() {
    static Classifier* c = new Classifier();
    return *c;
}

// The connections a server has admitted, by kind and by client, and the
// requests being answered, by peer.
struct Admission {
    std::mutex mutex;
    std::map<std::string, int> perClient;
    int shared = 0;
    int privileged = 0;
    std::map<std::string, int> answering;
};

// One connection's hold on its server's bounds, from its acceptance to its
// close.
class ClientSlot {
public:
    explicit ClientSlot(std::shared_ptr<Admission> a) : admission_(std::move(a)) {}
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

    // False when the connection must be closed at once.
    bool admit(int fd) {
        std::function<PeerClass(int)> classify;
        {
            std::lock_guard<std::mutex> lock(classifier().mutex);
            classify = classifier().classify;
        }
        PeerClass pc = classify ? classify(fd) : classifyPeer(fd);
        privileged_ = pc.privileged;
        // The BMC met on its link by a link-local address has no other name.
        peer_ = pc.client.empty() ? std::string("the BMC") : pc.client;
        Admission& a = *admission_;
        std::lock_guard<std::mutex> lock(a.mutex);
        if (pc.privileged) {
            if (a.privileged >= MAX_PRIVILEGED_CONNECTIONS) {
                refused("of privileged peers");
                return false;
            }
            ++a.privileged;
            counted_ = true;
            return true;
        }
        auto it = a.perClient.find(pc.client);
        const int mine = it == a.perClient.end() ? 0 : it->second;
        if (mine >= MAX_CONNECTIONS_PER_CLIENT || a.shared >= MAX_SHARED_CONNECTIONS) {
            refused("of client " + RedfishLog::escapeForLog(pc.client));
            return false;
        }
        ++a.perClient[pc.client];
        ++a.shared;
        client_ = pc.client;
        counted_ = true;
        return true;
    }
    bool privileged() const { return privileged_; }
    // A request of this connection is being answered: false when its peer
    // has MAX_ANSWERS_PER_PEER under way already.
    bool beginAnswer() {
        Admission& a = *admission_;
        std::lock_guard<std::mutex> lock(a.mutex);
        int& mine = a.answering[peer_];
        if (mine >= MAX_ANSWERS_PER_PEER) {
            refusedAnswer(peer_);
            return false;
        }
        ++mine;
        return true;
    }
    void endAnswer() {
        Admission& a = *admission_;
        std::lock_guard<std::mutex> lock(a.mutex);
        auto it = a.answering.find(peer_);
        if (it != a.answering.end() && --it->second <= 0) a.answering.erase(it);
    }
    ~ClientSlot() {
        if (!counted_) return;
        Admission& a = *admission_;
        std::lock_guard<std::mutex> lock(a.mutex);
        if (privileged_) {
            --a.privileged;
            return;
        }
        --a.shared;
        auto it = a.perClient.find(client_);
        if (it != a.perClient.end() && --it->second <= 0) a.perClient.erase(it);
    }

private:
    static void refused(const std::string& whose) {
        // One line now and then, not one per refused connection of a flood.
        static std::atomic<long long> last{-1000};
        if (dueOncePerMinute(last)) RedfishLog::error("Too many connections " + whose + ": connection closed.");
    }
    static void refusedAnswer(const std::string& whose) {
        static std::atomic<long long> last{-1000};
        if (dueOncePerMinute(last))
            RedfishLog::error("Too many requests of " + RedfishLog::escapeForLog(whose) +
                              " under way: request answered 503.");
    }
    std::shared_ptr<Admission> admission_;
    std::string peer_;
    std::string client_;
    bool privileged_ = false;
    bool counted_ = false;
};

// An admitted connection waiting for, or served on, a connection thread; its
// socket is closed with it unless it was closed already (fd -1).
struct Admitted {
    int fd;
    ClientSlot slot;
    Admitted(int f, std::shared_ptr<Admission> a) : fd(f), slot(std::move(a)) {}
    Admitted(const Admitted&) = delete;
    Admitted& operator=(const Admitted&) = delete;
    ~Admitted() {
        if (fd >= 0) ::close(fd);
    }
};

// The connection threads. Privileged connections are taken first and may use
// any thread; the others never number more than MAX_SHARED_CONNECTIONS (the
// admission counts them), so RESERVED_THREADS threads are always left for
// privileged peers.
class ConnectionThreads {
public:
    using Serve = std::function<void(std::unique_ptr<Admitted>)>;
    explicit ConnectionThreads(Serve serve) : serve_(std::move(serve)) {}
    ~ConnectionThreads() { stop(); }

    // Starts the threads; false when none could be started.
    bool start(int count) {
        std::lock_guard<std::mutex> lock(startMutex_);
        {
            std::lock_guard<std::mutex> q(mutex_);
            stopping_ = false;
        }
        for (int i = static_cast<int>(threads_.size()); i < count; ++i) {
            auto t = threads::tryStart([this] { work(); });
            if (!t) break;
            threads_.push_back(std::move(*t));
        }
        if (static_cast<int>(threads_.size()) < count)
            RedfishLog::error("Only " + std::to_string(threads_.size()) + " of " + std::to_string(count) +
                              " connection threads could be started.");
        running_ = !threads_.empty();
        return running_;
    }
    // False when the connection cannot be served (no threads).
    bool submit(std::unique_ptr<Admitted> c) {
        if (!running_) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            auto& queue = c->slot.privileged() ? privileged_ : others_;
            queue.push_back(std::move(c));
        }
        cv_.notify_one();
        return true;
    }
    // Ends the threads once their connections end; connections still waiting
    // are closed.
    void stop() {
        std::lock_guard<std::mutex> lock(startMutex_);
        std::deque<std::unique_ptr<Admitted>> waiting;
        {
            std::lock_guard<std::mutex> q(mutex_);
            stopping_ = true;
            waiting.swap(privileged_);
            for (auto& c : others_) waiting.push_back(std::move(c));
            others_.clear();
        }
        cv_.notify_all();
        waiting.clear();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        running_ = false;
    }

private:
    void work() {
        for (;;) {
            std::unique_ptr<Admitted> c;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !privileged_.empty() || !others_.empty(); });
                if (stopping_) return;
                auto& from = privileged_.empty() ? others_ : privileged_;
                c = std::move(from.front());
                from.pop_front();
            }
            try {
                serve_(std::move(c));
            } catch (const std::exception& e) {
                RedfishLog::error("Connection failed: " + RedfishLog::escapeForLog(e.what()));
            } catch (...) {
                RedfishLog::error("Connection failed.");
            }
        }
    }

    Serve serve_;
    std::mutex startMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Admitted>> privileged_;
    std::deque<std::unique_ptr<Admitted>> others_;
    bool stopping_ = false;
    std::atomic<bool> running_{false};
    std::vector<std::thread> threads_;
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

// What an accept that failed means for the listening loop.
enum class AcceptFailure {
    Passing,    // goes on at once
    Exhausted,  // goes on after a back-off
    Fatal,      // ends the loop
};

AcceptFailure classifyAcceptFailure(int err) {
    switch (err) {
        // A signal; a connection that went away before it was taken; a
        // refusal by the protocol or a firewall rule; and the network errors
        // of the new connection that Linux hands to accept.
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNRESET:
            return AcceptFailure::Passing;
        // Descriptors, socket buffers or memory run out: the connection
        // waits in the backlog until some are free again.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::Exhausted;
        default:
            return AcceptFailure::Fatal;
    }
}

// Whether the client closed or reset a connection before the listening loop
// took it: then it can carry no request, and it is closed at once, before
// any owner is looked up. Over TLS a client whose sending side is shut can
// never finish the handshake (its last flight comes after the server's),
// whatever it sent before; over plain HTTP it may still have sent a whole
// request, so only one that sent nothing is given up. One look that does
// not wait: a flood of connect and close costs the listening thread the
// accept, this look and the close, however long the kernel's queue of
// connections in front of the next client.
bool goneBeforeTaken(int fd, bool tls) {
    pollfd p {fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    if (tls) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The back-off after an accept that failed for want of resources.
constexpr int ACCEPT_BACKOFF_FIRST_MS = 10;
constexpr int ACCEPT_BACKOFF_MAX_MS = 1000;

struct AcceptSeam {
    std::mutex mutex;
    std::function<int(int)> accept;
};

AcceptSeam& acceptSeam() {
    static AcceptSeam s;
    return s;
}

// Takes one pending connection of the listening socket (close-on-exec, and
// blocking whatever the listening socket is).
int acceptOne(int listenFd) {
    std::function<int(int)> planted;
    {
        std::lock_guard<std::mutex> g(acceptSeam().mutex);
        planted = acceptSeam().accept;
    }
    if (planted) return planted(listenFd);
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

class Listener {
public:
    virtual ~Listener() = default;
    virtual void widenBacklog() = 0;
    virtual ListenEnd serveConnections() = 0;
    virtual void stopServing() = 0;
};

template <class Base>
class GuardedServer : public Base, public Listener {
public:
    template <class... Args>
    explicit GuardedServer(size_t keepAliveMax, Args&&... args)
        : Base(std::forward<Args>(args)...),
          keepAliveMax_(keepAliveMax),
          threads_([this](std::unique_ptr<Admitted> c) { serveConnection(std::move(c)); }) {}
    ~GuardedServer() override {
        stopServing();
        threads_.stop();
    }

    void widenBacklog() override {
        socket_t sock = this->svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }

    // The listening loop, on the calling thread. (The web server's own loop
    // ends at the first failed accept other than for want of descriptors, a
    // signal's interruption included, and closes the listening socket.)
    ListenEnd serveConnections() override {
        socket_t sock = INVALID_SOCKET;
        {
            std::lock_guard<std::mutex> g(listenMutex_);
            if (stopping_) return ListenEnd{true, 0, ""};
            sock = this->svr_sock_;
            if (sock == INVALID_SOCKET) return ListenEnd{false, EBADF, "the server is not bound"};
            serving_ = true;
        }
        // A connection that goes away between the poll and the accept leaves
        // nothing to take: the accept must not block.
        const int flags = fcntl(sock, F_GETFL, 0);
        if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
        threads_.start(CONNECTION_THREADS);
        ListenEnd end;
        int backoffMs = ACCEPT_BACKOFF_FIRST_MS;
        while (!stopping_) {
            // The stop shuts the listening socket down, which ends the wait.
            pollfd p {sock, POLLIN, 0};
            const int ready = ::poll(&p, 1, 1000);
            if (stopping_) break;
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            const int fd = ready < 0 ? -1 : acceptOne(sock);
            if (fd < 0) {
                const int err = errno;
                const AcceptFailure kind = classifyAcceptFailure(err);
                if (kind == AcceptFailure::Fatal) {
                    end = ListenEnd{false, err, std::strerror(err)};
                    break;
                }
                if (kind == AcceptFailure::Passing) {
                    if (dueOncePerMinute(lastPassingFailure_))
                        RedfishLog::info("Accepting a connection failed (" + std::string(std::strerror(err)) +
                                         "), the server goes on.");
                    continue;
                }
                if (dueOncePerMinute(lastExhaustedFailure_))
                    RedfishLog::error("Accepting a connection failed (" + std::string(std::strerror(err)) +
                                      "), the server tries again in " + std::to_string(backoffMs) + " ms.");
                // Only the stop ends this wait: the connection that could
                // not be taken still waits in the backlog.
                pollfd hup {sock, 0, 0};
                ::poll(&hup, 1, backoffMs);
                backoffMs = std::min(backoffMs * 2, ACCEPT_BACKOFF_MAX_MS);
                continue;
            }
            backoffMs = ACCEPT_BACKOFF_FIRST_MS;
            if (goneBeforeTaken(fd, std::is_same_v<Base, httplib::SSLServer>)) {
                ::close(fd);
                continue;
            }
            timeval rtv {static_cast<time_t>(this->read_timeout_sec_),
                         static_cast<suseconds_t>(this->read_timeout_usec_)};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
            timeval wtv {static_cast<time_t>(this->write_timeout_sec_),
                         static_cast<suseconds_t>(this->write_timeout_usec_)};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
            this->process_and_close_socket(fd);
        }
        {
            std::lock_guard<std::mutex> g(listenMutex_);
            // A failure of the accept that the stop itself caused is the stop.
            if (stopping_) end = ListenEnd{true, 0, ""};
            // Kept-alive connections end at their next wait for a request.
            this->svr_sock_ = INVALID_SOCKET;
            serving_ = false;
        }
        ::close(sock);
        threads_.stop();
        return end;
    }

    void stopServing() override {
        std::lock_guard<std::mutex> g(listenMutex_);
        stopping_ = true;
        socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) return;
        // The loop closes its socket when it ends.
        if (serving_)
            ::shutdown(sock, SHUT_RDWR);
        else
            ::close(sock);
    }

protected:
    // On the listening thread: admitted connections go to the connection
    // threads, the others are closed at once.
    bool process_and_close_socket(socket_t sock) override {
        auto c = std::make_unique<Admitted>(sock, admission_);
        // Refused: closed with `c` here; not served: closed where it waits.
        if (!c->slot.admit(sock)) return false;
        return threads_.submit(std::move(c));
    }

private:
    void serveConnection(std::unique_ptr<Admitted> c) {
        const int sock = c->fd;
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
        if (ok) serve(sock, ssl, peerClosed, c->slot, drain);
        if (ssl) {
            if (ok && !peerClosed) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        if (drain && !peerClosed) discardUnread(sock);
        ::shutdown(sock, SHUT_RDWR);
    }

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
        for (size_t count = keepAliveMax_; count > 0; --count) {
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

    size_t keepAliveMax_;
    std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
    ConnectionThreads threads_;
    std::mutex listenMutex_;  // stopping_ and serving_ change under it
    std::atomic<bool> stopping_{false};
    bool serving_ = false;
    std::atomic<long long> lastPassingFailure_{-1000};
    std::atomic<long long> lastExhaustedFailure_{-1000};
};

}  // namespace

std::unique_ptr<httplib::Server> makeServer(std::function<bool(SSL_CTX&)> setupTls, size_t keepAliveMax) {
    if (setupTls) return std::make_unique<GuardedServer<httplib::SSLServer>>(keepAliveMax, std::move(setupTls));
    return std::make_unique<GuardedServer<httplib::Server>>(keepAliveMax);
}

void widenBacklog(httplib::Server& server) {
    if (auto* l = dynamic_cast<Listener*>(&server)) l->widenBacklog();
}

ListenEnd serve(httplib::Server& server) {
    auto* l = dynamic_cast<Listener*>(&server);
    if (!l) return ListenEnd{false, EINVAL, "not a server of this module"};
    return l->serveConnections();
}

void stopServing(httplib::Server& server) {
    if (auto* l = dynamic_cast<Listener*>(&server)) l->stopServing();
}

void setAcceptForTest(std::function<int(int listenFd)> accept) {
    std::lock_guard<std::mutex> g(acceptSeam().mutex);
    acceptSeam().accept = std::move(accept);
}

void setPeerClassifier(std::function<PeerClass(int fd)> classify) {
    std::lock_guard<std::mutex> lock(classifier().mutex);
    classifier().classify = std::move(classify);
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

int currentSocket() { return t_current ? t_current->socket() : -1; }

AnswerTurn::AnswerTurn() {
    ClientSlot* slot = t_current ? t_current->slot : nullptr;
    if (!slot) return;
    granted_ = slot->beginAnswer();
    if (granted_) end_ = [slot] { slot->endAnswer(); };
}

AnswerTurn::~AnswerTurn() {
    if (end_) end_();
}

}  // namespace RfConnection
