#pragma once
// The local RPC socket: TLS 1.2 on the loopback interface, one framed JSON
// request and one framed reply per exchange.
//
// Framing: a message whose UTF-8 length is a multiple of 1024 (zero too)
// carries the marker ";;over;" at its end; the reader takes 1024-byte reads
// until a shorter one and strips the marker from that last read.
#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/common/text/Json.h"

namespace olvusocket {
// The reply text of a callback result: null -> "None", an object -> its JSON
// text, a top-level text -> itself, anything else its printed literal form.
std::string replyText(const Json& value);
// The bytes that go on the wire for a message.
std::string frame(const std::string& message);
// Whether a peer's owner may be looked for in the tables of /proc/net/tcp
// and tcp6 (which any local user can make as large as it likes): never, or
// only where this kernel's sock_diag cannot look up TCP sockets at all.
enum class Tables { Never, WhenNoSockDiag };
// Owner uid of the TCP socket on this host whose local end is
// (peerAddr, peerPort) and remote end is (localAddr, localPort), whatever
// its family (an IPv6 socket connected to a v4-mapped address included) and
// whether or not it is bound to the loopback device, looked up through
// netlink sock_diag, else in /proc/net/tcp and tcp6 (through HostPath)
// where sock_diag cannot tell; none when the socket is not there or its
// owner closed it. Addresses are IPv4 of 127/8 in network byte order, ports
// in host order.
std::optional<uid_t> loopbackPeerUid(uint32_t peerAddr, uint16_t peerPort, uint32_t localAddr,
                                     uint16_t localPort);
// Test seam: false switches the sock_diag lookup off (as on a kernel
// without it), so that only /proc/net/tcp and tcp6 are consulted.
void setSockDiagEnabled(bool enabled);
// Same, for a connected TCP socket descriptor (its peer's owner), IPv4 or
// IPv6; an IPv4 address mapped into IPv6 is taken as the IPv4 address. The
// peer's socket is looked for with the interface the connection came in
// through, so that one bound to a device (SO_BINDTODEVICE, or an IPv6
// link-local connect, which binds to the address's zone) is found as well.
// With Tables::Never the answer comes from sock_diag alone, in bounded
// time: for a thread that must not wait on what a local user controls.
std::optional<uid_t> peerUidOfConnection(int fd, Tables tables = Tables::WhenNoSockDiag);
// What sock_diag alone (in bounded time, no /proc table) tells of the peer
// of a connected TCP socket: its owner (Owner), or that no socket of this
// host is at the other end of the still open connection (NotOnThisHost:
// only with Search::EveryDevice, which asks with every interface of this
// network namespace when the incoming one finds nothing), or nothing
// (Unknown: a socket its owner closed, a reset connection, no sock_diag).
enum class Search { Incoming, EveryDevice };
struct PeerOwner {
    enum class Kind { Unknown, Owner, NotOnThisHost };
    Kind kind = Kind::Unknown;
    uid_t uid = 0;
};
PeerOwner peerOwnerOfConnection(int fd, Search search);
// The uid of the service user named in the main configuration file.
std::optional<uid_t> serviceUserUid();
}  // namespace olvusocket

// Reads one framed message from a TLS connection. Returns nullopt when the
// peer closed before the first byte; throws std::runtime_error on a failure,
// when the message grows beyond maxBytes (0: no bound) or is not complete by
// the deadline (none: each read waits up to the socket's time-out). With
// `hangUpFd` (and a deadline) the wait also ends, with a failure, once the
// peer of that other socket has gone (clientwatch::gone).
std::optional<std::string> receiveFramed(SSL* ssl, size_t maxBytes = 0,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                         int hangUpFd = -1);
// Writes all bytes; false on failure.
bool sendAll(SSL* ssl, const std::string& bytes);

class Client {
public:
    // Each exchange has a connection to itself (an idle one, else a new
    // one), so a request the server is slow to answer holds up no other
    // sender and no sender waits for a connection: as many are open as
    // senders are in an exchange at once (in the Redfish process, at most
    // its connection threads; the server's share for the service user holds
    // them). Given back, up to this many stay open for the next.
    static constexpr int maxIdleConnections = 8;

    // (0, "Socket client init successfully.") or (1, message).
    static Json initClient(long long port, double recvTimeout = 30);
    // (0, reply text) or (code, message). Made while answering a client
    // (clientwatch::ForClient), an exchange is not begun when that client
    // has gone, and one waiting for its reply gives up as soon as it goes
    // (400, "Send message failed."), its connection closed.
    static Json sendMsg(const std::string& request);
    // Closes the idle connections; those in use close when their exchange
    // ends.
    static void closeClient();

    // Test seam: forget everything (context, connection).
    static void reset();

private:
    static std::mutex& stateMutex();
};

class Server {
public:
    static constexpr const char* host = "localhost";
    static constexpr int maxLink = 100;
    static constexpr size_t dataLength = FramedMessage::READ_SIZE;
    static constexpr size_t maxDataLen = 38912;
    static constexpr const char* overStr = FramedMessage::END_MARKER;
    // Requests beyond this size are refused and the connection closed.
    static constexpr size_t maxRequestLen = 1024 * 1024;
    // Connections served at once; more are refused. The service user's
    // share (what root's reserve and the other users' share leave, 96)
    // holds a connection for each connection thread of the Redfish process
    // (64) with room for the calls still running of requests whose client
    // gave up.
    static constexpr int maxConnections = 128;
    // Of those, this many are kept for root (the heartbeat, olvucli, the
    // supervisor's stop): everyone else, the service user included, holds at
    // most the rest together.
    static constexpr int rootConnections = 8;
    // Users other than root and the service user hold at most this many
    // together, and one such user at most maxConnectionsPerUser.
    static constexpr int maxOtherConnections = 24;
    static constexpr int maxConnectionsPerUser = 8;
    // Seconds after the handshake within which a connection must have sent
    // a complete request (5); for users other than root and the service user
    // every request, and the handshake itself, must come within it.
    static int requestDeadline();
    static void setRequestDeadline(int seconds);
    // Seconds a connection may stay silent in the middle of a handshake or
    // a message before it is dropped (30).
    static int stallTimeout();
    static void setStallTimeout(int seconds);

    using Callback = std::function<Json(const std::string& request, const SocketPeer& peer)>;

    // (0, "Socket server start successfully.") or (code, message).
    static Json initServer(const Json& port, Callback callback);
    static void stopServer();
    // Stops, wakes the accept loop and waits for the accept thread to end
    // (connection threads end on their own). For orderly shutdown and tests.
    static void shutdown();
    static bool getOLVUCertificateError();

    // Connection threads still running (of this and earlier starts).
    static int activeConnections();
};
