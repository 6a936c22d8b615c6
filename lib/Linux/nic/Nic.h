#pragma once
// Model "Nic" on Linux: the host's Ethernet ports.
//
// Port ids: "<bridge above>_<function>" for a PCI network function (the root
// port above the card's own switch for the maker's Vx1640 chip), the bare
// address for a function on a root bus (listed, read as not found),
// "<id>_<n>" for the n-th further interface of one function (names in text
// order), and "0000:ff:00.0_0000:ff:00.<d>" for the SoC's platform network
// devices VKRT00C2:0<d>.
//
// A read fills the port document: identity and static facts at each
// re-validation (new object, request reads, every 120th timer pass), the
// interface state (link, MTU, addresses with origins and gateways) from the
// shared interface reader, which the classes of teams, bridges and VLANs use
// too, and the transceiver probe. The interface reader is driven by the
// refresh flags of the platform-neutral class, which the IP and NIC
// monitors raise.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/nic/NetworkConfigure.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/nic/Nic.h"

// The virtual-function settings of "config/EthernetInterface.ini", loaded
// once per process at the first list read.
class EthernetInterfaceCfg {
public:
    static constexpr const char* CFG_FILE = "config/EthernetInterface.ini";
    static bool VFEnabled();
    static int NumberOfVFs();
    static void loadEthernetInterfaceCfg();
    static void resetForTest();
};

namespace Linux {

class Nic : public ::Nic, public Linux::BaseLibClass {
public:
    static constexpr const char* PLATFORM_ROOT = "0000:ff:00.0";
    static constexpr const char* PLATFORM_DIR = "/sys/devices/platform/";
    static constexpr const char* PLATFORM_DEVICE = "VKRT00C2:0";
    static constexpr const char* PLATFORM_DESCRIPTION = "Kolvara Platform Network Controller";
    // Entries of the shared command-result cache.
    static constexpr const char* IPV4_ROUTE = "ipv4Route";
    static constexpr const char* IPV6_ROUTE = "ipv6Route";
    static constexpr const char* VLAN_CONFIG = "vlanConfig";
    static constexpr const char* DHCPV4 = "DHCPv4";
    static constexpr const char* DHCPV6 = "DHCPv6";

    Nic();
    Nic(const Nic&) = default;

    const MethodTable& methods() const override;

    // Without id: the port list in items; with an id: the port read.
    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);

    // ---- list ----
    // Name maps of the listed ids; appends the ids of further interfaces.
    void checkBdfPortNum();
    // Parses an id: "<a>_<b>_<n>" sets PortNum and gives "<a>_<b>";
    // a non-numeric third part gives nothing; any other id is unchanged.
    std::optional<std::string> parsePortId(const std::string& id);
    void handleVFItems();
    static bool isPortId(const std::string& id);

    // ---- item read ----
    Json checkResourceExist(const std::string& id);
    bool checkPlatformBdf(const std::string& id);
    void getStaticInfo();
    // Device text of lspci for the function address without its domain, else
    // the driver module's description (shared with the InfiniBand ports).
    static std::optional<std::string> getDescription(const Json& bdf, const Json& driverName);
    // Driver name from the driver link, else from "ethtool -i".
    Json getDriverName();
    std::string getPortType();
    void getDrvAndFwInfo();

    // ---- interface state (shared with teams, bridges, VLANs) ----
    void getCommonNicInfo(const std::string& ifacePath, const std::string& name, bool isVlan = false);
    Json getLinkStatus(const std::string& name);
    void getIPAddressesInfo(const std::string& name, bool isNicType = true);
    static Json getIpAddrShowInfo(const std::string& name);
    static Json getInfoFromGlobalNicCmdResultDict(const std::string& entry);
    // ethtool [arg] <name> (no pause): the whole output or the value after key.
    Json getEthtoolInfo(const std::string& name, const std::string& key = "", const std::string& arg = "");
    // Lease lines of an interface ("DHCPv4" or "DHCPv6"); the dhclient,
    // dhcpcd and wicked parts come with the IP configuration.
    virtual std::string getDHCPLeaseFile(const std::string& name, const std::string& kind);
    // "yes", "no" or "" from the interface's configuration file.
    virtual std::string getOnBoot(const std::string& name, bool isVlan);
    static Json getIPv4AddressOrigin(const std::string& name, const std::string& address, const std::string& prefix,
                                     const std::string& lease);
    static std::string getIPv6AddressOrigin(const std::string& name, const std::string& address,
                                            const std::string& line, const std::string& lease);
    static std::vector<std::string> getGatewayInfoByType(const std::string& name, bool isIPv6);
    static Json getGatewayInfo(const std::vector<std::string>& lines, const std::string& address,
                               const std::string& prefix);
    static Json getIPv6GatewayInfo(const std::vector<std::string>& lines, const std::string& address,
                                   const std::string& prefix);

