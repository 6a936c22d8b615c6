// The ethtool change log: snapshots of ten ethtool queries per physical
// port, written only when an output changed, with an info line naming the
// lines that changed. A fake ethtool serves the rules; real veth interfaces
// in a network namespace show a real setting change being logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lib/Linux/nic/EthtoolLog.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/nic/NicNetnsSupport.h"

using namespace nictest;
using Linux::EthtoolLog;

namespace {

const std::string kPort = "0000:00:1c.0_0000:3b:00.0";

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Engine state shared by both fixtures: the Ethernet port document that a
// pass reads from the cache, and a capture of the common logger.
template <class Base>
class EthtoolLogBase : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        EthtoolLog::resetForTest();
        registerEthtoolLogClasses(LibAdapter::registry());
        this->ctx->ResourceLock["Nic"] = std::make_unique<std::mutex>();
        capture = LogCapture::onCommonLogger();
    }
    void TearDown() override {
        Logger::resetForTest();
        EthtoolLog::resetForTest();
        Base::TearDown();
    }
    void portDoc(const Json& type, const Json& name, const std::string& id = kPort) {
        LibAdapter::setResource(Json{{"PortType", type}, {"NICName", name}}, "Nic", "All", false, nullptr, nullptr,
                                {Json(id), nullptr, nullptr, nullptr});
    }
    void pass(const std::string& id = kPort) {
        EthtoolLog obj;
        obj.getPeriodInfo(CallArgs{nullptr, {Json(id)}});
    }
    fs::path snapshot(const std::string& id = kPort) { return this->install / "log/ethtool_log" / id; }
    size_t infoLines() {
        size_t n = 0;
        for (const auto& l : capture->lines()) n += text::contains(l, "result has changed") ? 1 : 0;
        return n;
    }
    std::shared_ptr<LogCapture> capture;
};

