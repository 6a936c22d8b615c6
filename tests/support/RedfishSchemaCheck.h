/*
 * Checks one JSON document against fixed property tables and returns what it finds as readable
 * strings. findings() reads the type from "@odata.type", drops a "Collection" ending to look it
 * up, and compares the top-level keys with the lists that apply to that type. Keys of nested
 * objects are not compared with the lists, apart from the action names of a single resource.
 * oemFindings() then walks the whole document at every depth, whether or not the type was known.
 * The tables are built at their first use and only read after that.
 */
#pragma once
// What a Redfish client may expect of our documents: each property of a
// DMTF resource type is a property of that type (or one of the few keys that
// this service fixes for its routes), everything else sits under "Oem", every
// vendor object under "Oem" names its "@odata.type", and a resource of a type
// of our own says so with a vendor-prefixed type name.
//
// The property lists are a small extract of the DMTF schema of each type we
// use (their properties over the schema versions, not a copy of the schema):
// a property missing here that the schema does define may be added; one the
// schema does not define belongs under "Oem".
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

namespace redfishschema {

// Properties of every resource.
inline const std::set<std::string>& commonProperties() {
    // findings() uses this list for single resources only. A key added here is accepted in every
    // known type except the collections, which have their own list.
    static const std::set<std::string> p = {"@odata.context", "@odata.id", "@odata.type", "@odata.etag",
                                            "Id",             "Name",      "Description", "Oem"};
    return p;
}

// Properties of every resource collection.
inline const std::set<std::string>& collectionProperties() {
    // This list replaces the common one for a collection and is not added to it. So "Id" is
    // reported in a collection, and "Members" is reported in a single resource.
    static const std::set<std::string> p = {"@odata.context", "@odata.id", "@odata.type",         "@odata.etag",
                                            "Name",           "Description", "Members",           "Members@odata.count",
                                            "Members@odata.nextLink", "Oem"};
    return p;
}

// The DMTF resource types of our documents and their own properties (besides
// the common ones).
inline const std::map<std::string, std::set<std::string>>& dmtfTypes() {
    // The key is the bare type name without version or "Collection", so the entry "Drive" makes
    // both Drive and DriveCollection known types. The properties listed apply to the single
    // resource only. Names are compared exactly, including upper and lower case. Adding a type
    // here also changes how it is checked: its name no longer needs the vendor prefix, but each of
    // its top-level keys must then be in one of the lists.
    static const std::map<std::string, std::set<std::string>> t = {
        {"ServiceRoot",
         {"RedfishVersion", "UUID", "Systems", "Chassis", "Managers", "Tasks", "SessionService", "AccountService",
          "EventService", "Registries", "JsonSchemas", "UpdateService", "CertificateService", "CompositionService",
          "Fabrics", "JobService", "StorageServices", "StorageSystems", "TelemetryService", "Links", "Product",
          "ProtocolFeaturesSupported", "Vendor"}},
        {"ComputerSystem",
         {"SystemType", "Links", "AssetTag", "Manufacturer", "Model", "SKU", "SerialNumber", "PartNumber", "UUID",
          "HostName", "IndicatorLED", "PowerState", "Boot", "BiosVersion", "ProcessorSummary", "MemorySummary",
          "Actions", "Processors", "EthernetInterfaces", "SimpleStorage", "LogServices", "Status", "TrustedModules",
          "Storage", "Memory", "PCIeDevices", "PCIeFunctions", "HostWatchdogTimer", "NetworkInterfaces",
          "HostingRoles", "MemoryDomains", "HostedServices", "SecureBoot", "Bios", "SubModel"}},
        {"EthernetInterface",
         {"UefiDevicePath", "Status", "InterfaceEnabled", "PermanentMACAddress", "MACAddress", "SpeedMbps", "AutoNeg",
          "FullDuplex", "MTUSize", "HostName", "FQDN", "MaxIPv6StaticAddresses", "VLAN", "IPv4Addresses",
          "IPv4StaticAddresses", "IPv6AddressPolicyTable", "IPv6Addresses", "IPv6StaticAddresses",
          "IPv6DefaultGateway", "IPv6StaticDefaultGateways", "NameServers", "StaticNameServers", "VLANs",
          "LinkStatus", "Links", "Actions", "DHCPv4", "DHCPv6", "StatelessAddressAutoConfig",
          "EthernetInterfaceType"}},
        {"VLanNetworkInterface", {"VLANEnable", "VLANId", "VLANPriority", "Actions"}},
        {"Storage",
         {"StorageControllers", "Drives", "Volumes", "Redundancy", "Links", "Actions", "Status", "Controllers",
          "Identifiers", "ConsistencyGroups", "FileSystems", "StoragePools", "EndpointGroups", "Connections"}},
        {"StorageController",
         {"Status", "SpeedGbps", "FirmwareVersion", "Manufacturer", "Model", "SKU", "SerialNumber", "PartNumber",
          "AssetTag", "SupportedControllerProtocols", "SupportedDeviceProtocols", "Identifiers", "Location", "Links",
          "Assembly", "CacheSummary", "PCIeInterface", "Ports", "ControllerRates", "SupportedRAIDTypes", "Actions",
          "Certificates"}},
        {"Battery",
         {"Status", "Manufacturer", "Model", "SerialNumber", "PartNumber", "SparePartNumber", "Version",
          "FirmwareVersion", "ProductionDate", "Location", "Assembly", "CapacityActualAmpHours",
          "CapacityActualWattHours", "CapacityRatedAmpHours", "CapacityRatedWattHours", "ChargeState", "HotPluggable",
          "LocationIndicatorActive", "MaxChargeRateAmps", "MaxChargeVoltage", "MaxDischargeRateAmps", "Metrics",
          "Replaceable", "StateOfHealthPercent", "Links", "Actions"}},
        {"Drive",
         {"Status", "IndicatorLED", "Model", "Revision", "StatusIndicator", "CapacityBytes", "FailurePredicted",
          "Protocol", "MediaType", "Manufacturer", "SKU", "SerialNumber", "PartNumber", "AssetTag", "Identifiers",
          "Location", "HotspareType", "EncryptionAbility", "EncryptionStatus", "RotationSpeedRPM", "BlockSizeBytes",
          "CapableSpeedGbs", "NegotiatedSpeedGbs", "PredictedMediaLifeLeftPercent", "Links", "Actions", "Operations",
          "Assembly", "PhysicalLocation", "HotspareReplacementMode", "WriteCacheEnabled", "Multipath",
          "ReadyToRemove"}},
        {"Volume",
         {"Status", "CapacityBytes", "VolumeType", "Encrypted", "EncryptionTypes", "Identifiers", "BlockSizeBytes",
          "Operations", "OptimumIOSizeBytes", "Links", "Actions", "AccessCapabilities", "AllocatedPools", "Capacity",
          "CapacitySources", "Compressed", "Deduplicated", "DisplayName", "LogicalUnitNumber", "Manufacturer",
          "MaxBlockSizeBytes", "MediaSpanCount", "Model", "ProvisioningPolicy", "RAIDType", "ReadCachePolicy",
          "RemainingCapacityPercent", "ReplicaInfo", "StripSizeBytes", "WriteCachePolicy", "VolumeUsage"}},
        {"LogService",
         {"ServiceEnabled", "MaxNumberOfRecords", "OverWritePolicy", "DateTime", "DateTimeLocalOffset", "Entries",
          "Actions", "Status", "LogEntryType", "SyslogFilters", "AutoDSTEnabled"}},
        {"Processor",
         {"Socket", "ProcessorType", "ProcessorArchitecture", "InstructionSet", "ProcessorId", "Status",
          "Manufacturer", "Model", "MaxSpeedMHz", "TotalCores", "TotalThreads", "Actions", "Links", "Location",
          "Assembly", "TotalEnabledCores", "Metrics"}},
        {"Memory",
         {"MemoryType", "MemoryDeviceType", "BaseModuleType", "MemoryMedia", "CapacityMiB", "DataWidthBits",
          "BusWidthBits", "Manufacturer", "SerialNumber", "PartNumber", "AllowedSpeedsMHz", "FirmwareRevision",
          "FirmwareApiVersion", "FunctionClasses", "VendorID", "DeviceID", "SubsystemVendorID", "SubsystemDeviceID",
          "MaxTDPMilliWatts", "SecurityCapabilities", "SpareDeviceCount", "RankCount", "DeviceLocator",
          "MemoryLocation", "ErrorCorrection", "OperatingSpeedMhz", "VolatileRegionSizeLimitMiB",
          "PersistentRegionSizeLimitMiB", "Regions", "OperatingMemoryModes", "PowerManagementPolicy",
          "IsSpareDeviceEnabled", "IsRankSpareEnabled", "Metrics", "Actions", "Status", "Links", "Location",
          "Assembly", "ModuleManufacturerID", "ModuleProductID", "VolatileSizeMiB", "NonVolatileSizeMiB",
          "CacheSizeMiB", "LogicalSizeMiB"}},
        {"Manager",
         {"ManagerType", "Links", "ServiceEntryPointUUID", "UUID", "Model", "DateTime", "DateTimeLocalOffset",
          "FirmwareVersion", "SerialConsole", "CommandShell", "GraphicalConsole", "Status", "EthernetInterfaces",
          "SerialInterfaces", "NetworkProtocol", "LogServices", "VirtualMedia", "Redundancy", "PowerState",
          "HostInterfaces", "AutoDSTEnabled", "RemoteRedfishServiceUri", "RemoteAccountService", "Actions"}},
        {"EventService",
         {"ServiceEnabled", "DeliveryRetryAttempts", "DeliveryRetryIntervalSeconds", "EventTypesForSubscription",
          "Subscriptions", "Actions", "Status", "ServerSentEventUri", "RegistryPrefixes", "ResourceTypes",
          "SubordinateResourcesSupported", "EventFormatTypes", "SSEFilterPropertiesSupported", "SMTP"}},
        {"EventDestination",
         {"Destination", "EventTypes", "Context", "Protocol", "HttpHeaders", "OriginResources", "MessageIds",
          "Actions", "SubscriptionType", "RegistryPrefixes", "ResourceTypes", "SubordinateResources",
          "EventFormatType", "DeliveryRetryPolicy", "Status"}},
        {"UpdateService",
         {"ServiceEnabled", "HttpPushUri", "FirmwareInventory", "SoftwareInventory", "Actions", "Status",
          "HttpPushUriTargets", "HttpPushUriTargetsBusy", "HttpPushUriOptions", "HttpPushUriOptionsBusy",
          "MaxImageSizeBytes", "MultipartHttpPushUri"}},
        {"SoftwareInventory",
         {"Version", "Updateable", "SoftwareId", "LowestSupportedVersion", "UefiDevicePaths", "RelatedItem",
          "Status", "Actions", "Manufacturer", "ReleaseDate", "WriteProtected"}},
        {"TaskService",
         {"ServiceEnabled", "CompletedTaskOverWritePolicy", "LifeCycleEventOnTaskStateChange", "DateTime", "Status",
          "Tasks", "Actions", "TaskAutoDeleteTimeoutMinutes"}},
        {"Task",
         {"TaskState", "StartTime", "EndTime", "TaskStatus", "Messages", "Actions", "TaskMonitor", "Payload",
          "HidePayload", "PercentComplete", "Links", "EstimatedDuration", "SubTasks"}},
    };
    return t;
}

// Keys that our routes rely on at the place where they stand, outside the
// DMTF schema of the type: they stay where they are.
inline const std::map<std::string, std::set<std::string>>& routeKeys() {
    // Looked up by the full type name, unlike dmtfTypes(): "Team" is accepted in
    // EthernetInterfaceCollection but not in EthernetInterface, and "Statistics" the other way
    // round. An entry takes effect only when its type, less any "Collection" ending, is in
    // dmtfTypes() too.
    static const std::map<std::string, std::set<std::string>> k = {
        {"ComputerSystem", {"GPUs", "NPUs", "InfiniBands"}},
        {"EthernetInterfaceCollection", {"Team", "Bridge"}},
        {"EthernetInterface", {"Statistics", "Sff", "OAM"}},
        {"VLanNetworkInterface", {"Statistics"}},
        {"Storage", {"FC", "FCoE", "iSCSI", "PCIE_SSD"}},
        {"StorageController", {"Battery"}},
        {"Drive", {"RebuildStatus", "SMARTInfo", "SmartDetails"}},
        {"Manager", {"OAM"}},
    };
    return k;
}

// The type name of "@odata.type" ("#Drive.v1_4_0.Drive" -> "Drive",
// "#DriveCollection.DriveCollection" -> "DriveCollection"); empty when it
// has not that form.
inline std::string typeName(const Json& doc) {
    // The order of the tests matters: the key is looked for only in an object, and its value is
    // read only once it is known to be there.
    if (!doc.is_object() || !doc.contains("@odata.type") || !doc["@odata.type"].is_string()) return "";
    const std::string t = doc["@odata.type"].get<std::string>();
    // A "#" with nothing after it counts as no type, the same as a text that does not start with
    // "#".
    if (t.size() < 2 || t[0] != '#') return "";
    const auto dot = t.find('.');
    // The length leaves out the leading "#": in "#Drive.v1_4_0.Drive" the first dot is at index 6,
    // so 5 characters from index 1 give "Drive". Without a dot, all that follows the "#" is the
    // name.
    return t.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
}

// Walks `node` and everything below it, and appends a finding for each object directly under an
// "Oem" that has no "@odata.type" string. `at` is the path walked so far, so a finding can read
// "/Members/0/Oem/Acme: ...". Findings already in `out` are kept.
inline void oemFindings(const Json& node, const std::string& at, std::vector<std::string>& out) {
    if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) oemFindings(node[i], at + "/" + std::to_string(i), out);
        return;
    }
    // Strings, numbers, booleans and null end the recursion, as they have nothing below them.
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string here = at + "/" + it.key();
        if (it.key() == "Oem" && it->is_object()) {
            for (auto v = it->begin(); v != it->end(); ++v) {
                // Only objects must name a type; a plain value or an array directly under "Oem"
                // passes. The type must be a string, so a null or a number there counts as
                // missing.
                if (v->is_object() && !(v->contains("@odata.type") && (*v)["@odata.type"].is_string()))
                    out.push_back(here + "/" + v.key() + ": an Oem object without \"@odata.type\"");
            }
        }
        // Descends into every value, also into the "Oem" just checked, so that an "Oem" nested
        // inside a vendor object is found as well. Other objects deeper in a vendor object need no
        // type of their own.
        oemFindings(*it, here, out);
    }
}

