// The accounts that tests create: no login shell, a locked password, a name
// of their own per process, and gone when the tests are done.
#include <gtest/gtest.h>

#include <pwd.h>
#include <shadow.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/RootTools.h"

TEST(TestAccount, LockedWithoutShellAndRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
    const passwd* pw = testAccount("olvuacct", "/nonexistent");
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    EXPECT_EQ(name, "olvuacct-" + std::to_string(getpid()));
    EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
    EXPECT_NE(pw->pw_uid, 0u);
    EXPECT_EQ(testAccount("olvuacct"), pw);  // one per process
    spwd* sp = getspnam(name.c_str());
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->sp_pwdp[0], '!') << "the password is not locked";
    removeTestAccounts();
    EXPECT_EQ(getpwnam(name.c_str()), nullptr);
}

// An account that a run which ended without cleaning up left behind (its
// process is gone) is removed when the next run makes its own.
TEST(TestAccount, LeftoversOfEndedRunsAreRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int st = 0;
    waitpid(child, &st, 0);
    const std::string stale = "olvuacct-" + std::to_string(child);
    ASSERT_EQ(runQuiet({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", stale}), 0);
    ASSERT_NE(testAccount("olvuacct"), nullptr);
    EXPECT_EQ(getpwnam(stale.c_str()), nullptr);
    if (getpwnam(stale.c_str())) runQuiet({"userdel", stale});
    removeTestAccounts();
}
