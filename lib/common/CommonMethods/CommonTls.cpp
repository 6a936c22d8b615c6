// TLS material: the cipher list, self-signed certificates and the TLS 1.2
// server context.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonDetail.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/CommonMethods/LocalLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Builds a server-side TLS 1.2 context from a configured cipher list and a self-signed certificate
// made on demand. Control runs from getTlsContext to setupTlsContext, which reads the cipher
// names, has generateCA supply the certificate and key files, loads both and deletes the key file.
// An empty cipher list ends this early, before a file is made, and yields a null context. The
// state shared between calls is on disk: as the key file goes after each load, the next setup
// finds the pair incomplete and makes a new one. OpenSSL objects sit in owning pointers here, so a
// throw halfway still frees them.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Empties the OpenSSL error queue of the calling thread into the message, oldest entry first, as
// in "what: first; second". Since the queue is drained, a later failure does not repeat these
// entries.
std::string sslError(const std::string& what) {
    std::string out = what;
    unsigned long e;
    char buf[256];
    bool first = true;
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        out += first ? ": " : "; ";
        out += buf;
        first = false;
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The names are later joined with ":" into an OpenSSL cipher string, where characters such as ":",
// "!", "+" and "@" are operators. Admitting letters, digits and "-" alone keeps an entry like
// "ALL:!aNULL" from acting as a rule.
bool isValidCipherName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// True when `path` lies at or below `root` and has no ".." component.
bool isUnderRoot(const std::string& path, std::string root) {
    if (path.empty() || path[0] != '/') return false;
    for (const auto& part : text::split(path, "/"))
        if (part == "..") return false;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") return true;
    // The added slash keeps siblings out: with root "/opt/app", "/opt/app/config" matches and
    // "/opt/app2" does not.
    return path == root || text::startsWith(path, root + "/");
}

}  // namespace

// Creates the missing levels from the top down. Only the last level gets the requested mode;
// parents made on the way get 0750, so they can be entered while the rest is built.
void CommonMethods::makeDirs(const std::string& dir, mode_t mode) {
    std::string cur;
    const auto parts = text::split(dir, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) {
            if (i == 0) cur = "/";
            continue;
        }
        if (!cur.empty() && cur.back() != '/') cur += '/';
        cur += parts[i];
        // Trailing slashes leave empty parts behind the final name, so the last level is the one
        // followed by empty parts only: in "/a/b/" that is b.
        const bool last = i + 1 == parts.size() || [&] {
            for (size_t k = i + 1; k < parts.size(); ++k)
                if (!parts[k].empty()) return false;
            return true;
        }();
        const mode_t want = last ? mode : 0750;
        if (::mkdir(cur.c_str(), want) != 0) {
            if (errno != EEXIST) throw std::runtime_error("Create directory " + cur + " failed: " + std::strerror(errno));
            // An existing directory keeps the mode its owner gave it.
            continue;
        }
        // Made here: its mode, not narrowed by the creation mask, is set on
        // what was made.
        const int fd = ::open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool set = fd >= 0 && ::fchmod(fd, want) == 0;
        // Saved before close, which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!set) throw std::runtime_error("Set mode of " + cur + " failed: " + std::strerror(err));
    }
}

void CommonMethods::writePrivateFile(const std::string& path, const std::string& content) {
    // Replaced whole through a new 0600 file; a link at the path is replaced,
    // never followed.
    CommonFile::replaceFile(path, content, 0600, false);
}

namespace {

// The certificate is passed as both issuer and subject, which is what self-signing means here.
// X509_add_ext stores a copy, so ext is still freed by its own pointer.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw std::runtime_error(sslError("Add certificate extension"));
}

// The key of a new certificate: an ECDSA key on P-256 when the configured
// cipher suites take one (made in well under a millisecond, where an RSA key
// costs a start a fraction of a second), else RSA.
PkeyPtr newCertificateKey() {
    bool ecdsa = false;
    try {
        // One ECDSA name in the list is enough to choose the EC key. If the list cannot be read,
        // the exception is dropped and the RSA key is used.
        for (const auto& name : CommonMethods::getCipherSuites()) ecdsa = ecdsa || name.find("ECDSA") != std::string::npos;
    } catch (const std::exception&) {
    }
    return PkeyPtr(ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
}

// A new key and a self-signed server certificate, both in PEM form.
std::pair<std::string, std::string> makeSelfSigned() {
    PkeyPtr key = newCertificateKey();
    if (!key) throw std::runtime_error(sslError("Generate key"));
    X509Ptr cert(X509_new());
    if (!cert) throw std::runtime_error(sslError("Create certificate"));
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    {
        std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
        // At most 127 random bits keep the serial positive and within 16 bytes.
        if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
            !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
            throw std::runtime_error(sslError("Set certificate serial"));
    }
    // Valid from the epoch and without a fixed end (RFC 5280 4.1.2.5): a
    // wall clock stepped back (a dead clock battery starts at the epoch) or
    // forward never makes the certificate of a running agent not yet valid
    // or expired.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), 0) ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1)
        throw std::runtime_error(sslError("Set certificate validity"));
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The public key has to be set before the extensions, because the "hash" subject key
    // identifier below is computed from it.
    if (X509_set_pubkey(cert.get(), key.get()) != 1) throw std::runtime_error(sslError("Set certificate key"));
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // An ECDSA key only signs; an RSA key also carries the key exchange of
    // suites without ECDHE.
    addExtension(cert.get(), NID_key_usage,
                 EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC ? "critical,digitalSignature,keyCertSign"
                                                                : "critical,digitalSignature,keyEncipherment,keyCertSign");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last, as the signature covers the fields and extensions set above; a change
    // after it would make the signature invalid.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error(sslError("Sign certificate"));

    auto toPem = [](auto write) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || !write(bio.get())) throw std::runtime_error(sslError("Write PEM"));
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        // The memory belongs to the BIO and goes with it, so the text is copied out first.
        std::string out(data, static_cast<size_t>(len));
        return out;
    };
    std::string keyPem = toPem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    std::string certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
    return {std::move(certPem), std::move(keyPem)};
}

}  // namespace

