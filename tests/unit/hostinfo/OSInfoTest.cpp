// The OS facts: release files, vendor table, version numbers, kernel and
// architecture, the root read-only check; and the real host's facts,
// including host and domain names changed inside a UTS namespace.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/host/HostPath.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/hostinfo/HostTestSupport.h"

using namespace hosttest;

namespace {

// Checks the OS facts at two levels. The fixture tests place release files in the fake host tree
// or put scripted uname and mount commands on PATH, call single getters of an OSInfo object and
// read the attributes back. The tests on the real host use no fixture: they install an agent
// context and a fake clock themselves and clear both before the first check that can leave the
// test. Their expected values come from system calls or from the host's own release file.
class hostOS : public HostFixture {};

// One row of the release-file table: the files to write, as path and content, and the four
// attributes expected from them. A null stands for an attribute that gets no value. Version parts
// are strings, so "04" and "001" keep their zeros.
struct ReleaseCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Json version, vendor, major, minor;
};

}  // namespace

TEST_F(hostOS, ReleaseFilesGiveNameVendorAndVersion) {
    // Used by three rows: once alone, and twice behind another release file to show which of the
    // two is read.
    const std::string osRelease =
        "NAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\nPRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nID=ubuntu\n";
    // Major and minor are the first two parts of the version: 7.6.1810 gives 7 and 6, V100R001C10
    // gives 100 and 001, and V10 without a second part gets minor 0. Debian's os-release has only
    // 10, so the 13 comes from debian_version's 10.13. For SUSE the patch level becomes the suffix
    // SP4 and the architecture in brackets is dropped. The vendor is the name found furthest left,
    // so openSUSE wins over the SUSE inside it. An empty file still ends the search, which leaves
    // the vendor and both numbers null.
    const std::vector<ReleaseCase> cases = {
        {"one line", {{"/etc/centos-release", "CentOS Linux release 7.6.1810 (Core)\n"}},
         "CentOS Linux release 7.6.1810 (Core)", "CentOS", "7", "6"},
        {"os-release", {{"/etc/os-release", osRelease}}, "Ubuntu 20.04.6 LTS", "Ubuntu", "20", "04"},
        {"V10", {{"/etc/kylin-release", "Kylin Linux Advanced Server release V10 (Sword)"}},
         "Kylin Linux Advanced Server release V10 (Sword)", "Kylin", "10", "0"},
        {"V100R001C10", {{"/etc/xskyos-release", "xskyos release V100R001C10"}}, "xskyos release V100R001C10",
         "XSKYOS", "100", "001"},
        {"Debian version file",
         {{"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 10 (buster)\"\nVERSION_ID=\"10\"\n"},
          {"/etc/debian_version", "10.13\n"}},
         "Debian GNU/Linux 10 (buster)", "Debian", "10", "13"},
        {"SUSE without PRETTY_NAME",
         {{"/etc/SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\nPATCHLEVEL = 4\n"}},
         "SUSE Linux Enterprise Server 11 SP4", "SUSE", "11", "4"},
        {"first file wins",
         {{"/etc/neokylin-release", "NeoKylin Linux release 7.0"}, {"/etc/os-release", osRelease}},
         "NeoKylin Linux release 7.0", "NeoKylin", "7", "0"},
        {"empty file stops the search", {{"/etc/oracle-release", ""}, {"/etc/os-release", osRelease}}, "", nullptr,
         nullptr, nullptr},
        {"leftmost vendor", {{"/etc/redhat-release", "openSUSE Leap release 15.4"}}, "openSUSE Leap release 15.4",
         "openSUSE", "15", "4"},
        {"CentOS before Red Hat", {{"/etc/redhat-release", "CentOS compatible with Red Hat release 8.2"}},
         "CentOS compatible with Red Hat release 8.2", "CentOS", "8", "2"},
        {"SLES", {{"/etc/redhat-release", "SLES release 15.3"}}, "SLES release 15.3", "SUSE", "15", "3"},
        {"RedHat", {{"/etc/redhat-release", "RedHat release 9.1"}}, "RedHat release 9.1", "Red Hat", "9", "1"},
        {"no file", {}, "", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake tree lives through the whole loop, so a file of an earlier row would otherwise
        // be found first, or lend its minor version to a later row.
        for (const auto& path : Linux::OSInfo::osVersionPaths()) host->remove(path);
        host->remove("/etc/debian_version");
        for (const auto& [path, content] : c.files) host->write(path, content);
        // A new object for each row, so no attribute is carried over from the row before.
        Linux::OSInfo os;
        os.getOSVersionInfo();
        EXPECT_EQ(os.attrOr("OSVersion"), c.version);
        EXPECT_EQ(os.attrOr("Vendor"), c.vendor);
        EXPECT_EQ(os.attrOr("MajorVersion"), c.major);
        EXPECT_EQ(os.attrOr("MinorVersion"), c.minor);
    }
}

TEST_F(hostOS, KernelArchitectureAndUuid) {
    tool("uname", "case \"$1\" in -rp) echo '5.10.0-60 unknown' ;; -m) echo aarch64 ;; *) exit 2 ;; esac\n");
    recording("dmidecode", "system.txt", "System Information\n\tUUID: 1234-abcd\n");
    recording("dmidecode", "memory.txt", "");
    Linux::OSInfo os;
    os.getKernelAndArch();
    os.getUUID();
    EXPECT_EQ(os.attrOr("KernelVersion"), "5.10.0-60");
    EXPECT_EQ(os.attrOr("Arch"), "aarch64");
    EXPECT_EQ(os.attrOr("UUID"), "1234-abcd");

    tool("uname", "exit 1\n");
    // With a failing uname a new object ends up with null for both attributes, not with empty
    // strings.
    Linux::OSInfo failed;
    failed.getKernelAndArch();
    EXPECT_TRUE(failed.attrOr("KernelVersion").is_null());
    EXPECT_TRUE(failed.attrOr("Arch").is_null());
}

TEST_F(hostOS, RootReadOnlyIsAcceptedAfterFourEqualReadings) {
    // Holds the readings still to come, one to a line. Each run of the scripted mount takes the
    // first line off and writes the rest back; when the file is used up, it prints an empty line.
    const std::string seq = (install / "mount.seq").string();
    // Each "mount" run prints the next line of the sequence file (shell
    // built-ins only: the test runs it some twenty times).
    tool("mount", "line=; rest=; first=1\n"
                  "while IFS= read -r l; do if [ $first = 1 ]; then line=$l; first=0; else rest=\"$rest$l\n\"; fi; "
                  "done < '" + seq + "'\nprintf '%b' \"$rest\" > '" + seq + "'\necho \"$line\"\n");
    auto sequence = [&](std::initializer_list<const char*> opts) {
        // Opening the stream truncates the file, so readings left over from the step before cannot
        // reach the next one.
        std::ofstream out(seq);
        for (const char* o : opts) out << "/dev/sda2 on / type ext4 (" << o << ")\n";
    };
    auto logs = LogCapture::onCommonLogger();
    // Counts over all lines captured since the start of the test, so an expected 1 also rules out
    // a message from an earlier step.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (const auto& l : logs->lines()) n += l.find(needle) != std::string::npos;
        return n;
    };
    // The same object goes through all steps, because a change is judged against the status it
    // already holds.
    Linux::OSInfo os;
    // Read-only and back within the confirmation: nothing changes.
    sequence({"ro,relatime", "ro,relatime", "rw,relatime", "rw"});
    os.checkFileReadOnly();
    EXPECT_EQ(os.attrOr("FaultDetailStatus"), 0);
    EXPECT_EQ(os.attrOr("ReadOnlyFileSystemList"), Json::array());
    // Read-only through all readings: bit 0, the device once, one warning.
    sequence({"ro,relatime", "ro", "ro", "ro,noatime", "ro", "ro", "ro", "ro"});
    os.checkFileReadOnly();
    os.checkFileReadOnly();
    EXPECT_EQ(os.attrOr("FaultDetailStatus"), 1);
    EXPECT_EQ(os.attrOr("ReadOnlyFileSystemList"), Json::array({"/dev/sda2"}));
    EXPECT_EQ(count("status has changed to read-only."), 1u);
    // Read-write again.
    sequence({"rw,relatime", "rw", "rw", "rw"});
    os.checkFileReadOnly();
    EXPECT_EQ(os.attrOr("FaultDetailStatus"), 0);
    EXPECT_EQ(os.attrOr("ReadOnlyFileSystemList"), Json::array());
    // Exactly one: the brief read-only spell of the first step was never accepted, so its end was
    // not logged either.
    EXPECT_EQ(count("status has changed to read-write."), 1u);
    // A failed reading changes nothing.
    // A line that is not the root mount, and no line at all.
    std::ofstream(seq) << "a line with / but no mount point\n";
    EXPECT_EQ(os.getSystemFileInfo(), Json::array({1, "Failed to get file system info."}));
    std::ofstream(seq) << "proc on /proc type proc (rw)\n";
    // This call uses up the only line, so the check after it gets empty output and has to keep
    // status 0.
    EXPECT_NE(os.getSystemFileInfo()[0], 0);
    os.checkFileReadOnly();
    EXPECT_EQ(os.attrOr("FaultDetailStatus"), 0);
    Logger::resetForTest();
}

