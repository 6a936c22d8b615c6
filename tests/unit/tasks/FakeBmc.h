/*
 * Each request takes one path under the mutex: it is recorded, then checked against the scripted
 * faults, then the subscription collection, then a single subscription, then the fixed documents,
 * and ends in a 404 if nothing matched. Tests steer the answers through the public fields and read
 * the outcome from the same fields or from the request count.
 */
#pragma once
// A scripted BMC Redfish service for the subscription and alert tests: keeps
// subscriptions (409 for a destination already there), serves documents and
// records every request.
#include <map>
#include <mutex>

#include "bin/AgentInterfaces.h"
#include "lib/common/text/JsonText.h"

class FakeBmcClient : public BmcRedfishClient {
public:
    struct Req {
        std::string method, url, token;
        Json body;
    };
    bool tokenOk = true;
    int refreshCalls = 0;
    std::map<std::string, Json> docs;                  // GET answers by path
    // The key joins method and path with one space, as in "GET /redfish/v1/Systems". An entry
    // stays after use, so it answers every matching request until the test erases it.
    std::map<std::string, BmcHttpReply> faults;        // "METHOD path" -> answer
    std::map<int, Json> subs;                          // id -> subscription body
    int nextId = 1;
    std::vector<Req> requests;
    // Not recursive, and the public maps can be reached without it: a test that changes them while
    // another thread sends requests must hold it itself.
    std::mutex m;

    bool refreshToken() override {
        std::lock_guard<std::mutex> lk(m);
        ++refreshCalls;
        return tokenOk;
    }
    Json getRegInfo() override {
        return Json{{"VemoIpStr", "127.0.0.1"}, {"VemoPortStr", "8443"}, {"VemoToken", "bmc-token"}, {"VemoSmsID", "/Sms/1"}};
    }
    std::optional<BmcHttpReply> request(const std::string& method, const std::string&, const std::string&,
                                        const std::string& url, const std::string& token, const Json& body,
                                        double) override {
        std::lock_guard<std::mutex> lk(m);
        // Recorded before the fault lookup, so refused requests count too; the token is kept but
        // not checked.
        requests.push_back({method, url, token, body});
        auto f = faults.find(method + " " + url);
        if (f != faults.end()) return f->second;
        const std::string coll = "/redfish/v1/EventService/Subscriptions";
        if (method == "POST" && url == coll) {
            for (const auto& [id, s] : subs) {
                if (s["Destination"] == body["Destination"]) return BmcHttpReply{409, R"({"error": {"message": "exists"}})"};
            }
            Json s = body;
            // The link must be built before nextId advances: the first subscription gets
            // ".../Subscriptions/1" and key 1. Deleted ids are not handed out again.
            s["@odata.id"] = coll + "/" + std::to_string(nextId);
            subs[nextId++] = s;
            return BmcHttpReply{201, text::jsonDumps(s)};
        }
        if (method == "GET" && url == coll) {
            Json members = Json::array();
            for (const auto& [id, s] : subs) members.push_back(Json{{"@odata.id", coll + "/" + std::to_string(id)}});
            return BmcHttpReply{200, text::jsonDumps(Json{{"Members", members}})};
        }
        if (url.rfind(coll + "/", 0) == 0) {
            int id = std::stoi(url.substr(coll.size() + 1));
            auto it = subs.find(id);
            if (it == subs.end()) return BmcHttpReply{404, "{}"};
            if (method == "DELETE") {
                subs.erase(it);
                return BmcHttpReply{200, "{}"};
            }
            // Methods other than DELETE, even PATCH, get the stored body back unchanged.
            return BmcHttpReply{200, text::jsonDumps(it->second)};
        }
        auto d = docs.find(url);
        if (method == "GET" && d != docs.end()) return BmcHttpReply{200, text::jsonDumps(d->second)};
        return BmcHttpReply{404, "{}"};
    }
    size_t count(const std::string& method, const std::string& url) {
        std::lock_guard<std::mutex> lk(m);
        size_t n = 0;
        for (const auto& r : requests) n += r.method == method && r.url == url;
        return n;
    }
};
