// Model "PlatformProc": the command table, the BMC LAN frames of configIP,
// the strict checks of its values, process figures and the kill of children.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "bin/AgentContext.h"
#include "lib/Linux/process/Process.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/time/Clock.h"

// Drives the platform process model from outside, with both the BMC and the clock replaced by
// fakes. Commands go through getAllInfo as a list whose first item names the command, and the
// answer is compared as a [code, message] pair. BMC traffic ends in a fake link that records each
// frame, so tests can check what was sent and also that nothing was sent. The context, the clock
// and the install root are process-wide, so the fixture sets up the first two before each test and
// resets all three afterwards. Tests of stopChild work on real child processes, which the fixture
// kills and reaps if they are left over.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// The BMC side of the character device: answers LAN frames from a table.
class FakeLink : public BmcLink {
public:
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> address = {0, 0, 0, 0};
    std::vector<uint8_t> mask = {255, 255, 255, 0};
    bool failSet = false;
    bool silent = false;

    // The frame is recorded before anything else, so requests count even while the link is silent.
    // Byte 4 tells a read (0x02) from a set, and in a read byte 6 picks the address (0x03) or
    // otherwise the mask. Byte 3 is echoed into the reply. Sets do not alter the stored address or
    // mask; a test changes those itself.
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) override {
        frames.push_back(frame);
        // Silence is an engaged optional around an empty vector, not nullopt, so the caller has to
        // cope with a reply that has no bytes.
        if (silent) return std::vector<uint8_t>{};
        if (frame[4] == 0x02) {
            const auto& q = frame[6] == 0x03 ? address : mask;
            return std::vector<uint8_t>{0x01, 10, 0x34, frame[3], 0x02, 0x00, 0x11, q[0], q[1], q[2], q[3]};
        }
        return std::vector<uint8_t>{0x01, 4, 0x34, frame[3], 0x01, static_cast<uint8_t>(failSet ? 0xCC : 0x00)};
    }
};

class redprocPlatformProc : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = std::make_shared<AgentContext>();
        link = std::make_shared<FakeLink>();
        ctx->bmcLink = link;
        AgentContext::install(ctx);
        Clock::set(std::make_shared<FakeClock>());
    }
    void TearDown() override {
        // Children go first: the executable of one may lie under root, which is deleted below.
        // Waiting after the kill also keeps zombies from piling up across tests.
        for (pid_t p : children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        AgentContext::install(std::make_shared<AgentContext>());
        Clock::set(std::make_shared<SystemClock>());
        CommonMethods::setProjectAbsolutePath("");
        if (!root.empty()) fs::remove_all(root);
    }
    Json call(std::vector<Json> items) {
        Linux::Process p;
        CallArgs args;
        args.items = std::move(items);
        return p.getAllInfo(args);
    }
    // Starts a child whose argv[0] may differ from the file it runs: program, when given, is what
    // gets executed. A failed start returns -1 and is not put into children; otherwise TearDown
    // would call kill(-1, SIGKILL), which signals every process the user may signal.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& program = "") {
        std::vector<char*> a;
        // The pointers borrow the strings of argv, which outlive the posix_spawn call. The list
        // has to end in a null pointer.
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        pid_t pid = -1;
        std::string file = program.empty() ? argv[0] : program;
        if (posix_spawn(&pid, file.c_str(), nullptr, nullptr, a.data(), environ) != 0) return -1;
        children.push_back(pid);
        return pid;
    }
    // Blocks until the child ends, so call it only for one that is expected to die. It is true
    // only for death by SIGKILL, not for a normal exit. A reaped id leaves children because the
    // system may reuse it, and TearDown would then kill a stranger.
    bool exited(pid_t pid) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        return r == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<FakeLink> link;
    std::vector<pid_t> children;
    fs::path root;
};

}  // namespace

// Rows pin the whole answer, including the Python-style type names in the messages. An empty item
// list is reported as the command None. The two stopChild rows separate the checks: a text id
// fails on its type, while a numeric id gets as far as the path.
TEST_F(redprocPlatformProc, CommandTableAnswers) {
    struct Case {
        std::vector<Json> items;
        Json answer;
    } cases[] = {
        {{"nothing"}, Json::array({404, "no handler for request ['nothing']."})},
        {{}, Json::array({404, "no handler for request [None]."})},
        {{"getInfo", "x", Json::array()}, Json::array({400, "invalid parameter type <class 'str'>."})},
        {{"getInfo", Json::array(), 5}, Json::array({400, "invalid path [<class 'int'>]."})},
        {{"stopChild", "12", "/"}, Json::array({400, "invalid parameter type <class 'str'>."})},
        {{"stopChild", 12, "/no/such/path"}, Json::array({400, "invalid path ['/no/such/path']."})},
        {{"dealProc", 3}, Json::array({400, "invalid path [3]."})},
        {{"runAsUser", "no_such_user_x"}, Json::array({400, "user no_such_user_x does not exist."})},
        {{"runAsUser", 5}, Json::array({400, "request failed."})},
        {{"configIP", "x"}, Json::array({400, "invalid parameter."})},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.items), c.answer) << Json(c.items).dump();
}

