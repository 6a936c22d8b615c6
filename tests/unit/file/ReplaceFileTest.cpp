// Files the agent rewrites are replaced whole: on a full file system the old
// content stays, and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(ReplaceFile, KeepsModeReplacesLinksAndLeavesNoTemporaryFile) {
    TempDir tmp{"olvu_replace"};
    const std::string f = tmp.file("Summary.ini");
    CommonFile::replaceFile(f, "first");
    EXPECT_EQ(slurp(f), "first");
    EXPECT_EQ(modeOf(f), 0640u);
    ::chmod(f.c_str(), 0600);
    CommonFile::replaceFile(f, "second");
    EXPECT_EQ(slurp(f), "second");
    EXPECT_EQ(modeOf(f), 0600u);
    CommonFile::replaceFile(f, "private", 0600, false);
    EXPECT_EQ(modeOf(f), 0600u);
    // A link at the path is replaced; its target is not written.
    const std::string target = tmp.file("target");
    tmp.write("target", "untouched");
    fs::create_symlink(target, tmp.file("pin"));
    CommonFile::replaceFile(tmp.file("pin"), "pin");
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(tmp.file("pin")));
    EXPECT_EQ(entries(tmp.str()), 3u);
    EXPECT_THROW(CommonFile::replaceFile(tmp.file("missing-dir/x"), "x"), std::runtime_error);
}

class ReplaceOnFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        dir_ = tmp_.file("small");
        fs::create_directories(dir_);
        if (::mount("olvu-replace", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    void fill() {
        std::ofstream out(dir_ + "/fill", std::ios::binary);
        std::string block(4096, 'x');
        while (out.write(block.data(), block.size())) {
        }
    }
    TempDir tmp_{"olvu_replace_full"};
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(ReplaceOnFullDisk, FailedWriteKeepsTheOldContent) {
    const std::string big(8192, 'n');
    struct Case {
        const char* what;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"CommonFile::replaceFile", [&](const std::string& p) { CommonFile::replaceFile(p, big); }},
        {"JsonFile::store", [&](const std::string& p) { JsonFile::store(p, Json{{"k", big}}); }},
        {"JsonFile::storeFile", [&](const std::string& p) { JsonFile::storeFile(p, Json(big), "k"); }},
        {"CommonFile::sedFileItem", [&](const std::string& p) { CommonFile::sedFileItem(p, {"k"}, big, true); }},
        {"CommonFile::sedFileItem (append)", [&](const std::string& p) { CommonFile::sedFileItem(p, {}, big, true); }},
        {"CommonFile::sedFileItem (replace)", [&](const std::string& p) { CommonFile::sedFileItem(p, {}, big); }},
        {"CommonFile::copyFile",
         [&](const std::string& p) {
             tmp_.write("source", big);
             CommonFile::copyFile(tmp_.file("source"), p);
         }},
        {"CommonFile::replaceLinkedFile", [&](const std::string& p) { CommonFile::replaceLinkedFile(p, big); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string f = dir_ + "/record" + std::to_string(n++) + ".json";
        { std::ofstream(f) << R"({"k": "old"})"; }
        fill();
        EXPECT_ANY_THROW(c.write(f)) << c.what;
        EXPECT_EQ(slurp(f), R"({"k": "old"})") << c.what;
        fs::remove(dir_ + "/fill");
        EXPECT_EQ(entries(dir_), static_cast<size_t>(n)) << c.what << " left a temporary file";
    }
}

// An addition on a full file system is whole or not there: the file never
// ends in half a line (records are read line by line).
TEST_F(ReplaceOnFullDisk, FailedAppendLeavesNoHalfLine) {
    const std::string f = dir_ + "/alert.log";
    { std::ofstream(f) << "first record\n"; }
    fill();
    // The file's own page still has room for part of the line, not for all.
    EXPECT_THROW(CommonFile::appendWhole(f, std::string(6000, 'r') + "\n"), std::runtime_error);
    EXPECT_EQ(slurp(f), "first record\n");
    EXPECT_TRUE(CommonFile::appendWhole(f, "second record\n"));  // fits in the page
    EXPECT_EQ(slurp(f), "first record\nsecond record\n");
    fs::remove(dir_ + "/fill");
    EXPECT_TRUE(CommonFile::appendWhole(f, std::string(6000, 'r') + "\n"));
    EXPECT_EQ(slurp(f).size(), 13u + 14u + 6001u);
}

// A link to a file elsewhere stays a link; the file it leads to is replaced
// in its own directory with its mode.
TEST(ReplaceFile, LinkedFileKeepsTheLinkAndTheTargetsMode) {
    TempDir tmp{"olvu_replace_link"};
    tmp.write("store/ifcfg-eth0", "ONBOOT=yes\n");
    ::chmod(tmp.file("store/ifcfg-eth0").c_str(), 0604);
    fs::create_directories(tmp.file("scripts"));
    fs::create_symlink("../store/ifcfg-eth0", tmp.file("scripts/ifcfg-eth0"));
    CommonFile::replaceLinkedFile(tmp.file("scripts/ifcfg-eth0"), "ONBOOT=no\n");
    EXPECT_TRUE(fs::is_symlink(tmp.file("scripts/ifcfg-eth0")));
    EXPECT_EQ(slurp(tmp.file("store/ifcfg-eth0")), "ONBOOT=no\n");
    EXPECT_EQ(modeOf(tmp.file("store/ifcfg-eth0")), 0604u);
    EXPECT_EQ(entries(tmp.file("store")), 1u);
    EXPECT_EQ(entries(tmp.file("scripts")), 1u);
    // A link that leads nowhere is an error, not a new file at its place.
    fs::create_symlink("../store/missing", tmp.file("scripts/ifcfg-eth1"));
    EXPECT_THROW(CommonFile::replaceLinkedFile(tmp.file("scripts/ifcfg-eth1"), "x"), std::runtime_error);
    EXPECT_TRUE(fs::is_symlink(tmp.file("scripts/ifcfg-eth1")));
}
