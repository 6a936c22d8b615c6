// The simulated BMC reads back the events it accepts, as a BMC does: the
// resource of each ResourceAdded and ResourceUpdated is read from the agent
// it subscribed to, which is the agent's sign that the event arrived.
#include "sim/bmc/SimBmc.h"

namespace sim::bmc {

void SimBmc::queueReadBack(const Json& body) {
  if (!readBack_ || !body.is_object() || !body.contains("Events") || !body["Events"].is_array()) return;
  std::vector<std::string> paths;
  for (const auto& e : body["Events"]) {
    if (!e.is_object()) continue;
    const std::string type = e.value("EventType", "");
    if (type != "ResourceAdded" && type != "ResourceUpdated") continue;
    const Json origin = e.value("OriginOfCondition", Json());
    if (origin.is_object() && origin.contains("@odata.id") && origin["@odata.id"].is_string())
      paths.push_back(origin["@odata.id"].get<std::string>());
  }
  if (paths.empty()) return;
  std::lock_guard lock(readMu_);
  if (readStop_ || readAgentBase_.empty()) return;
  readQueue_.insert(readQueue_.end(), paths.begin(), paths.end());
  if (!readThread_.joinable()) readThread_ = std::thread([this] { readBackLoop(); });
  readCv_.notify_all();
}

void SimBmc::readBackLoop() {
  for (;;) {
    std::vector<std::string> paths;
    std::string base;
    {
      std::unique_lock lock(readMu_);
      readCv_.wait(lock, [&] { return readStop_ || !readQueue_.empty(); });
      if (readStop_) return;
      paths.swap(readQueue_);
      base = readAgentBase_;
    }
    for (const auto& path : paths) {
      {
        std::lock_guard lock(readMu_);
        if (readStop_) return;
      }
      HttpResult r = agentGet(base + path);
      recorder_.add({{"kind", "eventReadBack"},
                     {"url", path},
                     {"status", r.status},
                     {"response", r.body},
                     {"error", r.error}});
    }
  }
}

void SimBmc::stopReadBack() {
  {
    std::lock_guard lock(readMu_);
    readStop_ = true;
    readQueue_.clear();
  }
  readCv_.notify_all();
  if (readThread_.joinable()) readThread_.join();
}

}  // namespace sim::bmc
