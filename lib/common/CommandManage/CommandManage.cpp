/*
 * Runs external programs and returns their status and output as a two-element JSON array. The exec
 * functions lead to run, which prepares the settings once, takes a place under the concurrency
 * limit, starts one child or two joined by a pipe, reads the output to its end and collects the
 * children. Start and read failures go to classifyFailure, which counts resource shortages and
 * finally starts the restart script through run. Streaming children bypass the limit, and their
 * caller must read and end them. One mutex guards the settings and failure count, another the
 * number of running commands.
 */
#include "lib/common/CommandManage/CommandManage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/time/Clock.h"

extern char** environ;

namespace {

// Set-up and fatal-failure counter.
std::mutex g_setupMutex;
// Makes setup do its work once; resetForTest clears it to allow another pass.
bool g_initFlag = false;
std::vector<std::string> g_env;
// A negative value means no limit. run calls setup before acquireSlot reads this.
int g_maxCmdNumber = -1;
// Counts over all commands. A successful command does not lower it; it returns to 0 only when the
// restart threshold is reached or in resetForTest.
int g_fatalCount = 0;
std::string g_restartScript;
// Set by setRestartScript, so that setup keeps that path instead of reading the configuration.
bool g_restartScriptFixed = false;

// Concurrency limit.
std::mutex g_cmdMutex;
std::condition_variable g_cmdCv;
// Places taken at the moment, also counted when there is no limit.
int g_cmdNumber = 0;

// Removed from the children's environment. Without LD_LIBRARY_PATH, system programs do not pick up
// libraries from the agent's own search path.
const char* const kEnvToBeIgnored[] = {"LD_LIBRARY_PATH", "STORELIB_INI_FILE_PATH"};

// A start or communication failure of a child.
struct SpawnError : std::runtime_error {
    // The errno value, by which classifyFailure tells a missing program from a resource shortage.
    int err;
    SpawnError(int e, const std::string& what) : std::runtime_error(what), err(e) {}
};

std::string listRepr(const std::vector<std::string>& v) {
    Json arr = Json::array();
    for (const auto& s : v) arr.push_back(s);
    return text::pyRepr(arr);
}

std::string optListRepr(const std::vector<std::string>& v) { return v.empty() ? "None" : listRepr(v); }

// Keeps the text valid UTF-8 (invalid bytes are dropped), so that it can be
// put into replies and files.
std::string toValidUtf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte or an impossible first byte is dropped alone.
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text is invalid; checking this first also keeps the
        // loop below inside the string.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to
            // 0, below 0x80, and is dropped, while E2 82 AC decodes to 0x20AC, above 0x800, and is
            // kept. Surrogates and values above 0x10FFFF are refused as well.
            static const unsigned minCp[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minCp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            // Only the first byte is skipped, so a valid character right after a broken start
            // survives: E2 41 still yields "A".
            ++i;
        }
    }
    return out;
}

// Removes line feeds at both ends only. Spaces and carriage returns stay, so "\n a\n\n" becomes "
// a".
std::string stripLineFeeds(const std::string& s) {
    size_t b = s.find_first_not_of('\n');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of('\n');
    return s.substr(b, e - b + 1);
}

// Builds text such as "[Errno 2] No such file or directory: 'name'", with the last part only if a
// path is given.
std::string errnoText(int err, const std::string& path = "") {
    std::string t = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (!path.empty()) t += ": " + text::pyRepr(Json(path));
    return t;
}

// Sets the caller's variable to -1, which makes a second call harmless; the clean-up in run relies
// on this. The variable is reset even if close fails, since a retry could hit a descriptor that
// another thread has just opened.
void closeFd(int& fd, const char* failMsg = nullptr) {
    if (fd < 0) return;
    if (::close(fd) != 0 && failMsg) LOG_DEBUG(Logger::getCommonLogger(), failMsg);
    fd = -1;
}

