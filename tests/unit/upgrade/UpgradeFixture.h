#pragma once
// A temporary install root for the update engine, OpenPGP keys made with gpg
// once per test program, signed packages, and fake tools first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bin/AgentContext.h"
#include "bin/LibAdapter.h"
#include "lib/Linux/upgrade/Upgrade.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/unit/tasks/TaskFixture.h"

// Two signing keys in a throw-away gpg home, shared by the tests.
class GpgKeys {
public:
    static GpgKeys& get() {
        static GpgKeys keys;
        return keys;
    }
    bool ok() const { return ok_; }
    std::string why() const { return why_; }
    // The armored public key of key 1 or 2.
    std::string armored(int key) const { return key == 1 ? pub1_ : pub2_; }
    // Makes a detached signature of `file` with key 1 or 2 at `sig`.
    bool sign(int key, const std::string& file, const std::string& sig, bool armor = true) const {
        std::vector<std::string> cmd{"gpg",           "--homedir", home_.str(), "--batch", "--yes",
                                     "--local-user", key == 1 ? "one@example.invalid" : "two@example.invalid"};
        if (armor) cmd.push_back("--armor");
        cmd.insert(cmd.end(), {"--output", sig, "--detach-sign", "--", file});
        return CommandManage::execCommand(cmd)[0] == 0;
    }

private:
    GpgKeys() {
        if (::access("/usr/bin/gpg", X_OK) != 0 || ::access("/usr/bin/gpgv", X_OK) != 0) {
            why_ = "gpg or gpgv is not installed";
            return;
        }
        ::chmod(home_.str().c_str(), 0700);
        for (const char* uid : {"Key One <one@example.invalid>", "Key Two <two@example.invalid>"}) {
            Json r = CommandManage::execCommand({"gpg", "--homedir", home_.str(), "--batch", "--pinentry-mode",
                                                 "loopback", "--passphrase", "", "--quick-gen-key", uid, "ed25519",
                                                 "sign", "never"});
            if (r[0] != 0) {
                why_ = "gpg cannot make a key: " + r[1].dump();
                return;
            }
        }
        pub1_ = exportKey("one@example.invalid");
        pub2_ = exportKey("two@example.invalid");
        ok_ = !pub1_.empty() && !pub2_.empty();
        if (!ok_) why_ = "gpg cannot export the keys";
        // The agent removes nothing of this home; its gpg-agent goes with it.
    }
    ~GpgKeys() { CommandManage::execCommand({"gpgconf", "--homedir", home_.str(), "--kill", "all"}); }
    std::string exportKey(const std::string& uid) {
        Json r = CommandManage::execCommand({"gpg", "--homedir", home_.str(), "--armor", "--export", "--", uid});
        return r[0] == 0 ? r[1].get<std::string>() + "\n" : "";
    }
    TempDir home_{"olvu_gpg"};
    std::string pub1_, pub2_;
    bool ok_ = false;
    std::string why_;
};

// The engine with the OS facts given by the test.
class TestUpgrade : public Linux::Upgrade {
public:
    std::optional<Json> os;

protected:
    std::optional<Json> cachedOSInfo() const override { return os; }
};

class UpgradeTest : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        ::Upgrade::resetKeyForTest();
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        std::filesystem::create_directories(root_ + "/fakebin");
        setenv("PATH", (root_ + "/fakebin:" + oldPath_).c_str(), 1);
        up.upgradePath = root_ + "/log/tmp/upgrade";
        std::filesystem::create_directories(up.upgradePath);
        up.setAttr("ImageType", "Driver");
        up.setAttr("ImageURI", "imageURI.zip");
        up.setAttr("SignalURI", "imageURI.zip.asc");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        ::Upgrade::resetKeyForTest();
        TaskRootTest::TearDown();
    }
    bool needKeys() {
        if (!GpgKeys::get().ok()) return false;
        return true;
    }
    void shipKeys(const std::string& content) { write("lib/Linux/upgrade/KEYS", content); }
    std::string pkg(const std::string& name) const { return up.upgradePath + "/" + name; }
    // A package file signed with `key`.
    void signedPackage(int key, const std::string& content = "package content\n") {
        writeFile(pkg("imageURI.zip"), content);
        ASSERT_TRUE(GpgKeys::get().sign(key, pkg("imageURI.zip"), pkg("imageURI.zip.asc")));
    }

    TestUpgrade up;
    std::string oldPath_;
};

// The first executable of `name` on PATH ("" when there is none).
inline std::string firstOnPath(const std::string& name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string p = dir + "/" + name;
        if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
        start = end + 1;
    }
    return "";
}

// The engine knowing models "Upgrade" and "Upload", a fresh status table,
// and a "df" that reports plenty of space on "/". The restart commands are
// the recording fakes of sim/tools, first on PATH (they write to
// restartLog_): no test of the engine can restart this machine.
class UpdateEngineTest : public UpgradeTest {
protected:
    void SetUp() override {
        UpgradeTest::SetUp();
        const std::string simTools = std::string(OLVU_SOURCE_DIR) + "/sim/tools";
        setenv("PATH", (simTools + ":" + getenv("PATH")).c_str(), 1);
        restartLog_ = root_ + "/restart.log";
        setenv("OLVU_SIM_RESTART_LOG", restartLog_.c_str(), 1);
        CommandManage::resetForTest();  // children get the environment above
        ASSERT_EQ(firstOnPath("reboot"), simTools + "/reboot");
        ASSERT_EQ(firstOnPath("shutdown"), simTools + "/shutdown");
        AgentContext::install(std::make_shared<AgentContext>());
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "Upgrade": {"class": "lib.Linux.upgrade.Upgrade.Upgrade", "keys": ""},
            "Upload": {"class": "lib.Linux.upgrade.Upload.Upload", "keys": ""}
        })"));
        registerUpgradeClasses(LibAdapter::registry());
        UpgradeStatus::resetForTest();
        setDf(1ll << 30);
    }
    void TearDown() override {
        UpgradeStatus::resetForTest();
        AgentContext::install(nullptr);
        unsetenv("OLVU_SIM_RESTART_LOG");
        CommandManage::resetForTest();
        UpgradeTest::TearDown();
    }
    // What the restart fakes recorded.
    std::string restarts() const { return readFile(restartLog_); }
    std::string restartLog_;
    // "df" reports `freeKb` available on "/".
    void setDf(long long freeKb) {
        writeScript(root_ + "/fakebin/df", "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                                           "echo '/dev/vda1 99999999999 1 " +
                                               std::to_string(freeKb) + " 1% /'\n");
    }
};

#define REQUIRE_GPG()                                                           \
    do {                                                                        \
        if (!GpgKeys::get().ok()) GTEST_SKIP() << GpgKeys::get().why();         \
    } while (0)
