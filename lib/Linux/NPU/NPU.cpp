/*
 * Reads processing accelerators through sysfs, lspci and the npu-ctl tool. The tool addresses a
 * device by card and chip id, so both models go through getCardAndChipId, which maps a bus address
 * to that pair with a table kept between calls and filled on first need. NPU gathers the driver
 * and board facts of one function and then its description, while NPUSummary stores usage rates
 * function by function through a callback. A failed tool call leaves the attributes it would have
 * set unchanged.
 */
#include "lib/Linux/NPU/NPU.h"

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"

namespace Linux {

namespace {


std::string npuTextOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }


// The value of a label in the tool's output: after the label's last
// occurrence on its first line, after the last ":", trimmed.
std::optional<std::string> toolValue(const std::string& out, const std::string& label) {
    return CommonMethods::getValueByKey(out, label, std::string(":"), true);
}

}  // namespace

Json NPU::getAllInfo(const CallArgs& args) {
    if (args.size() == 0) {
        getBdfInfo();
        return nullptr;
    }
    Json ret = getDynamicInfo(args);
    // A null answer, code 0 and code 200 count as success; another code is returned as it is and
    // the static part is skipped.
    if (ret.is_array() && !ret.empty() && ret[0] != 0 && ret[0] != 200) return ret;
    getStaticInfo(args);
    return nullptr;
}

Json NPU::getDynamicInfo(const CallArgs& args) {
    setAttr("Id", args.item(0));
    // RootBDF marks a function that is already identified, so checkBdf runs only while it is null.
    // Both addresses are tested afterwards because the later steps depend on them.
    if (attrOr("RootBDF").is_null()) {
        if (checkBdf(args.item(0)) != true) return resourceNotExist();
        if (attrOr("RootBDF").is_null() || attrOr("BDF").is_null()) return resourceNotExist();
    }
    // A function without a driver is not an error: the call ends with null and the driver facts
    // are not queried.
    if (!pathExists(bdfPath() + "/driver")) {
        LOG_DEBUG(libLog(), text::format("NPU %s has no driver bound.", npuTextOf(args.item(0)).c_str()));
        return nullptr;
    }
    getDriverInfo();
    return nullptr;
}

void NPU::getDriverInfo() {
    // The facts of this function's own card, found by its bus address.
    auto ids = NPUSummary::getCardAndChipId(npuTextOf(attrOr("BDF")));
    if (!ids) return;
    const auto& [card, chip] = *ids;
    auto chipInfo = okOutput(execCommand({"npu-ctl", "info", "-t", "board", "-i", card, "-c", chip}));
    if (!chipInfo) return;
    auto chipType = toolValue(*chipInfo, "Chip Type");
    auto chipName = toolValue(*chipInfo, "Chip Name");
    // The second query names the card without a chip. Nothing is stored before both queries have
    // succeeded, so the three attributes change together.
    auto board = okOutput(execCommand({"npu-ctl", "info", "-t", "board", "-i", card}));
    if (!board) return;
    auto boardId = toolValue(*board, "Board ID");
    setAttr("BoardID", boardId ? Json(*boardId) : Json(nullptr));
    // Type "A" and name "10" give "A10"; one missing part counts as empty text, and null is stored
    // only when both are missing.
    setAttr("DriverName", chipType || chipName ? Json(chipType.value_or("") + chipName.value_or("")) : Json(nullptr));
    auto version = toolValue(*board, "Software Version");
    setAttr("DriverVersion", version ? Json(*version) : Json(nullptr));
}

Json NPU::getStaticInfo(const CallArgs&) {
    const std::string bdf = npuTextOf(attrOr("BDF"));
    const std::string shortAddr = npuTextOf(subBDF(attrOr("BDF")));
    if (bdf.empty() || shortAddr.empty()) return nullptr;
    const std::string out = getLspciInfo(bdf);
    for (const auto& line : text::splitLines(out)) {
        // For "01:00.0 Class: Device" the address goes first together with its own colon, so the
        // next colon ends the class and "Device" remains. The search stops at the first line
        // holding the address, even if no colon follows.
        auto pos = line.rfind(shortAddr);
        if (pos == std::string::npos) continue;
        std::string rest = line.substr(pos + shortAddr.size());
        auto colon = rest.find(':');
        if (colon != std::string::npos) setAttr("Description", text::strip(rest.substr(colon + 1)));
        break;
    }
    return nullptr;
}

std::optional<std::pair<std::string, std::string>> NPUSummary::getCardAndChipId(const std::string& bdf) {
    auto table = npuIdDict();
    // A failed command leaves the table empty, so the next call runs the tool again; a filled
    // table is used without a new query.
    if (table.empty()) {
        Json ret = execCommand({"npu-ctl", "info"});
        if (auto out = okOutput(ret)) {
            table = parseNPUInfo(*out);
            setNpuIdDict(table);
        } else {
            LOG_DEBUG(libLog(), text::format("Failed to get the NPU table: %s", text::pyStr(ret).c_str()));
        }
    }
    // The address is lowered before the lookup, so the table's keys have to be in lower case.
    auto it = table.find(text::lower(bdf));
    if (it == table.end()) {
        LOG_DEBUG(libLog(), text::format("NPU %s is not in the NPU table.", bdf.c_str()));
        return std::nullopt;
    }
    return it->second;
}

Json NPUSummary::getAllInfo(const CallArgs& args) {
    // readSummary receives getUtilizationInfo as the query to use for a function; its null answer
    // is turned into the pair [0, "OK"].
    Json ret = cache().readSummary(*this, args, &NPUSummary::getUtilizationInfo);
    return ret.is_null() ? Json::array({0, "OK"}) : ret;
}

void NPUSummary::getUtilizationInfo(const std::string& bdf, const std::string& id) {
    auto ids = getCardAndChipId(bdf);
    if (!ids) return;
    Json ret = execCommand({"npu-ctl", "info", "-t", "usages", "-i", ids->first, "-c", ids->second});
    auto out = okOutput(ret);
    if (!out) {
        LOG_DEBUG(libLog(), text::format("Failed to get NPU summary info of %s, the reason is: %s.", bdf.c_str(),
                                         text::pyStr(ret[1]).c_str()));
        return;
    }
    setNPUSummaryInfo(id, parseNPUUsages(*out));
}

}  // namespace Linux
