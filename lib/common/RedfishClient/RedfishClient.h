#pragma once
// One HTTP(S) request in a client context of its own, retried once after a
// transport failure. Certificate and host-name verification are always on.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "bin/AgentInterfaces.h"

struct x509_st;

struct TlsPeerCheck {
    // Trust anchors (PEM file); "" for the system's default anchors.
    std::string caFile;
    // The name the peer's certificate must carry when it differs from the
    // host of the URL (the BMC reached through a local relay); "" for the
    // URL's host.
    std::string peerName;
    // When set, the peer is verified by the key of its certificate instead
    // of a chain to anchors: the key pin (tlsKeyPin) of the certificate the
    // peer shows is handed to this check, which accepts or refuses it. The
    // name is then checked only when `peerName` is given.
    std::function<bool(const std::string& keyPin)> keyCheck;
};

// "sha256//" and the base64 text of the SHA-256 of the certificate's
// SubjectPublicKeyInfo (DER); "" when it cannot be encoded.
std::string tlsKeyPin(x509_st* cert);

class RedfishTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reduced-port mode: another process holds the request port, so no request
// can be made (logged once by RequestPortHold).
class RequestPortTaken : public RedfishTransportError {
public:
    using RedfishTransportError::RedfishTransportError;
};

// Reduced-port mode: the fixed source port of the agent's own requests,
// held by this process from its start. A socket bound to the port on every
// address (IPv6 and IPv4) with SO_REUSEPORT, never listening or connected,
// is kept open: the kernel then refuses the port to every other user (a
// port shared through SO_REUSEPORT must belong to one user, and without
// SO_REUSEADDR on the held socket no bind of another user passes), while
// this process's requests, which carry SO_REUSEPORT, bind beside it.
class RequestPortHold {
public:
    // Holds `port` (closing a hold of another port); true when it is held,
    // now or before. When another process holds the port, that is logged
    // once (and once when it is held again); the next call tries again.
    static bool take(int port);
    // The port held, 0 for none.
    static int heldPort();
    // Test seam: lets the port go.
    static void release();
};

class RedfishClient {
public:
    RedfishClient(std::string method, std::string url, std::optional<std::string> data,
                  std::map<std::string, std::string> headers, double timeout, TlsPeerCheck tls = {});

    // The response (any status), nothing for a method other than POST, GET,
    // DELETE and PATCH; throws RedfishTransportError after two failed
    // attempts, RequestPortTaken at once when the request port is taken.
    std::optional<BmcHttpReply> request();

    // Seconds between the two attempts.
    static constexpr double RETRY_WAIT = 0.5;
    // Reduced-port mode: the longest wait, after a request, for the BMC to
    // close the connection first (see the source).
    static constexpr double PEER_CLOSE_WAIT = 1.0;

    // When `cancelled` answers true the request stops: none is begun, one
    // under way is cut at its next progress check (within about a second),
    // and no further attempt follows; request() then throws.
    void setCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

private:
    std::optional<BmcHttpReply> attempt(std::string* error);

    std::string method_;
    std::string url_;
    std::optional<std::string> data_;
    std::map<std::string, std::string> headers_;
    double timeout_;
    TlsPeerCheck tls_;
    std::function<bool()> cancelled_;
};
