#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
