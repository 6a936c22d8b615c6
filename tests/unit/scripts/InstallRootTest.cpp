// The local run's install root across starts: scripts/install-root.sh
// brings a root up to a newly installed tree, replacing programs, templates
// and stand-ins and keeping what the user or the agent changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/common/CommandManage/CommandManage.h"
#include "tests/support/RootTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UserChild.h"

namespace fs = std::filesystem;

namespace {

class scriptsInstallRoot : public ::testing::Test {
protected:
    // One shipped tree, as `cmake --install` lays it out.
    void ship(const std::string& tree, const std::string& olvuIni, const std::string& watchDog,
              const std::string& monitor, const std::string& program) {
        tmp.write(tree + "/config/Olvu.ini", olvuIni);
        tmp.write(tree + "/config/Monitor.ini", monitor);
        tmp.write(tree + "/lib/Linux/config/WatchDog.ini", watchDog);
        tmp.write(tree + "/lib/Linux/libdomain.so", program);
        tmp.write(tree + "/bin/Monitor", program);
        tmp.write(tree + "/bin/RedfishServer/MockupData/OlvuServerV1/index.json", program);
        tmp.write(tree + "/sim/hosts/demo/fixtures/a.json", program);
        fs::create_directories(tmp.file(tree + "/log"));
    }
    Json install(const std::string& tree) {
        return CommandManage::execCommand(
            {"bash", std::string(OLVU_SOURCE_DIR) + "/scripts/install-root.sh", tmp.file(tree), tmp.file("root")});
    }
    std::string root(const std::string& rel) { return tmp.read("root/" + rel); }
    bool inRoot(const std::string& rel) { return fs::exists(tmp.file("root/" + rel)); }

