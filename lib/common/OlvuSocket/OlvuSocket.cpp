#include "lib/common/OlvuSocket/OlvuSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ClientWatch.h"
#include "lib/common/thread/ThreadStart.h"

namespace {

NamedLogger& commonLog() { return Logger::getCommonLogger(); }
NamedLogger& httpLog() { return Logger::getHttpLogger(); }

// Texts logged at most once an hour, shared by client and server.
std::mutex g_errMsgMutex;
std::map<std::string, double> g_errMsgDict;

bool needWriteLog(const std::string& msg) {
    std::lock_guard<std::mutex> g(g_errMsgMutex);
    return CommonMethods::isNeedWriteLog(msg, g_errMsgDict);
}

std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    if (!e) return std::strerror(errno);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

void setLinger(int fd, const char* failText, NamedLogger& log) {
    struct linger lg {1, 120};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) LOG_DEBUG(log, failText);
}

void setTimeouts(int fd, double seconds) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string socketCertDir() { return CommonMethods::certDir("socket"); }

bool makeTls12(SSL_CTX* ctx) {
    return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing and reply forms
// ---------------------------------------------------------------------------

namespace olvusocket {

std::string replyText(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_object()) return text::jsonDumps(value);
    if (value.is_string()) return value.get<std::string>();
    return text::pyRepr(value);
}

std::string frame(const std::string& message) {
    if (message.size() % Server::dataLength == 0) return message + Server::overStr;
    return message;
}

namespace {

std::atomic<bool> g_sockDiagEnabled{true};
// Set once sock_diag has found a socket: from then on a socket it does not
// find (asked with the right device) is gone, and the tables of /proc would
// not find it either.
std::atomic<bool> g_sockDiagWorks{false};

// One end of a TCP connection: the address as four words in network byte
// order (an IPv4 address in the first, the rest zero), the port in host
// order.
struct Endpoint {
    uint32_t addr[4] = {0, 0, 0, 0};
    uint16_t port = 0;
    bool operator==(const Endpoint& o) const {
        return port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
    }
};

bool isV4Mapped(const uint32_t* a) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff); }

// An address as the kernel reports it for a socket of `family`, with an IPv4
// address mapped into IPv6 (a v4-mapped socket of family AF_INET6) taken as
// the IPv4 address it is: the connection's two ends then compare alike
// whichever family each socket has.
int normalise(int family, const uint32_t* raw, uint16_t port, Endpoint& e) {
    e = Endpoint {};
    e.port = port;
    if (family == AF_INET6 && isV4Mapped(raw)) {
        e.addr[0] = raw[3];
        return AF_INET;
    }
    if (family == AF_INET) {
        e.addr[0] = raw[0];
        return AF_INET;
    }
    std::memcpy(e.addr, raw, sizeof e.addr);
    return AF_INET6;
}

// Closed: the socket is there, but its owner closed it.
enum class Lookup { Found, Closed, NotFound, Unavailable };

// The index of the loopback device, the same in every network namespace.
constexpr int LOOPBACK_INDEX = 1;

// A netlink socket for sock_diag queries, one after the other; each answer
// is taken by the sequence number of its query, so that the late answer of
// an earlier one is never read as another's.
class DiagLink {
public:
    DiagLink() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagLink() {
        if (fd_ >= 0) close(fd_);
    }
    DiagLink(const DiagLink&) = delete;
    DiagLink& operator=(const DiagLink&) = delete;

    // Asks for the socket whose local end is `self` and whose remote end is
    // `other` (both normalised), querying the kernel as `queryFamily`. A
    // socket bound to a device (SO_BINDTODEVICE, or the zone of an IPv6
    // link-local address it connected to) is found only when asked with
    // that device's index; one bound to none is found with any index. The
    // kernel looks up one connection in its hash table and answers at once
    // (the answer is queued before the request's send returns), so this
    // takes a bounded time whatever the number of sockets on the host. Found
    // only for a socket that still has an owner: a socket its owner closed
    // (its inode gone; on older kernels reported as owned by root) tells
    // nothing.
    Lookup ask(int queryFamily, int family, const Endpoint& self, const Endpoint& other, int device, uid_t& uid) {
        if (fd_ < 0) return Lookup::Unavailable;
        struct {
            nlmsghdr hdr;
            inet_diag_req_v2 req;
        } msg {};
        const uint32_t seq = ++seq_;
        msg.hdr.nlmsg_len = sizeof msg;
        msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.hdr.nlmsg_flags = NLM_F_REQUEST;
        msg.hdr.nlmsg_seq = seq;
        msg.req.sdiag_family = static_cast<uint8_t>(queryFamily);
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = 0xffffffffu;
        msg.req.id.idiag_sport = htons(self.port);
        msg.req.id.idiag_dport = htons(other.port);
        if (queryFamily == AF_INET6 && family == AF_INET) {
            // The IPv4 connection as an IPv6 socket sees it.
            const uint32_t mapped = htonl(0xffff);
            msg.req.id.idiag_src[2] = msg.req.id.idiag_dst[2] = mapped;
            msg.req.id.idiag_src[3] = self.addr[0];
            msg.req.id.idiag_dst[3] = other.addr[0];
        } else {
            std::memcpy(msg.req.id.idiag_src, self.addr, sizeof self.addr);
            std::memcpy(msg.req.id.idiag_dst, other.addr, sizeof other.addr);
        }
        msg.req.id.idiag_if = static_cast<uint32_t>(device);
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl addr {};
        addr.nl_family = AF_NETLINK;
        if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != sizeof msg)
            return Lookup::Unavailable;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        alignas(nlmsghdr) char buf[8192];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return Lookup::Unavailable;
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return Lookup::Unavailable;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != seq) continue;  // an earlier query's
                if (h->nlmsg_type == NLMSG_ERROR) {
                    // ENOENT: no such socket; anything else: the kernel cannot tell.
                    const bool noSuch = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                                        reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
                    return noSuch ? Lookup::NotFound : Lookup::Unavailable;
                }
                if (h->nlmsg_type == NLMSG_DONE) return Lookup::Unavailable;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                auto* d = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
                Endpoint src, dst;
                const int f1 = normalise(d->idiag_family, d->id.idiag_src, ntohs(d->id.idiag_sport), src);
                const int f2 = normalise(d->idiag_family, d->id.idiag_dst, ntohs(d->id.idiag_dport), dst);
                if (f1 != family || f2 != family || !(src == self) || !(dst == other)) return Lookup::NotFound;
                uid = d->idiag_uid;
                return d->idiag_inode != 0 ? Lookup::Found : Lookup::Closed;
            }
        }
    }

