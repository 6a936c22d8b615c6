// The whole agent on the demo host under load, the short form of
// bench/load_bench.sh: sim/run-agent.sh --demo of a copy of the staged
// install root with the collection timers at 1 s, readers on keep-alive HTTPS
// connections going round every drive, volume, Ethernet port, port
// statistics, transceiver, OAM and InfiniBand resource, and network
// configuration requests on every port, for LOAD_SECONDS (default 30).
//
// Then the route handlers of the drives, the manager settings and the tasks
// are made to overlap: clients on their own connections send a request of
// one kind together, round after round (a barrier before each), so that
// handlers of one kind run side by side on several connection threads with
// nothing ordering them; a data race in any of them is one the thread
// checker sees in every run, where the readers above come upon it only by
// chance (the checked server answers a few requests a second).
//
// Every request gets an answer whose body is one JSON document; the monitor
// and the Redfish process run from start to end (the same processes). In the
// thread-checking build the reports of every process of the run go to files
// of their own (TSAN_OPTIONS log_path), and the run has none.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/Json.h"
#include "tests/support/DemoRun.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The parent's pid of process `pid`, or -1.
pid_t parentOf(const std::string& pid) {
    const std::string stat = readFile(fs::path("/proc") / pid / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// The pid of the process running `exe`, or -1. A child the process forked
// runs the same program until it execs: the one whose parent runs another
// program is taken (after the pids wrap, the child's pid may be the lower).
pid_t pidOf(const fs::path& exe) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) != exe) continue;
        const pid_t parent = parentOf(name);
        if (parent > 0 && fs::read_symlink(fs::path("/proc") / std::to_string(parent) / "exe", ec) == exe) continue;
        return std::stoi(name);
    }
    return -1;
}

int envSeconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