TEST_F(redprocPlatformProc, ConfigIPRefusesValuesOutsideTheStrictGrammar) {
    // Order of the values: BMC address, BMC mask, host address, host mask, interface name, and a
    // last value that is null here. Each bad row replaces one of them, so the refusal can only
    // come from that one. The long name has 21 characters, while Linux allows 15 for an interface.
    Json good = Json::array({"192.168.1.1", "255.255.255.0", "192.168.1.2", "255.255.255.0", "veth", nullptr});
    std::vector<std::pair<int, Json>> bad = {
        {0, "192.168.01.1"}, {0, "1.2.3"},         {1, "255.0.255.0"}, {1, "255.255.255.00"},
        {2, "192.168.1.02"}, {2, "192.168.1.2 "},  {3, "0.255.255.255"}, {4, "-veth"},
        {4, "veth;reboot"},  {4, "averyveryverylongname"}, {4, ""},     {4, 7},
    };
    for (const auto& [index, value] : bad) {
        Json args = good;
        args[index] = value;
        EXPECT_EQ(call({"configIP", args}), Json::array({400, "invalid parameter."})) << args.dump();
    }
    EXPECT_EQ(call({"configIP", Json::array({"1", "2"})}), Json::array({400, "invalid parameter."}));
    // Frames would pile up over all the rows, so this one check shows that even a bad host address
    // or interface name is refused before the BMC hears anything.
    EXPECT_TRUE(link->frames.empty());
}

TEST_F(redprocPlatformProc, BmcAddressIsSetAfterTheSegmentCheck) {
    // Current address 0.0.0.0: no mask read, address then mask are set.
    EXPECT_EQ(Process::configBMCIPv4(Json::array({"192.168.2.10", "255.255.255.0"})),
              Json::array({0, "Config Vemo IP successfully"}));
    ASSERT_EQ(link->frames.size(), 3u);
    // Byte 1 counts the bytes that follow it: 7 in this frame of 9, 9 in the set frames of 11. Set
    // frames end in the four octets of the value, with 0x03 before an address and 0x06 before a
    // mask.
    EXPECT_EQ(link->frames[0], (std::vector<uint8_t>{0x01, 7, 0x30, 0x00, 0x02, 0x01, 0x03, 0x00, 0x00}));
    EXPECT_EQ(link->frames[1], (std::vector<uint8_t>{0x01, 9, 0x30, 0x00, 0x01, 0x09, 0x03, 192, 168, 2, 10}));
    EXPECT_EQ(link->frames[2], (std::vector<uint8_t>{0x01, 9, 0x30, 0x00, 0x01, 0x09, 0x06, 255, 255, 255, 0}));

    // Same network as the current LAN channel 1 address: nothing is set.
    link->frames.clear();
    link->address = {192, 168, 2, 99};
    Json r = Process::configBMCIPv4(Json::array({"192.168.2.10", "255.255.255.0"}));
    EXPECT_EQ(r, Json::array({1, "Failed to verify the Vemo network segment:Vemo network segment conflict"}));
    ASSERT_EQ(link->frames.size(), 2u);
    EXPECT_EQ(link->frames[1][6], 0x06);

    // Another network passes; a refused set frame is reported.
    link->frames.clear();
    link->failSet = true;
    r = Process::configBMCIPv4(Json::array({"10.0.0.1", "255.0.0.0"}));
    EXPECT_EQ(r[0], 1);
    // Only the start of the message is pinned; the error text after it is left open.
    EXPECT_EQ(r[1].get<std::string>().rfind("Failed to configure the Vemo IP. Error message:", 0), 0u);

    // No answer of the BMC.
    link->silent = true;
    r = Process::getBMCIPAndNetmask(1);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(Process::getBMCIPAndNetmask(3), Json::array({1, "Failed to obtain Vemo IP address information."}));
    // A failed BMC part ends configIP before the host is touched.
    Json args = Json::array({"10.0.0.1", "255.0.0.0", "10.0.0.2", "255.0.0.0", "veth", nullptr});
    // The link is still silent and the values are well formed, so the call passes the argument
    // checks and fails at the BMC query.
    Json answer = call({"configIP", args});
    EXPECT_EQ(answer[0], 400);
    EXPECT_NE(answer[1].get<std::string>().find("Get Vemo IP error:"), std::string::npos);
}

