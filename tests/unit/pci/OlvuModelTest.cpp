// The agent's information models "Olvu" and "DateTime", read through the engine.
#include <cstdlib>
#include <ctime>

#include "bin/BaseLibAdapter.h"
#include "bin/LibAdapter.h"
#include "lib/common/OlvuSocket/SocketModel.h"
#include "lib/Linux/Olvu/Olvu.h"
#include "tests/unit/pci/PciTestSupport.h"

using namespace pcitest;

namespace {

// The tests set up a fake host and install tree, then ask for a model through the engine, by
// direct call or socket request, or work on a Linux::Olvu object themselves. SetUp supplies what
// the answers are built from: the class paths, the ini file, the driver table, a stub date tool
// and one PCI function bound to a driver. Individual tests then remove or replace single inputs
// and check which fields turn null and which status comes back. The time zone belongs to the whole
// process, so the fixture saves it and puts it back.
class pciOlvuModel : public PciFixture {
protected:
    void SetUp() override {
        PciFixture::SetUp();
        const char* tz = std::getenv("TZ");
        // Copied into a string because the setenv below may invalidate the pointer from getenv. An
        // empty optional means TZ was unset, which TearDown must tell apart from an empty value.
        oldTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        // A fixed zone makes the expected local time the same on every machine; tzset makes the C
        // library take it up.
        setenv("TZ", "UTC", 1);
        ::tzset();
        LibAdapter::setOLVUClassPath(Json::parse(R"({
            "Olvu": {"class": "lib.Linux.Olvu.Olvu.Olvu", "keys": ""},
            "DateTime": {"class": "lib.Linux.Olvu.DateTime.DateTime", "keys": ""}
        })"));
        registerOlvuClasses(LibAdapter::registry());
        installFile("config/Olvu.ini", "[Olvu_System]\nOlvu_version=2.3.4\nOlvu_socket_port=8091\n");
        installFile("lib/Linux/config/lib.ini", R"({"DriverName": ["hostlink_core", "hostlink_drv"]})");
        // The stub exits with 2 unless its first argument is exactly "+%:z", so an offset in an
        // answer also shows that the tool was called with that format.
        tool("date", "[ \"$1\" = \"+%:z\" ] || exit 2\necho '+08:00'\n");
        FakePciIds ids;
        ids.vendor = "0x1f0a";
        ids.device = "0x0a01";
        ids.subVendor = "0x1f0a";
        ids.subDevice = "0x0b02";
        host->addFunction("", "0000:00:05.0", ids);
        // The version given here is the one the answer must show for both names in the driver
        // table.
        host->bindDriver("0000:00:05.0", "hostlink_drv", "3.2.1");
    }
    // Undoes the TZ change before the base fixture ends; otherwise later tests in this process
    // would run in UTC.
    void TearDown() override {
        if (oldTz)
            setenv("TZ", oldTz->c_str(), 1);
        else
            unsetenv("TZ");
        ::tzset();
        PciFixture::TearDown();
    }
    Json read(const char* model) { return LibAdapter::libRESTfulGetInterface(model); }

    std::optional<std::string> oldTz;
};

}  // namespace

TEST_F(pciOlvuModel, OlvuAnswersThroughTheEngine) {
    Json r = read("Olvu");
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_EQ(m["FirmwareVersion"], "2.3.4");
    EXPECT_EQ(m["DateTimeLocalOffset"], "+08:00");
    EXPECT_EQ(m["DriverInfo"], Json::parse(R"([
        {"ID": 1, "DriverName": "hostlink_core", "DriverVersion": "3.2.1"},
        {"ID": 2, "DriverName": "hostlink_drv", "DriverVersion": "3.2.1"}])"));
    EXPECT_EQ(m["VendorID"], "0x1f0a");
    EXPECT_EQ(m["DeviceID"], "0x0a01");
    EXPECT_EQ(m["SubsystemVendorID"], "0x1f0a");
    EXPECT_EQ(m["SubsystemDeviceID"], "0x0b02");
    EXPECT_EQ(m["DriverUpgradeStatus"], "Enabled");
    // Working attributes of the object must stay out of the answer.
    EXPECT_FALSE(m.contains("items"));
    EXPECT_FALSE(m.contains("_local_bdfPath"));
    EXPECT_TRUE(m["Model"].is_null());
}

