/*
 * Loads a tree of answer templates from disk into memory and hands out its nodes by member name.
 * Construction does the work: a node reads the index file of its directory, swaps in the vendor
 * word, parses the text and then builds its children the same way, so one loadServiceRoot call
 * reads the whole tree. A node's class name selects its children from a fixed table. The vendor
 * word comes from the backend and is cached under one mutex. An invalid template ends the load
 * with an exception, while an absent JSON document below the top only cuts off its branch.
 */
#include "bin/RedfishServer/ResourceDefV1/Olvu_ResourceDefV1.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "bin/RedfishServer/Olvu_RedfishBackend.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Adjacent string literals join, so ETH "/ethX" becomes
// redfish/v1/Systems/1/EthernetInterfaces/ethX. The paths must not start with a slash: the
// constructor appends them to the template root with the filesystem's / operator, where an
// absolute right-hand side would replace the root.
#define SYS "redfish/v1/Systems/1"
#define ETH SYS "/EthernetInterfaces"
#define STO SYS "/Storage/1"
#define CTRL STO "/StorageControllers/1"
#define MGR "redfish/v1/Managers"
#define UPD "redfish/v1/UpdateService"

using Spec = RfResource::ChildSpec;

// Maps a class name to its children, each given as member name, class and directory counted from
// the template root. The directory belongs to the row because one class can serve several nodes:
// RfManagerDateTime stands behind datetime, oam and SummaryCfg. A class without an entry, such as
// RfBattery, is a leaf. The entries must stay free of cycles, since createSubObjects follows them
// down until it meets a leaf or an absent document.
const std::map<std::string, std::vector<Spec>>& classTable() {
    static const std::map<std::string, std::vector<Spec>> table{
        {"RfServiceRoot",
         {{"odataServiceDoc", "RfOdataServiceDoc", "redfish/v1/odata"},
          {"odataMetadata", "RfOdataMetadata", "redfish/v1/$metadata"},
          {"systems", "RfSystemsCollection", "redfish/v1/Systems"},
          {"managers", "RfManagersCollection", MGR},
          {"eventService", "RfEventServiceObj", "redfish/v1/EventService"},
          {"updateService", "RfUpdateServiceObj", UPD},
          {"taskService", "RfTaskServiceObj", "redfish/v1/TaskService"}}},
        {"RfSystemsCollection", {{"system1", "RfSystemObj", SYS}}},
        {"RfSystemObj",
         {{"summary", "RfSystemSummary", SYS "/Summary"},
          {"ethernetColl", "RfSystemEthernetColl", ETH},
          {"storageColl", "RfSystemStorageColl", SYS "/Storage"},
          {"logservice", "RfSystemLogServices", SYS "/LogServices"},
          {"systemConfiguration", "RfSystemConfiguration", SYS "/SystemConfiguration"},
          {"processorColl", "RfSystemProcessorColl", SYS "/Processors"},
          {"memoryColl", "RfSystemMemoryColl", SYS "/Memory"},
          {"gpuColl", "RfSystemGPUColl", SYS "/GPUs"},
          {"npuColl", "RfSystemNPUColl", SYS "/NPUs"},
          {"infinibandColl", "RfSystemInfinibandColl", SYS "/InfiniBands"}}},
        {"RfSystemEthernetColl",
         {{"ethX", "RfSystemEthernet", ETH "/ethX"},
          {"Team", "RfSystemEthernetTeam", ETH "/Team"},
          {"Bridge", "RfSystemEthernetBridge", ETH "/Bridge"}}},
        {"RfSystemEthernet",
         {{"VLANs", "RfSystemEthernetVLANS", ETH "/ethX/VLANs"},
          {"statistics", "RfSystemEthernetStatistics", ETH "/ethX/Statistics"},
          {"sff", "RfSystemEthernetSff", ETH "/ethX/Sff"},
          {"oam", "RfSystemEthernetOAM", ETH "/ethX/OAM"}}},
        {"RfSystemEthernetVLANS", {{"VLANEntitys", "RfSystemEthernetVLANEntitys", ETH "/ethX/VLANs/1"}}},
        {"RfSystemEthernetVLANEntitys",
         {{"VLANsEntitysStatistics", "RfSystemEthernetVLANEntitysStatistics", ETH "/ethX/VLANs/1/Statistics"}}},
        {"RfSystemEthernetSff", {{"diagnostic", "RfSystemEthernetSffDiagnostic", ETH "/ethX/Sff/Diagnostic"}}},
        {"RfSystemEthernetOAM", {{"statistics", "RfSystemEthernetOAMStatistics", ETH "/ethX/OAM/Statistics"}}},
        {"RfSystemEthernetTeam", {{"Teams", "RfSystemEthernetTeams", ETH "/Team/1"}}},
        {"RfSystemEthernetTeams",
         {{"VLAN", "RfSystemEthernetTeamVLANs", ETH "/Team/1/VLANs"},
          {"statistics", "RfSystemEthernetTeamStatistics", ETH "/Team/1/Statistics"}}},
        {"RfSystemEthernetTeamVLANs", {{"VLANEntitys", "RfSystemEthernetTeamVLANsEntitys", ETH "/Team/1/VLANs/1"}}},
        {"RfSystemEthernetTeamVLANsEntitys",
         {{"VLANEntitysStatistics", "RfSystemEthernetTeamVLANsStatistics", ETH "/Team/1/VLANs/1/Statistics"}}},
        {"RfSystemEthernetBridge", {{"Bridges", "RfSystemEthernetBridges", ETH "/Bridge/1"}}},
        {"RfSystemEthernetBridges",
         {{"VLANs", "RfSystemEthernetBridgeVLANs", ETH "/Bridge/1/VLANs"},
          {"statistics", "RfSystemEthernetBridgeStatistics", ETH "/Bridge/1/Statistics"}}},
        {"RfSystemEthernetBridgeVLANs", {{"VLANsEntitys", "RfSystemEthernetBridgeVLANsEntitys", ETH "/Bridge/1/VLANs/1"}}},
        {"RfSystemEthernetBridgeVLANsEntitys",
         {{"VLANsEntitysStatistics", "RfSystemEthernetBridgeVLANsEntitysStatistics",
           ETH "/Bridge/1/VLANs/1/Statistics"}}},
        {"RfSystemStorageColl", {{"storage", "RfSystemStorage", STO}}},
        {"RfSystemStorage",
         {{"storageControllersColl", "RfStorageControllersColl", STO "/StorageControllers"},
          {"drivesColl", "RfDrivesColl", STO "/Drives"},
          {"volumesColl", "RfVolumesColl", STO "/Volumes"},
          {"FCColl", "RfFCColl", STO "/FC"},
          {"FCoEColl", "RfFCoEColl", STO "/FCoE"},
          {"iSCSIColl", "RfiSCSIColl", STO "/iSCSI"},
          {"NVMEColl", "RfNVMEColl", STO "/NVME"}}},
        {"RfStorageControllersColl", {{"storageControllers", "RfStorageControllers", CTRL}}},
        {"RfStorageControllers",
         {{"battery", "RfBattery", CTRL "/Battery"}, {"errorCodes", "RfErrorCode", CTRL "/ErrorCodes"}}},
        {"RfErrorCode", {{"errListInfo", "RfErrorCodeListInfo", CTRL "/ErrorCodes/phyerror"}}},
        {"RfDrivesColl", {{"drives", "RfDrives", STO "/Drives/1"}}},
        {"RfDrives", {{"rebuildState", "RfDrivesState", STO "/Drives/1/RebuildState"}}},
        {"RfVolumesColl", {{"volumes", "RfVolumes", STO "/Volumes/1"}}},
        {"RfFCColl", {{"FCs", "RfFCs", STO "/FC/1"}}},
        {"RfFCoEColl", {{"FCoEs", "RfFCoEs", STO "/FCoE/1"}}},
        {"RfiSCSIColl", {{"iSCSIs", "RfiSCSIs", STO "/iSCSI/1"}}},
        {"RfNVMEColl", {{"NVMEs", "RfNVMEs", STO "/NVME/1"}}},
        {"RfSystemLogServices", {{"log1", "RfSystemLogServices1", SYS "/LogServices/1"}}},
        {"RfSystemProcessorColl", {{"cpuItem", "RfSystemProcessors", SYS "/Processors/1"}}},
        {"RfSystemMemoryColl", {{"memItem", "RfSystemMemory", SYS "/Memory/1"}}},
        {"RfSystemGPUColl",
         {{"gpu", "RfSystemGPU", SYS "/GPUs/1"}, {"gpuSummary", "RfSystemGPU", SYS "/GPUs/1/Summary"}}},
        {"RfSystemNPUColl",
         {{"npu", "RfSystemNPU", SYS "/NPUs/1"}, {"npuSummary", "RfSystemNPU", SYS "/NPUs/1/Summary"}}},
        {"RfSystemInfinibandColl", {{"ibX", "RfSystemInfiniband", SYS "/InfiniBands/ibX"}}},
        {"RfSystemInfiniband", {{"sff", "RfSystemInfinibandSff", SYS "/InfiniBands/ibX/Sff"}}},
        {"RfSystemInfinibandSff", {{"diagnostic", "RfSystemInfinibandSffDiagnostic", SYS "/InfiniBands/ibX/Sff/Diagnostic"}}},
        {"RfManagersCollection",
         {{"managerOlvu", "RfManagerObj", MGR "/Olvu"}, {"managerSyslog", "RfManagerSyslogService", MGR "/SyslogService"}}},
        {"RfManagerObj",
         {{"watchdog", "RfManagerWatchDog", MGR "/Olvu/WatchDog"},
          {"datetime", "RfManagerDateTime", MGR "/Olvu/DateTime"},
          {"oam", "RfManagerDateTime", MGR "/Olvu/OAM"},
          {"SummaryCfg", "RfManagerDateTime", MGR "/Olvu/SummaryCfg"}}},
        {"RfEventServiceObj", {{"eventColl", "RfEventCollection", "redfish/v1/EventService/Subscriptions"}}},
        {"RfEventCollection", {{"subscriptions", "RfEventSubscriptionsObj", "redfish/v1/EventService/Subscriptions/1"}}},
        {"RfUpdateServiceObj",
         {{"progress", "RfProgressCollection", UPD "/Progress"},
          {"FirmwareInventory", "RfFirmwareInventCollection", UPD "/FirmwareInventory"},
          {"SoftwareInventory", "RfSoftwareInventCollection", UPD "/SoftwareInventory"}}},
        {"RfFirmwareInventCollection", {{"Firmware", "RfFirmware", UPD "/FirmwareInventory/Firmware"}}},
        {"RfSoftwareInventCollection", {{"Software", "RfSoftware", UPD "/SoftwareInventory/Software"}}},
        {"RfTaskServiceObj", {{"taskCollection", "RfTaskCollection", "redfish/v1/TaskService/Tasks"}}},
        {"RfTaskCollection", {{"taskId", "RfTaskObj", "redfish/v1/TaskService/Tasks/TaskId"}}},
    };
    return table;
}

