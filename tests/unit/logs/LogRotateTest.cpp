/*
 * Tests how LogRotate follows a growing log and hands new text, with the offset reached, to its
 * callbacks. The fixture runs follow() on a thread of its own under a manual clock, and the
 * callback stores the pieces in a locked list that the test thread reads. A test changes the file
 * while the follower is parked in a wait, then moves the clock by the 2 s interval with step().
 * Where follow() is to end by itself, the test advances the clock and joins the thread instead,
 * because no further wait would come.
 */
#include <system_error>

#include "lib/common/log/LogRotate.h"
#include "tests/unit/logs/LogsTestSupport.h"

using namespace logstest;

namespace {

// Filled on the follower's thread and read on the test's, so both sides take the mutex; get()
// returns a copy that later pieces cannot change.
struct Received {
    std::mutex m;
    std::vector<std::pair<std::string, long long>> pieces;
    void add(const std::string& t, long long off) {
        std::lock_guard<std::mutex> g(m);
        pieces.emplace_back(t, off);
    }
    std::vector<std::pair<std::string, long long>> get() {
        std::lock_guard<std::mutex> g(m);
        return pieces;
    }
};

class logsRotate : public LogsFixture {
protected:
    void SetUp() override {
        LogsFixture::SetUp();
        // A static member, so a value left by one test would carry over into the next.
        LogRotate::FileSeekCount = 0;
        path_ = logDir_ / "messages";
        cb_ = std::make_shared<LogRotate::Callback>([this](const std::string& t, long long off) { got_.add(t, off); });
    }
    void TearDown() override {
        // Time stands still unless a test moves it, so the interrupt has to come before the join.
        // The join has to come before the members that the thread uses are destroyed.
        intr_.trigger();
        if (th_.joinable()) th_.join();
        LogsFixture::TearDown();
    }
    // Runs follow() with a 2 s interval on a thread and waits for its first wait.
    void run(long long start, size_t chunk = 1048576) {
        useClock(utc(2024, 5, 1, 12), false);
        follower_.setFilePath(path_.string());
        follower_.setCurPostion(start);
        follower_.registerCallbackFunc(cb_);
        th_ = std::thread([this, chunk] {
            // An exception leaving a thread function ends the whole process, so the expected kind
            // is turned into a flag that the test can check.
            try {
                follower_.follow(2, chunk, &intr_);
            } catch (const std::system_error&) {
                threw_ = true;
            }
            ended_ = true;
        });
        waitForWaits(1);
    }
    void joinEnded() {
        th_.join();
        EXPECT_TRUE(ended_);
    }

    fs::path path_;
    LogRotate follower_;
    Received got_;
    std::shared_ptr<LogRotate::Callback> cb_;
    Interrupt intr_;
    std::thread th_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> threw_{false};
};

TEST_F(logsRotate, StartsAtTheEndAndHandsOverAppendedText) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "line " + std::to_string(i) + "\n";
    writeFile(path_, hundred);
    run(0);
    step(2);
    EXPECT_TRUE(got_.get().empty());
    writeFile(path_, "new 1\nnew", true);
    step(2);
    writeFile(path_, " 2\n", true);
    step(2);
    auto p = got_.get();
    ASSERT_EQ(p.size(), 2u);
    // The offset is the position after the piece: 790 bytes of old text plus the 9 of "new 1\nnew"
    // give 799, and " 2\n" brings it to 802. Pieces follow the reads, not the line ends.
    EXPECT_EQ(p[0], std::make_pair(std::string("new 1\nnew"), static_cast<long long>(hundred.size() + 9)));
    EXPECT_EQ(p[1], std::make_pair(std::string(" 2\n"), static_cast<long long>(hundred.size() + 12)));
}

TEST_F(logsRotate, StartBeyondTheEndReadsFromTheBeginning) {
    writeFile(path_, "all of it\n");
    run(1000);
    step(2);
    auto p = got_.get();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], std::make_pair(std::string("all of it\n"), 10LL));
}

TEST_F(logsRotate, ResumesAtAGivenOffsetInChunks) {
    writeFile(path_, "0123456789");
    run(4, 4);
    step(2);
    step(2);
    step(2);
    auto p = got_.get();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], std::make_pair(std::string("4567"), 8LL));
    EXPECT_EQ(p[1], std::make_pair(std::string("89"), 10LL));
}

