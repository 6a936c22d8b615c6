// BMC port mapping and local forwards of the resource base class.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "bin/LibAdapter.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/cdev/CharDevice.h"
#include "lib/common/cdev/NetworkService.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/productInfo/ProductInfo.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"

namespace {


// State shared by the whole process. portMapMutex guards portMapDict, failedDeletes and the writes
// to empty; serviceMutex guards the two service fields. Creating or deleting a mapping can take
// serviceMutex while portMapMutex is held, so code that holds serviceMutex must not take
// portMapMutex.
struct PortMapState {
    std::mutex portMapMutex;
    // key -> [count, information]
    std::map<std::string, std::pair<int, Json>> portMapDict;
    std::atomic<bool> empty{true};  // no record and no pending delete; read before taking the lock
    // Keys of the mappings whose delete request failed. A later delete of
    // the same target sends the request again instead of reporting success.
    std::set<std::string> failedDeletes;
    std::mutex serviceMutex;
    // Set on the first request whether or not the service could be created, so a failed creation
    // is not tried again.
    bool serviceAsked = false;
    std::shared_ptr<BaseLibClass> serviceObj;
};

// The wait between attempts while another target's mapping exists.
constexpr double kOtherMappingWaitSeconds = 5.0;

// The object is never destroyed, so threads still running while the process exits can go on using
// it.
PortMapState& portMapSt() {
    static PortMapState* s = new PortMapState();
    return *s;
}

// The caller must hold portMapMutex, because this walks the map.
std::string keysText(const PortMapState& s) {
    Json keys = Json::array();
    for (const auto& [k, v] : s.portMapDict) keys.push_back(k);
    return text::pyRepr(keys);
}

// The text form is the identity of a mapping: the number 443 and the text "443" share a key, while
// "0443" gets its own, although it parses to the same port.
std::string keyOf(const Json& address, const Json& port) { return text::pyStr(address) + ":" + text::pyStr(port); }

}  // namespace

