/*
 * Serves the storage part of the system resource: controllers, drives, volumes, and the adapter
 * and NVMe lists. Handlers pick a node of the template tree and mostly hand it to RouteFlows
 * together with a model name, URL ids and link rules. The link rules then use the monitor's reply
 * to fill or drop links that depend on the hardware. The two error code reads talk to the backend
 * themselves, because their template may be absent and their answers need other id writing. The
 * create method ties the handlers to URLs, and the variable names there must match the ids the
 * handlers ask for.
 */
#include "bin/RedfishServer/SubApp/Olvu_StorageURIs.h"

#include "bin/LibRESTfulAdapter.h"
#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/SubApp/Olvu_RouteFlows.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/text/StrUtil.h"

namespace {

const char* const CONTROLLERS = "StorageControllers";
const char* const ERROR_CODES = "ErrorCodes";
const char* const DRIVES = "Drives";

// "redfish/v1/Systems/1/Storage"
const RfResource& storageColl(const RfResource& root) {
    return root.at("systems").at("system1").at("storageColl");
}
// "redfish/v1/Systems/1/Storage/1"
const RfResource& storage1(const RfResource& root) { return storageColl(root).at("storage"); }
// "redfish/v1/Systems/1/Storage/1/StorageControllers"
const RfResource& controllersColl(const RfResource& root) { return storage1(root).at("storageControllersColl"); }
// "redfish/v1/Systems/1/Storage/1/StorageControllers/1"
const RfResource& controller(const RfResource& root) { return controllersColl(root).at("storageControllers"); }

// The "ErrorCodes" node (served as "BitError"), or null without a template.
const RfResource* errorCodes(const RfResource& root) {
    // The node is optional, so it is looked up with child, which can give null, and a node without
    // a document counts as absent too.
    const RfResource* node = controller(root).child("errorCodes");
    return node && node->hasDocument() ? node : nullptr;
}
// Its "phyerror" child, or null when either has no template.
const RfResource* phyError(const RfResource& root) {
    // Goes through errorCodes, so a missing parent template also disables the child.
    const RfResource* codes = errorCodes(root);
    const RfResource* node = codes ? codes->child("errListInfo") : nullptr;
    return node && node->hasDocument() ? node : nullptr;
}

// The adapter and NVMe lists and items: plain collection and item reads.
struct AdapterRoute {
    const char* model;
    // Must equal the variable name in the route's URL in create, since the id is looked up by this
    // name.
    const char* idParam;
    const char* collNode;
    const char* itemNode;
};
const AdapterRoute FC_ROUTE{"FC", "FCId", "FCColl", "FCs"};
const AdapterRoute FCOE_ROUTE{"FCoE", "FCoEId", "FCoEColl", "FCoEs"};
const AdapterRoute ISCSI_ROUTE{"iSCSI", "iSCSIId", "iSCSIColl", "iSCSIs"};
// The template nodes are named after NVME, but the routes are served under "PCIE_SSD".
const AdapterRoute NVME_ROUTE{"NVME", "NVMEId", "NVMEColl", "NVMEs"};

RfAnswer adapterColl(const RfResource& root, const RfRequest& rq, const AdapterRoute& r) {
    // Built for each request because the model depends on the route passed in; a static here would
    // keep the first caller's model.
    const RouteFlows::CollectionRead how{.model = r.model};
    return RouteFlows::collectionRead(rq, storage1(root).at(r.collNode), how);
}
RfAnswer adapterItem(const RfResource& root, const RfRequest& rq, const AdapterRoute& r) {
    const RouteFlows::ItemRead how{.model = r.model, .idParams = {r.idParam}};
    return RouteFlows::itemRead(rq, storage1(root).at(r.collNode).at(r.itemNode), how);
}

// Replaces every occurrence of the placeholder in one string member. A value that is no object, a
// missing key or a member that is not a string is left as it is, so callers need not check the
// template's shape first.
void replaceIn(Json& obj, const char* key, const std::string& from, const std::string& to) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) *it = text::replaceAll(it->get_ref<const std::string&>(), from, to);
}

