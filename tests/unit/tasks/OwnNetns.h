#pragma once
// Moves the calling thread into a network namespace of its own, with only
// its loopback device up and the addresses given added to it, for as long as
// the object lives; the threads and processes it starts meanwhile are in it
// too. The machine's own network is not touched. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/common/CommandManage/CommandManage.h"
#include "tests/support/RootTools.h"

class OwnNetns {
public:
    explicit OwnNetns(const std::vector<std::string>& addresses) {
        const char* ip = systemIpTool();
        if (::geteuid() != 0) {
            why_ = "needs root for a network namespace";
            return;
        }
        if (::access(ip, X_OK) != 0) {
            why_ = "the ip tool is not installed";
            return;
        }
        orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (orig_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why_ = "cannot make a network namespace";
            if (orig_ >= 0) ::close(orig_);
            orig_ = -1;
            return;
        }
        Json r = CommandManage::execCommand({ip, "link", "set", "lo", "up"});
        for (const auto& a : addresses) {
            if (r[0] != 0) break;
            r = CommandManage::execCommand({ip, "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"});
        }
        if (r[0] != 0) {
            why_ = "cannot set up the namespace's loopback: " + r[1].get<std::string>();
            return;
        }
        for (const auto& a : addresses)
            if (!waitForLocalAddress(a)) {
                fault_ = a + " is not local 10 s after it was added";
                return;
            }
    }
    ~OwnNetns() {
        if (orig_ >= 0) {
            ::setns(orig_, CLONE_NEWNET);
            ::close(orig_);
        }
    }
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;

    // Empty when the namespace can be made; otherwise why not (a reason to
    // skip).
    const std::string& why() const { return why_; }
    // Empty when the namespace, once made, is ready; otherwise what went
    // wrong (a failure).
    const std::string& fault() const { return fault_; }

private:
    int orig_ = -1;
    std::string why_;
    std::string fault_;
};
