#pragma once
// Model "Infiniband" on Linux: the ports of the host's InfiniBand adapters.
//
// Port ids: "<bridge above>_<function>_<port>", the function id of PCI
// discovery followed by the name of an entry of the HCA's "ports" directory.
// A list read rebuilds the class-wide port map (HCA and interface of each
// port); an item read answers only ids of that map, so nothing of an unknown
// id reaches a path or a command.
//
// A read fills the port document: identity values (GUIDs, LIDs, link layer,
// capability mask) at re-validation while unknown, link and port state, MAC
// address, driver, firmware and interface values at every read, and the
// static values (device type, description, port type, VPD) at reads of the
// whole port whose poll count is a multiple of 120 (every request read).
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/nic/Infiniband.h"

namespace Linux {

class Infiniband : public ::Infiniband, public Linux::BaseLibClass {
public:
    static constexpr const char* IB_CLASS_PATH = "/sys/class/infiniband/";

    Infiniband();
    Infiniband(const Infiniband&) = default;
    const MethodTable& methods() const override;

    // Without id: the port list in items; with an id: the port read.
    Json getAllInfo(const CallArgs& args);
    // Timer action "Infiniband_Dynamic".
    Json getDynamicInfo(const CallArgs& args);

    // ---- list ----
    // Replaces the port map from the function ids in items; items become the
    // port ids.
    void checkBdfPortNum();
    // The single entry of the function's "infiniband" directory, or nothing.
    static std::optional<std::string> getHcaName(const std::string& functionId);
    // Entry names of the HCA's "ports" directory, sorted as texts.
    static std::vector<std::string> getPortNumListByBdf(const std::string& functionId, const std::string& hca);
    // The first interface of the function whose port number is the port.
    static std::optional<std::string> getNicNameByPortNum(const std::string& functionId, const std::string& port);
    // Port number of an interface directory (nothing without dev_id).
    static std::optional<long long> getPortNumByNetPath(const std::string& netPath);

    // "<address>_<address>_<digits>".
    static bool isPortId(const std::string& id);

    // ---- item read ----
    Json getStaticInfo(const CallArgs& args);

private:
    Json callNicNameByBDF(const CallArgs& a);
    Json callHcaNameByBDF(const CallArgs& a);
    Json revalidate(const std::string& id);
    void getInfinibandInfo();
    void getDriverInfo(const std::string& name);
    void getCommonNicInfo(const std::string& name);
    void getIPAddressesInfo(const std::string& name);
    std::optional<std::string> readFile(const std::string& hostPath);

    bool revalidated_ = false;
    std::optional<std::string> ethtoolOut_;
    std::optional<std::string> ethtoolIOut_;
};

}  // namespace Linux

class ClassRegistry;
// Registers the InfiniBand port model and its transceiver models
// ("Infiniband", "InfinibandSff", "InfinibandSffDiag").
void registerInfinibandClasses(ClassRegistry& registry);
