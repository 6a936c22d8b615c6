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

// A web server whose connections are served by this module. `setupTls`
// configures the TLS context (nullptr: plain HTTP).
std::unique_ptr<httplib::Server> makeServer(std::function<bool(SSL_CTX&)> setupTls, size_t keepAliveMax);

// For handlers running on a connection's thread: the request's head is
// accepted and its body may now arrive, up to `bodyBytes` raw bytes.
void headAccepted(size_t bodyBytes);
// The connection closes after the answer now being made.
void closeAfterAnswer();
// True when the current request's head was cut short at a limit.
bool headLimitHit();
// True while the current request's head has not been accepted: an answer
// made now is the web server's own refusal of the head.
bool headRefused();

}  // namespace RfConnection
