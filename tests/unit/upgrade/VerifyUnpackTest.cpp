// Package verification (OpenPGP through gpgv with keys made at test time, CMS
// and operator commands as fake tools), unpacking of zip, tar.gz and ISO
// images, and the installer and platform checks.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "lib/common/file/ZipFile.h"
#include "tests/unit/upgrade/UpgradeFixture.h"

namespace fs = std::filesystem;

namespace {

// An archive at path holding the given members (name, content) as files, in
// the format the set-up function chooses.
void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                  void (*setUp)(struct archive*)) {
    struct archive* a = archive_write_new();
    // libarchive needs the format and filters chosen before the file is opened.
    setUp(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& [name, content] : members) {
        struct archive_entry* e = archive_entry_new();
        // The name is stored as given, parent segments included; the tar.gz test with ../escaped
        // depends on that.
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes what is still due: the end blocks of a tar, or the ISO 9660 image, which is
    // laid out once all members are known.
    archive_write_close(a);
    archive_write_free(a);
}

// A gzip-compressed tar holding the given members.
void makeTarGz(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    // The set-up function is a plain function pointer, so this lambda must not capture anything.
    writeArchive(path, members, [](struct archive* a) {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_gnutar(a);
    });
}

// An ISO 9660 image (Rock Ridge) holding the given files.
void makeIso(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    writeArchive(path, members, [](struct archive* a) { archive_write_set_format_iso9660(a); });
}

Json answerPair(int code, const Json& msg) { return Json::array({code, msg}); }

}  // namespace

class upgradeVerify : public UpgradeTest {
protected:
    // Releases a mount the test may have left.
    void execUmount() { CommandManage::execCommand({"/usr/bin/fusermount", "-u", "-q", root_ + "/log/tmp/mount"}); }
    void TearDown() override {
        // The release comes before the base clean-up, which could otherwise meet a mounted
        // directory. It runs after every test of this class and its result is ignored, as usually
        // nothing is mounted.
        execUmount();
        UpgradeTest::TearDown();
    }
};

TEST_F(upgradeVerify, MissingFilesAreNamedInOrder) {
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Upgrade file is not exist."));
    writeFile(pkg("imageURI.zip"), "x");
    // The image exists now, so the check moves on to the signature. The order is image, signature,
    // revocation list, and the first one absent is named.
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Signal file is not exist."));
    up.setAttr("SignalURI", "imageURI.zip.cms");
    up.setAttr("CrlURI", "imageURI.zip.crl");
    writeFile(pkg("imageURI.zip.cms"), "x");
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Crl file is not exist."));
}

TEST_F(upgradeVerify, SignedPackageIsAcceptedAndTamperedOneRefused) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    signedPackage(1);
    Json ok = up.checkUpgradeFiles();
    ASSERT_EQ(ok[0], 200) << ok.dump();
    EXPECT_EQ(ok[1], Json::array({pkg("imageURI.zip"), pkg("imageURI.zip.asc")}));
    ASSERT_TRUE(::Upgrade::loadedKey());

    // The signature stays that of the earlier content, so the refusal comes from the changed
    // package and not from the key.
    writeFile(pkg("imageURI.zip"), "tampered\n", true);
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Verify upgrade file key failed."));
}

TEST_F(upgradeVerify, BinarySignatureIsAccepted) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    writeFile(pkg("imageURI.zip"), "binary signed\n");
    // The last argument turns off the armor, so the signature file holds raw OpenPGP packets
    // although its suffix is still .asc.
    ASSERT_TRUE(GpgKeys::get().sign(1, pkg("imageURI.zip"), pkg("imageURI.zip.asc"), false));
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
}

TEST_F(upgradeVerify, OnlyTheLastKeyBlockOfKeysCounts) {
    REQUIRE_GPG();
    // Plain text comes first, then two key blocks. Key 1 is in the file and valid, yet its
    // signature is refused, because the second block is the one used.
    shipKeys("Release signing keys.\nSee below.\n\n" + GpgKeys::get().armored(1) + "\n" + GpgKeys::get().armored(2));
    signedPackage(1);
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Verify upgrade file key failed."));
    signedPackage(2);
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
}