// What a client would find amiss in `doc`; `vendor` is the vendor word of
// the "Oem" sections (our own resource types carry it in front of their
// type name). Empty when nothing is.
inline std::vector<std::string> findings(const Json& doc, const std::string& vendor) {
    std::vector<std::string> out;
    // Nothing else can be checked without keys, so this is the only finding then.
    if (!doc.is_object()) return {"not a JSON object"};
    const std::string type = typeName(doc);
    // "Collection" has 10 letters. The name must be longer than that, so that a type called just
    // "Collection" is not cut down to an empty name.
    const bool collection = type.size() > 10 && type.compare(type.size() - 10, 10, "Collection") == 0;
    // For "DriveCollection", 15 letters long, the first 5 are kept and "Drive" is looked up.
    const std::string member = collection ? type.substr(0, type.size() - 10) : type;
    const auto& types = dmtfTypes();
    if (!types.count(member)) {
        // For a type outside the table only the start of its name is tested; its properties are
        // not, since there is no list to hold them against. A document without a usable
        // "@odata.type" also comes here, with an empty type name.
        if (type.rfind(vendor, 0) != 0)
            out.push_back("type \"" + type + "\" is neither a DMTF type of ours nor marked with \"" + vendor + "\"");
    } else {
        const auto& own = collection ? collectionProperties() : commonProperties();
        const auto& props = types.at(member);
        static const std::set<std::string> none;
        // Uses the full `type`, not `member`, because routeKeys() holds collections under their
        // own names. The empty set stands in for types without an entry, so the loop below needs
        // no special case.
        const auto fixed = routeKeys().count(type) ? routeKeys().at(type) : none;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            const std::string& k = it.key();
            // One list that holds the key is enough. In a Drive, "Model" passes through its own
            // properties and "SMARTInfo" through the route keys. In a DriveCollection both are
            // reported, because `props` is left out for collections and that type has no route
            // keys.
            if (own.count(k) || (!collection && props.count(k)) || fixed.count(k)) continue;
            out.push_back("\"" + k + "\" is not a property of " + type);
        }
        // Collections are left out here: "Actions" is in none of the lists that apply to them, so
        // the loop above has already reported it.
        if (!collection && doc.contains("Actions") && doc["Actions"].is_object()) {
            for (auto it = doc["Actions"].begin(); it != doc["Actions"].end(); ++it) {
                // An action must carry the name of the resource's own type:
                // "#ComputerSystem.Reset" passes in a ComputerSystem. The dot belongs to the
                // prefix, so that "#StorageController.Reset" does not pass in a Storage. What
                // stands under "Oem" is not tested by name.
                if (it.key() == "Oem" || it.key().rfind("#" + type + ".", 0) == 0) continue;
                out.push_back("action \"" + it.key() + "\" of " + type + " stands outside Actions/Oem");
            }
        }
    }
    // Runs for unknown types too, since the rule for "Oem" does not depend on the tables. The
    // empty start path makes each reported path begin with "/", as in "/Oem/Acme".
    oemFindings(doc, "", out);
    return out;
}

}  // namespace redfishschema