// The real host: release file, kernel, architecture, host and domain names
// and the root mount, read through the engine.
TEST(hostOSReal, ThisHostsFacts) {
    auto ctx = std::make_shared<AgentContext>();
    AgentContext::install(ctx);
    Clock::set(std::make_shared<FakeClock>(1700000000.0, true));
    // Only the OS class is mapped, which is all that the single read below needs.
    LibAdapter::setOLVUClassPath(Json::parse(R"({"OS": {"class": "lib.Linux.OSInfo.OSInfo.OSInfo", "keys": ""}})"));
    registerHostClasses(LibAdapter::registry());
    Json answer = LibAdapter::libRESTfulGetInterface("OS", false);
    // Clock and context are cleared before the ASSERT, which returns from the test when it fails
    // and would leave them installed for later tests.
    Clock::set(nullptr);
    AgentContext::install(nullptr);
    ASSERT_EQ(answer["status"], 200) << text::jsonDumps(answer);
    const Json& os = answer["message"];
    struct utsname u {};
    ::uname(&u);
    EXPECT_EQ(os["KernelVersion"], u.release);
    EXPECT_EQ(os["Arch"], u.machine);
    // Zero-filled and passed with one byte less, so the name is terminated even if it is cut off.
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    EXPECT_EQ(os["HostName"], name);
    std::ifstream rel("/etc/os-release");
    std::string line, pretty;
    while (std::getline(rel, line)) {
        // The prefix PRETTY_NAME= is 12 characters long; what follows it loses its quotes. Without
        // the file or the entry the text stays empty and the comparison is skipped.
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = text::strip(line.substr(12), "\"");
    }
    if (!pretty.empty()) {
        EXPECT_EQ(os["OSVersion"], pretty);
    }
    // Vendor and read-only status depend on the machine, so only their types are checked.
    EXPECT_TRUE(os["Vendor"].is_string() || os["Vendor"].is_null());
    EXPECT_TRUE(os["FaultDetailStatus"].is_number_integer());
    for (const char* k : {"Description", "SpMajorVersion", "SpMinorVersion"}) EXPECT_TRUE(os[k].is_null()) << k;
}

