#pragma once
// A test certificate authority and a server certificate signed by it for the
// simulated BMC's HTTPS service, valid for 127.0.0.1, ::1 and localhost.
#include <string>

namespace sim::bmc {

struct CertFiles {
  std::string caFile;     // the CA certificate (PEM): the trust anchor for clients
  std::string certFile;   // the server certificate (PEM)
  std::string keyFile;    // the server key (PEM, mode 0600)
  std::string caKeyFile;  // the CA's key (PEM, mode 0600); "" when not known
};

// Writes ca.pem, ca.key, server.pem and server.key into `dir` (created when
// missing).
bool generateCertificates(const std::string& dir, CertFiles* out, std::string* error);

// A further server certificate with a new key, as <name>.pem and <name>.key
// in `dir`, for the same names: signed by the CA of `ca` (its caFile and
// caKeyFile), or self-signed, as a BMC's own certificate is, when `ca` is
// null. `out->caFile` is the issuer's certificate (the certificate itself
// when self-signed).
bool generateServerCertificate(const std::string& dir, const std::string& name, const CertFiles* ca,
                               CertFiles* out, std::string* error);

}  // namespace sim::bmc
