/*
 * Reads the transceiver modules of network ports and reports their identity, speed match and
 * diagnostic values. Sff::refresh takes the port's data from a copy of its Nic object, asks
 * SffCLib for the module's record and keeps both the attributes and the raw record. Diag makes no
 * library read itself: it takes a copy of the Sff object and decodes the current readings and
 * thresholds from the stored record, so Sff must have refreshed the port first. The last function
 * registers the classes and ties their creation to the library being loadable.
 */
#include "lib/Linux/nic/Sff.h"
#include "bin/ObjectOwner.h"
#include "lib/Linux/nic/Team.h"

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


namespace off = SffCLib::off;

const auto& SFF_DOC_KEYS = SffAttr::sffDocumentKeys;

// Speed text of each bit of the port's support_speed (bit 8 after bit 7).
const char* const SPEED_BITS[] = {"10M",    "100M",   "1000M",  "2500M",  "10000M", "20000M",
                                  "40000M", "56000M", "25000M", "50000M", "100000M"};

struct KnownType {
    const char* name;
    int enumVal;
    int channels;
};
const KnownType KNOWN_TYPES[] = {{"SFP/SFP+/SFP28", 1, 1}, {"DWDM-SFP/SFP+", 1, 1}, {"UNKNOWN", 1, 1},
                                 {"QSFP28", 2, 4},         {"QSFP+", 2, 4}};

Json sffTextOr(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Copies of other models' collectors, never the live objects that their
// timers write.
std::shared_ptr<Linux::Nic> portObject(const std::string& id) {
    ItemLevels items{Json(id), nullptr, nullptr, nullptr};
    return owner::snapshot<Linux::Nic>("Nic", items);
}

// The id names a port of the port inventory: one in the name map, or one
// still in the cached port list.
bool knownPort(const std::string& id) {
    if (Linux::Nic::getNicNameByBDF(id)) return true;
    auto cached = LibAdapter::getExistResource("Nic", "items");
    if (!cached || !cached->is_array()) return false;
    for (const auto& i : *cached)
        if (i == id) return true;
    return false;
}

template <class C>
std::shared_ptr<C> sffObjectOf(const std::string& model, const std::string& id) {
    ItemLevels items{Json(id), nullptr, nullptr, nullptr};
    return owner::snapshot<C>(model, items);
}

const char* const DIAG_CURRENT_KEYS[] = {SffAttr::TempCurrentCelsius, SffAttr::VccCurrentVolts,
                                         SffAttr::TxBiasCurrentMilliampere, SffAttr::TxPowerCurrentMilliwatt,
                                         SffAttr::RxPowerCurrentMilliwatt};
// Threshold keys by quantity (offset in the record) and kind (element 0 to 3).
struct SffThresholdRow {
    size_t offset;
    const char* keys[4];
};
// The order of the four keys is the order of the doubles in the record: key k is read 8 * k bytes
// past the row's offset, so the low warning limit, k = 3, lies 24 bytes on. Reordering a row would
// swap limits.
const SffThresholdRow THRESHOLDS[] = {
    {off::DIAG_TEMP, {"TempHighAlarmCelsius", "TempLowAlarmCelsius", "TempHighWarnCelsius", "TempLowWarnCelsius"}},
    {off::DIAG_VCC, {"VccHighAlarmVolts", "VccLowAlarmVolts", "VccHighWarnVolts", "VccLowWarnVolts"}},
    {off::DIAG_TX_BIAS,
     {"TxBiasHighAlarmMilliampere", "TxBiasLowAlarmMilliampere", "TxBiasHighWarnMilliampere",
      "TxBiasLowWarnMilliampere"}},
    {off::DIAG_TX_POWER,
     {"TxPowerHighAlarmMilliwatt", "TxPowerLowAlarmMilliwatt", "TxPowerHighWarnMilliwatt", "TxPowerLowWarnMilliwatt"}},
    {off::DIAG_RX_POWER,
     {"RxPowerHighAlarmMilliwatt", "RxPowerLowAlarmMilliwatt", "RxPowerHighWarnMilliwatt", "RxPowerLowWarnMilliwatt"}},
};

}  // namespace

// ---------------------------------------------------------------------------
// Sff
// ---------------------------------------------------------------------------

Sff::Sff() : ::BaseLibClass(Bare{}) {
    // IsSffExist has three values: null for not known, false for no module, true for a module with
    // a serial number. SFF_DOC_KEYS must not hold it, since refresh sets it to false just before
    // empty() and tests that value later.
    setAttr(SffAttr::IsSffExist, Json(nullptr));
    for (const char* k : SFF_DOC_KEYS) setAttr(k, Json(nullptr));
}

