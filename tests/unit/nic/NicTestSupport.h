#pragma once
// Shared fixture of the Ethernet port tests: the PCI test fixture (fake host
// tree, fake clock, install root, fake tools on PATH) with the port and
// transceiver models registered, the transceiver stand-in library installed
// under lib64/ and its fixture file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/LibAdapter.h"
#include "lib/Linux/nic/Nic.h"
#include "lib/Linux/nic/SffCLib.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/text/Json.h"
#include "tests/unit/pci/PciTestSupport.h"

namespace nictest {

namespace fs = std::filesystem;

inline const char* kClassMap = R"({
    "Nic": {"class": "lib.Linux.nic.Nic.Nic", "keys": "0x0200"},
    "Sff": {"class": "lib.Linux.nic.Sff.Sff", "keys": ""},
    "Diag": {"class": "lib.Linux.nic.Sff.Diag", "keys": ""}
})";

class NicFixture : public pcitest::PciFixture {
protected:
    void SetUp() override {
        PciFixture::SetUp();
        Linux::Nic::resetLinuxNicStateForTest();
        SffCLib::resetForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kClassMap));
        registerNicClasses(LibAdapter::registry());
        installFile("lib/Linux/config/lib.ini", R"({
            "Manufacturer": {"0x8086": "Intel", "0x1f0a": "Tavrin", "0x15b3": "Corvan"},
            "DHCPv4Path": ["/var/lib/dhclient/dhclient.leases"],
            "DHCPv6Path": ["/var/lib/dhclient/dhclient6.leases"]})");
        installLibrary("libsenka.so");
        fixture = install / "senka.json";
        callLog = install / "senka.log";
        std::ofstream(fixture) << "{}";
        setenv("OLVU_SIM_SENKA_FIXTURE", fixture.c_str(), 1);
        setenv("OLVU_SIM_SENKA_LOG", callLog.c_str(), 1);
        // Tools that are absent on a test host fail unless a test fakes them.
        for (const char* t : {"lspci", "ethtool", "modinfo"}) tool(t, "exit 127\n");
    }
    void TearDown() override {
        unsetenv("OLVU_SIM_SENKA_FIXTURE");
        unsetenv("OLVU_SIM_SENKA_LOG");
        SffCLib::resetForTest();
        Linux::Nic::resetLinuxNicStateForTest();
        PciFixture::TearDown();
    }
    // Reads the demo host (sim/hosts/demo) with its fixtures, the shipped
    // library table and the fake tools of sim/tools first on PATH.
    void useDemoHost() {
        const fs::path src(OLVU_SOURCE_DIR);
        HostPath::setRoot((src / "sim/hosts/demo").string());
        fs::copy_file(src / "lib/Linux/config/lib.ini", install / "lib/Linux/config/lib.ini",
                      fs::copy_options::overwrite_existing);
        unsetenv("OLVU_SIM_SENKA_FIXTURE");
        setenv("OLVU_SIM_FIXTURES", (src / "sim/hosts/demo/fixtures").c_str(), 1);
        // The demo's fake tools before the test's own (which fail lspci and modinfo).
        setenv("PATH", ((src / "sim/tools").string() + ":" + std::getenv("PATH")).c_str(), 1);
        fs::remove(install / "tools/ethtool");
        CommandManage::resetForTest();
    }
    // Copies a stand-in library of the build tree to lib64/libsenka.so.
    void installLibrary(const std::string& built) {
        fs::create_directories(install / "lib64");
        // A new file, never one rewritten in place: a loaded copy stays mapped.
        fs::remove(install / "lib64/libsenka.so");
        fs::copy_file(fs::path(OLVU_BUILD_DIR) / "sim/lib/senka" / built, install / "lib64/libsenka.so",
                      fs::copy_options::overwrite_existing);
    }
    void setFixture(const Json& doc) { std::ofstream(fixture) << doc.dump(); }
    std::string calls() {
        std::ifstream in(callLog);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Fake "ip" and "ethtool" printing files of the data directory:
    // addr_<name>, route4 and route6; ethtool_<name> and ethtool_i_<name>.
    // A missing file fails the command.
    void fakeNetTools() {
        data = install / "tooldata";
        fs::create_directories(data);
        tool("ip", "d=" + data.string() + R"(
case "$1" in
addr) [ -f "$d/addr_$3" ] || exit 1; cat "$d/addr_$3" ;;
route) cat "$d/route4" 2>/dev/null ;;
-6) cat "$d/route6" 2>/dev/null ;;
*) exit 1 ;;
esac
)");
        tool("ethtool", "d=" + data.string() + R"(
if [ "$1" = -i ]; then f="$d/ethtool_i_$2"; else f="$d/ethtool_$1"; fi
[ -f "$f" ] || exit 75
cat "$f"
)");
    }
    void data_(const std::string& name, const std::string& content) { std::ofstream(data / name) << content; }

    // A network function below `parent` with interface directories.
    std::string addPort(const std::string& parent, const std::string& address, const std::vector<std::string>& ifaces,
                        const FakePciIds& ids = {}) {
        std::string dir = host->addFunction(parent, address, ids);
        for (const auto& n : ifaces) addIface(dir, n);
        return dir;
    }
    void addIface(const std::string& dir, const std::string& name, const std::string& mac = "52:54:00:12:34:56",
                  const std::string& operstate = "up") {
        const std::string p = dir + "/net/" + name + "/";
        host->write(p + "address", mac + "\n");
        host->write(p + "mtu", "1500\n");
        host->write(p + "ifindex", "7\n");
        host->write(p + "speed", "10000\n");
        host->write(p + "duplex", "full\n");
        host->write(p + "operstate", operstate + "\n");
    }

    Json list() { return LibAdapter::libRESTfulGetInterface("Nic", true); }
    Json read(const std::string& model, const std::string& id) {
        return LibAdapter::libRESTfulGetInterface(model, false, {Json(id), nullptr, nullptr, nullptr});
    }
    // A timer pass of a model's function key on the long-lived object.
    Json timer(const std::string& model, const std::string& key, const std::string& id, int pass = 1) {
        return LibAdapter::libTimerInterface(model, key, false, nullptr, nullptr, {Json(id), nullptr, nullptr, nullptr},
                                             pass);
    }

    fs::path fixture;
    fs::path callLog;
    fs::path data;
};

}  // namespace nictest
