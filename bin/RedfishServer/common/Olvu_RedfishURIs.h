#pragma once
// The web application of the Redfish process: the queued route groups, the
// root routes of the URL space, the not-found answer, and the HTTPS (or
// HTTP) server with a bounded number of connection threads (RfConnection).
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishAuth.h"
#include "bin/RedfishServer/Olvu_RedfishHttp.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

// One application: the router and the template tree it serves.
class RfApp {
public:
    RfApp(RfRouter router, std::shared_ptr<const RfResource> root, std::shared_ptr<const RfResource> versions)
        : router_(std::move(router)), root_(std::move(root)), versions_(std::move(versions)) {}

    // Answers one request (not-found, not-allowed and handler failures included).
    RfAnswer handle(const httplib::Request& req) const;
    // For a request whose body may be larger than a stranger may send
    // (RfServer::UNJUDGED_BODY_BYTES), judged on its head alone: nothing when
    // its body may be read (a privileged peer, or a token the monitor
    // accepts), else the answer to send without reading it (404 or 405 for
    // a URL that no route serves this way, 401 without or with a refused
    // token, 500 when the monitor could not judge).
    std::optional<RfAnswer> judgeBeforeBody(const httplib::Request& req, bool privilegedPeer) const;
    void serve(const httplib::Request& req, httplib::Response& res) const;

    const RfResource& root() const { return *root_; }
    const RfResource& versions() const { return *versions_; }

private:
    RfRouter router_;
    std::shared_ptr<const RfResource> root_;
    std::shared_ptr<const RfResource> versions_;
};

// The server of one application.
class RfServer {
public:
    // Requests per kept-alive connection: no small cap (reconnecting costs a
    // TLS handshake, and a handshake per few requests halves the BMC's read
    // rate), but a bound, after which the client connects again and is
    // admitted afresh. The connection threads and their bounds are
    // RfConnection's.
    static constexpr size_t KEEP_ALIVE_MAX_COUNT = 5000;
    // Largest request body accepted.
    static constexpr size_t MAX_PAYLOAD_BYTES = 4 * 1024 * 1024;
    // Largest body read before the request's token is judged: a longer one
    // (or one of unknown length) is read only from a privileged peer or
    // with a token the monitor has accepted, so that a stranger's
    // connection holds no more than this.
    static constexpr size_t UNJUDGED_BODY_BYTES = 64 * 1024;
    // Bodies from this size on give the heap's free memory back afterwards.
    static constexpr size_t TRIM_AFTER_BYTES = 256 * 1024;

    // `tls` is the TLS server context to serve with (not owned; its settings
    // are copied), or nullptr for plain HTTP.
    RfServer(std::shared_ptr<const RfApp> app, SSL_CTX* tls);
    ~RfServer();

    bool valid() const;
    // Binds the listen socket (port 0: any free port). Returns the port, or -1
    // with `error` holding the errno (0 when unknown) and its reason.
    int bind(const std::string& host, int port, int* err = nullptr, std::string* reason = nullptr);
    // Serves until stop() (the loop of RfConnection::serve: an accept that
    // fails for a passing cause does not end it); how it ended.
    RfConnection::ListenEnd listen();
    // Ends the serving, also when it is asked for before listen() has begun
    // (listen() then returns at once).
    void stop();

    // Copies certificate, key, chain, protocol versions, options and cipher
    // suites of `src` into `dst`.
    static bool copyTlsContext(SSL_CTX* src, SSL_CTX& dst);

private:
    void configure();

    std::shared_ptr<const RfApp> app_;
    std::unique_ptr<httplib::Server> server_;
};

class RedfishURIs {
public:
    static constexpr const char* inputParamErrInfo = "Parameter is invalid";
    static constexpr int inputParamErrCode = 400;
    static constexpr const char* internalErrInfo = "Internal server error";
    static constexpr const char* queryErrInfo = "Failed to query the information.";
    static constexpr const char* networkConfigErrmsg = "Network configuration failed.";

    // Queues a route group; groups are attached in queue order.
    static void registerBluePrint(std::shared_ptr<const RouteGroup> group);
    static std::vector<std::shared_ptr<const RouteGroup>> queuedGroups();
    static void clearQueueForTest();

    // The application: the queued groups, then the root routes.
    static std::shared_ptr<const RfApp> buildApp(std::shared_ptr<const RfResource> root,
                                                 std::shared_ptr<const RfResource> versions);

    // Runs the server on the listen address and port of the process's
    // parameters (HTTPS with `tls` when the HTTPS flag is set); returns when
    // it failed to start (printing the start-up line) or was stopped. The
    // service ends only on a stop: a listening loop that ends otherwise is
    // logged and printed with its reason, and throws RedfishStartupExit(1).
    static void rfApi_OlvuServer(std::shared_ptr<const RfResource> root, std::shared_ptr<const RfResource> versions,
                                 SSL_CTX* tls, const std::string& host, int port);

    // Link clean-up of an Ethernet interface resource.
    static Json removeNode(Json resource, bool vlanPruned, const std::string& id, const Json& answer);
    // Writes the id for "entityID" in the "@odata.id" of the link member.
    static void replaceLinkId(Json& resource, const char* link, const std::string& id);

    // The listen address: the configured address, with "%" and the interface
    // name for an IPv6 address.
    static std::string listenAddress();
};
