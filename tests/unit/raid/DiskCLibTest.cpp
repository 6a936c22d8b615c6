// The disk library binding against the stand-in library: the records as the
// stand-in writes them through its own byte tables, the initialisation rules,
// the loading checks, the time limits of stuck calls and the library lock.
#include <sys/stat.h>

#include <thread>

#include "lib/common/raidAndDisk/DiskLibRecords.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/raid/RaidTestSupport.h"

using namespace raidtest;
using namespace disklib;

namespace {

// Tests set the library's answers with setFixture and check through calls() and countCalls() which
// functions really reached it.
class raidDiskCLib : public RaidFixture {};

// Waits (real time, bounded) until the clock has a waiter parked.
void waitForParkedWaiter(DiskTestClock& clock, long before) {
    // Take "before" ahead of starting the thread, or its wait may already be counted and the loop
    // runs to its end. It gives up after 2000 sleeps of 1 ms without reporting a failure. Moving
    // the clock too early would let the caller set its deadline from the later time, and the step
    // meant to pass the limit would fall short.
    for (int i = 0; i < 2000 && clock.waits() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// The signedness of the field decides what happens to bytes above 0x7F: in an unsigned field 0xE9
// is read as Latin-1 and becomes the UTF-8 pair C3 A9, in a signed one it is dropped. Blanks alone
// count as no text. The array's size bounds the read, so a field filled to its end needs no
// terminator.
TEST(raidRecords, TextFieldsDecodeAsTheLibraryMeansThem) {
    const int8_t blanks[4] = {0x20, 0x20, 0x20, 0x20};
    EXPECT_FALSE(decodeText(blanks).has_value());
    const uint8_t u8[3] = {0xE9, 'a', 0};
    // The literal is split because a hexadecimal escape takes in as many digits as follow, and the
    // "a" would become part of it.
    EXPECT_EQ(decodeText(u8), "\xC3\xA9" "a");
    const int8_t i8[3] = {static_cast<int8_t>(0xE9), 'a', 0};
    EXPECT_EQ(decodeText(i8), "a");
    const int8_t full[2] = {'a', 'b'};  // fills its array: no terminator
    EXPECT_EQ(decodeText(full), "ab");
}

TEST_F(raidDiskCLib, RecordsReadBackWhatTheStandInWrote) {
    Json f = twoControllers();
    f["adapters"][0]["pds"] = text::jsonLoads(R"([{"map": {"ad_id": 0, "pd_id": 9, "encl_id": 252, "slot_num": 3,
        "encl_index": 1},
      "info": {"dev_id": 9, "fw_state": 24, "size": 960197124096, "intf_type": 3, "media_type": 1,
        "sas_addr": [1311768467463790320, 2], "inquiry_data": "ATA     SAMSUNG MZ7LH960", "rebuild_progress": 77,
        "rebuild_state": 2, "guid_buf": [1, 2, 3], "media_wearout": 4, "predFailCount": 5, "temperature": 33,
        "manufacturer": [233, 66], "blockSize": 4096},
      "alarm": {"mediaErrCount": 1, "otherErrCount": 2, "predFailCount": 3, "coercedSize": 960000000000}}])").value();
    f["adapters"][0]["lds"] = text::jsonLoads(R"([{"map": {"ad_id": 0, "ld_id": 0},
      "info": {"ld_name": "vd0", "size": 1000, "ld_id": 0, "PRL": 1, "state": 3, "span_depth": 1,
               "reconstruction_process": 9, "span": [{"array_ref": 5}], "ssd_caching_enable": 1,
               "block_size": 512, "wwid_buf": "600605b00d"}}])").value();
    f["events"] = text::jsonLoads(R"([{"ctrlId": 1, "seqNum": 8, "code": 113, "argType": 10, "enclIndex": 2,
                                       "slotNumber": 7, "description": "unused"}])").value();
    f["direct"] = text::jsonLoads(R"({"/dev/sda": {"info": {"product": "ST4000NM", "serial": "ZC1",
        "wwn": "5000c500", "size": 4000787030016, "blockSize": 512, "intf_type": 3}}})").value();
    setFixture(f);
    DiskCLib lib;
    ASSERT_NE(lib.getHandle(), nullptr);

    auto map = lib.libDiskGetAdMap();
    ASSERT_EQ(map.result, 0);
    EXPECT_EQ(map.record.ad_cnt, 2u);
    EXPECT_EQ(map.record.ad_id[1], 1u);
    // Places after the last adapter carry the marker, so code that walks the array must stop at
    // the count of 2 or at AD_ID_UNUSED and not take the rest for ids.
    EXPECT_EQ(map.record.ad_id[2], AD_ID_UNUSED);

    auto info = lib.libDiskGetAdInfo(0);
    ASSERT_EQ(info.result, 0);
    const auto& a = info.record;
    EXPECT_EQ(a.sub_dev_id, 37729);
    EXPECT_EQ(decodeText(a.fw_pack_ver), "24.21.0-0132");
    EXPECT_EQ(decodeText(a.nvdata_image_ver), "3.1705.00-0025");
    EXPECT_EQ(a.bbu_present, 1u);
    // In hexadecimal this is 0x5000c500886a3000, the SAS_Address of the controller item. It needs
    // all 64 bits, so a narrower field would lose its upper part.
    EXPECT_EQ(a.portAddr[0], 5764824129113567232ull);
    EXPECT_EQ(a.portAddr[7], 7u);
    EXPECT_EQ(a.memory_ecc_bucket_size, 15);
    EXPECT_EQ(a.nvram_uce_count, 6);
    EXPECT_EQ(a.memory_size, 2048);
    EXPECT_EQ(a.device_interface, 5);
    EXPECT_EQ(a.max_strip, 11);
    EXPECT_EQ(a.ctrl_temperature, 61);
    EXPECT_EQ(decodeText(a.productName), "RAID 3108 2GB");
    EXPECT_EQ(a.memory_ecc_Bucket_Leak_Rate, 1440);
    EXPECT_EQ(a.supportTemperature, 1);

    auto pci = lib.libDiskGetAdPciInfo(1);
    EXPECT_EQ(pci.result, 0);
    EXPECT_EQ(pci.record.bus_num, 94);

    auto bat = lib.libDiskGetBatteryInfo(0);
    ASSERT_TRUE(bat);
    EXPECT_EQ(bat->battery_type, 6);
    EXPECT_EQ(bat->battery_serial_number, 4660);
    EXPECT_EQ(bat->battery_current, -12);
    EXPECT_EQ(bat->battery_temperature, 27);
    EXPECT_EQ(bat->battery_fwstatus, 65536u);
    EXPECT_FALSE(lib.libDiskGetBatteryInfo(1));  // no battery record: the empty result

    auto pdMap = lib.libDiskGetPdMap(0);
    ASSERT_TRUE(pdMap);
    EXPECT_EQ(pdMap->pd[0].pd_id, 9);
    EXPECT_EQ(pdMap->pd[0].encl_id, 252);
    EXPECT_EQ(pdMap->pd[0].slot_num, 3);
    EXPECT_EQ(pdMap->pd[0].encl_index, 1);
    EXPECT_EQ(pdMap->pd[1].pd_id, PD_ID_UNUSED);
    auto pd = lib.libDiskGetPdInfo(0, 9);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->size, 960197124096ull);
    EXPECT_EQ(pd->sas_addr[0], 1311768467463790320ull);
    EXPECT_EQ(pd->rebuild_progress, 77u);
    EXPECT_EQ(pd->guid_buf[2], 3);
    EXPECT_EQ(pd->predFailCount, 5u);
    EXPECT_EQ(pd->temperature, 33);
    // The manufacturer bytes 233 and 66 are 0xE9 and "B"; the first becomes two bytes in UTF-8.
    EXPECT_EQ(decodeText(pd->manufacturer), "\xC3\xA9" "B");
    EXPECT_EQ(pd->blockSize, 4096u);
    auto alarm = lib.libDiskGetPdAlarmInfo(0, 9);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->coercedSize, 960000000000ull);
    EXPECT_FALSE(lib.libDiskGetPdInfo(0, 10));

    auto ldMap = lib.libDiskGetLdMap(0);
    ASSERT_TRUE(ldMap);
    EXPECT_EQ(ldMap->ld[0].ld_id, 0);
    EXPECT_EQ(ldMap->ld[1].ld_id, LD_ID_UNUSED);  // the 0xFF pre-fill
    auto ld = lib.libDiskGetLdInfo(0, 0);
    ASSERT_TRUE(ld);
    EXPECT_EQ(ld->span[0].array_ref, 5);
    EXPECT_EQ(ld->reconstruction_process, 9u);
    EXPECT_EQ(ld->block_size, 512);
    EXPECT_EQ(decodeText(ld->wwid_buf), "600605b00d");

    auto ev = lib.libDiskGetSingleEvent();
    ASSERT_EQ(ev.result, 0);
    EXPECT_EQ(ev.record.ctrlId, 1u);
    EXPECT_EQ(ev.record.evtDetail.seqNum, 8u);
    EXPECT_EQ(ev.record.evtDetail.code, 113u);
    EXPECT_EQ(ev.record.evtDetail.argType, 10);
    // Enclosure and slot are read from the disk form of the event arguments, which goes with this
    // event's argType 10.
    EXPECT_EQ(ev.record.evtDetail.args.pd.mrEvtArgPd.u1.enclIndex, 2);
    EXPECT_EQ(ev.record.evtDetail.args.pd.mrEvtArgPd.u2.slotNumber, 7);
    // Reading an event uses it up. With the one event taken, the next call reports NO_EVENT, a
    // result of its own that a caller must tell apart from an error.
    EXPECT_EQ(lib.libDiskGetSingleEvent().result, DiskCLib::NO_EVENT);

    auto direct = lib.libDiskGetDirectPdInfo("/dev/sda");
    ASSERT_TRUE(direct);
    EXPECT_EQ(decodeText(direct->product), "ST4000NM");
    EXPECT_EQ(decodeText(direct->wwn), "5000c500");
    EXPECT_EQ(direct->size, 4000787030016ull);
    EXPECT_EQ(direct->intf_type, 3);
}

