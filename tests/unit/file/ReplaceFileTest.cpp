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