// "redfish/v1/Systems/1/Storage/1/Drives" and its item.
const RfResource& drivesColl(const RfResource& root) { return storage1(root).at("drivesColl"); }
const RfResource& drive(const RfResource& root) { return drivesColl(root).at("drives"); }

// The drive's rebuild link and its SMART block, picked by the reply's
// protocol: "SATA" and "SAS" drives get their block as "SmartDetails",
// any other drive an empty "SMARTInfo".
void driveLinks(Json& doc, const RouteFlows::ItemContext& ctx) {
    auto rebuild = doc.find("RebuildStatus");
    // The link is filled whatever the protocol is, before the SMART handling, which can return
    // early.
    if (rebuild != doc.end()) replaceIn(*rebuild, "@odata.id", "oDataID", ctx.ids.front());
    // Null when the message is no object or has no protocol; such a drive is then handled like one
    // with an unknown protocol.
    const Json protocol = ctx.message.is_object() ? ctx.message.value("Protocol", Json()) : Json();
    auto smart = doc.find("SMARTInfo");
    if (smart == doc.end()) return;
    // The template carries both blocks and one is chosen: "SAS" picks "SAS_SmartInfo", while a
    // value such as "NVMe" picks none and leaves "SMARTInfo" as an empty object. The comparison is
    // exact, so "sas" would also pick none.
    const char* block = protocol == "SATA" ? "SATA_SmartInfo" : protocol == "SAS" ? "SAS_SmartInfo" : nullptr;
    if (!block || !smart->is_object()) {
        *smart = Json::object();
        return;
    }
    // The block is copied out before the erase, because erasing "SMARTInfo" destroys the object
    // that smart points to. A template without the chosen block gives empty details.
    Json details = smart->value(block, Json::object());
    doc.erase("SMARTInfo");
    // A "SmartDetails" member already in the template wins over the chosen block.
    if (!doc.contains("SmartDetails")) doc["SmartDetails"] = std::move(details);
}

// "redfish/v1/Systems/1/Storage/1/Volumes" and its item.
const RfResource& volumesColl(const RfResource& root) { return storage1(root).at("volumesColl"); }
const RfResource& volume(const RfResource& root) { return volumesColl(root).at("volumes"); }

// The links of a volume to its drives: one entry per drive id of every span
// (a drive in two spans gets two), in span order; without any drive the
// first entry loses its link.
void volumeLinks(Json& doc, const RouteFlows::ItemContext& ctx) {
    auto links = doc.find("Links");
    if (links == doc.end() || !links->is_object()) return;
    auto drives = links->find("Drives");
    // The first entry is needed as the pattern for all links, so a template without one is left
    // untouched.
    if (drives == links->end() || !drives->is_array() || drives->empty() || !drives->front().is_object()) return;
    // Taken as a copy before the loop, since the first entry is overwritten by the first drive and
    // "entityID" would then be gone for the later ones.
    const std::string linkTemplate = drives->front().value("@odata.id", std::string());
    bool first = true;
    const Json spans = ctx.message.is_object() ? ctx.message.value("SpanList", Json()) : Json();
    if (spans.is_array()) {
        for (const auto& span : spans) {
            // A malformed span is skipped, and the drives of the other spans are still linked.
            if (!span.is_object() || !span.contains("PhyDiskList") || !span["PhyDiskList"].is_array()) continue;
            for (const auto& id : span["PhyDiskList"]) {
                if (!id.is_string()) continue;
                const std::string link = text::replaceAll(linkTemplate, "entityID", id.get<std::string>());
                // The first drive found reuses the template's own entry and later ones are
                // appended. With the spans ["0", "1"] and ["1"], "0" fills the existing entry,
                // then "1" is added twice, which gives three links.
                if (first) {
                    drives->front()["@odata.id"] = link;
                    first = false;
                } else {
                    RedfishGlobals::addItmes(*links, "Drives", Json{{"@odata.id", link}});
                }
            }
        }
    }
    // Still true only if no usable drive id was found; the placeholder link must not reach the
    // client.
    if (first) drives->front().erase("@odata.id");
}

