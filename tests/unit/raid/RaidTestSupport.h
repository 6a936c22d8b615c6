#pragma once
// Shared fixture of the storage tests: an install root holding the stand-in
// disk library and storelib (copied from the staged install root), the
// shipped storage tables, a fake host tree with a RAID controller and a
// controller in IT mode, a JSON fixture for the stand-in and its call log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/Linux/raidAndDisk/StorageControllers.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/raidAndDisk/Battery.h"
#include "lib/common/raidAndDisk/DiskCLib.h"
#include "lib/common/raidAndDisk/DiskIOException.h"
#include "lib/common/raidAndDisk/Drives.h"
#include "lib/common/raidAndDisk/SlowDisk.h"
#include "lib/common/raidAndDisk/StorageControllers.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/time/Clock.h"
#include "tests/support/FakeHostTree.h"

namespace raidtest {

namespace fs = std::filesystem;

// Waits without an interrupt pass at once; waits on a worker (with an
// interrupt) end when the worker ends or when the test advances the clock
// past their limit.
class DiskTestClock : public FakeClock {
public:
    DiskTestClock() : FakeClock(1700000000.0, false) {}
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        if (!intr) {
            advance(seconds > 0 ? seconds : 0);
            return false;
        }
        return FakeClock::waitFor(seconds, intr);
    }
};

// Addresses of the fake host: a RAID controller and a controller in IT mode
// behind root ports, and a device of another vendor of the same class.
inline const std::string kRaidPort = "0000:3a:02.0";
inline const std::string kRaid = "0000:3b:00.0";
inline const std::string kRaidId = kRaidPort + "_" + kRaid;
inline const std::string kItPort = "0000:5d:00.0";
inline const std::string kIt = "0000:5e:00.0";
inline const std::string kItId = kItPort + "_" + kIt;
inline const std::string kChipsetSata = "0000:00:17.0";

// The fixture of the stand-in for both controllers: the RAID controller
// (library id 0, PCI 3b:00.0, SAS3108 with a battery) and the IT one
// (library id 1, PCI 5e:00.0).
inline Json twoControllers() {
    return text::jsonLoads(R"({
      "adapters": [
        {"ad_id": 0,
         "pci": {"ad_id": 0, "bus_num": 59, "device_num": 0, "function_num": 0},
         "info": {"ad_id": 0, "vendor_id": 4096, "dev_id": 93, "sub_vendor_id": 4096, "sub_dev_id": 37729,
                  "fw_pack_ver": "24.21.0-0132", "app_image_ver": "4.680.00-8527",
                  "bios_image_ver": "6.36.00.3", "nvdata_image_ver": "3.1705.00-0025",
                  "bbu_present": 1, "portCount": 8,
                  "portAddr": [5764824129113567232, 1, 2, 3, 4, 5, 6, 7],
                  "memory_ecc_bucket_size": 15, "memory_ce_count": 3, "memory_uce_count": 4,
                  "memory_ecc_count": 5, "nvram_uce_count": 6, "jbod_enabled": 1, "memory_size": 2048,
                  "maintain_pd_fail_history": 1, "device_interface": 5, "copyback_enabled": 0,
                  "smarter_copyback_enabled": 1, "cache_pinned": 0, "min_strip": 0, "max_strip": 11,
                  "ctrl_temperature": 61, "serialNo": "SV52117835", "productName": "RAID 3108 2GB",
                  "memory_ecc_Bucket_Leak_Rate": 1440, "supportTemperature": 1},
         "battery": {"ad_id": 0, "battery_manufacturer": "LSI", "battery_devicename": "CVPM02",
                     "battery_type": 6, "battery_serial_number": 4660, "battery_design_capacity": 288,
                     "battery_design_voltage": 9500, "battery_current": -12, "battery_voltage": 9423,
                     "battery_remaining_capacity": 250, "battery_charge_cycle_count": 7,
                     "battery_temperature": 27, "battery_gas_guage_status": 1, "battery_fwstatus": 65536}},
        {"ad_id": 1,
         "pci": {"ad_id": 1, "bus_num": 94, "device_num": 0, "function_num": 0},
         "info": {"ad_id": 1, "vendor_id": 4096, "dev_id": 151, "sub_vendor_id": 4096, "sub_dev_id": 12512,
                  "app_image_ver": "16.00.01.00", "nvdata_image_ver": "14.0.0.5", "bbu_present": 0,
                  "device_interface": 6, "min_strip": 255, "max_strip": 255, "ctrl_temperature": 255,
                  "serialNo": "    ", "productName": "SAS3008 IT", "supportTemperature": 0}}
      ]})").value();
}

class RaidFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path stage = fs::path(OLVU_STAGE_DIR) / "lib64";
        if (!fs::exists(stage / "libtavrin_mid_disk.so") || !fs::exists(stage / "libstorelib.so"))
            GTEST_SKIP() << "the staged install root has no stand-in disk library (build the stage target)";
        if (::geteuid() != 0) GTEST_SKIP() << "the disk library is loaded only from files owned by root";
        host = std::make_unique<FakeHostTree>(name);
        // A fresh path per run: the stand-in loaded from it starts with
        // fresh state even when a test is repeated in one process.
        static int runs = 0;
        install = fs::temp_directory_path() /
                  ("olvu_raid_" + std::to_string(getpid()) + "_" + std::to_string(++runs) + "_" + name);
        fs::remove_all(install);
        for (const char* d : {"config", "lib64", "lib/common/config", "lib/Linux/config", "log", "bin", "tools"})
            fs::create_directories(install / d);
        fs::permissions(install / "lib64", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(stage / "libtavrin_mid_disk.so", install / "lib64/libtavrin_mid_disk.so");
        fs::copy_file(stage / "libstorelib.so", install / "lib64/libstorelib.so");
        for (const char* t : {"RaidModelMap.ini", "BbuTypeMap.ini", "ChipModel.ini", "DiskProtocolMap.ini"})
            fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "lib/common/config" / t, install / "lib/common/config" / t);
        fixturePath = install / "disklib.json";
        logPath = install / "calls.log";
        setFixture(Json::object());
        setenv("OLVU_SIM_DISKLIB_FIXTURE", fixturePath.c_str(), 1);
        setenv("OLVU_SIM_DISKLIB_LOG", logPath.c_str(), 1);
        CommonMethods::setProjectAbsolutePath(install.string());
        ::BaseLibClass::resetCommonStateForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        DiskCLib::resetForTest();
        StorageControllers::resetForTest();
        Battery::resetForTest();
        Drives::resetForTest();
        SlowDisk::resetForTest();
        DiskIOException::resetForTest();
        clock = std::make_shared<DiskTestClock>();
        Clock::set(clock);
        ctx = std::make_shared<AgentContext>();
        AgentContext::install(ctx);
        registerRaidAndDiskClasses(ctx->registry);
        LibAdapter::setOLVUClassPath(text::jsonLoads(R"({
            "StorageControllers": {"class": "lib.Linux.raidAndDisk.StorageControllers.StorageControllers",
                                   "keys": "0x0104,0x0107"},
            "Battery": {"class": "lib.Linux.raidAndDisk.Battery.Battery", "keys": "0x0104,0x0107"},
            "Drives": {"class": "lib.Linux.raidAndDisk.Drives.Drives", "keys": "0x0104,0x0107;0x0106,0x0107"},
            "RebuildState": {"class": "lib.Linux.raidAndDisk.RebuildState.RebuildState",
                             "keys": "0x0104,0x0107;0x0106,0x0107"}})")
                                         .value());
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", ((install / "tools").string() + ":" + oldPath).c_str(), 1);
        CommandManage::resetForTest();
        setenv(DiskCLib::STORELIB_ENV, "/somewhere/else", 1);  // inherited: the agent must not keep it
    }
    void TearDown() override {
        if (!host) return;
        setFixture(Json::object());  // ends every hanging stand-in call
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("OLVU_SIM_DISKLIB_FIXTURE");
        unsetenv("OLVU_SIM_DISKLIB_LOG");
        unsetenv("OLVU_SIM_MDADM_DIR");
        unsetenv(DiskCLib::STORELIB_ENV);
        CommandManage::resetForTest();
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        DiskCLib::resetForTest();
        StorageControllers::resetForTest();
        Battery::resetForTest();
        Drives::resetForTest();
        SlowDisk::resetForTest();
        DiskIOException::resetForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        ::BaseLibClass::resetCommonStateForTest();
        Logger::resetForTest();
        host.reset();
        fs::remove_all(install);
    }

    // The PCI identity of a controller in IT mode (SAS3008IT).
    static FakePciIds itControllerIds() {
        FakePciIds it;
        it.cls = "0x010700";
        it.vendor = "0x1000";
        it.device = "0x0097";
        it.subVendor = "0x1000";
        it.subDevice = "0x30e0";
        return it;
    }
    // The two controllers in sysfs (and optionally a device of another vendor).
    // The RAID controller alone (SAS3108 behind its root port).
    void addRaidController() {
        const std::string raidPort = host->addBridge("", kRaidPort);
        FakePciIds raid;
        raid.cls = "0x010400";
        raid.vendor = "0x1000";
        raid.device = "0x005d";
        raid.subVendor = "0x1000";
        raid.subDevice = "0x9361";
        host->addFunction(raidPort, kRaid, raid);
        host->bindDriver(kRaid, "megaraid_sas", "07.719.03.00");
    }
    // The chipset SATA controller (kChipsetSata, on the root bus), no disks yet.
    void addChipsetSata() { addSataController(kChipsetSata, {}); }
    // A chipset SATA controller on the root bus with one disk per name (ata1, ata2, ...).
    void addSataController(const std::string& address, const std::vector<std::string>& disks) {
        FakePciIds sata;
        sata.cls = "0x010601";
        sata.vendor = "0x8086";
        sata.device = "0xa182";
        host->addFunction("", address, sata);
        for (size_t i = 0; i < disks.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            host->addAtaDisk(address, n, n, disks[i]);
            host->write("/dev/" + disks[i], "");
        }
    }
    // The fake mdadm first on PATH, reading its recordings from <install>/mdadm.
    // Call it before the first command of the test: commands take the
    // environment of their first run.
    void useMdadm() {
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "sim/tools/mdadm", install / "tools/mdadm");
        fs::create_directories(install / "mdadm");
        setenv("OLVU_SIM_MDADM_DIR", (install / "mdadm").c_str(), 1);
    }
    void addControllers(bool withOtherVendor = false) {
        addRaidController();
        const std::string itPort = host->addBridge("", kItPort);
        host->addFunction(itPort, kIt, itControllerIds());
        host->bindDriver(kIt, "mpt3sas", "43.100.00.00");
        if (withOtherVendor) {
            FakePciIds other;
            other.cls = "0x010400";
            other.vendor = "0x10de";
            other.device = "0x1234";
            host->addFunction("", "0000:00:1f.0", other);
        }
        Linux::BaseLibClass::setBdfRefreshTime();
    }

    void setFixture(const Json& f) {
        const fs::path tmp = fixturePath.string() + ".tmp";
        std::ofstream(tmp) << text::jsonDumps(f);
        fs::rename(tmp, fixturePath);  // a new file: the stand-in reads it again
    }
    void installFile(const std::string& rel, const std::string& content, bool executable = false) {
        fs::create_directories((install / rel).parent_path());
        std::ofstream(install / rel) << content;
        if (executable) ::chmod((install / rel).c_str(), 0755);
    }

    // The stand-in's call log, one object per call.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line)) {
            if (auto j = text::jsonLoads(line)) out.push_back(*j);
        }
        return out;
    }
    size_t countCalls(const std::string& fn) const {
        size_t n = 0;
        for (const auto& c : calls()) n += c["fn"] == fn;
        return n;
    }

    // The engine's start of the controller service (first object registers).
    Json start() { return LibAdapter::libRequestInterface("StorageControllers", "START", nullptr); }
    Json read(const std::string& model, const Json& item = nullptr) {
        ItemLevels items{item, nullptr, nullptr, nullptr};
        return LibAdapter::libRESTfulGetInterface(model, item.is_null(), items);
    }

    std::unique_ptr<FakeHostTree> host;
    fs::path install;
    fs::path fixturePath;
    fs::path logPath;
    std::shared_ptr<DiskTestClock> clock;
    std::shared_ptr<AgentContext> ctx;
    std::string oldPath;
};

}  // namespace raidtest
