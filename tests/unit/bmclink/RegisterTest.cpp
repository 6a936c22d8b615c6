// Vendor identity, SMS id, registration, heartbeat, BMC token and
// unregistration against the simulated BMC's frame table.
#include "tests/unit/bmclink/BmcLinkTestSupport.h"

#include "lib/common/file/JsonFile.h"

using namespace bmclinktest;

namespace {

using sim::bmc::Fault;

// Drives the vendor-number lookup and the registration code through the static functions of
// ProductInfo and Register. Tests that need an exchange put a PairBmc behind the character device,
// shape its answers with setState or setFault, and read its recorder to see which frames arrived;
// others hand built reply frames straight to the parsers. Results land in state shared by the
// process (RegInfo, BaseLibAdapter) or in the product file and are read back from there, so the
// order of calls within a test matters.
Json vendorJson(const productInfo::VendorIpmi& v) { return Json::array({v[0], v[1], v[2]}); }

class bmclinkProductInfo : public Fixture {};

TEST_F(bmclinkProductInfo, ProductFileDecidesWithoutFrames) {
    PairBmc bmc;
    startDevice(bmc);
    // The number has to be in the file before start() runs; finding it there is what makes the
    // query over the device unnecessary.
    JsonFile::store(ProductInfo::pdtCfgFile(), Json{{"Vendor_for_ipmi", ProductInfo::xBrandVendorIpmi()},
                                                   {"Other", 1}});
    ProductInfo::start();
    EXPECT_EQ(BaseLibAdapter::getVendorInfo(), "Kolvara");
    EXPECT_TRUE(bmc.recorder.list("frame").empty());
}

TEST_F(bmclinkProductInfo, IdentityQueryLearnsAndStoresTheNumber) {
    PairBmc bmc;
    startDevice(bmc);
    // The file has no vendor number, so start() must ask the BMC. The unrelated key shows later
    // that storing the number merges into the document instead of replacing it.
    JsonFile::store(ProductInfo::pdtCfgFile(), Json{{"Other", "kept"}});
    std::string err;
    ASSERT_TRUE(bmc.frames.setState(Json{{"vendorIpmi", vendorJson(productInfo::kBrandVendorIpmi)}}, &err)) << err;
    ProductInfo::start();
    EXPECT_EQ(BaseLibAdapter::getVendorInfo(), "Kolvara");
    auto doc = JsonFile::load(ProductInfo::pdtCfgFile());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["Vendor_for_ipmi"], Json(ProductInfo::xBrandVendorIpmi()));
    EXPECT_EQ((*doc)["Other"], "kept");
    // Frames now carry the learnt number.
    Frame f = ProductInfo::replaceVendorIpmiCmd(Register::tokenReqFrame(), 5, 8);
    EXPECT_EQ(f[5], productInfo::kBrandVendorIpmi[0]);
}

TEST_F(bmclinkProductInfo, DeviceIdWithUnknownMakerGivesTheMaker) {
    PairBmc bmc;
    startDevice(bmc);
    std::string err;
    // With the identity query unanswered, the lookup falls back on the manufacturer in the device
    // id. 1, 2, 3 belongs to no known vendor, so the maker's number is returned and not these
    // bytes.
    ASSERT_TRUE(bmc.frames.setState(Json{{"answerIdentityQuery", false}, {"manufacturerId", Json::array({1, 2, 3})}},
                                    &err))
        << err;
    auto n = ProductInfo::getVendorIpmiIdByIpmi();
    auto maker = productInfo::kMakerVendorIpmi;
    EXPECT_EQ(n, (std::vector<uint8_t>{maker[0], maker[1], maker[2]}));
}

TEST_F(bmclinkProductInfo, OemReplyTakenWhateverItsCompletionCode) {
    PairBmc bmc;
    startDevice(bmc);
    Fault custom;
    custom.action = Fault::Action::Custom;
    // Byte 5 is the completion code, here the error 0xC1; the number is still taken from bytes 6
    // to 8.
    custom.bytes = {0x01, 0x08, 0xC4, 0x00, 0x90, 0xC1, 0x11, 0x22, 0x00};
    bmc.frames.setFault("oemIdentity", custom);
    EXPECT_EQ(ProductInfo::getVendorIpmiIdByIpmi(), (std::vector<uint8_t>{0x11, 0x22, 0x00}));
}

