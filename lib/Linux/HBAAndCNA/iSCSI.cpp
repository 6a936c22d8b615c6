/*
 * Lists the iSCSI functions on the PCI bus and reads one function's port facts from sysfs. Without
 * arguments getAllInfo collects the addresses and drops those of two vendors; with an id it hands
 * over to getDynamicInfo. That method settles the function's identity first, then its driver, then
 * its SCSI host, because the paths of each step build on the one before. A missing driver or host
 * ends the reading early with a null result, not an error.
 */
#include "lib/Linux/HBAAndCNA/iSCSI.h"

#include <cctype>

#include "lib/common/text/StrUtil.h"

namespace Linux {

const MethodTable& iSCSI::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &iSCSI::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &iSCSI::getDynamicInfo, 1, 1);
    return t;
}

Json iSCSI::getAllInfo(const CallArgs& args) {
    if (args.size() > 0) return getDynamicInfo(args);
    getBdfInfo();
    Json kept = Json::array();
    for (const auto& id : items()) {
        // A probe object per id, so that this object's identity stays unset.
        iSCSI probe;
        probe.setEngineContext(bdfKeys(), 0);
        probe.checkBdf(id);
        Json vendor = probe.attrOr("VendorID");
        // A function whose vendor id could not be read compares unequal to both ids and so stays
        // in the list.
        if (vendor == INTEL_PCI_VENDOR_ID || vendor == MAKER_PCI_VENDOR_ID) continue;
        kept.push_back(id);
    }
    setItems(kept);
    return nullptr;
}

Json iSCSI::getDynamicInfo(const CallArgs& args) {
    if (!args.item(0).is_string()) return resourceNotExist();
    const std::string id = args.item(0).get<std::string>();
    // Identity, static facts and description are gathered while RootBDF is unset and again when
    // recheckBDF reports true; other calls go straight to the changing values.
    if (attrOr("RootBDF").is_null() || recheckBDF()) {
        if (!checkPortId(id)) return resourceNotExist();
        setStaticFacts();
        setDescription(attrOr("BDF").get<std::string>());
    }
    const std::string dir = bdfPath();
    if (dir.empty()) return resourceNotExist();
    if (!setDriverName(dir)) {
        resetNoDriver();
        return nullptr;
    }
    setAttr("DriverVersion", readHostFile(dir + "/driver/module/version"));
    Json host = getHostName(dir);
    if (!host.is_string()) return nullptr;
    const std::string h = host.get<std::string>();
    // Cuts off the four letters of "host": "host12" gives "12", and the interface directory
    // becomes "ipv4-iface-12-0".
    const std::string n = h.substr(4);
    const std::string iface = dir + "/" + h + "/iscsi_iface/ipv4-iface-" + n + "-0/";
    const std::string scsiHost = dir + "/" + h + "/scsi_host/" + h + "/";
    Json mac, state, iqn, address, mask, gateway, firmware;
    // The presence of the ipv4 interface directory decides between the two layouts; the VLAN
    // attributes and LinkSpeed are set only in the second.
    if (!pathExists(iface)) {
        mac = readHostFile(scsiHost + "mac_address");
        state = readHostFile(scsiHost + "adapter_state");
        iqn = readHostFile(scsiHost + "adapter_iqn");
        address = readHostFile(scsiHost + "ip_address");
        mask = readHostFile(scsiHost + "netmask");
        gateway = readHostFile(scsiHost + "gateway");
        firmware = readHostFile(scsiHost + "fw_version");
    } else {
        const std::string iscsiHost = dir + "/" + h + "/iscsi_host/" + h + "/";
        mac = readHostFile(iscsiHost + "hwaddress");
        state = readHostFile(iscsiHost + "port_state");
        iqn = readHostFile(iscsiHost + "initiatorname");
        Json speed = readHostFile(iscsiHost + "port_speed");
        address = readHostFile(iface + "ipaddress");
        mask = readHostFile(iface + "subnet");
        gateway = readHostFile(iface + "gateway");
        setAttr("VLANEnable", readHostFile(iface + "vlan_enabled"));
        setAttr("VLANId", readHostFile(iface + "vlan_id"));
        setAttr("VLANPriority", readHostFile(iface + "vlan_priority"));
        firmware = readHostFile(scsiHost + "beiscsi_fw_ver");
        setAttr("LinkSpeed", handleLinkSpeed(speed));
    }
    setAttr("MACAddress", mac);
    // "ONLINE" and "online" both end up as "Online"; a state that could not be read leaves
    // LinkStatus as it was.
    if (state.is_string()) {
        std::string s = text::lower(state.get<std::string>());
        if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        setAttr("LinkStatus", s);
    }
    setAttr("InitiatorName", iqn);
    // The list has one entry even when nothing was read; its fields are then null.
    setAttr("IPv4Addresses", Json::array({Json{{"Address", address}, {"SubnetMask", mask}, {"Gateway", gateway}}}));
    setAttr("IPv6Addresses", Json::array());
    if (firmware.is_string()) setAttr("FirmwareVersion", text::strip(firmware.get<std::string>()));
    return nullptr;
}

}  // namespace Linux
