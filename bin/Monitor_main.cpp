// The monitor process.
#include <pthread.h>

#include "bin/LibAdapter.h"
#include "bin/Monitor.h"
#include "lib/Linux/Olvu/OlvuToken.h"
#include "lib/Linux/process/Process.h"

int main() {
    // Resource classes that config/ClassMap.ini can name.
    registerOlvuTokenClasses(LibAdapter::registry());
    registerProcessClasses(LibAdapter::registry());

    int code = Monitor::main();
    if (code != 0) return code;
    // Start-up is done: the main thread ends here and the socket server and
    // service threads keep the process alive until it is ended from outside.
    pthread_exit(nullptr);
}
