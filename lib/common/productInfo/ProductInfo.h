#pragma once
// Vendor identity of the BMC: which enterprise number its OEM frames carry
// (from "Product.ini", else asked of the BMC), and the vendor name the agent
// shows. Class-level state, one set per process.
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/cdev/CharDevice.h"
#include "lib/common/productInfo/VendorIds.h"

class ProductInfo : public BaseLibClass {
public:
    ProductInfo() : BaseLibClass(BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    // The maker's number (the default vendor field of every OEM frame) and
    // the brand firm's, in the text form of the product file.
    static std::vector<std::string> oldVendorIpmi();
    static std::vector<std::string> xBrandVendorIpmi();
    static constexpr const char* oldVendorInfo = "Tavrin";
    static constexpr const char* xBrandVendorInfo = "Kolvara";

    static std::string pdtCfgFile();

    // Service start: settles the vendor number and the vendor name.
    Json startRequest(const CallArgs& args);
    static void start();
    // Asks the BMC once more when the number is still unknown and the device
    // is open (the start found no device).
    static void retryVendorIpmiId();

    // The vendor field as the frame builders need it: the known number, the
    // product file's, or the default (maker's) number.
    static productInfo::VendorIpmi currentVendorIpmi();

    // Writes the vendor number over elements start..end-1 of the frame when
    // it is known; otherwise the frame stays as it is.
    static Frame replaceVendorIpmiCmd(Frame frame, long start, long end);
    static std::vector<uint8_t> getVendorIpmiId();
    static std::vector<uint8_t> getVendorIpmiIdByIpmi();
    static void updateVendorIpmiIdInfo(int maxTry = 60);
    static bool setProductInfo(const std::vector<std::string>& texts);
    static void setVendorByIpmi();

    static std::vector<std::string> toTexts(const std::vector<uint8_t>& number);

    // Test seam: forgets what was learnt.
    static void reset();
    static std::vector<uint8_t> knownVendorIpmiId();
};
