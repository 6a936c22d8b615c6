/*
 * Gives each test its own small world and takes it down again. SetUp makes the host tree and the
 * install root first, then clears static state, and then puts the fake clock, the agent context
 * and the tools directory in place; TearDown goes back in roughly the opposite order. Tests add
 * tools and files after SetUp and read results through Probe objects.
 */
#pragma once
// Shared fixture of the PCI discovery tests: a fake host tree, a fake clock,
// an install root with the shipped tables, and fake outside tools on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bin/AgentContext.h"
#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/time/Clock.h"
#include "tests/support/FakeHostTree.h"

namespace pcitest {

namespace fs = std::filesystem;

// A Linux-layer resource object with a given key text.
class Probe : public Linux::BaseLibClass {
public:
    explicit Probe(const std::string& keys = "") { setEngineContext(keys, 0); }
};

class PciFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        host = std::make_unique<FakeHostTree>(name);
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories. What an earlier run left under the same name is removed next.
        install = fs::temp_directory_path() / ("olvu_pci_install_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(install);
        fs::create_directories(install / "config");
        fs::create_directories(install / "lib/common/config");
        fs::create_directories(install / "lib/Linux/config");
        fs::create_directories(install / "tools");
        fs::copy_file(fs::path(OLVU_SOURCE_DIR) / "lib/common/config/ChipModel.ini",
                      install / "lib/common/config/ChipModel.ini");
        CommonMethods::setProjectAbsolutePath(install.string());
        ::BaseLibClass::resetCommonStateForTest();
        Linux::BaseLibClass::resetLinuxStateForTest();
        clock = std::make_shared<FakeClock>(1700000000.0, true);
        Clock::set(clock);
        ctx = std::make_shared<AgentContext>();
        AgentContext::install(ctx);
        // getenv gives null when PATH is unset, and a std::string must not be built from null.
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        // The tools directory goes in front, so a fake tool hides a real one of the same name. The
        // old path must stay behind it, since the fake scripts themselves call programs such as
        // dirname and cat.
        setenv("PATH", ((install / "tools").string() + ":" + oldPath).c_str(), 1);
        CommandManage::resetForTest();
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        CommandManage::resetForTest();
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        Linux::BaseLibClass::resetLinuxStateForTest();
        ::BaseLibClass::resetCommonStateForTest();
        host.reset();
        fs::remove_all(install);
    }
    // A fake tool: a shell script in the tools directory on PATH.
    void tool(const std::string& name, const std::string& script) {
        fs::path p = install / "tools" / name;
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before it is made executable and run.
        std::ofstream(p) << "#!/bin/sh\n" << script;
        ::chmod(p.c_str(), 0755);
    }
    // Parent directories are made first, because an ofstream does not create them and would fail
    // without a word.
    void installFile(const std::string& rel, const std::string& content) {
        fs::create_directories((install / rel).parent_path());
        std::ofstream(install / rel) << content;
    }

    std::unique_ptr<FakeHostTree> host;
    fs::path install;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<AgentContext> ctx;
    std::string oldPath;
};

inline std::vector<std::string> itemsOf(const ::BaseLibClass& obj) {
    std::vector<std::string> out;
    for (const auto& v : obj.items()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace pcitest
