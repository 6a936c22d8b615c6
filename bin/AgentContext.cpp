#include "bin/AgentContext.h"

#include "lib/common/cdev/Register.h"

namespace {
std::mutex g_currentMutex;
std::shared_ptr<AgentContext> g_current;
}  // namespace

AgentContext::AgentContext()
    : eventSink(std::make_shared<NullEventSink>()),
      bmcLink(std::make_shared<NullBmcLink>()),
      bmcClient(std::make_shared<NullBmcRedfishClient>()) {
    eventResourcesDict["ResourceAdded"];
    eventResourcesDict["ResourceUpdated"];
    eventResourcesDict["ResourceRemoved"];
}

std::shared_ptr<AgentContext> AgentContext::current() {
    std::lock_guard<std::mutex> g(g_currentMutex);
    if (!g_current) g_current = std::make_shared<AgentContext>();
    return g_current;
}

void AgentContext::install(std::shared_ptr<AgentContext> ctx) {
    std::lock_guard<std::mutex> g(g_currentMutex);
    g_current = std::move(ctx);
}

bool AgentContext::refreshBmcToken(int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (bmcClient->refreshToken()) return true;
        // A thread of a registration that has ended asks no more.
        if (Register::sessionEnded()) return false;
        Clock::get()->waitFor(tokenRetryWait);
    }
    return false;
}