TEST_F(raidDiskCLib, InitNeedsStorelibAndSetsItsConfigurationDirectory) {
    DiskCLib lib;
    // With neither the file nor a parking directory the binding gives up before it calls
    // disk_init, so the count stays 0.
    fs::remove(install / "lib64/libstorelib.so");
    EXPECT_FALSE(lib.libDiskInit());
    EXPECT_EQ(countCalls("disk_init"), 0u);

    // Only the parking directory: storelib counts as present and disk_init
    // is called (the stand-in fails it: no storelib beside it). A host
    // without a RAID controller: one line, no error.
    fs::create_directory(install / "lib64/storelib_bakcup");
    {
        auto capture = LogCapture::onCommonLogger();
        EXPECT_FALSE(lib.libDiskInit());
        size_t errors = 0, parked = 0;
        std::string all;
        for (const auto& l : capture->lines()) {
            all += l + "\n";
            // rfind with position 0 tests whether the line begins with "ERROR", and the result is
            // added as 0 or 1.
            errors += l.rfind("ERROR", 0) == 0;
            parked += l.find("DiskCLib is not initialized (result: -3): storelib is parked in lib64/storelib_bakcup, "
                             "as this host has no RAID controller.") != std::string::npos;
        }
        EXPECT_EQ(errors, 0u) << all;
        EXPECT_EQ(parked, 1u) << all;
    }
    EXPECT_EQ(countCalls("disk_init"), 1u);

    // Moving the parking directory out of the way leaves the real file, copied next, as the one
    // sign that storelib is present.
    fs::rename(install / "lib64/storelib_bakcup", install / "lib64/libstorelib.so.parked");
    fs::copy_file(fs::path(OLVU_STAGE_DIR) / "lib64/libstorelib.so", install / "lib64/libstorelib.so");
    EXPECT_TRUE(lib.libDiskInit());
    auto all = calls();
    Json last;
    // Other library calls may follow disk_init, so the last matching record is picked instead of
    // the last record.
    for (const auto& c : all)
        if (c["fn"] == "disk_init") last = c;
    EXPECT_EQ(last["args"], Json::array({0, install.string()}));
    // The agent's own directory, not the inherited value.
    EXPECT_EQ(last["extra"]["STORELIB_INI_FILE_PATH"], (install / "config").string());

    // Loaded now: the next call answers at once without disk_init.
    EXPECT_TRUE(lib.libDiskInit());
    EXPECT_EQ(countCalls("disk_init"), 2u);
    // With event registration it still initialises, after the pause.
    const double before = clock->monotonic();
    // Asking for event registration calls disk_init even though the library is already loaded,
    // with 1 instead of 0 as its first argument. Nothing in this test advances the clock, so the
    // three seconds measured come from the pause inside the call.
    EXPECT_TRUE(lib.libDiskInit(true));
    EXPECT_EQ(countCalls("disk_init"), 3u);
    EXPECT_GE(clock->monotonic() - before, 3.0);
    EXPECT_EQ(calls().back()["fn"], "disk_init");
    EXPECT_EQ(calls().back()["args"][0], 1);
}