TEST_F(bmclinkProductInfo, SilentBmcEndsAfterItsPasses) {
    PairBmc bmc;
    startDevice(bmc);
    Fault silent;
    silent.action = Fault::Action::Silent;
    bmc.frames.setFault("*", silent);
    // The fake clock stands in for real time, so the waits of the three passes are not sat out.
    Clock::set(std::make_shared<FakeClock>());
    ProductInfo::updateVendorIpmiIdInfo(3);
    EXPECT_TRUE(ProductInfo::knownVendorIpmiId().empty());
    EXPECT_EQ(BaseLibAdapter::getVendorInfo(), Json());
    // Frames keep the default number.
    Frame f = Register::tokenReqFrame();
    EXPECT_EQ(f[5], productInfo::kMakerVendorIpmi[0]);
}

TEST_F(bmclinkProductInfo, ReplaceVendorParameters) {
    JsonFile::store(ProductInfo::pdtCfgFile(), Json{{"Vendor_for_ipmi", Json::array({"0x1", "0xab", "0x0"})}});
    Frame six(6, 0);
    // The range 5 to 8 excludes its end and needs 8 bytes; a frame of 6 comes back unchanged
    // rather than partly overwritten.
    EXPECT_EQ(ProductInfo::replaceVendorIpmiCmd(six, 5, 8), six);
    // Here the range ends exactly at the end of the frame, which is still long enough.
    EXPECT_EQ(ProductInfo::replaceVendorIpmiCmd(Frame(9, 0), 6, 9), (Frame{0, 0, 0, 0, 0, 0, 1, 0xab, 0}));
    EXPECT_EQ(ProductInfo::replaceVendorIpmiCmd(Frame(4, 7), 1, 4), (Frame{7, 1, 0xab, 0}));
    // An unreadable product file is no number.
    std::ofstream(ProductInfo::pdtCfgFile()) << "{not json";
    EXPECT_TRUE(ProductInfo::getVendorIpmiId().empty());
    // The texts are lower-case hex without padding: zero is "0x0", not "0x00".
    EXPECT_EQ(ProductInfo::toTexts({0x0, 0x1f, 0xab}), (std::vector<std::string>{"0x0", "0x1f", "0xab"}));
}

class bmclinkRegister : public Fixture {};

TEST_F(bmclinkRegister, AddressParsing) {
    EXPECT_EQ(Register::ip4strToList("10.0.0.2"), (std::vector<uint8_t>{10, 0, 0, 2}));
    EXPECT_TRUE(Register::ip4strToList("10.0.0.256").empty());
    EXPECT_TRUE(Register::ip4strToList("10.0.0").empty());
    EXPECT_TRUE(Register::ip4strToList("a.b.c.d").empty());
    auto v6 = Register::ip6strToList("2001:db8::1");
    ASSERT_EQ(v6.size(), 16u);
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[1], 0x01);
    EXPECT_EQ(v6[15], 0x01);
    EXPECT_EQ(Register::ip6strToList("::").size(), 16u);
    // A second "::" would leave the length of each gap undecided; the next two fail for too few
    // groups without "::" and for a group of five digits.
    EXPECT_TRUE(Register::ip6strToList("1::2::3").empty());
    EXPECT_TRUE(Register::ip6strToList("1:2:3").empty());
    EXPECT_TRUE(Register::ip6strToList("12345::1").empty());
}

TEST_F(bmclinkRegister, BadAgentAddressFailsTheStart) {
    std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_http_server_ip=10.0.0.256\n"
                                                "Olvu_http_server_port=8090\nOlvu_support_https=true\nOlvu_cdev=/dev/net_cdev\n";
    PairBmc bmc;
    startDevice(bmc);
    EXPECT_EQ(Register::startService(nullptr), Json::array({400, "Can not read IP/port from configuration file."}));
    CharDevice::stopService(nullptr);
    // The bad address is still configured, yet the error is now the device's: the running device
    // is checked before the address.
    EXPECT_EQ(Register::startService(nullptr), Json::array({400, "Char device is not running, no need to register."}));
}

