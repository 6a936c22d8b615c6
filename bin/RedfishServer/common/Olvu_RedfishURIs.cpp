#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"

#include <malloc.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/common/Olvu_RedfishConnection.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "bin/RedfishServer/common/Olvu_RedfishRequestCheck.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/thread/ClientWatch.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace {

std::mutex g_queueMutex;
std::vector<std::shared_ptr<const RouteGroup>> g_queue;

void writeAnswer(const RfAnswer& ans, httplib::Response& res) {
    res.status = ans.status;
    for (const auto& [k, v] : ans.headers) {
        res.set_header(k, v);
    }
    res.set_content(ans.body, ans.contentType.c_str());
}

const char* reasonText(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Request failed";
    }
}

// The service's answer to a request refused before it reached a route.
void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_header("Connection", "close");
    Json body{{"status", status}, {"message", reasonText(status)}};
    res.set_content(text::jsonDumps(body), "application/json");
}

// Gives the heap's free memory back to the system after a request whose
// body was large: the arenas of the connection threads would otherwise keep
// the peak of every burst of large bodies.
void trimAfterLargeRequest(size_t bodyBytes) {
    if (bodyBytes >= RfServer::TRIM_AFTER_BYTES) malloc_trim(0);
}

bool hasBody(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The body length the head declares, or nothing when the head leaves it
// open (a transfer coding, or no length at all: then the body runs to the
// end of the connection). The head check has made sure that a declared
// length is plain decimal ("5, 5" repeats one value).
std::optional<size_t> declaredLength(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return std::nullopt;
    const std::string value = req.get_header_value("Content-Length");
    return static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
}

RfAnswer internalError() {
    return RedfishGlobals::makeResponse(Json{{"status", 500}, {"message", "Internal server error"}}, 500);
}

// The service root with the plug-in placeholder replaced.
RfAnswer serviceRoot(const RfResource& root, const std::string& sms, const std::string& smsID) {
    RfAnswer ans;
    ans.body = RedfishGlobals::replacePluginNameAndID(root.getResource(), sms, smsID);
    return ans;
}

// The pair [sms, smsID] the monitor gives now, or the answer to send.
std::variant<std::pair<std::string, std::string>, RfAnswer> currentSmsInfo(const RfToken& token) {
    Json reply = RedfishBackend::get()->getVemoSmsInfo(token);
    if (RedfishGlobals::isTokenRefused(reply)) {
        return RedfishGlobals::makeUnauthorized();
    }
    if (!reply.is_array() || reply.size() < 2) {
        return internalError();
    }
    return std::make_pair(text::pyStr(reply[0]), text::pyStr(reply[1]));
}

void addRootRoutes(RfRouter& router, const std::shared_ptr<const RfResource>& root,
                   const std::shared_ptr<const RfResource>& versions) {
    static const RfHTTPBasicOrTokenAuth auth;
    auto both = [&router](const std::string& path, RfHandler h) {
        router.add("GET", path, h);
    };
    both("/redfish", auth.rfAuthRequired(
                         [versions](const RfRequest&) {
                             RfAnswer ans;
                             ans.body = versions->getResource();
                             return ans;
                         }));
    // The service document links the plug-in's collections: the same
    // plug-in path as the service root.
    // The three routes below ask the monitor for the pair with the token.
    both("/redfish/v1/odata", auth.rfAuthRequired([root](const RfRequest& rq) {
        auto info = currentSmsInfo(HTTPAuth::getRfToken(rq.http));
        if (auto* ans = std::get_if<RfAnswer>(&info)) return *ans;
        auto& [sms, smsID] = std::get<0>(info);
        RfAnswer ans;
        ans.body = RedfishGlobals::replacePluginNameAndID(root->at("odataServiceDoc").getResource(), sms, smsID);
        return ans;
    }, TokenJudge::Handler));
    both("/redfish/v1/$metadata", auth.rfAuthRequired(
                                      [root](const RfRequest&) {
                                          RfAnswer ans;
                                          ans.body = root->at("odataMetadata").getResource();
                                          ans.contentType = "application/xml";
                                          return ans;
                                      }));
    both("/redfish/v1", auth.rfAuthRequired([root](const RfRequest& rq) {
        auto info = currentSmsInfo(HTTPAuth::getRfToken(rq.http));
        if (auto* ans = std::get_if<RfAnswer>(&info)) return *ans;
        auto& [sms, smsID] = std::get<0>(info);
        return serviceRoot(*root, sms, smsID);
    }, TokenJudge::Handler));
    both("/redfish/v1/<sms>", auth.rfAuthRequired([root](const RfRequest& rq) {
        auto info = currentSmsInfo(HTTPAuth::getRfToken(rq.http));
        if (auto* ans = std::get_if<RfAnswer>(&info)) return *ans;
        auto& [sms, smsID] = std::get<0>(info);
        if (rq.param("sms") != sms) {
            RedfishLog::error("The requested URL " + RedfishLog::escapeForLog(rq.param("sms")) + " " +
                                  RedfishLog::escapeForLog(smsID) + " is invalid.",
                              false);
            return RedfishGlobals::make404ErrorResp();
        }
        return serviceRoot(*root, sms, smsID);
    }, TokenJudge::Handler));
    both("/redfish/v1/<sms>/<smsID>", auth.rfAuthRequired(
                                          [root](const RfRequest& rq) {
                                              return serviceRoot(*root, rq.param("sms"), rq.param("smsID"));
                                          }));
}

}  // namespace

