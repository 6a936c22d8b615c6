#pragma once
// A test certificate authority and a server certificate signed by it for the
// simulated BMC's HTTPS service, valid for 127.0.0.1, ::1 and localhost.
#include <string>

namespace sim::bmc {

struct CertFiles {
  std::string caFile;    // the CA certificate (PEM): the trust anchor for clients
  std::string certFile;  // the server certificate (PEM)
  std::string keyFile;   // the server key (PEM, mode 0600)
};

// Writes ca.pem, server.pem and server.key into `dir` (created when missing).
bool generateCertificates(const std::string& dir, CertFiles* out, std::string* error);

}  // namespace sim::bmc
