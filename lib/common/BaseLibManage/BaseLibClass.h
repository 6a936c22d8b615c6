#pragma once
// Base of every resource class that the resource engine creates by model name.
//
// Engine part (this file's first section): the method table through which the
// engine calls a class by method name, the hidden per-call settings, and the
// item levels. Only methods listed in a class's table can be reached by name.
//
// Common part (second section): the common identity fields and shared helpers
// of resource objects (PCI identity, paced reads, lookup tables, ...).
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/AttrObject.h"
#include "lib/common/text/Json.h"

// ---------------------------------------------------------------------------
// Engine part
// ---------------------------------------------------------------------------

// The four item levels of a request or timer read; null stands for an absent
// level.
using ItemLevels = std::array<Json, 4>;

// The item levels that are passed to a method: item1 up to, but not
// including, the first absent one.
std::vector<Json> leadingItems(const ItemLevels& items);

// What a method called by name receives.
struct CallArgs {
    // Request methods: the request body (a parsed JSON object, or null).
    // Reads and other named methods: null.
    Json data;
    // The leading item levels, item1 first (0 to 4 of them).
    std::vector<Json> items;

    size_t size() const { return items.size(); }
    // The i-th argument (0-based), null when not given.
    const Json& item(size_t i) const;
};

class BaseLibClass;

// How a method is reached.
enum class MethodKind {
    Read,     // "get" + function key + "Info": items only
    Request,  // postRequest, patchRequest, deleteRequest, startRequest,
              // stopRequest: request body, then items
    Call,     // any other method reached by name: items only
};

// One entry of a class's method table. A method returns:
//  - null for "no value" (success for reads and requests),
//  - a two-element list [code, message] as its result pair,
//  - for named calls any value, passed back to the caller unchanged.
struct MethodSpec {
    std::string name;
    MethodKind kind = MethodKind::Call;
    int minArgs = 0;  // item arguments; the request body is not counted
    int maxArgs = 4;
    std::function<Json(BaseLibClass&, const CallArgs&)> fn;
};

// The callable methods of a class, by name. Build it once per class (a
// function-local static in the class's methods() override), starting from
// the table of the class it derives from when that one has methods to keep.
class MethodTable {
public:
    MethodTable() = default;
    static MethodTable inherit(const MethodTable& base) { return base; }

    // Adds (or replaces) a method. C is the class that defines `fn`.
    template <class C>
    MethodTable& add(const std::string& name, Json (C::*fn)(const CallArgs&), MethodKind kind,
                     int minArgs = 0, int maxArgs = 4) {
        MethodSpec spec;
        spec.name = name;
        spec.kind = kind;
        spec.minArgs = minArgs;
        spec.maxArgs = maxArgs;
        spec.fn = [fn, name](BaseLibClass& obj, const CallArgs& args) -> Json {
            C* self = dynamic_cast<C*>(&obj);
            if (!self) throw std::logic_error(name + " called on an object of another class");
            return (self->*fn)(args);
        };
        methods_[name] = std::move(spec);
        return *this;
    }
    // Shorthands for the three kinds.
    template <class C>
    MethodTable& read(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                      int maxArgs = 4) {
        return add(name, fn, MethodKind::Read, minArgs, maxArgs);
    }
    template <class C>
    MethodTable& request(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                         int maxArgs = 4) {
        return add(name, fn, MethodKind::Request, minArgs, maxArgs);
    }
    template <class C>
    MethodTable& call(const std::string& name, Json (C::*fn)(const CallArgs&), int minArgs = 0,
                      int maxArgs = 4) {
        return add(name, fn, MethodKind::Call, minArgs, maxArgs);
    }
    MethodTable& remove(const std::string& name) {
        methods_.erase(name);
        return *this;
    }

    const MethodSpec* find(const std::string& name) const {
        auto it = methods_.find(name);
        return it == methods_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const;

private:
    std::map<std::string, MethodSpec> methods_;
};

class BaseLibClass : public AttrObject {
public:
    // Names of the hidden per-call settings the engine sets before each call.
    static constexpr const char* BDF_KEYS_ATTR = "_local__bdfKeys";
    static constexpr const char* CYCLES_ATTR = "_local__CyclesTimes";

    // A resource object with the common fields of the resource base class.
    BaseLibClass();
    // Service and control classes that stand alone (no common identity
    // fields; their JSON holds only their own attributes).
    struct Bare {};
    explicit BaseLibClass(Bare);
    ~BaseLibClass() override = default;

    // The methods the engine may call by name. The base table is empty.
    virtual const MethodTable& methods() const;