// ---------------------------------------------------------------- application

RfAnswer RfApp::handle(const httplib::Request& req) const {
    RfRouter::Match m = router_.match(req.method, req.path);
    switch (m.outcome) {
        case RfRouter::Outcome::Found:
            try {
                // HEAD is a GET whose body the server leaves out: handlers
                // see a GET.
                if (req.method == "HEAD") {
                    httplib::Request get = req;
                    get.method = "GET";
                    return (*m.handler)(RfRequest{get, m.params});
                }
                return (*m.handler)(RfRequest{req, m.params});
            } catch (const std::exception& e) {
                RedfishLog::error("Request " + RedfishLog::escapeForLog(req.method) + " " +
                                  RedfishLog::escapeForLog(req.path) +
                                  " failed: " + RedfishLog::escapeForLog(e.what()));
                return internalError();
            }
        case RfRouter::Outcome::MethodNotAllowed: {
            RfAnswer ans = RedfishGlobals::makeResponse(
                Json{{"status", 405}, {"message", "The method is not allowed for the requested URL."}}, 405);
            ans.headers.emplace_back("Allow", text::join(m.allowed, ", "));
            return ans;
        }
        case RfRouter::Outcome::NotFound:
        default:
            RedfishLog::debug("The requested URL " + RedfishLog::escapeForLog(req.path) + " was not found.");
            return RedfishGlobals::make404ErrorResp();
    }
}

std::optional<RfAnswer> RfApp::judgeBeforeBody(const httplib::Request& req, bool privilegedPeer) const {
    RfRouter::Match m = router_.match(req.method, req.path);
    // No route takes the body: its answer does not depend on it.
    if (m.outcome != RfRouter::Outcome::Found) return handle(req);
    if (privilegedPeer) return std::nullopt;
    // The answers of the authentication wrapper, given before the body.
    RfToken token = HTTPAuth::getRfToken(req);
    if (!token || token->empty()) {
        static const RfHTTPBasicOrTokenAuth auth;
        RfAnswer ans = RedfishGlobals::makeUnauthorized();
        ans.headers.emplace_back("WWW-Authenticate", auth.scheme() + " realm=\"" + auth.realm() + "\"");
        return ans;
    }
    auto backend = RedfishBackend::get();
    if (auto agentToken = backend->agentToken()) {
        if (!HTTPAuth::tokenEquals(*token, *agentToken)) return RedfishGlobals::makeUnauthorized();
        return std::nullopt;
    }
    Json reply = backend->getVemoSmsInfo(token);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (!reply.is_array()) return internalError();
    return std::nullopt;
}

