// Memory modules from the SMBIOS tables (through the dmidecode stand-in) and
// page offlining against the fake soft-offline file, with the kernel's
// verdict read from a recorded kernel-log line.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fcntl.h>

#include "lib/common/file/CommonFile.h"
#include "lib/common/host/HostPath.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/hostinfo/HostTestSupport.h"

using namespace hosttest;

namespace {

std::string slot(const std::string& locator, const std::string& bank, const std::string& body) {
    return "Handle 0x0032, DMI type 17, 92 bytes\nMemory Device\n\tTotal Width: 72 bits\n\tData Width: 64 bits\n" +
           body + "\tLocator: " + locator + "\n\tBank Locator: " + bank + "\n";
}

// Holds the address to offline and the fake kernel files. Each offlining test must cache supported
// OS facts itself, since without them a request is refused before its body is looked at.
class hostMemory : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        const long page = ::sysconf(_SC_PAGESIZE);
        // The address is the start of page 257, so the page number is 0x101 whatever the page
        // size; with 4096-byte pages it is 1052672. The log lines in the tests name this page
        // number, not the address.
        address = 257ULL * static_cast<unsigned long long>(page);
        // Created empty, so that a test can tell from its content whether a write took place.
        host->write("/sys/devices/system/memory/soft_offline_page", "");
        host->write("/dev/kmsg", "6,100,1000,-;an earlier message that the capture must not see\n");
        // The capture's file tmp_kmsg_log is looked for in this directory.
        fs::create_directories(install / "log");
    }
    // The cached OS facts that the support check reads.
    void cacheOS(const Json& os) {
        // The lock entry for OS is set up before the resource is stored under that name.
        LibAdapter::initResourceLock(Json::parse(R"({"OS": {"action": {"OS_Dynamic": {}}}})"));
        LibAdapter::setResource(os, "OS", "All", false);
    }
    // Facts that pass the support check; the refused counterpart in the tests is Debian 7.1 with
    // kernel 3.2.0.
    static Json debian() {
        return Json{{"Arch", "x86_64"}, {"Vendor", "Debian"}, {"KernelVersion", "6.1.0-18-amd64"},
                    {"MajorVersion", "12"}, {"MinorVersion", "5"}};
    }
    // The kernel's reaction to a write: the address lands in the fake file
    // and `line` in the kernel log.
    void kernelAnswers(const std::string& line) {
        // The path is resolved here and copied into the writer with the line, because the writer
        // is called after this function has returned.
        const std::string kmsg = host->real("/dev/kmsg").string();
        Linux::Memory::setPageWriter([kmsg, line](const std::string& path, uint64_t addr) {
            // The log line is added whatever the write returned, so a test can pair a refused
            // write with a verdict. Append mode keeps the earlier records in place for a reader
            // already positioned in the file.
            bool written = Linux::Memory::writeSoftOfflinePage(path, addr);
            std::ofstream(kmsg, std::ios::app) << line;
            return written;
        });
    }
    static Json post(const Json& body) {
        // The interface takes the body as text, so an object is serialised first. A null body
        // stays a null value and does not become the text "null".
        return LibAdapter::libRESTfulInterface("Memory", "POST", body.is_null() ? Json() : Json(text::jsonDumps(body)));
    }
    unsigned long long address = 0;
};

}  // namespace