TEST_F(upgradeVerify, SignatureOfAnotherImageIsRefused) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    writeFile(root_ + "/other.zip", "other\n");
    // The signer is the shipped key and the signature is whole; it merely covers other content.
    // Knowing the signer is not enough.
    ASSERT_TRUE(GpgKeys::get().sign(1, root_ + "/other.zip", pkg("imageURI.zip.asc")));
    writeFile(pkg("imageURI.zip"), "package\n");
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Verify upgrade file key failed."));
}

TEST_F(upgradeVerify, BrokenKeyFileIsNotRemembered) {
    REQUIRE_GPG();
    signedPackage(1);
    std::string good = GpgKeys::get().armored(1);
    std::string corrupt = good;
    // The blank line ends the armor headers. Counting from its start, two newlines and eight
    // characters come first, so offset 10 is the ninth character of the key data.
    corrupt[good.find("\n\n") + 10] ^= 0x01;  // a changed radix-64 character fails the armor checksum
    for (const std::string& keys : {std::string("no key here\n"), corrupt}) {
        shipKeys(keys);
        EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "Verify upgrade file key failed.")) << keys;
        // A key remembered after a failed import would be used by later checks, and shipping a
        // good file would no longer help; the last lines show that it does.
        EXPECT_FALSE(::Upgrade::loadedKey());
    }
    EXPECT_EQ(::Upgrade::importKey(path("nothing")), answerPair(1, "Failed to get content."));
    // KEYS holds the corrupt block here, from the last pass of the loop: it can be read but not
    // imported, which gives another message than an absent file.
    EXPECT_EQ(::Upgrade::importKey(path("lib/Linux/upgrade/KEYS")), answerPair(1, "Failed to import key."));
    shipKeys(good);
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
}

TEST_F(upgradeVerify, NoKeyFileIsAscToolNotFound) {
    writeFile(pkg("imageURI.zip"), "x");
    writeFile(pkg("imageURI.zip.asc"), "x");
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "ASC tool not find."));
}

TEST_F(upgradeVerify, FailingOperatorCommandLeavesTheDecisionToTheKey) {
    REQUIRE_GPG();
    shipKeys(GpgKeys::get().armored(1));
    signedPackage(1);
    writeScript(root_ + "/fakebin/oemverify", "echo \"$@\" > \"" + root_ + "/oem.args\"\nexit 1\n");
    write("lib/Linux/config/DSVerification.ini", R"({"ASCVerifyCmdList": ["oemverify", "--strict"]})");
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
    // The command gets its configured arguments first, then the signature and then the package.
    EXPECT_EQ(read("oem.args"), "--strict " + pkg("imageURI.zip.asc") + " " + pkg("imageURI.zip") + "\n");
    // An accepting operator command decides alone.
    writeScript(root_ + "/fakebin/oemverify", "exit 0\n");
    // The package no longer fits its signature, so the key check would refuse it. A 200 here shows
    // that the key is not asked once the command accepts.
    writeFile(pkg("imageURI.zip"), "changed", true);
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
}

TEST_F(upgradeVerify, CmsVerifierAndItsAbsence) {
    up.setAttr("SignalURI", "imageURI.zip.cms");
    up.setAttr("CrlURI", "imageURI.zip.crl");
    for (const char* f : {"imageURI.zip", "imageURI.zip.cms", "imageURI.zip.crl"}) writeFile(pkg(f), "x");
    EXPECT_EQ(up.checkUpgradeFiles(), answerPair(400, "CMS tool not find."));

    // The verifier is taken from the agent's own lib directory, and its exit status decides. It
    // records its arguments before it looks for cms.bad, which turns the status into 3.
    writeScript(root_ + "/lib/Linux/upgrade/CMSVerify",
                "echo \"$@\" > \"" + root_ + "/cms.args\"\n[ -f \"" + root_ + "/cms.bad\" ] && exit 3\nexit 0\n");
    EXPECT_EQ(up.checkUpgradeFiles()[0], 200);
    EXPECT_EQ(read("cms.args"),
              pkg("imageURI.zip.cms") + " " + pkg("imageURI.zip") + " " + pkg("imageURI.zip.crl") + "\n");
    write("cms.bad", "");
    Json bad = up.checkUpgradeFiles();
    EXPECT_EQ(bad[0], 400);
    // A refusal by the tool carries an array as its message, with the tool's exit status first,
    // not a fixed text.
    EXPECT_EQ(bad[1][0], 3);
    // A broken operator file keeps the lists as they were.
    write("lib/Linux/config/DSVerification.ini", "{not json");
    EXPECT_EQ(up.checkUpgradeFiles()[0], 400);
}

