/*
 * Puts the adapter models on top of a fake host so that tests can query them as the engine would.
 * SetUp installs the class map, the manufacturer names and the lspci script; a test then adds
 * functions and files to the host and asks through list, read or timer. Each of these goes through
 * the library adapter and returns its whole answer, status and message together.
 */
#pragma once
// Shared fixture of the FC, FCoE and iSCSI tests: the PCI test fixture with
// the three models registered, a root port at 0000:00:1c.0 and a fake lspci
// answering from files of a data directory.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/LibAdapter.h"
#include "lib/Linux/HBAAndCNA/FCoE.h"
#include "tests/unit/pci/PciTestSupport.h"

namespace hbatest {

namespace fs = std::filesystem;

// A key is the first four hex digits of a PCI class, so 0x0c0400 falls under 0x0c04. FC and FCoE
// share that key, which leaves the models themselves to tell the two apart.
inline const char* kClassMap = R"({
    "FC": {"class": "lib.Linux.HBAAndCNA.FCoE.FC", "keys": "0x0c04"},
    "FCoE": {"class": "lib.Linux.HBAAndCNA.FCoE.FCoE", "keys": "0x0c04"},
    "iSCSI": {"class": "lib.Linux.HBAAndCNA.iSCSI.iSCSI", "keys": "0x0100"},
    "NVME": {"class": "lib.Linux.raidAndDisk.NVME.NVME", "keys": "0x0108"}
})";

inline const std::string kPort = "/sys/devices/pci0000:00/0000:00:1c.0";

class HbaFixture : public pcitest::PciFixture {
protected:
    void SetUp() override {
        // Has to run first, since the lines below use the host and install directory it prepares.
        PciFixture::SetUp();
        FCoE::resetForTest();
        LibAdapter::setOLVUClassPath(Json::parse(kClassMap));
        installFile("config/ClassMap.ini", kClassMap);
        registerHBAAndCNAClasses(LibAdapter::registry());
        installFile("lib/Linux/config/lib.ini", R"({"Manufacturer": {"0x1f0a": "Tavrin", "0x10df": "Emlor"}})");
        host->addBridge("", "0000:00:1c.0");
        data = install / "tooldata";
        fs::create_directories(data);
        // "lspci -s <addr>" prints data/lspci_<addr>; other forms print nothing.
        tool("lspci", "d=" + data.string() + R"(
[ "$1" = -s ] && [ "$#" = 2 ] && [ -f "$d/lspci_$2" ] && cat "$d/lspci_$2"
exit 0
)");
    }
    void TearDown() override {
        FCoE::resetForTest();
        PciFixture::TearDown();
    }
    // Opening the file truncates it, so a second call for the same address replaces the answer.
    void lspci(const std::string& shortBdf, const std::string& text) {
        std::ofstream(data / ("lspci_" + shortBdf)) << text << "\n";
    }
    Json list(const std::string& model) { return LibAdapter::libRESTfulGetInterface(model, true); }
    Json read(const std::string& model, const std::string& id) {
        return LibAdapter::libRESTfulGetInterface(model, false, {Json(id), nullptr, nullptr, nullptr});
    }
    Json timer(const std::string& model, const std::string& id, int pass) {
        return LibAdapter::libTimerInterface(model, "Dynamic", false, nullptr, nullptr,
                                             {Json(id), nullptr, nullptr, nullptr}, pass);
    }
    // Sorted, so that tests compare the members and not the order in which they were found.
    static std::vector<std::string> listed(const Json& r) {
        std::vector<std::string> out;
        for (const auto& v : r["message"]) out.push_back(v.get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path data;
};

}  // namespace hbatest
