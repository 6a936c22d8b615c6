#pragma once
// Runs outside programs for the agent: always as an argument list, never
// through a shell. Children start with posix_spawn, a cleaned environment, no
// inherited descriptors and default signal dispositions; both output pipes are
// drained together so large outputs cannot stall; every child is reaped.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

class CommandManage {
public:
    // Runs `argv` (program and arguments). With `pipeTo` non-empty, the output
    // of `argv` is fed into `pipeTo` and the result is that of `pipeTo`.
    // Returns the pair [exit code, text]: the output for exit code 0, else the
    // error output followed by the output; line feeds cut at both ends.
    // `cwd` applies to `argv` only. In upgrade mode the child inherits the
    // agent's standard streams and the result is [0, "<pid>"] once it ended.
    static Json execCommand(const std::vector<std::string>& argv,
                            const std::vector<std::string>& pipeTo = {},
                            bool upgrade = false, const std::string& cwd = "");

    // Runs `argv` like execCommand, as the leader of a process group of its
    // own. `onGroup` gets the child's process id once it started, and -1
    // once its output ended, before it is reaped: a caller that kills the
    // group (kill(-pid, ...)) between the two calls reaches only this
    // command and what it started.
    static Json execCommandInGroup(const std::vector<std::string>& argv,
                                   const std::function<void(int)>& onGroup,
                                   const std::string& cwd = "");

    // The same for argument lists held as dynamic values (from configuration
    // files or requests): anything but a non-empty list of texts gives
    // [1, "command is invalid."] and runs nothing. A `cmd2` that is not a
    // list (null) means no second command.
    static Json execCommandJson(const Json& cmd, const Json& cmd2 = nullptr,
                                bool upgrade = false, const std::string& cwd = "");

    // Runs the command, pauses 0.1 s and returns [output == baseResult, output].
    static Json compareCmdResult(const std::string& baseResult,
                                 const std::vector<std::string>& cmd1,
                                 const std::vector<std::string>& cmd2 = {});

    // A long-running child whose standard output the caller reads: `argv`
    // as an argument list (no shell), the environment of envSystem(), no
    // inherited descriptors, standard input and error output on /dev/null.
    // Throws std::runtime_error when it cannot be started.
    struct StreamChild {
        int pid = -1;
        int outFd = -1;  // read end of the child's standard output (close-on-exec)
    };
    static StreamChild spawnStreaming(const std::vector<std::string>& argv);
    // Whether the child has ended; an ended child is reaped.
    static bool streamChildEnded(int pid);
    // Ends the child (SIGKILL) and reaps it.
    static void killStreamChild(int pid);

    // Reported as "exceptionCnt" by the monitor's heartbeat: always 0.
    static int getExecCmdException();

    // The environment every child gets (prepared by the first command).
    static std::vector<std::string> envSystem();

    // Every process calls this at start: broken pipes and the file-size limit
    // must not kill the agent.
    static void ignoreSignals();

    // The agent's service script, run with "restart" after 100 start failures
    // caused by exhausted resources. Default: key `Olvu_restart_script` of
    // section Olvu_System when present (relative to the install root unless
    // absolute), else "/etc/init.d/Olvu" under the host root.
    static void setRestartScript(const std::string& path);
    static std::string getRestartScript();

    static constexpr int maxExceptionBeforeRestart = 100;

    // Test seams: forget the one-time set-up (limit, environment, script),
    // read the fatal-failure counter, and feed a failure to the classifier.
    static void resetForTest();
    static int fatalFailureCountForTest();
    static void classifyFailureForTest(int err, const std::vector<std::string>& cmd);

private:
    static void setup();
    static Json run(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo,
                    bool upgrade, const std::string& cwd, bool takeSlot,
                    const std::function<void(int)>* onGroup = nullptr);
    static void acquireSlot();
    static void releaseSlot();
    static void classifyFailure(int err, bool outOfMemory, const std::string& text,
                                const std::vector<std::string>& cmd,
                                const std::vector<std::string>& cmd2);
};