private:
    int fd_;
    uint32_t seq_ = 0;
};

// The owner of the socket (self -> other) bound to no device or to
// `device`, through sock_diag. An IPv4 connection may belong to a socket of
// either family (an IPv6 socket that connected to a v4-mapped address): the
// kernel finds both through the IPv4 query, and the IPv6 query with the
// mapped addresses is asked too when the first finds nothing.
Lookup sockDiagOwner(DiagLink& link, int family, const Endpoint& self, const Endpoint& other, int device,
                     uid_t& uid) {
    Lookup r = link.ask(family, family, self, other, device, uid);
    if (r == Lookup::NotFound && family == AF_INET) {
        Lookup again = link.ask(AF_INET6, family, self, other, device, uid);
        if (again != Lookup::Unavailable) r = again;
    }
    return r;
}

// The peer's socket asked for with the interface its connection came in
// through, `incoming` (a socket of this host that is bound to a device sends
// through that device, which the kernel notes as the connection's incoming
// interface). NotFound only where sock_diag is known to find TCP sockets:
// Unavailable otherwise.
Lookup peerOnIncoming(DiagLink& link, int family, const Endpoint& peer, const Endpoint& local, int incoming,
                      uid_t& uid) {
    Lookup r = sockDiagOwner(link, family, peer, local, incoming, uid);
    if (r == Lookup::Unavailable) return r;
    if (r == Lookup::NotFound && !g_sockDiagWorks) {
        // The peer is gone, unless this kernel's sock_diag does not know
        // TCP at all: our own end of the connection tells which.
        uid_t own = 0;
        if (sockDiagOwner(link, family, local, peer, incoming, own) != Lookup::Found) return Lookup::Unavailable;
    }
    g_sockDiagWorks = true;
    return r;
}

// The peer's socket asked for with each other interface of this network
// namespace, for a peer not found with its incoming one: a socket bound to
// one device may reach an address of this host through another (both ends
// of a link on this host). The interfaces are the administrator's, never a
// client's to add.
Lookup peerOnOtherDevices(DiagLink& link, int family, const Endpoint& peer, const Endpoint& local, int incoming,
                          uid_t& uid) {
    struct if_nameindex* all = if_nameindex();
    if (!all) return Lookup::Unavailable;
    Lookup r = Lookup::NotFound;
    for (auto* i = all; i->if_index != 0 && r == Lookup::NotFound; ++i) {
        if (static_cast<int>(i->if_index) != incoming)
            r = sockDiagOwner(link, family, peer, local, static_cast<int>(i->if_index), uid);
    }
    if_freenameindex(all);
    return r;
}

// The interface a connection came in through, as the kernel noted it when
// it accepted the connection (for a peer of this host: the device its
// socket is bound to, else the device of the address it connected to); 0
// when it cannot tell. `socketFamily` is the family of the socket `fd`.
int incomingInterface(int fd, int socketFamily) {
    const bool v6 = socketFamily == AF_INET6;
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int flag = v6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
    int on = 1, off = 0;
    if (setsockopt(fd, level, flag, &on, sizeof on) != 0) return 0;
    alignas(cmsghdr) char buf[512];
    socklen_t len = sizeof buf;
    const bool got = getsockopt(fd, level, v6 ? IPV6_2292PKTOPTIONS : IP_PKTOPTIONS, buf, &len) == 0;
    setsockopt(fd, level, flag, &off, sizeof off);
    if (!got) return 0;
    msghdr m {};
    m.msg_control = buf;
    m.msg_controllen = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return static_cast<int>(info.ipi6_ifindex);
        }
        if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_ifindex;
        }
    }
    return 0;
}