// Eleven failures in a row use up the attempts: the twelfth call returns false without reaching
// the library, and the counter stays at 11. The log is written when the outcome changes, so the
// eleven equal failures leave one line.
TEST_F(raidDiskCLib, FailingInitIsCountedLoggedOnTransitionsAndStopsAfterEleven) {
    auto capture = LogCapture::onCommonLogger();
    setFixture(Json{{"initResult", -7}, {"processLibCommand", 0}});
    DiskCLib lib;
    for (int i = 0; i < 11; ++i) EXPECT_FALSE(lib.libDiskInit());
    EXPECT_EQ(countCalls("disk_init"), 11u);
    EXPECT_FALSE(lib.libDiskInit());
    EXPECT_EQ(countCalls("disk_init"), 11u);
    EXPECT_EQ(DiskCLib::initFailedCountForTest(), 11);
    size_t logged = 0;
    for (const auto& l : capture->lines()) logged += l.find("Failed to initialize DiskCLib, result: -7.") != std::string::npos;
    EXPECT_EQ(logged, 1u);
}

// The outcomes are failure, success, success, failure. A line is written at each change, which
// makes two failure lines and one success line. With processLibCommand set to 0 an earlier success
// does not settle the matter: the fourth call tries again and fails.
TEST_F(raidDiskCLib, SuccessAfterFailureLogsOnceAndFailureAfterSuccessAgain) {
    auto capture = LogCapture::onCommonLogger();
    DiskCLib lib;
    setFixture(Json{{"initResult", -1}, {"processLibCommand", 0}});
    EXPECT_FALSE(lib.libDiskInit());
    setFixture(Json{{"initResult", 0}, {"processLibCommand", 0}});
    EXPECT_TRUE(lib.libDiskInit());
    EXPECT_TRUE(lib.libDiskInit());
    setFixture(Json{{"initResult", -1}, {"processLibCommand", 0}});
    EXPECT_FALSE(lib.libDiskInit());
    size_t ok = 0, failed = 0;
    for (const auto& l : capture->lines()) {
        ok += l.find("DiskCLib initialize successfully.") != std::string::npos;
        failed += l.find("Failed to initialize DiskCLib, result: -1.") != std::string::npos;
    }
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(failed, 2u);
}