class LoadE2E : public DemoRunTest {
public:
    LoadE2E() : DemoRunTest("olvu_load_e2e", std::chrono::seconds(90)) {}
    void SetUp() override {
        DemoRunTest::SetUp();
        if (IsSkipped()) return;
        shortTimers();
    }
    // The collectors of storage and network at 1 s, a slow-disk measuring
    // pass of 2 s.
    void shortTimers() {
        Json timers = Json::parse(readFile(root / "config/Monitor.ini"));
        for (const char* t : {"Nic", "Drives", "DiskEvent", "SlowDisk", "DiskIOException", "StorageControllers",
                              "Infiniband", "Statistics", "HBAAndCNA"}) {
            if (!timers.contains(t)) continue;
            timers[t]["intervalTime"] = 1;
            timers[t]["minIntervalTime"] = 1;
            if (timers[t].contains("action"))
                for (auto& a : timers[t]["action"])
                    if (a.is_object() && a.contains("refreshInterval")) a["refreshInterval"] = 1;
        }
        std::ofstream(root / "config/Monitor.ini") << timers.dump(4);
        fs::path slow = root / "config/DiskIOAnalysis.json";
        if (fs::exists(slow)) {
            Json doc = Json::parse(readFile(slow), nullptr, false);
            if (doc.is_object() && doc.contains("periodSecond")) {
                doc["periodSecond"] = 2;
                std::ofstream(slow) << doc.dump(4);
            }
        }
    }
    void start() {
        run = std::make_unique<DemoRun>(root, std::vector<std::string>{"OLVU_HEARTBEAT=1"});
        ASSERT_TRUE(run->waitLine("Press Ctrl-C to stop.", std::chrono::seconds(300))) << run->transcript();
        const std::string said = run->transcript();
        base = wordAfter(said, "The agent's Redfish service:  ");
        control = wordAfter(said, ", control ");
        ASSERT_FALSE(base.empty()) << said;
        ASSERT_FALSE(control.empty()) << said;
        port = std::stoi(base.substr(base.rfind(':') + 1));
        Json r = CommandManage::execCommand({(root / "sim/sim_bmc").string(), "ctl", control,
                                             Json{{"cmd", "requestAgentToken"}, {"timeoutMs", 20000}}.dump()});
        ASSERT_TRUE(r.is_array() && r.size() >= 2 && r[0] == 0 && r[1].is_string()) << r.dump();
        token = Json::parse(r[1].get<std::string>(), nullptr, false).value("token", "");
        ASSERT_FALSE(token.empty()) << r.dump();
    }
    std::unique_ptr<httplib::SSLClient> client() {
        auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        // The agent's certificate is made self-signed at its start.
        cli->enable_server_certificate_verification(false);
        cli->set_read_timeout(120);
        cli->set_keep_alive(true);
        return cli;
    }
    // Every resource below the system's storage, Ethernet and InfiniBand
    // collections, with the collections.
    std::vector<std::string> resources() {
        const std::string sys = "/redfish/v1/Sms/1/Systems/1";
        auto cli = client();
        httplib::Headers h{{"X-Auth-Token", token}};
        // The drives are listed once the first storage passes ended.
        for (int i = 0; i < 120; ++i) {
            auto res = cli->Get(sys + "/Storage/1/Drives", h);
            if (res && Json::parse(res->body, nullptr, false).value("Members@odata.count", 0) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::vector<std::string> out;
        std::set<std::string> seen;
        std::deque<std::string> todo{sys + "/Storage", sys + "/EthernetInterfaces", sys + "/NetworkInterfaces",
                                     sys + "/InfinibandInterfaces"};
        while (!todo.empty() && out.size() < 400) {
            std::string url = todo.front();
            todo.pop_front();
            if (!seen.insert(url).second) continue;
            auto res = cli->Get(url, h);
            if (!res || res->status != 200) continue;
            Json doc = Json::parse(res->body, nullptr, false);
            if (!doc.is_object()) continue;
            out.push_back(url);
            std::vector<const Json*> stack{&doc};
            while (!stack.empty()) {
                const Json* v = stack.back();
                stack.pop_back();
                if (v->is_object()) {
                    for (auto it = v->begin(); it != v->end(); ++it) {
                        if (it.key() == "@odata.id" && it->is_string()) {
                            std::string link = it->get<std::string>();
                            if (auto hash = link.find('#'); hash != std::string::npos) link.erase(hash);
                            while (link.size() > 1 && link.back() == '/') link.pop_back();
                            bool inside = false;
                            for (const char* c : {"/Storage", "/EthernetInterfaces", "/NetworkInterfaces", "/Infiniband"})
                                inside = inside || link.rfind(sys + c, 0) == 0;
                            if (inside && link.find("/Actions/") == std::string::npos && !seen.count(link))
                                todo.push_back(link);
                        } else {
                            stack.push_back(&*it);
                        }
                    }
                } else if (v->is_array()) {
                    for (const auto& e : *v) stack.push_back(&e);
                }
            }
        }
        return out;
    }

    // Rounds of requests to one route sent together by `clients` clients
    // (each kind in turn, its routes one after the other, up to `rounds`
    // times, within `limit`; fewer than two rounds of each kind is a fault);
    // every request must be answered with a JSON document. The count of
    // requests sent.
    long overlap(const std::vector<std::vector<std::string>>& kinds, int clients, int rounds,
                 std::chrono::seconds limit, std::vector<std::string>& faults) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::mutex m;
        int round = 0;
        const int total = rounds * static_cast<int>(kinds.size());
        std::barrier together(clients, [&]() noexcept {
            ++round;
            if (round > total || std::chrono::steady_clock::now() >= deadline) stop = true;
        });
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                auto cli = client();
                httplib::Headers h{{"X-Auth-Token", token}};
                for (int r = 0;; ++r) {
                    together.arrive_and_wait();
                    if (stop) break;
                    // All clients on one route in a round: its handler
                    // runs eight times side by side.
                    const auto& urls = kinds[static_cast<size_t>(r) % kinds.size()];
                    const std::string& u = urls[static_cast<size_t>(r) / kinds.size() % urls.size()];
                    auto res = cli->Get(u, h);
                    ++sent;
                    std::string fault;
                    if (!res) {
                        fault = u + ": no answer (" + httplib::to_string(res.error()) + ")";
                        cli = client();
                    } else if (!Json::parse(res->body, nullptr, false).is_object() || res->status == 500) {
                        fault = u + ": " + std::to_string(res->status) + " " + res->body.substr(0, 200);
                    }
                    if (!fault.empty()) {
                        std::lock_guard<std::mutex> l(m);
                        if (faults.size() < 20) faults.push_back(fault);
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        if (round - 1 < 2 * static_cast<int>(kinds.size()))
            faults.push_back("only " + std::to_string(round - 1) + " rounds of overlapping requests within " +
                             std::to_string(limit.count()) + " s");
        return sent.load();
    }

    std::string base, control, token;
    int port = 0;
};

}  // namespace

TEST_F(LoadE2E, ReadersAndConfigurationAgainstShortTimers) {
    start();
    if (HasFatalFailure()) return;
    const std::vector<std::string> urls = resources();
    auto count = [&](const char* part) {
        return std::count_if(urls.begin(), urls.end(), [&](const std::string& u) { return u.find(part) != std::string::npos; });
    };
    ASSERT_GT(count("/Drives/"), 0) << run->transcript();
    ASSERT_GT(count("/Volumes/"), 0);
    ASSERT_GT(count("/Statistics"), 0);
    std::vector<std::string> ports;
    for (const auto& u : urls) {
        auto tail = u.substr(u.rfind('/') + 1);
        if (u.find("/EthernetInterfaces/") != std::string::npos && u.find("/EthernetInterfaces/Team") == std::string::npos &&
            u.find("/EthernetInterfaces/Bridge") == std::string::npos &&
            std::count(u.begin() + u.find("/EthernetInterfaces/"), u.end(), '/') == 2)
            ports.push_back(u);
    }
    ASSERT_FALSE(ports.empty());

    const fs::path monitorExe = root / "bin/Monitor", redfishExe = root / "bin/Olvu_RedfishMain";
    const pid_t monitor = pidOf(monitorExe), redfish = pidOf(redfishExe);
    ASSERT_GT(monitor, 0);
    ASSERT_GT(redfish, 0);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(envSeconds("LOAD_SECONDS", 30));
    std::mutex m;
    std::vector<std::string> faults;
    std::map<int, long> statuses;
    std::atomic<long> requests{0};
    auto fault = [&](std::string what) {
        std::lock_guard<std::mutex> l(m);
        if (faults.size() < 20) faults.push_back(std::move(what));
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 8; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::string> order = urls;
            std::mt19937 rng(r);
            auto cli = client();
            httplib::Headers h{{"X-Auth-Token", token}};
            std::map<int, long> mine;
            while (std::chrono::steady_clock::now() < end) {
                std::shuffle(order.begin(), order.end(), rng);
                for (const auto& u : order) {
                    if (std::chrono::steady_clock::now() >= end) break;
                    auto res = cli->Get(u, h);
                    ++requests;
                    if (!res) {
                        fault(u + ": no answer (" + httplib::to_string(res.error()) + ")");
                        cli = client();
                        continue;
                    }
                    ++mine[res->status];
                    if (!Json::parse(res->body, nullptr, false).is_object())
                        fault(u + ": " + std::to_string(res->status) + " " + res->body.substr(0, 200));
                }
            }
            std::lock_guard<std::mutex> l(m);
            for (auto [s, n] : mine) statuses[s] += n;
        });
    }
    // Configuration requests as the BMC sends them; the demo distribution
    // refuses them after the entry's checks.
    threads.emplace_back([&] {
        auto cli = client();
        httplib::Headers h{{"X-Auth-Token", token}};
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& p : ports) {
                auto res = cli->Post(p + "/Actions/EthernetInterface.Configure", h, R"({"LinkStatus": "LinkUp"})",
                                     "application/json");
                if (!res) {
                    fault(p + " configure: no answer (" + httplib::to_string(res.error()) + ")");
                    cli = client();
                } else if (!Json::parse(res->body, nullptr, false).is_object()) {
                    fault(p + " configure: " + std::to_string(res->status) + " " + res->body.substr(0, 200));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    for (auto& t : threads) t.join();

    std::string summary = std::to_string(requests.load()) + " requests over " + std::to_string(urls.size()) + " resources;";
    for (auto [s, n] : statuses) summary += " " + std::to_string(s) + ": " + std::to_string(n);
    std::cout << summary << std::endl;
    for (const auto& f : faults) ADD_FAILURE() << f;
    EXPECT_GT(statuses[200], 0) << summary;
    EXPECT_EQ(statuses[500], 0) << summary;

    // The handlers of the drives, the manager settings and the tasks side
    // by side, each kind in turn.
    std::vector<std::string> drives;
    for (const auto& u : urls)
        if (u.find("/Drives/") != std::string::npos && std::count(u.begin() + u.find("/Drives/"), u.end(), '/') == 2)
            drives.push_back(u);
    ASSERT_FALSE(drives.empty());
    const std::string sms = "/redfish/v1/Sms/1";
    const std::vector<std::vector<std::string>> kinds = {
        drives,
        {sms + "/Managers/Olvu/WatchDog", sms + "/Managers/Olvu/SummaryCfg", sms + "/Managers/Olvu/OAM"},
        {sms + "/TaskService/Tasks", sms + "/TaskService/Tasks/1"},
    };
    std::vector<std::string> overlapFaults;
    const long together = overlap(kinds, 8, 12, std::chrono::seconds(60), overlapFaults);
    std::cout << together << " requests in rounds of eight" << std::endl;
    for (const auto& f : overlapFaults) ADD_FAILURE() << f;

    EXPECT_EQ(pidOf(monitorExe), monitor) << "the monitor ended under load\n" << run->transcript();
    EXPECT_EQ(pidOf(redfishExe), redfish) << "the Redfish process ended under load\n" << run->transcript();

    // The stop in order; every report of the thread checker (and of the
    // other sanitizers) of any process of the run fails the test at its end
    // (DemoRunTest).
    run->signal(SIGTERM);
    EXPECT_TRUE(run->waitEnd(std::chrono::seconds(90))) << run->transcript();
}