TEST_F(bmclinkRegister, RegistrationFrameAndReplies) {
    ASSERT_TRUE(Register::initOlvuConfig());
    Register::setNetworkType("cdev");
    Frame f = Register::regFrame(true);
    ASSERT_EQ(f.size(), 37u);
    EXPECT_EQ(f[1], 0x23);
    EXPECT_EQ(f[10], 1);
    EXPECT_EQ(f[11], 0x02 | 0x04);
    EXPECT_EQ(f[12], 10);
    EXPECT_EQ(f[15], 2);
    // The port is sent high byte first: 8090 is 31 * 256 + 154.
    EXPECT_EQ(f[28] * 256 + f[29], 8090);

    // Character-device mode: the BMC is reached through the local port.
    Register::setBMCHttpPortMapped(41000);
    Frame reply(26, 0);
    reply[6] = 7;
    reply[8] = 192;
    reply[9] = 168;
    reply[10] = 1;
    reply[11] = 5;
    reply[24] = 1;
    reply[25] = 187;
    ASSERT_TRUE(Register::processRegReply(reply));
    Json reg = RegInfo::getRegInfo();
    EXPECT_EQ(reg["VemoIpStr"], "127.0.0.1");
    EXPECT_EQ(reg["VemoPortStr"], "41000");
    // The port the BMC announced is kept apart from the mapped one, which is what clients get from
    // the registration info.
    EXPECT_EQ(Register::BMCHttpPort(), 443);
    EXPECT_EQ(RegInfo::getBmcSwID(), 7);

    // Veth mode: the families must match.
    Register::setNetworkType("veth");
    // Only the family flag changes: an IPv6 reply to an agent configured with an IPv4 address is
    // refused.
    Frame v6 = reply;
    v6[7] = 1;
    EXPECT_FALSE(Register::processRegReply(v6));
    EXPECT_FALSE(Register::processRegReply(Frame(25, 0)));
    EXPECT_FALSE(Register::processRegReply(std::nullopt));
    Frame refused = reply;
    refused[5] = 0xC1;
    EXPECT_FALSE(Register::processRegReply(refused));
}

