/*
 * Supplies real and simulated time behind one replaceable process-wide clock, and the interrupt
 * that ends waits early. The system clock sleeps on the interrupt's own condition variable, while
 * the fake clock sleeps on its own and looks at the interrupt's flag between short waits.
 */
#include "lib/common/time/Clock.h"

#include <thread>

namespace {
std::mutex g_clockLock;
std::shared_ptr<Clock> g_clock = std::make_shared<SystemClock>();
}  // namespace

void Interrupt::trigger() {
    {
        // Set under the mutex, so a waiter cannot test the flag, miss the notify and then sleep
        // its full time.
        std::lock_guard<std::mutex> g(m_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Interrupt::reset() {
    std::lock_guard<std::mutex> g(m_);
    flag_ = false;
}

std::shared_ptr<Clock> Clock::get() {
    std::lock_guard<std::mutex> g(g_clockLock);
    return g_clock;
}

void Clock::set(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> g(g_clockLock);
    // A null clock puts a fresh SystemClock back, so get() never returns null.
    g_clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::waitFor(double seconds, Interrupt* intr) {
    auto d = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    if (!intr) {
        std::this_thread::sleep_for(d);
        return false;
    }
    std::unique_lock<std::mutex> lk(intr->m_);
    // The flag is tested before sleeping, so an interrupt triggered earlier ends the wait at once.
    return intr->cv_.wait_for(lk, d, [intr] { return intr->flag_.load(); });
}

FakeClock::FakeClock(double start, bool autoAdvance) : wall_(start), auto_(autoAdvance) {}

double FakeClock::now() const {
    std::lock_guard<std::mutex> g(m_);
    return wall_;
}

double FakeClock::monotonic() const {
    std::lock_guard<std::mutex> g(m_);
    return mono_;
}

void FakeClock::advance(double seconds) {
    {
        std::lock_guard<std::mutex> g(m_);
        wall_ += seconds;
        mono_ += seconds;
    }
    cv_.notify_all();
}

void FakeClock::setNow(double wall) {
    {
        std::lock_guard<std::mutex> g(m_);
        wall_ = wall;
    }
    cv_.notify_all();
}

bool FakeClock::waitFor(double seconds, Interrupt* intr) {
    if (intr && intr->triggered()) {
        ++waits_;
        return true;
    }
    if (auto_) {
        ++waits_;
        // advance() locks m_ itself, so the lock must not be held here.
        advance(seconds > 0 ? seconds : 0);
        std::this_thread::yield();
        return intr && intr->triggered();
    }
    std::unique_lock<std::mutex> lk(m_);
    // From 1000, a wait of 10 ends at 1010: advance(4) leaves it blocked, a further advance(6)
    // frees it. setNow() moves only the wall time and ends no wait.
    double deadline = mono_ + (seconds > 0 ? seconds : 0);
    ++waits_;  // counted once the deadline is fixed, so advance() after it counts
    while (mono_ < deadline) {
        if (intr && intr->triggered()) return true;
        // Short real waits so an interrupt is seen even without advance().
        cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return intr && intr->triggered();
}
