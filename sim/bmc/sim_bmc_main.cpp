// sim_bmc: the simulated BMC as a program.
//
//   sim_bmc --dir <work dir> [--devices net_cdev,lcd1] [--https-port N]
//           [--no-https] [--no-devices] [--agent-ca <file>] [--state <json>]
//           [--control <socket path>] [--forward-socket <path>]
//     Mounts the link devices under <work dir>/dev, serves HTTPS on
//     127.0.0.1, listens for control commands on <work dir>/control.sock
//     (JSON lines), prints one JSON line with paths and ports on standard
//     output (also written to <work dir>/sim_bmc.json) and runs until SIGINT,
//     SIGTERM or the control command {"cmd": "stop"}.
//     --forward-socket: also plays the BMC side of the forwarding daemon's
//     device, as a SOCK_SEQPACKET socket at <path> (the daemon's
//     "/dev/net_cdev" under its host tree); connections the host forwards to
//     the BMC's HTTPS port (40443, and the port the registration names) reach
//     this HTTPS service; those to a port the BMC mapped for the host (OEM
//     port mapping: an SFTP server) reach the mapping's target.
//     At the stop every record of the run is left in <work dir>/records.json
//     (one JSON record a line).
//   sim_bmc ctl <socket path> '<json command>' ...
//     Sends each command and prints each answer line; exits 1 when an answer
//     is not ok.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "FwdPeer.h"
#include "sim/bmc/SimBmc.h"

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

int usage(const char* prog) {
  std::cerr << "usage: " << prog
            << " --dir <work dir> [--devices a,b] [--https-port N] [--no-https] [--no-devices]"
               " [--agent-ca file] [--state json] [--control socket] [--forward-socket path]\n"
            << "       " << prog << " ctl <socket> '<json command>' ...\n";
  return 2;
}

int runControlClient(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string path = argv[2];
  if (path.size() >= sizeof(addr.sun_path)) return usage(argv[0]);
  std::strcpy(addr.sun_path, path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::cerr << "sim_bmc: cannot connect to " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  int rc = 0;
  std::string pending;
  for (int i = 3; i < argc; ++i) {
    std::string line = std::string(argv[i]) + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 1;
    size_t pos;
    while ((pos = pending.find('\n')) == std::string::npos) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return 1;
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string answer = pending.substr(0, pos);
    pending.erase(0, pos + 1);
    std::cout << answer << std::endl;
    Json j = Json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false)) rc = 1;
  }
  close(fd);
  return rc;
}

// The ports the BMC maps for the host (an SFTP server of a log collection or
// an update) carry the host's connections to their targets, as a BMC
// forwards them.
void followPortMappings(sim::bmc::SimBmc& bmc, fwd::FwdBmc& forwarder) {
  bmc.frames().setMappingObserver([&forwarder](const Json& m) {
    int port = m.value("mappedPort", 0), targetPort = m.value("targetPort", 0);
    if (port <= 0 || port > 65535 || port == 40443) return;
    if (m.value("add", false) && targetPort > 0 && targetPort < 65536)
      forwarder.mapTcp(static_cast<uint16_t>(port), m.value("target", ""), static_cast<uint16_t>(targetPort));
    else if (!m.value("add", false))
      forwarder.unmapTcp(static_cast<uint16_t>(port));
  });
}

// What the BMC received and sent in this run, one record a line, left in the
// work directory when it stops (the control socket is gone by then).
void writeRecords(sim::bmc::SimBmc& bmc, const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& r : bmc.recorder().list()) out << r.dump() << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "ctl") return runControlClient(argc, argv);

  sim::bmc::SimBmcOptions options;
  Json initialState;
  bool controlSet = false;
  std::string forwardSocket;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(argv[0]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") {
      options.workDir = next();
    } else if (a == "--devices") {
      options.devices.clear();
      std::string list = next();
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) options.devices.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--https-port") {
      options.httpsPort = std::atoi(next().c_str());
    } else if (a == "--no-https") {
      options.https = false;
    } else if (a == "--no-devices") {
      options.mountDevices = false;
    } else if (a == "--agent-ca") {
      options.agentCaFile = next();
    } else if (a == "--control") {
      options.controlSocket = next();
      controlSet = true;
    } else if (a == "--forward-socket") {
      forwardSocket = next();
    } else if (a == "--state") {
      initialState = Json::parse(next(), nullptr, false);
      if (initialState.is_discarded()) {
        std::cerr << "sim_bmc: --state is not JSON\n";
        return 2;
      }
    } else {
      return usage(argv[0]);
    }
  }
  if (options.workDir.empty()) return usage(argv[0]);
  if (!controlSet) options.controlSocket = options.workDir + "/control.sock";

  sim::bmc::SimBmc bmc(options);
  std::string err;
  if (!bmc.start(&err)) {
    std::cerr << "sim_bmc: " << err << "\n";
    return 1;
  }
  if (!initialState.is_null() && !bmc.frames().setState(initialState, &err)) {
    std::cerr << "sim_bmc: --state: " << err << "\n";
    bmc.stop();
    return 2;
  }
  std::unique_ptr<fwd::FwdBmc> forwarder;
  if (!forwardSocket.empty()) {
    if (!options.https) {
      std::cerr << "sim_bmc: --forward-socket needs the HTTPS service\n";
      bmc.stop();
      return 2;
    }
    forwarder = std::make_unique<fwd::FwdBmc>(fwd::Mode::Cdev);
    if (!forwarder->serveSocket(forwardSocket)) {
      std::cerr << "sim_bmc: cannot serve the forwarding socket " << forwardSocket << "\n";
      bmc.stop();
      return 1;
    }
    auto https = static_cast<uint16_t>(bmc.httpsPort());
    forwarder->bridgeTcp(40443, https);
    int named = bmc.frames().state().value("bmcHttpsPort", 40443);
    if (named != 40443 && named > 0 && named < 65536) forwarder->bridgeTcp(static_cast<uint16_t>(named), https);
    followPortMappings(bmc, *forwarder);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::string infoLine = bmc.info().dump();
  {
    std::ofstream out(options.workDir + "/sim_bmc.json");
    out << infoLine << "\n";
  }
  std::cout << infoLine << std::endl;
  while (!gStop && !bmc.stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bmc.frames().setMappingObserver(nullptr);
  if (forwarder) forwarder->stop();
  bmc.stop();
  writeRecords(bmc, options.workDir + "/records.json");
  return 0;
}
