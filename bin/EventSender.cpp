/*
 * Moves change events from the callers' threads to one thread that posts them and runs the resend
 * passes. post() puts a job into the bounded queue and wakes run(), which takes one job or one
 * requested pass at a time and calls the delivery functions with mutex_ released. start() and
 * stop() exclude each other through startStopMutex_, which is taken before mutex_.
 */
#include "bin/EventSender.h"

#include <utility>

#include "bin/LibAdapter.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/log/Logger.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/thread/ThreadStart.h"

// A size of 0 becomes 1, since with 0 every post would come back Full.
EventSender::EventSender(Delivery delivery, size_t maxQueued)
    : delivery_(std::move(delivery)), maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

EventSender::~EventSender() { stop(); }

bool EventSender::start() {
    std::lock_guard<std::mutex> ss(startStopMutex_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (running_) return true;
        stopping_ = false;
        running_ = true;
    }
    // Lifts the state left by an earlier stop() before the thread exists, so that its first post
    // is not cut short.
    if (delivery_.setStopping) delivery_.setStopping(false);
    auto t = threads::tryStart([this] { run(); });
    std::lock_guard<std::mutex> g(mutex_);
    if (!t) {
        running_ = false;
        LOG_ERROR(logger(), "Failed to start the event sender thread; events are posted from the timers.");
        return false;
    }
    thread_ = std::move(t);
    return true;
}

void EventSender::stop() {
    std::lock_guard<std::mutex> ss(startStopMutex_);
    std::optional<std::thread> t;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_ && !thread_) return;
        stopping_ = true;
        // Moved out so that the join can run without mutex_, which run() needs in order to see
        // stopping_.
        t = std::move(thread_);
        thread_.reset();
    }
    cv_.notify_all();
    // Comes before the join, which would otherwise last as long as the post under way. stop() must
    // not be called from a delivery function, as that runs on the thread joined here.
    if (delivery_.setStopping) delivery_.setStopping(true);
    if (t && t->joinable()) t->join();
    std::deque<Job> left;
    decltype(overflow_) overflow;
    {
        std::lock_guard<std::mutex> g(mutex_);
        left.swap(queue_);
        queuedKeys_.clear();
        resendWanted_ = false;
        running_ = false;
        overflow = overflow_;
    }
    // Uses a copy of the function outside mutex_ and hands the events over oldest first.
    if (overflow)
        for (const Job& j : left) overflow(j.model, j.type, j.items);
}

bool EventSender::running() const {
    std::lock_guard<std::mutex> g(mutex_);
    return running_ && !stopping_;
}

void EventSender::setOverflow(std::function<void(const Json&, const std::string&, const ItemLevels&)> overflow) {
    std::lock_guard<std::mutex> g(mutex_);
    overflow_ = std::move(overflow);
}

EventSender::Queued EventSender::post(const Json& model, const std::string& type, const ItemLevels& items) {
    std::string key = LibAdapter::getKeyName(model, items);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_ || stopping_) return Queued::NotRunning;
        // Only the latest type counts: with A and then B queued for one key, another A is queued
        // and the count becomes 3. An event that run() has taken is no longer counted.
        auto it = queuedKeys_.find(key);
        // The same event of this resource is on its way already.
        if (it != queuedKeys_.end() && it->second.first == type) return Queued::Yes;
        if (queue_.size() < maxQueued_) {
            queue_.push_back(Job{model, type, items, key});
            auto& entry = queuedKeys_[key];
            entry.first = type;
            entry.second += 1;
            fullLogged_ = false;
        } else {
            // Gives one warning per full spell; the next event that fits clears the flag.
            bool log = !fullLogged_;
            fullLogged_ = true;
            if (log)
                LOG_WARNING(logger(), text::format("The event queue is full (%zu events); further events wait "
                                                   "for the resend.",
                                                   maxQueued_));
            // overflow_ is not called here, so the caller has to act on Full.
            return Queued::Full;
        }
    }
    cv_.notify_one();
    return Queued::Yes;
}

bool EventSender::requestResendPass() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!running_ || stopping_) return false;
        resendWanted_ = true;
    }
    cv_.notify_one();
    return true;
}

size_t EventSender::queuedForTest() const {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size();
}

bool EventSender::idleForTest() const {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.empty() && !resendWanted_ && !busy_;
}

void EventSender::run() {
    for (;;) {
        std::optional<Job> job;
        bool pass = false;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            busy_ = false;
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty() || resendWanted_; });
            // Tested before the queue, so jobs still waiting are left for stop() to hand over.
            if (stopping_) return;
            // Events go first; a resend pass waits until the queue is empty.
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                auto it = queuedKeys_.find(job->key);
                if (it != queuedKeys_.end() && --it->second.second == 0) queuedKeys_.erase(it);
            } else {
                pass = true;
                resendWanted_ = false;
            }
            // Set in the same locked section as the pop, so idleForTest() sees no gap between the
            // two.
            busy_ = true;
        }
        // Posted without any lock of the sender: the BMC may take its time.
        try {
            // An exception leaving the thread function would end the process, so it is caught and
            // the loop goes on; the job is not queued again.
            if (job && delivery_.post)
                delivery_.post(job->model, job->type, job->items);
            else if (pass && delivery_.resendPass)
                delivery_.resendPass();
        } catch (const std::exception&) {
            LOG_EXCEPTION(logger(), "Failed to send event.");
        } catch (...) {
            LOG_ERROR(logger(), "Failed to send event.");
        }
    }
}
