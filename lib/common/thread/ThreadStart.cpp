/*
 * Turns the two exceptions that creating a thread can raise, system_error and bad_alloc, into an
 * empty result. The test seam is asked first, through two process-wide counters, so a simulated
 * refusal reaches callers exactly like a real one.
 */
#include "lib/common/thread/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace threads {

namespace {

std::atomic<int>& failures() {
    static std::atomic<int> n{0};
    return n;
}

std::atomic<int>& grace() {
    static std::atomic<int> n{0};
    return n;
}

// True when the test seam refuses this creation.
bool refusedForTest() {
    if (failures().load() == 0) return false;
    int g = grace().load();
    // A failed exchange reloads g, so parallel creations each use up one unit: with after 2 and
    // count 1, two pass, the third is refused.
    while (g > 0)
        if (grace().compare_exchange_weak(g, g - 1)) return false;
    int n = failures().load();
    while (n != 0) {
        if (n < 0) return true;
        if (failures().compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::thread> tryStart(std::function<void()> body) {
    if (refusedForTest()) return std::nullopt;
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool tryStartDetached(std::function<void()> body) {
    auto t = tryStart(std::move(body));
    if (!t) return false;
    t->detach();
    return true;
}

void failCreationsForTest(int count, int after) {
    // Stored before the count, because a nonzero count is what arms the seam.
    grace() = after;
    failures() = count;
}

}  // namespace threads