// Checks the target, sends one add or delete request to the BMC and checks the reply. The result
// is [200, info] for an add, [200, message] for a delete and [400, message] on failure. It changes
// no record; createMappingPort and deleteMappingPort do that and hold portMapMutex during the
// call, so their requests never overlap.
Json BaseLibClass::requstMappingPort(bool add, const Json& address, const Json& port) {
    if (!address.is_string()) return pair(400, "Server IP or port is invalid.");
    // Text that is not a number must stop here, since std::stoll below would throw on it.
    if (port.is_string() && !text::isDigits(port.get_ref<const std::string&>()))
        return pair(400, "Server port is invalid.");
    const std::string& addr = address.get_ref<const std::string&>();
    LOG_INFO(logger(), text::format(add ? "Request adding port mapping to [%s]" : "Request deleting port mapping to [%s]",
                                    addr.c_str()));
    // A colon marks IPv6 text, as dotted IPv4 text has none. An empty list is refused by the range
    // check below.
    std::vector<uint8_t> target =
        addr.find(':') != std::string::npos ? Register::ip6strToList(addr) : Register::ip4strToList(addr);
    // Stays 0 for a port that is neither text nor an integer, such as null, and the range check
    // then refuses it.
    long long portNum = 0;
    if (port.is_string()) {
        const auto& t = port.get_ref<const std::string&>();
        // The length limit keeps std::stoll from overflowing. "000443" gives 443, but the seven
        // characters of "0000443" give 0 and are refused.
        portNum = t.size() > 6 ? 0 : std::stoll(t);
    } else if (port.is_number_integer() || port.is_number_unsigned()) {
        portNum = port.get<long long>();
    }
    // Only ports the BMC can carry in its two bytes (1-65535).
    if (target.empty() || portNum <= 0 || portNum > 65535)
        return pair(400, text::format("Server IP or port is invalid(%s/%s).", text::pyRepr(address).c_str(),
                                      text::pyRepr(port).c_str()));

    // The length of the own address selects the family: more than 4 bytes means IPv6, and the
    // reply must then be IPv6 too.
    std::vector<uint8_t> own = Register::getOlvuIpArray();
    bool ownV6 = own.size() > 4;
    // Starts zero-filled, so an IPv4 address leaves the last 12 bytes of its 16-byte field at 0.
    // The own address starts at byte 12 and the target at byte 31.
    Frame f(49, 0);
    f[0] = 0x01;
    f[1] = 47;
    f[2] = 0xC0;
    f[4] = 0x94;
    // The default vendor number, replaced by the BMC's once it is known.
    for (size_t i = 0; i < 3; ++i) f[5 + i] = productInfo::kMakerVendorIpmi[i];
    f[8] = 0x3A;
    f[9] = add ? 1 : 0;
    f[10] = 0xFF;
    f[11] = ownV6 ? 1 : 0;
    for (size_t i = 0; i < own.size() && i < 16; ++i) f[12 + i] = own[i];
    f[28] = 0xFF;
    f[29] = 0xFF;
    f[30] = target.size() > 4 ? 1 : 0;
    // The limit of 16 ends the address at byte 46, just before the port.
    for (size_t i = 0; i < target.size() && i < 16; ++i) f[31 + i] = target[i];
    // The high byte goes first: 443 is 0x01BB, so byte 47 is 0x01 and byte 48 is 0xBB.
    f[47] = static_cast<uint8_t>((portNum >> 8) & 0xFF);
    f[48] = static_cast<uint8_t>(portNum & 0xFF);
    f = ProductInfo::replaceVendorIpmiCmd(std::move(f), 5, 8);
    // The frame is moved into sendCmd, so a copy is kept for comparing its vendor bytes 5 to 7
    // with those in the reply.
    const Frame sent = f;

    auto reply = CharDevice::sendCmd(std::move(f), true, 5);
    // r is empty both when there was no reply and when it could not be parsed. The later branches
    // may therefore dereference reply, as they are reached only with r set.
    auto r = reply ? bmcframe::portMapReply(*reply) : std::nullopt;
    std::string msg;
    if (!r) {
        msg = text::format("Port mapping response is invalid [%s].", text::pyRepr(frameJson(reply)).c_str());
    } else if (ownV6 && !r->ipv6) {
        msg = text::format("Port mapping failed, Olvu is IPv6, not match to Vemo mapping reply:[%s].",
                           text::pyRepr(frameJson(reply)).c_str());
    } else if (!ownV6 && r->ipv6) {
        msg = text::format("Port mapping failed, Olvu is IPv4, not match to Vemo mapping reply:[%s].",
                           text::pyRepr(frameJson(reply)).c_str());
    } else if (r->code != 0 || !bmcframe::vendorAt(*reply, 6, {sent[5], sent[6], sent[7]})) {
        msg = text::format("Port mapping response error:[%s].", text::pyRepr(frameJson(reply)).c_str());
    }
    if (!msg.empty()) {
        LOG_ERROR(logger(), msg);
        return pair(400, msg);
    }
    if (add) {
        const std::string& mapped = r->address;
        // The port is stored as text, the same type translateNetworkInfo puts there for a local
        // forward.
        std::string mappedPort = std::to_string(r->port);
        LOG_INFO(logger(), text::format("Add port mapping [%s:%s] to [%s:%s] successfully.", mapped.c_str(),
                                        mappedPort.c_str(), addr.c_str(), text::pyStr(port).c_str()));
        Json info = Json::object();
        info["ServerIPAddress"] = mapped;
        info["ServerPort"] = mappedPort;
        return pair(200, info);
    }
    msg = text::format("Delete port mapping to [%s:%s] successfully.", addr.c_str(), text::pyStr(port).c_str());
    LOG_INFO(logger(), msg);
    return pair(200, msg);
}

