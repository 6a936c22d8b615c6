#include "bin/RedfishServer/Olvu_RedfishBackend.h"

#include <atomic>

namespace {

// Answers like a monitor that cannot be reached.
class UnboundBackend final : public RedfishBackend {
public:
    Json libRESTfulGetInterface(const std::string&, bool, const Json&, const Json&, const Json&, const Json&,
                                const RfToken&) override {
        return failure();
    }
    Json libRESTfulInterface(const std::string&, const std::string&, const Json&, bool, const Json&, const Json&,
                             const Json&, const Json&, const RfToken&) override {
        return failure();
    }
    Json getVemoSmsInfo(const RfToken&) override { return failure(); }
    Json getVendorInfo() override { return failure(); }
    Json getTimersCfg() override { return failure(); }

private:
    static Json failure() { return Json{{"status", 400}, {"message", "Connect server failed."}}; }
};

std::shared_ptr<RedfishBackend>& slot() {
    static std::shared_ptr<RedfishBackend> backend = std::make_shared<UnboundBackend>();
    return backend;
}

}  // namespace

Json RedfishBackend::getEventReportConf(const RfToken&) {
    return Json{{"status", 400}, {"message", "Connect server failed."}};
}
Json RedfishBackend::setEventReportConf(const std::string&, const RfToken&) {
    return Json{{"status", 400}, {"message", "Connect server failed."}};
}
Json RedfishBackend::eventReceiverHandle(const std::string&, const RfToken&) {
    return Json{{"status", 400}, {"message", "Connect server failed."}};
}
Json RedfishBackend::alertReceiverHandle(const std::string&, const RfToken&) {
    return Json{{"status", 400}, {"message", "Connect server failed."}};
}

std::shared_ptr<RedfishBackend> RedfishBackend::get() { return std::atomic_load(&slot()); }

void RedfishBackend::set(std::shared_ptr<RedfishBackend> backend) {
    if (!backend) {
        backend = std::make_shared<UnboundBackend>();
    }
    std::atomic_store(&slot(), std::move(backend));
}