TEST_F(hostMemory, ModulesFromTheSmbiosTables) {
    // DIMM 10 stands before DIMM 1 on purpose: a search for the bare text "DIMM 1" would stop at
    // the wrong record. The third slot has no module in it.
    recording("dmidecode", "memory.txt",
              "# dmidecode 3.4\n\n" +
                  slot("DIMM 10", "_Node0_Channel1_Dimm0",
                       "\tSize: 32 GB\n\tType: DDR5\n\tSpeed: 4800 MT/s\n\tManufacturer: Vendor0C\n"
                       "\tSerial Number: 0x10\n\tPart Number: PN10\n\tRank: 2\n\tConfigured Memory Speed: 4400 MT/s\n") +
                  "\n" + slot("DIMM 1", "_Node1_Channel2_Dimm3",
                              "\tSize: 16384 MB\n\tType: DDR4\n\tSpeed: 3200 MT/s\n\tManufacturer: Vendor0D\n"
                              "\tSerial Number: 0x01\n\tPart Number: PN1\n\tRank: 1\n\tConfigured Clock Speed: 2933 MT/s\n") +
                  "\n" + slot("DIMM 2", "_Node1_Channel2_Dimm4", "\tSize: No Module Installed\n\tType: Unknown\n"));
    // Before any list read an item is unknown.
    EXPECT_EQ(read("Memory", false, "DIMM__1")["status"], 404);
    Json list = read("Memory", true);
    // Names keep the order of the tables, with the blank of the locator written as two
    // underscores. The empty slot DIMM 2 is left out.
    EXPECT_EQ(list["message"], Json::array({"DIMM__10", "DIMM__1"}));

    // "DIMM 1" is found by its exact Locator, not inside "DIMM 10".
    Json one = read("Memory", false, "DIMM__1")["message"];
    EXPECT_EQ(one["Name"], "DIMM__1");
    EXPECT_EQ(one["Description"], "Memory");
    EXPECT_TRUE(one["Id"].is_null());
    EXPECT_EQ(one["DeviceLocator"], "DIMM 1");
    // The unit counts: 16384 MB is taken as it stands, while the 32 GB of the other module become
    // 32 * 1024 = 32768.
    EXPECT_EQ(one["CapacityMiB"], 16384);
    EXPECT_EQ(one["MemoryType"], "DDR4");
    EXPECT_EQ(one["Manufacturer"], "Vendor0D");
    EXPECT_EQ(one["SerialNumber"], "0x01");
    EXPECT_EQ(one["PartNumber"], "PN1");
    EXPECT_EQ(one["RankCount"], 1);
    EXPECT_EQ(one["DataWidthBits"], 64);
    EXPECT_EQ(one["BusWidthBits"], 72);
    EXPECT_EQ(one["AllowedSpeedsMHz"], 3200);
    EXPECT_EQ(one["OperatingSpeedMhz"], 2933);  // the older "Configured Clock Speed:" line
    // Taken from the bank locator _Node1_Channel2_Dimm3: node 1, channel 2, slot 3. It names no
    // controller, hence the null.
    EXPECT_EQ(one["MemoryLocation"], Json::parse(R"({"Socket": 1, "Controller": null, "Channel": 2, "Slot": 3})"));
    EXPECT_EQ(one["FirmwareRevision"], Json::array());

    Json ten = read("Memory", false, "DIMM__10")["message"];
    EXPECT_EQ(ten["CapacityMiB"], 32768);
    EXPECT_EQ(ten["MemoryType"], "DDR5");
    EXPECT_EQ(ten["MemoryDeviceType"], "DDR4");
    EXPECT_EQ(ten["OperatingSpeedMhz"], 4400);  // "Configured Memory Speed:"
    EXPECT_EQ(read("Memory", false, "DIMM__2")["status"], 404);

    // A failing decoder keeps the last list.
    fs::remove(fixtures / "tools/dmidecode/memory.txt");
    EXPECT_EQ(read("Memory", true)["message"], Json::array());
    // The same name gave 404 at the start of the test; it is known now because an earlier list
    // read succeeded, although the latest list is empty.
    EXPECT_EQ(read("Memory", false, "DIMM__1")["status"], 200);
}