TEST_F(upgradeVerify, ZipPackageIsUnpackedCheckedAndRemoved) {
    fs::create_directories(root_ + "/src/Olvu2.0");
    writeFile(root_ + "/src/install.sh", "#!/bin/sh\n");
    ZipFile::zip_dir(root_ + "/src", pkg("imageURI.zip"));
    EXPECT_EQ(up.preparePackage()[0], 200);
    EXPECT_TRUE(fs::exists(pkg("install.sh")));
    EXPECT_FALSE(fs::exists(pkg("imageURI.zip")));
}

TEST_F(upgradeVerify, InstallerChecksPerType) {
    // A Driver package has its installer at the top, an Olvu package in Olvu2.0. The check is for
    // a file in place and not for its content, as the empty one passes.
    up.setAttr("ImageType", "Driver");
    EXPECT_EQ(up.checkUpgScript(), answerPair(400, pkg("install.sh") + " not exist."));
    up.setAttr("ImageType", "Olvu");
    EXPECT_EQ(up.checkUpgScript(), answerPair(400, pkg("Olvu2.0/install.sh") + " not exist."));
    fs::create_directories(pkg("Olvu2.0"));
    writeFile(pkg("Olvu2.0/install.sh"), "");
    EXPECT_EQ(up.checkUpgScript(), answerPair(200, "Check upgrade script successfully."));
    // An installer reached through a link is not the package's own.
    fs::create_directories(root_ + "/outside");
    writeFile(root_ + "/outside/install.sh", "");
    fs::remove(pkg("Olvu2.0/install.sh"));
    fs::create_symlink(root_ + "/outside/install.sh", pkg("Olvu2.0/install.sh"));
    EXPECT_EQ(up.checkUpgScript(), answerPair(400, pkg("Olvu2.0/install.sh") + " not exist."));
    fs::remove_all(pkg("Olvu2.0"));
    // Here install.sh is a regular file and the link is its directory, so looking at the last path
    // component alone would miss it.
    fs::create_directory_symlink(root_ + "/outside", pkg("Olvu2.0"));
    EXPECT_EQ(up.checkUpgScript(), answerPair(400, pkg("Olvu2.0/install.sh") + " not exist."));
    up.setAttr("ImageType", "Driver");
    fs::create_symlink(root_ + "/outside/install.sh", pkg("install.sh"));
    EXPECT_EQ(up.checkUpgScript(), answerPair(400, pkg("install.sh") + " not exist."));
    // Olvu2.0 is still the link to outside, and IsOlvuUpgrade says yes all the same: it follows
    // links, so it cannot stand in for checkUpgScript.
    EXPECT_EQ(::Upgrade::IsOlvuUpgrade(pkg("Olvu2.0/install.sh")), answerPair(200, "Image file is Olvu."));
    EXPECT_EQ(::Upgrade::IsOlvuUpgrade(pkg("none")), answerPair(400, "Image file is not Olvu."));
}

TEST_F(upgradeVerify, TarGzWithParentMemberWritesNothingOutside) {
    up.setAttr("ImageURI", "imageURI.tar.gz");
    // install.sh comes first and is harmless, yet it must not be left either: one refused member
    // fails the archive as a whole.
    makeTarGz(pkg("imageURI.tar.gz"), {{"install.sh", "#!/bin/sh\n"}, {"../escaped", "x"}});
    EXPECT_EQ(up.preparePackage(), answerPair(400, "UnTarGz upgrade file failed."));
    EXPECT_FALSE(fs::exists(root_ + "/log/tmp/escaped"));
    EXPECT_FALSE(fs::exists(pkg("install.sh")));

    makeTarGz(pkg("imageURI.tar.gz"), {{"install.sh", "#!/bin/sh\n"}});
    EXPECT_EQ(up.preparePackage()[0], 200);
    EXPECT_TRUE(fs::exists(pkg("install.sh")));
}

