#pragma once
// A recording stand-in of the watchdog device layer: every call is written to
// a shared log ("open <path>", "SETOPTIONS 2", "SETTIMEOUT 900", "KEEPALIVE",
// "MAGIC", "close"), and a call can be made to fail with an error number or
// to answer a non-zero result. Install it with WatchDog::setDeviceFactory.
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "lib/common/watchDog/WatchDog.h"

class FakeWatchDogLog {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(entry);
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& c : calls_) n += c == entry;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }
    // The next calls of `op` ("open", "SETOPTIONS 1", "SETTIMEOUT", "KEEPALIVE",
    // "MAGIC", "close") fail with `err` (0 clears).
    void failWith(const std::string& op, int err) {
        std::lock_guard<std::mutex> g(m_);
        errors_[op] = err;
    }
    // The next calls of `op` answer `result` instead of 0.
    void answer(const std::string& op, int result) {
        std::lock_guard<std::mutex> g(m_);
        results_[op] = result;
    }
    int errorOf(const std::string& op) const {
        std::lock_guard<std::mutex> g(m_);
        auto it = errors_.find(op);
        return it == errors_.end() ? 0 : it->second;
    }
    int resultOf(const std::string& op) const {
        std::lock_guard<std::mutex> g(m_);
        auto it = results_.find(op);
        return it == results_.end() ? 0 : it->second;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> calls_;
    std::map<std::string, int> errors_;
    std::map<std::string, int> results_;
};

class FakeWatchDogDevice : public WatchDogDevice {
public:
    explicit FakeWatchDogDevice(std::shared_ptr<FakeWatchDogLog> log) : log_(std::move(log)) {}
    void open(const std::string& path) override {
        log_->add("open " + path);
        check("open");
        open_ = true;
    }
    int setOptions(int32_t option) override { return call("SETOPTIONS " + std::to_string(option), "SETOPTIONS"); }
    int setTimeout(int32_t seconds) override { return call("SETTIMEOUT " + std::to_string(seconds), "SETTIMEOUT"); }
    int keepAlive() override { return call("KEEPALIVE", "KEEPALIVE"); }
    void writeMagic() override {
        log_->add("MAGIC");
        check("MAGIC");
    }
    void close() override {
        open_ = false;
        log_->add("close");
        check("close");
    }
    bool isOpen() const override { return open_; }

    static WatchDogDeviceFactory factory(std::shared_ptr<FakeWatchDogLog> log) {
        return [log] { return std::make_unique<FakeWatchDogDevice>(log); };
    }

private:
    void check(const std::string& op) {
        if (int err = log_->errorOf(op)) throw std::system_error(err, std::generic_category(), op);
    }
    int call(const std::string& entry, const std::string& op) {
        log_->add(entry);
        if (!open_) throw std::system_error(EBADF, std::generic_category(), op);
        check(entry);
        check(op);
        if (int r = log_->resultOf(entry)) return r;
        return log_->resultOf(op);
    }
    std::shared_ptr<FakeWatchDogLog> log_;
    bool open_ = false;
};
