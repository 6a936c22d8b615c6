/*
 * Decides whether a BMC's certificate key is accepted, by comparing it with one pinned key kept in
 * memory and in a file. A registration opens a window in which the next suitable check replaces
 * the pin; otherwise only the pinned key passes. Checks carry the generation current when their
 * checker was made, so the checker has to be obtained after the window is opened. One mutex guards
 * the state they share.
 */
#include "lib/common/RedfishClient/BmcKeyPin.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace {


struct State {
    std::mutex mutex;
    bool loaded = false;
    std::string pin;
    // Raised by every registration; a check made under the current value may
    // take the pin while `allowed` holds.
    uint64_t generation = 0;
    bool allowed = false;
    // The last refusal logged, so one changed key gives one log line.
    std::string lastRefused;
};

State& st() {
    static State s;
    return s;
}

// "sha256//" and the base64 text of 32 bytes.
bool wellFormed(const std::string& pin) {
    // 32 bytes give 44 base64 characters, the last one "=", so a valid pin has 8 + 44 = 52
    // characters.
    static const std::string prefix = "sha256//";
    if (!text::startsWith(pin, prefix) || pin.size() != prefix.size() + 44 || pin.back() != '=') return false;
    for (size_t i = prefix.size(); i + 1 < pin.size(); ++i) {
        char c = pin[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
}

// Under the lock: the pin file's content, once per process (or after a reset).
void loadLocked(State& s) {
    if (s.loaded) return;
    // Set before the read, so a missing or invalid file is not tried again and its warning is
    // logged once.
    s.loaded = true;
    s.pin.clear();
    auto line = CommonFile::loadFirstLine(BmcKeyPin::pinPath());
    if (!line) return;
    std::string pin = text::strip(*line);
    if (wellFormed(pin)) {
        s.pin = pin;
    } else {
        LOG_WARNING(logger(), text::format("The pinned BMC key in %s is not valid; it is ignored.",
                                           BmcKeyPin::pinPath().c_str()));
    }
}

// Under the lock: keeps the new pin in memory and in the pin file.
void storeLocked(State& s, const std::string& pin) {
    // Memory comes first: if the write below throws, the new pin still holds until the process
    // ends. The caller must have run loadLocked, or a later load would overwrite it.
    s.pin = pin;
    s.lastRefused.clear();
    try {
        const std::string dir = CommonMethods::joinRoot(BmcKeyPin::PIN_DIR);
        struct stat sb {};
        if (::stat(dir.c_str(), &sb) != 0) CommonMethods::makeDirs(dir, 0750);
        CommonMethods::writePrivateFile(BmcKeyPin::pinPath(), pin + "\n");
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), std::string("The BMC key pin is kept for this run only: ") + e.what());
    }
}

}  // namespace

std::string BmcKeyPin::pinPath() { return CommonMethods::joinRoot(PIN_FILE); }

void BmcKeyPin::allowNewPin() {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.mutex);
    // Makes earlier checkers stale: one made under generation 1 can no longer take the pin once
    // this raises it to 2, though it still accepts the pinned key.
    ++s.generation;
    s.allowed = true;
}

// Closes the window but leaves the current pin and the generation as they are.
void BmcKeyPin::forbidNewPin() {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.mutex);
    s.allowed = false;
}

std::function<bool(const std::string&)> BmcKeyPin::checker() {
    uint64_t generation;
    {
        auto& s = st();
        std::lock_guard<std::mutex> g(s.mutex);
        generation = s.generation;
    }
    // The generation is captured by value, and the lock is already released here; check takes it
    // again on its own.
    return [generation](const std::string& keyPin) { return check(keyPin, generation); };
}

bool BmcKeyPin::check(const std::string& keyPin, uint64_t generation) {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.mutex);
    loadLocked(s);
    // An empty key or a stale generation falls through without using up the window.
    if (s.allowed && generation == s.generation && !keyPin.empty()) {
        // One key per registration: the window closes even when the key equals the old pin, in
        // which case the file is not rewritten.
        s.allowed = false;
        if (keyPin != s.pin) {
            LOG_INFO(logger(), text::format("Pinned the BMC's certificate key %s after the registration.",
                                            keyPin.c_str()));
            storeLocked(s, keyPin);
        }
        return true;
    }
    // Without the test for an empty pin, an empty key would match when nothing is pinned.
    if (!s.pin.empty() && keyPin == s.pin) return true;
    // Only the latest refused key is remembered, so keys A, B, A in turn give three log lines.
    if (keyPin != s.lastRefused) {
        s.lastRefused = keyPin;
        if (s.pin.empty()) {
            LOG_ERROR(logger(), text::format("The BMC's certificate (key %s) is refused: no trust anchor is configured "
                                             "(Vemo_ca_file) and no key has been pinned since a registration.",
                                             keyPin.c_str()));
        } else {
            LOG_ERROR(logger(), text::format("The BMC's certificate is refused: its key %s differs from the key %s "
                                             "pinned at the registration; a new registration over the link device "
                                             "pins again.",
                                             keyPin.c_str(), s.pin.c_str()));
        }
    }
    return false;
}

std::string BmcKeyPin::pinned() {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.mutex);
    loadLocked(s);
    return s.pin;
}

// The pin file stays and is read again at next use. The generation is not set back, so checkers
// from before the reset cannot match a later registration.
void BmcKeyPin::resetForTest() {
    auto& s = st();
    std::lock_guard<std::mutex> g(s.mutex);
    s.loaded = false;
    s.pin.clear();
    s.allowed = false;
    s.lastRefused.clear();
}
