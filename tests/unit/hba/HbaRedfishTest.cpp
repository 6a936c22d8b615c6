// The BMC's view of the adapter routes: the Redfish application answered by
// the real engine in this process, the models reading a fake host tree.
#include "bin/BaseLibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "bin/Monitor.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"
#include "lib/common/raidAndDisk/NVME.h"
#include "lib/common/text/JsonText.h"
#include "tests/support/RedfishApp.h"
#include "tests/unit/hba/HbaTestSupport.h"

namespace {

using hbatest::kPort;
// Both the request paths and the expected "@odata.id" links are built from this prefix, so the two
// must agree exactly.
const std::string kSto = "/redfish/v1/Sms/1/Systems/1/Storage/1";

class HbaRedfish : public hbatest::HbaFixture {
protected:
    void SetUp() override {
        HbaFixture::SetUp();
        // Started after the base SetUp, which registers the models and prepares the host tree that
        // the application's answers come from.
        app = engineRedfishApp();
    }
    void TearDown() override {
        // The application is ended while the host tree and registry it reads still exist.
        endEngineRedfishApp();
        HbaFixture::TearDown();
    }
    // Sends one GET and checks its status without stopping the test. A body that is not JSON
    // becomes a null value, so the field checks that follow fail by comparison, and the raw body
    // is already in the status message.
    Json get(const std::string& path, int expectStatus = 200) {
        RfAnswer a = callRedfishApp(*app, "GET", path, std::string("agent-token"));
        EXPECT_EQ(a.status, expectStatus) << path << " " << a.body;
        return text::jsonLoads(a.body).value_or(Json());
    }
    std::shared_ptr<const RfApp> app;
};

TEST_F(HbaRedfish, TheBmcReadsFcAndIscsiPorts) {
    // No adapters yet: empty lists, also with a trailing "/".
    EXPECT_EQ(get(kSto + "/FC")["Members@odata.count"], 0);
    EXPECT_EQ(get(kSto + "/FCoE/")["Members@odata.count"], 0);

    FakePciIds fc;
    fc.cls = "0x0c0400";
    fc.vendor = "0x10df";
    fc.device = "0xe300";
    // Added only after the empty lists were read, so the next list also shows that adapters
    // appearing later are picked up.
    const std::string dir = host->addFunction(kPort, "0000:86:00.0", fc);
    host->bindDriver("0000:86:00.0", "lpfc", "14.0.0.4");
    // Just three of the fc_host files are written; the item must still be served with the others
    // absent.
    const std::string p = dir + "/host5/fc_host/host5/";
    host->write(p + "port_name", "0x10000090fa1b2c3d\n");
    host->write(p + "speed", "32 Gbit\n");
    host->write(p + "port_state", "Online\n");
    FakePciIds is;
    is.cls = "0x010000";
    is.vendor = "0x10df";
    is.device = "0x0722";
    const std::string idir = host->addFunction(kPort, "0000:87:00.2", is);
    host->bindDriver("0000:87:00.2", "be2iscsi");
    // The driver is be2iscsi, but the initiator name is offered only below scsi_host, with no
    // iscsi_host directory. It must still reach InitiatorName, so the driver's name alone does not
    // decide which file is read.
    host->write(idir + "/host6/scsi_host/host6/adapter_iqn", "iqn.2000-04.com.example:h6\n");
    // Comes after both functions are in place, so that the lists below include them.
    Linux::BaseLibClass::setBdfRefreshTime();

    const std::string fcId = "0000:00:1c.0_0000:86:00.0";
    Json list = get(kSto + "/FC");
    EXPECT_EQ(list["Members@odata.count"], 1);
    EXPECT_EQ(list["Members"][0]["@odata.id"], kSto + "/FC/" + fcId);
    // The request ends in "/", but the "@odata.id" in the answer must come back without it.
    Json item = get(kSto + "/FC/" + fcId + "/");
    EXPECT_EQ(item["Id"], fcId);
    EXPECT_EQ(item["@odata.id"], kSto + "/FC/" + fcId);
    EXPECT_EQ(item["LinkSpeed"], 32);
    EXPECT_EQ(item["WWN"]["WWPN"], "10:00:00:90:FA:1B:2C:3D");
    // A well-formed id of the wrong kind is not found and gives 404, whereas an id with a
    // character such as "$" is refused as malformed with 400.
    Json wrong = get(kSto + "/FCoE/" + fcId, 404);
    get(kSto + "/FC/bad$id", 400);

    const std::string isId = "0000:00:1c.0_0000:87:00.2";
    EXPECT_EQ(get(kSto + "/iSCSI")["Members@odata.count"], 1);
    Json is6 = get(kSto + "/iSCSI/" + isId);
    EXPECT_EQ(is6["InitiatorName"], "iqn.2000-04.com.example:h6");
    EXPECT_EQ(is6["Id"], isId);
}

TEST_F(HbaRedfish, PcieSsdIsServedFromTheNvmeTemplates) {
    ::NVME::resetForTest();
    EXPECT_EQ(get(kSto + "/PCIE_SSD")["Members@odata.count"], 0);
    FakePciIds ids;
    // The leading 0x0108 is the key of the NVME entry in the class map, which is how this function
    // reaches the drive model.
    ids.cls = "0x010802";
    ids.vendor = "0x144d";
    const std::string dir = host->addFunction(kPort, "0000:8a:00.0", ids);
    host->bindDriver("0000:8a:00.0", "nvme");
    host->write(dir + "/nvme/nvme0/serial", "S64FNE0R800001\n");
    host->write(dir + "/nvme/nvme0/model", "SAMSUNG MZQL21T6HCJR-00A07\n");
    Linux::BaseLibClass::setBdfRefreshTime();
    const std::string id = "0000:00:1c.0_0000:8a:00.0";
    // Both spellings of the collection path must give the same count and the same member link.
    for (const std::string tail : {"/PCIE_SSD", "/PCIE_SSD/"}) {
        Json list = get(kSto + tail);
        EXPECT_EQ(list["Members@odata.count"], 1) << tail;
        EXPECT_EQ(list["Members"][0]["@odata.id"], kSto + "/PCIE_SSD/" + id) << list.dump();
    }
    // No drive tool on this host: identity from sysfs.
    Json item = get(kSto + "/PCIE_SSD/" + id);
    EXPECT_EQ(item["Id"], id);
    EXPECT_EQ(item["SerialNumber"], "S64FNE0R800001");
    EXPECT_EQ(item["CapacityBytes"], 1600000000000LL);
    ::NVME::resetForTest();
}

}  // namespace