    // Settings the engine gives the object before every call: the model's
    // PCI class-code keys and the calling timer's pass count (0 outside a
    // timer).
    void setEngineContext(const std::string& bdfKeys, int cyclesTimes);
    std::string bdfKeys() const;
    int cyclesTimes() const;

    // The member list of a list read (attribute "items").
    Json items() const;
    void setItems(const Json& ids);

    // Calls a method of the table with its arity checked. Throws
    // std::out_of_range when the table has no such method and
    // std::invalid_argument when the number of items does not fit.
    Json callMethod(const std::string& name, const CallArgs& args);
    bool hasMethod(const std::string& name) const { return methods().find(name) != nullptr; }

    // ------------------------------------------------------------------
    // Common part: common fields and helpers of resource objects.
    // ------------------------------------------------------------------
    // (Definitions in BaseLibClassCommon.cpp.)
public:
    // Hidden fields of the common part.
    static constexpr const char* RESOURCE_NOT_EXIST_ATTR = "_local__ResourceNotExist";
    static constexpr const char* DEVICE_TYPE_ATTR = "_local__DeviceType";
    // Byte of the device-name request that names the device type.
    static constexpr int DEVICE_TYPE_PCIE = 8;
    // Sub-commands of the device-name request.
    static constexpr uint8_t SILKSCREEN_CMD = 0x40;
    static constexpr uint8_t DEVICE_NAME_AND_SLOT_CMD = 0x43;

    // The pair [404, "The resource does not exist."] that collectors return
    // for an item that does not exist.
    static Json resourceNotExist();

    // ---- lookup tables (loaded on first use, held for the process) ----
    // The library table (JSON file at the install root plus `path`); {} on a
    // read failure. One table per process, whichever path loaded it.
    static Json getLibConfigValue(const std::string& path);
    // Manufacturer name for a PCI vendor id from the table's "Manufacturer"
    // object, or null.
    static Json getManufacturerValue(const Json& vendorId, const std::string& path);
    // Tool path from "config/Tools.ini", or nothing.
    static std::optional<std::string> getToolPath(const std::string& toolName);
    // Class-code key texts of the models that carry a chip model (Nic, FC,
    // FCoE, Infiniband, iSCSI, NPU) from "config/ClassMap.ini".
    static std::vector<std::string> getChipModelKeysList();
    // Loads "lib/common/config/ChipModel.ini" (again while the table is empty).
    static void setGlobalChipModelDict();
    // A copy of the chip-model table ({} while not loaded).
    static Json getGlobalChipModelDict();
    // [0, model name] or [1, message].
    static Json getChipModel(const Json& vendorId, const Json& deviceId, const Json& subVendorId = nullptr,
                             const Json& subDeviceId = nullptr);
    // Sets Model from the chip-model table; true when it was set.
    bool setChipModel();
    bool isVx1640Resource(const Json& vendorId, const Json& deviceId, const Json& subVendorId,
                          const Json& subDeviceId) const;
    // For a Vx1640 device: PCIePath from the getPCIePath hook.
    void getVx1640Info();

    // ---- device name and slot labels from the BMC ----
    // Fills DeviceSilkScreen, DeviceName and DeviceLocation for RootBDF,
    // unless all three are known. Never fails the caller.
    void setDeviceNameAndSlot();
    // Sends one device-name request; the reply's data bytes, or an empty list
    // for an invalid or missing reply.
    std::vector<uint8_t> execDeviceNameAndSlotCmd(uint8_t subCmd);
    // Writes the vendor's IANA enterprise number into frame[start, end); set
    // by the vendor identity once it is known. Unset: the bytes stay as they are.
    using VendorIpmiFiller = std::function<void(std::vector<uint8_t>& frame, size_t start, size_t end)>;
    static void setVendorIpmiCmdFiller(VendorIpmiFiller filler);

    // ---- paced reads and runs (0.1 s pause each) ----
    // The file's text without leading and trailing line feeds, or nothing
    // when it cannot be read. `path` is used as given (host paths come from
    // HostPath::get). Pauses 0.1 s after the read when needSleep.
    static std::optional<std::string> getFileContent(const std::string& path, bool needSleep = true);
    // Pauses 0.1 s when needSleep, then CommandManage::execCommand: [exit code, text].
    static Json execCommand(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo = {},
                            bool isOlvuUpgrade = false, bool needSleep = true, const std::string& cwd = "");

