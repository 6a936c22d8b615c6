// The transceiver library binding (against the stand-in library) and the
// transceiver models "Sff" and "Diag" on the port timer's objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/Linux/nic/Sff.h"
#include "tests/unit/nic/NicTestSupport.h"

using namespace nictest;

namespace {

// Bridge and function address joined by an underscore. They must match what SetUp adds to the host
// tree.
const char* const SFF_PORT = "0000:00:1c.0_0000:3b:00.0";

Json module(const std::string& serial, const std::string& type = "SFP/SFP+/SFP28") {
    return Json{{"dev_type", type},
                {"vendor_name", "OPTIX"},
                {"part_number", "SFP-10G-SR"},
                {"serial_number", serial},
                {"manufacture_date", "220301"},
                {"transceive_type", "10GBASE-SR;10GBASE-LR;"},
                {"wavelength", "850nm"},
                {"medium_mode", "MM"},
                {"support_flag", 1},
                {"sff_diag_status", {0x1a0, 0, 0, 0}},
                {"diag_curr",
                 {{"support_flag", 1},
                  {"temp", {36.125}},
                  {"vcc", {3.3049}},
                  {"tx_bias", {6.125, 0, 0, 0}},
                  {"tx_power", {0.5565, 0, 0, 0}},
                  {"rx_power", {0.4021, 0, 0, 0}}}},
                {"diag_thres",
                 {{"support_flag", 1},
                  {"temp", {75.0, -5.0, 70.0, 0.0}},
                  {"vcc", {3.63, 2.97, 3.465, 3.135}},
                  {"tx_bias", {11.8, 4.0, 10.8, 5.0}},
                  {"tx_power", {1.5849, 0.1585, 1.2589, 0.1995}},
                  {"rx_power", {1.5849, 0.0158, 1.2589, 0.0251}}}}};
}

// One port, eth0, with an SFP module whose data the tests edit between timer passes. refresh()
// stands for one round of the timers, and Diag is then read from what that round left.
class SffModel : public NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        fakeNetTools();
        host->addBridge("", "0000:00:1c.0");
        portDir = addPort("/sys/devices/pci0000:00/0000:00:1c.0", "0000:3b:00.0", {"eth0"});
        host->bindDriver("0000:3b:00.0", "ixgbe", "5.1.0");
        linkUp(true);
        // The JSON is keyed by interface name, and port, type and module each answer a separate
        // part of the library's queries.
        setFixture({{"ports",
                     {{"eth0",
                       {{"port", {{"support_sff", 1}, {"support_speed", 1 << 4}}},
                        {"type", {{"dev_type", "SFP/SFP+/SFP28"}}},
                        {"module", module("SN0001")}}}}}});
        ASSERT_EQ(list()["status"], 200);
    }
    // Only the UP flag changes. LOWER_UP stays in both cases, so the tests' link-down state rests
    // on UP alone.
    void linkUp(bool up) {
        data_("addr_eth0", std::string("2: eth0: <BROADCAST,") + (up ? "UP," : "") + "LOWER_UP> mtu 1500\n");
    }
    // Reads the current fixture file, lets the caller change eth0 and writes it back, so edits add
    // up over a test.
    void editPort(const std::function<void(Json&)>& f) {
        Json doc = Json::parse(std::ifstream(fixture));
        f(doc["ports"]["eth0"]);
        setFixture(doc);
    }
    // Grows by one with each refresh, so each round reaches the timers under a new number.
    int pass = 1;
    Json refresh() {
        // The Nic pass must come first: it makes the port object that Sff works from. Without it
        // the Sff read gives 404, as MissingPortOrRecord shows.
        Json nic = timer("Nic", "Dynamic", SFF_PORT, pass);
        EXPECT_EQ(nic["status"], 200) << nic.dump();
        Json sff = timer("Sff", "Dynamic", SFF_PORT, pass);
        ++pass;
        return sff;
    }

    std::string portDir;
};

}  // namespace

