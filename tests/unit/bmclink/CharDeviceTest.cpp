// The BMC character device over a socket pair: exchanges by SEQ, time-outs,
// late and short replies, the agent-token answer and the service start/stop.
#include "tests/unit/bmclink/BmcLinkTestSupport.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

using namespace bmclinktest;

namespace {

using sim::bmc::Fault;

Frame heartbeatReq() { return Register::heartbeatFrame(); }

// The BMC answers the next frame of `key` `ms` late.
void answerLate(PairBmc& bmc, const std::string& key, int ms) {
    Fault late;
    late.delayMs = ms;
    late.remaining = 1;
    bmc.frames.setFault(key, late);
}

// The sender's clock: its time moves only for the waits of the thread that
// made it (the test's, which sends), each wait by `stretch` times its length
// (a poll that oversleeps on a loaded host takes longer than it asked). The
// device's own threads (reader, re-opener) wait for real and leave the time
// alone, however often the scheduler lets them run.
class SenderClock : public Clock {
public:
    explicit SenderClock(double stretch = 1.0) : stretch_(stretch) {}
    double now() const override { return 1700000000.0 + monotonic(); }
    double monotonic() const override {
        std::lock_guard<std::mutex> g(m_);
        return mono_;
    }
    bool waitFor(double seconds, Interrupt* intr = nullptr) override {
        if (std::this_thread::get_id() != sender_) return real_.waitFor(seconds, intr);
        if (intr && intr->triggered()) return true;
        std::lock_guard<std::mutex> g(m_);
        mono_ += std::max(seconds, 0.0) * stretch_;
        return false;
    }

private:
    const std::thread::id sender_ = std::this_thread::get_id();
    const double stretch_;
    SystemClock real_;
    mutable std::mutex m_;
    double mono_ = 1000.0;
};

class bmclinkCharDevice : public Fixture {
protected:
    // Exchanges with a silent BMC on a SenderClock of `stretch`, one per
    // reply time-out (none: the default of 5 s): each gives an empty reply
    // once its time-out has passed on the clock the device reads, and no
    // later than one poll after.
    void expectEmptyRepliesAtTheDeadline(double stretch, const std::vector<std::optional<double>>& timeouts) {
        PairBmc bmc;
        startDevice(bmc);
        Fault silent;
        silent.action = Fault::Action::Silent;
        bmc.frames.setFault("*", silent);
        for (const std::optional<double>& timeout : timeouts) {
            auto clock = std::make_shared<SenderClock>(stretch);
            Clock::set(clock);
            const double limit = timeout.value_or(5.0);
            const double begun = clock->monotonic();
            auto r = timeout ? CharDevice::sendCmd(heartbeatReq(), true, *timeout) : CharDevice::sendCmd(heartbeatReq());
            const double waited = clock->monotonic() - begun;
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->empty());
            EXPECT_GE(waited, limit - 1e-9) << "stretch " << stretch << ", timeout " << limit;
            EXPECT_LE(waited, limit + CharDevice::POLL_INTERVAL * stretch + 1e-9)
                << "stretch " << stretch << ", timeout " << limit;
        }
    }
};

TEST_F(bmclinkCharDevice, NotOpenSendsNothing) {
    EXPECT_FALSE(CharDevice::sendCmd({0x01, 0x03, 0x18, 0x00, 0x01}).has_value());
    EXPECT_EQ(CharDevice::stopService(nullptr), Json::array({200, "Char device already stopped."}));
}