TEST_F(bmclinkRegister, Ipv6BmcAddressText) {
    std::ofstream(root + "/config/Olvu.ini") << "[Olvu_System]\nOlvu_http_server_ip=fd00::2\n"
                                                "Olvu_http_server_port=8090\nOlvu_support_https=false\n";
    ASSERT_TRUE(Register::initOlvuConfig());
    Register::setNetworkType("veth");
    EXPECT_EQ(Register::regFrame(true)[11], 0x01);
    Frame reply(26, 0);
    reply[7] = 1;
    auto addr = Register::ip6strToList("2001:db8::1");
    std::copy(addr.begin(), addr.end(), reply.begin() + 8);
    // 0x9DFB is 157 * 256 + 251 = 40443.
    reply[24] = 0x9D;
    reply[25] = 0xFB;
    ASSERT_TRUE(Register::processRegReply(reply));
    // The stored text is upper case with all eight groups written out, so it differs from the
    // "2001:db8::1" it was built from.
    EXPECT_EQ(RegInfo::getRegInfo()["VemoIpStr"], "2001:0DB8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(RegInfo::getRegInfo()["VemoPortStr"], "40443");
}

TEST_F(bmclinkRegister, SmsIdPairs) {
    struct Case {
        std::string text;
        Json pair;
    } cases[] = {{"/Sms/1", Json::array({"Sms", "1"})},
                 {"Plugin/7", Json::array({"Plugin", "7"})},
                 {"plain", Json::array({"Sms", "1"})}};
    for (const auto& c : cases) {
        RegInfo::setBmcSmsID(c.text);
        EXPECT_EQ(BaseLibAdapter::getVemoSmsInfo(), c.pair) << c.text;
    }
    EXPECT_FALSE(Register::checkSmsIdResp(Frame(7, 0)));
    Frame bad(10, 0);
    bad[5] = 0xC1;
    EXPECT_FALSE(Register::checkSmsIdResp(bad));
    // A zero completion code is not enough: these bytes carry no id text.
    EXPECT_FALSE(Register::checkSmsIdResp(Frame(10, 0)));
}

TEST_F(bmclinkRegister, HeartbeatStates) {
    // Redfish state 1: unregistered, next attempt 300 s later.
    PairBmc bmc;
    startDevice(bmc);
    double wait = 5;
    // The wait is an in-out argument: it goes from 5 to 300 here, while the idle answer without
    // Redfish state 1 below leaves it at 5.
    EXPECT_TRUE(Register::checkIdleState(true, 2, 1, &wait));
    EXPECT_EQ(wait, 300);
    EXPECT_EQ(BaseLibAdapter::getVEMORegInfo(), (Json{{"registered", false}, {"offline", true}}));
    wait = 5;
    EXPECT_TRUE(Register::checkIdleState(true, 0, 0, &wait));
    EXPECT_EQ(wait, 5);
    EXPECT_FALSE(Register::checkIdleState(true, 1, 0, &wait));
    EXPECT_EQ(Register::heartStatus(), 1);
    // No answer returns false just as a registered agent does; only heartStatus() tells the two
    // apart.
    EXPECT_FALSE(Register::checkIdleState(false, 0, 0, &wait));
    EXPECT_EQ(Register::heartStatus(), 0);
    auto [answered, state, redfish] = Register::checkHeartbeatResp(Frame(7, 0));
    EXPECT_FALSE(answered);
    EXPECT_EQ(state + redfish, 0);
}

TEST_F(bmclinkRegister, UnregistrationIsTriedThreeTimes) {
    ASSERT_TRUE(Register::initOlvuConfig());
    PairBmc bmc;
    startDevice(bmc);
    Fault err;
    err.action = Fault::Action::Error;
    err.code = 0xC1;
    bmc.frames.setFault("unregister", err);
    // The argument is the number of tries. The BMC does answer each one, but with an error code,
    // which counts as a failed try.
    EXPECT_FALSE(Register::unregister(3));
    size_t n = 0;
    for (const auto& r : bmc.recorder.list("frame"))
        if (r["key"] == "unregister") ++n;
    EXPECT_EQ(n, 3u);
}

TEST_F(bmclinkRegister, BmcToken) {
    PairBmc bmc;
    startDevice(bmc);
    ASSERT_TRUE(Register::refreshToken());
    std::string token = RegInfo::getRegInfo()["VemoToken"].get<std::string>();
    EXPECT_TRUE(bmc.frames.tokenValid(token));
    // 40 bytes is one short of a whole token reply.
    EXPECT_FALSE(Register::checkTokenResp(Frame(40, 0)));
    // Length and completion code are good here, so the vendor byte alone causes the refusal.
    Frame wrongVendor(41, 0);
    wrongVendor[6] = 0x99;
    EXPECT_FALSE(Register::checkTokenResp(wrongVendor));
    Fault shortReply;
    shortReply.action = Fault::Action::Short;
    shortReply.length = 20;
    bmc.frames.setFault("bmcToken", shortReply);
    EXPECT_FALSE(Register::refreshToken());
    // USB mode frames carry extra zero bytes; byte 1 stays.
    Register::setNetworkType("usb");
    EXPECT_EQ(Register::tokenReqFrame().size(), 33u);
    EXPECT_EQ(Register::tokenReqFrame()[1], 0x1F);
    EXPECT_EQ(Register::smsIdFrame().size(), 16u);
}

TEST_F(bmclinkRegister, WhiteListBody) {
    RegInfo::setBmcSmsID("/Sms/1");
    auto [path, body] = Register::getWhiteURLList();
    EXPECT_EQ(path, "/redfish/v1/Sms/1/URIWhiteList");
    // The body is a list in single quotes, not JSON, and the pattern's backslash is doubled in it.
    // The lookahead keeps out paths with "/." or "/%2e" after the prefix, so
    // ".../UpdateService/../x" does not match.
    EXPECT_EQ(body,
              "['^/redfish/v1/Sms/1/UpdateService(?!(.*(/\\\\.).*|.*(/%2e).*)).*$', "
              "'^/redfish/v1/Sms/1/TaskService(?!(.*(/\\\\.).*|.*(/%2e).*)).*$']");
}

TEST_F(bmclinkRegister, OfflineFlagResetsAfterFiveMinutes) {
    auto fake = std::make_shared<FakeClock>(1700000000.0, false);
    Clock::set(fake);
    // Read before getOfflineInfo(), which starts the wait in the background; a later reading could
    // already include that wait, and the loop below would run to its limit.
    long before = fake->waits();
    RegInfo::getOfflineInfo(1);
    EXPECT_EQ(RegInfo::getRestfulState(), 1);
    // The clock may move only once the wait has begun. If it moved first, the 300 s would count
    // from the later time, and 299 + 2 seconds would not end them.
    for (int i = 0; i < 500 && fake->waits() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake->advance(299);
    EXPECT_EQ(RegInfo::getRestfulState(), 1);
    fake->advance(2);
    // The reset is done by another thread, so the state is polled, for about 2.5 s at most,
    // instead of being read once.
    for (int i = 0; i < 500 && RegInfo::getRestfulState() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(RegInfo::getRestfulState(), 0);
}

}  // namespace
