/*
 * Answers the routes of the computer system by joining two sources: a node of the template tree,
 * mostly below systems/system1, gives the shape of the document, and a model reached through
 * RedfishBackend gives the values. Plain reads go through fillSingle, the memory list and a single
 * module through RouteFlows, and the two POST actions hand the request body to their model.
 * Handlers that call the backend themselves test for a refused token before they use the answer in
 * any other way. The handlers keep no state between requests; create binds them to their paths.
 */
#include "bin/RedfishServer/SubApp/Olvu_SystemURIs.h"

#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "lib/common/text/StrUtil.h"

namespace {

const char* const SYSTEM_QUERY_ERR = "Failed to query the information.";

const RfResource& systemOne(const RfResource& root) { return root.at("systems").at("system1"); }

// A read of one model with the request's token; the token refusal becomes
// the unauthorised answer.
Json readModel(const RfRequest& rq, const std::string& model, bool needList, const Json& item1 = nullptr) {
    // Only the model, the list flag and item1 vary between the reads of this file; the three
    // arguments between item1 and the token stay null.
    return RedfishBackend::get()->libRESTfulGetInterface(model, needList, item1, nullptr, nullptr, nullptr,
                                                         HTTPAuth::getRfToken(rq.http));
}

// Fills one template node from a read with needList false. item1 narrows the read to one member,
// such as the checked processor id, and is null for models read as a whole, such as "Summary".
// errText is handed on with the answer, so each route keeps its own failure text.
RfAnswer fillSingle(const RfResource& node, const RfRequest& rq, const std::string& model, const Json& item1,
                    const std::string& errText) {
    Json doc = node.getResourceStr();
    Json answer = readModel(rq, model, false, item1);
    // This test has to come before the merge: otherwise the refusal itself would be handed to
    // updateJsonOfList as if it were model data.
    if (RedfishGlobals::isTokenRefused(answer)) {
        return RedfishGlobals::makeUnauthorized();
    }
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, errText, rq.param("sms"), rq.param("smsID"));
}

}  // namespace

RfAnswer SystemURIs::rfSystems(const RfResource& root, const RfRequest& rq) {
    RfAnswer ans;
    // The collection comes from the template alone. No model is read, so this handler needs no
    // token and has no refusal to handle.
    ans.body = RedfishGlobals::replacePluginNameAndID(root.at("systems").getResource(), rq.param("sms"),
                                                      rq.param("smsID"));
    return ans;
}

RfAnswer SystemURIs::rfComputerSystem1(const RfResource& root, const RfRequest& rq) {
    Json doc = systemOne(root).getResourceStr();
    // The column order matters, because the loop unpacks a row as timer, action and link. The row
    // {"GPU", "GPU_Dynamic", "GPUs"} gives timer "GPU", action "GPU_Dynamic" and link "GPUs".
    // Another resource of this kind needs one more row and no new code.
    static const char* const pruning[][3] = {
        {"Nic", "Nic_Dynamic", "EthernetInterfaces"}, {"Processor", "Processor_Dynamic", "Processors"},
        {"Memory", "Memory_Dynamic", "Memory"},       {"GPU", "GPU_Dynamic", "GPUs"},
        {"NPU", "NPU_Dynamic", "NPUs"},               {"Infiniband", "Infiniband_Dynamic", "InfiniBands"},
    };
    for (const auto& [timer, action, link] : pruning) {
        // Works on doc, the document of this request, and runs before the values of the model "OS"
        // are merged into it.
        RedfishGlobals::popDisabledResource(rq.param("sms"), rq.param("smsID"), timer, std::string(action), doc, link);
    }
    Json answer = readModel(rq, "OS", false);
    if (RedfishGlobals::isTokenRefused(answer)) {
        return RedfishGlobals::makeUnauthorized();
    }
    return RedfishGlobals::updateJsonOfList(std::move(doc), answer, "Failed to query Systems resource.",
                                            rq.param("sms"), rq.param("smsID"));
}

RfAnswer SystemURIs::rfComputerSystemSummary(const RfResource& root, const RfRequest& rq) {
    return fillSingle(systemOne(root).at("summary"), rq, "Summary", nullptr, SYSTEM_QUERY_ERR);
}

RfAnswer SystemURIs::rfSystem1OneProcessor(const RfResource& root, const RfRequest& rq) {
    // checkPara yields an id and an optional refusal. A refusal is returned as it stands, before
    // the model is read; otherwise the returned id, not the raw path parameter, goes to fillSingle
    // as item1.
    auto [id, refusal] = RedfishGlobals::checkPara("cpuItem", rq.param("cpuItem"));
    if (refusal) return *refusal;
    return fillSingle(systemOne(root).at("processorColl").at("cpuItem"), rq, "Processor", id, SYSTEM_QUERY_ERR);
}