TEST_F(hostMemory, TheDemoHostsModules) {
    useDemoRecordings();
    // The list is read first here too, as an item is unknown until its name has been listed.
    EXPECT_EQ(read("Memory", true)["message"], Json::array({"DIMM000", "DIMM010", "DIMM100", "DIMM110"}));
    Json m = read("Memory", false, "DIMM010")["message"];
    EXPECT_EQ(m["CapacityMiB"], 32768);
    EXPECT_EQ(m["OperatingSpeedMhz"], 2933);
    EXPECT_EQ(m["MemoryLocation"]["Channel"], 1);
}

TEST_F(hostMemory, RequestsRefusedBeforeTheWrite) {
    // No cached OS facts: every request, even without a body.
    EXPECT_EQ(post(nullptr), Json({{"status", 400}, {"message", {1, "Failed to get OS info."}}}));
    cacheOS(Json{{"Arch", "x86_64"}, {"Vendor", "Debian"}, {"KernelVersion", "3.2.0"}, {"MajorVersion", "7"},
                 {"MinorVersion", "1"}});
    EXPECT_EQ(post(Json{{"MemoryAddress", 0}})["message"],
              Json::array({1, "The Debian7.1, kernel:3.2.0 does not support memory isolation."}));
    cacheOS(debian());
    const std::string wrong = "Parameter MemoryAddress is incorrect, it must be a positive numeric integer.";
    // Bodies are kept as raw text so that the JSON type is exactly what a client would send: true
    // is not accepted as 1, nor 4096.5 as a whole number. An empty object is refused for its
    // parameter count, before the missing name is reported.
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"({"MemoryAddress": -1})", Json::array({3, wrong})},
        {R"({"MemoryAddress": true})", Json::array({3, wrong})},
        {R"({"MemoryAddress": 4096.5})", Json::array({3, wrong})},
        {R"({"MemoryAddress": 1, "Extra": 2})", Json::array({3, "Invalid parameter: Extra."})},
        {R"({"Other": 1})", Json::array({3, "Invalid parameter, MemoryAddress is needed."})},
        {R"({})", Json::array({3, "Invalid parameter, need 1 parameters at least."})},
    };
    for (const auto& [body, message] : cases) {
        Json r = LibAdapter::libRESTfulInterface("Memory", "POST", body);
        EXPECT_EQ(r, Json({{"status", 400}, {"message", message}})) << body;
    }
    // Text that does not parse gets a plain message, without the leading code of the refusals
    // above.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Memory", "POST", "[1"),
              Json({{"status", 400}, {"message", "Request data is not json."}}));
    // No refused request may leave the count raised, and the soft-offline file is still as empty
    // as it was set up.
    EXPECT_EQ(Memory::getReqCnt(), 0);
    EXPECT_EQ(*CommonFile::load(host->real("/sys/devices/system/memory/soft_offline_page").string()), "");
}

TEST_F(hostMemory, OfflineTakesTheVerdictFromTheKernelLog) {
    cacheOS(debian());
    // Page 0x1010 begins with the digits of 0x101, so a match on the bare prefix would take the
    // wrong line. The indented line is a continuation of the record above it.
    kernelAnswers("6,2041,99000,-;soft_offline: 0x1010: invalidated\n6,2042,99001,-;soft_offline: 0x101: invalidated\n"
                  " SUBSYSTEM=memory\n");
    Json r = post(Json{{"MemoryAddress", address}});
    EXPECT_EQ(r["status"], 200) << text::jsonDumps(r);
    // The address is written in decimal and with nothing after it, not as a page number.
    EXPECT_EQ(*CommonFile::load(host->real("/sys/devices/system/memory/soft_offline_page").string()),
              std::to_string(address));
    // The capture ends with the request: its file is emptied into the
    // kernel-message log.
    Linux::Memory::resetForTest();
    EXPECT_EQ(CommonFile::load((install / "log/tmp_kmsg_log").string()).value_or(""), "");

    // A configured failure verdict; a line about another page is not read.
    cacheOS(debian());
    // The first line would give code 5, the second gives code 6. Only the configured text is
    // answered; the rest of the kernel's line, from " 1, type" on, is dropped.
    kernelAnswers("6,2050,99100,-;Memory failure: 0x1010: page already poisoned\n"
                  "4,2051,99101,-;soft offline: 0x101: page migration failed 1, type 0x17ffffc0020018\n");
    EXPECT_EQ(post(Json{{"MemoryAddress", address}}),
              Json({{"status", 400}, {"message", {6, "page migration failed"}}}));

    // No verdict in two checks.
    Linux::Memory::resetForTest();
    // Only the other page is named, so nothing is found for 0x101 and the answer is code 4.
    kernelAnswers("6,2060,99200,-;soft_offline: 0x1010: invalidated\n");
    EXPECT_EQ(post(Json{{"MemoryAddress", address}}),
              Json({{"status", 400}, {"message", {4, "Failed to get isolate result."}}}));
}

