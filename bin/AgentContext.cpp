#include "bin/AgentContext.h"

#include "bin/EventSender.h"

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

AgentContext::~AgentContext() {
    std::shared_ptr<EventSender> sender;
    {
        std::lock_guard<std::mutex> g(eventSenderMutex);
        sender = std::move(eventSender);
    }
    if (sender) sender->stop();
}

std::shared_ptr<AgentContext> AgentContext::current() {
    std::lock_guard<std::mutex> g(g_currentMutex);
    if (!g_current) g_current = std::make_shared<AgentContext>();
    return g_current;
}

void AgentContext::install(std::shared_ptr<AgentContext> ctx) {
    std::shared_ptr<AgentContext> old;
    {
        std::lock_guard<std::mutex> g(g_currentMutex);
        old = std::move(g_current);
        g_current = std::move(ctx);
    }
    // The old context ends outside the lock: its event sender's thread may
    // still ask for the current context on its way out.
    old.reset();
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