// Has no destructor, so the owner must close both ends. spawnStreaming uses this to hand the read
// end to its caller.
struct Pipe {
    int r = -1;
    int w = -1;
    void open() {
        int fds[2];
        // Close-on-exec keeps these ends out of programs started at the same time by other
        // threads. A stray copy of the write end would hold back the end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            int e = errno;
            throw SpawnError(e, errnoText(e));
        }
        r = fds[0];
        w = fds[1];
    }
    void close() {
        closeFd(r);
        closeFd(w);
    }
};

// Starts one child. inFd/outFd/errFd: descriptors for 0/1/2; -1 for stdin
// means /dev/null, -1 for out/err with `inherit` means the agent's own.
pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                 int inFd, int outFd, int errFd, bool inherit, bool defaultSignals, bool newGroup = false) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&fa)) throw SpawnError(e, errnoText(e));
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&fa);
        throw SpawnError(e, errnoText(e));
    }
    // The posix_spawn functions return their error instead of setting errno. rc keeps the first
    // one, and the steps after it are skipped.
    int rc = 0;
    if (!inherit) {
        if (inFd >= 0)
            rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, inFd, 0);
        else
            rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (outFd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, outFd, 1);
        if (errFd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    }
    // No descriptor of the agent beyond the standard three reaches the child.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    // A child inherits the signal mask of the calling thread; the empty mask keeps blocked signals
    // from staying blocked in the new program.
    sigset_t empty;
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGMASK;
    rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &empty);
    // Ignored signals stay ignored across exec, so the effect of ignoreSignals would reach the
    // child. With the default restored, the first command of a pipe ends on SIGPIPE once its
    // reader is gone.
    if (defaultSignals) {
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        sigaddset(&def, SIGXFSZ);
        rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &def);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    // Group 0 makes the child the leader of a new group whose id equals its pid, so one signal can
    // reach it and its descendants.
    if (newGroup) {
        rc = rc ? rc : posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    rc = rc ? rc : posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    // The arrays only point into argv and env, which must stay unchanged until the spawn returns.
    // Both lists need the closing null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // argv must not be empty, which the callers check. The program is looked up through the
    // agent's own PATH, not the one in env.
    if (rc == 0) rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw SpawnError(rc, errnoText(rc, rc == ENOENT ? argv[0] : std::string()));
    return pid;
}

// Waits for the child and turns its status into one number: exit code 3 gives 3, death by SIGKILL
// gives -9. The result is 1 if waitpid fails, for example because the child was already collected.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 1;
}

// Reads both descriptors to their end, whichever has data.
void drain(int& outFd, int& errFd, std::string& out, std::string& err) {
    char buf[65536];
    // Both pipes are served together, because a child blocked on a full error pipe would never
    // finish its standard output. The loop ends when both are closed, which also waits for
    // descendants that still hold a write end.
    while (outFd >= 0 || errFd >= 0) {
        struct pollfd pfd[2];
        int n = 0;
        int* which[2];
        std::string* into[2];
        if (outFd >= 0) {
            pfd[n] = {outFd, POLLIN, 0};
            which[n] = &outFd;
            into[n++] = &out;
        }
        if (errFd >= 0) {
            pfd[n] = {errFd, POLLIN, 0};
            which[n] = &errFd;
            into[n++] = &err;
        }
        // There is no timeout, so a silent child keeps the caller here until it writes or closes
        // its output.
        int rc = ::poll(pfd, static_cast<nfds_t>(n), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            throw SpawnError(e, errnoText(e));
        }
        for (int i = 0; i < n; ++i) {
            // The hang-up and error flags must lead to a read too, as that read finds the end and
            // closes the descriptor; otherwise poll would return at once forever.
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            ssize_t got = ::read(*which[i], buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // An interrupted or not yet ready read keeps the descriptor for the next pass; any
                // other error counts as the end of the output.
                closeFd(*which[i], which[i] == &outFd ? "Failed to close stdout." : "Failed to close stderr.");
            }
        }
    }
}

}  // namespace