const MethodTable& Sff::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &Sff::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &Sff::getDynamicInfo, 0, 1);
    return t;
}

Json Sff::getAllInfo(const CallArgs& args) { return refresh(args); }
Json Sff::getDynamicInfo(const CallArgs& args) { return refresh(args); }

// Gives a copy taken under the mutex, so the caller can decode it while a refresh replaces the
// stored one.
std::optional<SffCLib::SffInfoStruct> Sff::record() const {
    std::lock_guard<std::mutex> g(*mutex_);
    return record_;
}

// Takes no lock, so refresh calls it with the mutex held. Dropping record_ matters as much as the
// attributes: Diag would otherwise have the values of a module that is gone.
void Sff::empty() {
    for (const char* k : SFF_DOC_KEYS) setAttr(k, Json(nullptr));
    linkUp_ = false;
    portInfo_.reset();
    drvSupport_.reset();
    record_.reset();
}

// Gives the not-exist answer for a bad id, an absent port or a virtual one. The other paths return
// null and leave their result in the attributes.
Json Sff::refresh(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    auto port = portObject(idJson.get<std::string>());
    if (!port) return resourceNotExist();
    const Json portType = port->attrOr("PortType");
    if (portType == "Virtual") return resourceNotExist();

    std::lock_guard<std::mutex> g(*mutex_);
    const Json nicName = port->attrOr("NICName");
    if (!nicName.is_string() || portType != "Physical") {
        setAttr(SffAttr::IsSffExist, Json(nullptr));
        empty();
        return nullptr;
    }
    const std::string name = nicName.get<std::string>();
    setAttr(SffAttr::NICName, nicName);
    setAttr(SffAttr::DriverName, port->attrOr("DriverName"));
    linkUp_ = port->attrOr("LinkStatus") == ::Nic::nicLinkUp;
    auto noModule = [&] {
        setAttr(SffAttr::IsSffExist, false);
        empty();
        return nullptr;
    };
    // With the link down and no module found before, the library is not asked again. If the link
    // is up, or the stored state is not false, the refresh goes on.
    if (!linkUp_ && attrOr(SffAttr::IsSffExist) == false) {
        empty();
        return nullptr;
    }
    if (port->attrOr("IsNoSffPhyInterface") == true || port->attrOr("IsSupportSff") != true) return noModule();
    portInfo_ = port->getNicPortInfo();
    drvSupport_ = port->getNicDrvSupporSff();
    if (!*drvSupport_) return noModule();

    auto [code, rec] = SffCLib::libSenkaGetInfo(name);
    if (code != 0) return noModule();

    const auto type = rec.text(off::INFO_DEV_TYPE, SffCLib::DEV_NAME_LEN);
    const KnownType* known = nullptr;
    for (const auto& k : KNOWN_TYPES)
        if (type && *type == k.name) known = &k;
    // This includes a record without a type text. The type is written after empty() so that it
    // outlasts the clearing, and record_ stays unset, which leaves Diag nothing to decode.
    if (!known) {
        empty();
        setAttr(SffAttr::type, sffTextOr(type));
        LOG_DEBUG(libLog(), text::format("%s type not match", name.c_str()));
        return nullptr;
    }
    setAttr(SffAttr::type, *type);
    setAttr("typeEnumVal", known->enumVal);
    setAttr(SffAttr::TypeMatch, true);
    setAttr(SffAttr::ChannelNum, known->channels);
    LOG_DEBUG(libLog(), text::format("%s has %d channels", name.c_str(), known->channels));

    const auto serial = rec.text(off::INFO_SERIAL_NUMBER, SffCLib::SFF_VENDOR_LEN);
    // The serial number is the proof of a module: without it the refresh ends as if none were
    // there, even though the library call worked.
    if (!serial) return noModule();
    setAttr(SffAttr::IsSffExist, true);
    // The static fields are parsed again only when the serial number differs from the stored one,
    // as after a module swap.
    if (attrOr(SffAttr::SerialNumber) != Json(*serial)) readStaticInfo(rec);

    record_ = rec;
    if (rec.u32(off::INFO_SUPPORT_FLAG) == 0) {
        setAttr(SffAttr::DiagnosticStatus, Json(nullptr));
    } else {
        Json words = Json::array();
        // One 32-bit word per channel, 4 bytes apart: a QSFP28 module with 4 channels is read at
        // 0, 4, 8 and 12 bytes past INFO_DIAG_STATUS. A word of 0 becomes `0x0`.
        for (int ch = 0; ch < known->channels; ++ch)
            words.push_back(text::format("0x%x", rec.u32(off::INFO_DIAG_STATUS + 4 * ch)));
        setAttr(SffAttr::DiagnosticStatus, words);
    }
    return nullptr;
}

