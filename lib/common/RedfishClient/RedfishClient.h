#pragma once
// One HTTP(S) request in a client context of its own, retried once after a
// transport failure. Certificate and host-name verification are always on.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "bin/AgentInterfaces.h"

struct TlsPeerCheck {
    // Trust anchors (PEM file); "" for the system's default anchors.
    std::string caFile;
    // The name the peer's certificate must carry when it differs from the
    // host of the URL (the BMC reached through a local relay); "" for the
    // URL's host.
    std::string peerName;
};

class RedfishTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RedfishClient {
public:
    RedfishClient(std::string method, std::string url, std::optional<std::string> data,
                  std::map<std::string, std::string> headers, double timeout, TlsPeerCheck tls = {});

    // The response (any status), nothing for a method other than POST, GET,
    // DELETE and PATCH; throws RedfishTransportError after two failed
    // attempts.
    std::optional<BmcHttpReply> request();

    // Seconds between the two attempts.
    static constexpr double RETRY_WAIT = 0.5;

private:
    std::optional<BmcHttpReply> attempt(std::string* error);

    std::string method_;
    std::string url_;
    std::optional<std::string> data_;
    std::map<std::string, std::string> headers_;
    double timeout_;
    TlsPeerCheck tls_;
};