// The lock the callers hold is g_setupMutex. It is not recursive, so nothing called from here may
// run a command through this class.
void CommandManage::setup() {
    // Caller holds g_mutex.
    if (g_initFlag) return;
    // Set before the work, so a failed step is not repeated and leaves the default value in place.
    g_initFlag = true;
    try {
        g_env.clear();
        for (char** e = environ; e && *e; ++e) {
            std::string kv = *e;
            // For an entry without "=", find returns npos and the whole entry becomes the name.
            std::string name = kv.substr(0, kv.find('='));
            bool drop = false;
            for (const char* ig : kEnvToBeIgnored) drop = drop || name == ig;
            if (!drop) g_env.push_back(kv);
        }
    } catch (...) {
        LOG_EXCEPTION(Logger::getCommonLogger(), "Failed to prepare the command environment.");
    }
    try {
        auto v = CommonMethods::getConfigValue("Olvu_System", "Olvu_multi_command_number");
        // At most nine digits are accepted, so std::stoi cannot overflow: 999999999 still fits
        // into an int.
        bool digits = v && !v->empty() && v->size() < 10;
        if (digits)
            for (char c : *v) digits = digits && c >= '0' && c <= '9';
        // 0 would admit no command at all: it means no limit, like -1.
        if (digits && std::stoi(*v) > 0) g_maxCmdNumber = std::stoi(*v);
    } catch (...) {
        LOG_EXCEPTION(Logger::getCommonLogger(), "Failed to read Olvu_multi_command_number.");
    }
    if (!g_restartScriptFixed) {
        g_restartScript = HostPath::get("/etc/init.d/Olvu");
        try {
            auto s = CommonMethods::getConfigValue("Olvu_System", "Olvu_restart_script");
            if (s && !s->empty()) {
                // An absolute path is passed through HostPath, while a relative one is taken from
                // the project directory.
                if ((*s)[0] == '/')
                    g_restartScript = HostPath::get(*s);
                else
                    g_restartScript = CommonMethods::getProjectAbsolutePath() + "/" + *s;
            }
        } catch (...) {
            LOG_EXCEPTION(Logger::getCommonLogger(), "Failed to read Olvu_restart_script.");
        }
    }
}

// Each call needs one matching releaseSlot. The wait for a free place has no time limit.
void CommandManage::acquireSlot() {
    std::unique_lock<std::mutex> lock(g_cmdMutex);
    // The count is raised here as well, so that releaseSlot can lower it without knowing about the
    // limit.
    if (g_maxCmdNumber < 0) {
        ++g_cmdNumber;
        return;
    }
    // The condition is tested again after each wake-up. With a limit of 2 and two commands
    // running, a third waits until the count falls to 1.
    g_cmdCv.wait(lock, [] { return g_cmdNumber < g_maxCmdNumber; });
    ++g_cmdNumber;
}

// Notifies after the lock is released, so a woken thread can take the mutex at once.
void CommandManage::releaseSlot() {
    {
        std::lock_guard<std::mutex> lock(g_cmdMutex);
        --g_cmdNumber;
    }
    g_cmdCv.notify_all();
}

Json CommandManage::execCommand(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo,
                                bool upgrade, const std::string& cwd) {
    return run(argv, pipeTo, upgrade, cwd, true);
}

// Runs the command in a process group of its own. onGroup receives the group id after the start
// and -1 once the output has ended, before the child is collected. The caller must not signal the
// group after that, since the id may then belong to other processes.
Json CommandManage::execCommandInGroup(const std::vector<std::string>& argv, const std::function<void(int)>& onGroup,
                                       const std::string& cwd) {
    return run(argv, {}, false, cwd, true, &onGroup);
}

// Accepts commands as JSON. The first must be a non-empty list of text; one element of another
// type, as in ["ls", 1], makes the whole call invalid and nothing is started.
Json CommandManage::execCommandJson(const Json& cmd, const Json& cmd2, bool upgrade, const std::string& cwd) {
    auto toList = [](const Json& v, std::vector<std::string>& out) {
        if (!v.is_array()) return false;
        for (const auto& x : v) {
            if (!x.is_string()) return false;
            out.push_back(x.get<std::string>());
        }
        return true;
    };
    std::vector<std::string> a, b;
    bool ok = toList(cmd, a) && !a.empty();
    if (ok && cmd2.is_array()) ok = toList(cmd2, b);  // anything but a list: no second command
    if (!ok) {
        {
            std::lock_guard<std::mutex> lock(g_setupMutex);
            setup();
        }
        LOG_ERROR(Logger::getCommonLogger(),
                  "Command:[" + text::pyRepr(cmd) + "," + text::pyRepr(cmd2) + "] is invalid.");
        return Json::array({1, "command is invalid."});
    }
    return run(a, b, upgrade, cwd, true);
}