// Loading depends on who may write the library file and its directory, and on who owns the file.
// Each case breaks one of these conditions and restores it afterwards, so the next case fails for
// its own reason. Giving the file to user 65534 and back needs root rights.
TEST_F(raidDiskCLib, LibraryFilesThatOthersCouldChangeAreNotLoaded) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Case> cases{
        {"group-writable file", [](const fs::path& so) { ::chmod(so.c_str(), 0775); }},
        {"others-writable directory", [](const fs::path& so) { ::chmod(so.parent_path().c_str(), 0757); }},
        {"file of another owner", [](const fs::path& so) { ASSERT_EQ(::chown(so.c_str(), 65534, 65534), 0); }},
    };
    const fs::path so = install / "lib64/libtavrin_mid_disk.so";
    for (const auto& c : cases) {
        // The reset drops the handle and the outcome of the last attempt; without it the new
        // DiskCLib could answer from the previous case instead of checking the file again.
        DiskCLib::resetForTest();
        c.spoil(so);
        DiskCLib lib;
        EXPECT_EQ(lib.getHandle(), nullptr) << c.what;
        EXPECT_FALSE(lib.libDiskInit()) << c.what;
        // Without a handle the functions fail in different ways: the adapter map throws, while the
        // calls that return an optional come back empty. Callers have to be ready for both.
        EXPECT_THROW(lib.libDiskGetAdMap(), std::runtime_error) << c.what;
        EXPECT_FALSE(lib.libDiskGetDirectPdState("/dev/sda")) << c.what;
        EXPECT_FALSE(lib.libDiskGetBatteryInfo(0)) << c.what;
        ::chmod(so.c_str(), 0755);
        ::chmod(so.parent_path().c_str(), 0755);
        ASSERT_EQ(::chown(so.c_str(), 0, 0), 0);
    }
    // The same file, once sound again, loads; the ".so" is taken before the
    // ".dll" (timeout type 0: the agent keeps the time).
    DiskCLib::resetForTest();
    DiskCLib lib;
    EXPECT_NE(lib.getHandle(), nullptr);
    EXPECT_EQ(calls().back()["fn"], "disk_set_timeout_type");
    EXPECT_EQ(calls().back()["args"], Json::array({0}));
}