// Only one target is mapped at a time. A second create for the same key raises the count from 1 to
// 2 and sends nothing; a create for another key checks again every 5 seconds, without a limit,
// until deletes have removed the existing record.
Json BaseLibClass::createMappingPort(const Json& address, const Json& port) {
    auto& s = portMapSt();
    std::string key = keyOf(address, port);
    while (true) {
        {
            // The lock must end before the wait below, or deleteMappingPort could never remove the
            // record being waited for.
            std::lock_guard<std::mutex> g(s.portMapMutex);
            if (s.portMapDict.empty()) {
                Json r = requstMappingPort(true, address, port);
                // A failed request leaves no record, so the next caller can try at once.
                if (r[0] != 200) return r;
                // The translated information is what gets stored, so later callers of the same
                // target share one local forward.
                Json info = translateNetworkInfo(r[1]);
                // The new mapping replaces a pending delete of this key. If the key stayed, a
                // delete after the mapping's regular removal would send a needless retry.
                s.failedDeletes.erase(key);
                s.portMapDict[key] = {1, info};
                s.empty = false;
                return pair(200, info);
            }
            auto it = s.portMapDict.find(key);
            if (it != s.portMapDict.end()) {
                it->second.first += 1;
                const Json& info = it->second.second;
                LOG_INFO(logger(), text::format("[%d-%s] port mapping is created with %s:%s.", it->second.first,
                                                key.c_str(), text::pyStr(info.value("ServerIPAddress", Json())).c_str(),
                                                text::pyStr(info.value("ServerPort", Json())).c_str()));
                return pair(200, info);
            }
            LOG_DEBUG(logger(), text::format("Please wait until port mapping to %s deleted.", keysText(s).c_str()));
        }
        Clock::get()->waitFor(kOtherMappingWaitSeconds);
    }
}

// Gives back one use of a mapping. With a count of 2 it only lowers the count to 1 and reports
// 200; the next call removes the record, stops the local forward and sends the request to the BMC.
Json BaseLibClass::deleteMappingPort(const Json& address, const Json& port) {
    auto& s = portMapSt();
    // Read without the lock, so a caller with nothing to delete does not wait behind a BMC request
    // in progress.
    if (s.empty.load()) {
        LOG_INFO(logger(), "There is no port mapping record.");
        return pair(200, "There is no port mapping record.");
    }
    std::string key = keyOf(address, port);
    std::lock_guard<std::mutex> g(s.portMapMutex);
    auto it = s.portMapDict.find(key);
    if (it == s.portMapDict.end() && s.failedDeletes.count(key)) {
        LOG_INFO(logger(), text::format("Retry deleting port mapping to %s.", key.c_str()));
        Json r = requstMappingPort(false, address, port);
        if (r[0] == 200) s.failedDeletes.erase(key);
        // Recomputed from both containers, so the flag stays false while any failed delete is
        // still pending.
        s.empty = s.portMapDict.empty() && s.failedDeletes.empty();
        return r;
    }
    if (it == s.portMapDict.end()) {
        std::string msg = text::format("%s is not in %s, cannot delete.", key.c_str(), keysText(s).c_str());
        LOG_INFO(logger(), msg);
        return pair(200, msg);
    }
    int count = it->second.first;
    if (count > 1) {
        std::string msg = text::format("There are %d port mapping existing, cannot delete.", count);
        LOG_INFO(logger(), msg);
        it->second.first -= 1;
        return pair(200, msg);
    }
    // Counts start at 1 and are lowered only when above 1, so another value means a damaged
    // record.
    if (count != 1) return pair(400, text::format("mapNum %d is invalid.", count));
    // A copy is needed because erasing the entry destroys the original before the forward is
    // stopped.
    Json info = it->second.second;
    // The record goes before the BMC answers, so a failed delete does not keep creates for other
    // targets waiting. The key is kept in failedDeletes instead.
    s.portMapDict.erase(it);
    deleteNetworkInfo(info);
    Json r = requstMappingPort(false, address, port);
    if (r[0] != 200) s.failedDeletes.insert(key);
    s.empty = s.portMapDict.empty() && s.failedDeletes.empty();
    return r;
}

// Returns true while the mapping still has to be deleted and false once the delete reported 200,
// which includes the case of nothing to delete.
bool BaseLibClass::updateMappingDelFlag(const Json& address, const Json& port, const Json& taskId) {
    LOG_INFO_NOSYSLOG(logger(), text::format("Begin to delete mapping port for task[%s].", text::pyStr(taskId).c_str()));
    Json r = deleteMappingPort(address, port);
    if (r[0] == 200) {
        LOG_INFO(logger(), text::format("Delete mapping port for task[%s] successfully.", text::pyStr(taskId).c_str()));
        return false;
    }
    return true;
}