// The battery and "BitError" links of one controller (status-200 replies).
void controllerLinks(const RfResource& root, Json& doc, const RouteFlows::ItemContext& ctx) {
    const std::string& id = ctx.ids.front();
    auto battery = doc.find("Battery");
    if (battery != doc.end() && battery->is_array() && !battery->empty() && battery->front().is_object()) {
        Json& first = battery->front();
        const Json exist = ctx.message.is_object() ? ctx.message.value("IsBatteryExist", Json()) : Json();
        // Only a real boolean true counts. A missing value, null or the string "true" removes the
        // link, while the battery entry itself stays.
        if (exist.is_boolean() && exist.get<bool>()) {
            replaceIn(first, "@odata.id", "entityID", id);
        } else {
            first.erase("@odata.id");
        }
    }
    auto oem = doc.find("Oem");
    // A template without the vendor block ends the work here; the battery has already been handled
    // above.
    if (oem == doc.end() || !oem->is_object()) return;
    auto vendor = oem->find(RfResource::vendorId());
    if (vendor == oem->end() || !vendor->is_object() || !vendor->contains("BitError")) return;
    // The link is kept only for an id with an underscore and when the error code template is
    // installed. So "0_1" can keep it, while "3" always loses it. Without the template the target
    // would answer 404.
    if (id.find('_') == std::string::npos || !errorCodes(root)) {
        vendor->erase("BitError");
        return;
    }
    replaceIn((*vendor)["BitError"], "@odata.id", "entityID", id);
}

// The read of a document below an item (a controller's battery, a drive's
// rebuild state): the item's id goes into its link; "Id" stays as the
// template has it.
RouteFlows::ItemRead subDocumentRead(const char* model, const char* idParam) {
    // Setting writeIds turns off the default replaceId of itemRead, which is what keeps "Id"
    // unchanged. The lambda captures nothing, so callers can hold the result in a static.
    return RouteFlows::ItemRead{
        .model = model,
        .idParams = {idParam},
        .writeIds = [](Json& doc, const RouteFlows::ItemContext& ctx) {
            replaceIn(doc, "@odata.id", "oDataID", ctx.ids.front());
        },
    };
}

}  // namespace

RfAnswer StorageURIs::rfSystem1StorageColl(const RfResource& root, const RfRequest& rq) {
    return RouteFlows::fixedDocument(rq, storageColl(root));
}

RfAnswer StorageURIs::rfSystem1Storage(const RfResource& root, const RfRequest& rq) {
    // Volumes and drives share the timer "Drives" but have separate actions, so one link can be
    // removed without the other. The adapter links share "HBAAndCNA" in the same way.
    static const std::vector<RfPruning> pruning{
        {"StorageControllers", "StorageControllers_Dynamic", "StorageControllers"},
        {"Drives", "Volumes_Dynamic", "Volumes"},
        {"Drives", "Drives_Dynamic", "Drives"},
        {"HBAAndCNA", "FC_Dynamic", "FC"},
        {"HBAAndCNA", "FCoE_Dynamic", "FCoE"},
        {"HBAAndCNA", "iSCSI_Dynamic", "iSCSI"},
        {"HBAAndCNA", "NVME_Dynamic", "PCIE_SSD"},
    };
    // The answer comes from the template and the timers configuration alone, with no model call.
    // That is why create registers this route with add, where the token is judged beforehand.
    Json doc = storage1(root).getResourceStr();
    RouteFlows::prune(rq, doc, pruning);
    return RedfishGlobals::answerDocument(doc, rq.param("sms"), rq.param("smsID"));
}

