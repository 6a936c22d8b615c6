#pragma once
// The authentication wrapper that every route puts in front of its handler.
#include <string>
#include <string_view>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/common/Olvu_RedfishRouter.h"

// Who has the monitor judge a request's token: the wrapper, before the
// handler runs (the default), or the handler itself, whose every request to
// the monitor carries the token and which answers a refusal with 401. On a
// Handler route the wrapper still judges a change (POST, PATCH, DELETE)
// before its handler runs, and a read whose handler answered an error
// without the monitor before that answer goes out: no request is answered
// on its content before its token is judged.
enum class TokenJudge { Wrapper, Handler };

class HTTPAuth {
public:
    HTTPAuth(std::string scheme, std::string realm) : scheme_(std::move(scheme)), realm_(std::move(realm)) {}
    virtual ~HTTPAuth() = default;

    // Wraps `handler`: a request without a token (or with an empty one) is
    // answered 401 with "WWW-Authenticate"; a URL holding sms and smsID is
    // checked against the BMC-assigned pair; the monitor judges the token
    // before the handler runs unless `judge` says the handler has it judged;
    // POST, PATCH and DELETE are written to the log.
    RfHandler rfAuthRequired(RfHandler handler, TokenJudge judge = TokenJudge::Wrapper) const;

    // The "X-Auth-Token" header's value, or nothing when it is absent.
    static RfToken getRfToken(const httplib::Request& req);
    // Constant-time comparison; an empty token never matches.
    static bool tokenEquals(std::string_view given, std::string_view expected);

    const std::string& scheme() const { return scheme_; }
    const std::string& realm() const { return realm_; }

private:
    std::string scheme_;
    std::string realm_;
};

// Each route group holds its own instance; instances share nothing.
class RfHTTPBasicOrTokenAuth : public HTTPAuth {
public:
    RfHTTPBasicOrTokenAuth() : HTTPAuth("Basic", "Authentication Required") {}
};
