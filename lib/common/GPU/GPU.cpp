/*
 * Supplies the platform-independent part of the GPU models: their attributes, their method tables
 * and default reads that a platform class overrides. The default reads find no hardware, so they
 * leave the attributes as the constructors set them. Utilisation text goes through
 * parseUtilization(), and its values are kept in one cache that all GPUSummary objects share, next
 * to a shared failure count.
 */
#include "lib/common/GPU/GPU.h"

#include <atomic>

#include "lib/common/text/StrUtil.h"

namespace {

std::atomic<int>& errCount() {
    static std::atomic<int> n{0};
    return n;
}

}  // namespace

GPU::GPU() {
    for (const char* name : {"DriverName", "DriverVersion", "Name", "Description", "Id"}) setAttr(name, Json(nullptr));
}

const MethodTable& GPU::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &GPU::getAllInfo, 0, 1)
                                     .read("getDynamicInfo", &GPU::getDynamicInfo, 1, 1);
    return t;
}

Json GPU::getAllInfo(const CallArgs&) { return nullptr; }
Json GPU::getDynamicInfo(const CallArgs&) { return resourceNotExist(); }

GPUSummary::GPUSummary() {
    setAttr("Name", "GPUSummary");
    setAttr("Id", "GPUSummary");
    setAttr("Utilization", emptyUtilization());
}

const MethodTable& GPUSummary::methods() const {
    static const MethodTable t = MethodTable().read("getAllInfo", &GPUSummary::getAllInfo, 0, 1);
    return t;
}

Json GPUSummary::getAllInfo(const CallArgs&) { return resourceNotExist(); }

Json GPUSummary::emptyUtilization() {
    return Json{{"GPU", nullptr}, {"Memory", nullptr}, {"Encoder", nullptr}, {"Decoder", nullptr}};
}

Json GPUSummary::parseUtilization(const std::string& report) {
    static const std::pair<const char*, const char*> labels[] = {
        {"GPU", "Gpu"}, {"Memory", "Memory"}, {"Encoder", "Encoder"}, {"Decoder", "Decoder"}};
    Json usage = emptyUtilization();
    for (const auto& [key, label] : labels) {
        for (const auto& line : text::splitLines(report)) {
            // The search respects case and takes the last occurrence in the line; the number is
            // the first one after it, so "Gpu : 12 %" gives 12.
            auto pos = line.rfind(label);
            if (pos == std::string::npos) continue;
            auto digits = text::firstDigits(line.substr(pos + std::string(label).size()));
            if (digits) {
                auto v = text::parseInt(*digits);
                if (v) usage[key] = *v;
            }
            // The first line holding the label decides: without a number there, the value stays
            // null and later lines are not tried.
            break;
        }
    }
    return usage;
}

UsageCache& GPUSummary::cache() {
    // Never deleted, so a detached refresh still running at program exit does not meet a destroyed
    // cache.
    static UsageCache* c = new UsageCache;
    return *c;
}

void GPUSummary::setGPUSummaryInfo(const std::string& id, const Json& usage) { cache().set(id, usage); }

Json GPUSummary::getGPUSummaryInfo(const std::string& id) {
    auto v = cache().get(id);
    return v ? *v : Json(nullptr);
}

int GPUSummary::errTimes() { return errCount().load(); }
void GPUSummary::setErrTimes(int n) { errCount() = n; }

void GPUSummary::resetForTest() {
    // clear() waits for running refreshes, so it comes before the count is zeroed; a refresh still
    // at work could change the count afterwards.
    cache().clear();
    errCount() = 0;
}