    // ---- small shared operations ----
    // The output of a command result [exit code, text] whose exit code is 0.
    static std::optional<std::string> okOutput(const Json& ret);
    // "0000:00:11.4" -> "00:11.4"; without ":" unchanged; null stays null.
    static Json subBDF(const Json& bdf);
    // True when n is 0 or the calling timer's pass count is a multiple of n.
    bool recheckBDF(int intervalsTimes = 60) const;
    // round(x, 2), half to even on the exact binary value.
    static double float_round(double number);
    // Size (integer KB, or text such as "512 MB", "2T") in the destination
    // unit: an integer for "KB", else a float rounded to two places; null
    // when the size or a unit cannot be read.
    static Json getCapacity(const Json& size, const std::string& unit = "GB");
    // [free ids, id -> name, name -> id] for the present interface names.
    static Json handleTeamAndBridgeItems(const Json& names, const Json& triple);
    // Normalises FirmwareVersion.
    void formatFWVersion();
    // Process-wide map of adjusted device ids.
    static void addBdfToDict(const std::string& bdf, const std::string& adjusted);
    // [adjusted ids of the ids the map holds, the other ids].
    static Json handleBdfList(const Json& ids);
    // Gives `other` this object's class-code keys when it has none.
    void copyObjectKeys(BaseLibClass& other) const;

    // ---- shared storage handles ----
    static void setRaidObjInfo(std::shared_ptr<BaseLibClass> raidObj, std::shared_ptr<void> diskLibObj);
    static std::shared_ptr<BaseLibClass> getRaidObj();
    static std::shared_ptr<void> getDiskLibObj();

    // ---- hooks the Linux layer provides (nothing here) ----
    virtual Json getAhciBdfInfo();
    virtual Json checkBdf(const Json& item, const Json& prefix = nullptr, bool lastCase = false,
                          bool isDirectDisk = false);
    virtual Json getBdfInfo(const Json& prefix = nullptr, bool lastCase = false, bool isDirectDisk = false,
                            const Json& ebdrvKey = nullptr);
    virtual Json getLibConfigInfo();
    virtual Json getPCIePath(const Json& path, const Json& bdf);
    virtual void setPCIeTypeAndLanes();

    // ---- BMC port mapping and local forwards (BaseLibClassPortMap.cpp) ----
    // One mapping at a time, shared by reference count: records under
    // portMapMutex, key "<address>:<port>" -> [count, mapping information]
    // {"ServerIPAddress", "ServerPort"[, "OrigServerPort"]}.
    // add: [200, information]; delete: [200, message]; failure: [400, message].
    static Json requstMappingPort(bool add, const Json& address, const Json& port);
    static Json createMappingPort(const Json& address, const Json& port);
    static Json deleteMappingPort(const Json& address, const Json& port);
    // True when the deletion failed and is to be tried again.
    static bool updateMappingDelFlag(const Json& address, const Json& port, const Json& taskId);
    // The forwarding-service object, or null when there is none.
    static std::shared_ptr<BaseLibClass> getNetworkServiceObj();
    // The forwarding service's answer text (the local listen port after a
    // start), or null.
    static Json setupNtkService(bool isTcp, bool isStop, const Json& port, std::optional<bool> switchToCdev = std::nullopt);
    static void stopNetworkService();
    static Json translateNetworkInfo(Json info);
    static void deleteNetworkInfo(const Json& info);
    // Test seams: the records, and forgetting them and the service object.
    static Json portMapDictForTest();
    static void resetPortMapForTest();

    // Test seam: forgets every table, map, flag and handle held process-wide.
    static void resetCommonStateForTest();

protected:
    // Sets the common identity fields (all but the hidden ones and items).
    // reInit keeps SerialNumber, PartNumber and PCIeTypeAndLanes.
    virtual void initCommonFields(bool reInit);
};

// Factory of a resource class, by its class path text from ClassMap.ini.
using ResourceFactory = std::function<std::shared_ptr<BaseLibClass>()>;

// The table from class path text (the "class" of a ClassMap.ini entry, such
// as "lib.Linux.nic.Nic.Nic") to the factory of that class. Filled by
// explicit registration calls per domain, made from each program's main (and
// from test fixtures); nothing registers itself.
class ClassRegistry {
public:
    void add(const std::string& classPath, ResourceFactory factory);
    template <class C>
    void add(const std::string& classPath) {
        add(classPath, [] { return std::static_pointer_cast<BaseLibClass>(std::make_shared<C>()); });
    }
    // The factory for a class path, or an empty function.
    ResourceFactory find(const std::string& classPath) const;
    bool contains(const std::string& classPath) const;
    std::vector<std::string> classPaths() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ResourceFactory> factories_;
};