RfAnswer StorageURIs::rfSystem1StorageControllersColl(const RfResource& root, const RfRequest& rq) {
    // Static because the description holds nothing that belongs to a single request.
    static const RouteFlows::CollectionRead how{.model = CONTROLLERS};
    return RouteFlows::collectionRead(rq, controllersColl(root), how);
}

RfAnswer StorageURIs::rfSystem1StorageControllers(const RfResource& root, const RfRequest& rq) {
    // Not static, unlike most descriptions here: the link rule captures root by reference. This is
    // sound because itemRead calls the rule before it returns, but the description must not
    // outlive this call.
    const RouteFlows::ItemRead how{
        .model = CONTROLLERS,
        .idParams = {"SCId"},
        .pruning = {{"StorageControllers", "Battery_Dynamic", "Battery"}},
        .errText = "Failed to query StorageControllers:%s.",
        .linkRules = [&root](Json& doc, const RouteFlows::ItemContext& ctx) { controllerLinks(root, doc, ctx); },
    };
    return RouteFlows::itemRead(rq, controller(root), how);
}

RfAnswer StorageURIs::rfSystem1Battery(const RfResource& root, const RfRequest& rq) {
    // The description is built once, on the first request, and then reused.
    static const RouteFlows::ItemRead how = subDocumentRead("Battery", "SCId");
    return RouteFlows::itemRead(rq, controller(root).at("battery"), how);
}

RfAnswer StorageURIs::rfSystem1ErrorCodes(const RfResource& root, const RfRequest& rq) {
    std::vector<std::string> ids;
    // The id is checked before the template, so an invalid id gets its 400 even where the error
    // code node is absent.
    if (auto refusal = RouteFlows::checkIds(rq, {"SCId"}, ids)) return *refusal;
    const RfResource* node = errorCodes(root);
    if (!node) return RedfishGlobals::make404ErrorResp();
    Json doc = node->getResourceStr();
    const std::string& id = ids.front();
    // The controller id goes out as the first item, and the second stays null; the read of one
    // error type fills that second item too.
    Json reply = RedfishBackend::get()->libRESTfulGetInterface(ERROR_CODES, true, id, nullptr, nullptr, nullptr,
                                                               HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (LibRESTfulAdapter::checkStatusIsOk(reply)) {
        // The placeholder stands in the link of the first member as well as in the document's own
        // link, so both are filled. A template with no members just skips the first step.
        auto members = doc.find("Members");
        if (members != doc.end() && members->is_array() && !members->empty())
            replaceIn(members->front(), "@odata.id", "oDataID", id);
        replaceIn(doc, "@odata.id", "oDataID", id);
    }
    return RedfishGlobals::updateJsonOfMemCountAndOdataId(std::move(doc), reply, RedfishURIs::queryErrInfo,
                                                          rq.param("sms"), rq.param("smsID"));
}

RfAnswer StorageURIs::rfSystem1ErrorCodesListInfo(const RfResource& root, const RfRequest& rq) {
    std::vector<std::string> ids;
    // The order of the names fixes the order of ids: the controller id comes first, then the error
    // type.
    if (auto refusal = RouteFlows::checkIds(rq, {"SCId", "ErrType"}, ids)) return *refusal;
    const RfResource* node = phyError(root);
    if (!node) return RedfishGlobals::make404ErrorResp();
    Json doc = node->getResourceStr();
    const std::string &id = ids[0], &errType = ids[1];
    Json reply = RedfishBackend::get()->libRESTfulGetInterface(ERROR_CODES, true, id, errType, nullptr, nullptr,
                                                               HTTPAuth::getRfToken(rq.http));
    if (RedfishGlobals::isTokenRefused(reply)) return RedfishGlobals::makeUnauthorized();
    if (LibRESTfulAdapter::checkStatusIsOk(reply)) {
        // The link has two placeholders: "entityID" takes the controller id and "oDataID" the
        // error type. Swapping them would still give a well-formed link, but to the wrong
        // resource.
        replaceIn(doc, "@odata.id", "entityID", id);
        replaceIn(doc, "@odata.id", "oDataID", errType);
        // Name and id both come from the URL's error type and not from the reply, so they repeat
        // what the client asked for.
        doc["Name"] = errType;
        doc["Id"] = errType;
    }
    // This document carries an item list instead of member links, hence a different builder from
    // the one used for the list of error types.
    return RedfishGlobals::updateJsonOfItemListAndOdataId(std::move(doc), reply, RedfishURIs::queryErrInfo,
                                                          rq.param("sms"), rq.param("smsID"));
}

RfAnswer StorageURIs::rfSystem1DrivesColl(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = DRIVES};
    return RouteFlows::collectionRead(rq, drivesColl(root), how);
}

