// The whole agent on the demo host, started the way the README's run command
// starts it (sim/run-agent.sh --demo of a copy of the staged install root):
// the simulated BMC with its link devices, the supervisor stand-in, the link
// in character-device mode through the forwarding daemon.
//
// The crawl starts at "/redfish/v1" with the agent token that the simulated
// BMC asks over the link device and follows every "@odata.id" it finds; no
// other URL is crawled (the log service is only asked for its action, which
// starts a task). Every document it meets is read as a Redfish client reads
// it: the properties of a DMTF type are that type's, the rest stands under
// "Oem" (tests/support/RedfishSchemaCheck.h). The change test edits the demo host tree of the run and
// waits for the events that the simulated BMC receives through the forwarder.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/Json.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/DemoRun.h"
#include "tests/support/Processes.h"
#include "tests/support/RedfishSchemaCheck.h"
#include "tests/support/StagedRoot.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

void writeFileAtomically(const fs::path& p, const std::string& text) {
    fs::path tmp = p.string() + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, p);
}

// The text between `before` and the next blank (or the end of the line).
class DemoHostE2E : public DemoRunTest {
public:
    DemoHostE2E() : DemoRunTest("olvu_crawl_e2e", std::chrono::seconds(60)) {}
    void SetUp() override {
        DemoRunTest::SetUp();
        if (IsSkipped()) return;
        demo = root / "sim/hosts/demo";
    }
    // Starts the run; the simulated BMC has asked the agent token and
    // subscribed to the agent's events once the script says so.
    void start() {
        run = std::make_unique<DemoRun>(root, std::vector<std::string>{"OLVU_HEARTBEAT=1"});
        RunAddresses at;
        waitRunUp(*run, std::chrono::seconds(240), at, logTail());
        if (HasFatalFailure()) return;
        base = at.base;
        control = at.control;
        Json reply = ctl({{"cmd", "requestAgentToken"}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        token = reply.value("token", "");
        ASSERT_FALSE(token.empty());
    }
    // One command to the simulated BMC's control socket.
    Json ctl(const Json& command) { return simBmcCtl(root, control, command); }
    httplib::Result get(const std::string& path) {
        auto colon = base.rfind(':');
        httplib::SSLClient cli("127.0.0.1", std::stoi(base.substr(colon + 1)));
        // The agent's certificate is made self-signed at its start; the BMC
        // side without a trust anchor takes it as it is.
        cli.enable_server_certificate_verification(false);
        cli.set_read_timeout(60);
        return cli.Get(path, httplib::Headers{{"X-Auth-Token", token}});
    }
    httplib::Result post(const std::string& path, const Json& body) {
        auto colon = base.rfind(':');
        httplib::SSLClient cli("127.0.0.1", std::stoi(base.substr(colon + 1)));
        cli.enable_server_certificate_verification(false);
        cli.set_read_timeout(60);
        return cli.Post(path, httplib::Headers{{"X-Auth-Token", token}}, body.dump(), "application/json");
    }
    std::string logTail() const {
        std::string text = readFile(root / "log/common.log");
        return "\n--- common.log (end) ---\n" + (text.size() > 6000 ? text.substr(text.size() - 6000) : text);
    }

    fs::path demo;
    std::string base, control, token;
};

// Every "@odata.id" inside a document (the document's own included).
void collectLinks(const Json& doc, std::vector<std::string>& out) {
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (it.key() == "@odata.id" && it->is_string())
                out.push_back(it->get<std::string>());
            else
                collectLinks(*it, out);
        }
    } else if (doc.is_array()) {
        for (const auto& v : doc) collectLinks(v, out);
    }
}

// A URL as a resource: without a fragment and without a trailing "/" (every
// route answers both forms alike).
std::string resourceOf(std::string url) {
    if (auto hash = url.find('#'); hash != std::string::npos) url.erase(hash);
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

// The empty collection as the routes give it: no member, one empty object.
bool isEmptyCollectionForm(const Json& doc) {
    return doc.value("Members@odata.count", -1) == 0 && doc["Members"] == Json::array({Json::object()});
}

}  // namespace

