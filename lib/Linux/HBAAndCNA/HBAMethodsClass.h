#pragma once
// Linux layer of the shared HBA/CNA functions: link speed text, the SCSI
// host of a PCI function, its lspci description and its driver facts.
#include <optional>
#include <string>

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/HBAAndCNA/HBAMethodsClass.h"

namespace Linux {

class HBAMethodsClass : public virtual Linux::BaseLibClass, public ::HBAMethodsClass {
public:
    // Gbit/s from a speed text ("16 Gbit" -> 16); 0 for "unknown", an empty
    // text or one not starting with a number; null for null.
    static Json handleLinkSpeed(const Json& text);
    // The SCSI host name below a function directory (host path): of the
    // entries "host*", the one that sorts last; null when there is none.
    static Json getHostName(const std::string& functionDir);
    // The lspci description of an address: the text after the short address
    // on the first line holding it, then after its first ":"; null when the
    // answer is of no use. `output` is the lspci text.
    static Json descriptionFrom(const std::string& output, const std::string& shortBdf);
    // Runs "lspci -s <short address>" and sets Description when usable.
    void setDescription(const std::string& bdf);
    // The paced text of a host file, or null.
    static Json readHostFile(const std::string& hostPath);
    // Identity of a port function: checkBdf must succeed and set BDF.
    bool checkPortId(const std::string& id);
    // Manufacturer, serial and part number, PCIe link type and lanes.
    void setStaticFacts();
    // Sets DriverName (while unset) from the resolved driver link of the
    // function directory; false when the function has no driver.
    bool setDriverName(const std::string& functionDir);
};

}  // namespace Linux
