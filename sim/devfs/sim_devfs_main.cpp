// sim_devfs: mounts message-preserving device files for manual use.
//   sim_devfs <mount point> <name> [<name> ...] [--echo]
// Every message a host process writes to a device is printed on standard
// output as "<name> <hex bytes>"; with --echo it is also sent back to the
// host. Lines "<name> <hex bytes>" on standard input are queued for the host
// to read. Ends on end of input, SIGINT or SIGTERM, unmounting the files.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/devfs/DevFs.h"

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

std::string toHex(const sim::devfs::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += d[v >> 4];
    out += d[v & 15];
  }
  return out;
}

bool fromHex(const std::string& text, sim::devfs::Bytes* out) {
  std::string h;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) h += c;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string pair = h.substr(i, 2);
    long v = strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mnt;
  std::vector<std::string> names;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--echo")
      echo = true;
    else if (mnt.empty())
      mnt = a;
    else
      names.push_back(a);
  }
  if (mnt.empty() || names.empty()) {
    std::fprintf(stderr, "usage: %s <mount point> <name> [<name> ...] [--echo]\n", argv[0]);
    return 2;
  }
  sim::devfs::DevFs fs(mnt);
  std::mutex outMu;
  for (auto& n : names) {
    auto dev = fs.addDevice({n});
    std::weak_ptr<sim::devfs::Device> weak = dev;
    dev->setHostWriteHandler([weak, echo, n, &outMu](sim::devfs::Bytes msg) {
      {
        std::lock_guard lock(outMu);
        std::cout << n << " " << toHex(msg) << std::endl;
      }
      if (echo)
        if (auto d = weak.lock()) d->pushToHost(std::move(msg));
    });
  }
  std::string err;
  if (!fs.start(&err)) {
    std::fprintf(stderr, "sim_devfs: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::string line;
  std::string pendingLine;
  while (!gStop) {
    struct pollfd p = {0, POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = read(0, buf, sizeof(buf));
    if (r <= 0) break;
    pendingLine.append(buf, static_cast<size_t>(r));
    size_t pos;
    while ((pos = pendingLine.find('\n')) != std::string::npos) {
      line = pendingLine.substr(0, pos);
      pendingLine.erase(0, pos + 1);
      std::istringstream is(line);
      std::string name, rest;
      is >> name;
      std::getline(is, rest);
      sim::devfs::Bytes msg;
      auto dev = fs.device(name);
      if (!dev || !fromHex(rest, &msg)) {
        std::cerr << "sim_devfs: expected '<name> <hex bytes>'" << std::endl;
        continue;
      }
      dev->pushToHost(std::move(msg));
    }
  }
  fs.stop();
  return 0;
}
