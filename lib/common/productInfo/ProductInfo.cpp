/*
 * Settles which three-byte vendor number frames carry and which vendor name is set. start takes
 * the number from the product file and, if there is none and the device is open, asks the device
 * in updateVendorIpmiIdInfo, which also writes the answer to the file. setVendorByIpmi then turns
 * the number into a name, so it has to run last. retryVendorIpmiId repeats these steps with a
 * single try. The number lives in one process-wide state behind a mutex, and an empty vector means
 * that it is unknown.
 */
#include "lib/common/productInfo/ProductInfo.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "bin/BaseLibAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


using Number = std::vector<uint8_t>;

struct PdtState {
    std::mutex mutex;  // vendorIpmiId is replaced whole
    std::shared_ptr<const Number> vendorIpmiId = std::make_shared<const Number>();
    std::atomic<bool> vendorIpmiIdUpdateFlag{false};
};

// The state is allocated once and never deleted, so a thread still running at process exit can go
// on using it.
PdtState& pdtSt() {
    static PdtState* s = new PdtState();
    return *s;
}

Number known() {
    std::lock_guard<std::mutex> g(pdtSt().mutex);
    return *pdtSt().vendorIpmiId;
}

void setKnown(Number n) {
    std::lock_guard<std::mutex> g(pdtSt().mutex);
    pdtSt().vendorIpmiId = std::make_shared<const Number>(std::move(n));
}

std::vector<std::string> texts(const productInfo::VendorIpmi& v) {
    return ProductInfo::toTexts(Number(v.begin(), v.end()));
}

bool fileExists(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
}

// "0x1f" (or "1f") as a byte; throws when it is not one.
uint8_t parseHexByte(const std::string& text) {
    std::string t = text::strip(text);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 2) throw std::invalid_argument("bad byte text");
    size_t used = 0;
    int v = std::stoi(t, &used, 16);
    // stoi stops at the first character it cannot use, so the count of used characters is what
    // rejects text such as 1g. 0x1f loses its prefix and gives 31.
    if (used != t.size()) throw std::invalid_argument("bad byte text");
    return static_cast<uint8_t>(v);
}

}  // namespace

const MethodTable& ProductInfo::methods() const {
    static const MethodTable t =
        MethodTable::inherit(BaseLibClass::methods()).request("startRequest", &ProductInfo::startRequest, 0, 4);
    return t;
}

std::vector<std::string> ProductInfo::oldVendorIpmi() { return texts(productInfo::kMakerVendorIpmi); }
std::vector<std::string> ProductInfo::xBrandVendorIpmi() { return texts(productInfo::kBrandVendorIpmi); }

std::string ProductInfo::pdtCfgFile() { return CommonMethods::joinRoot("lib/common/config/Product.ini"); }

// The hex text has no leading zero: 10 becomes 0xa and 0 becomes 0x0. setVendorByIpmi compares
// such texts, so both sides must be built here.
std::vector<std::string> ProductInfo::toTexts(const std::vector<uint8_t>& number) {
    std::vector<std::string> out;
    for (auto b : number) out.push_back(text::format("0x%x", static_cast<unsigned>(b)));
    return out;
}

// Clearing the flag as well matters: while it is set, updateVendorIpmiIdInfo does not enter its
// loop.
void ProductInfo::reset() {
    setKnown({});
    pdtSt().vendorIpmiIdUpdateFlag = false;
}

std::vector<uint8_t> ProductInfo::knownVendorIpmiId() { return known(); }

// The number in memory wins over the file, and a number read from the file is returned without
// being remembered; start and retryVendorIpmiId store it. A missing file or key gives an empty
// result silently, a malformed entry gives one with a log entry.
std::vector<uint8_t> ProductInfo::getVendorIpmiId() {
    Number n = known();
    if (!n.empty()) return n;
    std::string path = pdtCfgFile();
    if (!fileExists(path)) return {};
    try {
        auto doc = JsonFile::load(path);
        if (!doc) return {};
        Json list = doc->is_object() && doc->contains("Vendor_for_ipmi") ? (*doc)["Vendor_for_ipmi"] : Json::array();
        if (!list.is_array()) throw std::invalid_argument("Vendor_for_ipmi is not a list");
        Number out;
        for (const auto& v : list) {
            if (!v.is_string()) throw std::invalid_argument("Vendor_for_ipmi holds a value that is not a text");
            out.push_back(parseHexByte(v.get<std::string>()));
        }
        // A vendor field has three bytes; anything else is no number.
        if (!out.empty() && out.size() != 3) throw std::invalid_argument("Vendor_for_ipmi must hold three bytes");
        return out;
    } catch (...) {
        LOG_ERROR(logger(), text::format("Failed to get Vendor_for_ipmi from file: %s", path.c_str()));
        return {};
    }
}

productInfo::VendorIpmi ProductInfo::currentVendorIpmi() {
    Number n = getVendorIpmiId();
    if (n.size() == 3) return {n[0], n[1], n[2]};
    return productInfo::kMakerVendorIpmi;
}