class EthtoolLogTest : public EthtoolLogBase<NicFixture> {
protected:
    void SetUp() override {
        EthtoolLogBase::SetUp();
        out = install / "ethtool_out";
        fs::create_directories(out);
        // Prints $out/<option>_<name> ("plain" for the query without an
        // option); a missing file fails the query.
        tool("ethtool", "d=" + out.string() + R"(
echo "$*" >> "$d/calls"
[ "$1" = --version ] && { [ -f "$d/noversion" ] && exit 1; echo "ethtool version 6.1"; exit 0; }
if [ $# = 1 ]; then f="$d/plain_$1"; else f="$d/$1_$2"; fi
[ -f "$f" ] || exit 94
cat "$f"
)");
        for (const char* opt : {"plain", "-a", "-c", "-g", "-k", "-i", "-n", "-x", "-P", "-l"})
            output(opt, "eth7", std::string("output of ") + opt + "\nsecond line\n");
    }
    void output(const std::string& opt, const std::string& name, const std::string& text) {
        std::ofstream(out / (opt + "_" + name)) << text;
    }
    int queries() {
        std::istringstream in(readAll(out / "calls"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line != "--version";
        return n;
    }
    fs::path out;
};

TEST_F(EthtoolLogTest, FirstPassWritesTenSectionsAndLogsAtDebugOnly) {
    portDoc("Physical", "eth7");
    // Left from an earlier run of the process: removed by the first pass.
    fs::create_directories(install / "log/ethtool_log");
    std::ofstream(install / "log/ethtool_log/stale") << "x";
    pass();
    const std::string text = readAll(snapshot());
    const std::string sep(80, '-');
    EXPECT_EQ(text.rfind(sep + "\nethtool eth7:\noutput of plain\nsecond line\n" + sep + "\nethtool -a eth7:\n", 0), 0u)
        << text;
    EXPECT_NE(text.find(sep + "\nethtool -l eth7:\noutput of -l\nsecond line\n"), std::string::npos);
    EXPECT_EQ(text::split(text, sep).size(), 11u);
    EXPECT_FALSE(fs::exists(install / "log/ethtool_log/stale"));
    EXPECT_EQ(modeOf(install / "log/ethtool_log"), 0750u);
    EXPECT_EQ(modeOf(snapshot()), 0640u);
    EXPECT_EQ(infoLines(), 0u);
    EXPECT_TRUE(capture->has("DEBUG ethtool -k eth7 result, last: , current: output of -k"));
    EXPECT_EQ(queries(), 10);
}

TEST_F(EthtoolLogTest, ChangedLineIsLoggedFailedQueryKeepsItsLastOutputUnchangedFileIsNotTouched) {
    portDoc("Physical", "eth7");
    output("-k", "eth7", "rx-checksumming: on\ntx-checksumming: on\n");
    pass();
    output("-k", "eth7", "rx-checksumming: on\ntx-checksumming: off\n");
    fs::remove(out / "-g_eth7");  // this query fails now
    capture->clear();
    pass();
    EXPECT_EQ(infoLines(), 1u);
    EXPECT_TRUE(capture->has(
        "INFO ethtool -k eth7 result has changed, from 'tx-checksumming: on' changes to 'tx-checksumming: off'."))
        << text::join(capture->lines(), "\n");
    const std::string text = readAll(snapshot());
    EXPECT_NE(text.find("ethtool -g eth7:\noutput of -g\nsecond line\n"), std::string::npos);

    // The interface gets another name, its outputs stay equal: no rewrite.
    for (const char* opt : {"plain", "-a", "-c", "-g", "-k", "-i", "-n", "-x", "-P", "-l"})
        if (fs::exists(out / (std::string(opt) + "_eth7")))
            fs::copy_file(out / (std::string(opt) + "_eth7"), out / (std::string(opt) + "_eth8"));
    portDoc("Physical", "eth8");
    capture->clear();
    pass();
    EXPECT_EQ(readAll(snapshot()), text);
    EXPECT_EQ(infoLines(), 0u);
}

TEST_F(EthtoolLogTest, VirtualPortsPortsWithoutNameAndAFailingToolDoNothing) {
    portDoc("Virtual", "eth7");
    portDoc("Physical", nullptr, "0000:00:1c.0_0000:3b:00.1");
    pass();
    pass("0000:00:1c.0_0000:3b:00.1");
    pass("0000:00:1c.0_0000:3b:00.2");  // nothing cached
    pass("../../etc");                   // not a port id
    EXPECT_EQ(queries(), 0);
    EXPECT_FALSE(fs::exists(snapshot()));

    // The version check fails: nothing, and it is asked again next pass.
    EthtoolLog::resetForTest();
    fs::remove(out / "calls");
    std::ofstream(out / "noversion") << "";
    portDoc("Physical", "eth7");
    pass();
    pass();
    EXPECT_EQ(queries(), 0);
    EXPECT_EQ(readAll(out / "calls"), "--version\n--version\n");
}

TEST(EthtoolLogRules, PreviousResultsOfASnapshot) {
    const std::string sep(80, '-');
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += sep + "\nethtool -x eth0:\n  value " + std::to_string(i) + "\nmore  \n";
    auto r = EthtoolLog::previousResults(ten);
    EXPECT_EQ(r[0], "value 0\nmore");
    EXPECT_EQ(r[9], "value 9\nmore");
    // A title without output, and text before the first separator.
    r = EthtoolLog::previousResults("junk\n" + sep + "\nethtool eth0:" + ten.substr(ten.find(sep, 1)));
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "value 1\nmore");
    // Nine sections, or none: all empty.
    for (const std::string& bad : {ten.substr(0, ten.rfind(sep)), std::string("no sections")}) {
        r = EthtoolLog::previousResults(bad);
        for (const auto& v : r) EXPECT_EQ(v, "");
    }
    EXPECT_EQ(EthtoolLog::commandText("", "eth0"), "ethtool eth0");
    EXPECT_EQ(EthtoolLog::commandText("-k", "eth0"), "ethtool -k eth0");
    EXPECT_EQ(EthtoolLog::linesOnlyIn("a: on\nb: on\nc: 1", "a: on\nb: off"), "b: on, c: 1");
}

// Real veth interfaces: a setting changed with the real ethtool is logged.
class EthtoolLogNetns : public EthtoolLogBase<NicNetns> {};

TEST_F(EthtoolLogNetns, RealSettingChangeOnAVethPortIsLogged) {
    if (!fs::exists("/usr/sbin/ethtool")) GTEST_SKIP() << "ethtool is not installed (scripts/deps.sh)";
    fs::remove(install / "tools/ethtool");
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((install / "tools").string() + ":/usr/sbin:/sbin:" + path).c_str(), 1);
    portDoc("Physical", "vethA", PORT_A);
    std::string first;
    size_t firstInfo = 1;
    int changed = -1;
    // Both passes in one visit of the namespace (its sysfs is mounted once).
    inNamespace([&] {
        pass(PORT_A);
        first = readAll(snapshot(PORT_A));
        firstInfo = infoLines();
        changed = runQuiet({"ip", "netns", "exec", ns, "/usr/sbin/ethtool", "-K", "vethA", "tx", "off"});
        capture->clear();
        pass(PORT_A);
    });
    if (IsSkipped()) return;
    ASSERT_NE(first.find("ethtool -k vethA:\nFeatures for vethA:"), std::string::npos) << first;
    EXPECT_NE(first.find("ethtool -i vethA:\ndriver: veth"), std::string::npos);
    EXPECT_EQ(firstInfo, 0u);
    ASSERT_EQ(changed, 0);
    EXPECT_TRUE(capture->has("INFO ethtool -k vethA result has changed, from '"))
        << text::join(capture->lines(), "\n");
    bool named = false;
    for (const auto& l : capture->lines()) {
        auto at = l.find("changes to");
        if (at == std::string::npos) continue;
        named = l.find("tx-checksumming: on") < at && l.find("tx-checksumming: off") > at;
    }
    EXPECT_TRUE(named) << text::join(capture->lines(), "\n");
    EXPECT_NE(readAll(snapshot(PORT_A)).find("tx-checksumming: off"), std::string::npos);
}

}  // namespace