RfAnswer StorageURIs::rfSystem1Drives(const RfResource& root, const RfRequest& rq) {
    // Can be static because driveLinks is a plain function that gets all it needs through its
    // context.
    static const RouteFlows::ItemRead how{
        .model = DRIVES,
        .idParams = {"driveId"},
        .errText = RedfishURIs::queryErrInfo,
        .linkRules = driveLinks,
    };
    return RouteFlows::itemRead(rq, drive(root), how);
}

RfAnswer StorageURIs::rfSystem1DrivesDiskRebuildState(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::ItemRead how = subDocumentRead("RebuildState", "driveId");
    // The template node hangs below the single drive, while the id written into it is the drive's,
    // not one of its own.
    return RouteFlows::itemRead(rq, drive(root).at("rebuildState"), how);
}

RfAnswer StorageURIs::rfSystem1VolumesColl(const RfResource& root, const RfRequest& rq) {
    static const RouteFlows::CollectionRead how{.model = "Volumes"};
    return RouteFlows::collectionRead(rq, volumesColl(root), how);
}

RfAnswer StorageURIs::rfSystem1Volumes(const RfResource& root, const RfRequest& rq) {
    // Collection and item use the same model "Volumes"; the item read differs in passing the
    // volume id and in adding the drive links.
    static const RouteFlows::ItemRead how{
        .model = "Volumes",
        .idParams = {"volumesId"},
        .errText = RedfishURIs::queryErrInfo,
        .linkRules = volumeLinks,
    };
    return RouteFlows::itemRead(rq, volume(root), how);
}

// The adapter handlers below differ only in the route record they pass, so a change to adapterColl
// or adapterItem affects FC, FCoE, iSCSI and NVMe together.
RfAnswer StorageURIs::rfSystem1FCColl(const RfResource& root, const RfRequest& rq) {
    return adapterColl(root, rq, FC_ROUTE);
}
RfAnswer StorageURIs::rfSystem1FCs(const RfResource& root, const RfRequest& rq) {
    return adapterItem(root, rq, FC_ROUTE);
}
RfAnswer StorageURIs::rfSystem1FCoEColl(const RfResource& root, const RfRequest& rq) {
    return adapterColl(root, rq, FCOE_ROUTE);
}
RfAnswer StorageURIs::rfSystem1FCoE(const RfResource& root, const RfRequest& rq) {
    return adapterItem(root, rq, FCOE_ROUTE);
}
RfAnswer StorageURIs::rfSystem1iSCSIColl(const RfResource& root, const RfRequest& rq) {
    return adapterColl(root, rq, ISCSI_ROUTE);
}
RfAnswer StorageURIs::rfSystem1iSCSIs(const RfResource& root, const RfRequest& rq) {
    return adapterItem(root, rq, ISCSI_ROUTE);
}
RfAnswer StorageURIs::rfSystem1NVMEColl(const RfResource& root, const RfRequest& rq) {
    return adapterColl(root, rq, NVME_ROUTE);
}
RfAnswer StorageURIs::rfSystem1NVMEs(const RfResource& root, const RfRequest& rq) {
    return adapterItem(root, rq, NVME_ROUTE);
}

