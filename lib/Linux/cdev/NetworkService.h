#pragma once
// Linux forwarding-service control: forwards of BMC ports through the control
// script "bin/manager", free local listen ports from 8886 upwards, a record
// of every forward started, and a check thread (every 5 s) that restarts the
// daemon or a relay that died or no longer points at the daemon.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/cdev/NetworkService.h"

namespace Linux {

class NetworkService : public ::NetworkService {
public:
    // One forward: the fields of the script's start output, then ours.
    struct Record {
        std::string PID;
        std::string LISTEN_PORT;
        std::string FORWARD_PORT;
        std::string REQUEST_PORT;
        std::string EXE_FULL_PATH;
        std::string PROTOCOL;
        std::string MODE;
        bool IS_OLVU = false;
        Json toJson() const;
    };

    static constexpr const char* MANAGER_PATH = "bin/manager";
    static constexpr int MAX_RETRY_COUNT = 5;
    static constexpr int PORT_MIN = 1024;
    static constexpr int PORT_MAX = 65535;
    // The longest a port probe ("lsof") may take; a port that a bind check
    // found free is then taken.
    static constexpr double PORT_PROBE_SECONDS = 5;
    // A run of the control script that has not ended after this is ended
    // (its process group) and answers MANAGER_TIMED_OUT: the stop, the
    // moves of the BMC port and the checks never wait on it for longer.
    static constexpr double MANAGER_TIMEOUT_SECONDS = 10;
    static constexpr int MANAGER_TIMED_OUT = 124;

    const MethodTable& methods() const override;
    // Socket method "setupNtkService": items isTcp, isStop, reqPort,
    // switchToCdev; a forward that is not the agent's own.
    Json setupNtkServiceCall(const CallArgs& args);

    Json setupNtkService(bool isTcp, bool isStop, const Json& reqPort, std::optional<bool> switchToCdev,
                         bool isOlvu) override;
    void stopNetworkService() override;

    static Json setupService(bool isTcp, bool isStop, const Json& reqPort, std::optional<bool> switchToCdev,
                             bool isOlvu);
    static Json switchNetworkMode(std::optional<bool> switchToCdev);
    static Json manageNetworkService(const std::string& action, const std::string& reqPort,
                                     const std::string& protocol, const std::string& mode, bool isOlvu);
    static Json stopService(const std::string& reqPort, const std::string& protocol, const std::string& mode);
    static bool restartService(Record record);
    static bool checkServiceProcess(const std::string& pid, const std::string& path);
    static int getFreePort();
    static Json executeManager(const std::string& action, const std::string& reqPort, const std::string& protocol,
                               const std::string& mode, const std::string& listenPort);
    static void stopAll();

    // A whole-number port in 1-65535 (number or digit text), as text.
    static std::optional<std::string> portText(const Json& port);

    // Test seams.
    static void resetForTest();
    static Json serviceListForTest();
    static std::vector<int> usedPortsForTest();
    static void setListenPortIndexForTest(int port);
    static void setCheckIntervalForTest(double seconds);
    // The time-out of the control script (0: MANAGER_TIMEOUT_SECONDS).
    static void setManagerTimeoutForTest(double seconds);
    // Replaces the check whether a socket of this machine holds a port
    // (nullptr: the real bind check), so that a search does not depend on
    // the ports other programs happen to hold.
    static void setPortBoundCheckForTest(std::function<bool(int)> check);
    static bool checkThreadRunning();
    static Json daemonRecordForTest();

private:
    static Json startService(const std::string& reqPort, const std::string& protocol, const std::string& mode,
                             bool isOlvu);
    static std::vector<std::string> tryStartService(const std::string& reqPort, const std::string& protocol,
                                                    const std::string& mode, const std::string& listenPort = "");
    static std::optional<Record> popService(const std::string& reqPort, const std::string& protocol);
    static bool findDaemon();
    static void checkNetworkServiceThread();
    static bool checkPass();
};

}  // namespace Linux

class ClassRegistry;
// Registers the models NetworkService (and the Linux RegInfo/Register of the
// link mode, see lib/Linux/cdev/LinkMode.h).
void registerNetworkServiceClasses(ClassRegistry& registry);