#undef SYS
#undef ETH
#undef STO
#undef CTRL
#undef MGR
#undef UPD

// The two vendor caches: one shared by the JSON nodes, one of the raw node.
std::mutex g_vendorMutex;
// In both caches empty means not known yet, so an empty vendor answer is not remembered and the
// next node asks the backend again.
std::string g_jsonVendor;
std::string g_rawVendor;

// Binary mode keeps the bytes as they are on disk, line ends included. A file that cannot be
// opened throws, which makes a missing index.xml fatal; for index.json the constructor tests
// existence first.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Failed to read template file " + path.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("Failed to read template file " + path.string());
    }
    return ss.str();
}

// The vendor word as it may stand inside a JSON text.
std::string jsonEscaped(const std::string& word) {
    // The dump adds the surrounding quotes as well as the escapes, and only the quotes are cut off
    // again: A"B is dumped as the six characters "A\"B", and the four from position 1 give A\"B.
    std::string quoted = text::jsonDumps(Json(word));
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// An unknown class yields the static empty list, so the returned reference stays valid in either
// case.
const std::vector<RfResource::ChildSpec>& RfResource::childrenOf(const std::string& cls) {
    static const std::vector<ChildSpec> none;
    auto it = classTable().find(cls);
    return it == classTable().end() ? none : it->second;
}

// The lock is held across the backend call, so loaders running at once wait for the first answer
// instead of each asking. The mutex is not recursive: the backend call must not come back to
// vendorId or fetchVendor on the same thread. A null answer leaves the cache empty and returns "",
// which keeps the template's own word; a value that is neither string nor null throws and fails
// the load.
std::string RfResource::fetchVendor(bool raw) {
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    std::string& cache = raw ? g_rawVendor : g_jsonVendor;
    if (cache.empty()) {
        Json answer = RedfishBackend::get()->getVendorInfo();
        if (answer.is_string()) {
            cache = answer.get<std::string>();
        } else if (!answer.is_null()) {
            throw std::runtime_error("Failed to get vendor info: " + text::jsonDumps(answer));
        }
    }
    return cache;
}

RfResource::RfResource(const std::string& templateRoot, const std::string& relDir, const std::string& cls)
    : relDir_(relDir), cls_(cls), raw_(cls == "RfOdataMetadata") {
    std::filesystem::path dir = std::filesystem::path(templateRoot) / relDir;
    // The one raw class is kept as text: it is neither parsed nor given children, and it uses its
    // own vendor cache.
    if (raw_) {
        std::filesystem::path file = dir / "index.xml";
        RedfishLog::debug("Loading raw data file:" + file.string());
        std::string vendor = fetchVendor(true);
        std::string data = readFile(file);
        if (!vendor.empty() && vendor != TEMPLATE_VENDOR) {
            data = text::replaceAll(data, TEMPLATE_VENDOR, vendor);
        }
        rawData_ = std::move(data);
        hasDoc_ = true;
        finalInitProcessing();
        return;
    }
    std::filesystem::path file = dir / "index.json";
    RedfishLog::debug("Loading JSON File:" + file.string());
    std::error_code ec;
    // The lookup returns false both for a file that is absent and for one it could not examine;
    // only the second case sets ec.
    if (!std::filesystem::exists(file, ec)) {
        // A node without its document has no children; a document that
        // cannot be looked at (a directory this user cannot enter) is no
        // missing one: it fails the load.
        if (ec) throw std::runtime_error("Failed to read template file " + file.string() + ": " + ec.message());
        // Leaves hasDoc_ unset and the children unbuilt. Without Drives/index.json, for example,
        // the drivesColl node still exists and getResource gives "null", but child("drives") on it
        // finds nothing.
        return;
    }
    std::string vendor = fetchVendor(false);
    std::string data = readFile(file);
    if (!vendor.empty() && vendor != TEMPLATE_VENDOR) {
        // The replacement runs on the text before parsing, so it reaches keys and values alike, at
        // every place the word occurs. The vendor word must therefore be escaped, or a quote in it
        // would break the document.
        data = text::replaceAll(data, TEMPLATE_VENDOR, jsonEscaped(vendor));
    }
    std::string err;
    std::optional<Json> parsed = text::jsonLoads(data, &err);
    if (!parsed) {
        throw std::runtime_error("Template file " + file.string() + " is not valid JSON: " + err);
    }
    resData_ = std::move(*parsed);
    hasDoc_ = true;
    // Children are built only once this node's own document has parsed, and the final step runs
    // when both are in place.
    createSubObjects(templateRoot);
    finalInitProcessing();
}

void RfResource::createSubObjects(const std::string& templateRoot) {
    for (const auto& spec : childrenOf(cls_)) {
        // The child's constructor calls createSubObjects in turn, so the tree grows depth first in
        // table order, and an exception from any depth abandons the whole load. The root is passed
        // on unchanged because spec.dir is not relative to the parent. Each parent owns its
        // children.
        children_.emplace_back(spec.member, std::make_unique<RfResource>(templateRoot, spec.dir, spec.cls));
    }
}

namespace {

// A tree whose top node has no document is no template tree: every route
// would answer 500.
std::shared_ptr<const RfResource> withDocument(std::shared_ptr<const RfResource> node, const std::string& templateRoot) {
    // Only the top node is checked here; absent documents further down are tolerated.
    if (!node->hasDocument())
        throw std::runtime_error("Failed to read template file " +
                                 (std::filesystem::path(templateRoot) / node->relDir() / "index.json").string() +
                                 ": No such file or directory");
    return node;
}

}  // namespace

std::shared_ptr<const RfResource> RfResource::loadVersions(const std::string& templateRoot) {
    // RfServiceVersions has no entry in the class table, so this tree is the single node of
    // redfish/index.json.
    return withDocument(std::make_shared<const RfResource>(templateRoot, "redfish", "RfServiceVersions"), templateRoot);
}

std::shared_ptr<const RfResource> RfResource::loadServiceRoot(const std::string& templateRoot) {
    return withDocument(std::make_shared<const RfResource>(templateRoot, "redfish/v1", "RfServiceRoot"), templateRoot);
}

// Serializes the document anew on each call; a node without one gives the text null, which is
// still valid JSON.
std::string RfResource::getResource() const {
    if (raw_) {
        return rawData_;
    }
    return hasDoc_ ? text::jsonDumps(resData_) : std::string("null");
}

// Returns a JSON value, not text: the raw node's content comes as a JSON string, and a node
// without a document gives null. It is returned by value, so a caller can fill its result while
// the node stays const.
Json RfResource::getResourceStr() const {
    if (raw_) {
        return Json(rawData_);
    }
    return hasDoc_ ? resData_ : Json();
}

// The pointer belongs to this node and is valid only while the tree lives. A null result means
// that the class has no such member or that this node had no document.
const RfResource* RfResource::child(std::string_view member) const {
    for (const auto& [name, node] : children_) {
        if (name == member) {
            return node.get();
        }
    }
    return nullptr;
}

// For callers that cannot go on without the child: a missing one throws, and the message names
// this node's directory.
const RfResource& RfResource::at(std::string_view member) const {
    const RfResource* node = child(member);
    if (!node) {
        throw std::out_of_range("Template node " + relDir_ + " has no child " + std::string(member));
    }
    return *node;
}

// Does not ask the backend: until a JSON node has cached a vendor word, the template's own word is
// returned.
std::string RfResource::vendorId() {
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    return g_jsonVendor.empty() ? std::string(TEMPLATE_VENDOR) : g_jsonVendor;
}

// Trees that are already loaded keep the word they were built with; only later loads ask again.
void RfResource::resetVendorForTest() {
    std::lock_guard<std::mutex> lock(g_vendorMutex);
    g_jsonVendor.clear();
    g_rawVendor.clear();
}
