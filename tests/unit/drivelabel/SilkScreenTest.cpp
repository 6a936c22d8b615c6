// Slot labels of drives: the frames, the reply layouts, a resolver pass
// against the simulated BMC (by address and port, by the lit LED of a RAID
// member or a chipset disk, by the board table), the start-notice rules, the
// port numbers, the board variant and name, and the labels in the drive
// documents.
#include "tests/unit/drivelabel/DriveLabelSupport.h"

using namespace labeltest;

namespace {

using Frame = DrivesSilkScreen::Frame;

// Builds a BMC answer as the parsers receive it: five bytes of head, the completion code at index
// 5, three more bytes, then the data from index 9 on. Tests vary the code and the data, the rest
// stays fixed.
Frame oemReply(uint8_t cc, const std::vector<uint8_t>& data = {}) {
    Frame r = {0x01, 0x00, 0xC4, 0x00, 0x93, cc, 0x11, 0x22, 0x33};
    for (uint8_t b : data) r.push_back(b);
    // Set after the data is appended, because the length byte counts only what follows it: 9 - 2 =
    // 7 without data, 14 - 2 = 12 with "Disk1".
    r[1] = static_cast<uint8_t>(r.size() - 2);
    return r;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SilkScreenFrames, LayoutOfTheRequests) {
    ProductInfo::reset();
    // The three vendor bytes at 5 to 7 are compared with what ProductInfo reports instead of with
    // literals, so the expectation follows the vendor in force.
    const auto v = ProductInfo::currentVendorIpmi();
    Frame start = DrivesSilkScreen::lightNoticeFrame(DrivesSilkScreen::ACTION_START);
    ASSERT_EQ(start.size(), 25u);
    // Same length rule as in the replies: 25 bytes in all, less the first two, is 23 or 0x17.
    EXPECT_EQ(start[1], 0x17);
    // Gathers single positions into one frame so that one comparison covers them. Index 24, the
    // last byte, carries the action: 0x01 for start here, 0x00 for stop below.
    EXPECT_EQ((Frame{start[0], start[2], start[4], start[8], start[9], start[24]}),
              (Frame{0x01, 0xC0, 0x93, 0x35, 0x54, 0x01}));
    EXPECT_EQ((Frame{start[5], start[6], start[7]}), (Frame{v[0], v[1], v[2]}));
    EXPECT_EQ(DrivesSilkScreen::lightNoticeFrame(DrivesSilkScreen::ACTION_STOP)[24], 0x00);
    Frame list = DrivesSilkScreen::labelListFrame();
    EXPECT_EQ(list[1], 0x0B);
    // The list request and the single-label request differ in the third byte of this tail, 0x04
    // against 0x00. Mixing them up would make the BMC answer in a layout the other parser reads.
    EXPECT_EQ((Frame(list.begin() + 8, list.end())), (Frame{0x40, 0x02, 0x04, 0x01, 0x00}));
    Frame single = DrivesSilkScreen::singleLabelFrame();
    EXPECT_EQ((Frame(single.begin() + 8, single.end())), (Frame{0x40, 0x02, 0x00, 0x01, 0x00}));
    Frame byPort = DrivesSilkScreen::labelByPortFrame("0000:00:17.0_3");
    // The port text has 14 characters and starts at index 12, so the frame is 26 bytes long and
    // its length byte 24. Index 11 repeats the text length alone.
    EXPECT_EQ(byPort[1], 10 + 14);
    EXPECT_EQ(byPort[11], 14);
    EXPECT_EQ(std::string(byPort.begin() + 12, byPort.end()), "0000:00:17.0_3");
    Frame fru = DrivesSilkScreen::fruListFrame();
    EXPECT_EQ(fru[1], 0x0E);
    EXPECT_EQ(fru[8], 0x3B);
    // The two 0x07 are unrelated: byte 1 is the length, 9 - 2, and byte 5 is the FRU id passed in.
    // Another id would change byte 5 only.
    EXPECT_EQ(DrivesSilkScreen::readFruFrame(7), (Frame{0x01, 0x07, 0x28, 0x00, 0x11, 0x07, 0x03, 0x00, 0x80}));
}

TEST(SilkScreenFrames, LabelReplies) {
    using R = std::optional<Frame>;
    // An absent label is one result, nullopt, whatever the cause. The completion code sits at
    // index 5, so a reply under six bytes cannot be judged. The error row carries a proper label
    // to prove that the code is checked before the text.
    struct Case {
        const char* what;
        R reply;
        std::optional<std::string> label;
    } cases[] = {
        {"no reply", std::nullopt, std::nullopt},
        {"shorter than 6", Frame{1, 2, 3}, std::nullopt},
        {"error code", oemReply(0xCB, bytes("Disk1")), std::nullopt},
        {"no data", oemReply(0), std::nullopt},
        {"label", oemReply(0, bytes(" Disk1 ")), "Disk1"},
        {"zero ends the text", oemReply(0, {'A', 'B', 0, 'C'}), "AB"},
        {"blank label", oemReply(0, bytes("   ")), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DrivesSilkScreen::parseLabelReply(c.reply), c.label) << c.what;
}

TEST(SilkScreenFrames, ListReplies) {
    using L = std::optional<std::vector<std::string>>;
    // Two outcomes must stay apart: nullopt means the list could not be had, an empty vector means
    // that no label can be taken from it. The data is an LED count, a label count, then entries
    // with a length in front: {2, 2, 2, 'A', '1', 1, 'B'} reads as "A1" and "B". In the last row
    // the length 5 has one byte behind it, so that entry is dropped and "A1" stays.
    struct Case {
        const char* what;
        std::optional<Frame> reply;
        L list;
    } cases[] = {
        {"no reply", std::nullopt, std::nullopt},
        {"error code", oemReply(0xC1, {1, 1, 1, 'A'}), std::nullopt},
        {"no data", oemReply(0), std::nullopt},
        {"nothing lit", oemReply(0, {0}), std::vector<std::string>{}},
        {"one data byte", oemReply(0, {1}), std::nullopt},
        {"LED count 2, label count 1", oemReply(0, {2, 1, 1, 'A'}), std::vector<std::string>{}},
        {"two labels", oemReply(0, {2, 2, 2, 'A', '1', 1, 'B'}), std::vector<std::string>{"A1", "B"}},
        {"truncated last entry dropped", oemReply(0, {2, 2, 2, 'A', '1', 5, 'B'}), std::vector<std::string>{"A1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(DrivesSilkScreen::parseLabelListReply(c.reply), c.list) << c.what;
}

TEST(SilkScreenFrames, MultiBoardKeysAreSplit) {
    Json t = text::jsonLoads(R"({"A1,B2": {"X": 1}, ",C3": {"Y": 2}})").value();
    Json out = DrivesSilkScreen::splitBoardKeys(t);
    EXPECT_EQ(out["A1"], out["B2"]);
    EXPECT_TRUE(out.contains(",C3"));  // a leading "," names one board
}

// ---------------------------------------------------------------- passes

class SilkScreenPass : public LabelFixture {};

TEST_F(SilkScreenPass, LabelByAddressAndPortReachesTheDrive) {
    // The simulated BMC keys its labels by PCI address and port, here port 0 of the SATA
    // controller, which is where the fixture's disk sits.
    bmcState({{"driveLabels", {{kSata + "_0", "Front Disk0"}}}});
    pass();
    EXPECT_EQ(label(kSda), "Front Disk0");
    EXPECT_EQ(link->count("driveLightNotice"), 2u);  // one start, one stop
    EXPECT_EQ(link->count("driveLabelByPort"), 1u);
    // The label has to show up in the drive document as well, not just in the resolver's entry
    // that label() looks at.
    EXPECT_EQ(read("Drives", kSda)["message"]["SilkScreen"], "Front Disk0");

    // Known labels cost nothing: no notice, no query.
    link->clear();
    pass();
    EXPECT_TRUE(link->keys.empty());
}

TEST_F(SilkScreenPass, ChipsetDiskByItsLitLed) {
    const std::string em = emMessage();
    // Ties a label to an LED file and to the content that counts as lit. No entry is set under
    // "driveLabels", so asking by address and port yields nothing and the resolver has to light
    // the disk.
    bmcState({{"driveLeds", Json::array({{{"label", "Rear Disk1"}, {"file", em}, {"on", "524288"}}})}});
    pass();
    EXPECT_EQ(label(kSda), "Rear Disk1");
    EXPECT_EQ(text::strip(*CommonFile::load(em)), "0");  // switched off again
    EXPECT_EQ(link->count("driveLabelLit"), 1u);
}

TEST_F(SilkScreenPass, RaidMemberByItsLitLedThroughTheLibrary) {
    raidDrives();
    // The SATA disk gets its label by port, so the two RAID members are the only drives left to
    // light. Each LED file belongs to one slot, and the label lit at that moment names the drive.
    bmcState({{"driveLabels", {{kSata + "_0", "Disk0"}}},
              {"driveLeds", Json::array({{{"label", "Disk4"}, {"file", ledFile(4)}},
                                         {{"label", "Disk5"}, {"file", ledFile(5)}}})}});
    pass();
    EXPECT_EQ(label(kSlot4), "Disk4");
    EXPECT_EQ(label(kSlot5), "Disk5");
    // One call per member, and as many off as on: a locate LED left burning would be taken for the
    // next drive's label.
    EXPECT_EQ(countCalls("disk_set_pd_locate_led_on"), 2u);
    EXPECT_EQ(countCalls("disk_set_pd_locate_led_off"), 2u);
    EXPECT_EQ(link->count("driveLabelByPort"), 1u);  // two addresses in a RAID id: never asked by port
    EXPECT_EQ(read("Drives", kSlot4)["message"]["SilkScreen"], "Disk4");
}

TEST_F(SilkScreenPass, ListModeNamesTheNewLabelAndSkipsTwoNewOnes) {
    raidDrives();
    // A drive lit before the pass: the BMC answers 0xCE and the agent asks
    // for the list, which it then remembers.
    std::ofstream(ledFile(9)) << "1\n";
    bmcState({{"driveLabels", {{kSata + "_0", "Disk0"}}},
              {"driveLeds", Json::array({{{"label", "Other"}, {"file", ledFile(9)}},
                                         {{"label", "Disk4"}, {"file", ledFile(4)}},
                                         {{"label", "Disk5"}, {"file", ledFile(5)}}})}});
    pass();
    EXPECT_TRUE(DrivesSilkScreen::ipmiSupportSilkScreenList());
    EXPECT_EQ(label(kSlot4), "Disk4");
    EXPECT_EQ(label(kSlot5), "Disk5");
    // With the list in use, the query for the one lit label is not sent at all. It could not tell
    // the new LED from "Other", which burns through the whole pass.
    EXPECT_EQ(link->count("driveLabelLit"), 0u);

    // Two labels newly lit at once: the drive is skipped and counts a failure.
    DrivesSilkScreen::resetForTest();
    // Starts over with "Other" lit once more. The reset comes first because the labels and the
    // list mode found by the pass above would otherwise carry over.
    std::ofstream(ledFile(9)) << "1\n";
    const std::string stuck = (ledDir / "stuck").string();
    bmcState({{"driveLeds", Json::array({{{"label", "Other"}, {"file", ledFile(9)}},
                                         {{"label", "Stuck"}, {"file", stuck}},
                                         {{"label", "Disk4"}, {"file", ledFile(4)}}})}});
    Linux::DrivesSilkScreen resolver;
    resolver.setEngineContext("0x0104,0x0107;0x0106,0x0107", 0);
    // The resolver is driven by hand here, so the start notice that a pass sends must be sent and
    // accepted before a drive is asked for.
    ASSERT_TRUE(resolver.ipmiLightDiskRespondCheck(resolver.ipmiInfoBMCLightDisk("Start")));
    // Lit only after the start notice. When drive 4 lights up too, "Stuck" and "Disk4" are both
    // new, and neither can be pinned on the drive.
    std::ofstream(stuck) << "1\n";
    EXPECT_EQ(resolver.getSpecifySilkScreenInfo(kSlot4), std::nullopt);
}

TEST_F(SilkScreenPass, BoardTableWhenTheBmcHasNoLabel) {
    // The BMC is given no labels in this test, so the table decides. One key serves both boards
    // named in it; below it come the controller's PCI address and the port.
    installFile(DrivesSilkScreen::ServerSilkScreenFile,
                R"({"BC13MBSB,BC13MBSC": {"0000:00:17.0": {"Port0": "Table Disk0"}}})");
    pass();
    EXPECT_EQ(label(kSda), "Table Disk0");
    EXPECT_EQ(DrivesSilkScreen::ServerBoradName(), "BC13MBSB");
    EXPECT_EQ(Drives::parseTempFromSmartText("Current Drive Temperature: 30 C"), 30);  // unaffected helper
}

TEST_F(SilkScreenPass, NoLabelCountsFailuresUpToTheCap) {
    pass();
    EXPECT_EQ(label(kSda), nullptr);
    EXPECT_EQ(DrivesSilkScreen::getSilkScreenEntry(kSda)["ErrorCount"], 1);
    // Starts at 1 because the pass above already counted one failure; together they make
    // MaxErrorCount passes, the last of which reaches the cap.
    for (int i = 1; i < DrivesSilkScreen::MaxErrorCount; ++i) pass();
    EXPECT_EQ(DrivesSilkScreen::getSilkScreenEntry(kSda)["ErrorCount"], DrivesSilkScreen::MaxErrorCount);
    link->clear();
    pass();
    EXPECT_TRUE(link->keys.empty());  // given up: no notice, no query
}

TEST_F(SilkScreenPass, StartNoticeAnswers) {
    raidDrives();
    // 0xC0: the pass ends without a stop notice.
    bmcState({{"lightNoticeCode", 0xC0}, {"driveLabels", {{kSata + "_0", "Disk0"}}}});
    // A single notice is the start alone; a stop would make it two, as in a normal pass. The label
    // waiting at the BMC is not fetched either.
    pass();
    EXPECT_EQ(link->count("driveLightNotice"), 1u);
    EXPECT_EQ(label(kSda), nullptr);

    // 0xD5 three passes in a row: the third switches every listed LED off.
    bmcState({{"lightNoticeCode", 0xD5}});
    pass();
    pass();
    // Still none after two refusals with 0xD5, which also shows that the 0xC0 pass before them is
    // not counted towards the three. The two calls after the third pass are the two RAID members.
    EXPECT_EQ(countCalls("disk_set_pd_locate_led_off"), 0u);
    pass();
    EXPECT_EQ(countCalls("disk_set_pd_locate_led_off"), 2u);

    // No answer at all: no stop notice either.
    link->clear();
    link->silent.insert("driveLightNotice");
    pass();
    EXPECT_EQ(link->count("driveLightNotice"), 1u);

    // Accepted again: labels flow.
    link->silent.clear();
    // Only the notice code changes. The label "Disk0" set at the start of the test is still in the
    // BMC's state, and the refused passes have not kept the drive from being asked again.
    bmcState({{"lightNoticeCode", 0x00}});
    pass();
    EXPECT_EQ(label(kSda), "Disk0");
}

TEST_F(SilkScreenPass, PortNumbers) {
    host->addAtaDisk(kSata, 3, 3, "sdd");
    host->write(satadir + "/ata3/host3/scsi_host/host3/unique_id", "3\n");
    host->addHostDisk(kSata, 7, "sde");
    host->write(satadir + "/host7/scsi_host/host7/unique_id", "5\n");
    Linux::DrivesSilkScreen r;
    // The port is unique_id less one, whatever the number in the ATA or host name: host7 has
    // unique_id 5 and gives port 4. A host that does not exist gives no port rather than 0, which
    // would be a real one.
    EXPECT_EQ(r.getDrivesPortById("PCH_" + kSata + "_ata3", kSata), 2);
    EXPECT_EQ(r.getDrivesPortById("PCH_" + kSata + "_host7", kSata), 4);
    EXPECT_EQ(r.getDrivesPortById("PCH_" + kSata + "_ata1", kSata), 0);
    EXPECT_EQ(r.getDrivesPortById("PCH_" + kSata + "_host9", kSata), std::nullopt);
    // This one takes the number at the end of the drive id as it stands, with no look at unique_id
    // and nothing subtracted.
    EXPECT_EQ(r.getDrivesPortNumber("PCH_" + kSata + "_disk6"), 6);
    EXPECT_EQ(r.getDrivesPortNumber(kSlot4), 4);
}

TEST_F(SilkScreenPass, IdeModeControllerGetsNoLedAndNoTable) {
    // 0x0101 at the front is the PCI class of an IDE controller. An address without a device
    // answers false instead of failing.
    host->write(satadir + "/class", "0x010185\n");
    Linux::DrivesSilkScreen r;
    EXPECT_TRUE(r.isIdeMode(kSata));
    EXPECT_FALSE(r.isIdeMode("0000:99:00.0"));
}

TEST_F(SilkScreenPass, BoardVariantFromTheFruData) {
    // The variant is nested inside its base board, beside the PCI addresses, and has its own
    // labels for the same port. The inner label must win when the FRU data names the variant.
    installFile(DrivesSilkScreen::ServerSilkScreenFile,
                R"({"WN38KELT": {"0000:00:17.0": {"Port0": "Rear Disk0"},
                                 "WN38PUZR": {"0000:00:17.0": {"Port0": "Front Disk0"}}}})");
    setBoard("WN38KELT-X");
    bmcState({{"fruIds", Json::array({1, 2})}, {"fruData", {{"1", "OTHERBRD"}, {"2", "WN38PUZR"}}}});
    pass();
    EXPECT_EQ(label(kSda), "Front Disk0");
    // The first FRU names another board, so the second has to be read as well. The list of ids is
    // fetched once for both.
    EXPECT_EQ(link->count("readFru"), 2u);
    EXPECT_EQ(link->count("fruList"), 1u);
}

TEST_F(SilkScreenPass, BoardWithoutTheVariant) {
    installFile(DrivesSilkScreen::ServerSilkScreenFile,
                R"({"WN38KELT": {"0000:00:17.0": {"Port0": "Rear Disk0"},
                                 "WN38PUZR": {"0000:00:17.0": {"Port0": "Front Disk0"}}}})");
    setBoard("WN38KELT");
    // The only FRU does not name the variant, so the labels of the outer board entry apply.
    bmcState({{"fruIds", Json::array({1})}, {"fruData", {{"1", "OTHERBRD"}}}});
    pass();
    EXPECT_EQ(label(kSda), "Rear Disk0");
}

TEST_F(SilkScreenPass, RegularExpressionKeysAndTranslatedBoardName) {
    // Inside the raw string the JSON escape leaves the expression 0000:00:1[17]\.[05], which
    // matches 0000:00:17.0. The board is set in lower case and with another last letter, yet must
    // be found under the translated name.
    installFile(DrivesSilkScreen::ServerSilkScreenFile,
                R"({"JX61FOTW": {"0000:00:1[17]\\.[05]": {"Port0": "SATA Disk0"}}})");
    setBoard("jx61foty");
    pass();
    EXPECT_EQ(DrivesSilkScreen::ServerBoradName(), "JX61FOTW");
    EXPECT_EQ(label(kSda), "SATA Disk0");
}

TEST_F(SilkScreenPass, BoardNameStaysWithSasPhysBehindThePort) {
    // Writing this file creates the phy directory below the port. Its presence alone keeps the
    // final Y of the name, which the test above sees turned into W.
    host->write("/sys/bus/pci/devices/0000:b4:02.0/host2/port-2:0/phy-2:0/uevent", "");
    setBoard("JX61FOTY");
    Linux::DrivesSilkScreen r;
    EXPECT_EQ(r.getServerBoradName(), "JX61FOTY");
}

TEST_F(SilkScreenPass, BoardNameFeedsTheChipsetTemperatureRules) {
    pass();
    EXPECT_EQ(DrivesSilkScreen::ServerBoradName(), "BC13MBSB");
    // Without the decoder's record the name stays unknown and is asked again.
    DrivesSilkScreen::resetForTest();
    // The reset before this is needed because a name once found is kept; without it the removed
    // record would go unnoticed.
    fs::remove(dmiDir / "baseboard.txt");
    pass();
    EXPECT_EQ(DrivesSilkScreen::ServerBoradName(), nullptr);
}

TEST_F(SilkScreenPass, M2CardLabelFromTheControllerSlot) {
    raidDrives();
    LibAdapter::initResourceLock(text::jsonLoads(R"({"S": {"action": {"StorageControllers_All": {}}}})").value());
    // Puts a controller document straight into the cache, under the RAID id. The label of drive 4
    // is built from it and from the drive's slot, so no hardware is asked.
    LibAdapter::setResource(Json{{"Model", "SAS3004"}, {"DeviceSilkScreen", "Slot 2 PCIe3"}, {"DeviceName", "X"}},
                            "StorageControllers", "All", false, nullptr, nullptr,
                            ItemLevels{Json(kRaidId), nullptr, nullptr, nullptr});
    EXPECT_EQ(Drives::getSilkScreenFromDevice(kSlot4), "raidcardM.2 Disk4(PCIePCIe3)");
    // A drive read writes it into the resolver's entry, so later passes skip the drive.
    pass();
    // The order matters: a pass alone leaves the entry without a label, the drive read on the next
    // line fills it in, and only then can the entry be checked.
    EXPECT_EQ(label(kSlot4), nullptr);
    EXPECT_EQ(read("Drives", kSlot4)["message"]["SilkScreen"], "raidcardM.2 Disk4(PCIePCIe3)");
    EXPECT_EQ(label(kSlot4), "raidcardM.2 Disk4(PCIePCIe3)");
    link->clear();
    const Json before = DrivesSilkScreen::getSilkScreenEntry(kSlot4);
    pass();
    // Comparing the whole entry also covers the failure count, which would rise if the pass still
    // tried this drive.
    EXPECT_EQ(DrivesSilkScreen::getSilkScreenEntry(kSlot4), before);

    // The same slot text under another model gives no label, so the model decides whether this
    // rule applies.
    LibAdapter::setResource(Json{{"Model", "SAS3108"}, {"DeviceSilkScreen", "Slot 2 PCIe3"}, {"DeviceName", "X"}},
                            "StorageControllers", "All", false, nullptr, nullptr,
                            ItemLevels{Json(kRaidId), nullptr, nullptr, nullptr});
    EXPECT_EQ(Drives::getSilkScreenFromDevice(kSlot5), nullptr);
}

}  // namespace
