#pragma once
// The injectable clock and sleeper. Every wait of the agent (pacing, polls,
// offline windows, timer intervals) goes through Clock::waitFor with a
// Interrupt, so threads stop promptly and tests run without real delays.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A flag that ends waits early. Once triggered it stays set until reset.
class Interrupt {
public:
    void trigger();
    void reset();
    bool triggered() const { return flag_.load(); }

private:
    friend class SystemClock;
    friend class FakeClock;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> flag_{false};
};

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since the epoch.
    virtual double now() const = 0;
    // Monotonic seconds (arbitrary origin).
    virtual double monotonic() const = 0;
    // Waits `seconds` or until `intr` is triggered (nullptr: not interruptible).
    // Returns true when the wait ended through the interrupt.
    virtual bool waitFor(double seconds, Interrupt* intr = nullptr) = 0;

    // The process-wide clock (a SystemClock unless a test replaced it).
    static std::shared_ptr<Clock> get();
    static void set(std::shared_ptr<Clock> clock);
};

class SystemClock : public Clock {
public:
    double now() const override;
    double monotonic() const override;
    bool waitFor(double seconds, Interrupt* intr = nullptr) override;
};

// Test clock. In auto mode a wait advances the time at once; in manual mode a
// wait blocks until advance() moves the time past its deadline (or the
// interrupt fires).
class FakeClock : public Clock {
public:
    explicit FakeClock(double start = 1700000000.0, bool autoAdvance = true);
    double now() const override;
    double monotonic() const override;
    bool waitFor(double seconds, Interrupt* intr = nullptr) override;
    void advance(double seconds);
    void setNow(double wall);
    // Number of waits started so far (lets tests wait for a thread to park).
    long waits() const { return waits_.load(); }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    double wall_;
    double mono_ = 1000.0;
    bool auto_;
    std::atomic<long> waits_{0};
};
