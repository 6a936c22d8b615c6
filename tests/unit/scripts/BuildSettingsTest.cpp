// The settings of a build (the BMC's numbers) survive the build command that
// scripts/run.sh and scripts/test.sh run, however the build directory was
// configured. The real scripts/build.sh runs on a tiny project of its own
// (a copy beside a CMakeLists.txt with the same cache variable), so no
// compiler work is done beyond CMake's own checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/text/StrUtil.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class scriptsBuildSettings : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cmake", "ninja", "g++", "gcc", "ld.lld"}) {
            if (CommandManage::execCommand({"sh", "-c", std::string("command -v ") + tool})[0] != 0)
                GTEST_SKIP() << tool << " is not installed";
        }
        fs::create_directories(tmp.file("scripts"));
        fs::copy_file(std::string(OLVU_SOURCE_DIR) + "/scripts/build.sh", tmp.file("scripts/build.sh"));
        // The number reaches a file of the "stage" target, as it reaches the
        // programs of the real one.
        tmp.write("CMakeLists.txt",
                  "cmake_minimum_required(VERSION 3.16)\nproject(settings C CXX)\n"
                  "set(OLVU_MAKER_IANA \"0x00A1B2\" CACHE STRING \"maker\")\n"
                  "add_custom_target(stage ALL COMMAND ${CMAKE_COMMAND} -E echo ${OLVU_MAKER_IANA} > "
                  "${CMAKE_BINARY_DIR}/maker.txt)\n");
    }
    Json sh(const std::vector<std::string>& argv) { return CommandManage::execCommand(argv, {}, false, tmp.str()); }
    // What scripts/run.sh runs.
    Json build(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"env", "OLVU_JOBS=1", "bash", tmp.file("scripts/build.sh"), "release"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("stage");
        return sh(argv);
    }
    std::string maker() { return text::strip(tmp.read("build/release/maker.txt")); }

    TempDir tmp{"olvu_buildsettings"};
};

TEST_F(scriptsBuildSettings, AConfiguredNumberSurvivesTheRunCommand) {
    const std::string dir = tmp.file("build/release");
    struct Case {
        const char* name;
        std::vector<std::string> configure;  // empty: through build.sh
    } cases[] = {
        // The compiler recorded as /usr/bin/c++ and the default generator:
        // the directory starts afresh for build.sh's generator, the settings
        // carried over.
        {"plain cmake", {"cmake", "-S", tmp.str(), "-B", dir, "-DCMAKE_BUILD_TYPE=Release", "-DOLVU_MAKER_IANA=0x001234"}},
        // The same compiler in another spelling, the generator of build.sh.
        {"cmake with c++ and Ninja",
         {"cmake", "-S", tmp.str(), "-B", dir, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=/usr/bin/c++",
          "-DCMAKE_C_COMPILER=/usr/bin/cc", "-DOLVU_MAKER_IANA=0x001234"}},
        {"build.sh", {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        if (c.configure.empty()) {
            Json r = build({"-DOLVU_MAKER_IANA=0x001234"});
            ASSERT_EQ(r[0], 0) << c.name << r.dump();
        } else {
            Json r = sh(c.configure);
            ASSERT_EQ(r[0], 0) << c.name << r.dump();
        }
        for (int start = 1; start <= 2; ++start) {
            Json r = build();
            ASSERT_EQ(r[0], 0) << c.name << r.dump();
            EXPECT_EQ(maker(), "0x001234") << c.name << ", start " << start;
        }
    }
}

}  // namespace
