#pragma once
// Models "Team" (kernel bonds and teamd teams; bonds are created, changed
// and deleted as NetworkManager connections) and "Bridge" (Linux bridges,
// read only). Each item is addressed by a stable URL id: "team" or "bridge"
// and two lower-case hexadecimal digits, kept while the name is listed.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/nic/Nic.h"

// The URL ids of one kind of virtual interface: free ids, id -> name and
// name -> id. The maps are replaced whole under the lock, so that the event
// monitors may read a snapshot without it.
class UrlIdTable {
public:
    explicit UrlIdTable(const std::string& prefix);
    // Gives the listed names their ids; returns the ids in name order.
    std::vector<std::string> assign(const std::vector<std::string>& names);
    std::optional<std::string> nameOf(const std::string& id) const;
    std::optional<std::string> idOf(const std::string& name) const;
    std::shared_ptr<const std::map<std::string, std::string>> nameToId() const;
    void reset();

private:
    std::string prefix_;
    mutable std::mutex mutex_;
    Json freeIds_;
    std::shared_ptr<const std::map<std::string, std::string>> idToName_;
    std::shared_ptr<const std::map<std::string, std::string>> nameToId_;
};

namespace Linux {

class Team : public Nic {
public:
    Team();
    Team(const Team&) = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    Json postRequest(const CallArgs& args);
    Json deleteRequest(const CallArgs& args);

    // Bond and team names in listing order.
    std::vector<std::string> getItems();
    static std::optional<std::string> getTeamName(const std::string& urlId);
    static std::optional<std::string> getTeamUrlId(const std::string& name);
    std::optional<std::string> getBdfNicNameByBDF(const std::string& id) override { return getTeamName(id); }
    // Name -> URL id snapshot and the teamd teams of the last listing (the
    // event monitors read them without a lock).
    static std::shared_ptr<const std::map<std::string, std::string>> resoureUrlIdDict();
    static std::vector<std::string> teamList();

    Json checkPatchInfo(const Json& dict, bool isVlan) override;
    Json checkPostInfo(Json& dict) override;
    Json checkObjExist(const Json& dict) override;
    static Json checkPortsIsSlave(const Json& ports);
    static Json checkAddedPortsIsSlave(const Json& current, const Json& requested);
    Json doPostRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2) override;
    Json doPostActionRequest(const Json& dict, const std::string& model, const Json& item1,
                             const Json& item2) override;
    Json doDeleteRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;
    Json createConfDict(const std::string& device) override;

    static Json addBondMaster(const std::string& name, const std::string& mode, const std::string& miimon);
    static Json addBondSlave(const std::string& port, const std::string& master);
    static Json configTeamOnboot(const std::string& device, const Json& onBoot);
    static Json configTeamIPInfo(const std::string& connection, const Json& ipv4);
    static Json configIPv4(const std::string& connection, const Json& entry, int action);
    static Json deleteConnection(const std::string& name, bool isConnName);
    Json changBondPorts(const Json& current, const Json& requested, const std::string& connection);
    Json changBondMiimon(const Json& requested, const std::string& connection);
    bool checkPortsRefresh(const std::string& name, const Json& requested);
    void setIsNeedActivate(bool v) { needActivate_ = v; }
    bool getIsNeedActivate() const { return needActivate_; }

    static void resetTeamStateForTest();

private:
    bool needActivate_ = false;
};

class Bridge : public Nic {
public:
    Bridge();
    Bridge(const Bridge&) = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    std::vector<std::string> getItems();
    static std::optional<std::string> getBridgeName(const std::string& urlId);
    std::optional<std::string> getBdfNicNameByBDF(const std::string& id) override { return getBridgeName(id); }
    static std::shared_ptr<const std::map<std::string, std::string>> resoureUrlIdDict();

    static void resetBridgeStateForTest();
};

}  // namespace Linux

class ClassRegistry;
// Registers "Team", "Bridge", "NicVlan", "TeamVlan" and "BridgeVlan". Like
// the port class they stand on the transceiver library.
void registerNetworkConfigClasses(ClassRegistry& registry);