TEST_F(pciOlvuModel, MissingPiecesGiveNullFields) {
    // No version key, the driver module not loaded, no "date".
    installFile("config/Olvu.ini", "[Olvu_System]\nOlvu_socket_port=8091\n");
    // Only the module's version file goes; the PCI function stays in the tree. The PCI ids are
    // still expected to be null below, so they depend on the version being readable.
    host->remove("/sys/module/hostlink_drv/version");
    tool("date", "exit 1\n");
    Json r = read("Olvu");
    ASSERT_EQ(r["status"], 200) << r.dump();
    const Json& m = r["message"];
    EXPECT_TRUE(m["FirmwareVersion"].is_null());
    EXPECT_TRUE(m["DateTimeLocalOffset"].is_null());
    ASSERT_EQ(m["DriverInfo"].size(), 2u);
    EXPECT_TRUE(m["DriverInfo"][1]["DriverVersion"].is_null());
    EXPECT_TRUE(m["VendorID"].is_null());
    EXPECT_TRUE(m["SubsystemDeviceID"].is_null());
}

TEST_F(pciOlvuModel, ConfigurationProblems) {
    std::filesystem::remove(install / "config/Olvu.ini");
    std::filesystem::remove(install / "lib/Linux/config/lib.ini");
    Json r = read("Olvu");
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_TRUE(r["message"]["FirmwareVersion"].is_null());
    EXPECT_EQ(r["message"]["DriverInfo"], Json::array());  // no driver table: left as it was

    // A missing ini file only nulls the version, but a file that exists without the Olvu_System
    // section fails the whole request with 500.
    installFile("config/Olvu.ini", "[Other]\nOlvu_version=1\n");
    r = read("Olvu");
    EXPECT_EQ(r["status"], 500) << r.dump();
}

TEST_F(pciOlvuModel, DriverModuleNameNeverLeavesSysModule) {
    installFile("lib/Linux/config/lib.ini", R"({"DriverName": ["../../proc"]})");
    ::BaseLibClass::resetCommonStateForTest();  // the library table is loaded once per process
    Linux::Olvu olvu;
    olvu.getDriverInfo();
    // The configured name is echoed unchanged, but no version is read for it, since "../../proc"
    // would lead out of the module directory.
    EXPECT_EQ(olvu.attrOr("DriverInfo"),
              Json::parse(R"([{"ID": 1, "DriverName": "../../proc", "DriverVersion": null}])"));
    EXPECT_TRUE(olvu.attrOr("VendorID").is_null());
}

TEST_F(pciOlvuModel, HeldObjectKeepsItsPciIds) {
    Linux::Olvu olvu;
    olvu.setAttr("VendorID", "0xkept");
    olvu.getDriverInfo();
    // One id that is already set holds back the whole group: VendorID keeps its value and DeviceID
    // is not filled in either.
    EXPECT_EQ(olvu.attrOr("VendorID"), "0xkept");
    EXPECT_TRUE(olvu.attrOr("DeviceID").is_null());
}

TEST_F(pciOlvuModel, DateTimeIsLocalTimeWithOffset) {
    clock->setNow(1700000000.0);  // 2023-11-14 22:13:20 UTC
    Json r = read("DateTime");
    ASSERT_EQ(r["status"], 200) << r.dump();
    // The offset is only appended, not added to the time: the clock reads 22:13:20 in UTC and that
    // hour stays, followed by the stub's "+08:00". Without a working date tool the suffix is
    // dropped.
    EXPECT_EQ(r["message"], Json::parse(R"({"DateTime": "2023-11-14T22:13:20+08:00"})"));

    tool("date", "exit 1\n");
    clock->setNow(1700000000.0);
    r = read("DateTime");
    EXPECT_EQ(r["message"], Json::parse(R"({"DateTime": "2023-11-14T22:13:20"})"));
}

TEST_F(pciOlvuModel, SocketRequestWithTheAgentToken) {
    BaseLibAdapter::setOLVUToken("0123456789abcdef");
    SocketModel req;
    req.method = "libRESTfulGetInterface";
    req.modelName = "Olvu";
    req.requestType = "GET";
    req.requestToken = "0123456789abcdef";
    Json r = LibAdapter::libSocketCallFunction(req.getSocketInfo());
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["message"]["FirmwareVersion"], "2.3.4");

    req.requestToken = "wrong";
    // A refusal is an array of code and message, while a success is an object with "status"; that
    // is why the accepted request is first checked to be an object.
    EXPECT_EQ(LibAdapter::libSocketCallFunction(req.getSocketInfo()), Json::array({401, "Failed to verify token."}));
}
