/*
 * Holds the one process-wide object through which requests reach the monitor, and supplies the
 * error answers given while none is bound. Until set() binds a real one, get() hands out an
 * unbound backend whose methods answer with the same 400 object, so callers handle a failure reply
 * instead of a null pointer.
 */
#include "bin/RedfishServer/Olvu_RedfishBackend.h"

#include <atomic>

namespace {

// The failure answer when no monitor is reached (the unbound backend and the
// default event methods).
Json connectFailure() { return Json{{"status", 400}, {"message", "Connect server failed."}}; }

// Answers like a monitor that cannot be reached.
class UnboundBackend final : public RedfishBackend {
public:
    Json libRESTfulGetInterface(const std::string&, bool, const Json&, const Json&, const Json&, const Json&,
                                const RfToken&) override {
        return connectFailure();
    }
    Json libRESTfulInterface(const std::string&, const std::string&, const Json&, bool, const Json&, const Json&,
                             const Json&, const Json&, const RfToken&) override {
        return connectFailure();
    }
    Json getVemoSmsInfo(const RfToken&) override { return connectFailure(); }
    Json getVendorInfo() override { return connectFailure(); }
    Json getTimersCfg() override { return connectFailure(); }
};

// Built on first use, so even a call made during static initialisation finds a backend in place.
std::shared_ptr<RedfishBackend>& slot() {
    static std::shared_ptr<RedfishBackend> backend = std::make_shared<UnboundBackend>();
    return backend;
}

}  // namespace

Json RedfishBackend::getEventReportConf(const RfToken&) {
    return connectFailure();
}
Json RedfishBackend::setEventReportConf(const std::string&, const RfToken&) {
    return connectFailure();
}
Json RedfishBackend::eventReceiverHandle(const std::string&, const RfToken&) {
    return connectFailure();
}
Json RedfishBackend::alertReceiverHandle(const std::string&, const RfToken&) {
    return connectFailure();
}

// The returned shared_ptr keeps its backend alive for the caller even if set() replaces it
// meanwhile.
std::shared_ptr<RedfishBackend> RedfishBackend::get() { return std::atomic_load(&slot()); }

void RedfishBackend::set(std::shared_ptr<RedfishBackend> backend) {
    // Null means unbind: storing it as it is would make the next caller of get() dereference null.
    if (!backend) {
        backend = std::make_shared<UnboundBackend>();
    }
    std::atomic_store(&slot(), std::move(backend));
}
