// A wall clock stepped back after the monitor made its socket certificate:
// a client that starts afterwards (a restarted Redfish process) still trusts
// the monitor's certificate and is served.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "tests/support/Loopback.h"

namespace fs = std::filesystem;

namespace {

// A self-signed pair as an older build made it (valid from one day before
// its making), made `aheadSeconds` in the future of the current clock: what
// the clock sees after being stepped back by that much.
void writePairMadeAhead(const std::string& dir, long aheadSeconds) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), aheadSeconds - 24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), aheadSeconds + 3650L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    fs::create_directories(dir);
    FILE* f = std::fopen((dir + "/socket.crt").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen((dir + "/socket.key").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

class SocketClockStep : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "olvu-clockstep-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        fs::create_directories(root + "/config");
        fs::copy_file(std::string(OLVU_SOURCE_DIR) + "/config/tls.ini", root + "/config/tls.ini");
        std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_user=nobody-here\n";
        CommonMethods::setProjectAbsolutePath(root);
        port = freeLoopbackPort();
    }
    void TearDown() override {
        Client::reset();
        Server::shutdown();
        while (Server::activeConnections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove_all(root);
    }
    std::string root;
    int port = 0;
};

}  // namespace

TEST_F(SocketClockStep, ClientStartedAfterTheClockWentBackTwoDaysIsServed) {
    writePairMadeAhead(CommonMethods::certDir("socket"), 2 * 86400);
    ASSERT_EQ(Server::initServer(port, [](const std::string&, const SocketPeer&) -> Json { return "ok"; }),
              Json::array({0, "Socket server start successfully."}));
    ASSERT_EQ(Client::initClient(port), Json::array({0, "Socket client init successfully."}));
    EXPECT_EQ(Client::sendMsg("x"), Json::array({0, "ok"}));
    EXPECT_FALSE(Server::getOLVUCertificateError());
}