// The builder object is local, but the returned group lives on, since its handlers hold their own
// pointers to the template root.
std::shared_ptr<RouteGroup> StorageURIs::create(std::shared_ptr<const RfResource> root) {
    // One registration answers both "<url>" and "<url>/".
    GroupRoutes r("Storage", std::move(root));
    const std::string ctrl = "/Systems/1/Storage/1/StorageControllers";
    // The template-only routes have the monitor judge the token.
    r.add({"GET"}, "/Systems/1/Storage", &StorageURIs::rfSystem1StorageColl);
    // Like the storage list above, this handler makes no model call that could carry the token, so
    // it must not be moved to addTokenForwarding.
    r.add({"GET"}, "/Systems/1/Storage/1", &StorageURIs::rfSystem1Storage);
    // From here on the handlers send the request's token along with their model call and turn a
    // refusal into 401, so no separate token request is needed.
    r.addTokenForwarding({"GET"}, ctrl, &StorageURIs::rfSystem1StorageControllersColl);
    r.addTokenForwarding({"GET"}, ctrl + "/<SCId>", &StorageURIs::rfSystem1StorageControllers);
    r.addTokenForwarding({"GET"}, ctrl + "/<SCId>/Battery", &StorageURIs::rfSystem1Battery);
    // The URL says "BitError" while the model and template node are named after error codes; the
    // link in the controller document uses the URL's name.
    r.addTokenForwarding({"GET"}, ctrl + "/<SCId>/BitError", &StorageURIs::rfSystem1ErrorCodes);
    r.addTokenForwarding({"GET"}, ctrl + "/<SCId>/BitError/<ErrType>", &StorageURIs::rfSystem1ErrorCodesListInfo);
    const std::string drives = "/Systems/1/Storage/1/Drives";
    r.addTokenForwarding({"GET"}, drives, &StorageURIs::rfSystem1DrivesColl);
    r.addTokenForwarding({"GET"}, drives + "/<driveId>", &StorageURIs::rfSystem1Drives);
    r.addTokenForwarding({"GET"}, drives + "/<driveId>/RebuildState", &StorageURIs::rfSystem1DrivesDiskRebuildState);
    r.addTokenForwarding({"GET"}, "/Systems/1/Storage/1/Volumes", &StorageURIs::rfSystem1VolumesColl);
    r.addTokenForwarding({"GET"}, "/Systems/1/Storage/1/Volumes/<volumesId>", &StorageURIs::rfSystem1Volumes);
    const std::string sto = "/Systems/1/Storage/1";
    r.addTokenForwarding({"GET"}, sto + "/FC", &StorageURIs::rfSystem1FCColl);
    r.addTokenForwarding({"GET"}, sto + "/FC/<FCId>", &StorageURIs::rfSystem1FCs);
    r.addTokenForwarding({"GET"}, sto + "/FCoE", &StorageURIs::rfSystem1FCoEColl);
    r.addTokenForwarding({"GET"}, sto + "/FCoE/<FCoEId>", &StorageURIs::rfSystem1FCoE);
    r.addTokenForwarding({"GET"}, sto + "/iSCSI", &StorageURIs::rfSystem1iSCSIColl);
    r.addTokenForwarding({"GET"}, sto + "/iSCSI/<iSCSIId>", &StorageURIs::rfSystem1iSCSIs);
    // The path must stay in step with the "PCIE_SSD" link that the storage document prunes.
    r.addTokenForwarding({"GET"}, sto + "/PCIE_SSD", &StorageURIs::rfSystem1NVMEColl);
    r.addTokenForwarding({"GET"}, sto + "/PCIE_SSD/<NVMEId>", &StorageURIs::rfSystem1NVMEs);
    return r.group();
}
