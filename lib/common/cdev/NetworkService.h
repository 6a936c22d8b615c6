#pragma once
// The monitor's side of the forwarding service: the forwarding daemon
// cdev_agent and the relays tcp_relay and udp_relay, all started, listed,
// switched and stopped through the control script "bin/manager".
//
// The platform-neutral class only hands itself out (createObject); the Linux
// class does the work, with class-level state (one set per process).
#include <optional>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class NetworkService : public BaseLibClass {
public:
    NetworkService() : BaseLibClass(BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    // Logs and answers the instance itself.
    NetworkService* createObject();
    Json createObjectCall(const CallArgs& args);

    // Switches the forwarders' mode when asked (switchToCdev set) and starts
    // or stops the forward of reqPort (null: none). [0, listen port] after a
    // start, [0, ""] after a stop, [0, "OK"] without a port, else [1, message].
    // The platform-neutral layer has no forwarders.
    virtual Json setupNtkService(bool isTcp, bool isStop, const Json& reqPort, std::optional<bool> switchToCdev,
                                 bool isOlvu);
    // Ends the check thread, which stops the agent's own forwards as it ends.
    virtual void stopNetworkService() {}
};
