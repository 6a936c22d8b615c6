#pragma once
// A child process that runs as another (unprivileged) user and does one step
// of a test at a time when asked: what a process of that user does to the
// agent's files (writes, locks, plants names) happens at exactly the point of
// the test that wants it.
#include <pwd.h>
#include <sys/types.h>

#include <functional>

class UserChild {
public:
    // Forks; the child drops to `pw` (supplementary groups, group, user, each
    // checked; it ends at once when one fails) and then serves steps: for
    // each run(n) it calls `steps(n)` and answers its result (0 to 255).
    // What the test process had open before is open in the child too.
    UserChild(const passwd& pw, std::function<int(int)> steps);
    // Ends the child (its request pipe closes; after 30 s it is killed) and
    // reaps it.
    ~UserChild();
    UserChild(const UserChild&) = delete;
    UserChild& operator=(const UserChild&) = delete;

    // Runs step `n` in the child: its result, or -1 when the child is gone or
    // did not answer within 60 s.
    int run(int n);
    // Ends the child now (what it holds is released).
    void end();

private:
    pid_t pid_ = -1;
    int request_ = -1;
    int answer_ = -1;
};
