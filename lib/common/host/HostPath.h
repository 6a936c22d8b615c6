#pragma once
// Every path under /sys, /proc, /dev, /etc, /run and /var goes through here, so
// that tests can point the agent at a fake host tree.
#include <string>
#include <string_view>

class HostPath {
public:
    // "/sys/bus/pci" -> root + "/sys/bus/pci". The root is "/" by default.
    static std::string get(std::string_view absPath);
    static std::string root();
    static void setRoot(std::string root);
};