// Absent content, or JSON without a cipherSuites array, gives an empty list, which setupTlsContext
// takes as TLS not being configured. Text that does not parse throws instead. Entries that are not
// strings or hold other characters are dropped one by one, and the file's order is kept.
std::vector<std::string> CommonMethods::getCipherSuites() {
    std::vector<std::string> out;
    const std::string path = joinRoot("config/tls.ini");
    const auto content = commondetail::readOptionalFile(path);
    if (!content) return out;
    std::string err;
    auto parsed = text::jsonLoads(*content, &err);
    if (!parsed) throw std::runtime_error("Invalid cipher file " + path + ": " + err);
    if (!parsed->is_object() || !parsed->contains("cipherSuites") || !(*parsed)["cipherSuites"].is_array()) return out;
    for (const auto& name : (*parsed)["cipherSuites"])
        if (name.is_string() && isValidCipherName(name.get<std::string>())) out.push_back(name.get<std::string>());
    return out;
}

std::string CommonMethods::certDir(const std::string& baseName) {
    return joinRoot("config/" + baseName + "_crt");
}

// Returns the paths of the certificate and key, or two empty strings when the directory is outside
// the project root. An existing pair is reused only when both files are there; a single leftover
// leads to a new pair.
std::pair<std::string, std::string> CommonMethods::generateCA(const std::string& filePath, const std::string& fileName) {
    if (!isUnderRoot(filePath, getProjectAbsolutePath())) return {"", ""};
    std::string dir = filePath;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string crt = dir + "/" + fileName + ".crt";
    const std::string key = dir + "/" + fileName + ".key";
    if (exists(crt) && exists(key)) return {crt, key};

    // Only the privileged process that builds the TLS material enters it.
    makeDirs(dir, 0600);
    // The old certificate goes first and the new one is written last, after its key. If the
    // process stops in between, the certificate is absent, so the next call makes a fresh pair and
    // does not reuse halves that do not belong together.
    if (exists(crt) && ::unlink(crt.c_str()) != 0)
        throw std::runtime_error("Remove " + crt + " failed: " + std::strerror(errno));
    auto [certPem, keyPem] = makeSelfSigned();
    writePrivateFile(key, keyPem);
    writePrivateFile(crt, certPem);
    return {crt, key};
}

// Returns false when no cipher suites are configured, leaving ctx as it was; other failures throw,
// possibly with ctx partly set up, so the caller should then discard it.
bool CommonMethods::setupTlsContext(SSL_CTX* ctx) {
    if (!ctx) throw std::invalid_argument("No TLS context.");
    const auto ciphers = getCipherSuites();
    if (ciphers.empty()) return false;
    const auto [crt, key] = generateCA(certDir(HTTPS), HTTPS);
    if (crt.empty()) throw std::runtime_error("Certificate directory lies outside the install root.");

    // Equal lower and upper limits pin the context to TLS 1.2. The list given to
    // SSL_CTX_set_cipher_list does not govern TLS 1.3 suites, so with that version shut out the
    // configured names decide alone.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw std::runtime_error(sslError("Set TLS version"));
    // With server preference on, the order of names in the configuration decides which shared
    // suite is chosen.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    // Old queue entries would otherwise show up in the messages built below.
    ERR_clear_error();
    const bool certOk = SSL_CTX_use_certificate_chain_file(ctx, crt.c_str()) == 1;
    const bool keyOk = certOk && SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    // The key lives only in memory from here on.
    removeFile(key);
    if (!certOk) throw std::runtime_error(sslError("Load certificate " + crt));
    if (!keyOk) throw std::runtime_error(sslError("Load private key " + key));
    if (SSL_CTX_check_private_key(ctx) != 1) throw std::runtime_error(sslError("Certificate and key do not match"));
    if (SSL_CTX_set_cipher_list(ctx, text::join(ciphers, ":").c_str()) != 1)
        throw std::runtime_error(sslError("Set cipher list"));
    return true;
}

// The caller owns the returned context and releases it with SSL_CTX_free. A null result means no
// cipher suites are configured; on that path and on an exception the context is freed here.
SSL_CTX* CommonMethods::getTlsContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error(sslError("Create TLS context"));
    try {
        if (!setupTlsContext(ctx)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } catch (...) {
        SSL_CTX_free(ctx);
        throw;
    }
    return ctx;
}
