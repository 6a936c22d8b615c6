#pragma once
// The BMC character device: IPMI-style frames between the monitor process and
// the BMC. One exchange at a time (sendCmd): the frame goes out with a fresh
// SEQ and the reply carrying that SEQ is taken from the reply table that the
// reader thread fills. The reader also answers the BMC's request for the
// agent token. All state is class-level, one set per process.
// Frames are read by FrameDecode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/cdev/FrameDecode.h"
#include "lib/common/text/Json.h"

// A frame as a list of numbers, as log lines print it; null for no frame.
Json frameJson(const Frame& f);
Json frameJson(const std::optional<Frame>& f);

// Device I/O of a platform. The platform-neutral layer does nothing.
class CharDeviceIo {
public:
    virtual ~CharDeviceIo() = default;
    virtual std::optional<int> open(const std::string&) { return std::nullopt; }
    virtual bool close(int) { return false; }
    // Bytes (possibly empty), or nothing after a failure.
    virtual std::optional<Frame> read(int) { return std::nullopt; }
    virtual bool write(int, const Frame&) { return false; }
    // Ends a pending read wait at once (service stop).
    virtual void wake() {}
};

class CharDevice : public BaseLibClass {
public:
    CharDevice() : BaseLibClass(BaseLibClass::Bare{}) {}
    const MethodTable& methods() const override;

    static constexpr size_t IPMI_CMD_MIN_LEN = 5;
    static constexpr size_t IPMI_READ_LEN = 255;
    // The reply table is looked at every POLL_INTERVAL seconds while a
    // sender waits.
    static constexpr double POLL_INTERVAL = 0.05;
    static constexpr double cdevErrorReportInterval = 3600;

    // One exchange. The reply; an empty frame when it was sent and no reply
    // came in time; nothing when it was not sent or sent without waiting.
    // `dropIf`, when given, is asked once the exchange has the device to
    // itself: true drops the frame unsent (e.g. its sender's registration
    // ended while it waited for the device). A non-zero `startTime` (a
    // Clock::monotonic() reading) cancels the exchange once more than
    // `timeout` seconds passed since then. `abandonIf`, when given, is asked
    // before the exchange, at every step (POLL_INTERVAL) of its waits for the
    // device and for the reply, and once it has the device: true ends the
    // exchange at once with nothing, unsent when it had not been sent (e.g.
    // the client it was made for has gone); it counts as no silence of the
    // BMC.
    static std::optional<Frame> sendCmd(Frame data, bool needWait = true, double timeout = 5,
                                        double startTime = 0, bool newSEQ = true,
                                        const std::function<bool()>& dropIf = {},
                                        const std::function<bool()>& abandonIf = {});

    static Frame formatTokenToIntList(const std::string& hex);
    static bool reportError();
    // The next SEQ that awaits no late reply, or -1 when all 64 do.
    static int generateNewSEQ();
    // How long a SEQ whose frame went without its reply stays out of use.
    static constexpr double LATE_REPLY_SECONDS = 30.0;

    // Service start and stop (the model's startRequest and stopRequest).
    static Json startService(const Json& requestData);
    static Json stopService(const Json& requestData);
    Json startRequest(const CallArgs& args);
    Json stopRequest(const CallArgs& args);

    static bool keepRunning();
    static bool isOpen();
    static std::string devPath();

    // The platform's device I/O (installed by the Linux layer; tests install
    // their own).
    static void setIo(std::shared_ptr<CharDeviceIo> io);
    static std::shared_ptr<CharDeviceIo> io();

    // Test seams: the SEQ of the next exchange and the reply table.
    // resetForTest forgets what earlier exchanges left (filed replies, SEQs
    // held for a late reply, the BMC's silence, the error report's time),
    // so that each test starts as a fresh process would.
    static void resetForTest();
    static void setNextSEQ(int seq);
    static size_t pendingReplies();
    // Marks the device failed, as a failed write does.
    static void setReadError(bool flag);
    static bool readError();
    static int currentFd();

protected:
    // One line when the BMC leaves an exchange unanswered after answering,
    // one when it answers again (under the send lock).
    static void noteAnswered(bool answered);
    static void readThread();
    static void openThread();
    static bool tryHandleTokenReq(const Frame& frame);
    static void sendTokenResp(uint8_t seq, double receivedAt);
};