TEST_F(upgradeVerify, OtherSuffixIsNotSupported) {
    up.setAttr("ImageURI", "imageURI.rar");
    writeFile(pkg("imageURI.rar"), "x");
    EXPECT_EQ(up.unzipFile(), answerPair(400, "Upgrade file type is not support."));
}

// "mount" and "umount" stand-ins: the image is a tar file that "mount"
// unpacks into the mount point; calls are recorded.
class upgradeIso : public UpgradeTest {
protected:
    void SetUp() override {
        UpgradeTest::SetUp();
        up.setAttr("ImageURI", "imageURI.iso");
        std::string calls = root_ + "/mount.calls";
        // The arguments are -o, loop, --, the image and the mount point. A second mount on the
        // same point fails with 32, so a leftover mount that is not released first makes the test
        // fail.
        writeScript(root_ + "/fakebin/mount",
                    "echo \"mount $*\" >> " + calls + "\nmp=\"$5\"\n"
                    "[ -f \"$mp/.mounted\" ] && { echo busy >&2; exit 32; }\n"
                    "tar -xf \"$4\" -C \"$mp\" && touch \"$mp/.mounted\"\n");
        // The call has -- first, so the mount point is $2. Releasing what is not mounted fails
        // too. find deletes from depth 1, which keeps the directory itself.
        writeScript(root_ + "/fakebin/umount",
                    "echo \"umount $*\" >> " + calls + "\n[ -f \"$2/.mounted\" ] || exit 32\n"
                    "find \"$2\" -mindepth 1 -delete\n");
        // "cp" fails while the file cp.fail exists.
        writeScript(root_ + "/fakebin/cp",
                    "[ -f \"" + root_ + "/cp.fail\" ] && { echo 'cp: no space' >&2; exit 1; }\nexec /bin/cp \"$@\"\n");
        // The image is a gzip-compressed tar under an .iso name; tar finds out the compression
        // when it reads the file. data/a.txt checks that the copy goes into subdirectories.
        makeTarGz(pkg("imageURI.iso"), {{"install.sh", "#!/bin/sh\n"}, {"data/a.txt", "a"}});
    }
};

TEST_F(upgradeIso, ImageTreeIsCopiedAndALeftoverMountReleased) {
    write("cp.fail", "");
    Json r = up.unzipFile();
    ASSERT_EQ(r[0], 400);
    EXPECT_EQ(r[1][0], 1);
    EXPECT_FALSE(fs::exists(root_ + "/log/tmp/mount/.mounted"));  // unmounted after the failed copy
    EXPECT_EQ(modeOf(root_ + "/log/tmp/mount"), 0750u);

    // A mount left by an earlier run (one that died before unmounting) is
    // released before the next mount.
    write("log/tmp/mount/.mounted", "");
    fs::remove(root_ + "/cp.fail");
    // Success is null, not a 200 answer, so a caller must not index the result before testing for
    // that.
    EXPECT_TRUE(up.unzipFile().is_null());
    EXPECT_TRUE(fs::exists(pkg("install.sh")));
    EXPECT_EQ(readFile(pkg("data/a.txt")), "a");
    EXPECT_FALSE(fs::exists(root_ + "/log/tmp/mount/.mounted"));
    std::string mp = root_ + "/log/tmp/mount";
    // Five calls: the first run mounts, fails to copy and unmounts; the second releases the
    // leftover, mounts, copies and unmounts. Mounting before the release would fail as busy.
    EXPECT_EQ(read("mount.calls"), "mount -o loop -- " + pkg("imageURI.iso") + " " + mp + "\n" +  //
                                       "umount -- " + mp + "\n" +                                   //
                                       "umount -- " + mp + "\n" +                                   //
                                       "mount -o loop -- " + pkg("imageURI.iso") + " " + mp + "\n" +  //
                                       "umount -- " + mp + "\n");
}

TEST_F(upgradeIso, TaskMountPointIsInTheTaskDirectory) {
    up.setAttr("TaskId", 3001);
    up.prefixPath = root_ + "/log/tasks/3001";
    // A task has a mount point of its own below prefixPath, so two tasks do not share one. TaskId
    // 0 goes back to the common directory even though prefixPath is still set.
    EXPECT_EQ(up.mountPath(), root_ + "/log/tasks/3001/mount");
    up.setAttr("TaskId", 0);
    EXPECT_EQ(up.mountPath(), root_ + "/log/tmp/mount");
}

