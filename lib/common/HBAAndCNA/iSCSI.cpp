/*
 * Publishes the iSCSI attributes with empty values and puts most of them back to empty on a reset.
 */
#include "lib/common/HBAAndCNA/iSCSI.h"

iSCSI::iSCSI() {
    for (const char* k : {"Manufacturer", "Description", "DriverName", "DriverVersion", "FirmwareVersion", "MACAddress"})
        setAttr(k, nullptr);
    setAttr("IPv4Addresses", Json::array());
    setAttr("IPv6Addresses", Json::array());
    for (const char* k : {"VLANEnable", "VLANId", "VLANPriority", "LinkSpeed", "LinkStatus", "InitiatorName",
                          "PortNumber"})
        setAttr(k, nullptr);
}

// Manufacturer and Description keep their values here. The address lists go back to empty arrays,
// not null, so their type stays the same.
void iSCSI::resetNoDriver() {
    for (const char* k : {"FirmwareVersion", "DriverName", "DriverVersion", "MACAddress", "VLANEnable", "VLANId",
                          "VLANPriority", "LinkSpeed", "LinkStatus", "InitiatorName", "PortNumber"})
        setAttr(k, nullptr);
    setAttr("IPv4Addresses", Json::array());
    setAttr("IPv6Addresses", Json::array());
}