    TempDir tmp{"olvu_installroot"};
};

const char* kIni1 = "[Olvu_System]\nOlvu_version=1.0.0\nOlvu_user=Olvu_user\nVemo_event = false\n";
const char* kIni2 = "[Olvu_System]\nOlvu_version=1.1.0\nOlvu_user=Olvu_user\nVemo_event = false\nNew_key=1\n";

TEST_F(scriptsInstallRoot, ASecondStartKeepsWhatWasChangedAndReplacesTheRest) {
    ship("v1", kIni1, "{\"Enable\": false, \"TimeOut\": 900}", "{\"a\": 1}", "program 1");
    ship("v2", kIni2, "{\"Enable\": false, \"TimeOut\": 600}", "{\"a\": 2}", "program 2");
    ASSERT_EQ(install("v1")[0], 0);
    EXPECT_EQ(root("config/Olvu.ini"), kIni1);
    EXPECT_EQ(root("bin/Monitor"), "program 1");

    // What the user and the agent did while it ran.
    tmp.write("root/config/Olvu.ini",
              "[Olvu_System]\nOlvu_version=1.0.0\nOlvu_user=Olvu_user\nVemo_event=true\nOlvu_cdev=/run/x\n");
    tmp.write("root/lib/Linux/config/WatchDog.ini", "{\"Enable\": true, \"TimeOut\": 900}");
    tmp.write("root/config/known_hosts", "192.0.2.10 ssh-ed25519 AAAA\n");
    tmp.write("root/config/Summary.ini", "{\"actual_memory_usage\": true}");
    tmp.write("root/config/vemo_crt/vemo_key.pin", "pin");
    tmp.write("root/log/common.log", "last run");
    tmp.write("root/bin/RedfishServer/MockupData/OlvuServerV1/stale.json", "gone");
    tmp.write("root/sim/hosts/demo/fixtures/edited.json", "gone");

    Json r = install("v2");
    ASSERT_EQ(r[0], 0) << r.dump();
    // Programs, templates and stand-ins are the new build's, whole.
    EXPECT_EQ(root("bin/Monitor"), "program 2");
    EXPECT_EQ(root("lib/Linux/libdomain.so"), "program 2");
    EXPECT_EQ(root("sim/hosts/demo/fixtures/a.json"), "program 2");
    EXPECT_FALSE(inRoot("bin/RedfishServer/MockupData/OlvuServerV1/stale.json"));
    EXPECT_FALSE(inRoot("sim/hosts/demo/fixtures/edited.json"));
    // Unchanged configuration follows the build.
    EXPECT_EQ(root("config/Monitor.ini"), "{\"a\": 2}");
    // The INI file: the new keys and versions, the changed keys kept.
    EXPECT_EQ(root("config/Olvu.ini"), "[Olvu_System]\nOlvu_version=1.1.0\nOlvu_user=Olvu_user\nVemo_event=true\n"
                                       "New_key=1\nOlvu_cdev=/run/x\n");
    // A changed file of another kind is kept; the new one lies beside it.
    EXPECT_EQ(root("lib/Linux/config/WatchDog.ini"), "{\"Enable\": true, \"TimeOut\": 900}");
    EXPECT_EQ(root("lib/Linux/config/WatchDog.ini.new"), "{\"Enable\": false, \"TimeOut\": 600}");
    EXPECT_NE(r[1].get<std::string>().find("lib/Linux/config/WatchDog.ini.new"), std::string::npos) << r.dump();
    // What the build does not ship stays.
    EXPECT_EQ(root("config/known_hosts"), "192.0.2.10 ssh-ed25519 AAAA\n");
    EXPECT_EQ(root("config/Summary.ini"), "{\"actual_memory_usage\": true}");
    EXPECT_EQ(root("config/vemo_crt/vemo_key.pin"), "pin");
    EXPECT_EQ(root("log/common.log"), "last run");

    // A third start of the same build changes nothing and says nothing.
    r = install("v2");
    ASSERT_EQ(r[0], 0);
    EXPECT_EQ(r[1], "");
    EXPECT_EQ(root("lib/Linux/config/WatchDog.ini"), "{\"Enable\": true, \"TimeOut\": 900}");
    EXPECT_EQ(root("config/Olvu.ini"), "[Olvu_System]\nOlvu_version=1.1.0\nOlvu_user=Olvu_user\nVemo_event=true\n"
                                       "New_key=1\nOlvu_cdev=/run/x\n");
}

TEST_F(scriptsInstallRoot, ConfigurationCases) {
    // base: shipped before; cur: in the root now (empty: deleted); next:
    // shipped now; want: in the root afterwards.
    struct Case {
        const char* name;
        std::string base, cur, next, want;
    } cases[] = {
        {"unchanged follows the build", "{\"x\": 1}", "{\"x\": 1}", "{\"x\": 2}", "{\"x\": 2}"},
        {"changed, build the same", "{\"x\": 1}", "{\"x\": 3}", "{\"x\": 1}", "{\"x\": 3}"},
        {"deleted comes back", "{\"x\": 1}", "", "{\"x\": 2}", "{\"x\": 2}"},
        {"ini: a key the user added stays in its section", "[A]\nk=1\n[B]\nm=1\n", "[A]\nk=1\nmine=5\n[B]\nm=1\n",
         "[A]\nk=2\n[B]\nm=2\n", "[A]\nk=2\nmine=5\n[B]\nm=2\n"},
        {"ini: a section the user added stays", "[A]\nk=1\n", "[A]\nk=1\n[Mine]\nz=9\n", "[A]\nk=2\n",
         "[A]\nk=2\n[Mine]\nz=9\n"},
        {"ini: comments and order of the build", "; c1\n[A]\nk=1\nj=1\n", "[A]\nj=1\nk=7\n",
         "; c2\n[A]\nk=1\nj=2\n", "; c2\n[A]\nk=7\nj=2\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp.file("root"));
        fs::remove_all(tmp.file("v1"));
        fs::remove_all(tmp.file("v2"));
        tmp.write("v1/config/f.ini", c.base);
        tmp.write("v2/config/f.ini", c.next);
        ASSERT_EQ(install("v1")[0], 0) << c.name;
        if (c.cur.empty())
            fs::remove(tmp.file("root/config/f.ini"));
        else
            tmp.write("root/config/f.ini", c.cur);
        Json r = install("v2");
        ASSERT_EQ(r[0], 0) << c.name << r.dump();
        EXPECT_EQ(root("config/f.ini"), c.want) << c.name;
        EXPECT_FALSE(inRoot("config/f.ini.new")) << c.name;
    }
}

TEST_F(scriptsInstallRoot, ModeAndOwnerOfAMergedFileStay) {
    tmp.write("v1/config/Olvu.ini", kIni1);
    tmp.write("v2/config/Olvu.ini", kIni2);
    ASSERT_EQ(install("v1")[0], 0);
    tmp.write("root/config/Olvu.ini", "[Olvu_System]\nVemo_event=true\n");
    ASSERT_EQ(::chmod(tmp.file("root/config/Olvu.ini").c_str(), 0640), 0);
    ASSERT_EQ(install("v2")[0], 0);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("root/config/Olvu.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Keys the user removed come back from the build; the changed one stays.
    EXPECT_EQ(root("config/Olvu.ini"),
              "[Olvu_System]\nOlvu_version=1.1.0\nOlvu_user=Olvu_user\nVemo_event=true\nNew_key=1\n");
}

TEST_F(scriptsInstallRoot, ARootOfAnEarlierLayoutKeepsItsChanges) {
    // A root laid out before anything was recorded: what differs from the
    // build counts as changed.
    tmp.write("root/config/Olvu.ini", "[Olvu_System]\nOlvu_version=0.9\nVemo_event=true\n");
    tmp.write("root/config/OAM.ini", "{\"mine\": 1}");
    tmp.write("v2/config/Olvu.ini", kIni2);
    tmp.write("v2/config/OAM.ini", "{\"shipped\": 1}");
    ASSERT_EQ(install("v2")[0], 0);
    EXPECT_EQ(root("config/Olvu.ini"),
              "[Olvu_System]\nOlvu_version=0.9\nOlvu_user=Olvu_user\nVemo_event=true\nNew_key=1\n");
    EXPECT_EQ(root("config/OAM.ini"), "{\"mine\": 1}");
    EXPECT_EQ(root("config/OAM.ini.new"), "{\"shipped\": 1}");
}

// A tree installed under a umask of 077 has directories of mode 0700 and
// files of 0600 (programs 0700); the root takes the modes of the installer's
// own table whatever the tree's, also when an earlier upgrade left it so:
// the service user enters it and reads the templates and the configuration.
TEST_F(scriptsInstallRoot, ModesComeFromTheTableWhateverTheTreesOrTheUmask) {
    ship("v1", kIni1, "{\"TimeOut\": 900}", "{\"a\": 1}", "program 1");
    ship("v2", kIni2, "{\"TimeOut\": 600}", "{\"a\": 2}", "program 2");
    for (const char* tree : {"v1", "v2"}) {
        const fs::path top = tmp.file(tree);
        for (const auto& e : fs::recursive_directory_iterator(top))
            ::chmod(e.path().c_str(), e.is_directory() ? 0700 : e.path().filename() == "Monitor" ? 0700 : 0600);
        ::chmod(top.c_str(), 0700);
    }
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
    const struct {
        const char* rel;
        unsigned mode;
    } table[] = {{"", 0755},
                 {"bin", 0755},
                 {"bin/Monitor", 0755},
                 {"bin/RedfishServer/MockupData/OlvuServerV1", 0755},
                 {"bin/RedfishServer/MockupData/OlvuServerV1/index.json", 0644},
                 {"lib", 0755},
                 {"lib/Linux", 0755},
                 {"lib/Linux/libdomain.so", 0644},
                 {"lib/Linux/config", 0755},
                 {"lib/Linux/config/WatchDog.ini", 0644},
                 {"config", 0755},
                 {"config/Olvu.ini", 0644},
                 {"log", 0755}};
    // The first layout, then an upgrade of a root that the first one left.
    for (const char* tree : {"v1", "v2"}) {
        Json r = install(tree);
        ASSERT_EQ(r[0], 0) << r.dump();
        for (const auto& t : table) EXPECT_EQ(modeOf(tmp.file(std::string("root/") + t.rel)), t.mode) << tree << " " << t.rel;
        if (tree == std::string("v1")) {
            // The earlier layout as the old installer left it.
            for (const char* rel : {"", "bin", "lib", "lib/Linux/config", "config"})
                ::chmod(tmp.file(std::string("root/") + rel).c_str(), 0700);
        }
    }
    EXPECT_EQ(root("bin/Monitor"), "program 2");
    // The service user reads the templates and its settings.
    const passwd* user = ::geteuid() == 0 ? testServiceUser() : nullptr;
    if (!user) GTEST_SKIP() << "the reads as the service user need root and its account";
    const std::string index = tmp.file("root/bin/RedfishServer/MockupData/OlvuServerV1/index.json");
    const std::string ini = tmp.file("root/config/Olvu.ini");
    UserChild child(*user, [&](int) {
        int ok = 0;
        for (const std::string& f : {index, ini}) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ++ok;
            if (fd >= 0) ::close(fd);
        }
        return ok;
    });
    EXPECT_EQ(child.run(1), 2);
}

// log/ is the agent's: an upgrade makes it (table mode) only when the root
// has none, and leaves the mode and owner of one that exists as the agent or
// the run set them (the agent adds search permission for others itself, for
// the service user's directory below it).
TEST_F(scriptsInstallRoot, AnUpgradeLeavesTheModeAndOwnerOfLogAlone) {
    ship("v1", kIni1, "{\"TimeOut\": 900}", "{\"a\": 1}", "program 1");
    ship("v2", kIni2, "{\"TimeOut\": 600}", "{\"a\": 2}", "program 2");
    ASSERT_EQ(::chmod(tmp.file("v2/log").c_str(), 0700), 0);
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        unsigned mode;
        uid_t uid;  // given when root (-1: kept)
        gid_t gid;
    } cases[] = {
        {"as the agent makes it", 0751, static_cast<uid_t>(-1), static_cast<gid_t>(-1)},
        {"closed to others", 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)},
        {"another owner and group", 0750, 4321, 4322},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp.file("root"));
        ASSERT_EQ(install("v1")[0], 0);
        const std::string log = tmp.file("root/log");
        EXPECT_EQ(modeOf(log), 0755u);  // made by the install
        ASSERT_EQ(::chmod(log.c_str(), c.mode), 0);
        if (root) {
            ASSERT_EQ(::chown(log.c_str(), c.uid, c.gid), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        Json r = install("v2");
        ASSERT_EQ(r[0], 0) << r.dump();
        struct stat after {};
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // The rest of the root still follows the table.
        EXPECT_EQ(modeOf(tmp.file("root/bin")), 0755u);
    }
}

}  // namespace