TEST_F(SffModel, ModuleIdentityAndDiagnostics) {
    Json r = refresh();
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["IsSffExist"], true);
    EXPECT_EQ(m["NICName"], "eth0");
    EXPECT_EQ(m["DriverName"], "ixgbe");
    EXPECT_EQ(m["type"], "SFP/SFP+/SFP28");
    EXPECT_EQ(m["typeEnumVal"], 1);
    EXPECT_EQ(m["TypeMatch"], true);
    EXPECT_EQ(m["ChannelNum"], 1);
    EXPECT_EQ(m["VendorName"], "OPTIX");
    EXPECT_EQ(m["SerialNumber"], "SN0001");
    // The library text ends in a semicolon, which is removed. The two remaining parts give the two
    // entries of speed.
    EXPECT_EQ(m["TransceiverType"], "10GBASE-SR;10GBASE-LR");
    EXPECT_EQ(m["speed"], Json::array({"10000M", "10000M"}));
    EXPECT_EQ(m["SpeedMatch"], true);
    // Four status words come in, but a one-channel module keeps just the first, in hexadecimal
    // text.
    EXPECT_EQ(m["DiagnosticStatus"], Json::array({"0x1a0"}));
    EXPECT_EQ(m["MediumMode"], "MM");

    // Diag needs no timer pass of its own here, as refresh() has already stored the module's
    // record.
    Json d = read("Diag", SFF_PORT);
    ASSERT_EQ(d["status"], 200) << d.dump();
    const Json& g = d["message"];
    EXPECT_EQ(g["TempCurrentCelsius"], 36.12);  // round half to even
    EXPECT_EQ(g["VccCurrentVolts"], 3.3);
    // Cut to one channel and rounded to two decimals: 6.125 becomes 6.12. In the same way 0.5565
    // becomes 0.56.
    EXPECT_EQ(g["TxBiasCurrentMilliampere"], Json::array({6.12}));
    EXPECT_EQ(g["TxPowerCurrentMilliwatt"], Json::array({0.56}));
    EXPECT_EQ(g["RxPowerCurrentMilliwatt"], Json::array({0.4}));
    EXPECT_EQ(g["TempLowAlarmCelsius"], -5.0);
    // The last entry of the rx_power thresholds, 0.0251, rounded. TxPowerHighWarnMilliwatt takes
    // the third entry of its list, 1.2589.
    EXPECT_EQ(g["RxPowerLowWarnMilliwatt"], 0.03);
    EXPECT_EQ(g["TxPowerHighWarnMilliwatt"], 1.26);
    EXPECT_EQ(g["ChannelNum"], 1);
    // The library always receives the fixed driver name.
    EXPECT_NE(calls().find("sff_get_all_info ixgbe eth0"), std::string::npos) << calls();
}

TEST_F(SffModel, FourChannelModulesAndMissingFlags) {
    editPort([](Json& p) {
        Json mod = module("SNQ", "QSFP28");
        // The two flags work separately: this one empties the diagnostic status, the one in
        // diag_thres empties the thresholds. The measured values stay, because diag_curr keeps its
        // own flag.
        mod["support_flag"] = 0;
        mod["diag_thres"]["support_flag"] = 0;
        p["module"] = mod;
    });
    Json m = refresh()["message"];
    EXPECT_EQ(m["typeEnumVal"], 2);
    EXPECT_EQ(m["ChannelNum"], 4);
    EXPECT_EQ(m["DiagnosticStatus"], nullptr);
    Json g = read("Diag", SFF_PORT)["message"];
    // A QSFP28 module keeps all four channels, including those that read 0.
    EXPECT_EQ(g["TxBiasCurrentMilliampere"], Json::array({6.12, 0.0, 0.0, 0.0}));
    EXPECT_EQ(g["TempHighAlarmCelsius"], nullptr);
}

