// InfiniBand transceiver data through a fake module tool printing recorded
// JSON: decoding of QSFP, SFP and OSFP modules, diagnostics and lane status
// words, the cache with its background refresh, no cable, copper cables,
// refused output (duplicate members, missing members) and ids that never
// reach the tool.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/common/nic/InfinibandSff.h"
#include "lib/common/text/StrUtil.h"
#include "tests/unit/ib/IbTestSupport.h"

using namespace ibtest;

namespace {

using R = InfinibandSffRules;

// Output of a memory read: bytes `first`.. of page 0, given ones set.
Json memory(int first, const std::map<int, int>& set) {
    // Covers 90 bytes, the length the model asks for: 140 to 229 for first = 140, 10 to 99 for
    // first = 10. An entry of `set` outside that range is silently dropped.
    Json out = Json::object();
    for (int n = first; n < first + 90; ++n) {
        auto it = set.find(n);
        out["page[0].Byte[" + std::to_string(n) + "]"] = {{"values", {text::format("0x%02x", it == set.end() ? 0 : it->second)}}};
    }
    return {{"result", {{"output", {{"Cable Read Output", out}}}}}};
}

// Builds the flags of one lane with at most one of them raised. A name that is not in
// diagnosticStatusFlagList raises nothing, so a misspelt one looks like a clean lane.
Json laneFlags(const std::string& set = "") {
    Json f = Json::object();
    for (const auto& name : R::diagnosticStatusFlagList()) f[name] = name == set ? "1" : "0";
    return f;
}

// A module summary of an optical module.
Json summary(const std::string& identifier, const std::string& cable, const std::string& width = "4x",
             const std::string& speed = "IB-EDR") {
    Json module = {{"Identifier", identifier},
                   {"Cable Type", cable},
                   {"Vendor Serial Number", "CV2045FT01234"},
                   {"Vendor Part Number", "CV-QSFP-100SR4"},
                   {"Vendor Name", "Corvan"},
                   {"Wavelength [nm]", "850"},
                   {"Voltage [mV]", "3282.3 mV"}};
    // The threshold lists are positional: temperature, voltage, RX power, TX power, TX bias. The
    // RX and TX values differ on purpose of the checks below, so swapping the two columns makes
    // the milliwatt expectations fail.
    Json output = {
        {"Module Info", module},
        {"Operational Info", {{"Width", width}, {"Speed", speed}}},
        {"Supported Info", {{"Enabled Link Speed", {{"values", {"EDR", "HDR"}}}}}},
        {"DDM Thresholds",
         {{"High alarm threshold", {{"values", {"80C", "3.63V", "3.4dBm", "2.0dBm", "8.5mA"}}}},
          {"Low alarm threshold", {{"values", {"-10C", "2.97V", "-14.0dBm", "-6.0dBm", "5.0mA"}}}},
          {"High warn threshold", {{"values", {"70C", "3.46V", "2.4dBm", "1.0dBm", "8.0mA"}}}},
          {"Low warn threshold", {{"values", {"0C", "3.13V", "-11.0dBm", "-5.0dBm", "5.5mA"}}}}}},
        {"Cable DDM Information",
         {{"Temperature", "41C"},
          {"TX Bias", {{"values", {"6.75mA", "6.75mA", "6.75mA", "6.75mA"}}}},
          {"TX Power", {{"values", {"0.0dBm", "-1.0dBm", "0.0dBm", "0.0dBm"}}}},
          {"RX Power", {{"values", {"-3.0dBm", "0.0dBm", "0.0dBm", "0.0dBm"}}}}}},
        {"DDM Flags", {{"Temperature Alarm high", "0"}}},
    };
    // Only lane 1 reports a fault, which shows that each lane gets its own status word in lane
    // order.
    for (int lane = 1; lane <= 4; ++lane)
        output["Channel " + std::to_string(lane) + " Flags"] = laneFlags(lane == 1 ? "tx fault alarm" : "");
    return {{"result", {{"output", output}}}};
}

class IbSff : public IbFixture {
protected:
    void SetUp() override {
        IbFixture::SetUp();
        // Both interfaces share dev_id 0x0, so dev_port alone tells them apart: 0 puts ib0 on port
        // 1 and 1 puts ib1 on port 2.
        addHca(kFunction, "mlx5_0", {"1", "2"}, {{"ib0", "0x0", "0"}, {"ib1", "0x0", "1"}});
        dir = install / "mlxdata";
        // The script below appends the arguments of each call to "calls" in this directory, so it
        // must exist first. A text that was not recorded makes the tool exit with 3, and a text
        // with an ".rc" file is still printed before the failing exit.
        fs::create_directories(dir);
        // The fake module tool: recorded texts per kind of call; "<file>.rc"
        // beside a text makes the call fail with that code.
        tool("mlxlink", "d=" + dir.string() + R"SH(
echo "$*" >> "$d/calls"
case "$*" in
-v) [ -f "$d/absent" ] && exit 127; exit 0 ;;
*--show_module*) f=$d/summary ;;
*"--offset 10 "*) f=$d/sfp ;;
*"--offset 140 "*) f=$d/qsfp ;;
*) exit 2 ;;
esac
[ -f "$f" ] || exit 3
cat "$f"
[ -f "$f.rc" ] && exit "$(cat "$f.rc")"
exit 0
)SH");
        // The list read fills the port map; transceiver reads answer 404 for ids that are not in
        // it.
        ibList();
    }
    // Opening the stream truncates the file, so a later record replaces the earlier text. The
    // temporary stream closes at the end of the statement, before a tool call can read the file.
    void record(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    void record(const std::string& name, const Json& doc) { record(name, doc.dump()); }
    // Keeps string literals unambiguous, as they convert equally well to std::string and to Json.
    void record(const std::string& name, const char* text) { record(name, std::string(text)); }
    // Gives an empty string while the tool has not been called, because the file does not exist
    // yet.
    std::string calls() {
        std::ifstream in(dir / "calls");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Counts occurrences, not lines, so a needle should appear at most once in a call.
    int count(const std::string& needle) {
        const std::string c = calls();
        int n = 0;
        for (size_t p = c.find(needle); p != std::string::npos; p = c.find(needle, p + 1)) ++n;
        return n;
    }
    Json sff(const std::string& id = kPort1) { return read("InfinibandSff", id); }
    Json diag(const std::string& id = kPort1) { return read("InfinibandSffDiag", id); }

    fs::path dir;
};

TEST_F(IbSff, QsfpModuleIsDecodedAndLaterReadsAnswerFromTheCache) {
    record("summary", summary("QSFP28", "Optical Module (separated)"));
    // Bytes 212 to 217 hold the characters 201201, which come back unchanged as ManufactureDate.
    record("qsfp", memory(140, {{140, 255}, {222, 0}, {192, 11}, {142, 2}, {212, '2'}, {213, '0'}, {214, '1'},
                               {215, '2'}, {216, '0'}, {217, '1'}}));
    Json ret = sff();
    ASSERT_EQ(ret["status"], 200) << ret;
    const Json& d = ret["message"];
    EXPECT_EQ(d["IsSffExist"], true);
    EXPECT_EQ(d["TypeMatch"], true);
    EXPECT_EQ(d["NICName"], "ib0");
    EXPECT_EQ(d["type"], "QSFP28");
    EXPECT_EQ(d["ChannelNum"], 4);
    EXPECT_EQ(d["SerialNumber"], "CV2045FT01234");
    EXPECT_EQ(d["VendorName"], "Corvan");
    EXPECT_EQ(d["Wavelength"], "850nm");
    // The speed IB-EDR matches the entry EDR of the enabled list, without its "IB-" prefix.
    EXPECT_EQ(d["SpeedMatch"], true);
    EXPECT_EQ(d["TransceiverType"], "100GBASE-CR4");  // rate 96001: nearest of 25000, 50000, 100000
    // The lane speed times the width: 25000 for EDR times 4 lanes.
    EXPECT_EQ(d["speed"], Json::array({"100000M"}));
    EXPECT_EQ(d["MediumMode"], "SM");
    EXPECT_EQ(d["ManufactureDate"], "201201");
    // One word per lane; the raised "tx fault alarm" of lane 1 is 0x800.
    EXPECT_EQ(d["DiagnosticStatus"], Json::array({"0x800", "0x0", "0x0", "0x0"}));
    EXPECT_TRUE(d["DriverName"].is_null());
    EXPECT_TRUE(d["typeEnumVal"].is_null());
    EXPECT_EQ(count("--show_module"), 1);
    // The PCI address comes from the function part of the port id, and the read covers bytes 140
    // to 229.
    EXPECT_EQ(count("-d 0000:81:00.0 --cable --read --page 0 --offset 140 --length 90 --json"), 1);

    Json dg = diag();
    ASSERT_EQ(dg["status"], 200) << dg;
    const Json& g = dg["message"];
    EXPECT_EQ(g["IsSffExist"], true);
    EXPECT_EQ(g["ChannelNum"], 4);
    EXPECT_EQ(g["TempCurrentCelsius"], 41.0);
    // 3282.3 mV becomes volts, rounded to two decimals.
    EXPECT_EQ(g["VccCurrentVolts"], 3.28);
    EXPECT_EQ(g["TxBiasCurrentMilliampere"], Json::array({6.75, 6.75, 6.75, 6.75}));
    // dBm turns into milliwatts as 10^(dBm/10), rounded to two decimals: 0.0 dBm is 1.0 and -1.0
    // dBm is 0.794, so 0.79.
    EXPECT_EQ(g["TxPowerCurrentMilliwatt"], Json::array({1.0, 0.79, 1.0, 1.0}));
    EXPECT_EQ(g["RxPowerCurrentMilliwatt"], Json::array({0.5, 1.0, 1.0, 1.0}));
    EXPECT_EQ(g["TempHighAlarmCelsius"], 80.0);
    // Third value of the high alarm list: 3.4 dBm is 2.188 mW, so 2.19. The fourth value of the
    // low alarm list, -6.0 dBm, gives the 0.25 of the next check.
    EXPECT_EQ(g["RxPowerHighAlarmMilliwatt"], 2.19);
    EXPECT_EQ(g["TxPowerLowAlarmMilliwatt"], 0.25);
    EXPECT_EQ(g["TempHighWarnCelsius"], 70.0);  // from "High warn threshold"
    EXPECT_EQ(g["TxBiasLowWarnMilliampere"], 5.5);
    EXPECT_TRUE(g["DriverName"].is_null());

    // The diagnostics read started a background refresh: the module memory
    // of the same serial number is not read again.
    Linux::InfinibandSff::waitForRefreshesForTest();
    // Counting is only reliable after the wait, as the refresh calls the tool from the background.
    // The first read and this refresh make two calls.
    EXPECT_EQ(count("--show_module"), 2);
    Json again = sff();
    Linux::InfinibandSff::waitForRefreshesForTest();
    EXPECT_EQ(again["message"]["TransceiverType"], "100GBASE-CR4");
    EXPECT_EQ(count("--show_module"), 3);
    EXPECT_EQ(count("--offset 140"), 1);
}

TEST_F(IbSff, SfpAndOsfpTransceiverTypesAndSpeeds) {
    record("summary", summary("SFP28", "Optical Module", "1x"));
    // Byte 12 holds 103, which gives the rate 10300. The space in byte 85 does not reach the
    // expected date "A".
    record("sfp", memory(10, {{36, 2}, {12, 103}, {18, 1}, {84, 'A'}, {85, ' '}}));
    Json d = sff()["message"];
    EXPECT_EQ(d["TransceiverType"], "25GBASE-SR");  // rate 10300, below the lowest
    EXPECT_EQ(d["speed"], Json::array({"25000M"}));
    EXPECT_EQ(d["MediumMode"], "COPPER");
    EXPECT_EQ(d["ManufactureDate"], "A");
    EXPECT_EQ(count("--offset 10 --length 90"), 1);

    // For OSFP the date and the transceiver type are taken from the summary. The date is reordered
    // from day_month_year to year, month, day: 21_11_20 becomes 201121.
    Json osfp = summary("OSFP", "Optical Module", "1x", "IB-FDR10");
    osfp["result"]["output"]["Module Info"]["Manufacturing Date"] = "21_11_20";
    osfp["result"]["output"]["Module Info"]["SMF Length"] = "N/A";
    osfp["result"]["output"]["Module Info"]["Active Set Media Compliance Code"] = "400GBASE-SR4";
    record("summary", osfp);
    // Port 2 has no cache entry yet, so this read runs the tool; port 1 would answer with the SFP
    // module cached above.
    d = sff(kPort2)["message"];
    EXPECT_EQ(d["speed"], Json::array({"10312.5M"}));
    EXPECT_EQ(d["ManufactureDate"], "201121");
    EXPECT_EQ(d["MediumMode"], "MM");
    EXPECT_EQ(d["TransceiverType"], "400GBASE-SR4");
    // FDR10 is missing from the enabled speeds EDR and HDR.
    EXPECT_EQ(d["SpeedMatch"], false);
    EXPECT_EQ(d["NICName"], "ib1");
}

// The two lists are never merged: a first list that has entries decides alone, even when only the
// extended one holds the speed. The module speed is IB-EDR in each case.
TEST_F(IbSff, EnabledSpeedsFallBackToTheExtendedListOnlyWhenTheFirstIsAbsentOrEmpty) {
    record("qsfp", memory(140, {{192, 11}}));
    const Json edr = {{"values", {"EDR"}}}, hdr = {{"values", {"HDR"}}}, none = {{"values", Json::array()}};
    struct Case {
        const char* what;
        Json first, ext;  // null: the member is absent
        bool match;
    } cases[] = {
        {"first holds the speed", edr, hdr, true},
        {"first without the speed, extended with it", hdr, edr, false},
        {"first empty, extended with the speed", none, edr, true},
        {"first absent, extended with the speed", nullptr, edr, true},
        {"first empty, no extended list", none, nullptr, false},
        {"neither list", nullptr, nullptr, false},
        {"first without values", Json::object(), nullptr, false},
    };
    for (const auto& c : cases) {
        Json doc = summary("QSFP28", "Optical Module");
        Json& supported = doc["result"]["output"]["Supported Info"];
        // Drops the default list of summary(), which contains EDR and would make the absent cases
        // match.
        supported = Json::object();
        if (!c.first.is_null()) supported["Enabled Link Speed"] = c.first;
        if (!c.ext.is_null()) supported["Enabled Link Speed (Ext.)"] = c.ext;
        record("summary", doc);
        // Refreshes directly instead of calling sff(), which could answer from the entry of the
        // previous case. The result is a pair of code and document, with 0 for success.
        Json ret = Linux::InfinibandSff::refreshPort(kPort1);
        ASSERT_EQ(ret[0], 0) << c.what << ": " << ret;
        EXPECT_EQ(ret[1]["SpeedMatch"], c.match) << c.what;
        EXPECT_EQ(ret[1]["IsSffExist"], true) << c.what;
    }
}

TEST_F(IbSff, NoCableCopperCableAndRefusedOutput) {
    // No cable: a null document with IsSffExist false; the empty cache entry
    // makes the next read run the tool again in the reading thread.
    record("summary", "-E- No plugged cable detected\n");
    // The tool prints the message and then exits with 1, so the answer has to come from the text
    // of a failed call.
    record("summary.rc", "1");
    Json d = sff()["message"];
    EXPECT_EQ(d["IsSffExist"], false);
    EXPECT_TRUE(d["SerialNumber"].is_null());
    sff();
    EXPECT_EQ(count("--show_module"), 2);
    // The two reads differ without a cable: the module document says false, the diagnostics
    // document says null.
    EXPECT_EQ(diag()["message"]["IsSffExist"], nullptr);

    // A copper cable: stored with its interface name, no diagnostics.
    fs::remove(dir / "summary.rc");
    // Needs the ".rc" file gone, otherwise the tool would print this summary and still fail.
    record("summary", summary("QSFP28", "Passive copper cable"));
    d = sff()["message"];
    EXPECT_EQ(d["IsSffExist"], false);
    EXPECT_EQ(d["NICName"], "ib0");
    EXPECT_EQ(diag()["message"]["IsSffExist"], false);
    // Lets a pending refresh finish before the summary is replaced, so that it cannot pick up the
    // text meant for the next step.
    Linux::InfinibandSff::waitForRefreshesForTest();

    // A repeated member name within one object: refused, nothing cached.
    std::string text = summary("QSFP28", "Optical Module").dump();
    // Edits the dumped text because a Json object cannot hold one name twice. The 13 characters
    // are the length of "Vendor Name" with its quotes.
    text.replace(text.find("\"Vendor Name\""), 13, "\"Vendor Serial Number\"");
    record("summary", text);
    // Uses port 2, which has no entry so far; port 1 still holds the copper cable.
    d = sff(kPort2);
    ASSERT_EQ(d["status"], 200) << d;
    EXPECT_TRUE(d["message"]["IsSffExist"].is_null());
    EXPECT_FALSE(Linux::InfinibandSff::getSffCacheInfo(kPort2));

    // An optical module whose output lacks the thresholds: 500, no entry.
    Json broken = summary("QSFP28", "Optical Module");
    broken["result"]["output"].erase("DDM Thresholds");
    record("summary", broken);
    // With the memory read answered, the missing thresholds are the only thing left to fail on.
    record("qsfp", memory(140, {{192, 6}}));
    d = sff(kPort2);
    EXPECT_EQ(d["status"], 500) << d;
    EXPECT_FALSE(Linux::InfinibandSff::getSffCacheInfo(kPort2));
}

TEST_F(IbSff, IdsOutsideThePortMapAndAnAbsentToolNeverReachTheTool) {
    record("summary", summary("QSFP28", "Optical Module"));
    const Json notFound = Json{{"status", 404}, {"message", "The resource does not exist."}};
    // In turn: an option in place of the PCI address, a well-formed id with a port the HCA does
    // not have, and text with no id structure.
    for (const std::string& id : {std::string("0000:80:01.0_--help_1"), kRootPort + "_" + kFunction + "_7",
                                 std::string("x")})
        EXPECT_EQ(sff(id), notFound) << id;
    // Not even the "-v" presence check ran, so the id is looked up before the tool is probed.
    EXPECT_EQ(calls(), "");

    // This file makes "-v" exit with 127, the code a shell gives for a command it cannot find.
    record("absent", "");
    Json d = sff();
    ASSERT_EQ(d["status"], 200) << d;
    EXPECT_TRUE(d["message"]["IsSffExist"].is_null());
    EXPECT_EQ(calls(), "-v\n");
    // The presence answer is kept for a minute.
    sff();
    EXPECT_EQ(calls(), "-v\n");
}

TEST(IbSffRules, NearestSpeedSpeedTextAndStatusWord) {
    struct Case {
        std::vector<long long> speeds;
        double rate;
        size_t pick;
    };
    // The result is an index into the speeds. A tie goes to the lower speed: 62500 lies midway
    // between 25000 and 100000 and picks 0, while 62501 picks 1. Rates outside the range take the
    // nearest end.
    const Case cases[] = {{{25000, 100000}, 10300, 0},          {{25000, 100000}, 62500, 0},
                          {{25000, 100000}, 62501, 1},          {{25000, 50000, 100000}, 96001, 2},
                          {{25000, 50000, 100000}, 37500, 0},   {{25000, 50000, 100000}, 200000, 2},
                          {{100000}, 1, 0}};
    for (const auto& c : cases) EXPECT_EQ(R::nearestSpeed(c.speeds, c.rate), c.pick) << c.rate;
    EXPECT_EQ(R::speedText(10312.5, 1), "10312.5M");
    // A fractional lane speed keeps its decimal even when the product is whole: 14062.5 times 4 is
    // written 56250.0M, but 25000 times 4 is 100000M.
    EXPECT_EQ(R::speedText(14062.5, 4), "56250.0M");
    EXPECT_EQ(R::speedText(25000, 4), "100000M");
    // A single flag sets a single bit: bit 11 here, then bit 25 and bit 0. No flag gives 0x0, not
    // an empty text.
    EXPECT_EQ(R::statusWord(laneFlags("tx fault alarm")), "0x800");
    EXPECT_EQ(R::statusWord(laneFlags("RX Power Warning high")), "0x2000000");
    EXPECT_EQ(R::statusWord(laneFlags("TX Power Warning low")), "0x1");
    EXPECT_EQ(R::statusWord(laneFlags()), "0x0");
    // Stops the test before the next line would dereference a null entry; an unknown code such as
    // 9 gives a null pointer.
    ASSERT_NE(R::transceiverTypeDict(49), nullptr);
    EXPECT_STREQ(R::transceiverTypeDict(49)->texts[2], "200GAUI-4 C2M");
    EXPECT_EQ(R::transceiverTypeDict(9), nullptr);
    EXPECT_EQ(*R::speedDict("NDR"), 100000);
}

}  // namespace