RfAnswer SystemURIs::rfSystem1Memory(const RfResource& root, const RfRequest& rq) {
    // Built once and shared by later requests, so it may hold constants only and nothing taken
    // from rq.
    static const RouteFlows::CollectionRead how{.model = "Memory", .errText = SYSTEM_QUERY_ERR};
    return RouteFlows::collectionRead(rq, systemOne(root).at("memoryColl"), how);
}

RfAnswer SystemURIs::rfSystem1OneMemory(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how{
        .model = "Memory",
        .idParams = {"memItem"},
        .errText = SYSTEM_QUERY_ERR,
        // The module's own link names it; "Id" is what the model answers.
        .writeIds =
            [](Json& doc, const RouteFlows::ItemContext& ctx) {
                // idParams names one parameter, so the first id is the memItem of the path. With
                // the id "3", a link ending in "Memory/oDataID" ends in "Memory/3" afterwards. A
                // link that is missing or not a string stays as it is, since get<std::string>
                // would throw on another type.
                auto odata = doc.find("@odata.id");
                if (odata != doc.end() && odata->is_string())
                    *odata = text::replaceAll(odata->get<std::string>(), "oDataID", ctx.ids.front());
            },
    };
    return RouteFlows::itemRead(rq, systemOne(root).at("memoryColl").at("memItem"), how);
}

RfAnswer SystemURIs::rfSystem1MemoryOffline(const RfResource&, const RfRequest& rq) {
    // Json(rq.http.body) wraps the text as one JSON string and does not parse it, so the model
    // receives the body exactly as the client sent it.
    Json answer = RedfishBackend::get()->libRESTfulInterface("Memory", "POST", Json(rq.http.body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) {
        return RedfishGlobals::makeUnauthorized();
    }
    return RedfishGlobals::makeSimpleResponse(answer);
}

RfAnswer SystemURIs::rfSystem1SystemConfiguration(const RfResource& root, const RfRequest& rq) {
    return fillSingle(systemOne(root).at("systemConfiguration"), rq, "NicConf", nullptr,
                      "Failed to query system configure  resource.");
}

RfAnswer SystemURIs::rfSystem1SystemConfiguration1(const RfResource&, const RfRequest& rq) {
    // The body carries a password: it is never logged nor echoed.
    auto [code, checked] = RedfishGlobals::checkPostActionParam(rq.http.body, "SystemConfiguration.Configure",
                                                                {"RootPassword"});
    // A code other than 0 means that the key check failed. checked then holds the body of the 400
    // answer, and the model is not called.
    if (code != 0) {
        return RedfishGlobals::makeResponse(checked, 400);
    }
    Json answer = RedfishBackend::get()->libRESTfulInterface("NicConf", "POST", Json(rq.http.body), false, nullptr,
                                                             nullptr, nullptr, nullptr, HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(answer)) {
        return RedfishGlobals::makeUnauthorized();
    }
    // contains must run before answer["status"]: on a missing key operator[] would insert null,
    // and null differs from 200, so an answer without a status would count as an error. Such an
    // answer goes on to makeResponseOfTask instead. A missing message is passed on as null.
    if (answer.is_object() && answer.contains("status") && answer["status"] != 200) {
        return RedfishGlobals::makeErrorResponseOfRequest(RedfishGlobals::httpStatusOf(answer["status"]), nullptr,
                                                          answer.value("message", Json()));
    }
    return RedfishGlobals::makeResponseOfTask(answer, "", "System configure task is running background.");
}

std::shared_ptr<RouteGroup> SystemURIs::create(std::shared_ptr<const RfResource> root) {
    // root is moved into the builder, so it must not be used below this line.
    GroupRoutes r("System", std::move(root));
    r.add({"GET"}, "/Systems", &SystemURIs::rfSystems);
    r.addTokenForwarding({"GET"}, "/Systems/1", &SystemURIs::rfComputerSystem1);
    r.addTokenForwarding({"GET"}, "/Systems/1/Summary", &SystemURIs::rfComputerSystemSummary);
    // The name in angle brackets must equal the one the handler asks for: "cpuItem" in
    // rfSystem1OneProcessor, and "memItem" in the idParams of rfSystem1OneMemory.
    r.addTokenForwarding({"GET"}, "/Systems/1/Processors/<cpuItem>", &SystemURIs::rfSystem1OneProcessor);
    r.addTokenForwarding({"GET"}, "/Systems/1/Memory", &SystemURIs::rfSystem1Memory);
    r.addTokenForwarding({"GET"}, "/Systems/1/Memory/<memItem>", &SystemURIs::rfSystem1OneMemory);
    r.addTokenForwarding({"POST"}, "/Systems/1/Memory/Actions/Memory.Offline", &SystemURIs::rfSystem1MemoryOffline);
    r.addTokenForwarding({"GET"}, "/Systems/1/SystemConfiguration", &SystemURIs::rfSystem1SystemConfiguration);
    r.add({"POST"}, "/Systems/1/SystemConfiguration/Actions/SystemConfiguration.Configure",
          &SystemURIs::rfSystem1SystemConfiguration1);
    return r.group();
}
