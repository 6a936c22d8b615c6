#include "lib/common/RedfishClient/RedfishClient.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectReply(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* out = static_cast<std::string*>(userdata);
    out->append(ptr, size * nmemb);
    return size * nmemb;
}

struct UrlParts {
    std::string host;  // as in the URL (IPv6 in brackets)
    std::string port;
    std::string rewritten;  // the URL with the host replaced
};

// Splits off the host of the URL and puts `peerName` in its place.
std::optional<UrlParts> rewriteHost(const std::string& url, const std::string& peerName) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
    parts.host = part;
    curl_free(part);
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    parts.port = part;
    curl_free(part);
    curl_url_set(u.get(), CURLUPART_ZONEID, nullptr, 0);
    if (curl_url_set(u.get(), CURLUPART_HOST, peerName.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return std::nullopt;
    parts.rewritten = part;
    curl_free(part);
    return parts;
}

// Chain verification of a connection verified by key: the leaf's key pin
// goes to the check; a refusal fails the handshake.
int verifyByKey(X509_STORE_CTX* ctx, void* arg) {
    const auto& check = *static_cast<const std::function<bool(const std::string&)>*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    bool ok = false;
    try {
        std::string pin = leaf ? tlsKeyPin(leaf) : std::string();
        ok = !pin.empty() && check(pin);
    } catch (...) {
        LOG_EXCEPTION(logger(), "Certificate check failed.");
    }
    if (ok) return 1;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Progress of a transfer: a non-zero answer cuts it.
int progressCheck(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& f = *static_cast<const std::function<bool()>*>(cancelled);
    return f() ? 1 : 0;
}

// libcurl hands over the TLS context of a new connection here.
CURLcode installKeyCheck(CURL*, void* sslCtx, void* check) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), verifyByKey, check);
    return CURLE_OK;
}

// A connection from the fixed source port of reduced-port mode. The side
// that closes a TCP connection first keeps its address and port in
// TIME_WAIT for a minute, and a new connection from that port to the same
// BMC cannot be made meanwhile. Every request asks the BMC to close
// ("Connection: close"), and HTTP has the server close first then; so the
// client waits for the BMC's close before it closes its own side: the
// TIME_WAIT lies with the BMC and the port is free for the next request at
// once. The sockets allow a bind beside connections of the same port to
// other peers (the pass-through of this mode uses the port too).
int fixedPortSockopt(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        LOG_DEBUG(logger(), text::format("SO_REUSEADDR on the request socket failed: errno %d.", errno));
    // Beside the socket that holds the port (RequestPortHold).
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        LOG_DEBUG(logger(), text::format("SO_REUSEPORT on the request socket failed: errno %d.", errno));
    return CURL_SOCKOPT_OK;
}

struct PortHold {
    std::mutex mutex;
    int fd = -1;
    int port = 0;
    bool takenLogged = false;  // "taken by another process" logged, not yet held again
};

PortHold& portHold() {
    static PortHold* h = new PortHold();
    return *h;
}

// A socket bound to `port` on every address, with SO_REUSEPORT only; -1 and
// errno when the port cannot be had.
int bindHold(int port) {
    const int on = 1, off = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // One IPv6 socket that also takes the IPv4 addresses.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        const int err = errno;
        ::close(fd);
        errno = err;
        if (err == EADDRINUSE) return -1;
    }
    // No IPv6 here: the IPv4 addresses.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

int fixedPortClose(void* clientp, curl_socket_t fd) {
    const auto& cancelled = *static_cast<const std::function<bool()>*>(clientp);
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                              std::chrono::duration<double>(RedfishClient::PEER_CLOSE_WAIT));
    bool peerClosed = false;
    // Whatever the peer still sends (its TLS close alert) is read and
    // dropped until its end of the stream.
    char sink[4096];
    while (!(cancelled && cancelled())) {
        ssize_t n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) {
            peerClosed = true;
            break;
        }
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // reset, or never connected
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    if (peerClosed) {
        // Our end of the stream; the port is free once the peer has
        // acknowledged it (LAST_ACK ends), one round trip later.
        ::shutdown(fd, SHUT_WR);
        for (;;) {
            tcp_info info{};
            socklen_t len = sizeof(info);
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) break;
            if (Steady::now() >= deadline) {
                peerClosed = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!peerClosed) {
        // A peer that keeps the connection open past the answer (or a
        // request cut on purpose): the connection is reset rather than left
        // to hold the port for a minute. The answer, if any, was read whole.
        linger off{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    }
    return ::close(fd);
}

}  // namespace

