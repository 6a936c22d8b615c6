#pragma once
// Entry and control of the monitor process: start-up (timer configuration,
// engine, cache locks, socket server, "BeforeTimer" services), the timer start
// and the "AfterTimer" services that the supervisor asks for over the socket,
// and the stop. No instances: the state is process-wide.
#include <functional>
#include <string>

#include "bin/OlvuTimer.h"
#include "lib/common/text/Json.h"

class Monitor {
public:
    // The process entry: initialises the loggers, starts, prints the result
    // line. Returns the exit code of a failed start, or 0 after a successful
    // one (the caller then lets the service threads run on).
    static int main();

    // Wires the monitor's control into the agent context (socket methods
    // "startTimers", ...) and the engine into the timers.
    static void wire();

    static Json startBeforeTimer();
    static Json startSocketServer();
    static Json startTimers();
    static Json runStartTimersThread();
    static Json checkStartTimersThread();
    static Json startAfterTimer();
    // One stop at a time: asked for while a stop runs, it waits for that stop
    // and answers its result.
    static Json stopTimers();
    static Json opService(const std::string& listName, const std::string& operation, const Json& classMap,
                          bool ignoreFailed = true);

    // Timer settings with their defaults and the parent's values.
    static void initTimerPara(OlvuTimer& timer, const Json& timerCfg, const Json& parentCfg);
    static OlvuTimer::ActionList getActions(const Json& actionCfg);
    static Json getParams(const std::string& key, const Json& timerCfg, const Json& parentCfg, const Json& dflt);
    static void removeDPCMod(const std::string& timerName, bool enabled);

    // In-process transport: (0, reply text) or (400, "Failed to call lib function.").
    static Json libCallback(const std::string& request);
    static bool stopTimersHandler(int signum);

    // The start result line: printed form of the pair, then an empty line.
    static std::string resultLine(const Json& pair);

    // Loads the event URL table at start (set once the event reports are wired).
    static void setUrlResourceLoader(std::function<void()> loader);

    // Test seam: waits for a timer-start thread, joins the timers and forgets
    // the process-wide state.
    static void resetForTest();

private:
    // The steps of one stop.
    static Json runStop();
};