// Returns [0, output] on success, [status, errors and output] if the command fails and [1,
// message] if it could not be run. takeSlot is false for the restart script: with a limit of 1, it
// would otherwise wait for the place held by the failed command that caused the restart.
Json CommandManage::run(const std::vector<std::string>& argv, const std::vector<std::string>& pipeTo, bool upgrade,
                        const std::string& cwd, bool takeSlot, const std::function<void(int)>* onGroup) {
    {
        std::lock_guard<std::mutex> lock(g_setupMutex);
        setup();
    }
    if (argv.empty()) {
        LOG_ERROR(Logger::getCommonLogger(), "Command:[" + listRepr(argv) + "," + optListRepr(pipeTo) + "] is invalid.");
        return Json::array({1, "command is invalid."});
    }
    std::vector<std::string> env;
    {
        std::lock_guard<std::mutex> lock(g_setupMutex);
        env = g_env;
    }

    if (takeSlot) acquireSlot();
    Json result;
    // Declared outside the try block so that the clean-up after the handlers can see what was
    // opened or started. -1 means there is nothing to close or collect.
    Pipe out1, err1, out2, err2;
    pid_t pid1 = -1, pid2 = -1;
    try {
        if (upgrade) {
            // An upgrade keeps the agent's own standard descriptors and ignores cwd and pipeTo.
            // The result holds the pid rather than output, and its 0 does not reflect the exit
            // status.
            pid1 = spawnChild(argv, env, "", -1, -1, -1, true, false);
            pid_t pid = pid1;
            LOG_INFO(Logger::getCommonLogger(), "Upgrade Olvu process id is:" + std::to_string(pid));
            reap(pid1);
            // A collected pid may be reused, so it is cleared to keep the clean-up loop from
            // killing an unrelated process.
            pid1 = -1;
            result = Json::array({0, std::to_string(pid)});
        }
        else {
            std::string outText, errText;
            int code = 0;
            out1.open();
            if (pipeTo.empty()) {
                err1.open();
                pid1 = spawnChild(argv, env, cwd, -1, out1.w, err1.w, false, true, onGroup != nullptr);
                // The agent's copies of the write ends must go before drain starts, or the end of
                // file would never arrive.
                closeFd(out1.w);
                closeFd(err1.w);
                if (onGroup) (*onGroup)(pid1);
                try {
                    drain(out1.r, err1.r, outText, errText);
                } catch (...) {
                    // The group is reported as gone before the clean-up below kills and collects
                    // the child.
                    if (onGroup) (*onGroup)(-1);
                    throw;
                }
                if (onGroup) (*onGroup)(-1);
                code = reap(pid1);
                pid1 = -1;
            } else {
                // The first command's error output is discarded so that it can
                // never stall; its exit status is not part of the result.
                int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (devNull < 0) {
                    int e = errno;
                    throw SpawnError(e, errnoText(e));
                }
                try {
                    pid1 = spawnChild(argv, env, cwd, -1, out1.w, devNull, false, true);
                } catch (...) {
                    ::close(devNull);
                    throw;
                }
                ::close(devNull);
                // While the agent kept this end open, the second command would never see the end
                // of its input.
                closeFd(out1.w);
                out2.open();
                err2.open();
                pid2 = spawnChild(pipeTo, env, "", out1.r, out2.w, err2.w, false, true);
                // With the agent's read end closed, the first command gets SIGPIPE if the second
                // exits early. Otherwise it could block on a full pipe, and the wait for it below
                // would not end.
                closeFd(out1.r);
                closeFd(out2.w);
                closeFd(err2.w);
                drain(out2.r, err2.r, outText, errText);
                code = reap(pid2);
                pid2 = -1;
                reap(pid1);
                pid1 = -1;
            }
            outText = toValidUtf8(outText);
            errText = toValidUtf8(errText);
            if (code == 0) {
                result = Json::array({0, stripLineFeeds(outText)});
            } else {
                // Error text comes first: status 2 with errors "bad\n" and output "x\n" gives [2,
                // "bad\nx"].
                result = Json::array({code, stripLineFeeds(errText + outText)});
                // grep exits with 1 when nothing matches, which is an ordinary answer, so its
                // failures are not logged.
                if (argv[0] != "grep")
                    LOG_DEBUG(Logger::getCommonLogger(), "Execute command: [" + listRepr(argv) + ", " +
                                                             optListRepr(pipeTo) + "] failed. Message: [] " +
                                                             text::pyRepr(result) + ".");
            }
        }
    } catch (const SpawnError& e) {
        // SpawnError needs its own handler ahead of the std::exception one, because only it
        // carries the errno value that decides about a restart.
        result = Json::array({1, stripLineFeeds(toValidUtf8("Execute command failed, message:" + std::string(e.what()) + "."))});
        classifyFailure(e.err, false, e.what(), argv, pipeTo);
    } catch (const std::bad_alloc& e) {
        result = Json::array({1, "Execute command failed, message:" + std::string(e.what()) + "."});
        classifyFailure(ENOMEM, true, e.what(), argv, pipeTo);
    } catch (const std::exception& e) {
        result = Json::array({1, "Execute command failed, message:" + std::string(e.what()) + "."});
        classifyFailure(0, false, e.what(), argv, pipeTo);
    }
    // Children started before a failure are not left behind.
    out1.close();
    err1.close();
    out2.close();
    err2.close();
    // Only children not yet collected still have a positive pid. Killing is not enough: without
    // the wait they would remain as zombies.
    for (pid_t* p : {&pid2, &pid1}) {
        if (*p > 0) {
            ::kill(*p, SIGKILL);
            reap(*p);
        }
    }
    // The place is given back only after the children are gone, so the limit covers their whole
    // lifetime.
    if (takeSlot) releaseSlot();
    return result;
}