TEST_F(hostMemory, AWriteTheKernelRefusesStillGetsItsVerdict) {
    cacheOS(debian());
    // Writing into a directory fails, as the kernel's refusal does.
    host->remove("/sys/devices/system/memory/soft_offline_page");
    fs::create_directories(host->real("/sys/devices/system/memory/soft_offline_page"));
    kernelAnswers("6,3000,1,-;Memory failure: 0x101: page already poisoned\n");
    EXPECT_EQ(post(Json{{"MemoryAddress", address}}), Json({{"status", 400}, {"message", {5, "page already poisoned"}}}));

    // No soft-offline file at all: the write fails.
    fs::remove_all(host->real("/sys/devices/system/memory/soft_offline_page"));
    EXPECT_EQ(post(Json{{"MemoryAddress", address}}),
              Json({{"status", 400}, {"message", "Failed to soft offline memory."}}));
}

TEST_F(hostMemory, OverlappingRequestsShareOneCapture) {
    cacheOS(debian());
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string kmsg = host->real("/dev/kmsg").string();
    Linux::Memory::setPageWriter([kmsg, page](const std::string& path, uint64_t addr) {
        // Runs on several request threads. Each call opens its own append stream and names the
        // page of its own address, for example 300 * page gives 0x12c.
        bool written = Linux::Memory::writeSoftOfflinePage(path, addr);
        std::ofstream(kmsg, std::ios::app) << text::format("6,1,1,-;soft_offline: 0x%llx: invalidated\n",
                                                            static_cast<unsigned long long>(addr / page));
        return written;
    });
    // Sized before the threads start, so each one fills its own element and the vector never
    // moves; the elements are read after the joins.
    std::vector<Json> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = post(Json{{"MemoryAddress", (300ULL + i) * page}}); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r["status"], 200) << text::jsonDumps(r);
    // Back at zero once the last of the four requests has ended.
    EXPECT_EQ(Memory::getReqCnt(), 0);
}

// The capture on the real kernel log: /dev/kmsg opened at its end with a read
// position of its own (the system logger's records stay where they are). The
// page writer is a stub: no real page is ever offlined.
TEST_F(hostMemory, TheCaptureReadsTheRealKernelLogFromItsEnd) {
    int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "/dev/kmsg cannot be read here";
    ::close(fd);
    cacheOS(debian());
    auto logs = LogCapture::onCommonLogger();
    // The stub has to be in place before the root changes, because from then on the soft-offline
    // path is the real one too. It adds no log line, which is why code 4 is expected.
    Linux::Memory::setPageWriter([](const std::string&, uint64_t) { return true; });
    HostPath::setRoot("/");
    Json r = post(Json{{"MemoryAddress", address}});
    // The capture is ended while the root still points at the real host; the fake root comes back
    // after that.
    Linux::Memory::resetForTest();
    HostPath::setRoot(host->root().string());
    EXPECT_EQ(r, Json({{"status", 400}, {"message", {4, "Failed to get isolate result."}}}));
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find("Failed to open /dev/kmsg"), std::string::npos) << line;
    Logger::resetForTest();
}