// Host and domain names changed inside a UTS namespace of one thread, which
// the commands started from that thread share.
TEST(hostOSReal, HostAndDomainNamesFollowTheUtsNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    auto ctx = std::make_shared<AgentContext>();
    AgentContext::install(ctx);
    Clock::set(std::make_shared<FakeClock>(1700000000.0, true));
    Json host, domain;
    bool unshared = false;
    // unshare moves just the calling thread to the new namespace, so the names are changed on a
    // thread that ends with the test and the rest of the process keeps its own.
    std::thread t([&] {
        if (::unshare(CLONE_NEWUTS) != 0) return;
        unshared = true;
        const std::string h = "olvu-uts-test", d = "olvu.test.domain";
        ::sethostname(h.c_str(), h.size());
        ::setdomainname(d.c_str(), d.size());
        // Built and queried on this thread; on any other one the commands would report the host's
        // real names.
        Linux::OSInfo os;
        os.getDynamicInfo(CallArgs{});
        host = os.attrOr("HostName");
        domain = os.attrOr("Domain");
    });
    t.join();
    // After the join the thread's results can be read without a lock. The globals are cleared
    // before the skip, since that returns as well.
    Clock::set(nullptr);
    AgentContext::install(nullptr);
    if (!unshared) GTEST_SKIP() << "unshare(CLONE_NEWUTS) is not allowed here";
    EXPECT_EQ(host, "olvu-uts-test");
    EXPECT_EQ(domain, "olvu.test.domain");
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    // The main thread still sees its old name, so the change stayed inside the namespace.
    EXPECT_NE(std::string(name), "olvu-uts-test");
}
