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

RfHandler HTTPAuth::rfAuthRequired(RfHandler handler, TokenJudge judge) const {
    std::string challenge = scheme_ + " realm=\"" + realm_ + "\"";
    const bool judgeToken = judge == TokenJudge::Wrapper;
    return [handler = std::move(handler), judgeToken, challenge](const RfRequest& rq) -> RfAnswer {
        RfToken token = getRfToken(rq.http);
        if (!token || token->empty()) {
            RfAnswer ans = RedfishGlobals::makeUnauthorized();
            ans.headers.emplace_back("WWW-Authenticate", challenge);
            return ans;
        }
        auto backend = RedfishBackend::get();
        if (auto agentToken = backend->agentToken()) {
            if (!tokenEquals(*token, *agentToken)) {
                return RedfishGlobals::makeUnauthorized();
            }
        }
        auto sms = rq.params.find("sms");
        auto smsID = rq.params.find("smsID");
        if (sms != rq.params.end() && smsID != rq.params.end()) {
            if (auto answer = RedfishGlobals::checkEffective(sms->second, smsID->second, token)) {
                return *answer;
            }
        }
        if (judgeToken) {
            Json reply = backend->getVemoSmsInfo(token);
            if (RedfishGlobals::isTokenRefused(reply)) {
                return RedfishGlobals::makeUnauthorized();
            }
            if (!reply.is_array()) {
                return RedfishGlobals::makeResponse(RedfishGlobals::internalErrInfo, RedfishGlobals::internalErrCode);
            }
        }
        const std::string& method = rq.http.method;
        if (method == "POST" || method == "PATCH" || method == "DELETE") {
            RedfishGlobals::recordRequesterInfo(rq.http);
        }
        // Every body reaches its handler as UTF-8 text.
        if (auto refusal = RedfishGlobals::refuseNonTextBody(rq.http)) return *refusal;
        return handler(rq);
    };
}