// Sorts failures into harmless, ordinary and fatal. A full disk, lack of memory and too many open
// files are fatal and counted; with a threshold of 3, the third one sets the count back to 0 and
// starts the restart script. Exceptions are caught and logged here, so they do not disturb the
// clean-up in run.
void CommandManage::classifyFailure(int err, bool outOfMemory, const std::string& text,
                                    const std::vector<std::string>& cmd, const std::vector<std::string>& cmd2) {
    NamedLogger& log = Logger::getCommonLogger();
    try {
        bool fatal = outOfMemory || err == ENOSPC || err == ENOMEM || err == EMFILE;
        if (!fatal) {
            // A missing program is logged at debug level only; other non-fatal errors are logged
            // as errors.
            if (err == ENOENT)
                LOG_DEBUG(log, "command: [" + listRepr(cmd) + ", " + optListRepr(cmd2) + "], " + text + ".");
            else
                log.log(LogLevel::ERROR, "command: [" + listRepr(cmd) + ", " + optListRepr(cmd2) + "].", false,
                        __FILE__, __func__, __LINE__, "Traceback: " + text);
            return;
        }
        std::string script;
        {
            std::lock_guard<std::mutex> lock(g_setupMutex);
            // Only the first fatal failure of a round is logged here; the following ones are just
            // counted.
            if (g_fatalCount == 0) LOG_ERROR(log, text);
            ++g_fatalCount;
            if (g_fatalCount < maxExceptionBeforeRestart) return;
            // Reset before the script runs, because a fatal failure of the restart itself comes
            // back into this function and then counts from 1.
            g_fatalCount = 0;
            script = g_restartScript;
        }
        // The restart runs outside the lock and without waiting for a place
        // under the limit (the failing command still holds its own).
        struct stat st {};
        if (::stat(script.c_str(), &st) == 0) {
            LOG_INFO(log, "Need to restart Olvu service.");
            // run locks g_setupMutex itself, which is why the script path was copied inside the
            // block above. The upgrade mode lets the script use the agent's own descriptors and
            // waits for it to exit.
            run({script, "restart"}, {}, true, "", false);
        } else {
            LOG_WARNING(log, script + " not found.");
        }
    } catch (...) {
        LOG_EXCEPTION(log, "command: [" + listRepr(cmd) + ", " + optListRepr(cmd2) + "].");
    }
}

