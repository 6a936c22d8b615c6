#pragma once
// The web server's connections, read through a stream that holds each
// request to its limits: the head is metered as it arrives (before the web
// server stores a header), the body of a request is bounded whatever its
// framing, and a refused request closes its connection.
#include <openssl/ssl.h>

#include <functional>
#include <memory>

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
// Connections of one client (an address; on loopback, a user) at once;
// more are closed as they arrive.
inline constexpr int MAX_CONNECTIONS_PER_CLIENT = 8;
// Connection threads that clients may hold before their request's head is
// complete (handshake, head, waiting for the next request); the others are
// kept for requests whose head is complete. Privileged peers (the BMC, and
// root or the service user on loopback) are held to neither bound.
inline constexpr int MAX_CONNECTIONS_BEFORE_HEAD = 48;

// Who is connected: `privileged` for the BMC and the local administrators,
// `client` the key of the per-client bound.
struct PeerClass {
    bool privileged = false;
    std::string client;
};
// The classification of a connected socket (replaceable by tests; nullptr
// restores the default: the BMC's address, or a loopback peer owned by
// root or the service user).
void setPeerClassifier(std::function<PeerClass(int fd)> classify);
// Connections now counted against the bounds (for tests).
int connectionsBeforeHead();

// A web server whose connections are served by this module. `setupTls`
// configures the TLS context (nullptr: plain HTTP).
std::unique_ptr<httplib::Server> makeServer(std::function<bool(SSL_CTX&)> setupTls, size_t keepAliveMax);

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

}  // namespace RfConnection
