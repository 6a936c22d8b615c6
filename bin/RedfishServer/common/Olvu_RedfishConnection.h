#pragma once
// The web server's connections, read through a stream that holds each
// request to its limits: the head is metered as it arrives (before the web
// server stores a header), the body of a request is bounded whatever its
// framing, and a refused request closes its connection.
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "bin/RedfishServer/Olvu_RedfishHttp.h"

namespace RfConnection {

// Seconds a connection may wait for the next request, and for each read or
// write within one.
inline constexpr int KEEP_ALIVE_SECONDS = 5;
inline constexpr int READ_SECONDS = 5;
inline constexpr int WRITE_SECONDS = 5;
// Whole-phase deadlines: the TLS handshake, and a request's head from its
// first byte, each within a few seconds however the bytes trickle in; a
// body must arrive at a minimum rate after a short grace.
inline constexpr int HANDSHAKE_SECONDS = 5;
inline constexpr int HEAD_SECONDS = 5;
inline constexpr int BODY_GRACE_SECONDS = 5;
inline constexpr size_t BODY_MIN_BYTES_PER_SECOND = 16 * 1024;
// Connection threads, and those of them that only privileged peers (the
// BMC, and root or the service user on loopback) may use: whatever other
// clients do, they never hold more than the rest.
inline constexpr int CONNECTION_THREADS = 64;
inline constexpr int RESERVED_THREADS = 16;
// Connections of all other clients together, from their acceptance to their
// close whatever they are doing (handshake, head, body, answer, keep-alive
// wait, or waiting for a thread); more are closed as they are accepted.
inline constexpr int MAX_SHARED_CONNECTIONS = CONNECTION_THREADS - RESERVED_THREADS;
// Connections of one such client (a local user, or all peers whose owner
// cannot be found together) at once.
// One person may hold many uids, so this bound alone protects nobody: the
// reserve does.
inline constexpr int MAX_CONNECTIONS_PER_CLIENT = 8;
// Connections of privileged peers served or waiting for a thread at once.
inline constexpr int MAX_PRIVILEGED_CONNECTIONS = 512;
// Requests of one peer (a client as above, or one privileged peer: the BMC,
// root, the service user) being answered at once, from routing to answer.
// Only requests that wait (on the monitor, and through it on the BMC) stay
// long enough to add up: a peer that keeps more of them under way, as one
// that gives up on a silent BMC and asks again, is answered 503 for the
// others, so that it never holds more threads than other clients may use
// together and the rest always serve everyone else.
inline constexpr int MAX_ANSWERS_PER_PEER = CONNECTION_THREADS - RESERVED_THREADS;

// Who is connected: `privileged` for the BMC and the local administrators,
// `client` the key of the per-client bound: "uid N" for a peer on this host,
// UNKNOWN_PEERS for every peer whose owner cannot be found.
inline constexpr const char* UNKNOWN_PEERS = "peers of unknown owner";
struct PeerClass {
    bool privileged = false;
    std::string client;
};
// The classification of a connected socket (replaceable by tests; nullptr
// restores the default: the BMC's address, or a peer on this host owned by
// root or the service user, IPv4 or IPv6).
void setPeerClassifier(std::function<PeerClass(int fd)> classify);
// The default classification.
PeerClass classifyPeer(int fd);

// A web server whose connections are served by this module: each accepted
// connection is classified and admitted (or closed) on the listening thread,
// before any connection thread is taken, and then served on a thread of its
// own pool (CONNECTION_THREADS, RESERVED_THREADS of them for privileged
// peers only), at most `keepAliveMax` requests on one connection. `setupTls`
// configures the TLS context (nullptr: plain HTTP). It serves through
// serve() and stopServing() below.
std::unique_ptr<httplib::Server> makeServer(std::function<bool(SSL_CTX&)> setupTls, size_t keepAliveMax);
// After the server was bound: a listen backlog that holds a burst of
// connections while the listening thread admits them (the web server's own
// is 5).
void widenBacklog(httplib::Server& server);

// How serve() ended: by stopServing(), or at a failed accept that is no
// passing cause (its errno and reason).
struct ListenEnd {
    bool stopped = false;
    int error = 0;
    std::string reason;
};
// The listening loop of a server made by makeServer() and bound: accepts on
// the calling thread until stopServing(). (The web server's own loop,
// listen_after_bind, is not used: it ends at the first failed accept.) An
// accept that fails for a passing cause (a signal, a connection gone before
// it was taken, a protocol or firewall refusal, a network error of the new
// connection) goes on at once; one for want of descriptors, socket buffers
// or memory goes on after a back-off (10 ms, doubling up to 1 s), while the
// connection waits in the backlog; any other failure ends the loop. A
// connection its client closed, reset or stopped sending on before it was
// taken carries no request and is closed at once, without an owner lookup:
// a flood of them costs the loop little more than the accepts, and those
// queued behind them wait for little.
ListenEnd serve(httplib::Server& server);
// Ends serve() (or closes the listening socket of a server that does not
// serve yet); kept-alive connections end at their next wait for a request.
void stopServing(httplib::Server& server);
// Test seam: what takes a pending connection of the listening socket
// (nullptr: the system's accept4). It returns the connection's descriptor,
// or -1 with errno set.
void setAcceptForTest(std::function<int(int listenFd)> accept);

// For handlers running on a connection's thread: the request's head is
// accepted and its body may now arrive, up to `bodyBytes` raw bytes.
void headAccepted(size_t bodyBytes);
// The connection closes after the answer now being made.
void closeAfterAnswer();
// Seconds and bytes for which what a client still sends after an answer
// that left its body unread is dropped before the connection closes.
inline constexpr int DRAIN_SECONDS = 2;
inline constexpr size_t DRAIN_MAX_BYTES = 16 * 1024 * 1024;
// The connection closes after the answer now being made, which leaves the
// request's body unread: the body that still arrives is dropped (within
// DRAIN_SECONDS and DRAIN_MAX_BYTES) so that the client reads the answer.
void drainBeforeClose();
// True when the current request's head was cut short at a limit.
bool headLimitHit();
// True while the current request's head has not been accepted: an answer
// made now is the web server's own refusal of the head.
bool headRefused();
// True when the current connection's peer is privileged (the BMC, root or
// the service user on loopback); false off a connection's thread.
bool peerPrivileged();
// The current connection's socket; -1 off a connection's thread.
int currentSocket();

// While one lives, the current request counts among its peer's requests
// being answered (MAX_ANSWERS_PER_PEER); `granted()` is false when the peer
// had that many under way already (the request is then to be refused).
// Off a connection's thread it is always granted.
class AnswerTurn {
public:
    AnswerTurn();
    ~AnswerTurn();
    AnswerTurn(const AnswerTurn&) = delete;
    AnswerTurn& operator=(const AnswerTurn&) = delete;
    bool granted() const { return granted_; }

private:
    std::function<void()> end_;
    bool granted_ = true;
};

}  // namespace RfConnection