TEST_F(SffModel, NoModuleCases) {
    // Unknown type: emptied except the type text.
    editPort([](Json& p) { p["module"] = module("SN0001", "QSFP-DD"); });
    Json m = refresh()["message"];
    EXPECT_EQ(m["type"], "QSFP-DD");
    // Null rather than false: with an unknown type there is nothing to compare.
    EXPECT_EQ(m["TypeMatch"], nullptr);
    EXPECT_EQ(m["SerialNumber"], nullptr);
    // No serial number.
    editPort([](Json& p) { p["module"] = module(""); });
    m = refresh()["message"];
    // An empty serial number counts as no module, even though the other fields are filled in.
    EXPECT_EQ(m["IsSffExist"], false);
    EXPECT_EQ(m["VendorName"], nullptr);
    Json d = read("Diag", SFF_PORT);
    EXPECT_EQ(d["status"], 200);
    EXPECT_EQ(d["message"]["IsSffExist"], false);
    EXPECT_EQ(d["message"]["TempCurrentCelsius"], nullptr);
    // The driver cannot deliver module data.
    editPort([](Json& p) {
        p["module"] = module("SN0001");
        p["type"] = {{"result", -95}};
    });
    // The failing type query is not enough by itself in this test. The link goes down for one
    // round and comes up again so that the driver is asked anew.
    linkUp(false);
    refresh();  // the link change counts as a driver change
    linkUp(true);
    m = refresh()["message"];
    EXPECT_EQ(m["IsSffExist"], false);
}

TEST_F(SffModel, LinkDownSkipsTheLibraryOnceTheModuleIsKnownAbsent) {
    // The module must be known as present first, since the first link-down round reads the library
    // only in that case.
    ASSERT_EQ(refresh()["message"]["IsSffExist"], true);
    linkUp(false);
    editPort([](Json& p) { p["module"]["result"] = -5; });
    // Present last time: read, fails, emptied with IsSffExist false.
    Json m = refresh()["message"];
    EXPECT_EQ(m["IsSffExist"], false);
    // Clears the record of earlier calls, so the check below sees the second link-down round
    // alone.
    fs::remove(callLog);
    m = refresh()["message"];
    EXPECT_EQ(m["IsSffExist"], false);
    EXPECT_EQ(calls().find("sff_get_all_info"), std::string::npos) << calls();
}

TEST_F(SffModel, SwappedModuleIsReadAgain) {
    refresh();
    // The serial number decides whether a module is new. Other changed fields go unnoticed while
    // it stays the same.
    editPort([](Json& p) {
        p["module"]["vendor_name"] = "OTHER";
        p["module"]["transceive_type"] = "SFP-10G-SR;";
    });
    EXPECT_EQ(refresh()["message"]["VendorName"], "OPTIX");  // same serial: kept
    // With a new serial number the vendor and type text edited before now show up as well.
    editPort([](Json& p) { p["module"]["serial_number"] = "SN0002"; });
    Json m = refresh()["message"];
    EXPECT_EQ(m["VendorName"], "OTHER");
    EXPECT_EQ(m["speed"], Json::array());  // first entry matches no prefix
    EXPECT_EQ(m["SpeedMatch"], true);      // kept
}

TEST_F(SffModel, MissingPortOrRecord) {
    // The list() call in SetUp does not make the port object. A Nic timer pass is needed.
    EXPECT_EQ(read("Sff", SFF_PORT)["status"], 404);  // no port object yet
    Json d = read("Diag", SFF_PORT);
    ASSERT_EQ(d["status"], 200);
    // Null means that nothing has been read yet, unlike false, which means that no module was
    // found.
    EXPECT_EQ(d["message"]["IsSffExist"], nullptr);
}

TEST_F(SffModel, DiagnosticsOfIdsThatNameNoPortDoNotExist) {
    ASSERT_EQ(refresh()["status"], 200);
    // In turn: empty, not an address, a function without its bridge, a function paired with
    // itself, and an interface name. They give 404, whereas a well-formed port without a record
    // gives 200 with nulls.
    for (const char* id : {"", "-X", "0000:3b:00.1", "0000:3b:00.0_0000:3b:00.0", "eth0"}) {
        Json d = read("Diag", id);
        EXPECT_EQ(d, Json({{"status", 404}, {"message", "The resource does not exist."}})) << id;
    }
    EXPECT_EQ(read("Diag", SFF_PORT)["status"], 200);
}