// Whether our end of the connection is still open: a peer that was a
// socket of this host and is none any more has reset it.
bool connectionOpen(int fd) {
    tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

template <typename T>
bool parseHex(std::string_view text, T& out) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

// "0100007F:1F90": the address as the kernel keeps it (network byte order,
// printed as native words: one for IPv4, four for IPv6) and the port in
// host order; normalised as sock_diag's answers are.
bool parseEndpoint(std::string_view text, int tableFamily, Endpoint& e, int& family) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon != (tableFamily == AF_INET6 ? 32u : 8u)) return false;
    uint32_t raw[4] = {0, 0, 0, 0};
    uint16_t port = 0;
    for (size_t w = 0; w * 8 < colon; ++w)
        if (!parseHex(text.substr(w * 8, 8), raw[w])) return false;
    if (!parseHex(text.substr(colon + 1), port)) return false;
    family = normalise(tableFamily, raw, port, e);
    return true;
}

// The owner through the tables of TCP sockets in /proc/net/tcp and
// /proc/net/tcp6 (an IPv4 connection may be an IPv6 socket's): none when
// no table has the socket with an owner.
std::optional<uid_t> procNetTcpPeerUid(int family, const Endpoint& peer, const Endpoint& local) {
    for (int tableFamily : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && tableFamily == AF_INET) continue;
        std::optional<std::string> table;
        try {
            table = CommonFile::load(HostPath::get(tableFamily == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
        } catch (const std::exception&) {
            continue;
        }
        if (!table) continue;
        bool header = true;
        for (const std::string& line : text::splitLines(*table)) {
            if (header) {
                header = false;
                continue;
            }
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
            std::vector<std::string> f = text::split(line);
            if (f.size() < 10) continue;
            Endpoint l, r;
            int lf = 0, rf = 0;
            if (!parseEndpoint(f[1], tableFamily, l, lf) || !parseEndpoint(f[2], tableFamily, r, rf)) continue;
            if (lf != family || rf != family || !(l == peer) || !(r == local)) continue;
            auto uid = text::parseDigits(f[7]);
            // Inode 0: its owner closed it, and the uid shown tells nothing.
            if (!uid || *uid < 0 || *uid > std::numeric_limits<uid_t>::max() || f[9] == "0") return std::nullopt;
            return static_cast<uid_t>(*uid);
        }
    }
    return std::nullopt;
}

}  // namespace

void setSockDiagEnabled(bool enabled) { g_sockDiagEnabled = enabled; }

namespace {

std::optional<uid_t> peerUid(int family, const Endpoint& peer, const Endpoint& local, int incoming, Tables tables) {
    if (g_sockDiagEnabled) {
        DiagLink link;
        uid_t uid = 0;
        Lookup r = peerOnIncoming(link, family, peer, local, incoming, uid);
        if (r == Lookup::Found) return uid;
        if (r != Lookup::Unavailable) return std::nullopt;
    }
    if (tables == Tables::Never) return std::nullopt;
    return procNetTcpPeerUid(family, peer, local);
}

// The end of a connection, normalised as sock_diag's answers are.
std::optional<std::pair<int, Endpoint>> endpointOf(const sockaddr_storage& a) {
    Endpoint e;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        uint32_t raw[4] = {in.sin_addr.s_addr, 0, 0, 0};
        return std::make_pair(normalise(AF_INET, raw, ntohs(in.sin_port), e), e);
    }
    if (a.ss_family != AF_INET6) return std::nullopt;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t raw[4];
    std::memcpy(raw, in6.sin6_addr.s6_addr, sizeof raw);
    int family = normalise(AF_INET6, raw, ntohs(in6.sin6_port), e);
    return std::make_pair(family, e);
}

// Both ends of a connected socket, normalised, their family, and the
// interface the connection came in through.
struct ConnectionEnds {
    int family = 0;
    Endpoint peer, local;
    int incoming = 0;
};
std::optional<ConnectionEnds> connectionEnds(int fd) {
    sockaddr_storage local {}, peer {};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return std::nullopt;
    auto p = endpointOf(peer);
    auto l = endpointOf(local);
    if (!p || !l || p->first != l->first) return std::nullopt;
    return ConnectionEnds {p->first, p->second, l->second, incomingInterface(fd, local.ss_family)};
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(uint32_t peerAddr, uint16_t peerPort, uint32_t localAddr, uint16_t localPort) {
    Endpoint peer, local;
    peer.addr[0] = peerAddr;
    peer.port = peerPort;
    local.addr[0] = localAddr;
    local.port = localPort;
    // A connection to a loopback address comes in through the loopback
    // device, whatever device the peer's socket is bound to.
    return peerUid(AF_INET, peer, local, LOOPBACK_INDEX, Tables::WhenNoSockDiag);
}

std::optional<uid_t> peerUidOfConnection(int fd, Tables tables) {
    auto ends = connectionEnds(fd);
    if (!ends) return std::nullopt;
    return peerUid(ends->family, ends->peer, ends->local, ends->incoming, tables);
}

PeerOwner peerOwnerOfConnection(int fd, Search search) {
    PeerOwner out;
    if (!g_sockDiagEnabled) return out;
    auto ends = connectionEnds(fd);
    if (!ends) return out;
    DiagLink link;
    uid_t uid = 0;
    Lookup r = peerOnIncoming(link, ends->family, ends->peer, ends->local, ends->incoming, uid);
    const bool everywhere = search == Search::EveryDevice;
    if (r == Lookup::NotFound && everywhere && connectionOpen(fd))
        r = peerOnOtherDevices(link, ends->family, ends->peer, ends->local, ends->incoming, uid);
    if (r == Lookup::Found) {
        out.kind = PeerOwner::Kind::Owner;
        out.uid = uid;
    } else if (r == Lookup::NotFound && everywhere && connectionOpen(fd)) {
        out.kind = PeerOwner::Kind::NotOnThisHost;
    }
    return out;
}

std::optional<uid_t> serviceUserUid() {
    std::optional<std::string> name;
    try {
        name = CommonMethods::getConfigValue("Olvu_System", "Olvu_user");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!name || name->empty()) return std::nullopt;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
    return pw.pw_uid;
}

}  // namespace olvusocket