    // ---- transceiver probe and internal error ----
    void getIsSupportSff();
    void getInternalErrorState();
    const SffCLib::EthPortInfoStr& getNicPortInfo() const { return portInfo_; }
    bool getNicDrvSupporSff() const { return drvSupportSff_; }

    void initWithoutDriver();
    void initAttrExceptDrv();

    // Interface names that may reach a command or a path.
    static bool isIfaceName(const std::string& name);

    // ---- network configuration (NicConfigure.cpp, NicIpConfig.cpp, IfcfgFile.cpp) ----
    // POST on a port: the modification task of its link, addresses and boot flag.
    Json postRequest(const CallArgs& args);
    // The common path: support check, binding, validation, task slot, worker.
    Json postActionRequestWithModelName(const Json& request, Json tmpl, const std::string& model,
                                        const ItemLevels& items, bool isVlan);
    Json postRequestWithModelName(const Json& request, Json tmpl, const std::vector<std::string>& required,
                                  const std::string& model, const ItemLevels& items);
    Json deleteRequestWithModelName(const std::string& model, const ItemLevels& items);
    // What a model supplies to the common path.
    virtual Json checkPatchInfo(const Json& dict, bool isVlan);
    virtual Json checkPostInfo(Json& dict);
    virtual Json checkObjExist(const Json& dict);
    virtual Json doPostRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2);
    virtual Json doPostActionRequest(const Json& dict, const std::string& model, const Json& item1,
                                     const Json& item2);
    virtual Json doDeleteRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2);
    // A copy of this collector for a task's step (address and port lists deep).
    virtual std::shared_ptr<Nic> doDeepCopyObj() const;
    static Json checkOSSupport();
    static Json checkIPAddrInfo(const Json& entry);
    static int checkIPFormat(const Json& value, int kind);
    static void handleOnBoot(Json& dict, const Json& linkStatus, const Json& currentLink);
    static Json getAddedLocation(const std::string& model, const Json& item1, const Json& item2);
    static Json reloadnmcli();
    // The task slot of this collector instance.
    std::mutex& getTaskMutex();
    std::shared_ptr<::Task> getConfigTaskInfo() const;
    void setConfigTaskInfo(std::shared_ptr<::Task> task);
    void clearConfigTaskInfo();
    static Json getRunningTaskId(const std::shared_ptr<::Task>& task);
    // [task id, task], or [reason, null] when no task could be made.
    static std::pair<Json, std::shared_ptr<::Task>> createConfigTask();
    void managerThread(std::shared_ptr<Nic> snapshot, bool create, bool remove, Json dict, std::string model,
                       Json item1, Json item2);
    void setBdfNicName(const std::optional<std::string>& name);
    std::optional<std::string> getBdfNicName() const;

    // IPv4 addresses, routes, link state and DHCP of one interface.
    Json configIPInfo(const std::string& name, const Json& dict, const Json& current);
    Json configStaticIPInfo(const Json& current, const Json& wanted, const std::string& name, const Json& linkState);
    // [match class 0/1/2, matching listed entry or null].
    static std::pair<int, Json> cmpIPAddr(const Json& address, const Json& list);
    static Json configIPLinkStatus(const std::string& name, const Json& up);
    static Json configIPv4(const std::string& name, const Json& entry, int action, const Json& linkState);
    static Json configGateway(const std::string& name, const Json& gateway, int action, const Json& linkState);
    static Json configIPv4Addr(const std::string& name, const Json& entry, int action);
    static Json flushIP(const std::string& name);
    static std::vector<NetworkConfigure::DhcpProcess> getDhclientProcess(const std::string& name,
                                                                         const std::string& tool = "dhclient");
    static Json releaseDhclient(const std::string& name,
                                std::optional<std::vector<NetworkConfigure::DhcpProcess>> found = std::nullopt);
    static Json configDHCPIPInfo(bool running, const std::string& name);
    static Json getConnectionByDevice(const std::string& device);
    static Json activateConnection(const std::string& name, bool isConnName, bool up);
    static Json configAddressOrigin(const std::string& connection, bool dhcp);
    static Json nmcliActivateconfig(const std::string& device, bool dhcp);
    std::vector<NetworkConfigure::DhcpProcess> getDhclientProcessFromCache(const std::string& name,
                                                                           const std::string& tool);
    std::string getLeaseFileContent(const std::string& name, bool wicked, bool ipv6);

    // Interface files "ifcfg-<device>".
    Json writeConfigFile(const Json& dict, const std::string& device, bool isVlan, const Json& vlanId = nullptr);
    // The refusals of writeConfigFile that are known before anything
    // changes (an invalid name, a file at the device's name that belongs to
    // something else, a file that cannot be renamed into place, addresses
    // that cannot be written): [0, "ok"] or writeConfigFile's failure pair.
    // Configuration steps call it before their first live change, so a
    // refused file never leaves a port half configured.
    Json checkConfigFile(const Json& dict, const std::string& device, bool isVlan);
    static Json getIPConfigurationFile(const std::string& device, bool isVlan);
    static Json distinguishTeamAndVlanConfFile(const std::string& device, const std::string& path, bool isVlan);
    static Json deleteConfigurationFile(const std::string& device, bool isVlan);
    static Json modifyIPConfigFile(const Json& keySet, const std::vector<std::string>& files,
                                   const std::vector<std::string>& removeNames);
    static Json getConfDict(Json& keySet, const Json& ipv4);
    static std::string getValueFromContent(const std::string& key, const std::string& content);
    // Key set of a new file of this model (ports: the Ethernet defaults).
    virtual Json createConfDict(const std::string& device);
    Json createrVlanconfDict(const std::string& device, const Json& vlanId) const;
    // The system's interfaces from /proc/net/dev: [0, sorted names] or [1, reason].
    static Json getIfaceList();

    // Test seam: forgets the VF lists, caches and settings of the class.
    static void resetLinuxNicStateForTest();
    static void resetCachesForTest();