// Creates the service on the first call and returns that same object, or null, from then on. The
// lock is held during creation, so concurrent first callers wait and get the same result.
std::shared_ptr<BaseLibClass> BaseLibClass::getNetworkServiceObj() {
    auto& s = portMapSt();
    std::lock_guard<std::mutex> g(s.serviceMutex);
    if (s.serviceAsked) return s.serviceObj;
    s.serviceAsked = true;
    try {
        Json classMap = LibAdapter::getOLVUClassPath();
        Json entry = classMap.is_object() && classMap.contains("NetworkService") ? classMap["NetworkService"] : Json();
        if (entry.is_object() && entry.contains("class") && entry["class"].is_string()) {
            auto factory = LibAdapter::registry().find(entry["class"].get<std::string>());
            if (factory) {
                auto obj = factory();
                // The object is stored only if it has the right type and createObject returned; an
                // exception leaves serviceObj null.
                if (auto* ns = dynamic_cast<NetworkService*>(obj.get())) {
                    ns->createObject();
                    s.serviceObj = obj;
                }
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), text::format("Failed to create network service object: %s", e.what()));
    }
    if (!s.serviceObj) LOG_INFO(logger(), "Network service is not available.");
    return s.serviceObj;
}

// Unwraps the service's [0, value] answer to the value. A missing service and any other answer
// both become null, so callers need only look at the type of the result.
Json BaseLibClass::setupNtkService(bool isTcp, bool isStop, const Json& port, std::optional<bool> switchToCdev) {
    auto obj = getNetworkServiceObj();
    auto* ns = dynamic_cast<NetworkService*>(obj.get());
    if (!ns) return nullptr;
    Json r = ns->setupNtkService(isTcp, isStop, port, switchToCdev, true);
    if (r.is_array() && r.size() == 2 && r[0] == 0) return r[1];
    return nullptr;
}

// Uses the shared getter, so a first call creates the service before stopping it.
void BaseLibClass::stopNetworkService() {
    auto obj = getNetworkServiceObj();
    if (auto* ns = dynamic_cast<NetworkService*>(obj.get())) ns->stopNetworkService();
}

// Redirects a mapping to a local forward when one can be set up. With BMC port "8443" and local
// port "40001", ServerPort becomes "40001" and OrigServerPort keeps "8443". Without a forward the
// information is returned unchanged.
Json BaseLibClass::translateNetworkInfo(Json info) {
    // An unknown mode counts as not veth, so a forward is tried.
    if (Register::isVethMode().value_or(false)) return info;
    if (!info.is_object() || !info.contains("ServerPort")) return info;
    Json bmcPort = info["ServerPort"];
    Json local = setupNtkService(true, false, bmcPort);
    if (local.is_string() && text::isDigits(local.get_ref<const std::string&>())) {
        LOG_INFO(logger(), text::format("map port: %s -> %s", text::pyStr(bmcPort).c_str(),
                                        local.get_ref<const std::string&>().c_str()));
        info["ServerIPAddress"] = "127.0.0.1";
        info["OrigServerPort"] = bmcPort;
        info["ServerPort"] = local;
    }
    return info;
}

// OrigServerPort exists only if translateNetworkInfo set up a forward, so its presence decides
// whether there is one to stop.
void BaseLibClass::deleteNetworkInfo(const Json& info) {
    if (info.is_object() && info.contains("OrigServerPort")) setupNtkService(true, true, info["OrigServerPort"]);
}

Json BaseLibClass::portMapDictForTest() {
    auto& s = portMapSt();
    std::lock_guard<std::mutex> g(s.portMapMutex);
    Json out = Json::object();
    for (const auto& [k, v] : s.portMapDict) out[k] = Json::array({v.first, v.second});
    return out;
}

// Clears the memory only: no delete request is sent and the service is not stopped. The two locks
// are taken one after the other, never nested.
void BaseLibClass::resetPortMapForTest() {
    auto& s = portMapSt();
    {
        std::lock_guard<std::mutex> g(s.portMapMutex);
        s.portMapDict.clear();
        s.failedDeletes.clear();
        s.empty = true;
    }
    std::lock_guard<std::mutex> g(s.serviceMutex);
    s.serviceAsked = false;
    s.serviceObj.reset();
}