bool RequestPortHold::take(int port) {
    auto& h = portHold();
    std::lock_guard<std::mutex> g(h.mutex);
    if (h.fd >= 0 && h.port == port) return true;
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
    h.port = 0;
    if (port <= 0 || port > 65535) return false;
    int fd = bindHold(port);
    if (fd < 0) {
        const int err = errno;
        if (!h.takenLogged)
            LOG_WARNING(logger(), text::format("The request port %d is taken by another process (errno %d): requests "
                                               "to the BMC wait until it is free.",
                                               port, err));
        h.takenLogged = true;
        return false;
    }
    if (h.takenLogged) LOG_INFO(logger(), text::format("The request port %d is free again and held.", port));
    h.takenLogged = false;
    h.fd = fd;
    h.port = port;
    return true;
}

int RequestPortHold::heldPort() {
    auto& h = portHold();
    std::lock_guard<std::mutex> g(h.mutex);
    return h.fd >= 0 ? h.port : 0;
}

void RequestPortHold::release() {
    auto& h = portHold();
    std::lock_guard<std::mutex> g(h.mutex);
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
    h.port = 0;
    h.takenLogged = false;
}

std::string tlsKeyPin(x509_st* cert) {
    unsigned char* der = nullptr;
    int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
    if (len <= 0) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

RedfishClient::RedfishClient(std::string method, std::string url, std::optional<std::string> data,
                             std::map<std::string, std::string> headers, double timeout, TlsPeerCheck tls)
    : method_(std::move(method)),
      url_(std::move(url)),
      data_(std::move(data)),
      headers_(std::move(headers)),
      timeout_(timeout),
      tls_(std::move(tls)) {}

std::optional<BmcHttpReply> RedfishClient::attempt(std::string* error) {
    globalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw RedfishTransportError("Cannot create an HTTP client context.");
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    std::string url = url_;
    bool https = text::lower(url.substr(0, 8)) == "https://";

    curl_slist* connectTo = nullptr;
    if (https && !tls_.peerName.empty()) {
        auto parts = rewriteHost(url_, tls_.peerName);
        if (!parts) throw RedfishTransportError("Invalid URL.");
        std::string host = parts->host;
        if (host != tls_.peerName) {
            std::string peer = tls_.peerName.find(':') != std::string::npos ? "[" + tls_.peerName + "]" : tls_.peerName;
            std::string rule = peer + ":" + parts->port + ":" + host + ":" + parts->port;
            connectTo = curl_slist_append(connectTo, rule.c_str());
            url = parts->rewritten;
        }
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connectGuard(connectTo, curl_slist_free_all);

    // The peer gets the headers given and nothing of libcurl's own choice: a
    // name without a value drops libcurl's "Accept: */*", its form content
    // type for a body and "Expect: 100-continue". The request line's framing
    // ("Content-Length" of a body) and "Host" when none is given stay.
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : headers_) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    for (const char* own : {"Accept", "Content-Type", "Expect"}) {
        bool given = false;
        for (const auto& kv : headers_) given = given || text::lower(kv.first) == text::lower(own);
        if (!given) hdrs = curl_slist_append(hdrs, (std::string(own) + ":").c_str());
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrGuard(hdrs, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (data_) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data_->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(data_->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // The time-out bounds the connection set-up and each wait for data.
    long ms = static_cast<long>(timeout_ * 1000);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout_))));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 3 * ms);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (https && tls_.keyCheck) {
        // Verified by the key alone: no anchors are read, and the name only
        // when one is given (a BMC's own certificate names itself, not the
        // address it is reached at).
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installKeyCheck);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls_.keyCheck);
        if (tls_.peerName.empty()) curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!tls_.caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, tls_.caFile.c_str());
    }
    if (https && CommonMethods::getReducePort()) {
        const long port = static_cast<long>(CommonMethods::getHttpRequestPort());
        // The port is held from the process's start; one taken by another
        // process before is taken up as soon as it is free.
        if (!RequestPortHold::take(static_cast<int>(port)))
            throw RequestPortTaken(text::format("the request port %ld is taken by another process", port));
        curl_easy_setopt(h, CURLOPT_LOCALPORT, port);
        curl_easy_setopt(h, CURLOPT_LOCALPORTRANGE, 1L);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, fixedPortSockopt);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, fixedPortClose);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &cancelled_);
    }
    if (cancelled_) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCheck);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        *error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return BmcHttpReply{status, std::move(body)};
}

std::optional<BmcHttpReply> RedfishClient::request() {
    if (method_ != "POST" && method_ != "GET" && method_ != "DELETE" && method_ != "PATCH") return std::nullopt;
    std::string lastError;
    for (int i = 0; i < 2; ++i) {
        if (cancelled_ && cancelled_()) throw RedfishTransportError("Request cancelled.");
        std::string error;
        auto reply = attempt(&error);
        if (reply) return reply;
        lastError = error;
        LOG_DEBUG(logger(), text::format("Request attempt %d failed: %s", i + 1, error.c_str()));
        if (i == 0) Clock::get()->waitFor(RETRY_WAIT);
    }
    throw RedfishTransportError(lastError);
}