void RfApp::serve(const httplib::Request& req, httplib::Response& res) const {
    // A read is made for its client alone: once the client has hung up,
    // what the read still waits for (its requests to the monitor; in
    // reduced-port mode the engine's frames to the BMC) is given up, so
    // that the connection's thread is free again instead of held for
    // nobody (a client that gives up on a silent BMC and retries would
    // otherwise hold every thread). A change is carried through whatever
    // its client does.
    std::optional<clientwatch::ForClient> forClient;
    if (req.method == "GET" || req.method == "HEAD") forClient.emplace(RfConnection::currentSocket());
    // One peer holds no more threads with requests under way than other
    // clients may together.
    RfConnection::AnswerTurn turn;
    if (!turn.granted()) {
        writeAnswer(RedfishGlobals::makeResponse(
                        Json{{"status", 503}, {"message", "Too many requests of this client are under way."}}, 503),
                    res);
        return;
    }
    writeAnswer(handle(req), res);
}

// ---------------------------------------------------------------- server

bool RfServer::copyTlsContext(SSL_CTX* src, SSL_CTX& dst) {
    if (!src) return false;
    X509* cert = SSL_CTX_get0_certificate(src);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(src);
    if (!cert || !key) return false;
    if (SSL_CTX_use_certificate(&dst, cert) != 1 || SSL_CTX_use_PrivateKey(&dst, key) != 1 ||
        SSL_CTX_check_private_key(&dst) != 1) {
        return false;
    }
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(src, &chain) == 1 && chain) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            if (SSL_CTX_add1_chain_cert(&dst, sk_X509_value(chain, i)) != 1) return false;
        }
    }
    SSL_CTX_set_options(&dst, SSL_CTX_get_options(src));
    if (SSL_CTX_set_min_proto_version(&dst, SSL_CTX_get_min_proto_version(src)) != 1 ||
        SSL_CTX_set_max_proto_version(&dst, SSL_CTX_get_max_proto_version(src)) != 1) {
        return false;
    }
    std::vector<std::string> tls12;
    std::vector<std::string> tls13;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(src);
    for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        std::string name = SSL_CIPHER_get_name(c);
        (text::startsWith(name, "TLS_") ? tls13 : tls12).push_back(name);
    }
    if (!tls12.empty() && SSL_CTX_set_cipher_list(&dst, text::join(tls12, ":").c_str()) != 1) return false;
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(&dst, text::join(tls13, ":").c_str()) != 1) return false;
    return true;
}

RfServer::RfServer(std::shared_ptr<const RfApp> app, SSL_CTX* tls) : app_(std::move(app)) {
    std::function<bool(SSL_CTX&)> setupTls;
    if (tls) setupTls = [tls](SSL_CTX& ctx) { return copyTlsContext(tls, ctx); };
    server_ = RfConnection::makeServer(std::move(setupTls), KEEP_ALIVE_MAX_COUNT);
    configure();
}

RfServer::~RfServer() { stop(); }

bool RfServer::valid() const { return server_ && server_->is_valid(); }

