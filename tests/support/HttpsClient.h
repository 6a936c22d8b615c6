#pragma once
// One HTTPS request to a local agent process over libcurl, its self-signed
// certificate trusted from a CA file (the certificate names no address, so
// the host name is not checked).
#include <string>
#include <utility>

// (status, body); status 0 when no answer came. `token` (when not null) goes
// in "X-Auth-Token"; a POST sends `body` as JSON.
std::pair<long, std::string> httpsRequest(int port, const std::string& caFile, const std::string& method,
                                          const std::string& path, const std::string& body = "",
                                          const char* token = nullptr);