TEST_F(raidDiskCLib, ALibraryInstalledWithALinkLoadsWhenItsTargetIsSound) {
    const fs::path so = install / "lib64/libtavrin_mid_disk.so";
    const fs::path versioned = install / "lib64/libtavrin_mid_disk.so.1.2";
    fs::rename(so, versioned);
    // The link holds the bare file name, so it resolves within lib64 wherever the install root
    // lies.
    fs::create_symlink(versioned.filename(), so);
    DiskCLib::resetForTest();
    {
        DiskCLib lib;
        EXPECT_NE(lib.getHandle(), nullptr);
    }
    // The target is checked as the file itself would be.
    ::chmod(versioned.c_str(), 0775);
    // The library was loaded from the sound target above, so the state must be cleared before the
    // changed mode can have an effect.
    DiskCLib::resetForTest();
    {
        DiskCLib lib;
        EXPECT_EQ(lib.getHandle(), nullptr);
    }
    ::chmod(versioned.c_str(), 0755);
    // A link of another owner is refused whatever it points at.
    ASSERT_EQ(::lchown(so.c_str(), 65534, 65534), 0);
    DiskCLib::resetForTest();
    {
        DiskCLib lib;
        EXPECT_EQ(lib.getHandle(), nullptr);
    }
    // lchown changes the link itself; chown would follow it and change the target.
    ASSERT_EQ(::lchown(so.c_str(), 0, 0), 0);
}

