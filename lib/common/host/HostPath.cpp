#include "lib/common/host/HostPath.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {
std::mutex g_lock;
std::shared_ptr<const std::string> g_root = std::make_shared<const std::string>("/");
}  // namespace

std::string HostPath::root() {
    std::lock_guard<std::mutex> g(g_lock);
    return *g_root;
}

void HostPath::setRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) root.push_back('/');
    std::lock_guard<std::mutex> g(g_lock);
    g_root = std::make_shared<const std::string>(std::move(root));
}

std::string HostPath::get(std::string_view absPath) {
    std::shared_ptr<const std::string> r;
    {
        std::lock_guard<std::mutex> g(g_lock);
        r = g_root;
    }
    if (*r == "/") return std::string(absPath);
    std::string out = *r;
    if (absPath.empty() || absPath.front() != '/') out += '/';
    out += absPath;
    return out;
}

std::string HostPath::setRootFromEnvironment(std::string* why) {
    const char* env = std::getenv("OLVU_HOST_ROOT");
    if (!env || !*env) return "";
    std::string root = env;
    struct stat sb {};
    if (root.front() != '/' || ::stat(root.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        if (why) *why = "OLVU_HOST_ROOT is not an absolute path of a directory: " + root;
        return "";
    }
    setRoot(root);
    return HostPath::root();
}