void Sff::readStaticInfo(const SffCLib::SffInfoStruct& rec) {
    setAttr(SffAttr::VendorName, sffTextOr(rec.text(off::INFO_VENDOR_NAME, SffCLib::SFF_VENDOR_LEN)));
    setAttr(SffAttr::PartNumber, sffTextOr(rec.text(off::INFO_PART_NUMBER, SffCLib::SFF_VENDOR_LEN)));
    setAttr(SffAttr::SerialNumber, sffTextOr(rec.text(off::INFO_SERIAL_NUMBER, SffCLib::SFF_VENDOR_LEN)));
    setAttr(SffAttr::ManufactureDate, sffTextOr(rec.text(off::INFO_MANUFACTURE_DATE, SffCLib::SFF_VENDOR_LEN)));
    auto tt = rec.text(off::INFO_TRANSCEIVE_TYPE, SffCLib::SFF_TRANSCE_TYPE_MAX * SffCLib::SFF_LONG_STRING_LEN);
    if (tt) {
        std::string t = text::rstrip(*tt, ";");
        tt = t.empty() ? std::nullopt : std::optional<std::string>(t);
    }
    setAttr(SffAttr::TransceiverType, sffTextOr(tt));
    setAttr(SffAttr::Wavelength, sffTextOr(rec.text(off::INFO_WAVELENGTH, SffCLib::SFF_SHORT_STRING_LEN)));
    setAttr(SffAttr::MediumMode, sffTextOr(rec.text(off::INFO_MEDIUM_MODE, SffCLib::SFF_SHORT_STRING_LEN)));

    Json speeds = Json::array();
    bool derived = true;
    if (tt) {
        // `10GBASE-SR;1000BASE-SX` gives 10000M and 1000M. No prefix is the start of another, so
        // the order of the rows does not affect the result.
        static const std::pair<const char*, const char*> prefixes[] = {
            {"100G", "100000M"}, {"40G", "40000M"},    {"4X10G", "40000M"}, {"10G", "10000M"},
            {"25G", "25000M"},   {"1000BASE", "1000M"}, {"100BASE", "100M"}, {"BASE", "1M"}};
        for (const auto& entryRaw : text::split(*tt, ";")) {
            const std::string entry = text::strip(entryRaw);
            const char* found = nullptr;
            for (const auto& [p, s] : prefixes) {
                if (text::startsWith(entry, p)) {
                    found = s;
                    break;
                }
            }
            // One entry of unknown form makes the list incomplete: the speeds found so far are
            // still stored, but no comparison with the port is made.
            if (!found) {
                derived = false;
                break;
            }
            speeds.push_back(found);
        }
    }
    setAttr(SffAttr::speed, speeds);
    if (!derived) return;
    const uint32_t bits = portInfo_ ? portInfo_->u32(off::PORT_SUPPORT_SPEED) : 0;
    if (bits == 0) return;
    bool match = false;
    // A single shared speed is enough. With bits 0x14 the port supports 1000M (bit 2) and 10000M
    // (bit 4), so a module speed of 10000M matches at bit 4. With no transceiver type the speed
    // list is empty and the result is false.
    for (size_t b = 0; b < std::size(SPEED_BITS) && !match; ++b) {
        if (!(bits & (1u << b))) continue;
        for (const auto& s : speeds) match = match || s == SPEED_BITS[b];
    }
    setAttr(SffAttr::SpeedMatch, match);
}

// ---------------------------------------------------------------------------
// Diag
// ---------------------------------------------------------------------------

Diag::Diag() : ::BaseLibClass(Bare{}) { empty(); }

const MethodTable& Diag::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &Diag::getAllInfo, 0, 1);
    return t;
}

// Clears IsSffExist as well, so getAllInfo has to write it again after clearing.
void Diag::empty() {
    for (const char* k : {SffAttr::IsSffExist, SffAttr::NICName, SffAttr::DriverName, "typeEnumVal",
                          SffAttr::ChannelNum})
        setAttr(k, Json(nullptr));
    for (const char* k : DIAG_CURRENT_KEYS) setAttr(k, Json(nullptr));
    for (const auto& row : THRESHOLDS)
        for (const char* k : row.keys) setAttr(k, Json(nullptr));
}