TEST_F(raidDiskCLib, AHangingControllerCallEndsAtItsLimitAndKeepsEveryControllerBusy) {
    Json f = twoControllers();
    f["faults"] = {{"disk_get_ad_info", {{"hang", true}, {"ad_id", 0}}}};
    setFixture(f);
    DiskCLib lib;
    // Controller calls get 30 seconds here. The clock is first moved by 29, still inside the
    // limit, and then by 2 more, which makes 31 and ends the wait.
    DiskCLib::setWaitTimesForTest(60, 30);
    long before = clock->waits();
    DiskLibResult<DISK_ADAPTOR_INFO_S> hung;
    std::thread caller([&] { hung = lib.libDiskGetAdInfo(0); });
    waitForParkedWaiter(*clock, before);
    clock->advance(29);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock->advance(2);
    caller.join();
    EXPECT_EQ(hung.result, DiskCLib::CALL_TIMEOUT);

    // The same controller answers busy at once, without a library call; so
    // does the other controller while the stuck call is inside the library.
    const size_t calledBefore = countCalls("disk_get_ad_info");
    // CALL_BUSY differs from CALL_TIMEOUT: it comes back without waiting and without entering the
    // library. The timed-out caller has returned, but its call still occupies the library, which
    // is why adapter 1 is refused as well.
    EXPECT_EQ(lib.libDiskGetAdInfo(0).result, DiskCLib::CALL_BUSY);
    EXPECT_EQ(lib.libDiskGetAdInfo(1).result, DiskCLib::CALL_BUSY);
    EXPECT_FALSE(lib.libDiskGetBatteryInfo(1));
    EXPECT_EQ(countCalls("disk_get_ad_info"), calledBefore);

    // Released, the stuck call ends and the controller answers again.
    f.erase("faults");
    setFixture(f);
    for (int i = 0; i < 2000 && countCalls("disk_get_ad_info") < calledBefore + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto again = lib.libDiskGetAdInfo(0);
    // The stuck call may still be finishing when the first retry arrives, so a busy answer is
    // tried again, up to 200 times at 5 ms, about one second.
    for (int i = 0; i < 200 && again.result == DiskCLib::CALL_BUSY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        again = lib.libDiskGetAdInfo(0);
    }
    EXPECT_EQ(again.result, 0);
    auto other = lib.libDiskGetAdInfo(1);
    EXPECT_EQ(other.result, 0);
    EXPECT_EQ(other.record.dev_id, 151);
}

// An empty result and 0 mean different things here: state 0 is a real answer for sda, while sdb,
// whose call fails with -5, and sdc, which the fixture does not have, give nothing. Self-test code
// 8 has a text and code 2 has none.
TEST_F(raidDiskCLib, DirectDiskCallsHaveTheirLimitAndAFailedStateReadIsNoState) {
    setFixture(text::jsonLoads(R"({"direct": {"/dev/sda": {"rotate": 1, "state": 0, "smart": 3, "selfTest": 8},
        "/dev/sdb": {"rotate": 7200, "selfTest": 2}},
        "faults": {"disk_get_direct_pd_state": {"result": -5, "device": "/dev/sdb"}}})")
                   .value());
    DiskCLib lib;
    EXPECT_EQ(lib.libDiskGetDirectPdRotate("/dev/sda"), 0);  // 1: not rotating
    EXPECT_EQ(lib.libDiskGetDirectPdRotate("/dev/sdb"), 7200);
    EXPECT_EQ(lib.libDiskGetDirectPdState("/dev/sda"), 0);
    EXPECT_FALSE(lib.libDiskGetDirectPdState("/dev/sdb").has_value());  // failed: not "healthy"
    EXPECT_FALSE(lib.libDiskGetDirectPdState("/dev/sdc").has_value());
    EXPECT_EQ(lib.libDiskGetDirectPdSmart("/dev/sda"), 3u);
    EXPECT_EQ(lib.libGetDirectPdSelfTestStatus("/dev/sda"), "Completed: handling damage");
    EXPECT_FALSE(lib.libGetDirectPdSelfTestStatus("/dev/sdb").has_value());

    Json hang = text::jsonLoads(R"({"direct": {"/dev/sda": {"rotate": 5400}, "/dev/sdb": {"rotate": 7200}},
        "faults": {"disk_get_direct_pd_rotate": {"hang": true, "device": "/dev/sda"}}})")
                    .value();
    setFixture(hang);
    long before = clock->waits();
    // The start value 1 makes the later check meaningful: the optional is empty only if the
    // timed-out call has overwritten it.
    std::optional<int> hung = 1;
    std::thread caller([&] { hung = lib.libDiskGetDirectPdRotate("/dev/sda"); });
    waitForParkedWaiter(*clock, before);
    clock->advance(61);
    caller.join();
    EXPECT_FALSE(hung.has_value());
    const size_t n = countCalls("disk_get_direct_pd_rotate");
    EXPECT_FALSE(lib.libDiskGetDirectPdRotate("/dev/sda").has_value());  // busy: no new call
    // A stuck direct call blocks its own disk but not another one, unlike a stuck controller call,
    // which makes both adapters busy.
    EXPECT_EQ(lib.libDiskGetDirectPdRotate("/dev/sdb"), 7200);
    hang.erase("faults");
    setFixture(hang);
    for (int i = 0; i < 2000 && countCalls("disk_get_direct_pd_rotate") < n + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A call is recorded when it ends, so n does not yet hold the stuck one. The refused call on
    // sda adds nothing; the answer for sdb and the released call make n + 2.
    EXPECT_EQ(countCalls("disk_get_direct_pd_rotate"), n + 2);  // the stuck one and sdb
}

