// Where the local run lays out its install root (scripts/runroot.sh): in the
// checkout while the service user can enter every directory above it, else
// in one place under /var/lib/olvu-run/ that belongs to that checkout.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Answer {
    std::string root;  // standard output, without its line end
    std::string why;   // standard error
};

Answer installRootOf(const fs::path& checkout, const fs::path& errFile) {
    const std::string cmd = "bash -c '. " OLVU_SOURCE_DIR "/scripts/runroot.sh; install_root_of \"$0\"' '" +
                            checkout.string() + "' 2>'" + errFile.string() + "'";
    Answer a;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) a.root += buf;
        pclose(p);
    }
    if (!a.root.empty() && a.root.back() == '\n') a.root.pop_back();
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    a.why = ss.str();
    return a;
}

std::string idOf(const std::string& path) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), md);
    char hex[13];
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

}  // namespace

TEST(runRoot, ACheckoutOthersCannotEnterGetsItsRootOutsideIt) {
    TempDir t("olvu_runroot");
    const fs::path err = t.dir() / "err";
    struct Case {
        const char* what;
        mode_t above;  // the mode of the directory that holds the checkout
        bool inside;
    } cases[] = {
        {"open to all", 0755, true},
        {"others may only enter", 0711, true},
        {"sticky and open, as /tmp", 01777, true},
        {"closed, as root's home", 0700, false},
        {"others may read but not enter", 0754, false},
    };
    ASSERT_EQ(::chmod(t.str().c_str(), 0755), 0);
    for (const auto& c : cases) {
        const fs::path above = t.dir() / "home";
        const fs::path checkout = above / "olvu";
        fs::create_directories(checkout);
        ASSERT_EQ(::chmod(above.c_str(), c.above), 0) << c.what;
        const Answer a = installRootOf(checkout, err);
        if (c.inside) {
            EXPECT_EQ(a.root, checkout.string() + "/run/root") << c.what;
            EXPECT_EQ(a.why, "") << c.what;
        } else {
            EXPECT_EQ(a.root, "/var/lib/olvu-run/" + idOf(checkout.string()) + "/root") << c.what;
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(c.above));
            EXPECT_EQ(a.why, "The service user cannot enter " + above.string() + " (mode " + mode +
                                 "), so the install root is not " + checkout.string() + "/run/root.\n")
                << c.what;
            // The same checkout keeps its place; another one has its own.
            EXPECT_EQ(installRootOf(checkout, err).root, a.root) << c.what;
            fs::create_directories(above / "other");
            EXPECT_NE(installRootOf(above / "other", err).root, a.root) << c.what;
        }
        ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
        fs::remove_all(above);
    }
}
