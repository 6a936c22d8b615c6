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
    // The root named by the environment setting OLVU_HOST_ROOT (an absolute
    // path of a directory; the supervisor of a demo run sets it). Returns the
    // root taken, or an empty text when the setting is absent or unusable
    // (the root then stays as it is; *why says why when it is unusable).
    static std::string setRootFromEnvironment(std::string* why = nullptr);
};
