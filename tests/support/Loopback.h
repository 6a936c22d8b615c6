#pragma once
// TCP ports on the loopback address for tests.
#include <cstdint>

// A port that nothing listens on right now.
int freeLoopbackPort();

// A socket (close-on-exec) listening on a free port; the port goes to *port.
int listenLoopback(uint16_t* port);
