#pragma once
// Small helpers shared by the event monitors.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/common/time/Clock.h"

class TimerAction;  // bin/TimerAction.h

namespace evmon {

using ActionPtr = std::shared_ptr<TimerAction>;

// The files a host-path wildcard pattern matches, as real paths, in the
// order the directory listing yields them.
std::vector<std::string> globHost(const std::string& hostPattern);
// A real path below the host-path root back as a host path ("/sys/...").
std::string toHostPath(const std::string& realPath);
// The action of that key in the timer of that name, or null.
ActionPtr lookupAction(const std::string& timerName, const std::string& actionKey);
// Marks the actions for refresh (null entries are skipped).
void mark(const std::vector<ActionPtr>& actions);

// The flags of one worker thread. They belong to that thread: a thread that a
// stop gives up on keeps them and ends by itself once it sees its run flag
// cleared, whatever a later start does.
struct WorkerRun {
    std::atomic<bool> keepRunning{true};
    Interrupt wake;  // cuts the thread's waits short
    // Called by the thread as it ends.
    void finish();
    bool isDone() const;
    // Waits (bounded) for the thread to end; true when it did.
    bool waitDone(double seconds);

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The one thread of a monitor and its flags.
class WorkerSlot {
public:
    using Body = std::function<void(const std::shared_ptr<WorkerRun>&)>;
    // Runs `body` on a new thread with fresh flags (exceptions it lets out
    // are dropped; the flags are finished in any case). False when no thread
    // could be created: the slot is then left as it was.
    bool start(Body body);
    // Clears the run flag and wakes the thread; the thread stays here.
    void signal();
    // Signals, then hands the thread and its flags over to the caller (to
    // join, or to leave running).
    std::pair<std::shared_ptr<WorkerRun>, std::thread> take();
    std::shared_ptr<WorkerRun> run() const;
    // A thread was started and has not ended.
    bool running() const;

private:
    mutable std::mutex m_;
    std::thread thread_;
    std::shared_ptr<WorkerRun> run_;
};

}  // namespace evmon
