/*
 * Makes X.509 certificates with OpenSSL and stores them and their keys as PEM files. Both public
 * functions take the same path: a fresh P-256 key goes to makeCert, which fills in and signs the
 * certificate, and writePem saves each part. One builds a CA and a server certificate under it;
 * the other reads a CA back from its files or lets the new certificate sign itself. No state is
 * kept between calls, so the paths in CertFiles are what links them.
 */
#include "sim/bmc/Certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace sim::bmc {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

// X509_add_ext stores a copy of the extension, so `ext` is freed here whether or not adding it
// worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind "hash" and "keyid": the first is computed from the
  // subject's public key, the second copied from the issuer's key identifier. The public key must
  // therefore be set before the extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// With a null `issuer` the certificate names itself as issuer and `key` signs it; `issuer` and
// `issuerKey` are passed together or both left null. Returns null when an extension or the
// signature fails.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the serial a positive number that fits 16 bytes in DER: a first
  // byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour back, so a client whose clock runs a little behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 5);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Simulated BMC"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok &= addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok &= addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok &= addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok &= addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok &= addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    ok &= addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    ok &= addExt(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  // A non-null key selects key output and `cert` is ignored. The mode is set on the open file
  // while it is still empty.
  if (key) {
    ::fchmod(fileno(f.get()), 0600);
    return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  return PEM_write_X509(f.get(), cert) == 1;
}

}  // namespace

bool generateCertificates(const std::string& dir, CertFiles* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  // The error_code overload does not throw; a directory that could not be made shows up later,
  // when writePem fails to open its file.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return fail("key generation failed");
  CertPtr caCert = makeCert(caKey.get(), "Simulated BMC test CA", nullptr, nullptr, true);
  if (!caCert) return fail("CA certificate failed");
  CertPtr cert = makeCert(key.get(), "127.0.0.1", caCert.get(), caKey.get(), false);
  if (!cert) return fail("server certificate failed");
  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/ca.key"};
  if (!writePem(files.caFile, caCert.get(), nullptr) || !writePem(files.certFile, cert.get(), nullptr) ||
      !writePem(files.keyFile, nullptr, key.get()) || !writePem(files.caKeyFile, nullptr, caKey.get()))
    return fail("cannot write certificate files");
  *out = files;
  return true;
}

bool generateServerCertificate(const std::string& dir, const std::string& name, const CertFiles* ca,
                               CertFiles* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");
  CertPtr caCert;
  KeyPtr caKey;
  if (ca) {
    std::unique_ptr<FILE, Deleter> cf(std::fopen(ca->caFile.c_str(), "r"));
    std::unique_ptr<FILE, Deleter> kf(std::fopen(ca->caKeyFile.c_str(), "r"));
    if (!cf || !kf) return fail("cannot read the CA files");
    caCert.reset(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
    caKey.reset(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
    if (!caCert || !caKey) return fail("the CA files are not PEM");
  }
  CertPtr cert = ca ? makeCert(key.get(), "127.0.0.1", caCert.get(), caKey.get(), false)
                    : makeCert(key.get(), "127.0.0.1", nullptr, nullptr, false);
  if (!cert) return fail("server certificate failed");
  // Without a CA the certificate is its own trust anchor: for the name "alt", caFile and certFile
  // are both <dir>/alt.pem.
  CertFiles files{ca ? ca->caFile : dir + "/" + name + ".pem", dir + "/" + name + ".pem", dir + "/" + name + ".key",
                  ca ? ca->caKeyFile : ""};
  if (!writePem(files.certFile, cert.get(), nullptr) || !writePem(files.keyFile, nullptr, key.get()))
    return fail("cannot write certificate files");
  *out = files;
  return true;
}

}  // namespace sim::bmc
