/*
 * Checks the shared base class of the hardware resources: its common fields, unit and text
 * conversions, chip model lookup, team ids, paced file and command access, and device name
 * requests. BaseCommonTest gives each test an empty project tree, a fake clock and a fake BMC
 * link, and clears the static state of BaseLibClass before and after. A test then writes the
 * config files it needs under that tree, sets attributes on a TestResource, calls a method and
 * compares the Json result. That order matters, because loaded tables are kept in static state, so
 * a file written after a successful load has no effect.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "bin/AgentContext.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace fs = std::filesystem;

namespace {

// Answers device-name frames from a script and records what was sent.
class FakeBmcLink : public BmcLink {
public:
    // The answer is picked by the byte at index 8 of the frame, so a test scripts replies per
    // sub-command, such as 0x40 or 0x43. A frame of eight bytes or fewer is looked up under 0. A
    // sub-command with no entry and one scripted as nullopt look the same to the caller: no reply.
    std::optional<std::vector<uint8_t>> sendCmd(const std::vector<uint8_t>& frame) override {
        // Guards the script and the log while a frame is handled. Tests touch both fields
        // directly, before or after a call.
        std::lock_guard<std::mutex> g(m);
        sent.push_back(frame);
        uint8_t sub = frame.size() > 8 ? frame[8] : 0;
        auto it = replies.find(sub);
        if (it == replies.end()) return std::nullopt;
        return it->second;
    }
    // A valid reply: header, completion code 0, three vendor bytes, data.
    static std::vector<uint8_t> reply(const std::vector<uint8_t>& data, uint8_t code = 0) {
        // Data starts at index 9, after five header bytes, the completion code at index 5 and the
        // three vendor bytes.
        std::vector<uint8_t> r = {0x01, 0x00, 0xC4, 0x00, 0x93, code, 0x11, 0x22, 0x33};
        r.insert(r.end(), data.begin(), data.end());
        // The length byte leaves out itself and the byte before it. With "SLOT-3" the reply has 9
        // + 6 = 15 bytes, so it holds 13. It is set last because the size is known only once the
        // data is in.
        r[1] = static_cast<uint8_t>(r.size() - 2);
        return r;
    }
    // Held by sendCmd alone.
    std::mutex m;
    std::vector<std::vector<uint8_t>> sent;
    // Keyed by sub-command. A nullopt value scripts a silent device.
    std::map<uint8_t, std::optional<std::vector<uint8_t>>> replies;
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Joins byte runs so that a payload can be spelled as length, text, length, text. A braced number
// such as {4} becomes a vector holding the single byte 4, not four zero bytes, because the
// initializer-list constructor wins.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The using-declaration makes initCommonFields callable from the tests. Construction alone already
// fills the common fields, as CommonFieldsInOrderAndHidden relies on.
class TestResource : public BaseLibClass {
public:
    using BaseLibClass::initCommonFields;
};

class BaseCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes that run at the same time out of each
        // other's directories.
        root = fs::temp_directory_path() / ("olvu_base_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process id would otherwise feed old
        // config files into the test.
        fs::remove_all(root);
        // These three directories must exist before write() is used, since opening an output file
        // does not create its parents.
        fs::create_directories(root / "config");
        fs::create_directories(root / "lib/common/config");
        fs::create_directories(root / "lib/Linux/config");
        CommonMethods::setProjectAbsolutePath(root.string());
        // Drops tables and maps held in static members, so that the test reads its own files from
        // the new root.
        BaseLibClass::resetCommonStateForTest();
        // Paced calls are measured on this clock, so the tests can check exact delays.
        clock = std::make_shared<FakeClock>(1700000000.0, true);
        Clock::set(clock);
        ctx = std::make_shared<AgentContext>();
        link = std::make_shared<FakeBmcLink>();
        // The fixture keeps its own pointers to the context and the link, so a test can script
        // replies, read the sent frames or unset the link after the context is installed.
        ctx->bmcLink = link;
        AgentContext::install(ctx);
    }
    void TearDown() override {
        // The context and clock are global, so they are taken out here. Otherwise the next test
        // would start with this test's link and time.
        AgentContext::install(nullptr);
        Clock::set(nullptr);
        BaseLibClass::resetCommonStateForTest();
        fs::remove_all(root);
    }
    void write(const std::string& rel, const std::string& content) {
        // The stream is a temporary, so the file is flushed and closed at the end of the statement
        // and can be read right after. An existing file is replaced, which lets a test change a
        // table between two calls.
        std::ofstream(root / rel) << content;
    }

    fs::path root;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<AgentContext> ctx;
    std::shared_ptr<FakeBmcLink> link;
};

}  // namespace

TEST_F(BaseCommonTest, CommonFieldsInOrderAndHidden) {
    TestResource r;
    auto info = CommonMethods::getJsonInfo(r);
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the comparison also fails when only the order
    // changes. RootBDF comes before BDF, which alphabetical sorting would reverse.
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"RootBDF", "BDF", "VendorID", "DeviceID", "SubsystemVendorID",
                                              "SubsystemDeviceID", "BoardID", "Model", "DeviceName",
                                              "DeviceLocation", "DeviceSilkScreen", "DriverUpgradeStatus",
                                              "FirmwareUpgradeStatus", "PCIePath", "Socket", "DeviceType",
                                              "FirmwareVersion", "SerialNumber", "PartNumber", "PCIeTypeAndLanes",
                                              "_disk_target"}));
    EXPECT_EQ(info["DriverUpgradeStatus"], "Enabled");
    EXPECT_EQ(info["FirmwareUpgradeStatus"], "Enabled");
    EXPECT_TRUE(info["Model"].is_null());
    EXPECT_EQ(info["_disk_target"], 0);
    EXPECT_EQ(r.attrOr(BaseLibClass::RESOURCE_NOT_EXIST_ATTR), Json::array({404, "The resource does not exist."}));
    EXPECT_EQ(r.attrOr(BaseLibClass::DEVICE_TYPE_ATTR), 8);
    EXPECT_EQ(r.bdfKeys(), "");
    EXPECT_EQ(r.cyclesTimes(), 0);
}

// With true, a re-init keeps the serial number, part number and lane text, while the model goes
// back to null and the items are emptied. With false, the serial number is cleared as well.
TEST_F(BaseCommonTest, ReInitKeepsSerialPartAndLanes) {
    TestResource r;
    r.setAttr("SerialNumber", "SN1");
    r.setAttr("PartNumber", "PN1");
    r.setAttr("PCIeTypeAndLanes", "PCIe3.0 x8");
    r.setAttr("Model", "M");
    r.setItems(Json::array({"a"}));
    r.initCommonFields(true);
    EXPECT_EQ(r.attrOr("SerialNumber"), "SN1");
    EXPECT_EQ(r.attrOr("PartNumber"), "PN1");
    EXPECT_EQ(r.attrOr("PCIeTypeAndLanes"), "PCIe3.0 x8");
    EXPECT_TRUE(r.attrOr("Model").is_null());
    EXPECT_EQ(r.items(), Json::array());
    r.initCommonFields(false);
    EXPECT_TRUE(r.attrOr("SerialNumber").is_null());
}

// A size without a unit counts as KB: 1048576 to GB is 1048576 / 1024 / 1024 = 1.0. Units ignore
// case and outer spaces, and one letter is enough, so "2T" gives 2048.0 GB. Fractions in the
// input, booleans, unknown units and text without exactly one number give null. Results have two
// decimals, so 3 G is 3 / 1024 TB and comes out as 0.0, while a KB result is a whole number: 100 B
// gives 0, not 0.1.
TEST_F(BaseCommonTest, GetCapacity) {
    struct Case {
        Json size;
        std::string unit;
        Json expected;
    } cases[] = {
        {1048576, "GB", 1.0},
        {"512 MB", "kb", 524288},
        {"2T", "GB", 2048.0},
        {"1.5 GB", "GB", nullptr},
        {"5 XB", "GB", nullptr},
        {"", "GB", nullptr},
        {"1024", "MB", 1.0},
        {"10MB", " mb ", 10.0},
        {"3 G", "TB", 0.0},
        {"1536 K", "MB", 1.5},
        {"100 B", "KB", 0},
        {"MB", "GB", nullptr},
        {"1 2 3", "GB", nullptr},
        {1.5, "GB", nullptr},
        {true, "GB", nullptr},
        {nullptr, "GB", nullptr},
        {1024, "ZB", nullptr},
        {1, "GB", 0.0},
    };
    for (const auto& c : cases) {
        Json got = BaseLibClass::getCapacity(c.size, c.unit);
        EXPECT_EQ(got, c.expected) << c.size.dump() << " -> " << c.unit;
        // Json treats 1 and 1.0 as equal, so the type is compared too. This is what pins KB
        // results to integers and the larger units to floating point.
        EXPECT_EQ(got.type(), c.expected.type()) << c.size.dump() << " -> " << c.unit;
    }
}

// Rounding must work on the exact binary value. Scaling first would go wrong: 2.675 * 100 becomes
// exactly 267.5 in double arithmetic and would round up to 2.68. 0.125 is a true tie in binary and
// goes to the even digit, 0.12.
TEST_F(BaseCommonTest, FloatRoundHalfToEven) {
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(2.675), 2.67);  // 2.67499999... in binary
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(0.125), 0.12);
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(1.005), 1.0);
    EXPECT_DOUBLE_EQ(BaseLibClass::float_round(66.666666), 66.67);
}

// The reply is a pair: 0 and the model, or 1 and a message. The vendor and device ids are
// lowercased and joined into the key, so 0x1F0A finds 0x1f0a_0x0640. If the first list element is
// text, it is the model. If it is an object, the subsystem ids choose the entry, "other" serves as
// fallback, and a null subsystem id is an error. An empty list is reported like an unknown key.
TEST_F(BaseCommonTest, ChipModelLookup) {
    write("lib/common/config/ChipModel.ini", R"({
        "0x1f0a_0x0640": ["Vx1640"],
        "0x1f0a_0x0220": [{"0x1f0a_0x0001": "Nx220-A", "other": "Nx220"}],
        "0x1f0a_0x0330": [{"0x1f0a_0x0001": "Fx330"}],
        "0x1f0a_0x0440": []
    })");
    struct Case {
        Json v, d, sv, sd, expected;
    } cases[] = {
        {"0x1F0A", "0x0640", nullptr, nullptr, Json::array({0, "Vx1640"})},
        {"0x1f0a", "0x0220", "0x1f0a", "0x0001", Json::array({0, "Nx220-A"})},
        {"0x1f0a", "0x0220", "0x1f0a", "0x0002", Json::array({0, "Nx220"})},
        {"0x1f0a", "0x0220", nullptr, "0x0002",
         Json::array({1, "0x1f0a_0x0220 must deal with subvendorID and subdeviceID."})},
        {"0x1f0a", "0x0330", "0x1f0a", "0x0009",
         Json::array({1, "Failed to get ChipModel of 0x1f0a_0x0330_0x1f0a_0x0009."})},
        {"0x1f0a", "0x9999", nullptr, nullptr, Json::array({1, "Failed to get ChipModel of 0x1f0a_0x9999."})},
        {"0x1f0a", "0x0440", nullptr, nullptr, Json::array({1, "Failed to get ChipModel of 0x1f0a_0x0440."})},
    };
    for (const auto& c : cases) EXPECT_EQ(BaseLibClass::getChipModel(c.v, c.d, c.sv, c.sd), c.expected);

    TestResource r;
    EXPECT_TRUE(r.isVx1640Resource("0x1f0a", "0x0640", nullptr, nullptr));
    EXPECT_FALSE(r.isVx1640Resource("0x1f0a", "0x0220", "0x1f0a", "0x0001"));
}

// A missing or unparsable table is not remembered as a result, so a file that turns up later is
// still picked up. Only a good load is kept.
TEST_F(BaseCommonTest, ChipModelTableMissingIsReadAgain) {
    EXPECT_EQ(BaseLibClass::getChipModel("0x1f0a", "0x0640"), Json::array({1, "Failed to get ChipModel dict."}));
    write("lib/common/config/ChipModel.ini", "{not json");
    EXPECT_EQ(BaseLibClass::getChipModel("0x1f0a", "0x0640"), Json::array({1, "Failed to get ChipModel dict."}));
    write("lib/common/config/ChipModel.ini", R"({"0x1f0a_0x0640": ["Vx1640"]})");
    EXPECT_EQ(BaseLibClass::getChipModel("0x1f0a", "0x0640"), Json::array({0, "Vx1640"}));
    // Loaded once, then kept.
    write("lib/common/config/ChipModel.ini", R"({"0x1f0a_0x0640": ["Other"]})");
    EXPECT_EQ(BaseLibClass::getChipModel("0x1f0a", "0x0640"), Json::array({0, "Vx1640"}));
}

TEST_F(BaseCommonTest, ShippedChipModelTableLoads) {
    fs::path shipped = fs::path(OLVU_SOURCE_DIR) / "lib/common/config/ChipModel.ini";
    fs::copy_file(shipped, root / "lib/common/config/ChipModel.ini", fs::copy_options::overwrite_existing);
    // The comma operator runs the load first and then yields the loaded table.
    Json table = (BaseLibClass::setGlobalChipModelDict(), BaseLibClass::getGlobalChipModelDict());
    ASSERT_TRUE(table.is_object());
    EXPECT_FALSE(table.empty());
    for (auto& [key, value] : table.items()) {
        // Lookups use lowercase keys, so an entry with capitals could never be matched.
        EXPECT_EQ(key, text::lower(key));
        ASSERT_TRUE(value.is_array()) << key;
        // An empty list would make getChipModel fail for a chip that the table names.
        ASSERT_FALSE(value.empty()) << key;
    }
}

TEST_F(BaseCommonTest, SetChipModelNeedsMatchingKeysAndIds) {
    write("lib/common/config/ChipModel.ini", R"({"0x1f0a_0x0640": ["Vx1640"]})");
    TestResource r;
    r.setAttr("VendorID", "0x1f0a");
    r.setAttr("DeviceID", "0x0640");
    // The first argument is the class key that setChipModel compares with the key list, the second
    // the cycle count.
    r.setEngineContext("0x0200", 0);
    EXPECT_FALSE(r.setChipModel());  // no ClassMap.ini: no key list (read again later)
    write("config/ClassMap.ini", R"({"Nic": {"class": "x.Nic", "keys": "0x0200"},
                                     "Drives": {"class": "x.Drives", "keys": "0x0104"},
                                     "NPU": {"class": "x.NPU", "keys": "0x1200"}})");
    // The Drives key 0x0104 is left out of the list, which is why the drive below gets no model
    // although its ids are in the table.
    EXPECT_EQ(BaseLibClass::getChipModelKeysList(), (std::vector<std::string>{"0x0200", "0x1200"}));
    EXPECT_TRUE(r.setChipModel());
    EXPECT_EQ(r.attrOr("Model"), "Vx1640");
    EXPECT_FALSE(r.setChipModel());  // already set

    TestResource drive;
    drive.setAttr("VendorID", "0x1f0a");
    drive.setAttr("DeviceID", "0x0640");
    drive.setEngineContext("0x0104", 0);
    EXPECT_FALSE(drive.setChipModel());

    TestResource unknown;
    unknown.setAttr("VendorID", "0x1f0a");
    unknown.setAttr("DeviceID", "0x0001");
    unknown.setEngineContext("0x0200", 0);
    EXPECT_FALSE(unknown.setChipModel());
    EXPECT_TRUE(unknown.attrOr("Model").is_null());
}

// The expected values fit one rule: take the first word that holds a digit and cut it at a slash,
// so "mbi 1.0/2" gives "1.0". Text without a digit stays whole, except that a bare N/A, with or
// without spaces around it, becomes null.
TEST_F(BaseCommonTest, FormatFirmwareVersion) {
    struct Case {
        Json in, out;
    } cases[] = {
        {"N/A", nullptr},
        {"  N/A  ", nullptr},
        {"mfw 4.1.2 extra words", "4.1.2"},
        {"bc 7.10", "7.10"},
        {"mbi 1.0/2", "1.0"},
        {"1.2.3/abc more words", "1.2.3"},
        {"Fw Version", "Fw Version"},
        {"v2 build", "v2"},
        {"release", "release"},
        {"N/A 3.4", "3.4"},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        TestResource r;
        r.setAttr("FirmwareVersion", c.in);
        r.formatFWVersion();
        EXPECT_EQ(r.attrOr("FirmwareVersion"), c.out) << c.in.dump();
    }
}

TEST_F(BaseCommonTest, TeamAndBridgeIds) {
    // The state is a triple: free ids, id to name, and name to id. The two maps must stay mirror
    // images of each other.
    Json state = Json::array({Json::array({"team00", "team01"}), Json::object(), Json::object()});
    // Ids are handed out from the front of the free list. There are three names but two ids, so t3
    // gets none and appears in neither map.
    state = BaseLibClass::handleTeamAndBridgeItems(Json::array({"t1", "t2", "t3"}), state);
    EXPECT_EQ(state[0], Json::array());
    EXPECT_EQ(state[1], (Json{{"team00", "t1"}, {"team01", "t2"}}));
    EXPECT_EQ(state[2], (Json{{"t1", "team00"}, {"t2", "team01"}}));

    // t1 vanishes: its id goes to the end of the free list, a new name takes it.
    state[0] = Json::array({"team02"});
    // With team00 released, the free list reads team02, team00. t4 takes the front one, team02,
    // and team00 is left over. t2 keeps team01 throughout.
    state = BaseLibClass::handleTeamAndBridgeItems(Json::array({"t2", "t4"}), state);
    EXPECT_EQ(state[0], Json::array({"team00"}));
    EXPECT_EQ(state[2], (Json{{"t2", "team01"}, {"t4", "team02"}}));
    // t5 receives the id that t1 once had, so an id names the same team only as long as that team
    // stays in the list.
    state = BaseLibClass::handleTeamAndBridgeItems(Json::array({"t2", "t4", "t5"}), state);
    EXPECT_EQ(state[0], Json::array());
    EXPECT_EQ(state[2], (Json{{"t2", "team01"}, {"t4", "team02"}, {"t5", "team00"}}));
    EXPECT_EQ(state[1], (Json{{"team01", "t2"}, {"team02", "t4"}, {"team00", "t5"}}));
}

TEST_F(BaseCommonTest, TeamIdsKeptWhenTheFreeListRunsOut) {
    // A new name first in the list finds no free id; the names after it that
    // already have ids keep them.
    Json state = Json::array({Json::array(), Json{{"team00", "a"}, {"team01", "b"}},
                              Json{{"a", "team00"}, {"b", "team01"}}});
    // The second "a" must not claim another id or add an entry.
    state = BaseLibClass::handleTeamAndBridgeItems(Json::array({"new", "a", "b", "a"}), state);
    EXPECT_EQ(state[0], Json::array());
    EXPECT_EQ(state[2], (Json{{"a", "team00"}, {"b", "team01"}}));
    EXPECT_EQ(state[1], (Json{{"team00", "a"}, {"team01", "b"}}));
    // Malformed state is taken as empty.
    EXPECT_EQ(BaseLibClass::handleTeamAndBridgeItems(Json::array({"x"}), "bad"),
              Json::array({Json::array(), Json::object(), Json::object()}));
}

// subBDF drops the domain part and returns text without one, or null, unchanged. recheckBDF is
// true on cycles that are multiples of n, so cycle 0 counts: 6 with 3 is true, 7 with 3 leaves 1
// and is false. An n of 0 means every cycle and must not reach the division.
TEST_F(BaseCommonTest, SubBdfAndRecheck) {
    EXPECT_EQ(BaseLibClass::subBDF("0000:00:11.4"), "00:11.4");
    EXPECT_EQ(BaseLibClass::subBDF("abc"), "abc");
    EXPECT_TRUE(BaseLibClass::subBDF(nullptr).is_null());

    struct Case {
        int cycles, n;
        bool expected;
    } cases[] = {{0, 60, true}, {60, 60, true}, {120, 60, true}, {1, 60, false},
                 {59, 60, false}, {7, 0, true}, {6, 3, true}, {7, 3, false}};
    for (const auto& c : cases) {
        TestResource r;
        r.setEngineContext("", c.cycles);
        EXPECT_EQ(r.recheckBDF(c.n), c.expected) << c.cycles << "/" << c.n;
    }
}

TEST_F(BaseCommonTest, AdjustedBdfMap) {
    BaseLibClass::addBdfToDict("0000:03:00.0", "0000:00:01.0_0000:03:00.0");
    BaseLibClass::addBdfToDict("0000:03:00.1", "old");
    // Adding the same address again replaces its value, so "old" must not show up below.
    BaseLibClass::addBdfToDict("0000:03:00.1", "0000:00:01.0_0000:03:00.1");
    // Splits the list in two: mapped values first, then the addresses that have no mapping. Both
    // keep the input order, and the repeated "x" is reported once.
    Json r = BaseLibClass::handleBdfList(Json::array({"0000:03:00.1", "x", "0000:03:00.0", "x", "y"}));
    EXPECT_EQ(r[0], Json::array({"0000:00:01.0_0000:03:00.1", "0000:00:01.0_0000:03:00.0"}));
    EXPECT_EQ(r[1], Json::array({"x", "y"}));
}

// Blank lines at both ends are removed, inner line breaks stay. Each paced read costs 0.1 seconds,
// even when it fails: the missing file brings the total to 0.2 and the directory to 0.3. The last
// read passes false and adds nothing.
TEST_F(BaseCommonTest, FileContentIsPacedAndStripped) {
    write("config/a.txt", "\n\nvalue 1\nline\n\n");
    double t0 = clock->monotonic();
    EXPECT_EQ(BaseLibClass::getFileContent((root / "config/a.txt").string()).value_or("<none>"), "value 1\nline");
    EXPECT_NEAR(clock->monotonic() - t0, 0.1, 1e-9);
    EXPECT_FALSE(BaseLibClass::getFileContent((root / "config/missing").string()).has_value());
    EXPECT_NEAR(clock->monotonic() - t0, 0.2, 1e-9);
    EXPECT_FALSE(BaseLibClass::getFileContent(root.string()).has_value());  // a directory
    EXPECT_EQ(BaseLibClass::getFileContent((root / "config/a.txt").string(), false).value_or(""), "value 1\nline");
    EXPECT_NEAR(clock->monotonic() - t0, 0.3, 1e-9);
}

TEST_F(BaseCommonTest, ExecCommandIsPaced) {
    double t0 = clock->monotonic();
    // The doubled backslash hands printf a literal \n to expand. The newline it prints is stripped
    // from the result.
    Json r = BaseLibClass::execCommand({"printf", "%s\\n", "hello"});
    EXPECT_EQ(r, Json::array({0, "hello"}));
    EXPECT_NEAR(clock->monotonic() - t0, 0.1, 1e-9);
    // The second command receives the output of the first, so grep sees the lines a and b and
    // keeps b. With these flags the clock does not move.
    r = BaseLibClass::execCommand({"printf", "a\\nb\\n"}, {"grep", "b"}, false, false);
    EXPECT_EQ(r, Json::array({0, "b"}));
    EXPECT_NEAR(clock->monotonic() - t0, 0.1, 1e-9);
    r = BaseLibClass::execCommand({"pwd"}, {}, false, true, root.string());
    // The temporary directory may be reached through a symbolic link, while pwd is expected to
    // print the resolved path.
    EXPECT_EQ(r[1], fs::canonical(root).string());
}

// The .ini files hold JSON. A missing or broken one yields no value or an empty object rather than
// an error, and is read again on the next call, so the valid file written afterwards takes effect.
TEST_F(BaseCommonTest, ToolAndLibraryTables) {
    EXPECT_FALSE(BaseLibClass::getToolPath("sdinfo").has_value());
    write("config/Tools.ini", R"({"sdinfo": "bin/sdinfo"})");
    EXPECT_EQ(BaseLibClass::getToolPath("sdinfo").value_or(""), "bin/sdinfo");
    EXPECT_FALSE(BaseLibClass::getToolPath("other").has_value());

    EXPECT_EQ(BaseLibClass::getLibConfigValue("lib/Linux/config/lib.ini"), Json::object());
    write("lib/Linux/config/lib.ini", "[broken");
    EXPECT_EQ(BaseLibClass::getLibConfigValue("lib/Linux/config/lib.ini"), Json::object());
    write("lib/Linux/config/lib.ini", R"({"Manufacturer": {"0x1f0a": "Maker A"}})");
    EXPECT_EQ(BaseLibClass::getManufacturerValue("0x1f0a", "lib/Linux/config/lib.ini"), "Maker A");
    EXPECT_TRUE(BaseLibClass::getManufacturerValue("0x1234", "lib/Linux/config/lib.ini").is_null());
    EXPECT_TRUE(BaseLibClass::getManufacturerValue(nullptr, "lib/Linux/config/lib.ini").is_null());
}

TEST_F(BaseCommonTest, DeviceNameRequestFrame) {
    // Puts recognizable values into the vendor bytes: index 5 gets 0xA5, 6 gets 0xA6 and 7 gets
    // 0xA7. The expected frame thus shows which range the filler was given.
    BaseLibClass::setVendorIpmiCmdFiller([](std::vector<uint8_t>& f, size_t start, size_t end) {
        for (size_t i = start; i < end && i < f.size(); ++i) f[i] = static_cast<uint8_t>(0xA0 + i);
    });
    TestResource r;
    r.setAttr("RootBDF", "0000:3a:00.0");
    link->replies[0x40] = FakeBmcLink::reply(bytes("SLOT-3"));
    auto data = r.execDeviceNameAndSlotCmd(0x40);
    // Only the data is returned. Header, completion code and vendor bytes are stripped.
    EXPECT_EQ(data, bytes("SLOT-3"));
    ASSERT_EQ(link->sent.size(), 1u);
    // The address is sent as text after its length, 12. The whole frame has 12 + 12 = 24 bytes,
    // and its second byte holds 24 - 2 = 22, or 0x16, counted as in the replies.
    std::vector<uint8_t> expected = {0x01, 0x16, 0xC0, 0x00, 0x93, 0xA5, 0xA6, 0xA7, 0x40, 0x08, 0x02, 12};
    auto addr = bytes("0000:3a:00.0");
    expected.insert(expected.end(), addr.begin(), addr.end());
    EXPECT_EQ(link->sent[0], expected);
}

// The silk screen reply is plain text. The name reply holds two texts, each after a length byte:
// 4, NIC1, 6, PCIe-2. A zero byte ends a text early, but the slot length is still found after the
// full declared length: with 3, X, 0, 0 the next byte read is the 2 before L1. A length that runs
// past the data makes that text null. If the name itself is cut short, the location is lost too,
// while a cut slot label leaves the name intact.
TEST_F(BaseCommonTest, DeviceNameAndSlotDecoding) {
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> silk, name;
        Json expSilk, expName, expLocation;
    } cases[] = {
        {"both answered", FakeBmcLink::reply(bytes("SLOT-3")),
         FakeBmcLink::reply(cat({{4}, bytes("NIC1"), {6}, bytes("PCIe-2")})), "SLOT-3", "NIC1", "PCIe-2"},
        {"zero byte ends a text", FakeBmcLink::reply(cat({bytes("AB"), {0}, bytes("CD")})),
         FakeBmcLink::reply(cat({{3}, bytes("X"), {0, 0}, {2}, bytes("L1")})), "AB", "X", "L1"},
        {"error code", FakeBmcLink::reply(bytes("SLOT-3"), 0xC1), FakeBmcLink::reply({4, 'N', 'I', 'C', '1'}, 0xD5),
         nullptr, nullptr, nullptr},
        {"no reply", std::nullopt, std::nullopt, nullptr, nullptr, nullptr},
        {"short reply", std::vector<uint8_t>{0x01, 0x07, 0xC4, 0x00, 0x93, 0x00, 0x11, 0x22, 0x33}, std::nullopt,
         nullptr, nullptr, nullptr},
        {"name longer than the data", std::nullopt, FakeBmcLink::reply(cat({{5}, bytes("NIC1")})), nullptr, nullptr,
         nullptr},
        {"data end before the slot length", std::nullopt, FakeBmcLink::reply(cat({{4}, bytes("NIC1")})), nullptr,
         "NIC1", nullptr},
        {"slot label shorter than its length", std::nullopt,
         FakeBmcLink::reply(cat({{4}, bytes("NIC1"), {7}, bytes("PCIe-2")})), nullptr, "NIC1", nullptr},
        {"empty texts count as null", FakeBmcLink::reply({0}), FakeBmcLink::reply({0, 0}), nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // All cases share the link, so the script is cleared to keep one case from answering for
        // the next.
        link->replies.clear();
        link->replies[0x40] = c.silk;
        link->replies[0x43] = c.name;
        // A new object is needed because values found by one case would count as known in the
        // next.
        TestResource r;
        r.setAttr("RootBDF", "0000:3a:00.0");
        r.setDeviceNameAndSlot();
        EXPECT_EQ(r.attrOr("DeviceSilkScreen"), c.expSilk) << c.what;
        EXPECT_EQ(r.attrOr("DeviceName"), c.expName) << c.what;
        EXPECT_EQ(r.attrOr("DeviceLocation"), c.expLocation) << c.what;
    }
}

// No frame is sent when all three texts are already set, or when RootBDF is null and there is no
// address to ask about.
TEST_F(BaseCommonTest, DeviceNameSkippedWhenAllKnownOrNoAddress) {
    TestResource r;
    r.setAttr("RootBDF", "0000:3a:00.0");
    r.setAttr("DeviceName", "a");
    r.setAttr("DeviceLocation", "b");
    r.setAttr("DeviceSilkScreen", "c");
    r.setDeviceNameAndSlot();
    EXPECT_TRUE(link->sent.empty());

    TestResource noAddress;
    noAddress.setDeviceNameAndSlot();
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(noAddress.attrOr("DeviceName").is_null());

    // Without a wired link nothing is sent and nothing fails.
    ctx->bmcLink = nullptr;
    TestResource unwired;
    unwired.setAttr("RootBDF", "0000:3a:00.0");
    unwired.setDeviceNameAndSlot();
    EXPECT_TRUE(unwired.attrOr("DeviceName").is_null());
}

// Keys are copied only into a target that has none: b takes both keys of a, while c keeps its own
// 0x0104.
TEST_F(BaseCommonTest, CopyKeysAndStorageHandles) {
    TestResource a, b, c;
    a.setEngineContext("0x0200,0x0280", 0);
    c.setEngineContext("0x0104", 0);
    a.copyObjectKeys(b);
    a.copyObjectKeys(c);
    EXPECT_EQ(b.bdfKeys(), "0x0200,0x0280");
    EXPECT_EQ(c.bdfKeys(), "0x0104");

    EXPECT_EQ(BaseLibClass::getRaidObj(), nullptr);
    EXPECT_EQ(BaseLibClass::getDiskLibObj(), nullptr);
    auto raid = std::make_shared<TestResource>();
    auto lib = std::make_shared<int>(7);
    BaseLibClass::setRaidObjInfo(raid, lib);
    EXPECT_EQ(BaseLibClass::getRaidObj(), raid);
    // The library handle is stored without its type and the cast is not checked, so the reader
    // must name the same type that was stored, here int.
    EXPECT_EQ(*std::static_pointer_cast<int>(BaseLibClass::getDiskLibObj()), 7);
}

TEST_F(BaseCommonTest, Vx1640PathHookAndDefaults) {
    write("lib/common/config/ChipModel.ini", R"({"0x1f0a_0x0640": ["Vx1640"]})");
    TestResource r;
    r.setAttr("VendorID", "0x1f0a");
    r.setAttr("DeviceID", "0x0640");
    r.setAttr("PCIePath", "/old");
    r.setAttr("BDF", "0000:3b:00.0");
    // In the base class this replaces the path with null, so the earlier "/old" does not survive.
    r.getVx1640Info();
    EXPECT_TRUE(r.attrOr("PCIePath").is_null());
    EXPECT_EQ(r.getLibConfigInfo(), Json::object());
    EXPECT_TRUE(r.checkBdf("0000:3b:00.0").is_null());
}