// Returns [whether the text is equal, text]. The exit status is not looked at, so a failed command
// is compared by its error text. Line feeds at the ends are already removed, so a baseResult that
// ends in one never matches.
Json CommandManage::compareCmdResult(const std::string& baseResult, const std::vector<std::string>& cmd1,
                                     const std::vector<std::string>& cmd2) {
    Json res = execCommand(cmd1, cmd2);
    Clock::get()->waitFor(0.1);
    std::string out = res[1].is_string() ? res[1].get<std::string>() : text::pyStr(res[1]);
    return Json::array({out == baseResult, out});
}

int CommandManage::getExecCmdException() { return 0; }

std::vector<std::string> CommandManage::envSystem() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    setup();
    return g_env;
}

// Starts a child whose output the caller reads while it runs. Error output is discarded, and
// failures are thrown as std::runtime_error instead of being returned or counted. The caller owns
// outFd and must close it, and must collect the child through streamChildEnded or killStreamChild.
CommandManage::StreamChild CommandManage::spawnStreaming(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("command is invalid.");
    std::vector<std::string> env = envSystem();
    Pipe out;
    int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullFd < 0) {
        int e = errno;
        throw std::runtime_error(errnoText(e, "/dev/null"));
    }
    StreamChild child;
    try {
        out.open();
        child.pid = spawnChild(argv, env, "", -1, out.w, nullFd, false, true);
    } catch (const std::exception& e) {
        out.close();
        closeFd(nullFd);
        throw std::runtime_error(e.what());
    }
    // Without this the reader would never see the end of the output, even after the child has
    // exited.
    closeFd(out.w);
    closeFd(nullFd);
    // Ownership of the read end passes to the caller, so out is deliberately not closed on this
    // path.
    child.outFd = out.r;
    return child;
}

// Checks without blocking. A finished child is collected here and its exit status dropped, so the
// pid must not be signalled afterwards. A repeated call gets ECHILD, which also counts as ended.
bool CommandManage::streamChildEnded(int pid) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// The check first collects a child that has already ended, so SIGKILL is sent only to one that was
// still running. The wait after it leaves no zombie.
void CommandManage::killStreamChild(int pid) {
    if (pid <= 0) return;
    if (streamChildEnded(pid)) return;
    ::kill(pid, SIGKILL);
    reap(pid);
}

// Affects the whole process: writing to a closed pipe then fails with EPIPE, and exceeding the
// file size limit with EFBIG, instead of ending the agent. spawnChild restores the defaults for
// children started with defaultSignals.
void CommandManage::ignoreSignals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

// The path is used as given, without HostPath, and a later setup does not replace it.
void CommandManage::setRestartScript(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    g_restartScript = path;
    g_restartScriptFixed = true;
}

std::string CommandManage::getRestartScript() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    setup();
    return g_restartScript;
}

// The number of running commands is left alone, because commands still running will lower it when
// they finish.
void CommandManage::resetForTest() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    g_initFlag = false;
    g_env.clear();
    g_maxCmdNumber = -1;
    g_fatalCount = 0;
    g_restartScriptFixed = false;
    g_restartScript.clear();
}

int CommandManage::fatalFailureCountForTest() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    return g_fatalCount;
}

// setup has to run first, as it does in run, so that the restart script is known. The lock ends
// before the call because classifyFailure takes it again.
void CommandManage::classifyFailureForTest(int err, const std::vector<std::string>& cmd) {
    {
        std::lock_guard<std::mutex> lock(g_setupMutex);
        setup();
    }
    classifyFailure(err, false, errnoText(err), cmd, {});
}
