#pragma once
// 802.1Q VLAN interfaces under their parent: model "NicVlan" (parent an
// Ethernet port) and, served by VirtualVlan, "TeamVlan" (parent a bond) and
// "BridgeVlan" (parent a bridge, read only). Lists come from the kernel's
// VLAN table "/proc/net/vlan/config".
#include <optional>
#include <string>
#include <vector>

#include "lib/Linux/nic/Nic.h"

namespace Linux {

class NicVlan : public Nic {
public:
    NicVlan();
    NicVlan(const NicVlan&) = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    Json postRequest(const CallArgs& args);
    Json deleteRequest(const CallArgs& args);

    // VLAN ids on a parent, in table order.
    static Json getItems(const std::string& parent);
    // Fills the item; null or the not-found pair.
    Json getCommonVlanInfo(const std::string& parent, const std::string& vlanId);
    std::string getVLANPriority(const std::string& vlanName);

    Json checkPostInfo(Json& dict) override;
    Json checkObjExist(const Json& dict) override;
    static Json checkVlanExist(const std::string& parent, const std::string& name, const Json& vlanId);
    Json doPostRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2) override;
    Json doPostActionRequest(const Json& dict, const std::string& model, const Json& item1,
                             const Json& item2) override;
    Json doDeleteRequest(const Json& dict, const std::string& model, const Json& item1, const Json& item2) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;
    static Json configVlans(const std::string& name, const std::string& parent, const Json& vlanId, int action);
    static void rollbackVlan(const std::string& name, const std::string& parent, const Json& vlanId);

protected:
    // Model name of the requests ("NicVlan"; "TeamVlan" for the virtual class).
    virtual std::string requestModel() const { return "NicVlan"; }
    Json listOrItem(const std::optional<std::string>& parent, const CallArgs& args);
    // The identity check of the parent port: null when it passes, else the
    // not-found pair. A port on a root bus (a bare PCI address) passes when
    // its function is a network function of this host.
    Json checkParentPort(const std::string& portId);
    // Raises the refresh flags of the held name (or has the VLAN table read
    // afresh) and clears the read attributes.
    void forgetReadState();
    Json requestTemplate(bool create) const;
};

class VirtualVlan : public NicVlan {
public:
    VirtualVlan() = default;
    VirtualVlan(const VirtualVlan&) = default;
    const MethodTable& methods() const override;

    Json getAllInfo(const CallArgs& args);
    Json getDynamicInfo(const CallArgs& args);
    std::optional<std::string> getBdfNicNameByBDF(const std::string& id) override;
    std::shared_ptr<Nic> doDeepCopyObj() const override;
    // Removes one VLAN of a bond (its link and files); no refresh.
    Json deleteVlan(const std::string& teamUrlId, const Json& vlanId);

protected:
    std::string requestModel() const override { return "TeamVlan"; }
};

}  // namespace Linux
