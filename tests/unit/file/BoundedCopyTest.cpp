#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/common/file/BoundedCopy.h"
#include "lib/common/file/UniqueFd.h"
#include "tests/support/TempDir.h"

namespace {

class BoundedCopyTest : public ::testing::Test {
protected:
    TempDir tmp_{"olvu_bcopy"};
    int openRead(const std::string& rel) const {
        return ::open(tmp_.file(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    // Copies `rel` with `limit` into "copy": its content.
    std::string copyOf(const std::string& rel, long long limit, long long* copied = nullptr) const {
        UniqueFd in(openRead(rel));
        UniqueFd out(::open(tmp_.file("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        long long n = BoundedCopy::copyTail(in.get(), out.get(), limit, rel);
        if (copied) *copied = n;
        return tmp_.read("copy");
    }
};

}  // namespace

// The newest `limit` bytes, or all of a smaller file; no bound at 0.
TEST_F(BoundedCopyTest, CopiesTheNewestPartUpToTheLimit) {
    tmp_.write("log", "0123456789");
    const struct {
        long long limit;
        const char* want;
    } cases[] = {{0, "0123456789"}, {-1, "0123456789"}, {4, "6789"}, {10, "0123456789"}, {11, "0123456789"},
                 {1, "9"}};
    for (const auto& c : cases) {
        long long copied = -1;
        EXPECT_EQ(copyOf("log", c.limit, &copied), c.want) << c.limit;
        EXPECT_EQ(copied, static_cast<long long>(std::string(c.want).size())) << c.limit;
    }
    tmp_.write("empty", "");
    EXPECT_EQ(copyOf("empty", 4), "");
}

// A sparse file of 64 GiB: only the bound is read and written.
TEST_F(BoundedCopyTest, SparseFileFarLargerThanTheLimit) {
    {
        UniqueFd fd(::open(tmp_.file("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::pwrite(fd.get(), "end\n", 4, (64LL << 30) - 4), 4);
    }
    const std::string copy = copyOf("sparse", 4096);
    ASSERT_EQ(copy.size(), 4096u);
    EXPECT_EQ(copy.substr(4092), "end\n");
}

// Only a regular file with one link is taken.
TEST_F(BoundedCopyTest, RefusesOtherNodesAndSecondLinks) {
    tmp_.write("one", "x");
    tmp_.write("two", "x");
    ASSERT_EQ(::link(tmp_.file("two").c_str(), tmp_.file("two-again").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp_.file("fifo").c_str(), 0600), 0);
    const struct {
        const char* rel;
        const char* refusal;
    } cases[] = {{"one", ""}, {"two", "has 2 links"}, {"fifo", "is not a regular file"}, {".", "is not a regular file"}};
    for (const auto& c : cases) {
        UniqueFd fd(openRead(c.rel));
        ASSERT_GE(fd.get(), 0) << c.rel;
        EXPECT_EQ(BoundedCopy::refusal(fd.get()), c.refusal) << c.rel;
    }
}

// The start of a file in a directory that others may have written: a link is
// never followed and a FIFO never waited on (the read would block with no
// writer), a second link or another owner's file is not read, and no more
// than the bound is read.
TEST_F(BoundedCopyTest, ReadsTheStartOfOnlyAnOwnRegularFileThroughTheDirectory) {
    tmp_.write("report", "0123456789");
    tmp_.write("secret", "root only");
    tmp_.write("two", "x");
    ASSERT_EQ(::link(tmp_.file("two").c_str(), tmp_.file("two-again").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.file("secret").c_str(), tmp_.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(tmp_.file("dir").c_str(), 0700), 0);
    UniqueFd dir(::open(tmp_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
    const uid_t me = ::geteuid();
    const struct {
        const char* name;
        std::vector<uid_t> owners;
        size_t limit;
        const char* refusal;
        const char* text;
    } cases[] = {
        {"report", {me}, 100, "", "0123456789"},
        {"report", {me}, 4, "", "0123"},
        {"report", {me + 1, me}, 100, "", "0123456789"},
        {"report", {me + 1}, 100, "", ""},
        {"link", {me}, 100, "is a symbolic link", ""},
        {"fifo", {me}, 100, "is not a regular file", ""},
        {"dir", {me}, 100, "is not a regular file", ""},
        {"two", {me}, 100, "has 2 links", ""},
        {"gone", {me}, 100, "cannot be read (No such file or directory)", ""},
    };
    for (const auto& c : cases) {
        std::string text = "left over";
        std::string want = c.refusal;
        if (c.owners == std::vector<uid_t>{me + 1}) want = "belongs to uid " + std::to_string(me);
        EXPECT_EQ(BoundedCopy::readHeadAt(dir.get(), c.name, c.owners, c.limit, text), want) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}