TEST_F(logsRotate, RestartsFromTheBeginningAfterACut) {
    writeFile(path_, "before the cut\n");
    // The follower now stands at offset 15. After the cut the file has 0 and later 3 bytes, so
    // reads from there find nothing until the return to the beginning.
    run(0);
    fs::resize_file(path_, 0);
    for (int i = 0; i < 4; ++i) step(2);
    writeFile(path_, "abc", true);  // still shorter than the old offset
    EXPECT_TRUE(got_.get().empty());
    step(2);  // fifth empty read: back to the beginning
    EXPECT_TRUE(capture_->has("File modified without appending, reopen log file " + path_.string() + "."));
    step(2);
    auto p = got_.get();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], std::make_pair(std::string("abc"), 3LL));
}

TEST_F(logsRotate, ReturnsWhenTheFileIsReplaced) {
    writeFile(path_, "old\n");
    run(0);
    writeFile(logDir_ / "messages.new", "new file\n");
    // The rename puts a different file under the same path, which ends follow() without an
    // exception and without handing over the new file's text.
    fs::rename(logDir_ / "messages.new", path_);
    clock_->advance(2);
    joinEnded();
    EXPECT_FALSE(threw_);
    EXPECT_TRUE(got_.get().empty());
}

TEST_F(logsRotate, FailsWhenTheFileDisappears) {
    writeFile(path_, "x\n");
    run(0);
    fs::remove(path_);
    clock_->advance(2);
    joinEnded();
    EXPECT_TRUE(threw_);
}

TEST_F(logsRotate, UnreadableFileReturnsAtOnce) {
    useClock(utc(2024, 5, 1, 12), false);
    LogRotate r;
    r.setFilePath((logDir_ / "missing").string());
    r.registerCallbackFunc(cb_);
    // Called on the test's own thread: a wait in here would never end, as nobody is left to move
    // the clock.
    r.follow(2);
    EXPECT_EQ(clock_->waits(), 0);
    EXPECT_TRUE(got_.get().empty());
}

TEST_F(logsRotate, NoCharacterIsSplitBetweenPieces) {
    writeFile(path_, "a\xc3\xa9z");  // "aéz"
    // The start beyond the end leads to offset 0. A plain two-byte cut would give "a" with half of
    // the next character, so the first piece stops after one byte.
    run(1000, 2);
    step(2);
    step(2);
    step(2);
    auto p = got_.get();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].first, "a");
    EXPECT_EQ(p[1].first, "\xc3\xa9");
    EXPECT_EQ(p[2], std::make_pair(std::string("z"), 4LL));
}

// A line of 1023 characters stays and one of 1024 is dropped, but a piece that is 1024 characters
// in total comes back whole.
TEST_F(logsRotate, FilterLargeLog) {
    std::string longLine(1500, 'L');
    std::string exact(1024, 'E');
    std::string below(1023, 'B');
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\n" + longLine + "\nb\n" + below + "\n",
         "a\nb\n" + below + "\n"},
        {"a\n" + exact + "\nb", "a\nb"},
        {std::string(1000, 's') + "\n", std::string(1000, 's') + "\n"},  // short pieces stay as they are
        {exact, exact},
    };
    for (const auto& c : cases) EXPECT_EQ(LogRotate::filterLargeLog(c.in), c.out);
    // Lines are measured in characters: 600 two-byte characters are a short line.
    std::string wide;
    // Each such line has 1200 bytes, which a count in bytes would drop.
    for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(LogRotate::filterLargeLog(wide + "\n" + wide), wide + "\n" + wide);
}

int g_calls = 0;
void countCall(const std::string&, long long) { ++g_calls; }
void failCall(const std::string&, long long) { throw std::runtime_error("broken"); }

TEST_F(logsRotate, CallbacksAreHeldOnceAndFailuresAreSkipped) {
    LogRotate r;
    g_calls = 0;
    r.registerCallbackFunc(countCall);
    r.registerCallbackFunc(countCall);
    r.registerCallbackFunc(failCall);
    // Two std::function objects cannot be compared, so the same shared pointer is registered twice
    // to show that it is held once. It comes after the throwing callback and must still receive
    // the text.
    r.registerCallbackFunc(cb_);
    r.registerCallbackFunc(cb_);
    EXPECT_EQ(r.callbackCount(), 3u);
    r.setCurPostion(42);
    r.doCallbackFunc("text");
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(got_.get(), (std::vector<std::pair<std::string, long long>>{{"text", 42}}));
    EXPECT_TRUE(capture_->has("reason is: broken."));
    r.unregisterCallbackFunc(countCall);
    r.unregisterCallbackFunc(countCall);
    r.unregisterCallbackFunc(failCall);
    EXPECT_EQ(r.callbackCount(), 1u);
}

}  // namespace
