/*
 * Keeps one growing list of JSON records under a mutex; add() numbers each record and wakes the
 * waiters, which then search the list again.
 */
#include "sim/bmc/Records.h"

namespace sim::bmc {

uint64_t Recorder::add(Json record) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  Json r = Json::object();
  r["id"] = id;
  r["time"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Copied after id and time, so a caller's field of either name would replace the one set here.
  for (auto& [k, v] : record.items()) r[k] = v;
  records_.push_back(std::move(r));
  cv_.notify_all();
  return id;
}

std::vector<Json> Recorder::list(const std::string& kind, uint64_t since) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& r : records_)
    if (r["id"].get<uint64_t>() > since && (kind.empty() || r.value("kind", "") == kind)) out.push_back(r);
  return out;
}

// The predicate runs with mu_ held, so it must not call the recorder. A record already in the list
// counts at once.
std::optional<Json> Recorder::waitFor(const std::function<bool(const Json&)>& pred,
                                      std::chrono::milliseconds timeout, uint64_t since) const {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r["id"].get<uint64_t>() > since && pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

uint64_t Recorder::lastId() const {
  std::lock_guard lock(mu_);
  return nextId_ - 1;
}

// The numbering goes on, so an earlier lastId() stays usable as `since`.
void Recorder::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace sim::bmc