void RfServer::configure() {
    auto app = app_;
    auto dispatch = [app](const httplib::Request& req, httplib::Response& res) { app->serve(req, res); };
    // Methods with a body read it here, decoded, and stop at the limit
    // whatever the framing.
    auto withBody = [app](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        // One allocation of the declared size rather than a string that
        // doubles its way up to it.
        if (auto declared = declaredLength(req); declared && *declared <= MAX_PAYLOAD_BYTES) body.reserve(*declared);
        bool tooLarge = false;
        bool read = reader([&](const char* data, size_t n) {
            if (body.size() + n > MAX_PAYLOAD_BYTES) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (!read) {
            RfConnection::closeAfterAnswer();
            refuse(res, tooLarge || res.status == 413 ? 413 : 400);
            return;
        }
        // A body holding more object members and array elements than any
        // request needs is refused before anything builds a tree of it.
        if (text::jsonItemCount(body) > text::JSON_MAX_REQUEST_ITEMS) {
            RedfishLog::error("Request from " + RedfishLog::escapeForLog(req.remote_addr) +
                              " refused: more than " + std::to_string(text::JSON_MAX_REQUEST_ITEMS) +
                              " members and elements in its body.");
            RfConnection::closeAfterAnswer();
            refuse(res, 400);
            trimAfterLargeRequest(body.capacity());
            return;
        }
        const size_t taken = body.capacity();
        {
            httplib::Request full = req;
            full.body = std::move(body);
            app->serve(full, res);
        }
        trimAfterLargeRequest(taken);
    };
    for (const char* pattern : {".*"}) {
        server_->Get(pattern, dispatch);
        server_->Post(pattern, withBody);
        server_->Put(pattern, withBody);
        server_->Patch(pattern, withBody);
        server_->Delete(pattern, withBody);
        server_->Options(pattern, dispatch);
    }
    server_->set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
    server_->set_payload_max_length(MAX_PAYLOAD_BYTES);
    // The head of every request is checked before anything reads its body or
    // looks at a field; a refused request closes its connection.
    server_->set_pre_routing_handler([app](const httplib::Request& req, httplib::Response& res) {
        if (auto refusal = RfRequestCheck::check(req)) {
            RedfishLog::error("Request from " + RedfishLog::escapeForLog(req.remote_addr) + " refused: " +
                              RedfishLog::escapeForLog(refusal->reason) + ".");
            RfConnection::closeAfterAnswer();
            refuse(res, refusal->status);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Methods read through `withBody` stop at the decoded limit; the raw
        // bytes (chunk framing included) get room for it. Others may carry
        // no more than the limit in raw bytes.
        const bool decoded = hasBody(req.method);
        // A body that may be longer than a stranger may send is read only
        // once its sender is known: otherwise the answer goes out before
        // any of it is read, and the connection closes.
        auto declared = declaredLength(req);
        if (decoded && (!declared || *declared > UNJUDGED_BODY_BYTES)) {
            if (auto answer = app->judgeBeforeBody(req, RfConnection::peerPrivileged())) {
                RedfishLog::debug("Request " + RedfishLog::escapeForLog(req.method) + " " +
                                  RedfishLog::escapeForLog(req.path) + " from " +
                                  RedfishLog::escapeForLog(req.remote_addr) + " answered " +
                                  std::to_string(answer->status) + " before its body was read.");
                RfConnection::headAccepted(0);
                RfConnection::drainBeforeClose();
                writeAnswer(*answer, res);
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        RfConnection::headAccepted(decoded ? 2 * MAX_PAYLOAD_BYTES + 64 * 1024 : MAX_PAYLOAD_BYTES);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Headers and body leave in separate writes: without TCP_NODELAY the
    // body waits for the client's delayed acknowledgement (about 40 ms).
    server_->set_tcp_nodelay(true);
    // A port in use must fail to bind: no SO_REUSEPORT.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        RedfishLog::error("Request " + RedfishLog::escapeForLog(req.path) +
                          " raised an exception: " + RedfishLog::escapeForLog(what));
        writeAnswer(internalError(), res);
    });
    // The framework's own refusals (bad request line, too large, ...) get a
    // body in the service's form; answers that carry a body stay as they are.
    server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // The web server refused the head itself: the connection closes, and
        // a head cut short at its limit is answered 431.
        if (RfConnection::headRefused()) {
            RfConnection::closeAfterAnswer();
            res.set_header("Connection", "close");
            if (RfConnection::headLimitHit()) {
                res.status = 431;
                res.body.clear();
            }
        }
        if (!res.body.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Json body{{"status", res.status}, {"message", reasonText(res.status)}};
        res.set_content(text::jsonDumps(body), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));
}

int RfServer::bind(const std::string& host, int port, int* err, std::string* reason) {
    if (!valid()) {
        if (err) *err = 0;
        if (reason) *reason = "Failed to set up the TLS context";
        return -1;
    }
    errno = 0;
    int bound = -1;
    if (port == 0) {
        bound = server_->bind_to_any_port(host);
    } else if (server_->bind_to_port(host, port)) {
        bound = port;
    }
    if (bound >= 0) RfConnection::widenBacklog(*server_);
    if (bound < 0) {
        int e = errno;
        if (err) *err = e;
        if (reason) *reason = e ? std::strerror(e) : "Failed to bind " + host + ":" + std::to_string(port);
    }
    return bound;
}

RfConnection::ListenEnd RfServer::listen() { return RfConnection::serve(*server_); }

void RfServer::stop() {
    if (server_) RfConnection::stopServing(*server_);
}

// ---------------------------------------------------------------- RedfishURIs

void RedfishURIs::registerBluePrint(std::shared_ptr<const RouteGroup> group) {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queue.push_back(std::move(group));
}

std::vector<std::shared_ptr<const RouteGroup>> RedfishURIs::queuedGroups() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    return g_queue;
}

void RedfishURIs::clearQueueForTest() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    g_queue.clear();
}

std::shared_ptr<const RfApp> RedfishURIs::buildApp(std::shared_ptr<const RfResource> root,
                                                    std::shared_ptr<const RfResource> versions) {
    RfRouter router;
    for (const auto& group : queuedGroups()) {
        router.addGroup(*group);
    }
    addRootRoutes(router, root, versions);
    return std::make_shared<const RfApp>(std::move(router), std::move(root), std::move(versions));
}

std::string RedfishURIs::listenAddress() {
    std::string addr = RedfishGlobals::getHttpIPAddr();
    std::string nic = RedfishGlobals::getHttpNicName();
    if (RedfishGlobals::IPFormatChk(std::optional<std::string>(addr)) == 2 && !nic.empty() &&
        addr.find('%') == std::string::npos) {
        addr += "%" + nic;
    }
    return addr;
}

void RedfishURIs::rfApi_OlvuServer(std::shared_ptr<const RfResource> root, std::shared_ptr<const RfResource> versions,
                                   SSL_CTX* tls, const std::string& host, int port) {
    RedfishLog::info("Redfish server[" + host + ", " + std::to_string(port) + "] is start.");
    auto app = buildApp(std::move(root), std::move(versions));
    RfServer server(app, RedfishGlobals::getHttpsFlag() ? tls : nullptr);
    int err = 0;
    std::string reason;
    if (server.bind(listenAddress(), RedfishGlobals::getHttpPort(), &err, &reason) < 0) {
        RedfishLog::error("Failed to start redfish-server. " + reason);
        Json line = Json::array({err ? err : 1, "Redfish server start failed. " + reason + "."});
        std::fputs((text::pyRepr(line) + "\n\n").c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    RedfishLog::debug("Start-up phase: listening.", false);
    const RfConnection::ListenEnd end = server.listen();
    if (end.stopped) return;
    RedfishLog::error("Redfish server stopped accepting connections: " + end.reason + ".");
    Json line = Json::array({end.error ? end.error : 1, "Redfish server stopped accepting connections. " + end.reason + "."});
    std::fputs((text::pyRepr(line) + "\n\n").c_str(), stdout);
    std::fflush(stdout);
    throw RedfishStartupExit{1};
}

// ---------------------------------------------------------------- removeNode

void RedfishURIs::replaceLinkId(Json& resource, const char* link, const std::string& id) {
    auto it = resource.find(link);
    if (it != resource.end() && it->is_object()) {
        auto odata = it->find("@odata.id");
        if (odata != it->end() && odata->is_string()) {
            *odata = text::replaceAll(odata->get_ref<const std::string&>(), "entityID", id);
        }
    }
}

Json RedfishURIs::removeNode(Json resource, bool vlanPruned, const std::string& id, const Json& answer) {
    auto replaceLink = [&](const char* link) { replaceLinkId(resource, link, id); };
    auto dropLink = [&](const char* link) {
        auto it = resource.find(link);
        if (it != resource.end() && it->is_object()) {
            it->erase("@odata.id");
        }
    };
    if (!resource.is_object()) {
        return resource;
    }
    if (!vlanPruned) {
        replaceLink("VLANs");
    }
    replaceLink("Statistics");
    if (resource.contains("Sff")) {
        const Json* support = answer.is_object() && answer.contains("IsSupportSff") ? &answer["IsSupportSff"] : nullptr;
        if (support && support->is_boolean() && !support->get<bool>()) {
            dropLink("Sff");
        } else {
            replaceLink("Sff");
        }
    }
    if (answer.is_object() && answer.contains("PortType") && answer["PortType"] == "Virtual") {
        dropLink("VLANs");
        dropLink("Statistics");
        dropLink("Sff");
    }
    return resource;
}
