#pragma once
// Starting a thread as an answer rather than an exception: a thread the
// system cannot create (no memory, the task limit reached) is reported to
// the caller, which undoes what it marked as running and answers an error
// in its own form. Nothing here ends the process.
#include <functional>
#include <optional>
#include <thread>

namespace threads {

// A joinable thread running `body`, or nothing when none could be created.
std::optional<std::thread> tryStart(std::function<void()> body);

// Starts `body` on a detached thread; false when none could be created.
bool tryStartDetached(std::function<void()> body);

// Test seam: after `after` more creations succeed, the next `count` fail as
// the system would refuse them (a negative count: every one fails until the
// seam is reset with a count of 0).
void failCreationsForTest(int count, int after = 0);

}  // namespace threads