std::optional<std::string> receiveFramed(SSL* ssl, size_t maxBytes,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         int hangUpFd) {
    FramedMessage message(maxBytes);
    char buf[Server::dataLength];
    for (;;) {
        while (deadline && !SSL_has_pending(ssl)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // POLLHUP and POLLERR of the other socket wake the wait too.
            pollfd p[2] = {{SSL_get_fd(ssl), POLLIN, 0}, {hangUpFd, POLLRDHUP, 0}};
            const int r = left.count() <= 0 ? 0 : poll(p, hangUpFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw std::runtime_error("request not complete in time");
            if (hangUpFd >= 0 && clientwatch::gone(hangUpFd)) throw std::runtime_error("the client has gone");
            if (p[0].revents != 0) break;
        }
        int n = SSL_read(ssl, buf, static_cast<int>(sizeof buf));
        if (n <= 0) {
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) ||
                (err == SSL_ERROR_SSL && !message.started() &&
                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                ERR_clear_error();
                // The peer closed: at the start of a message there is none.
                return message.closed();
            }
            throw std::runtime_error("read failed: " + sslErrorText());
        }
        if (auto whole = message.add(buf, static_cast<size_t>(n))) return whole;
    }
}

bool sendAll(SSL* ssl, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

namespace {

// One TLS connection to the monitor.
struct Connection {
    SSL* ssl = nullptr;
    int fd = -1;
    bool open() const { return ssl != nullptr; }
};

struct ClientState {
    // Guards everything below; never held across an exchange or a connect.
    std::mutex sendLock;
    long long socketPort = 8091;
    double recvTimeout = -1;
    SSL_CTX* context = nullptr;
    bool pass = false;  // reduced-port mode: no client

    // Each sender takes a connection of its own for its exchange: an idle
    // one (the last one given back first), else a new one. So a request
    // that the monitor is slow to answer (one that waits on the BMC) holds
    // up only its own sender, and no sender waits for another's exchange.
    // At most Client::maxIdleConnections are kept when given back.
    std::vector<Connection> idle;
    unsigned long generation = 0; // raised when every connection is to be dropped
};

// Never destroyed: a sender may still be in an exchange when the process
// exits, and the idle connections stay reachable to the end rather than
// lost with the list at exit.
ClientState& client() {
    static ClientState& s = *new ClientState;
    return s;
}

void closeConnection(Connection& c) {
    if (c.ssl) {
        if (SSL_shutdown(c.ssl) < 0) LOG_DEBUG(httpLog(), "Socket client shutdown failed.");
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    if (c.fd >= 0) {
        shutdown(c.fd, SHUT_RDWR);
        if (close(c.fd) != 0) LOG_ERROR(httpLog(), "Socket client close failed.");
        c.fd = -1;
    }
    ERR_clear_error();
}

// Closes the idle connections; those in use are closed when given back.
// sendLock held.
void dropConnections(ClientState& s) {
    for (Connection& c : s.idle) closeConnection(c);
    s.idle.clear();
    s.generation++;
}

// What a connection is made with, taken under sendLock.
struct ConnectSettings {
    SSL_CTX* context = nullptr;  // a reference of our own
    long long port = 0;
    double recvTimeout = -1;
    ConnectSettings() = default;
    ConnectSettings(const ConnectSettings&) = delete;
    ConnectSettings& operator=(const ConnectSettings&) = delete;
    ~ConnectSettings() {
        if (context) SSL_CTX_free(context);
    }
};

// A new connection: (0, 0) or (code, message).
Json connect(const ConnectSettings& cs, Connection& out) {
    if (!cs.context) return Json::array({400, "Send message failed."});
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Json::array({errno, "Connect server failed."});
    setLinger(fd, "Socket client set SO_LINGER exception.", httpLog());
    if (cs.recvTimeout > 0) setTimeouts(fd, cs.recvTimeout);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cs.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        std::string msg = text::format("Connect server failed, error code:%d.", err);
        if (needWriteLog(msg)) LOG_ERROR(httpLog(), msg);
        return Json::array({err, "Connect server failed."});
    }
    SSL* ssl = SSL_new(cs.context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        long verify = SSL_get_verify_result(ssl);
        std::string reason = sslErrorText();
        SSL_free(ssl);
        close(fd);
        if (verify != X509_V_OK) {
            if (needWriteLog("Certificate Error." + reason)) LOG_ERROR(httpLog(), "Certificate Error. " + reason);
            return Json::array({404, "Certificate Error."});
        }
        LOG_DEBUG(httpLog(), "server socket closed, " + reason);
        return Json::array({400, "Send message failed."});
    }
    out.ssl = ssl;
    out.fd = fd;
    return Json::array({0, 0});
}

// sendLock held.
void takeSettings(ClientState& s, ConnectSettings& cs) {
    if (s.context && SSL_CTX_up_ref(s.context) == 1) cs.context = s.context;
    cs.port = s.socketPort;
    cs.recvTimeout = s.recvTimeout;
}

}  // namespace

std::mutex& Client::stateMutex() { return client().sendLock; }

Json Client::initClient(long long port, double recvTimeout) {
    signal(SIGPIPE, SIG_IGN);
    ClientState& s = client();
    if (CommonMethods::getReducePort()) {
        std::lock_guard<std::mutex> g(s.sendLock);
        s.pass = true;
        return Json::array({0, "Pass init client."});
    }
    if (port < 1024 || port > 65535) {
        LOG_ERROR(commonLog(), text::format("%s Current: %lld.", "Socket port must between 1024 and 65535.", port));
        return Json::array({1, "Socket port must between 1024 and 65535."});
    }
    std::lock_guard<std::mutex> g(s.sendLock);
    dropConnections(s);
    if (s.context) {
        SSL_CTX_free(s.context);
        s.context = nullptr;
    }
    s.socketPort = port;
    s.recvTimeout = recvTimeout;
    std::vector<std::string> ciphers;
    try {
        ciphers = CommonMethods::getCipherSuites();
    } catch (const std::exception&) {
    }
    if (ciphers.empty()) return Json::array({1, "Failed to get cipher suites."});
    std::string crt = socketCertDir() + "/socket.crt";
    if (!std::filesystem::exists(crt)) return Json::array({1, "Failed to generate socket certification."});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !makeTls12(ctx) || SSL_CTX_set_cipher_list(ctx, text::join(ciphers, ":").c_str()) != 1 ||
        SSL_CTX_load_verify_locations(ctx, crt.c_str(), nullptr) != 1) {
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
        return Json::array({1, "Failed to generate socket certification."});
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The anchor is the server's own certificate of this start, pinned by
    // file: its dates add nothing, and a wall clock stepped back must not
    // make it "not yet valid".
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
    // A record is read with one system call instead of two (header, then
    // body); the peer is the monitor, and each reply is one record or a few.
    SSL_CTX_set_read_ahead(ctx, 1);
    s.context = ctx;
    s.pass = false;
    return Json::array({0, "Socket client init successfully."});
}

void Client::closeClient() {
    ClientState& s = client();
    std::lock_guard<std::mutex> g(s.sendLock);
    dropConnections(s);
}

namespace {

// One exchange on a connection of the sender's own (opened when it has
// none): (0, reply text) or (code, message). A connection that failed is
// closed, and so is one whose reply was given up because the client it was
// made for (clientwatch) has gone: it is never kept with a reply still to
// come, and its close tells the monitor that nobody waits for the call.
Json exchange(Connection& c, const ConnectSettings& cs, const std::string& request) {
    const int forClient = clientwatch::current();
    if (clientwatch::gone(forClient)) {
        LOG_DEBUG(httpLog(), "the client has gone, request not sent");
        return Json::array({400, "Send message failed."});
    }
    if (c.open()) {
        // An idle connection has nothing to read: anything there (the
        // server's close, an alert) means the server closed it. Connect anew
        // instead of losing this request on it.
        pollfd p {c.fd, POLLIN | POLLRDHUP, 0};
        if (SSL_has_pending(c.ssl) || poll(&p, 1, 0) != 0) closeConnection(c);
    }
    if (!c.open()) {
        Json r = connect(cs, c);
        if (r[0] != 0) return r;
    }
    if (!sendAll(c.ssl, olvusocket::frame(request))) {
        LOG_DEBUG(httpLog(), "server socket closed, send failed: " + sslErrorText());
        closeConnection(c);
        return Json::array({400, "Send message failed."});
    }
    try {
        // For a client that may leave, the reply is awaited by poll, which
        // watches that client too, within the receive time-out for the
        // whole reply (otherwise each read of it waits up to that time-out).
        std::optional<std::chrono::steady_clock::time_point> due;
        if (forClient >= 0)
            due = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(cs.recvTimeout > 0 ? static_cast<long long>(cs.recvTimeout * 1000)
                                                               : 24LL * 3600 * 1000);
        std::optional<std::string> reply = receiveFramed(c.ssl, Server::maxRequestLen, due, forClient);
        if (!reply) throw std::runtime_error("connection closed without a reply");
        return Json::array({0, CommonMethods::changeToStr(std::string_view(*reply))});
    } catch (const std::exception& e) {
        LOG_DEBUG(httpLog(), std::string("server socket closed, ") + e.what());
        closeConnection(c);
        return Json::array({400, "Send message failed."});
    }
}

}  // namespace

Json Client::sendMsg(const std::string& request) {
    ClientState& s = client();
    Connection c;
    ConnectSettings cs;
    unsigned long generation = 0;
    {
        std::lock_guard<std::mutex> g(s.sendLock);
        if (!s.idle.empty()) {
            c = s.idle.back();
            s.idle.pop_back();
        }
        takeSettings(s, cs);
        generation = s.generation;
    }
    Json reply;
    try {
        reply = exchange(c, cs, request);
    } catch (const std::exception& e) {
        LOG_ERROR(httpLog(), std::string("Send message failed. ") + e.what());
        closeConnection(c);
        reply = Json::array({400, "Send message failed."});
    } catch (...) {
        LOG_ERROR(httpLog(), "Send message failed.");
        closeConnection(c);
        reply = Json::array({400, "Send message failed."});
    }
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(s.sendLock);
        kept = c.open() && generation == s.generation && s.idle.size() < static_cast<size_t>(maxIdleConnections);
        if (kept) s.idle.push_back(c);
    }
    if (!kept) closeConnection(c);
    return reply;
}

