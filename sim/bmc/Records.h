#pragma once
// Everything the simulated BMC receives and sends, kept for tests: frames
// from the host and replies to it, HTTPS requests with their headers and
// bodies, requests it made to the agent. Each record is a JSON object with
// "id" (rising from 1), "kind" and the fields of that kind.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/text/Json.h"

namespace sim::bmc {

class Recorder {
 public:
  // Adds a record; returns its id.
  uint64_t add(Json record);
  // Records with an id above `since`, of one kind ("" for all).
  std::vector<Json> list(const std::string& kind = "", uint64_t since = 0) const;
  // Waits up to `timeout` for a record (id above `since`) that the predicate
  // accepts.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& pred,
                              std::chrono::milliseconds timeout, uint64_t since = 0) const;
  uint64_t lastId() const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> records_;
  uint64_t nextId_ = 1;
};

}  // namespace sim::bmc
