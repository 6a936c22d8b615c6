#pragma once
// Shared fixture of the host model tests: the PCI test fixture (fake host
// tree, install root, fake clock, fake tools on PATH) plus the stand-in tools
// of sim/tools behind the test's own, their recordings under a fixtures
// directory of the test, the shipped model map and the host classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "bin/LibAdapter.h"
#include "lib/Linux/GPU/GPU.h"
#include "lib/Linux/NPU/NPU.h"
#include "lib/Linux/OSInfo/OSInfo.h"
#include "lib/Linux/OSInfo/Summary.h"
#include "lib/Linux/memory/Memory.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/StrUtil.h"
#include "tests/unit/pci/PciTestSupport.h"

namespace hosttest {

namespace fs = std::filesystem;

inline const fs::path kSource = OLVU_SOURCE_DIR;

// A fake clock whose waits pass at once, except that a wait on an interrupt
// waits (in real time) for the interrupt, and waits of a given length call a
// hook first (to change what the next read sees).
class ScriptedClock : public FakeClock {
public:
    using FakeClock::FakeClock;
    std::function<void(double)> onWait;
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        if (onWait) onWait(seconds);
        if (intr) return SystemClock().waitFor(seconds, intr);
        return FakeClock::waitFor(seconds, nullptr);
    }
};

class HostFixture : public pcitest::PciFixture {
protected:
    void SetUp() override {
        PciFixture::SetUp();
        scripted = std::make_shared<ScriptedClock>(1700000000.0, true);
        Clock::set(scripted);
        fixtures = install / "fixtures";
        fs::create_directories(fixtures / "tools");
        setenv("PATH", ((install / "tools").string() + ":" + (kSource / "sim/tools").string() + ":" + oldPath).c_str(),
               1);
        setenv("OLVU_SIM_FIXTURES", fixtures.c_str(), 1);
        CommandManage::resetForTest();
        fs::copy_file(kSource / "config/ClassMap.ini", install / "config/ClassMap.ini");
        fs::copy_file(kSource / "lib/Linux/config/MemoryIsolate.ini", install / "lib/Linux/config/MemoryIsolate.ini");
        std::ifstream in(install / "config/ClassMap.ini");
        std::stringstream ss;
        ss << in.rdbuf();
        LibAdapter::setOLVUClassPath(*text::jsonLoads(ss.str()));
        registerHostClasses(LibAdapter::registry());
        resetHostState();
    }
    void TearDown() override {
        resetHostState();
        unsetenv("OLVU_SIM_FIXTURES");
        PciFixture::TearDown();
    }
    static void resetHostState() {
        Linux::Memory::resetForTest();
        Linux::Summary::resetForTest();
        SummaryCfg::resetForTest();
        GPUSummary::resetForTest();
        NPUSummary::resetForTest();
    }
    // A recording of a stand-in tool.
    void recording(const std::string& tool, const std::string& file, const std::string& content) {
        fs::create_directories(fixtures / "tools" / tool);
        std::ofstream(fixtures / "tools" / tool / file) << content;
    }
    // The stand-in tools read the demo host's recordings.
    void useDemoRecordings() {
        setenv("OLVU_SIM_FIXTURES", (kSource / "sim/hosts/demo/fixtures").c_str(), 1);
        CommandManage::resetForTest();
    }
    // A GPU (3D controller) or an NPU (processing accelerator) below a root
    // port of its own ("" for the root bus), bound to its driver when a
    // version is given.
    void addAccelerator(const std::string& port, const std::string& address, bool npu,
                        const std::string& driverVersion = "") {
        const FakePciIds ids = npu ? FakePciIds{"0x120001", "0x1f0a", "0x0d10", "0x0200", "0x0100", "1"}
                                   : FakePciIds{"0x030200", "0x1f0a", "0x1eb8", "0x1f0a", "0x12a2", "0"};
        host->addFunction(port.empty() ? "" : host->addBridge("", port), address, ids);
        if (!driverVersion.empty()) host->bindDriver(address, npu ? "npudrv" : "gpudrv", driverVersion);
    }
    // A read through the engine (no cache): {"status", "message"}.
    static Json read(const std::string& model, bool list = false, const Json& item1 = nullptr) {
        return LibAdapter::libRESTfulGetInterface(model, list, {item1, nullptr, nullptr, nullptr});
    }

    std::shared_ptr<ScriptedClock> scripted;
    fs::path fixtures;
};

}  // namespace hosttest