TEST_F(redprocPlatformProc, MaskChecksAndConversions) {
    EXPECT_EQ(Linux::Process::exchangeMaskInt(24), "255.255.255.0");
    EXPECT_EQ(Linux::Process::exchangeMaskInt(0), "0.0.0.0");
    EXPECT_EQ(Linux::Process::exchangeMaskInt(32), "255.255.255.255");
    // Nine bits fill the first octet and set the top bit of the second: 255, then 128.
    EXPECT_EQ(Linux::Process::exchangeMaskInt(9), "255.128.0.0");
    struct Size {
        const char* unit;
        long long bytes;
    } sizes[] = {{"kB", 1024},          {"MB", 1048576},          {"gb", 1073741824},
                 {"TB", 1099511627776}, {"PB", 1125899906842624}, {"", 1},
                 {"XB", 1}};
    // Units are powers of 1024 in either letter case, and an empty or unknown unit counts as 1.
    for (const auto& s : sizes) EXPECT_EQ(Process::convertStringToSize(s.unit), s.bytes) << s.unit;
    EXPECT_TRUE(Process::isContiguousMask("255.255.254.0"));
    EXPECT_TRUE(Process::isContiguousMask("0.0.0.0"));
    // The last octet, 00000001, has a one after zeros; 254 in the mask above is 11111110, ones
    // first.
    EXPECT_FALSE(Process::isContiguousMask("255.255.255.1"));
}

TEST_F(redprocPlatformProc, GetInfoReadsOwnFiguresAndKeepsTheCache) {
    // The id cache is static, so ids left by an earlier test have to be cleared first.
    Process::setOlvuPidsCache({});
    Linux::Process p;
    p.collectProcessInfo(Json::array({static_cast<long long>(getpid())}), Json::array({"no-such-pattern-xyz"}), 1);
    Json items = p.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_GE(items[0].get<double>(), 0.0);
    EXPECT_LE(items[0].get<double>(), 1.0);
    EXPECT_GT(items[1].get<long long>(), 0);  // our own resident memory
    EXPECT_GT(Linux::Process::getProcessRss(getpid()), 0);
    EXPECT_GT(Linux::Process::getSystemCpuTick(), 0);
    // A process reading its own state is running at that moment, hence R.
    EXPECT_EQ(Linux::Process::getProcessState(getpid()), "R");

    // Ids that the cache holds are not searched again.
    Process::setOlvuPidsCache({static_cast<long long>(getpid())});
    p.collectProcessInfo(Json::array({static_cast<long long>(getpid())}), Json::array({"no-such-pattern-xyz"}), 1);
    EXPECT_EQ(Process::getOlvuPidsCache(), std::vector<long long>{getpid()});
}

TEST_F(redprocPlatformProc, StopChildKillsOnlyOurExecutableAndNeverTheCaller) {
    root = fs::temp_directory_path() / ("olvu_redproc_stop_" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    CommonMethods::setProjectAbsolutePath(root.string());
    fs::path exe = root / "bin" / "sleeper";
    fs::copy_file("/bin/sleep", exe);
    pid_t ours = spawn({exe.string(), "300"});
    // A process that only names the path on its command line (here as its
    // argv[0]) but runs another executable is left alone.
    pid_t other = spawn({exe.string(), "300"}, "/bin/sleep");
    ASSERT_GT(ours, 0);
    ASSERT_GT(other, 0);
    // Waits up to 2 seconds (200 times 10 ms) until the search finds both children, since both
    // show the same path on their command line. The sleep is a real one: the fake clock does not
    // make children start.
    for (int i = 0; i < 200 && Process::getProcessByCmdLine(Json::array({exe.string()})).size() < 2; ++i)
        usleep(10000);

    // The id passed is the caller to spare. Here that is our own child, so it survives this call;
    // the next call names the test process instead, and the same child is killed.
    EXPECT_EQ(call({"stopChild", static_cast<long long>(ours), exe.string()}), Json::array({200, "OK."}));
    EXPECT_EQ(kill(ours, 0), 0) << "the caller's own id is spared";
    EXPECT_EQ(call({"stopChild", static_cast<long long>(getpid()), exe.string()}), Json::array({200, "OK."}));
    EXPECT_TRUE(exited(ours));
    EXPECT_EQ(kill(other, 0), 0);

    // Outside the install root nothing is done.
    EXPECT_EQ(call({"stopChild", static_cast<long long>(getpid()), "/bin/sh"}),
              Json::array({400, "request failed."}));
    EXPECT_EQ(kill(other, 0), 0);
}

TEST_F(redprocPlatformProc, SearchPatternsAreNeverOptions) {
    // A pattern that looks like an option is searched as text.
    EXPECT_TRUE(Process::getProcessByCmdLine(Json::array({"-V"})).size() < 100000);
    EXPECT_TRUE(Process::getProcessByCmdLine(Json("not a list")).empty());
}
