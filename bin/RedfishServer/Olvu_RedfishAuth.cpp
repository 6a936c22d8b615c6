#include "bin/RedfishServer/Olvu_RedfishAuth.h"

#include <openssl/crypto.h>

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"

RfToken HTTPAuth::getRfToken(const httplib::Request& req) {
    if (!req.has_header("X-Auth-Token")) {
        return std::nullopt;
    }
    return req.get_header_value("X-Auth-Token");
}

bool HTTPAuth::tokenEquals(std::string_view given, std::string_view expected) {
    if (given.empty() || expected.empty() || given.size() != expected.size()) {
        return false;
    }
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

namespace {

// The monitor's verdict on a token: nothing when it accepts it, else the
// answer (401 for a refused token, 500 when the monitor could not judge).
std::optional<RfAnswer> judgeToken(RedfishBackend& backend, const RfToken& token) {
    Json reply = backend.getVemoSmsInfo(token);
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (!reply.is_array()) {
        return RedfishGlobals::makeResponse(RedfishGlobals::internalErrInfo, RedfishGlobals::internalErrCode);
    }
    return std::nullopt;
}

bool isRead(const std::string& method) { return method == "GET" || method == "HEAD"; }

}  // namespace

RfHandler HTTPAuth::rfAuthRequired(RfHandler handler, TokenJudge judge) const {
    std::string challenge = scheme_ + " realm=\"" + realm_ + "\"";
    const bool handlerJudges = judge == TokenJudge::Handler;
    return [handler = std::move(handler), handlerJudges, challenge](const RfRequest& rq) -> RfAnswer {
        RfToken token = getRfToken(rq.http);
        if (!token || token->empty()) {
            RfAnswer ans = RedfishGlobals::makeUnauthorized();
            ans.headers.emplace_back("WWW-Authenticate", challenge);
            return ans;
        }
        auto backend = RedfishBackend::get();
        const auto agentToken = backend->agentToken();
        if (agentToken && !tokenEquals(*token, *agentToken)) {
            return RedfishGlobals::makeUnauthorized();
        }
        auto sms = rq.params.find("sms");
        auto smsID = rq.params.find("smsID");
        if (sms != rq.params.end() && smsID != rq.params.end()) {
            if (auto answer = RedfishGlobals::checkEffective(sms->second, smsID->second, token)) {
                // A wrong plug-in path is told only to a caller whose token
                // passes: a refused token gets 401 whatever the path, so
                // that the path cannot be learned without the token.
                if (answer->status != 401 && !agentToken) {
                    Json reply = backend->getVemoSmsInfo(token);
                    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
                }
                return *answer;
            }
        }
        // No request is answered on what it holds before its token is
        // judged. A route whose handler forwards the token has the monitor
        // judge it there; but a change may be refused for its body or its
        // If-Match value before anything is forwarded, so a change is judged
        // here first. A read of such a route (the BMC's hot path) costs no
        // second request: it changes nothing, and an answer it makes without
        // the monitor (a refused id, say) is held back until the token has
        // been judged. A token the process holds itself was compared above;
        // the routes that forward nothing still ask the monitor.
        const bool judgeAfter = handlerJudges && isRead(rq.http.method) && !agentToken;
        if (!handlerJudges || (!agentToken && !judgeAfter)) {
            if (auto verdict = judgeToken(*backend, token)) return *verdict;
        }
        const std::string& method = rq.http.method;
        if (method == "POST" || method == "PATCH" || method == "DELETE") {
            RedfishGlobals::recordRequesterInfo(rq.http);
        }
        RfAnswer answer = [&] {
            // Every body reaches its handler as UTF-8 text.
            if (auto refusal = RedfishGlobals::refuseNonTextBody(rq.http)) return *refusal;
            return handler(rq);
        }();
        if (judgeAfter && answer.status >= 400 && answer.status != 401) {
            if (auto verdict = judgeToken(*backend, token)) return *verdict;
        }
        return answer;
    };
}