void Client::reset() {
    ClientState& s = client();
    std::lock_guard<std::mutex> g(s.sendLock);
    dropConnections(s);
    if (s.context) SSL_CTX_free(s.context);
    s.context = nullptr;
    s.pass = false;
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

namespace {

struct ServerState {
    std::atomic<bool> stopSocket{false};
    long long socketPort = 0;
    Server::Callback callBackFunction;
    std::thread socketServerThread;
    std::mutex resultMutex;
    Json threadResult;  // start-up failure pair
    std::promise<bool> ready;  // listening (true) or given up (false)
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    std::atomic<int> connections{0};
    // Slots held by users other than root and the service user.
    std::mutex slotMutex;
    int nonRootConnections = 0;  // everyone's but root's
    int otherConnections = 0;     // neither root's nor the service user's
    std::map<long long, int> perUser;  // uid (-1: not found) -> connections

    ~ServerState() {
        // The accept loop ends by itself once told to stop, and nothing else
        // may join it (a stop comes from a request thread): the last owner
        // joins it, or lets it go when that owner is the loop itself.
        stopSocket = true;
        if (socketServerThread.joinable()) {
            if (socketServerThread.get_id() == std::this_thread::get_id())
                socketServerThread.detach();
            else
                socketServerThread.join();
        }
        if (ctx) SSL_CTX_free(ctx);
    }
};

std::mutex g_serverMutex;
std::shared_ptr<ServerState> g_server;
std::atomic<bool> g_certificateError{false};
std::atomic<int> g_stallTimeout{30};
std::atomic<int> g_requestDeadline{5};
std::atomic<int> g_liveConnections{0};

void recordResult(ServerState& st, long long code, const std::string& msg) {
    std::lock_guard<std::mutex> g(st.resultMutex);
    st.threadResult = Json::array({code, msg});
}

bool createSocket(ServerState& st) {
    std::string dir = socketCertDir();
    std::pair<std::string, std::string> ca;
    try {
        ca = CommonMethods::generateCA(dir, "socket");
    } catch (const std::exception&) {
        return false;
    }
    std::string key = dir + "/socket.key";
    if (ca.first.empty() || ca.second.empty() || !std::filesystem::exists(ca.first) ||
        !std::filesystem::exists(ca.second)) {
        std::error_code ec;
        std::filesystem::remove(key, ec);
        LOG_ERROR(commonLog(), "Failed to generate socket certification.");
        return false;
    }
    std::vector<std::string> ciphers;
    try {
        ciphers = CommonMethods::getCipherSuites();
    } catch (const std::exception&) {
    }
    if (ciphers.empty()) {
        std::error_code ec;
        std::filesystem::remove(ca.second, ec);
        LOG_ERROR(commonLog(), "Failed to get cipher suites.");
        return false;
    }
    int fd = -1;
    try {
        st.ctx = SSL_CTX_new(TLS_server_method());
        bool ok = st.ctx && makeTls12(st.ctx) &&
                  SSL_CTX_set_cipher_list(st.ctx, text::join(ciphers, ":").c_str()) == 1 &&
                  SSL_CTX_use_certificate_chain_file(st.ctx, ca.first.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(st.ctx, ca.second.c_str(), SSL_FILETYPE_PEM) == 1;
        std::error_code ec;
        std::filesystem::remove(ca.second, ec);
        if (!ok) throw std::runtime_error(sslErrorText());
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::system_error(errno, std::generic_category());
        setLinger(fd, "Socket server set SO_LINGER exception.", commonLog());
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(st.socketPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, Server::maxLink) != 0)
            throw std::system_error(errno, std::generic_category());
        st.listenFd = fd;
        return true;
    } catch (const std::system_error& e) {
        if (needWriteLog(std::string("Socket server run failed.") + e.what()))
            LOG_ERROR(commonLog(), std::string("Socket server run failed. ") + e.what());
        recordResult(st, e.code().value() ? e.code().value() : 1,
                     std::string("Socket server start failed. ") + e.code().message() + ".");
    } catch (const std::exception& e) {
        if (needWriteLog(std::string("Socket server run failed.") + e.what()))
            LOG_ERROR(commonLog(), std::string("Socket server run failed. ") + e.what());
        recordResult(st, 1, std::string("Socket server start failed. ") + e.what() + ".");
    }
    if (fd >= 0) close(fd);
    return false;
}

// Waits until the connection has data (or TLS bytes pending). False when the
// server stops or the peer hung up.
bool waitReadable(ServerState& st, SSL* ssl, int fd,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    while (!st.stopSocket) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline && !SSL_has_pending(ssl)) return false;
        if (SSL_has_pending(ssl)) return true;
        pollfd p {fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

void finishConnection(SSL* ssl, int fd) {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    shutdown(fd, SHUT_RDWR);
    if (close(fd) != 0) LOG_DEBUG(httpLog(), "Socket close failed.");
    ERR_clear_error();
}

Json errorReply(const std::string& msg, int status = 500) {
    Json o = Json::object();
    o["status"] = status;
    o["message"] = msg;
    return o;
}

// Who may hold a slot: root always (within the overall cap); everyone else
// within what the cap leaves beside root's reserve; users other than root
// and the service user within their shares as well.
bool isRoot(std::optional<uid_t> uid) { return uid && *uid == 0; }

bool takeSlot(ServerState& st, std::optional<uid_t> uid, bool trusted) {
    if (isRoot(uid)) return true;
    std::lock_guard<std::mutex> g(st.slotMutex);
    if (st.nonRootConnections >= Server::maxConnections - Server::rootConnections) return false;
    if (!trusted) {
        long long key = uid ? static_cast<long long>(*uid) : -1;
        auto it = st.perUser.find(key);
        if (st.otherConnections >= Server::maxOtherConnections ||
            (it != st.perUser.end() && it->second >= Server::maxConnectionsPerUser))
            return false;
        st.otherConnections++;
        st.perUser[key]++;
    }
    st.nonRootConnections++;
    return true;
}

void releaseSlot(ServerState& st, std::optional<uid_t> uid, bool trusted) {
    if (isRoot(uid)) return;
    std::lock_guard<std::mutex> g(st.slotMutex);
    st.nonRootConnections--;
    if (trusted) return;
    long long key = uid ? static_cast<long long>(*uid) : -1;
    st.otherConnections--;
    if (--st.perUser[key] <= 0) st.perUser.erase(key);
}

void dealRequest(std::shared_ptr<ServerState> st, int fd, std::optional<uid_t> uid, bool trusted) {
    SSL* ssl = nullptr;
    struct Release {
        ServerState& st;
        std::optional<uid_t> uid;
        bool trusted;
        ~Release() { releaseSlot(st, uid, trusted); }
    } release{*st, uid, trusted};
    try {
        const int deadlineSeconds = g_requestDeadline.load();
        // Others get no longer for the handshake than for a request.
        setTimeouts(fd, trusted ? g_stallTimeout.load() : std::min(g_stallTimeout.load(), deadlineSeconds));
        ssl = SSL_new(st->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            std::string reason = sslErrorText();
            if (needWriteLog("SSL Error." + reason)) {
                LOG_ERROR(commonLog(), "SSL Error. " + reason);
                g_certificateError = true;
            }
            finishConnection(ssl, fd);
            st->connections--;
            g_liveConnections--;
            return;
        }
        setLinger(fd, "Socket set SO_LINGER failed.", commonLog());
        if (!trusted) setTimeouts(fd, g_stallTimeout.load());
        // Root and the service user (the Redfish process) have each record
        // read with one system call; others are read record by record, so
        // that nothing they sent waits unseen in a buffer past a deadline.
        if (trusted) SSL_set_read_ahead(ssl, 1);
        SocketPeer peer;
        peer.kind = SocketPeer::Kind::Loopback;
        peer.uid = uid;
        // A complete request must follow the handshake soon; for others than
        // root and the service user, every request (a connection held idle
        // is closed).
        bool first = true;
        while (!st->stopSocket) {
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (first || !trusted) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
            first = false;
            if (!waitReadable(*st, ssl, fd, deadline)) break;
            std::optional<std::string> msg;
            try {
                msg = receiveFramed(ssl, Server::maxRequestLen, deadline);
            } catch (const std::length_error&) {
                // The whole message has been read and dropped: the
                // connection stays in step and serves on.
                LOG_ERROR(commonLog(), "Request data is too long.");
                std::string reply = olvusocket::frame(olvusocket::replyText(errorReply("Request data is too long.", 400)));
                if (!sendAll(ssl, reply)) break;
                continue;
            }
            if (!msg) break;
            std::string reply;
            try {
                // The call is made for this connection's client: waits on
                // the BMC made for it end once the client has gone.
                clientwatch::ForClient forClient(fd);
                Json value = st->callBackFunction(CommonMethods::changeToStr(std::string_view(*msg)), peer);
                reply = olvusocket::frame(olvusocket::replyText(value));
            } catch (const std::exception& e) {
                if (needWriteLog(std::string("Deal request failed.") + e.what()))
                    LOG_ERROR(commonLog(), std::string("Deal request failed. ") + e.what());
                reply = olvusocket::frame(olvusocket::replyText(errorReply("Deal request failed.")));
            }
            if (reply.size() >= Server::maxDataLen) {
                LOG_ERROR(commonLog(), text::format("Response data is too long(%zu).", reply.size()));
                reply = olvusocket::frame(olvusocket::replyText(errorReply("Response data is too long.")));
            }
            if (!sendAll(ssl, reply)) throw std::runtime_error("send failed: " + sslErrorText());
        }
    } catch (const std::exception& e) {
        LOG_DEBUG(commonLog(), std::string("client socket closed, ") + e.what());
    }
    finishConnection(ssl, fd);
    st->connections--;
    g_liveConnections--;
}

void acceptLoop(std::shared_ptr<ServerState> st) {
    if (!createSocket(*st)) {
        st->ready.set_value(false);
        return;
    }
    st->ready.set_value(true);
    try {
        while (!st->stopSocket) {
            pollfd p {st->listenFd, POLLIN, 0};
            int r = poll(&p, 1, 200);
            if (r <= 0) continue;
            sockaddr_in peer {};
            socklen_t len = sizeof peer;
            int fd = accept4(st->listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                std::string msg = std::string("Failed to accept SSLSocket.") + std::strerror(errno);
                if (needWriteLog(msg)) LOG_ERROR(commonLog(), "Failed to accept SSLSocket.");
                continue;
            }
            char addr[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            if (peer.sin_family != AF_INET || std::string(addr) != "127.0.0.1") {
                LOG_ERROR(commonLog(), text::format("Host: %s is invalid.", addr));
                close(fd);
                continue;
            }
            std::optional<uid_t> uid = olvusocket::peerUidOfConnection(fd);
            bool trusted = false;
            if (uid) {
                if (*uid == 0) {
                    trusted = true;
                } else {
                    std::optional<uid_t> service = olvusocket::serviceUserUid();
                    trusted = service && *service == *uid;
                }
            }
            if (st->connections >= Server::maxConnections || !takeSlot(*st, uid, trusted)) {
                if (needWriteLog("Too many socket connections."))
                    LOG_ERROR(commonLog(), "Too many socket connections.");
                close(fd);
                continue;
            }
            st->connections++;
            g_liveConnections++;
            if (!threads::tryStartDetached([st, fd, uid, trusted] { dealRequest(st, fd, uid, trusted); })) {
                // This connection is refused; the server goes on.
                st->connections--;
                g_liveConnections--;
                releaseSlot(*st, uid, trusted);
                close(fd);
                if (needWriteLog("Failed to start a socket request thread."))
                    LOG_ERROR(commonLog(), "Failed to start a socket request thread.");
            }
        }
    } catch (const std::system_error& e) {
        if (needWriteLog(std::string("Socket server run failed.") + e.what()))
            LOG_ERROR(commonLog(), std::string("Socket server run failed. ") + e.what());
        recordResult(*st, e.code().value() ? e.code().value() : 1,
                     std::string("Socket server encountered exception. [") + e.what() + "].");
    } catch (const std::exception& e) {
        LOG_ERROR(commonLog(), std::string("Socket server run failed. ") + e.what());
        recordResult(*st, 1, std::string("Socket server encountered exception. [") + e.what() + "].");
    }
    close(st->listenFd);
    st->listenFd = -1;
}

}  // namespace

Json Server::initServer(const Json& port, Callback callback) {
    signal(SIGPIPE, SIG_IGN);
    if (!port.is_number_integer()) return Json::array({1, "Port is invalid."});
    if (!callback) return Json::array({1, "Function is invalid."});
    shutdown();
    auto st = std::make_shared<ServerState>();
    st->socketPort = port.get<long long>();
    st->callBackFunction = std::move(callback);
    std::future<bool> ready = st->ready.get_future();
    {
        std::lock_guard<std::mutex> g(g_serverMutex);
        g_server = st;
    }
    if (auto t = threads::tryStart([st] { acceptLoop(st); })) {
        st->socketServerThread = std::move(*t);
    } else {
        std::lock_guard<std::mutex> g(g_serverMutex);
        if (g_server == st) g_server.reset();
        LOG_ERROR(commonLog(), "Socket server start failed: no thread could be started.");
        return Json::array({1, "Socket server start failed."});
    }
    bool listening = ready.wait_for(std::chrono::seconds(62)) == std::future_status::ready && ready.get();
    if (!std::filesystem::exists(socketCertDir())) return Json::array({1, "Failed to generate socket certification."});
    if (listening) return Json::array({0, "Socket server start successfully."});
    std::lock_guard<std::mutex> g(st->resultMutex);
    if (st->threadResult.is_array()) return st->threadResult;
    return Json::array({1, "Socket server start failed."});
}

void Server::stopServer() {
    std::lock_guard<std::mutex> g(g_serverMutex);
    if (g_server) g_server->stopSocket = true;
}

void Server::shutdown() {
    std::shared_ptr<ServerState> st;
    {
        std::lock_guard<std::mutex> g(g_serverMutex);
        st = std::move(g_server);
    }
    if (!st) return;
    st->stopSocket = true;
    if (st->socketServerThread.joinable()) st->socketServerThread.join();
}

bool Server::getOLVUCertificateError() { return g_certificateError.load(); }

int Server::activeConnections() { return g_liveConnections.load(); }

int Server::stallTimeout() { return g_stallTimeout.load(); }

void Server::setStallTimeout(int seconds) { g_stallTimeout = seconds; }

int Server::requestDeadline() { return g_requestDeadline.load(); }

void Server::setRequestDeadline(int seconds) { g_requestDeadline = seconds; }
