// The monitor process.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "bin/TestModels.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/process/Process.h"

int main() {
    // Resource classes that config/ClassMap.ini can name.
    registerOlvuTokenClasses(LibAdapter::registry());
    registerProcessClasses(LibAdapter::registry());
    // Fake models for end-to-end tests, only when OLVU_TEST_MODELS=1.
    registerTestModels(LibAdapter::registry());

    int code = Monitor::main();
    if (code != 0) {
        // A failed start ends at once with its code: threads that the start
        // left behind (such as a socket server that failed to bind) are not
        // joined on the way out.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // Start-up is done: the main thread ends here and the socket server and
    // service threads keep the process alive until it is ended from outside.
    pthread_exit(nullptr);
}
