// The certificates the agent makes for itself stay valid when the wall clock
// is stepped: checked at times two days back, at the epoch and decades ahead.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "TempRoot.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

CertPtr loadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return c;
}

// Verifies the self-signed certificate against itself as the only anchor, as
// the local clients do, with the check's time set to `when`.
int verifyAt(X509* cert, time_t when) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), cert);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

}  // namespace

class CertClockStep : public TempRoot {};

TEST_F(CertClockStep, MadeCertificateIsValidWhateverTheWallClockSays) {
    std::filesystem::copy_file(std::string(OLVU_SOURCE_DIR) + "/config/tls.ini", root_ + "/config/tls.ini");
    auto [crt, key] = CommonMethods::generateCA(CommonMethods::certDir("socket"), "socket");
    ASSERT_FALSE(crt.empty());
    CertPtr cert = loadCert(crt);
    ASSERT_TRUE(cert);
    const time_t now = std::time(nullptr);
    struct Case {
        const char* what;
        time_t when;
    };
    const Case cases[] = {
        {"now", now},
        {"clock stepped back two days", now - 2 * 86400},
        {"clock stepped back a year", now - 366 * 86400},
        {"clock at the epoch (dead clock battery)", 1},
        {"clock stepped forward forty years", now + 40LL * 366 * 86400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifyAt(cert.get(), c.when), X509_V_OK)
            << c.what << ": " << X509_verify_cert_error_string(verifyAt(cert.get(), c.when));
}