Frame ProductInfo::replaceVendorIpmiCmd(Frame frame, long start, long end) {
    // end is exclusive and the span must be exactly three bytes: start 5 and end 8 overwrite
    // indexes 5, 6 and 7. A wrong span returns the frame unchanged.
    if (start < 0 || end > static_cast<long>(frame.size()) || end - start != 3) {
        LOG_ERROR(logger(), "Wrong parameter.");
        return frame;
    }
    Number n = getVendorIpmiId();
    if (n.size() != 3) return frame;
    for (long i = 0; i < 3; ++i) frame[static_cast<size_t>(start + i)] = n[static_cast<size_t>(i)];
    return frame;
}

std::vector<uint8_t> ProductInfo::getVendorIpmiIdByIpmi() {
    const auto& q = productInfo::kIdentityQueryIpmi;
    auto reply = CharDevice::sendCmd({0x01, 0x07, 0xC0, 0x00, 0x90, q[0], q[1], q[2], 0x00});
    if (reply && reply->size() >= 9) return {(*reply)[6], (*reply)[7], (*reply)[8]};
    // Second way, used when the identity query gave no reply or one too short. Its number is
    // accepted only if it is the brand's; otherwise the maker's is returned. The result is
    // therefore empty only when this reply is missing or short too.
    reply = CharDevice::sendCmd({0x01, 0x03, 0x18, 0x00, 0x01});
    if (!reply || reply->size() < 16) return {};
    Number id = {(*reply)[12], (*reply)[13], (*reply)[14]};
    const auto& brand = productInfo::kBrandVendorIpmi;
    if (id == Number(brand.begin(), brand.end())) return id;
    const auto& maker = productInfo::kMakerVendorIpmi;
    return Number(maker.begin(), maker.end());
}

// A try succeeds only when the number was both obtained and stored by setProductInfo; each failed
// try is followed by a wait. A number that could not be stored stays known in memory while the
// loop goes on. After a success the flag turns later calls into no-ops until reset.
void ProductInfo::updateVendorIpmiIdInfo(int maxTry) {
    int failed = 0;
    while (failed < maxTry && !pdtSt().vendorIpmiIdUpdateFlag.load()) {
        Number n = getVendorIpmiIdByIpmi();
        setKnown(n);
        if (n.empty()) {
            Clock::get()->waitFor(1);
            ++failed;
            continue;
        }
        if (setProductInfo(toTexts(n))) {
            pdtSt().vendorIpmiIdUpdateFlag = true;
            break;
        }
        Clock::get()->waitFor(1);
        ++failed;
    }
}

bool ProductInfo::setProductInfo(const std::vector<std::string>& texts) {
    std::string path = pdtCfgFile();
    if (!fileExists(path) || texts.empty()) return false;
    try {
        auto doc = JsonFile::load(path);
        if (!doc || !doc->is_object()) throw std::runtime_error("product file is not a JSON object");
        Json cur = doc->contains("Vendor_for_ipmi") ? (*doc)["Vendor_for_ipmi"] : Json();
        bool empty = cur.is_null() || (cur.is_array() && cur.empty()) || (cur.is_string() && cur.get<std::string>().empty());
        // Only an absent, null or empty entry is filled in. A value already in the file is kept,
        // and the call still answers true.
        if (empty) (*doc)["Vendor_for_ipmi"] = Json(texts);
        JsonFile::store(path, *doc);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to set vendor info. %s", e.what()));
        return false;
    }
}

void ProductInfo::setVendorByIpmi() {
    auto t = toTexts(known());
    // A number that is neither of the two, or still unknown, leaves the vendor name untouched.
    if (t == xBrandVendorIpmi())
        BaseLibAdapter::setVendorInfo(xBrandVendorInfo);
    else if (t == oldVendorIpmi())
        BaseLibAdapter::setVendorInfo(oldVendorInfo);
}

void ProductInfo::start() {
    setKnown(getVendorIpmiId());
    if (known().empty()) {
        if (CharDevice::isOpen()) {
            updateVendorIpmiIdInfo(60);
        } else {
            // Without the device every pass would fail at once: the start
            // does not wait a minute for nothing, and the registration asks
            // again once the device is there (retryVendorIpmiId).
            LOG_INFO(logger(), "BMC device is not open, the vendor number is asked when it is.");
        }
    }
    setVendorByIpmi();
}

void ProductInfo::retryVendorIpmiId() {
    if (!known().empty() || !CharDevice::isOpen()) return;
    setKnown(getVendorIpmiId());
    // One try only, so a silent device costs this caller a single wait instead of the 60 that
    // start allows.
    if (known().empty()) updateVendorIpmiIdInfo(1);
    if (!known().empty()) setVendorByIpmi();
}

Json ProductInfo::startRequest(const CallArgs&) {
    start();
    return nullptr;
}
