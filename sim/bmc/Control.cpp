// The control commands of the simulated BMC, in-process and as JSON lines on
// its UNIX socket. Every command is an object with "cmd"; every answer an
// object with "ok" (and "error" when false).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/bmc/SimBmc.h"

namespace sim::bmc {

namespace {

Json failed(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// Merges the fields of `extra` into the answer next to "ok"; a field of the same name would
// replace it, so `extra` should not carry one.
Json ok(Json extra = Json::object()) {
  Json out = {{"ok", true}};
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

// Each filter field must be present in the record with an equal value; nested objects are compared
// whole. An empty filter matches any record.
bool matches(const Json& record, const Json& filter) {
  for (const auto& [k, v] : filter.items())
    if (!record.contains(k) || record[k] != v) return false;
  return true;
}

}  // namespace

// Runs one command and turns standard exceptions into a failed answer. The branches rely on that:
// value() and get() throw when a field has the wrong JSON type, so the types are not checked one
// by one.
Json SimBmc::control(const Json& command) {
  try {
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
      return failed("a command is an object with \"cmd\"");
    const std::string cmd = command["cmd"].get<std::string>();
    std::string err;
    if (cmd == "info") return ok(info());
    if (cmd == "state") return ok({{"state", frames_.state()}});
    if (cmd == "setState") {
      // A missing "state" arrives as null, which setState refuses because it is not an object.
      if (!frames_.setState(command.value("state", Json()), &err)) return failed(err);
      return ok();
    }
    if (cmd == "reset") {
      frames_.reset();
      return ok();
    }
    if (cmd == "setFault") {
      auto f = Fault::fromJson(command.value("fault", Json()), &err);
      if (!f) return failed(err);
      // The default key "*" sets the fallback fault, used for commands that have no fault of their
      // own.
      frames_.setFault(command.value("key", "*"), *f);
      return ok();
    }
    if (cmd == "clearFault") {
      frames_.clearFault(command.value("key", "*"));
      return ok();
    }
    if (cmd == "clearFaults") {
      frames_.clearFaults();
      clearHttpFaults();
      return ok();
    }
    if (cmd == "setHttpFault") {
      auto f = HttpFault::fromJson(command.value("fault", Json()), &err);
      if (!f || !command.contains("key")) return failed(f ? "setHttpFault needs \"key\"" : err);
      setHttpFault(command["key"].get<std::string>(), *f);
      return ok();
    }
    if (cmd == "records") {
      Json list = Json::array();
      Json filter = command.value("match", Json::object());
      // The recorder gets the kind and since; the match filter is applied here to the list it
      // returns.
      for (auto& r : recorder_.list(command.value("kind", ""), command.value("since", uint64_t{0})))
        if (matches(r, filter)) list.push_back(r);
      return ok({{"records", list}, {"lastId", recorder_.lastId()}});
    }
    if (cmd == "waitRecord") {
      std::string kind = command.value("kind", "");
      Json filter = command.value("match", Json::object());
      // Blocks the calling thread, with a default timeout of 10 seconds. When no record comes the
      // answer still has "ok" true and "record" is null, so the caller must test the record.
      auto r = recorder_.waitFor(
          [&](const Json& rec) { return (kind.empty() || rec.value("kind", "") == kind) && matches(rec, filter); },
          std::chrono::milliseconds(command.value("timeoutMs", 10000)), command.value("since", uint64_t{0}));
      return ok({{"record", r ? *r : Json()}});
    }
    if (cmd == "clearRecords") {
      recorder_.clear();
      return ok();
    }
    if (cmd == "setResource") {
      if (!command.contains("path") || !command.contains("doc")) return failed("setResource needs path and doc");
      setResource(command["path"].get<std::string>(), command["doc"]);
      return ok();
    }
    if (cmd == "removeResource") {
      removeResource(command.value("path", ""));
      return ok();
    }
    if (cmd == "rotateCertificate") {
      CertFiles files;
      if (!rotateCertificate(command.value("selfSigned", false), &files, &err)) return failed(err);
      return ok({{"certFile", files.certFile}, {"keyFile", files.keyFile}});
    }
    if (cmd == "serveCertificate") {
      if (!serveCertificate(command.value("certFile", ""), command.value("keyFile", ""), &err)) return failed(err);
      return ok();
    }
    if (cmd == "subscriptions") return ok({{"subscriptions", subscriptions()}});
    if (cmd == "whiteList") return ok({{"whiteList", whiteList()}});
    if (cmd == "sendFrame") {
      auto bytes = bytesFromJson(command.value("bytes", Json()));
      auto dev = device(command.value("device", options_.devices.empty() ? "" : options_.devices.front()));
      if (!bytes || !dev) return failed("sendFrame needs a device and bytes");
      // Goes straight to the sender: the fault table, delays and holding that onFrame applies play
      // no part here.
      frames_.sendToHost(dev->name(), *bytes);
      return ok();
    }
    if (cmd == "setDevicePresent") {
      auto dev = device(command.value("device", ""));
      if (!dev) return failed("no such device");
      dev->setPresent(command.value("present", true));
      return ok();
    }
    if (cmd == "requestAgentToken") {
      auto t = requestAgentToken(command.value("device", ""), std::chrono::milliseconds(command.value("timeoutMs", 5000)));
      if (!t) return failed("the agent did not answer the token request");
      return ok({{"token", *t}});
    }
    if (cmd == "agentRequest") {
      auto r = agentRequest(command.value("method", "GET"), command.value("url", ""), command.value("body", ""),
                            command.value("token", agentToken().value_or("")));
      return ok({{"result", r.toJson()}});
    }
    if (cmd == "agentGet") return ok({{"result", agentGet(command.value("url", "")).toJson()}});
    if (cmd == "subscribeToAgent") return ok({{"result", subscribeToAgent(command.value("agentUrl", "")).toJson()}});
    if (cmd == "postAlert") return ok({{"result", postAlertToAgent(command.value("event", Json::object())).toJson()}});
    if (cmd == "postResourceUpdated")
      return ok({{"result", postResourceUpdatedToAgent(command.value("url", "")).toJson()}});
    if (cmd == "stop") {
      // Only raises a flag. The socket loops watch stopping_, so the answer to this command can
      // still be sent.
      stopRequested_ = true;
      return ok();
    }
    return failed("unknown command: " + cmd);
  } catch (const std::exception& e) {
    return failed(std::string("bad command: ") + e.what());
  }
}

// Accepts control clients and gives each its own thread. The 200 ms poll timeout lets the loop
// notice stopping_ even when nobody connects.
void SimBmc::controlLoop() {
  while (!stopping_) {
    struct pollfd p = {controlFd_, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor is listed before its thread starts, both under mu_, so the erase at the end
    // of serveControlClient finds it.
    std::lock_guard lock(mu_);
    controlClientFds_.push_back(fd);
    controlClients_.emplace_back([this, fd] { serveControlClient(fd); });
  }
}

// Collects received bytes in `pending` and answers each complete line in order. A command may
// arrive split over several reads, or several commands in one; an unfinished tail waits for the
// next read.
void SimBmc::serveControlClient(int fd) {
  try {
    std::string pending;
    char buf[4096];
    while (!stopping_) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // 16u << 20 is 16,777,216 bytes. The limit counts everything buffered, not yet split into
      // lines, and passing it closes the connection.
      if (pending.size() > (16u << 20)) break;  // no line is that long
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        // Blank lines get no answer, so a client must not wait for one.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // The last argument turns off parse exceptions: bad JSON yields a discarded value and an
        // error answer, and the connection stays open.
        Json cmd = Json::parse(line, nullptr, false);
        Json answer = cmd.is_discarded() ? failed("the line is not JSON") : control(cmd);
        // Indent -1 keeps the answer on one line, so the newline marks its end. The replace
        // handler substitutes invalid UTF-8, which would otherwise make dump() throw.
        std::string out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        size_t off = 0;
        while (off < out.size()) {
          // send() may take only part of the answer, hence the offset. MSG_NOSIGNAL makes a closed
          // peer an error return instead of a SIGPIPE that would end the process.
          ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
    }
  } catch (...) {
  }
  // Unlisting and closing happen under one lock, so code that walks controlClientFds_ under mu_
  // does not meet a descriptor already closed here and perhaps reused.
  std::lock_guard lock(mu_);
  std::erase(controlClientFds_, fd);
  ::close(fd);
}

}  // namespace sim::bmc
