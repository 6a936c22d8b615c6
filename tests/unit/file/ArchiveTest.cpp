/*
 * Packs and unpacks zip and gzip-compressed tar archives through ZipFile and checks the resulting
 * names, contents, permission bits and log lines. The helpers makeZip and makeTar write archives
 * directly with libzip and libarchive, so they can hold members that packing a directory would not
 * give, such as climbing names. Tests of refused archives put a harmless member first and then
 * expect an empty target, which shows that the whole archive is judged before anything is written.
 * All paths lie in a temporary directory of the test, and messages are read from a capture on the
 * common logger.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Counts files, directories and links at every depth without following links to directories. The
// iterator throws if d does not exist, so a caller that expects 0 also relies on the target
// directory having been created.
size_t entriesBelow(const fs::path& d) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// A name that ends in "/" makes a directory entry. The name must not be empty, because makeZip
// looks at its last character.
struct ZipMember {
    std::string name;
    std::string content;
    long mode;  // stored Unix mode (with type bits); -1: none
};

// ASSERT_* returns only from this helper, which therefore must return void; the calling test goes
// on after a failure here.
void makeZip(const fs::path& path, const std::vector<ZipMember>& members) {
    int err = 0;
    // Truncating lets a loop reuse one path for case after case without keeping old members.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& m : members) {
        // With a last argument of 0 libzip does not copy or own the buffer. It reads the content
        // only in zip_close, so members has to live until then.
        zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
        zip_int64_t idx = m.name.back() == '/' ? zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8)
                                               : zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // zip_file_add takes over the source when it succeeds, but zip_dir_add never uses it, so
        // it is freed here for directories.
        if (m.name.back() == '/') zip_source_free(src);
        ASSERT_GE(idx, 0) << zip_strerror(z);
        // A Unix mode is stored in the upper 16 bits of the external attributes: 0100644 is 0x81A4
        // and is stored as 0x81A40000. Marking the entry as DOS with attributes 0 gives a member
        // without any Unix mode.
        if (m.mode < 0)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
        else
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(m.mode) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// Gives the names in the order of the archive. An archive that cannot be opened gives an empty
// list, which then fails the caller's comparison.
std::vector<std::string> zipNames(const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    std::vector<std::string> out;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) out.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
    // Closes the archive without writing anything back.
    zip_discard(z);
    return out;
}

// For hard links content is the target as well, and type stays AE_IFREG; only the flag tells them
// from a plain file.
struct TarMember {
    std::string name;
    mode_t type;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    unsigned perm;
    std::string content;  // file data, or the link target
    bool hardlink = false;
};

void makeTar(const fs::path& path, const std::vector<TarMember>& members) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        // An owner unlike that of the test process, so that a restored owner would show.
        archive_entry_set_uid(e, 12345);
        archive_entry_set_gid(e, 12345);
        // Must come before the type checks: a hard link is also AE_IFREG and would otherwise be
        // given the length of its target's name as file size.
        if (m.hardlink) {
            archive_entry_set_hardlink(e, m.content.c_str());
            archive_entry_set_size(e, 0);
        } else if (m.type == AE_IFLNK) {
            archive_entry_set_symlink(e, m.content.c_str());
        } else if (m.type == AE_IFREG) {
            // The size goes into the header, so it must be known before the header is written; the
            // data that follows has to match it.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        } else if (m.type == AE_IFCHR) {
            // Major 1, minor 3 is the null device on Linux.
            archive_entry_set_rdev(e, makedev(1, 3));
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = LogCapture::onCommonLogger();
    }
    void TearDown() override {
        Logger::resetForTest();
    }
    // Must stay declared before dir_, which is initialised from it.
    TempDir tmp_{"olvu_arc"};
    fs::path dir_ = tmp_.dir();
    std::shared_ptr<LogCapture> capture_;
};

}  // namespace

TEST_F(ArchiveTest, ZipDirAndUnzipRoundTrip) {
    fs::path src = dir_ / "src";
    fs::create_directories(src / "x");
    fs::create_directories(src / "z");
    writeFile(src / "x" / "y.txt", "hello");
    writeFile(src / "top.sh", "#!/bin/sh\n");
    fs::permissions(src / "x" / "y.txt", fs::perms(0644));
    fs::permissions(src / "top.sh", fs::perms(0750));
    fs::path zip = dir_ / "out.zip";
    // The target already exists and is no zip; packing must replace it, not try to extend it.
    writeFile(zip, "old content is replaced");
    ZipFile::zip_dir(src.string(), zip.string());
    // Names are relative to the packed directory. Neither "x/" nor the empty directory "z" gets an
    // entry.
    EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"top.sh", "x/y.txt"}));
    EXPECT_EQ(modeOf(zip), 0640u);

    fs::path dest = dir_ / "dest";
    fs::create_directories(dest);  // an existing target is fine
    writeFile(dest / "other", "stays");
    ASSERT_TRUE(ZipFile::unzip_file(zip.string(), dest.string()));
    EXPECT_EQ(readFile(dest / "x" / "y.txt"), "hello");
    EXPECT_EQ(modeOf(dest / "x" / "y.txt"), 0644u);
    EXPECT_EQ(modeOf(dest / "top.sh"), 0750u);
    // The archive has no entry for "x", so this mode is the one the extraction gives to
    // directories it makes on the way.
    EXPECT_EQ(modeOf(dest / "x"), 0750u);
    EXPECT_EQ(readFile(dest / "other"), "stays");
    ASSERT_TRUE(ZipFile::unzip_file(zip.string(), dest.string()));  // again, over itself

    // Unlike targz_file, which returns false, zip_dir reports a missing source by throwing.
    EXPECT_THROW(ZipFile::zip_dir((dir_ / "missing").string(), (dir_ / "m.zip").string()), std::exception);
}

// Packing a directory (a task's directory at its clear-up) takes its own
// regular files only: no file reached through a link, nothing of a file
// system mounted below it.
TEST_F(ArchiveTest, ZipDirStaysOnItsOwnFilesAndFileSystem) {
    fs::path src = dir_ / "src";
    fs::create_directories(src / "mount");
    writeFile(src / "own.txt", "own");
    writeFile(dir_ / "secret", "secret");
    fs::create_symlink(dir_ / "secret", src / "link.txt");
    // This link leads to the parent of src. Following it would pick up "secret" and come round to
    // src again.
    fs::create_directory_symlink(dir_, src / "up");
    // Mounting needs privileges. Without them the link checks still run, and the skip comes only
    // after them.
    bool mounted = ::mount("tmpfs", (src / "mount").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    if (mounted) writeFile(src / "mount" / "disc.txt", "disc");
    fs::path zip = dir_ / "out.zip";
    ZipFile::zip_dir(src.string(), zip.string());
    if (mounted) ::umount2((src / "mount").c_str(), MNT_DETACH);
    EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"own.txt"}));
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: the mount point case is not checked";
}

TEST_F(ArchiveTest, UnzipModesAndDirectories) {
    fs::path zip = dir_ / "m.zip";
    // One member for each rule: a member without a mode gets 0640, 0104755 loses its set-id bit
    // and becomes 0755, and a backslash counts as a separator, so the last one lands in
    // "win/style.txt".
    makeZip(zip, {{"d/", "", 040755},
                  {"d/plain", "p", -1},
                  {"d/setuid", "s", 0104755},
                  {"win\\style.txt", "w", 0100600}});
    // Neither "new" nor "dest" exists yet; the extraction has to create both.
    fs::path dest = dir_ / "new" / "dest";
    ASSERT_TRUE(ZipFile::unzip_file(zip.string(), dest.string()));
    EXPECT_EQ(modeOf(dest), 0750u);
    EXPECT_EQ(modeOf(dest / "d" / "plain"), 0640u);
    EXPECT_EQ(modeOf(dest / "d" / "setuid"), 0755u);  // set-id bit dropped
    EXPECT_EQ(readFile(dest / "win" / "style.txt"), "w");
    EXPECT_EQ(modeOf(dest / "win" / "style.txt"), 0600u);
}

// The backslash case is logged with forward slashes, so names are converted before they are
// checked. "a/.." is refused although it only leads back to the target itself. The type bits in
// the mode, such as 0120000 for a link, mark the last three as links or special files.
TEST_F(ArchiveTest, HostileZipsExtractNothing) {
    struct Case {
        std::string bad;
        long mode;
        std::string logged;
    } cases[] = {
        {"../evil", 0100644, "File access denied, illegal syntax used in filename: ../evil"},
        {"/etc/x", 0100644, "File access denied, illegal syntax used in filename: /etc/x"},
        {"a/../../b", 0100644, "File access denied, illegal syntax used in filename: a/../../b"},
        {"a\\..\\..\\b", 0100644, "File access denied, illegal syntax used in filename: a/../../b"},
        {"a/..", 0100644, "File access denied, illegal syntax used in filename: a/.."},
        {"link", 0120777, "File access denied, links and special files are not extracted: link"},
        {"dev", 020644, "File access denied, links and special files are not extracted: dev"},
        {"fifo", 010644, "File access denied, links and special files are not extracted: fifo"},
    };
    for (const auto& c : cases) {
        fs::path zip = dir_ / "bad.zip";
        // The good member comes first: extracting member by member would leave it behind before
        // the bad one is reached. The second content serves as the link target in the link case,
        // since a zip stores the target as the data of the member.
        makeZip(zip, {{"good.txt", "g", 0100644}, {c.bad, "/etc/passwd", c.mode}});
        fs::path dest = dir_ / "dest";
        capture_->clear();
        EXPECT_FALSE(ZipFile::unzip_file(zip.string(), dest.string())) << c.bad;
        EXPECT_EQ(entriesBelow(dest), 0u) << c.bad;
        EXPECT_TRUE(capture_->has("ERROR " + c.logged)) << c.bad;
        fs::remove_all(dest);
    }
    // These are the places that "../evil" and "a/../../b" would reach from dest.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "b"));
}

TEST_F(ArchiveTest, UnzipDoesNotWriteThroughExistingLinks) {
    fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    fs::path dest = dir_ / "dest";
    fs::create_directories(dest);
    // Here the archive is harmless and the link waits in the target: writing "sub/x" by its plain
    // path would land in outside.
    fs::create_directory_symlink(outside, dest / "sub");
    fs::path zip = dir_ / "l.zip";
    makeZip(zip, {{"sub/x", "x", 0100644}});
    EXPECT_FALSE(ZipFile::unzip_file(zip.string(), dest.string()));
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_TRUE(capture_->has("unzip_file exception zipFileName:" + zip.string() + ", unzipToDir:" + dest.string()));
}

TEST_F(ArchiveTest, UnzipOfBrokenArchiveFails) {
    fs::path zip = dir_ / "broken.zip";
    // Begins with the signature of a local file header, but no directory of members follows, so
    // opening has to fail on the structure.
    writeFile(zip, "PK\x03\x04 not really a zip");
    EXPECT_FALSE(ZipFile::unzip_file(zip.string(), (dir_ / "d").string()));
    EXPECT_FALSE(ZipFile::unzip_file((dir_ / "missing.zip").string(), (dir_ / "d").string()));
}

TEST_F(ArchiveTest, AddFileAppendsMembers) {
    fs::path zip = dir_ / "common.log.2024-05-01.zip";
    writeFile(dir_ / "a", "1");
    writeFile(dir_ / "b", "2");
    // The first call creates the archive and the second adds to it. Members take the name given as
    // the third argument, not that of the source file.
    ZipFile::addFile(zip.string(), (dir_ / "a").string(), "common.log.1.1");
    ZipFile::addFile(zip.string(), (dir_ / "b").string(), "common.log.1.2");
    EXPECT_EQ(zipNames(zip), (std::vector<std::string>{"common.log.1.1", "common.log.1.2"}));
}

TEST_F(ArchiveTest, TarGzRoundTrip) {
    fs::path src = dir_ / "pkg";
    fs::create_directories(src / "bin");
    writeFile(src / "bin" / "tool", "#!/bin/sh\necho hi\n");
    fs::permissions(src / "bin" / "tool", fs::perms(0755));
    writeFile(src / "README", "read me");
    fs::create_symlink("bin/tool", src / "run");
    fs::path tgz = dir_ / "pkg.tar.gz";
    // Members are stored below the name of the packed directory, which is why the files come out
    // under "pkg" in dest.
    ASSERT_TRUE(ZipFile::targz_file(src.string(), tgz.string()));
    EXPECT_EQ(modeOf(tgz), 0640u);

    fs::path dest = dir_ / "out";
    ASSERT_TRUE(ZipFile::untargz_file(tgz.string(), dest.string()));
    EXPECT_EQ(readFile(dest / "pkg" / "bin" / "tool"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(modeOf(dest / "pkg" / "bin" / "tool"), 0755u);
    EXPECT_EQ(readFile(dest / "pkg" / "README"), "read me");
    // The link is kept as a link with its relative text, not replaced by a copy of the tool.
    EXPECT_EQ(fs::read_symlink(dest / "pkg" / "run"), "bin/tool");

    // The optional third argument replaces the top directory name inside the archive.
    ASSERT_TRUE(ZipFile::targz_file(src.string(), (dir_ / "named.tgz").string(), "renamed"));
    ASSERT_TRUE(ZipFile::untargz_file((dir_ / "named.tgz").string(), dest.string()));
    EXPECT_TRUE(fs::exists(dest / "renamed" / "README"));

    EXPECT_FALSE(ZipFile::targz_file((dir_ / "missing").string(), (dir_ / "m.tgz").string()));
    // A failed packing must not leave an empty or partial archive.
    EXPECT_FALSE(fs::exists(dir_ / "m.tgz"));
    EXPECT_TRUE(capture_->has("targz_file exception dirName:" + (dir_ / "missing").string()));
}

// Both kinds of link are checked by their target, yet the message names the link itself. A hard
// link's target is a path from the top of the archive, so "../../etc/passwd" leaves it.
TEST_F(ArchiveTest, HostileTarsExtractNothing) {
    struct Case {
        TarMember bad;
        std::string logged;
    } cases[] = {
        {{"/etc/evil", AE_IFREG, 0644, "x"}, "illegal syntax used in filename: /etc/evil"},
        {{"a/../../b", AE_IFREG, 0644, "x"}, "illegal syntax used in filename: a/../../b"},
        {{"../b", AE_IFREG, 0644, "x"}, "illegal syntax used in filename: ../b"},
        {{"out", AE_IFLNK, 0777, "../../etc"}, "illegal syntax used in filename: out"},
        {{"abs", AE_IFLNK, 0777, "/etc/passwd"}, "illegal syntax used in filename: abs"},
        {{"hard", AE_IFREG, 0644, "../../etc/passwd", true}, "illegal syntax used in filename: hard"},
        {{"hard2", AE_IFREG, 0644, "/etc/passwd", true}, "illegal syntax used in filename: hard2"},
        {{"null", AE_IFCHR, 0666, ""}, "links and special files are not extracted: null"},
        {{"pipe", AE_IFIFO, 0666, ""}, "links and special files are not extracted: pipe"},
    };
    for (const auto& c : cases) {
        fs::path tgz = dir_ / "bad.tar.gz";
        makeTar(tgz, {{"good.txt", AE_IFREG, 0644, "good"}, c.bad});
        fs::path dest = dir_ / "dest";
        capture_->clear();
        EXPECT_FALSE(ZipFile::untargz_file(tgz.string(), dest.string())) << c.bad.name;
        EXPECT_EQ(entriesBelow(dest), 0u) << c.bad.name;
        EXPECT_TRUE(capture_->has("ERROR File access denied, " + c.logged))
            << c.bad.name;
        fs::remove_all(dest);
    }
}

TEST_F(ArchiveTest, TarLinksInsideAreKeptAndSetIdBitsDropped) {
    fs::path tgz = dir_ / "ok.tar.gz";
    // All links stay inside: "d/back" points to "../up", which from "d" is "up" and then "d/f".
    // The modes 04755 and 02644 should come out as 0755 and 0644.
    makeTar(tgz, {{"d", AE_IFDIR, 0755, ""},
                  {"d/f", AE_IFREG, 04755, "data"},
                  {"d/g", AE_IFREG, 02644, "data"},
                  {"up", AE_IFLNK, 0777, "d/f"},
                  {"d/back", AE_IFLNK, 0777, "../up"},
                  {"hl", AE_IFREG, 0644, "d/f", true}});
    fs::path dest = dir_ / "dest";
    ASSERT_TRUE(ZipFile::untargz_file(tgz.string(), dest.string()));
    EXPECT_EQ(modeOf(dest / "d" / "f"), 0755u);
    EXPECT_EQ(modeOf(dest / "d" / "g"), 0644u);
    EXPECT_EQ(fs::read_symlink(dest / "up"), "d/f");
    // The hard link carries no data of its own, so this content can only come from "d/f".
    EXPECT_EQ(readFile(dest / "hl"), "data");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "d" / "f").c_str(), &st), 0);
    // Only root could hand files to the stored uid 12345, so only then does the owner tell
    // anything.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);  // owners are not restored
    }
}

// Links that each look inside on their own but climb out when followed
// through one another, whatever order the archive lists them in.
TEST_F(ArchiveTest, ChainedTarLinksThatLeaveAreRefused) {
    // In the climbing chain "d/up" is the target directory itself, "e1" is one level above it and
    // "e2" two, so "install.sh" ends outside although no single link's text looks that way. The
    // second case lists "e1" before the link it passes through, so links have to be judged
    // together once the whole list is known.
    struct Case {
        const char* what;
        // Besides climbing, a cycle is refused, as are two members that would share one name on
        // disk and a file stored below a name that is also a link.
        std::vector<TarMember> members;
    } cases[] = {
        {"climbing chain",
         {{"d", AE_IFDIR, 0755, ""},
          {"d/up", AE_IFLNK, 0777, ".."},
          {"e1", AE_IFLNK, 0777, "d/up/.."},
          {"e2", AE_IFLNK, 0777, "e1/.."},
          {"install.sh", AE_IFLNK, 0777, "e2/etc/passwd"}}},
        {"link defined after its use",
         {{"d", AE_IFDIR, 0755, ""},
          {"e1", AE_IFLNK, 0777, "d/up/.."},
          {"d/up", AE_IFLNK, 0777, ".."}}},
        {"through a link to a directory",
         {{"a", AE_IFDIR, 0755, ""}, {"b", AE_IFLNK, 0777, "a"}, {"c", AE_IFLNK, 0777, "b/../.."}}},
        {"absolute inside then up", {{"top", AE_IFLNK, 0777, "."}, {"x", AE_IFLNK, 0777, "top/../etc"}}},
        {"cycle", {{"p", AE_IFLNK, 0777, "q"}, {"q", AE_IFLNK, 0777, "p"}}},
        {"one name, two links", {{"l", AE_IFLNK, 0777, "a"}, {"l", AE_IFLNK, 0777, "../.."}}},
        {"a link over a file", {{"f", AE_IFREG, 0644, "x"}, {"f", AE_IFLNK, 0777, "g"}}},
        {"member through a later link", {{"l/f", AE_IFREG, 0644, "x"}, {"l", AE_IFLNK, 0777, "."}}},
        // Names with "." or empty components are the same names on disk.
        {"'.' in a link's name",
         {{"d", AE_IFDIR, 0755, ""},
          {"d/./up", AE_IFLNK, 0777, ".."},
          {"e1", AE_IFLNK, 0777, "d/up/.."},
          {"install.sh", AE_IFLNK, 0777, "e1/etc/passwd"}}},
        {"empty component in a link's name",
         {{"d", AE_IFDIR, 0755, ""}, {"d//up", AE_IFLNK, 0777, ".."}, {"e1", AE_IFLNK, 0777, "d/up/.."}}},
        {"trailing '.' in a link's name",
         {{"d", AE_IFDIR, 0755, ""}, {"d/up/.", AE_IFLNK, 0777, ".."}, {"e1", AE_IFLNK, 0777, "d/up/.."}}},
        {"'.' in a name on the way", {{"l", AE_IFLNK, 0777, "."}, {"./l//f", AE_IFREG, 0644, "x"}}},
        {"two spellings of one file", {{"d/f", AE_IFREG, 0644, "a"}, {"d/./f", AE_IFREG, 0644, "b"}}},
        {"a name that is the target itself", {{"./", AE_IFLNK, 0777, ".."}}},
    };
    for (const auto& c : cases) {
        fs::path tgz = dir_ / "chain.tar.gz";
        std::vector<TarMember> members{{"good.txt", AE_IFREG, 0644, "good"}};
        members.insert(members.end(), c.members.begin(), c.members.end());
        makeTar(tgz, members);
        // The extra level gives a link that climbs one step a place inside the temporary
        // directory, and removing "nest" clears it with the target for the next case.
        fs::path dest = dir_ / "nest" / "dest";
        capture_->clear();
        EXPECT_FALSE(ZipFile::untargz_file(tgz.string(), dest.string())) << c.what;
        EXPECT_EQ(entriesBelow(dest), 0u) << c.what;
        // Only the common start of the message is compared; the name that follows differs from
        // case to case.
        EXPECT_TRUE(capture_->has("ERROR File access denied, illegal syntax used in filename: ")) << c.what;
        fs::remove_all(dir_ / "nest");
    }
}

TEST_F(ArchiveTest, ChainedTarLinksThatStayInsideAreKept) {
    fs::path tgz = dir_ / "chain.tar.gz";
    // Every chain ends at "lib64/f": "run" goes through "lib" to "lib64", and "d/again" first goes
    // up to the target and then the same way. Names with "." or empty components are accepted when
    // they stay inside, so "./d//./spelled" becomes "d/spelled".
    makeTar(tgz, {{"lib64", AE_IFDIR, 0755, ""},
                  {"lib64/f", AE_IFREG, 0644, "data"},
                  {"run", AE_IFLNK, 0777, "lib/f"},  // through a link listed later
                  {"lib", AE_IFLNK, 0777, "lib64"},
                  {"d", AE_IFDIR, 0755, ""},
                  {"d/up", AE_IFLNK, 0777, ".."},
                  {"d/again", AE_IFLNK, 0777, "up/lib/f"},
                  {"./d//./spelled", AE_IFREG, 0644, "odd"},
                  {"d/./same", AE_IFLNK, 0777, ".//up/./lib/f"}});
    fs::path dest = dir_ / "dest";
    ASSERT_TRUE(ZipFile::untargz_file(tgz.string(), dest.string()));
    EXPECT_EQ(readFile(dest / "run"), "data");
    EXPECT_EQ(readFile(dest / "d" / "again"), "data");
    EXPECT_EQ(readFile(dest / "d" / "spelled"), "odd");
    EXPECT_EQ(readFile(dest / "d" / "same"), "data");
}

TEST_F(ArchiveTest, TarMemberThroughALinkIsRefused) {
    fs::path tgz = dir_ / "via.tar.gz";
    // The link stays inside the target, and still no member may be written through it.
    makeTar(tgz, {{"sub", AE_IFDIR, 0755, ""}, {"l", AE_IFLNK, 0777, "sub"}, {"l/f", AE_IFREG, 0644, "x"}});
    fs::path dest = dir_ / "dest";
    EXPECT_FALSE(ZipFile::untargz_file(tgz.string(), dest.string()));
    EXPECT_EQ(entriesBelow(dest), 0u);

    // A link that already exists in the target is not followed either.
    fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    // Uses the dest directory that the refused extraction above left behind, empty but present.
    fs::create_directory_symlink(outside, dest / "sub2");
    makeTar(tgz, {{"sub2/f", AE_IFREG, 0644, "x"}});
    EXPECT_FALSE(ZipFile::untargz_file(tgz.string(), dest.string()));
    EXPECT_FALSE(fs::exists(outside / "f"));
}

TEST_F(ArchiveTest, BrokenTarFails) {
    fs::path tgz = dir_ / "broken.tar.gz";
    // The test needs a well-formed archive first; half of its compressed bytes are then cut off,
    // so the gzip stream ends early.
    makeTar(tgz, {{"a", AE_IFREG, 0644, std::string(100000, 'a')}});
    std::string data = readFile(tgz);
    writeFile(tgz, data.substr(0, data.size() / 2));
    fs::path dest = dir_ / "dest";
    EXPECT_FALSE(ZipFile::untargz_file(tgz.string(), dest.string()));
    // Nothing of the readable first half may remain, even though its header may still decode.
    EXPECT_EQ(entriesBelow(dest), 0u);
    EXPECT_TRUE(capture_->has("untargz_file exception unTarGzFileName:" + tgz.string() + ", unTarGzToDir:" + dest.string()));
}
