#pragma once
// A stop of a web server (cpp-httplib) that is never lost. The library's own
// stop() does nothing while the thread that is to listen has not begun to:
// that thread then listens until the process ends, and whoever joins it
// waits for ever. Here a stop is remembered, and the listening thread, once
// it counts as running (the library makes its task queue then), ends the
// serving at once when a stop came before.
//
// The library marks the server running before it asks for the task queue,
// and stop() reads that mark after the request is stored: whichever comes
// second sees the other, so one of the two ends the listening.
#include <httplib.h>

#include <atomic>

class ListeningStop {
public:
    // Takes over the server's task-queue hook, calling the one it had. The
    // server must not outlive this object while it listens.
    explicit ListeningStop(httplib::Server& server) : server_(server) {
        auto make = server.new_task_queue;
        server.new_task_queue = [this, make]() -> httplib::TaskQueue* {
            httplib::TaskQueue* queue = make();
            if (asked_.load()) server_.stop();
            return queue;
        };
    }
    ListeningStop(const ListeningStop&) = delete;
    ListeningStop& operator=(const ListeningStop&) = delete;

    // Ends the listening now, or as soon as it begins.
    void stop() {
        asked_.store(true);
        server_.stop();
    }

private:
    httplib::Server& server_;
    std::atomic<bool> asked_{false};
};