TEST(SffBinding, RecordDecoding) {
    SffCLib::SffInfoStruct rec;
    const char full[] = "ABCDEFGHIJKLMNOP";
    // Copies 16 letters without the closing zero, so the text must end at the field width and not
    // run into the next field.
    std::memcpy(rec.raw.data() + SffCLib::off::INFO_DEV_TYPE, full, 16);
    EXPECT_EQ(rec.text(SffCLib::off::INFO_DEV_TYPE, 16), "ABCDEFGHIJKLMNOP");
    // Bytes from 0x80 up are dropped and the zero ends the text, leaving ABC.
    const uint8_t high[] = {'A', 0x80, 'B', 0xff, 'C', 0};
    std::memcpy(rec.raw.data() + SffCLib::off::INFO_VENDOR_NAME, high, sizeof high);
    EXPECT_EQ(rec.text(SffCLib::off::INFO_VENDOR_NAME, 32), "ABC");
    std::memset(rec.raw.data() + SffCLib::off::INFO_PART_NUMBER, ' ', 32);
    // A field of blanks gives no value at all, not an empty or blank text.
    EXPECT_FALSE(rec.text(SffCLib::off::INFO_PART_NUMBER, 32));
}

TEST_F(SffModel, FailedPortQueryGivesAZeroRecord) {
    auto rec = SffCLib::libEthPortGetAllInfo("nosuch0");
    EXPECT_EQ(rec.u8(SffCLib::off::PORT_SUPPORT_SFF), 0);
    // The name asked for is still filled in at the start of the record, so not every byte is zero.
    EXPECT_EQ(rec.text(0, 16), "nosuch0");
    auto [code, type] = SffCLib::libSenkaGetType("eth0");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(type, "SFP/SFP+/SFP28");
}

namespace {
// Uses the plain fixture, because the SetUp of SffModel already needs a working library for its
// list() call.
class SffLibrary : public NicFixture {};
}  // namespace

TEST_F(SffLibrary, WithoutAUsableLibraryThePortClassesCannotBeMade) {
    // No library file at all.
    fs::remove(install / "lib64/libsenka.so");
    std::string error;
    EXPECT_FALSE(SffCLib::load(&error));
    EXPECT_NE(error.find("libsenka.so"), std::string::npos) << error;
    for (const char* model : {"Nic", "Sff", "Diag"}) {
        // Only Nic is asked for as a collection. The other two are asked for as single resources.
        Json r = LibAdapter::libRESTfulGetInterface(model, std::string(model) == "Nic");
        EXPECT_NE(r["status"], 200) << model << " " << r.dump();
    }
    // A library without log_init.
    SffCLib::resetForTest();
    installLibrary("libsenka_nolog.so");
    EXPECT_FALSE(SffCLib::load(&error));
    EXPECT_NE(error.find("log_init"), std::string::npos) << error;
}

// The transceiver read takes the port of the Nic timer as a copy made under
// the port's lock, while that timer rewrites the port.
TEST_F(SffModel, RefreshAgainstTheNicTimer) {
    // The port object has to exist before the threads start, or early Sff reads would fail with
    // 404 for a reason unrelated to locking.
    ASSERT_EQ(timer("Nic", "Dynamic", SFF_PORT, 1)["status"], 200);  // the port's collector
    std::atomic<bool> done{false};
    std::thread nicTimer([&] {
        for (int p = 2; p < 8; ++p) timer("Nic", "Dynamic", SFF_PORT, p);
        done = true;
    });
    int bad = 0, reads = 0;
    Json firstBad;
    // Reads as long as the Nic thread is working, so the two overlap. The cap of 5000 bounds the
    // loop.
    for (; !done && reads < 5000; ++reads) {
        Json sff = timer("Sff", "Dynamic", SFF_PORT, reads + 1);
        if (sff["status"] != 200 || sff["message"]["NICName"] != "eth0") {
            // Keeps the first bad answer for the failure message and only counts the later ones.
            if (!bad++) firstBad = sff;
        }
    }
    // Joined before the checks, since destroying a thread that is still joinable would end the
    // whole test process.
    nicTimer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0) << firstBad.dump();
}
