// Directory work through descriptors: links on the way (there from the start
// or swapped in between two steps) are never followed, and root's workspaces
// must be root's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/common/file/SafeDir.h"
#include "lib/common/file/UniqueFd.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class safeDir : public ::testing::Test {
public:
    void SetUp() override { tmp_.write("outside/secret", "outside"); }
    void TearDown() override { SafeDir::setStepHook(nullptr); }
    std::string path(const std::string& rel) const { return tmp_.file(rel); }
    void swapForLink(const std::string& rel) {
        fs::rename(path(rel), path(rel + ".moved"));
        fs::create_directory_symlink(path("outside"), path(rel));
    }
    static std::string readFd(int fd) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    TempDir tmp_{"olvu_safedir"};
};

// A link in the tree, and a directory swapped for a link just before the
// removal enters it: the links go, what they point at stays.
TEST_F(safeDir, RemovalNeverFollowsALink) {
    tmp_.write("tree/a/b/file", "x");
    tmp_.write("tree/c/file", "y");
    fs::create_directory_symlink(path("outside"), path("tree/link"));
    SafeDir::setStepHook([&](const std::string& what) {
        if (what == "enter tree/a/b") swapForLink("tree/a/b");
    });
    // The directory moved away under the walk keeps its parent: the removal
    // says that something stayed.
    EXPECT_FALSE(SafeDir::removeTree(path("tree")));
    EXPECT_EQ(tmp_.read("outside/secret"), "outside");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree/link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree/a/b"))));
    EXPECT_FALSE(fs::exists(path("tree/c")));
    EXPECT_EQ(tmp_.read("tree/a/b.moved/file"), "x");
    // Without interference the whole tree goes.
    SafeDir::setStepHook(nullptr);
    EXPECT_TRUE(SafeDir::removeTree(path("tree")));
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(tmp_.read("outside/secret"), "outside");
}

// The walk finds regular files only, and a directory swapped for a link
// before it is entered is not entered.
TEST_F(safeDir, WalkSkipsLinksAndWhatIsSwappedIn) {
    tmp_.write("tree/a.txt", "a");
    tmp_.write("tree/d/b.txt", "b");
    tmp_.write("tree/e/c.txt", "c");
    fs::create_symlink(path("outside/secret"), path("tree/file-link"));
    fs::create_directory_symlink(path("outside"), path("tree/dir-link"));
    ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0600), 0);
    SafeDir::setStepHook([&](const std::string& what) {
        if (what == "enter e") swapForLink("tree/e");
    });
    UniqueFd dir(SafeDir::openDirNoFollow(path("tree")));
    ASSERT_GE(dir.get(), 0);
    std::vector<std::string> rels;
    for (const auto& f : SafeDir::listFiles(dir.get())) rels.push_back(f.rel);
    EXPECT_EQ(rels, (std::vector<std::string>{"a.txt", "d/b.txt"}));
}

// Files are read through the directory the walk opened: swapping that
// directory for a link afterwards changes nothing, and a file that became a
// link is refused.
TEST_F(safeDir, ListedFilesAreReadThroughTheWalksDescriptors) {
    tmp_.write("tree/d/secret", "own");
    tmp_.write("tree/f", "file");
    UniqueFd dir(SafeDir::openDirNoFollow(path("tree")));
    auto files = SafeDir::listFiles(dir.get());
    ASSERT_EQ(files.size(), 2u);
    swapForLink("tree/d");
    fs::remove(path("tree/f"));
    fs::create_symlink(path("outside/secret"), path("tree/f"));
    UniqueFd own(SafeDir::openFile(files[0]));
    ASSERT_GE(own.get(), 0);
    EXPECT_EQ(readFd(own.get()), "own");
    EXPECT_LT(SafeDir::openFile(files[1]), 0);
    // By name below a base: a link at any step is refused.
    EXPECT_LT(SafeDir::openFileBelow(path("tree"), "d/secret"), 0);
    EXPECT_LT(SafeDir::openFileBelow(path("tree"), "f"), 0);
    UniqueFd direct(SafeDir::openFileBelow(path("tree"), "d.moved/secret"));
    EXPECT_GE(direct.get(), 0);
}

TEST_F(safeDir, RootOnlyWorkspaces) {
    struct Case {
        const char* what;
        std::function<void(safeDir&)> prepare;
        const char* rel;
        bool create;
        std::string reason;  // "" when accepted
    };
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases{
        {"missing ones are made", [](safeDir&) {}, "w/x/y", true, ""},
        {"missing without create", [](safeDir&) {}, "w/none", false, "cannot be opened"},
        {"group-writable", [](safeDir& f) { fs::create_directories(f.path("w/g")); ::chmod(f.path("w/g").c_str(), 0770); },
         "w/g/in", true, "writable by group or others"},
        {"other-writable parent",
         [](safeDir& f) { fs::create_directories(f.path("w/o/in")); ::chmod(f.path("w/o").c_str(), 0757); }, "w/o/in",
         false, "writable by group or others"},
        {"link on the way",
         [](safeDir& f) {
             fs::create_directories(f.path("w"));
             fs::create_directory_symlink(f.path("outside"), f.path("w/l"));
         },
         "w/l", true, "a link or not a directory"},
        {"leaves its parent", [](safeDir& f) { fs::create_directories(f.path("w")); }, "w/../outside", false,
         "leaves its parent"},
    };
    if (root)
        cases.push_back({"owned by another user",
                         [](safeDir& f) {
                             fs::create_directories(f.path("w/u"));
                             ASSERT_EQ(::chown(f.path("w/u").c_str(), 65534, 65534), 0);
                         },
                         "w/u", false, "owned by uid 65534"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("w"));
        c.prepare(*this);
        std::string error;
        int fd = SafeDir::openRootOnly(tmp_.str(), c.rel, c.create, error);
        if (c.reason.empty()) {
            ASSERT_GE(fd, 0) << error;
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            ::close(fd);
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_NE(error.find("is not a root-only directory ("), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

}  // namespace