// The same code can mean different things by disk type: self-test code 8 has a text for SATA and
// none for SCSI. A rotation rate of 1 stays 1 for a disk behind a controller, where the direct
// call turns it into 0, and a rate that is not known is -1.
TEST_F(raidDiskCLib, SmallResultRules) {
    Json f = twoControllers();
    f["adapters"][0]["pds"] = text::jsonLoads(R"([{"map": {"pd_id": 4}, "rotate": 1, "sataSelfTest": 8,
        "scsiSelfTest": 8, "prediction": 3, "senseKey": [93, 16]},
        {"map": {"pd_id": 5}, "sataSelfTest": 1, "scsiSelfTest": -1}])").value();
    f["adapters"][0]["arrays"] = text::jsonLoads(R"({"2": {"pd_num": 1}})").value();
    f["faults"] = {{"disk_get_array_info", {{"result", 1}}}};
    f["ieStrings"] = {{"93_16", "failure prediction threshold exceeded"}};
    setFixture(f);
    DiskCLib lib;
    EXPECT_EQ(lib.libDiskGetPdRotateRate(0, 4), 1);  // as the library reports it
    EXPECT_EQ(lib.libDiskGetPdRotateRate(0, 5), -1);
    EXPECT_EQ(lib.libGetSataPdLastSelfTestStatus(0, 4), "Completed: handling damage");
    EXPECT_FALSE(lib.libGetScsiLastSelfTestStatus(0, 4).has_value());
    EXPECT_FALSE(lib.libGetSataPdLastSelfTestStatus(0, 5).has_value());
    EXPECT_FALSE(lib.libGetScsiLastSelfTestStatus(0, 5).has_value());
    EXPECT_EQ(lib.libDiskGetPdPrediction(0, 4), 3u);
    // Array 2 is in the fixture, so the empty answer is due to the result of 1 and not to a
    // missing array.
    EXPECT_FALSE(lib.libDiskGetArrayInfo(0, 2).has_value());  // a positive result is no answer
    auto sense = lib.libStorelibScsiGetSmart(0, 4);
    EXPECT_EQ(sense.result, 0);
    EXPECT_EQ(sense.asc, 93);
    EXPECT_EQ(sense.ascq, 16);
    EXPECT_TRUE(lib.libStorelibScsiGetIeString(93, 16));
    EXPECT_FALSE(lib.libStorelibScsiGetIeString(1, 1));
    const size_t n = calls().size();
    // Without a disk id the call ends early with result 1 and zeroed sense values. Check the
    // result first, since zero codes alone look like an answer.
    auto missing = lib.libStorelibScsiGetSmart(0, std::nullopt);
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.asc, 0);
    EXPECT_EQ(calls().size(), n);  // no library call
    for (int code : {-1, 1, 2, 3, 9}) {
        EXPECT_FALSE(DiskCLib::selfTestResultSATA(code)) << code;
        EXPECT_FALSE(DiskCLib::selfTestResultSAS(code)) << code;
        EXPECT_FALSE(DiskCLib::selfTestResultPCH(code)) << code;
    }
    EXPECT_EQ(DiskCLib::selfTestResultSAS(7), "Failed in segment -->");
    EXPECT_EQ(DiskCLib::selfTestResultPCH(4), "Completed: unknown failure");
}

// The result is the number of bytes delivered. The disk holds five bytes and the buffer four, so
// the result is 4 and Truncated is set, with the fifth byte left out. The error log has two bytes
// and gives 2, although its buffer has room for eight.
TEST_F(raidDiskCLib, PassThroughFillsTheCallersBufferAndReportsTheRecord) {
    Json f = twoControllers();
    f["adapters"][0]["pds"] = text::jsonLoads(R"([{"map": {"pd_id": 4}, "passthru": [1, 2, 3, 4, 5],
        "extentLog": [9, 8]}])").value();
    setFixture(f);
    DiskCLib lib;
    std::vector<uint8_t> cdb{0x4d, 0, 0x6f};
    std::vector<uint8_t> buf(4, 0);
    auto info = lib.libStorelibSendPassthruCmd(0, 4, cdb, buf, 4);
    EXPECT_EQ(info.result, 4);
    EXPECT_EQ(info.MaxSize, 4u);
    EXPECT_EQ(info.Truncated, 1u);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4}));
    std::vector<uint8_t> log(8, 0);
    auto ext = lib.libStorelibGetExtentErrorLog(0, 4, log, 512);
    EXPECT_EQ(ext.result, 2);
    EXPECT_EQ(log[0], 9);
    EXPECT_EQ(calls().back()["args"], Json::array({0, 4, 512}));
}

// Calls from several threads must wait for one another and not be refused: 4 threads with 10
// rounds of 4 calls make the 160 expected records, and a busy answer would leave none. The delay
// of 1 ms keeps each adapter read inside the library long enough for an overlap to show.
TEST_F(raidDiskCLib, ConcurrentCallersNeverMeetInsideTheLibrary) {
    Json f = twoControllers();
    f["direct"] = text::jsonLoads(R"({"/dev/sda": {"rotate": 1}, "/dev/sdb": {"rotate": 7200}})").value();
    f["faults"] = {{"disk_get_ad_info", {{"delayMs", 1}}}};
    setFixture(f);
    DiskCLib lib;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop counter is captured by value because it changes while the threads are starting.
        threads.emplace_back([&lib, t] {
            for (int i = 0; i < 10; ++i) {
                lib.libDiskGetAdInfo(t % 2);
                lib.libDiskGetAdPciInfo(t % 2);
                lib.libDiskGetDirectPdRotate(t % 2 ? "/dev/sda" : "/dev/sdb");
                lib.libDiskGetAdMap();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto all = calls();
    EXPECT_GE(all.size(), 160u);
    for (const auto& c : all) EXPECT_FALSE(c["overlap"].get<bool>()) << c.dump();
}
