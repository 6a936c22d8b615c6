/*
 * Checks how the cipher list is read, how certificate pairs are made and reused, and what the
 * resulting server context accepts. getTlsContext takes its ciphers from config/tls.ini and its
 * pair from config/https_crt, and is expected to remove the key file once the context is ready.
 * connectOnce then proves the context with a real connection between a thread and the test itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "TempRoot.h"

using CM = CommonMethods;

namespace {

// Gives 0 when the path cannot be examined, so a missing file fails the comparison with 0600.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string certText(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One TLS connection on loopback: the server answers "hi" once.
struct Handshake {
    bool ok = false;
    std::string protocol;
    std::string reply;
};

// ok stays false when the sockets cannot be set up as well as when the handshake is refused.
Handshake connectOnce(SSL_CTX* serverCtx, const std::string& caFile, int clientMaxVersion) {
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the system picks a free one, and getsockname writes it back into
    // addr for the client. Listening before the thread starts lets the client connect even if
    // accept has not been reached yet.
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(ls);
        return {};
    }
    std::thread server([&] {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "hi", 2);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    });

    Handshake out;
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(cctx, clientMaxVersion);
    SSL_CTX_load_verify_locations(cctx, caFile.c_str(), nullptr);
    // The client trusts only caFile and also demands the name localhost, so ok means that the
    // certificate was verified, not just that a session came up.
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) == 1) {
            out.ok = true;
            out.protocol = SSL_get_version(ssl);
            char buf[16];
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) out.reply.assign(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
    }
    ::close(fd);
    // The client socket is closed first, which ends a server still waiting for data. The join must
    // come before ls is closed and the function returns, because the thread uses the locals by
    // reference.
    server.join();
    ::close(ls);
    SSL_CTX_free(cctx);
    // A refused handshake leaves entries in this thread's OpenSSL error queue that could confuse
    // later calls.
    ERR_clear_error();
    return out;
}

}  // namespace

class CommonTls : public TempRoot {};

TEST_F(CommonTls, CipherSuitesKeepOnlyPlainNames) {
    EXPECT_TRUE(CM::getCipherSuites().empty());
    // Colons and blanks separate names in an OpenSSL cipher string, so an entry containing one is
    // dropped, as are the empty entry and the number.
    write("config/tls.ini", R"({"cipherSuites": ["ECDHE-RSA-AES128-GCM-SHA256", "BAD:NAME", "", 5, "A B"]})");
    EXPECT_EQ(CM::getCipherSuites(), std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
    write("config/tls.ini", "{not json");
    EXPECT_THROW(CM::getCipherSuites(), std::runtime_error);
}

TEST_F(CommonTls, ShippedCipherListIsUsable) {
    const std::string shipped = std::string(OLVU_SOURCE_DIR) + "/config/tls.ini";
    std::filesystem::copy_file(shipped, path("config/tls.ini"));
    const auto names = CM::getCipherSuites();
    ASSERT_FALSE(names.empty());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Names are tried one at a time because OpenSSL accepts a list as soon as one of its names is
    // usable, which would hide an unknown one.
    for (const auto& n : names) EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, n.c_str()), 1) << n;
    SSL_CTX_free(ctx);
}

TEST_F(CommonTls, GenerateCA) {
    const std::string dir = path("config/socket_crt");
    auto [crt, key] = CM::generateCA(dir, "socket");
    EXPECT_EQ(crt, dir + "/socket.crt");
    EXPECT_EQ(key, dir + "/socket.key");
    EXPECT_EQ(modeOf(dir), 0600u);
    EXPECT_EQ(modeOf(crt), 0600u);
    EXPECT_EQ(modeOf(key), 0600u);
    const std::string first = certText(crt);
    EXPECT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);

    // Both present: reused.
    EXPECT_EQ(CM::generateCA(dir, "socket"), std::make_pair(crt, key));
    EXPECT_EQ(certText(crt), first);
    // Certificate without its key: a new pair.
    std::filesystem::remove(key);
    CM::generateCA(dir, "socket");
    EXPECT_TRUE(exists(key));
    EXPECT_NE(certText(crt), first);

    // Outside the install root nothing is created.
    EXPECT_EQ(CM::generateCA("/tmp/olvu_outside_crt", "x"), std::make_pair(std::string(), std::string()));
    EXPECT_FALSE(exists("/tmp/olvu_outside_crt"));
    // This path begins with the root but leads out of it through "..", and the next one merely
    // shares its leading characters, so comparing text prefixes would not be enough.
    EXPECT_EQ(CM::generateCA(root_ + "/config/../../olvu_escape", "x"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(CM::generateCA(root_ + "_sibling/config", "x"), std::make_pair(std::string(), std::string()));
}

TEST_F(CommonTls, NoCipherListNoContext) {
    EXPECT_EQ(CM::getTlsContext(), nullptr);
    write("config/tls.ini", R"({"cipherSuites": ["NOSUCH-CIPHER"]})");
    EXPECT_THROW(CM::getTlsContext(), std::runtime_error);
    // Unusable ciphers must not leave a key behind.
    EXPECT_FALSE(exists(path("config/https_crt/https.key")));
}

TEST_F(CommonTls, ContextSpeaksTls12OnlyAndDropsTheKey) {
    std::filesystem::copy_file(std::string(OLVU_SOURCE_DIR) + "/config/tls.ini", path("config/tls.ini"));
    SSL_CTX* ctx = CM::getTlsContext();
    ASSERT_NE(ctx, nullptr);
    const std::string crt = path("config/https_crt/https.crt");
    EXPECT_TRUE(exists(crt));
    EXPECT_FALSE(exists(path("config/https_crt/https.key")));

    // The client offers up to TLS 1.3 and must still end up with 1.2; the later attempt, capped at
    // 1.1, must fail.
    const Handshake h = connectOnce(ctx, crt, TLS1_3_VERSION);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.protocol, "TLSv1.2");
    EXPECT_EQ(h.reply, "hi");
    EXPECT_FALSE(connectOnce(ctx, crt, TLS1_1_VERSION).ok);
    // The caller owns the context it was given and has to free it.
    SSL_CTX_free(ctx);

    // Next start: the certificate is found without its key, a new pair is made.
    const std::string firstCert = certText(crt);
    ctx = CM::getTlsContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(certText(crt), firstCert);
    EXPECT_TRUE(connectOnce(ctx, crt, TLS1_2_VERSION).ok);
    SSL_CTX_free(ctx);

    // A key left behind with its certificate is reused and then removed.
    CM::generateCA(path("config/https_crt"), "https");  // makes a fresh pair
    const std::string kept = certText(crt);
    ctx = CM::getTlsContext();
    // The same certificate text shows that the pair was reused, not made anew.
    EXPECT_EQ(certText(crt), kept);
    EXPECT_FALSE(exists(path("config/https_crt/https.key")));
    SSL_CTX_free(ctx);
}