Json Diag::getAllInfo(const CallArgs& args) {
    const Json& idJson = args.item(0);
    if (!idJson.is_string()) return resourceNotExist();
    const std::string id = idJson.get<std::string>();
    auto sff = sffObjectOf<Sff>("Sff", id);
    empty();
    if (!sff) {
        // A port whose transceiver has not been refreshed yet reads all
        // null; an id that names no port does not exist.
        if (!knownPort(id)) return resourceNotExist();
        return nullptr;
    }
    Json exist, nicName, drv, typeEnum, channels;
    std::optional<SffCLib::SffInfoStruct> rec;
    {
        std::lock_guard<std::mutex> g(sff->getSffMutex());
        exist = sff->attrOr(SffAttr::IsSffExist);
        nicName = sff->attrOr(SffAttr::NICName);
        drv = sff->attrOr(SffAttr::DriverName);
        typeEnum = sff->attrOr("typeEnumVal");
        channels = sff->attrOr(SffAttr::ChannelNum);
    }
    // record() locks for itself, so it is called after the block above has released its lock.
    rec = sff->record();
    setAttr(SffAttr::IsSffExist, exist);
    if (exist != true) {
        empty();
        setAttr(SffAttr::IsSffExist, exist);
        return nullptr;
    }
    if (nicName.is_null() || drv.is_null() || typeEnum.is_null() || !channels.is_number_integer()) {
        empty();
        setAttr(SffAttr::IsSffExist, exist);
        return nullptr;
    }
    setAttr(SffAttr::NICName, nicName);
    setAttr(SffAttr::DriverName, drv);
    setAttr("typeEnumVal", typeEnum);
    setAttr(SffAttr::ChannelNum, channels);
    // A module that is described but has no record gives a pair of code and text instead of null;
    // the attributes set above stay.
    if (!rec) return Json::array({1, "cannot get sff diagnostic info."});
    // The cap keeps the reads within SFF_MAX_CHAANEL_NUM values per quantity, whatever channel
    // count was stored.
    const int n = std::min(channels.get<int>(), static_cast<int>(SffCLib::SFF_MAX_CHAANEL_NUM));
    const size_t curr = off::INFO_DIAG_CURR, thres = off::INFO_DIAG_THRES;
    // The current readings and the thresholds each have a flag of their own. Where it is zero,
    // that group keeps the nulls from empty().
    if (rec->u32(curr + off::DIAG_FLAG) != 0) {
        // Channel values are doubles, 8 bytes apart, so channel 3 is read 24 bytes past `at`.
        // Temperature and voltage are single values for the whole module.
        auto list = [&](size_t at) {
            Json l = Json::array();
            for (int ch = 0; ch < n; ++ch) l.push_back(float_round(rec->f64(curr + at + 8 * ch)));
            return l;
        };
        setAttr(SffAttr::TempCurrentCelsius, float_round(rec->f64(curr + off::DIAG_TEMP)));
        setAttr(SffAttr::VccCurrentVolts, float_round(rec->f64(curr + off::DIAG_VCC)));
        setAttr(SffAttr::TxBiasCurrentMilliampere, list(off::DIAG_TX_BIAS));
        setAttr(SffAttr::TxPowerCurrentMilliwatt, list(off::DIAG_TX_POWER));
        setAttr(SffAttr::RxPowerCurrentMilliwatt, list(off::DIAG_RX_POWER));
    }
    if (rec->u32(thres + off::DIAG_FLAG) != 0) {
        for (const auto& row : THRESHOLDS)
            for (int k = 0; k < 4; ++k) setAttr(row.keys[k], float_round(rec->f64(thres + row.offset + 8 * k)));
    }
    return nullptr;
}

}  // namespace Linux

void registerNicClasses(ClassRegistry& registry) {
    // The port and transceiver classes stand on the transceiver library: a
    // host without it cannot make them (the load logs why, once).
    auto withLibrary = [](auto make) {
        // The load is tried when an object is asked for, not at registration, so registering needs
        // no library. A failed load gives a null pointer, which callers must expect.
        return [make]() -> std::shared_ptr<BaseLibClass> {
            if (!SffCLib::load()) return nullptr;
            return make();
        };
    };
    registry.add("lib.Linux.nic.Nic.Nic", withLibrary([] { return std::make_shared<Linux::Nic>(); }));
    registry.add("lib.Linux.nic.Sff.Sff", withLibrary([] { return std::make_shared<Linux::Sff>(); }));
    registry.add("lib.Linux.nic.Sff.Diag", withLibrary([] { return std::make_shared<Linux::Diag>(); }));
    registerNetworkConfigClasses(registry);
}
