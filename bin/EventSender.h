#pragma once
// The engine's event sender: change events leave the timer threads through a
// bounded queue and are posted to the BMC from one long-lived thread of their
// own, which also runs the resend passes of the pending table. A slow or
// silent BMC therefore never holds a timer pass or the timer start.
//
// Queue rules:
// - An event of the same type for a resource whose latest queued event has
//   that type is already on its way: it is not queued twice.
// - A full queue does not block: the event goes into the pending table with
//   count 0, as an event the BMC did not accept, and the resend rule of the
//   pending table takes it.
// - A resend pass asked for while one is asked for already is one pass.
// No lock of the sender is held while an event is posted.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/text/Json.h"

class EventSender {
public:
    // What the sender calls: one first post of an event (its outcome goes
    // into the pending table there), and one resend pass.
    struct Delivery {
        std::function<void(const Json& model, const std::string& type, const ItemLevels& items)> post;
        std::function<void()> resendPass;
        // Ends the waits of a post or a pass under way (the stop); called
        // with false again when the sender starts.
        std::function<void(bool stopping)> setStopping;
    };

    static constexpr size_t MAX_QUEUED = 1024;

    explicit EventSender(Delivery delivery, size_t maxQueued = MAX_QUEUED);
    ~EventSender();
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    // Starts the thread (through the thread start seam); false when it could
    // not be created. Starting a running sender does nothing.
    bool start();
    // Ends the thread: a post under way is let finish (its waits end), the
    // events still queued go into the pending table through `overflow`.
    void stop();
    bool running() const;

    enum class Queued { Yes, Full, NotRunning };
    Queued post(const Json& model, const std::string& type, const ItemLevels& items);
    // Asks for one resend pass; false when the sender does not run.
    bool requestResendPass();

    // Events handed to the pending table instead of the queue (full, or left
    // at the stop), as (model, type, items).
    void setOverflow(std::function<void(const Json&, const std::string&, const ItemLevels&)> overflow);

    // Test seams: the queue's length and whether the thread is busy.
    size_t queuedForTest() const;
    bool idleForTest() const;

private:
    struct Job {
        Json model;
        std::string type;
        ItemLevels items;
        std::string key;
    };
    void run();

    Delivery delivery_;
    const size_t maxQueued_;
    mutable std::mutex mutex_;  // the queue, the flags, the thread
    std::condition_variable cv_;
    std::deque<Job> queue_;
    // Per resource key: the type of its latest queued event and how many of
    // its events are queued.
    std::map<std::string, std::pair<std::string, size_t>> queuedKeys_;
    bool resendWanted_ = false;
    bool stopping_ = false;
    bool running_ = false;
    bool busy_ = false;
    bool fullLogged_ = false;
    std::function<void(const Json&, const std::string&, const ItemLevels&)> overflow_;
    std::optional<std::thread> thread_;
    std::mutex startStopMutex_;  // start and stop, one at a time
};
