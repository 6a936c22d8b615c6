#pragma once
// The handler flows of the routes: the collection read, the item read, the
// configuration request and the fixed document. A handler names its
// model, URL ids, template, pruning and link rules; the flow does the rest
// (id checks, template copy, pruning, the socket call, the token refusal and
// the answer through the builders of RedfishGlobals).
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bin/RedfishServer/Olvu_RedfishHttp.h"
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/Json.h"

// One link member removed from the template when the timers configuration
// disables or lacks its timer or action.
struct RfPruning {
    std::string timer;
    std::string action;
    std::string link;
};

class RouteFlows {
public:
    // ---- collection read ----
    struct CollectionRead {
        std::string model{};
        // URL variable of the parent id ("" when the collection has none).
        std::string parentParam{};
        // Applied in this order.
        std::vector<RfPruning> pruning{};
        // The route's own id writing on a status-200 reply (template, parent id).
        std::function<void(Json& doc, const std::string& parentId)> writeIds{};
        std::string errText = RedfishURIs::queryErrInfo;
    };
    static RfAnswer collectionRead(const RfRequest& rq, const RfResource& node, const CollectionRead& how);

    // ---- item read ----
    // What the link rules of a route see (status-200 replies only).
    struct ItemContext {
        const RfRequest& rq;
        // The item's template node (its children are the linked nodes).
        const RfResource& node;
        // The validated URL ids, in URL order.
        const std::vector<std::string>& ids;
        // The link members pruning removed.
        const std::set<std::string>& pruned;
        // The reply's "message".
        const Json& message;
    };
    struct ItemRead {
        std::string model{};
        // URL variables of the ids, in URL order (one or two; passed as the
        // model's items in this order).
        std::vector<std::string> idParams{};
        // Applied in this order.
        std::vector<RfPruning> pruning{};
        // Pause before the template load (the counter routes of the
        // statistics, transceiver and OAM documents).
        std::chrono::milliseconds pause{0};
        // "%s" stands for the last id.
        std::string errText = RedfishURIs::queryErrInfo;
        // Writes the ids on a status-200 reply. Unset: replaceId with one id,
        // replaceTwoLevelId with two.
        std::function<void(Json& doc, const ItemContext&)> writeIds{};
        // The route's link rules, after the ids (status-200 replies only).
        std::function<void(Json& doc, const ItemContext&)> linkRules{};
    };
    static RfAnswer itemRead(const RfRequest& rq, const RfResource& node, const ItemRead& how);

    // ---- fixed document ----
    // The node's document as it stands, with the plug-in name and id written.
    static RfAnswer fixedDocument(const RfRequest& rq, const RfResource& node);

    // ---- configuration request ----
    struct ConfigRequest {
        std::string model{};
        // URL variables of the ids, in URL order.
        std::vector<std::string> idParams{};
        // Adds the marker "POSTACTION" after the ids: a change of the existing
        // object instead of a creation.
        bool postAction = false;
        std::string failText = RedfishURIs::networkConfigErrmsg;
    };
    // POST sends the body text unparsed, DELETE no data; the request type is
    // the request's method.
    static RfAnswer configRequest(const RfRequest& rq, const ConfigRequest& how);

    // ---- pieces ----
    // checkPara on each URL variable in order: the validated ids, or the 400
    // answer of the first invalid one.
    static std::optional<RfAnswer> checkIds(const RfRequest& rq, const std::vector<std::string>& params,
                                            std::vector<std::string>& ids);
    // Applies the pruning in order; the link members removed.
    static std::set<std::string> prune(const RfRequest& rq, Json& doc, const std::vector<RfPruning>& pruning);

    static constexpr const char* POSTACTION = "POSTACTION";
};