// The crawl: every link answers 200 with a JSON document that names itself
// and a resource type within its schema, and every collection counts its
// members.
TEST_F(DemoHostE2E, EveryLinkAnswersTheDocumentItNames) {
    start();
    if (HasFatalFailure()) return;
    // A task as the BMC starts one: a log collection through the action of
    // the log service. Its upload is refused at once (nothing listens on
    // port 1 of the loopback), and the finished task stays listed for its
    // clean-up delay of 30 s; the crawl takes the task service's links first.
    const std::string logService = "/redfish/v1/Sms/1/Systems/1/LogServices/Olvu";
    auto service = get(logService);
    ASSERT_TRUE(service);
    ASSERT_EQ(service->status, 200) << service->body;
    std::string collect;
    const Json oem = Json::parse(service->body, nullptr, false)["Actions"].value("Oem", Json::object());
    for (auto it = oem.begin(); it != oem.end(); ++it)
        if (it->is_object() && it->contains("#LogService.CollectLog"))
            collect = (*it)["#LogService.CollectLog"].value("target", "");
    ASSERT_EQ(collect.rfind(logService + "/", 0), 0u) << service->body;
    auto started = post(collect, Json{{"Type", "Olvu"}, {"TargetDevice", "127.0.0.1"}, {"MaxLogSizeMib", 0},
                                      {"Protocol", "SFTP"}, {"Port", 1}, {"User", "collector"},
                                      {"Password", "demo-secret"}, {"LogPath", "/upload"}, {"UploadViaVemo", false}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    const std::string taskId = Json::parse(started->body, nullptr, false).value("TaskId", "");
    ASSERT_FALSE(taskId.empty()) << started->body;
    // The vendor word of the "Oem" sections, as the service root shows it.
    auto serviceRoot = get("/redfish/v1");
    ASSERT_TRUE(serviceRoot);
    const Json rootOem = Json::parse(serviceRoot->body, nullptr, false).value("Oem", Json::object());
    ASSERT_EQ(rootOem.size(), 1u) << serviceRoot->body;
    const std::string vendor = rootOem.begin().key();
    const text::Regex resourceType(R"(#[A-Za-z]+(\.v[0-9]+_[0-9]+_[0-9]+)?\.[A-Za-z]+)");
    std::set<std::string> seen;
    std::deque<std::string> todo{"/redfish/v1"};
    while (!todo.empty()) {
        const std::string url = todo.front();
        todo.pop_front();
        if (!seen.insert(url).second) continue;
        SCOPED_TRACE(url);
        auto res = get(url);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        Json doc = Json::parse(res->body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << res->body;
        EXPECT_EQ(res->status, 200) << res->body;
        for (const auto& finding : redfishschema::findings(doc, vendor)) ADD_FAILURE() << finding << "\n" << res->body;
        EXPECT_EQ(resourceOf(doc.value("@odata.id", "")), url) << res->body;
        EXPECT_TRUE(resourceType.fullmatch(doc.value("@odata.type", ""))) << res->body;
        if (doc.contains("Members") || doc.contains("Members@odata.count")) {
            ASSERT_TRUE(doc["Members"].is_array()) << res->body;
            if (!isEmptyCollectionForm(doc)) {
                EXPECT_EQ(doc.value("Members@odata.count", -1), static_cast<int>(doc["Members"].size())) << res->body;
            }
        }
        std::vector<std::string> links;
        collectLinks(doc, links);
        for (const auto& link : links) {
            std::string target = resourceOf(link);
            if (target.rfind("/redfish/v1", 0) != 0 || seen.count(target)) continue;
            if (target.find("/TaskService") != std::string::npos)
                todo.push_front(target);
            else
                todo.push_back(target);
        }
    }
    // The shipped timers name no `Processor` model: the system document
    // leaves the processor link out instead of linking a broken resource.
    for (const auto& u : seen) EXPECT_EQ(u.find("/Processors"), std::string::npos) << u;
    // Resources whose model no class of the system serves are not linked;
    // their routes still pass the monitor's answer for an unknown model
    // name on.
    const std::map<std::string, std::string> unserved = {
        {"/Managers/SyslogService", "Model name:Syslog is not found."},
        {"/Systems/1/SystemConfiguration", "Model name:NicConf is not found."},
    };
    for (const auto& [tail, message] : unserved) {
        for (const auto& u : seen) EXPECT_FALSE(text::endsWith(u, tail)) << u;
        auto res = get("/redfish/v1/Sms/1" + tail);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << res->body;
        EXPECT_EQ(Json::parse(res->body, nullptr, false).value("message", ""), message) << res->body;
    }

    // Every resource family of the demo host has members: a member URL of
    // each family was reached.
    const std::vector<std::pair<std::string, std::string>> families = {
        {"RAID controller", R"(.*/StorageControllers/[0-9a-f:.]+_[0-9a-f:.]+)"},
        {"battery", R"(.*/StorageControllers/[^/]+/Battery)"},
        {"RAID drive", R"(.*/Drives/RAID_[0-9a-f:.]+_[0-9a-f:.]+(-Enclosure[0-9]+)?_Slot[0-9]+)"},
        {"RAID volume", R"(.*/Volumes/RAID_[0-9a-f:.]+_[0-9a-f:.]+_Volume[0-9]+)"},
        {"PHY error group", R"(.*/BitError/(Raid|Expander)_[0-9]+)"},
        {"chipset disk", R"(.*/Drives/PCH_.*)"},
        {"NVMe drive", R"(.*/Storage/1/PCIE_SSD/[^/]+)"},
        {"FC port", R"(.*/Storage/1/FC/[^/]+)"},
        {"FCoE port", R"(.*/Storage/1/FCoE/[^/]+)"},
        {"iSCSI adapter", R"(.*/Storage/1/iSCSI/[^/]+)"},
        {"Ethernet port", R"(.*/EthernetInterfaces/[0-9a-f:.]+_[0-9a-f:._]+)"},
        {"VLAN", R"(.*/EthernetInterfaces/[0-9a-f:._]+/VLANs/[0-9]+)"},
        {"team", R"(.*/EthernetInterfaces/Team/team[0-9a-f]{2})"},
        {"bridge", R"(.*/EthernetInterfaces/Bridge/bridge[0-9a-f]{2})"},
        {"port statistics", R"(.*/EthernetInterfaces/[0-9a-f:._]+/Statistics)"},
        {"transceiver", R"(.*/EthernetInterfaces/[0-9a-f:._]+/Sff)"},
        {"OAM", R"(.*/EthernetInterfaces/[0-9a-f:._]+/OAM)"},
        {"InfiniBand port", R"(.*/InfiniBands/[^/]+)"},
        {"GPU", R"(.*/GPUs/[^/]+)"},
        {"NPU", R"(.*/NPUs/[^/]+)"},
        {"memory module", R"(.*/Memory/[^/]+)"},
        {"manager setting", R"(.*/Managers/Olvu/[^/]+)"},
        {"log service", R"(.*/LogServices/[^/]+)"},
        {"subscription", R"(.*/EventService/Subscriptions/[^/]+)"},
        {"task", R"(.*/TaskService/Tasks/[0-9]+)"},
        {"firmware inventory member", R"(.*/UpdateService/FirmwareInventory/[^/]+)"},
        {"software inventory member", R"(.*/UpdateService/SoftwareInventory/[^/]+)"},
    };
    for (const auto& [family, pattern] : families) {
        const text::Regex re(pattern);
        bool found = false;
        for (const auto& u : seen) found = found || re.fullmatch(u).has_value();
        EXPECT_TRUE(found) << "no " << family << " was reached";
    }
    bool task = false;
    for (const auto& u : seen) task = task || text::endsWith(u, "/TaskService/Tasks/" + taskId);
    EXPECT_TRUE(task) << "the log collection's task " << taskId << " was not reached";
}

namespace {

// Events of the simulated BMC's records after `since` as (type, origin).
std::vector<std::pair<std::string, std::string>> eventsOf(const Json& records) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!records.contains("records") || !records["records"].is_array()) return out;
    for (const auto& rec : records["records"]) {
        const Json& body = rec.contains("body") ? rec["body"] : Json();
        if (!body.is_object() || !body["Events"].is_array()) continue;
        for (const auto& e : body["Events"]) {
            if (!e.is_object()) continue;
            std::string origin;
            if (e.contains("OriginOfCondition") && e["OriginOfCondition"].is_object())
                origin = e["OriginOfCondition"].value("@odata.id", "");
            out.emplace_back(e.value("EventType", ""), origin);
        }
    }
    return out;
}

}  // namespace

// Changes on the demo host reach the simulated BMC as the events of the
// resources they concern, posted through the relay and the forwarding
// daemon over the link device.
TEST_F(DemoHostE2E, ChangesOnTheHostReachTheBmcAsTheirEvents) {
    // Timers that pass every second or two, so that the changes are seen soon.
    Json timers = Json::parse(readFile(root / "config/Monitor.ini"));
    for (const char* t : {"Nic", "Drives", "GPU"}) {
        timers[t]["intervalTime"] = 1;
        timers[t]["minIntervalTime"] = 1;
    }
    std::ofstream(root / "config/Monitor.ini") << timers.dump(4);
    // This machine runs no udev daemon: the monitor reads the kernel's own
    // uevents, and a uevent is what makes the agent list the PCI functions
    // again.
    const fs::path libIni = root / "lib/Linux/config/lib.ini";
    Json lib = Json::parse(readFile(libIni));
    lib["UdevEventSource"] = "kernel";
    std::ofstream(libIni) << lib.dump(4);
    // The uevent is a synthetic "change" of the loopback interface: nothing
    // on the machine acts on it, and nothing changes by it.
    const char* const uevent = "/sys/class/net/lo/uevent";
    auto emitUevent = [&] {
        std::ofstream out(uevent);
        out << "change";
        out.flush();
        return out.good();
    };
    // One write before the run tells whether uevents can be made here.
    const bool uevents = emitUevent();
    start();
    if (HasFatalFailure()) return;
    Json last = ctl({{"cmd", "records"}, {"kind", "event"}});
    const uint64_t since = last.value("lastId", uint64_t{0});

    const std::string raid = "RAID_0000:3a:02.0_0000:3b:00.0";
    // A drive fails and a volume is added: the disk library's answers change.
    fs::path fixture = demo / "fixtures/disklib.json";
    Json disks = Json::parse(readFile(fixture));
    Json& adapter = disks["adapters"][0];
    adapter["pds"][0]["info"]["fw_state"] = 17;
    Json ld = adapter["lds"][0];
    ld["map"]["ld_id"] = 1;
    ld["info"]["ld_id"] = 1;
    ld["info"]["ld_name"] = "data";
    ld["distribution"]["os_disk_name"] = "sdg";
    adapter["lds"].push_back(ld);
    writeFileAtomically(fixture, disks.dump());
    // A port goes down: its carrier, state and address listing, and the
    // line that "ip monitor" prints for it.
    const fs::path port = fs::canonical(demo / "sys/class/net/ens1f0");
    writeFileAtomically(port / "carrier", "0\n");
    writeFileAtomically(port / "operstate", "down\n");
    const fs::path addr = demo / "fixtures/ip/addr_ens1f0";
    std::string listing = readFile(addr);
    const std::string up = "<BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP";
    const std::string down = "<NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc mq state DOWN";
    ASSERT_NE(listing.find(up), std::string::npos) << listing;
    listing.replace(listing.find(up), up.size(), down);
    writeFileAtomically(addr, listing);
    const fs::path ethtool = demo / "fixtures/ethtool/ens1f0";
    std::string settings = readFile(ethtool);
    ASSERT_NE(settings.find("Link detected: yes"), std::string::npos) << settings;
    settings.replace(settings.find("Link detected: yes"), 18, "Link detected: no");
    writeFileAtomically(ethtool, settings);
    std::ofstream(demo / "fixtures/ip/monitor", std::ios::app) << "[LINK]4: ens1f0: " << down << " group default\n";
    // A GPU disappears: its PCI function leaves the device list.
    const std::string gpu = "0000:00:07.0_0000:a1:00.0";
    if (uevents) fs::remove(demo / "sys/bus/pci/devices/0000:a1:00.0");

    const std::string sys = "/Systems/1";
    std::vector<std::pair<std::string, std::string>> expected = {
        {"ResourceUpdated", sys + "/Storage/1/Drives/" + raid + "-Enclosure0_Slot0"},
        {"ResourceAdded", sys + "/Storage/1/Volumes/" + raid + "_Volume1"},
        {"ResourceUpdated", sys + "/EthernetInterfaces/0000:00:1c.0_0000:1a:00.0"},
    };
    if (uevents) expected.emplace_back("ResourceRemoved", sys + "/GPUs/" + gpu);
    auto missing = [&](const std::vector<std::pair<std::string, std::string>>& got) {
        std::vector<std::pair<std::string, std::string>> left;
        for (const auto& [type, tail] : expected) {
            bool found = false;
            for (const auto& [t, origin] : got)
                found = found || (t == type && origin.size() >= tail.size() &&
                                  origin.compare(origin.size() - tail.size(), tail.size(), tail) == 0);
            if (!found) left.emplace_back(type, tail);
        }
        return left;
    };
    std::vector<std::pair<std::string, std::string>> left = expected;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool emitted = false;
    for (int round = 0; !left.empty() && std::chrono::steady_clock::now() < end; ++round) {
        // Every 2 s until the removal is seen: the first uevent may come
        // before the GPU timer's first pass has listed the GPUs.
        if (uevents && round % 4 == 0 && std::find(left.begin(), left.end(), expected.back()) != left.end())
            emitted = emitUevent() || emitted;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        left = missing(eventsOf(ctl({{"cmd", "records"}, {"kind", "event"}, {"since", since}})));
    }
    for (const auto& [type, tail] : left) ADD_FAILURE() << "no " << type << " of " << tail << logTail();

    // The documents say what the events announced.
    auto drive = get("/redfish/v1/Sms/1" + sys + "/Storage/1/Drives/" + raid + "-Enclosure0_Slot0");
    ASSERT_TRUE(drive);
    EXPECT_NE(drive->body.find("FAIL"), std::string::npos) << drive->body;
    auto nic = get("/redfish/v1/Sms/1" + sys + "/EthernetInterfaces/0000:00:1c.0_0000:1a:00.0");
    ASSERT_TRUE(nic);
    EXPECT_NE(nic->body.find("\"LinkStatus\": \"NoLink\""), std::string::npos) << nic->body;
    if (!uevents) GTEST_SKIP() << uevent << " cannot be written: the removal of a GPU is not checked";
    EXPECT_TRUE(emitted) << "no uevent could be written to " << uevent;
    auto gpus = get("/redfish/v1/Sms/1" + sys + "/GPUs");
    ASSERT_TRUE(gpus);
    EXPECT_EQ(gpus->body.find(gpu), std::string::npos) << gpus->body;
    EXPECT_NE(gpus->body.find("0000:00:07.1_0000:a2:00.0"), std::string::npos) << gpus->body;
}
