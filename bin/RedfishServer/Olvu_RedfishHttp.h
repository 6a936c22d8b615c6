#pragma once
// The request and answer types of the Redfish service's handlers.
#include <httplib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// URL variables of the matched route (sms, smsID, item ids).
using RouteParams = std::map<std::string, std::string, std::less<>>;

// One answer: status, body and content type, plus extra headers (ETag,
// WWW-Authenticate, Allow).
struct RfAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k == name) {
                return &v;
            }
        }
        return nullptr;
    }
};

// A request as a handler sees it: the framework's request and the URL
// variables of the route it matched.
struct RfRequest {
    const httplib::Request& http;
    const RouteParams& params;

    // The URL variable, or "" when the route has none of that name.
    const std::string& param(std::string_view name) const {
        static const std::string empty;
        auto it = params.find(name);
        return it == params.end() ? empty : it->second;
    }
};