// A host whose device is missing at the start still starts: one line says
// so, exchanges send nothing (without an error line each), and the
// re-opener opens the device once it is there.
TEST_F(bmclinkCharDevice, StartWithoutDeviceKeepsTryingToOpenIt) {
    auto capture = LogCapture::onCommonLogger();
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    PairBmc bmc;
    std::atomic<bool> present{false};
    std::atomic<int> opens{0};
    auto io = std::make_shared<Linux::CharDeviceIo>();
    io->setOpenHook([&](const std::string&) -> std::optional<int> {
        ++opens;
        if (!present) return std::nullopt;
        return bmc.open();
    });
    CharDevice::setIo(io);
    EXPECT_EQ(CharDevice::startService(nullptr), Json::array({200, "Start char device thread successfully."}));
    EXPECT_TRUE(CharDevice::keepRunning());
    EXPECT_FALSE(CharDevice::isOpen());
    EXPECT_TRUE(capture->has("ERROR Char device open failed: /dev/net_cdev is not available, trying again every 10 s."));
    EXPECT_FALSE(CharDevice::sendCmd({0x01, 0x03, 0x18, 0x00, 0x01}, false).has_value());
    EXPECT_FALSE(capture->has("Failed to send data"));
    // The re-opener's first try (at once) fails quietly: the start said it.
    for (int i = 0; i < 2000 && opens < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(capture->has("Failed to open character device"));

    present = true;
    for (int i = 0; i < 2000 && !CharDevice::isOpen(); ++i) {
        clock->advance(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(CharDevice::isOpen());
    // The opener logs right after it has published the descriptor.
    for (int i = 0; i < 2000 && !capture->has("Character device open successfully."); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(capture->has("Character device open successfully."));
    EXPECT_EQ(CharDevice::stopService(nullptr), Json::array({200, "Stop char device successfully."}));
    Logger::resetForTest();
}

TEST_F(bmclinkCharDevice, ExchangeMatchesSeqAndWraps) {
    PairBmc bmc;
    startDevice(bmc);
    auto reply = CharDevice::sendCmd({0x01, 0x03, 0x18, 0x00, 0x01});
    ASSERT_TRUE(reply.has_value());
    ASSERT_GE(reply->size(), 16u);
    EXPECT_EQ((*reply)[3], 0);  // first exchange uses SEQ 0
    EXPECT_EQ((*reply)[5], 0);

    CharDevice::setNextSEQ(63);
    auto r63 = CharDevice::sendCmd(heartbeatReq());
    auto r0 = CharDevice::sendCmd(heartbeatReq());
    ASSERT_TRUE(r63 && r0);
    ASSERT_GE(r63->size(), 5u);
    ASSERT_GE(r0->size(), 5u);
    EXPECT_EQ((*r63)[3], 63);
    EXPECT_EQ((*r0)[3], 0);
}

TEST_F(bmclinkCharDevice, FrameLengthLimits) {
    PairBmc bmc;
    startDevice(bmc);
    EXPECT_FALSE(CharDevice::sendCmd({0x01, 0x02, 0x18}).has_value());
    EXPECT_TRUE(CharDevice::sendCmd({}, true).has_value() == false);
    // Four bytes are sent (the BMC drops them as too short; no reply).
    Clock::set(std::make_shared<FakeClock>());
    auto r = CharDevice::sendCmd({0x01, 0x02, 0x18, 0x00});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    auto rec = bmc.recorder.waitFor([](const Json& j) { return j["kind"] == "frame" && j["bytes"].size() == 4; },
                                    std::chrono::seconds(5));
    EXPECT_TRUE(rec.has_value());
}

TEST_F(bmclinkCharDevice, SilentBmcTimesOutWithEmptyReply) {
    expectEmptyRepliesAtTheDeadline(1.0, {std::nullopt, 1.0});
}

// The reply wait ends at its deadline on the monotonic clock, however long
// each of its polls takes.
TEST_F(bmclinkCharDevice, ReplyWaitEndsAtItsDeadlineWhenPollsOversleep) {
    expectEmptyRepliesAtTheDeadline(1.6, {5.0, 1.0});
}

// A sender that gives up when the device comes too late (the frames of the
// service stop) waits for the device no longer than its bound, however long
// the exchange that holds it waits for the silent BMC's reply; its frame is
// not sent.
TEST_F(bmclinkCharDevice, ASenderWithAStartTimeWaitsForTheDeviceOnlyUntilItsBound) {
    PairBmc bmc;
    startDevice(bmc);
    Fault silent;
    silent.action = Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    // The holder's reply wait lasts until the test moves this clock.
    auto clock = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(clock);
    auto isFrame = [](const char* key) {
        return [key](const Json& r) { return r["kind"] == "frame" && r["key"] == key; };
    };
    std::thread holder([] { CharDevice::sendCmd(heartbeatReq()); });
    EXPECT_TRUE(bmc.recorder.waitFor(isFrame("heartbeat"), std::chrono::seconds(20)));
    const uint64_t since = bmc.recorder.lastId();
    std::atomic<bool> gaveUp{false};
    std::optional<Frame> answer = Frame{0xFF};
    std::thread stopFrame([&] {
        answer = CharDevice::sendCmd(Register::regFrame(false), true, 1, clock->monotonic());
        gaveUp = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gaveUp && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gaveUp) << "the frame waited for the device past its bound";
    // Whatever happened, the holder's wait ends now.
    clock->advance(10);
    holder.join();
    stopFrame.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(bmc.recorder.list("frame", since).empty()) << Json(bmc.recorder.list("frame", since)).dump();
}

TEST_F(bmclinkCharDevice, LateReplyIsRemovedBeforeItsSeqIsReused) {
    PairBmc bmc;
    startDevice(bmc);
    answerLate(bmc, "heartbeat", 300);
    CharDevice::setNextSEQ(0);
    auto r = CharDevice::sendCmd(heartbeatReq(), true, 0.1);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    // The late reply arrives and is filed under SEQ 0.
    for (int i = 0; i < 200 && CharDevice::pendingReplies() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(CharDevice::pendingReplies(), 1u);
    // The next exchange drawing SEQ 0 removes it before sending.
    CharDevice::setNextSEQ(0);
    Fault silent;
    silent.action = Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    r = CharDevice::sendCmd(heartbeatReq(), true, 0.1);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(CharDevice::pendingReplies(), 0u);
}

// A frame given up before its reply came leaves that reply on its way: its
// SEQ is not drawn again meanwhile, so the late reply is never taken for a
// later frame's.
TEST_F(bmclinkCharDevice, ALateReplyToAnotherCommandIsNotTakenUnderItsSeq) {
    PairBmc bmc;
    startDevice(bmc);
    answerLate(bmc, "heartbeat", 1500);
    answerLate(bmc, "getDeviceId", 3000);
    CharDevice::setNextSEQ(9);
    EXPECT_TRUE(CharDevice::sendCmd(heartbeatReq(), true, 0.05)->empty());
    // SEQ 9 comes next while the heartbeat's reply is still on its way.
    CharDevice::setNextSEQ(9);
    auto r = CharDevice::sendCmd({0x01, 0x03, 0x18, 0x00, 0x01}, true, 10);
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(r->size(), 16u) << Json(*r).dump();
    EXPECT_EQ((*r)[4], 0x01) << "the heartbeat's late reply was taken for the device id";
    EXPECT_NE((*r)[3], 9) << "a SEQ was drawn again while its late reply was on its way";
}

// The OEM requests share one command byte (0x93) and are told apart by a
// sub-command (byte 8) that no reply repeats: a label read given up before
// its reply came leaves that reply on its way, and it is not taken for a
// device-name read that comes next (the BMC never answers that one).
TEST_F(bmclinkCharDevice, ALateReplyToAnotherOemSubCommandIsNotTakenUnderItsSeq) {
    PairBmc bmc;
    startDevice(bmc);
    const auto& v = productInfo::kMakerVendorIpmi;
    const std::string bdf = "0000:3b:00.0";
    auto oemRead = [&](uint8_t sub) {
        Frame f = {0x01, 0x00, 0xC0, 0x00, 0x93, v[0], v[1], v[2], sub, 0x01, 0x02, static_cast<uint8_t>(bdf.size())};
        f.insert(f.end(), bdf.begin(), bdf.end());
        f[1] = static_cast<uint8_t>(f.size() - 2);
        return f;
    };
    std::string error;
    ASSERT_TRUE(bmc.frames.setState(
        {{"pcieDevices", {{bdf, {{"silkscreen", "LABEL-OF-SLOT"}, {"name", "N"}, {"slot", "S"}}}}}}, &error))
        << error;
    auto seen = [&](const char* kind, const char* key) {
        return bmc.recorder.waitFor([&](const Json& r) { return r["kind"] == kind && r["key"] == key; },
                                    std::chrono::seconds(20))
            .has_value();
    };
    // The label read's reply waits until the test lets it go.
    Fault held;
    held.held = true;
    held.remaining = 1;
    bmc.frames.setFault("silkscreen", held);
    CharDevice::setNextSEQ(9);
    auto given = CharDevice::sendCmd(oemRead(0x40), true, 0.05);
    ASSERT_TRUE(given.has_value());
    EXPECT_TRUE(given->empty());
    ASSERT_TRUE(seen("held", "silkscreen"));
    // SEQ 9 comes next for a device-name read, which the BMC leaves
    // unanswered; the label read's late reply comes during its wait (5 s of
    // the real clock: the device's own threads share the clock).
    Fault silent;
    silent.action = Fault::Action::Silent;
    silent.remaining = 1;
    bmc.frames.setFault("deviceName", silent);
    CharDevice::setNextSEQ(9);
    std::optional<Frame> r;
    std::thread reader([&] { r = CharDevice::sendCmd(oemRead(0x43), true, 5); });
    EXPECT_TRUE(seen("silent", "deviceName"));
    EXPECT_EQ(bmc.frames.releaseHeld(), 1u);
    reader.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty()) << "the label read's late reply was taken for the device name: " << Json(*r).dump();
}

TEST_F(bmclinkCharDevice, NewSeqFalseTakesAnEarlierFiledReply) {
    PairBmc bmc;
    startDevice(bmc);
    answerLate(bmc, "heartbeat", 200);
    CharDevice::setNextSEQ(5);
    EXPECT_TRUE(CharDevice::sendCmd(heartbeatReq(), true, 0.05)->empty());
    for (int i = 0; i < 200 && CharDevice::pendingReplies() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Fault silent;
    silent.action = Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    Frame f = heartbeatReq();
    f[3] = 5;
    auto r = CharDevice::sendCmd(f, true, 1, 0, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(r->size(), 5u);
    EXPECT_EQ((*r)[3], 5);
}

TEST_F(bmclinkCharDevice, ShortAndOddFramesFromTheBmc) {
    PairBmc bmc;
    startDevice(bmc);
    // Under five bytes: dropped.
    uint8_t shortFrame[] = {0x01, 0x02, 0xC4, 0x07};
    ASSERT_EQ(::write(bmc.bmcFd, shortFrame, sizeof(shortFrame)), 4);
    // Nine bytes in the token-request pattern: filed as a reply.
    auto v = ProductInfo::currentVendorIpmi();
    uint8_t nine[] = {0x01, 0x07, 0xC0, 0x09, 0x94, v[0], v[1], v[2], 0x39};
    ASSERT_EQ(::write(bmc.bmcFd, nine, sizeof(nine)), 9);
    for (int i = 0; i < 200 && CharDevice::pendingReplies() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CharDevice::pendingReplies(), 1u);
}

TEST_F(bmclinkCharDevice, AnswersTheAgentTokenRequest) {
    PairBmc bmc;
    startDevice(bmc);
    // No agent token yet: no answer.
    EXPECT_FALSE(bmc.frames.requestAgentToken("net_cdev", std::chrono::milliseconds(300)).has_value());
    std::string token(64, 'a');
    token.replace(0, 4, "09Af");
    BaseLibAdapter::setOLVUToken(token);
    auto got = bmc.frames.requestAgentToken("net_cdev", std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text::lower(*got), text::lower(token));
    auto sent = bmc.recorder.list("frame");
    bool found = false;
    for (const auto& r : sent) {
        if (r["bytes"].size() == 41) {
            found = true;
            EXPECT_EQ(r["bytes"][1], 0x29);
            EXPECT_EQ(r["bytes"][2], 0xC4);
            EXPECT_EQ(r["bytes"][4], 0x94);
            EXPECT_EQ(r["bytes"][9], 0x09);
            EXPECT_EQ(r["bytes"][10], 0xAF);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(bmclinkCharDevice, FailedWriteMarksTheDeviceForReopen) {
    PairBmc bmc;
    int opens = 0;
    auto io = std::make_shared<Linux::CharDeviceIo>();
    io->setOpenHook([&](const std::string&) {
        ++opens;
        return bmc.open();
    });
    CharDevice::setIo(io);
    ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
    // A write to a dead descriptor fails and sets the re-open flag.
    EXPECT_FALSE(io->write(-1, {0x01, 0x02, 0x03, 0x04}));
    EXPECT_TRUE(CharDevice::readError());
    EXPECT_EQ(CharDevice::stopService(nullptr), Json::array({200, "Stop char device successfully."}));
    EXPECT_FALSE(CharDevice::isOpen());
    EXPECT_GE(opens, 1);
}

// The stop and the re-opener close the descriptor that the reader may be
// waiting on: the reader closes it itself once its wait ends, so no close
// runs under its epoll_ctl or read (the thread checker watches this), and the
// descriptor is closed all the same.
TEST_F(bmclinkCharDevice, CloseWhileTheReaderWaits) {
    for (int round = 0; round < 3; ++round) {
        PairBmc bmc;
        std::atomic<int> opened{-1};
        auto io = std::make_shared<Linux::CharDeviceIo>();
        io->setOpenHook([&](const std::string&) -> std::optional<int> {
            auto fd = bmc.open();
            if (fd) opened = *fd;
            return fd;
        });
        CharDevice::setIo(io);
        ASSERT_EQ(CharDevice::startService(nullptr)[0], 200);
        ASSERT_TRUE(CharDevice::isOpen());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is in its wait
        EXPECT_EQ(CharDevice::stopService(nullptr), Json::array({200, "Stop char device successfully."}));
        EXPECT_FALSE(CharDevice::isOpen());
        // The descriptor is closed, by the stop or by the reader after it.
        bool closed = false;
        for (int i = 0; i < 300 && !closed; ++i) {
            closed = ::fcntl(opened.load(), F_GETFD) == -1 && errno == EBADF;
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(closed) << "round " << round;
    }
}

TEST_F(bmclinkCharDevice, ModelEntrySend) {
    PairBmc bmc;
    Linux::CharDevice dev;
    CharDevice::setIo(std::make_shared<Linux::CharDeviceIo>());
    CallArgs args;
    args.items = {"send", bmc.agentFd, Json::array({0x01, 0x03, 0x18, 0x00, 0x01})};
    EXPECT_EQ(dev.getAllInfo(args), Json::array({200, "OK"}));
    args.items = {"send", "x", Json::array({1})};
    EXPECT_EQ(dev.getAllInfo(args), Json::array({400, "invalid parameter."}));
    args.items = {"send", -1, Json::array({1, 2, 3, 4})};
    EXPECT_EQ(dev.getAllInfo(args), Json::array({400, "Send data failed"}));
    args.items = {"recv"};
    EXPECT_EQ(dev.getAllInfo(args), Json::array({404, "no handler for request ['recv']."}));
    CharDevice::setReadError(false);
}

TEST(bmclinkCharDeviceToken, HexToBytes) {
    EXPECT_EQ(CharDevice::formatTokenToIntList("00ff10Ab"), (Frame{0x00, 0xFF, 0x10, 0xAB}));
    EXPECT_TRUE(CharDevice::formatTokenToIntList("0g").empty());
    EXPECT_TRUE(CharDevice::formatTokenToIntList("abc").empty());
}

}  // namespace

namespace {

size_t countLines(const LogCapture& log, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

// Every SEQ awaits the late reply of a frame that went without it: nothing
// is sent (said once) until those replies come.
TEST_F(bmclinkCharDevice, WithEverySeqAwaitingALateReplyNothingIsSentUntilOneComes) {
    PairBmc bmc;
    startDevice(bmc);
    auto capture = LogCapture::onCommonLogger();
    Fault held;
    held.held = true;
    held.remaining = 64;
    bmc.frames.setFault("heartbeat", held);
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(CharDevice::sendCmd(heartbeatReq(), true, 0.01)->empty()) << i;
    const uint64_t since = bmc.recorder.lastId();
    EXPECT_FALSE(CharDevice::sendCmd(heartbeatReq(), true, 0.01).has_value());
    EXPECT_FALSE(CharDevice::sendCmd(heartbeatReq(), true, 0.01).has_value());
    EXPECT_TRUE(bmc.recorder.list("frame", since).empty()) << Json(bmc.recorder.list("frame", since)).dump();
    EXPECT_EQ(countLines(*capture, "No SEQ is free"), 1u);
    // The late replies come (once the BMC holds all 64); the SEQs are free.
    size_t released = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (released < 64 && std::chrono::steady_clock::now() < until) {
        released += bmc.frames.releaseHeld();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(released, 64u);
    auto r = CharDevice::sendCmd(heartbeatReq(), true, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(r->size(), 5u) << "no reply after the late ones came";
}


// A BMC that stops answering is logged once, however long it stays silent,
// and once when it answers again.
TEST_F(bmclinkCharDevice, SilenceIsLoggedOnceAndTheRecoveryOnce) {
    auto capture = LogCapture::onCommonLogger();
    PairBmc bmc;
    startDevice(bmc);
    const Frame devId = {0x01, 0x03, 0x18, 0x00, 0x01};
    ASSERT_TRUE(CharDevice::sendCmd(devId, true, 1).value_or(Frame{}).size() > 5);
    Fault silent;
    silent.action = Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CharDevice::sendCmd(devId, true, 0.2), Frame{});
    EXPECT_EQ(countLines(*capture, "WARNING Vemo stopped answering over the character device."), 1u);
    EXPECT_EQ(countLines(*capture, "Vemo answers again"), 0u);
    bmc.frames.clearFaults();
    for (int i = 0; i < 2; ++i) EXPECT_GT(CharDevice::sendCmd(devId, true, 1).value_or(Frame{}).size(), 5u);
    EXPECT_EQ(countLines(*capture, "INFO Vemo answers again over the character device (silent for "), 1u);
    // Silent again: one more line each way.
    bmc.frames.setFault("*", silent);
    EXPECT_EQ(CharDevice::sendCmd(devId, true, 0.2), Frame{});
    bmc.frames.clearFaults();
    EXPECT_GT(CharDevice::sendCmd(devId, true, 1).value_or(Frame{}).size(), 5u);
    EXPECT_EQ(countLines(*capture, "Vemo stopped answering"), 2u);
    EXPECT_EQ(countLines(*capture, "Vemo answers again"), 2u);
    EXPECT_EQ(CharDevice::stopService(nullptr)[0], 200);
    Logger::resetForTest();
}

}  // namespace