protected:
    std::string functionDir() const;  // sysfs directory of the function
    std::string ifaceName() const;

private:
    Json callNicNameByBDF(const CallArgs& a);
    Json callSetRefreshFlag(const CallArgs& a);
    Json callRefreshAllNicFlag(const CallArgs& a);
    std::optional<std::string> ethtoolPlain(const std::string& name);
    std::optional<std::string> ethtoolDriver(const std::string& name);
    void resetReadFields(bool keepDriver);
    void forgetEthtool();

    std::string readName_;  // interface name of the id at this read
    bool isPlatform_ = false;
    std::string platformDir_;
    SffCLib::EthPortInfoStr portInfo_{};
    bool drvSupportSff_ = false;
    Json lastDriverName_;
    Json lastDriverVersion_;
    Json lastLinkStatus_;
    bool nameChanged_ = false;
    bool ipShowChanged_ = false;
    bool driverChanged_ = false;
    std::optional<std::string> ethtoolOut_;
    bool ethtoolRun_ = false;
    std::optional<std::string> ethtoolIOut_;
    bool ethtoolIRun_ = false;
    // Task slot, its lock and the interface name of the request; shared by
    // the snapshots of this collector.
    std::shared_ptr<NetworkConfigure::ConfigSlot> configSlot_ = std::make_shared<NetworkConfigure::ConfigSlot>();
    std::optional<std::string> bdfNicName_;
};

}  // namespace Linux

class ClassRegistry;
// Registers the Ethernet port model and the transceiver models ("Nic",
// "Sff", "Diag"). Each needs the transceiver library: without it their
// objects cannot be made (one error line says why).
void registerNicClasses(ClassRegistry& registry);