// The architecture check of an agent package.
class upgradePlatform : public UpgradeTest {
protected:
    void SetUp() override {
        UpgradeTest::SetUp();
        up.setAttr("ImageType", "Olvu");
        fs::create_directories(pkg("Olvu2.0/app"));
    }
};

TEST_F(upgradePlatform, Cases) {
    up.setAttr("ImageType", "Driver");
    EXPECT_EQ(up.checkPkgPlatform(), answerPair(200, "Do not need to check the platform of the package"));
    up.setAttr("ImageType", "Olvu");
    EXPECT_EQ(up.checkPkgPlatform(), answerPair(400, "Failed to get OS info."));
    up.os = Json{{"Vendor", "Ubuntu"}};
    EXPECT_EQ(up.checkPkgPlatform(), answerPair(400, "Get OS platform failed"));

    // Debian family: "file" decides; no package file counts as aarch64.
    up.os = Json{{"Vendor", "Ubuntu"}, {"Arch", "x86_64"}};
    EXPECT_EQ(up.checkPkgPlatform(),
              answerPair(400, "The Platform of the package(aarch64) does not match the current system(x86_64)"));
    // The path is the second argument, after an option. The output says x86-64 while Arch says
    // x86_64, so the two spellings have to be matched up.
    writeScript(root_ + "/fakebin/file", "echo \"$2: ELF 64-bit LSB executable, x86-64\"\n");
    writeFile(pkg("Olvu2.0/app/Olvu2.0-1.rpm"), "rpm");
    EXPECT_EQ(up.checkPkgPlatform(), answerPair(200, "The platform of the package matches the current system"));

    // Others: "rpm -qpl" decides; without output the package is x86.
    up.os = Json{{"Vendor", "openEuler"}, {"Arch", "aarch64"}};
    writeScript(root_ + "/fakebin/rpm", "exit 1\n");
    EXPECT_EQ(up.checkPkgPlatform(),
              answerPair(400, "The Platform of the package(x86) does not match the current system(aarch64)"));
    // The architecture is read from the paths of the listed files: aarch64 occurs in this one, so
    // the package counts as aarch64.
    writeScript(root_ + "/fakebin/rpm", "echo /opt/olvu/lib/aarch64/libx.so\n");
    EXPECT_EQ(up.checkPkgPlatform()[0], 200);
}

// A real ISO image through a "mount" that uses fuseiso (this kernel has no
// iso9660 support).
TEST_F(upgradeVerify, IsoImageThroughFuseiso) {
    if (::access("/usr/bin/fuseiso", X_OK) != 0) GTEST_SKIP() << "fuseiso is not installed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    // fuseiso gets just the image ($4) and the mount point ($5); the loop option is left out. exec
    // makes its exit status that of mount.
    writeScript(root_ + "/fakebin/mount", "exec /usr/bin/fuseiso \"$4\" \"$5\"\n");
    writeScript(root_ + "/fakebin/umount", "exec /usr/bin/fusermount -u \"$2\"\n");
    up.setAttr("ImageURI", "imageURI.iso");
    makeIso(pkg("imageURI.iso"), {{"install.sh", "#!/bin/sh\n"}, {"data/a.txt", "a"}});
    Json r = up.preparePackage();
    // A failure whose text mentions fuse is laid to the machine and skips the test; other failures
    // go on to the checks. is_array is tested first, as some refusals have a plain text as their
    // message.
    if (r[0] != 200 && r[1].is_array() && r[1][1].get<std::string>().find("fuse") != std::string::npos) {
        execUmount();
        GTEST_SKIP() << "fuseiso cannot mount here: " << r.dump();
    }
    EXPECT_EQ(r[0], 200) << r.dump();
    EXPECT_EQ(readFile(pkg("install.sh")), "#!/bin/sh\n");
    EXPECT_EQ(readFile(pkg("data/a.txt")), "a");
    EXPECT_FALSE(fs::exists(pkg("imageURI.iso")));
    // The mount point itself is kept and must be empty, or the image would still be mounted.
    EXPECT_TRUE(fs::is_empty(root_ + "/log/tmp/mount"));  // unmounted
}
