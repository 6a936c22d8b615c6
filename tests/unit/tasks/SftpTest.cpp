/*
 * Runs the SFTP client class SftpProcess and the FileTransfer layer above it against a real sshd
 * on this machine, and checks the JSON answers, the files moved and what sshd logged. A fixture
 * starts the server, writes its host key to the test's known-hosts file and hands the account's
 * random password to the client; a machine that cannot run sshd skips these tests. The clock is a
 * fake one, so pauses in the code under test cost no time and can be counted. The port mapper is
 * set through a static function and so outlives a test, which is why the fixture resets it. The
 * address and key-name tests open no connection and do without a server.
 */
#include <sys/stat.h>

#include "OwnNetns.h"
#include "SftpServer.h"
#include "TaskFixture.h"
#include "lib/common/transfer/FileTransfer.h"
#include "lib/common/upgrade/SftpProcess.h"

namespace {

// A failure result: the operation's own error text, then what failed.
::testing::AssertionResult failedWith(const Json& r, const std::string& what, const std::string& why) {
    const std::string want = what + " error. " + why;
    // The shape is checked before the text is read, so an answer of another form gives a readable
    // failure instead of a JSON exception. Only the beginning is compared, because some answers go
    // on with text that differs from run to run, such as the fingerprint of a freshly made key.
    if (r.is_array() && r.size() == 2 && r[0] == -1 && r[1].is_string() &&
        r[1].get<std::string>().compare(0, want.size(), want) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.dump() << " does not begin with [-1, \"" << want << "\"";
}

// Googletest builds a new fixture object for each test, so no test sees the port, keys, log or
// remote files of another.
class tasksSftp : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        Clock::set(std::make_shared<FakeClock>());  // waits pass at once
        std::string why = server.start();
        if (!why.empty()) {
            // start() can fail after it has made its directory or launched sshd, so the remains
            // are cleared here. TearDown runs after a skip too and calls stop() again, which then
            // finds pid -1 and an empty dir and does nothing.
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        // Possible only after start(), which picks the port and makes the key that this line
        // names.
        trust(server.knownHostsLine());
        write("local/src.bin", payload());
    }
    void TearDown() override {
        server.stop();
        // Without this the next test's transfers would still find the mapper of this one.
        FileTransfer::setPortMapper(nullptr);
        TaskRootTest::TearDown();
    }
    void trust(const std::string& lines) { write("config/known_hosts", lines); }
    static std::string payload() {
        std::string s;
        // 7 is odd, so the low bytes run through all 256 values before they repeat: 0, 7, 14 up to
        // 252 at i = 36, then 259, which is stored as 3. Zero bytes, line ends and bytes above 127
        // all occur, so a transfer that treats the data as text would show. 200000 is 781 * 256 +
        // 64, so the last run is a partial one.
        for (int i = 0; i < 200000; ++i) s.push_back(static_cast<char>(i * 7));
        return s;
    }
    // Absolute path in the directory that start() gives to the test account, where the login may
    // create files.
    std::string remote(const std::string& name) const { return server.dir + "/remote/" + name; }
    void putRemote(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content is in the file
        // before a client asks for it.
        std::ofstream(remote(name), std::ios::binary) << content;
    }
    // Sets the login anew on the fixture's one client object. Tests that go on with plain sftp
    // keep whatever the last call here set. An empty pw stands for the account's real password, so
    // an empty password cannot be tried this way.
    SftpProcess& client(const std::string& pw = "") {
        sftp.setAttr("127.0.0.1", server.port, server.user, pw.empty() ? server.password : pw);
        return sftp;
    }
    // Visible to derived fixtures, which must set its options before SetUp() starts it.
    SftpServer server;
    SftpProcess sftp;
};

TEST_F(tasksSftp, DownloadAndUploadWithMode) {
    putRemote("pkg.bin", payload());
    EXPECT_EQ(client().sftpDownloadFile(remote("pkg.bin"), path("local/pkg.bin"), true, 0600),
              Json::array({0, "Download file successfully."}));
    EXPECT_EQ(read("local/pkg.bin"), payload());
    // The partial file next to the target must be gone once the download has succeeded.
    EXPECT_FALSE(exists("local/pkg.bin.filepart"));

    // The remote path comes first in both directions; only the flag turns the transfer round.
    EXPECT_EQ(sftp.sftpDownloadFile(remote("up.bin"), path("local/src.bin"), false, 0600),
              Json::array({0, "Upload file successfully."}));
    EXPECT_EQ(SftpServer::read(remote("up.bin")), payload());
    struct stat st {};
    ASSERT_EQ(::stat(remote("up.bin").c_str(), &st), 0);
    // st_mode also holds the file type: a regular file reads 0100600, and the mask leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // On success the first element is the size itself, here 200000, not a zero status; -1 marks a
    // failure.
    EXPECT_EQ(sftp.getRemoteFileSize(remote("pkg.bin")),
              Json::array({static_cast<long long>(payload().size()), "Get remote file size successuflly."}));
    EXPECT_EQ(sftp.getRemoteFileSize(remote("missing")), Json::array({-1, "Failed to get file size."}));
    EXPECT_EQ(sftp.sftpDownloadFile(remote("missing"), path("local/m"), true),
              Json::array({-1, "Download file error. Remote path error: " + remote("missing") +
                                   " cannot be opened for reading on 127.0.0.1:" + std::to_string(server.port) +
                                   " (no such file)."}));
    // The directory "none" does not exist on the server. Only the start of the message is fixed
    // here, so the reason that follows may vary.
    EXPECT_TRUE(failedWith(sftp.sftpDownloadFile(server.dir + "/none/up.bin", path("local/src.bin"), false),
                           "Upload file", "Remote path error: " + server.dir + "/none/up.bin cannot be created"));
    // A download that fails must leave neither the target nor a partial file behind.
    EXPECT_FALSE(exists("local/m"));
    EXPECT_FALSE(exists("local/m.filepart"));
}

// The sockets this process holds.
int openSockets() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        // A socket's link reads like "socket:[12345]". The descriptor the iterator itself holds
        // points to a directory and is not counted, and one whose link cannot be read is passed
        // over through ec.
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

TEST_F(tasksSftp, EveryOperationClosesItsConnection) {
    putRemote("pkg.bin", "abc");
    // Taken after the server is up and its probe connection closed, so a difference at the end
    // comes from the client calls between: two that succeed, one with a missing file and one with
    // a refused login.
    const int before = openSockets();
    EXPECT_EQ(client().getRemoteFileSize(remote("pkg.bin"))[0], 3);
    EXPECT_EQ(sftp.sftpDownloadFile(remote("pkg.bin"), path("local/pkg.bin"))[0], 0);
    EXPECT_EQ(sftp.sftpDownloadFile(remote("missing"), path("local/m"))[0], -1);
    EXPECT_EQ(client("wrong-password").getRemoteFileSize(remote("pkg.bin"))[0], -1);
    EXPECT_EQ(openSockets(), before);
}

TEST_F(tasksSftp, WrongPasswordFailsAllThreeAttempts) {
    putRemote("pkg.bin", "x");
    Json r = client("wrong-password").sftpDownloadFile(remote("pkg.bin"), path("local/pkg.bin"));
    EXPECT_EQ(r, Json::array({-1, "Download file error. Authentication failed: 127.0.0.1:" + std::to_string(server.port) +
                                      " refused the login of user \"" + server.user +
                                      "\" with the password given."}));
    // sshd's own log shows that the password was really offered three times. The server allows 6
    // tries (MaxAuthTries), so its limit is not what ends them.
    EXPECT_EQ(server.count("Failed password for " + server.user), 3) << server.log();
    EXPECT_FALSE(exists("local/pkg.bin"));
}

TEST_F(tasksSftp, RefusedPortFailsAtOnce) {
    // Nothing listens on this port, so the loopback interface refuses the connection immediately
    // and the path "/x" never matters.
    int closedPort = freeLoopbackPort();
    sftp.setAttr("127.0.0.1", closedPort, server.user, server.password);
    const std::string refused = "Connection failed: cannot connect to 127.0.0.1:" + std::to_string(closedPort) +
                                " (Connection refused).";
    EXPECT_EQ(sftp.sftpDownloadFile("/x", path("local/x")), Json::array({-1, "Download file error. " + refused}));
    EXPECT_EQ(sftp.sftpDownloadFile("/x", path("local/src.bin"), false),
              Json::array({-1, "Upload file error. " + refused}));
    // The size query gives the same short text whatever the cause; the reason for the refusal
    // appears only in the transfer answers.
    EXPECT_EQ(sftp.getRemoteFileSize("/x"), Json::array({-1, "Failed to get file size."}));
}

TEST_F(tasksSftp, UnknownOrChangedHostKeyIsRefusedBeforeLogin) {
    putRemote("pkg.bin", "x");
    const std::string other = server.otherKeyLine();
    const std::string listedElsewhere = "[127.0.0.1]:1 " + SftpServer::read(server.dir + "/hostkey.pub");
    // Three ways of not knowing the server: no entry at all, a different ed25519 key under the
    // right name, and the right key under port 1 instead of the server's port.
    for (const std::string& known : {std::string(), other, listedElsewhere}) {
        trust(known);
        EXPECT_TRUE(failedWith(client().sftpDownloadFile(remote("pkg.bin"), path("local/pkg.bin")), "Download file",
                               "Host key not trusted: the ssh-ed25519 key SHA256:"))
            << known;
        EXPECT_EQ(sftp.getRemoteFileSize(remote("pkg.bin"))[0], -1);
    }
    EXPECT_FALSE(exists("local/pkg.bin"));
    // Neither an accepted nor a failed password in the log means that none was offered: the key
    // check has to come before the login.
    EXPECT_EQ(server.count("Accepted password"), 0) << server.log();
    EXPECT_EQ(server.count("Failed password"), 0) << server.log();
}

// A server with host keys of three types, which prefers its ed25519 key.
class tasksSftpKeyTypes : public tasksSftp {
protected:
    void SetUp() override {
        // Must come before the base SetUp(), because start() makes the keys and writes their
        // HostKey lines into the configuration.
        server.extraKeyTypes = {"ecdsa", "rsa"};
        tasksSftp::SetUp();
    }
};

// Any key of the server listed under its name is accepted, whatever its
// type and whatever the server prefers; a listed key of a type that is not
// the server's own key of that type is refused, named by that type.
TEST_F(tasksSftpKeyTypes, AnyListedKeyOfTheServerIsAccepted) {
    putRemote("pkg.bin", "abc");
    // type is the name ssh-keygen takes and also the suffix of the key file; shown is the key's
    // name in the SSH protocol.
    const struct {
        const char* type;
        const char* shown;  // how a refusal names the key
    } cases[] = {{"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}};
    for (const auto& c : cases) {
        // The list holds no ed25519 key, so the client has to get the server to present the listed
        // type instead of its preferred one. The leading comment line must be skipped by the
        // reader of the list.
        trust("# only the " + std::string(c.type) + " key\n" + server.knownHostsLineOf(c.type));
        EXPECT_EQ(client().getRemoteFileSize(remote("pkg.bin")),
                  Json::array({3, "Get remote file size successuflly."}))
            << c.type;
        EXPECT_EQ(sftp.sftpDownloadFile(remote("pkg.bin"), path("local/pkg.bin"), true),
                  Json::array({0, "Download file successfully."}))
            << c.type;
        // Same name and type but another key. The login is not set again, so the same client
        // object has to notice the changed list on its next operation.
        trust(server.otherKeyLine(c.type));
        EXPECT_TRUE(failedWith(sftp.sftpDownloadFile(remote("pkg.bin"), path("local/other.bin")), "Download file",
                               "Host key not trusted: the " + std::string(c.shown) + " key SHA256:"))
            << c.type;
    }
    EXPECT_FALSE(exists("local/other.bin"));
}

TEST_F(tasksSftp, ClearAttrForgetsCredentials) {
    putRemote("pkg.bin", "abc");
    // Called only to set the login; the object is then used directly.
    client();
    EXPECT_EQ(sftp.getRemoteFileSize(remote("pkg.bin"))[0], 3);
    sftp.clearAttr();
    EXPECT_EQ(sftp.host(), "");
    EXPECT_EQ(sftp.port(), 0);
    EXPECT_EQ(sftp.getRemoteFileSize(remote("pkg.bin")), Json::array({-1, "Failed to get file size."}));
}

// Stands in for the real port mapper: it answers with a fixed loopback port and notes each request
// and release as text, so that tests can compare them.
class RecordingMapper : public PortMapper {
public:
    explicit RecordingMapper(int port) : port_(port) {}
    Json createMappingPort(const std::string& ip, const Json& port) override {
        // dump() writes JSON, so the number 22 appears bare while a string such as a task id keeps
        // its quotes. The request is noted before fail is looked at, so a refused one is recorded
        // too.
        created.push_back(ip + ":" + port.dump());
        if (fail) return Json::array({500, "mapping refused"});
        return Json::array({200, {{"ServerIPAddress", "127.0.0.1"}, {"ServerPort", port_}}});
    }
    bool updateMappingDelFlag(const std::string& ip, const Json& port, const Json& taskId) override {
        released.push_back(ip + ":" + port.dump() + ":" + taskId.dump());
        // A transfer's answer does not depend on this result: the mapped download below still
        // expects 200.
        return false;
    }
    int port_;
    bool fail = false;
    std::vector<std::string> created, released;
};

TEST_F(tasksSftp, FileTransferMovesPairsAndForgetsCredentials) {
    putRemote("a.txt", "A");
    putRemote("b.txt", "B");
    FileTransfer ft;
    // The port is given as text here and as a number in the upload below; both forms have to work.
    ft.setObjAttr("127.0.0.1", std::to_string(server.port), server.user, server.password, "SFTP", true, false,
                  Json::array({remote("a.txt"), remote("b.txt")}), Json::array({path("local/a"), path("local/b")}));
    // A completed transfer answers 200, unlike the 0 of a single SftpProcess call.
    EXPECT_EQ(ft.transferFile(), Json::array({200, "Load file by SFTP successfully."}));
    EXPECT_EQ(read("local/a"), "A");
    EXPECT_EQ(read("local/b"), "B");
    EXPECT_FALSE(ft.hasCredentials());
    // The client object is still there after the transfer, but its address has been cleared along
    // with the login.
    ASSERT_TRUE(ft.getTransferObj());
    EXPECT_EQ(ft.getTransferObj()->host(), "");

    // The first failing pair ends the transfer.
    FileTransfer up;
    up.setObjAttr("127.0.0.1", server.port, server.user, server.password, "SFTP", false, false,
                  Json::array({remote("up1"), remote("up2")}), Json::array({path("local/none"), path("local/src.bin")}));
    EXPECT_EQ(up.transferFile(), Json::array({-1, "Upload file error. Local file error: " + path("local/none") +
                                                      " cannot be read (No such file or directory)."}));
    // The second pair has a readable local file and would have succeeded, so the missing remote
    // file shows that the transfer stopped at the first.
    EXPECT_FALSE(std::filesystem::exists(remote("up2")));
}

TEST_F(tasksSftp, FileTransferRefusals) {
    struct Case {
        Json remote, local;
        std::string protocol;
        Json expect;
    };
    // In order: two remote files against one local, a plain string where a list is needed, and a
    // protocol other than SFTP. The second message shows the list with single quotes, as ['/c'].
    const Case cases[] = {
        {Json::array({"/a", "/b"}), Json::array({"/c"}), "SFTP",
         Json::array({400, "Number of remote files[2] is not equal to number of local files[1]."})},
        {"/a", Json::array({"/c"}), "SFTP",
         Json::array({400, "Parameter remoteFileList:/a or localFileList:['/c'] is invalid. It must be list."})},
        {Json::array({"/a"}), Json::array({"/c"}), "FTP", Json::array({400, "FTP is not supported."})},
    };
    for (const auto& c : cases) {
        FileTransfer ft;
        ft.setObjAttr("127.0.0.1", server.port, server.user, server.password, c.protocol, true, false, c.remote,
                      c.local);
        EXPECT_EQ(ft.transferFile(), c.expect);
        EXPECT_FALSE(ft.hasCredentials());
    }
    // The fixture's start-up probe is left out of this count, so zero means that the refusals came
    // before any connection was made.
    EXPECT_EQ(server.clientConnections(), 0) << server.log();

    // A port that is not a number.
    FileTransfer bad;
    bad.setObjAttr("127.0.0.1", "abc", server.user, server.password, "SFTP", true, false, Json::array({"/a"}),
                   Json::array({path("local/a")}));
    EXPECT_EQ(bad.transferFile(), Json::array({400, "SFTP transfer has exception."}));
    // The login has to be forgotten on the exception path as well.
    EXPECT_FALSE(bad.hasCredentials());
}

TEST_F(tasksSftp, RefusedConnectionIsAnsweredAtOnceWithoutRetries) {
    // Both directions, directly and through a mapping: one attempt, no pause
    // other than the one after a new mapping, the client's own answer.
    struct Case {
        // waits is the number of pauses the fake clock should have counted by the end of the
        // transfer.
        bool down, mapped;
        std::string what;
        int waits;
    };
    const Case cases[] = {
        {true, false, "Download file", 0},
        {false, false, "Upload file", 0},
        {true, true, "Download file", 1},
        {false, true, "Upload file", 1},
    };
    for (const auto& c : cases) {
        const int closedPort = freeLoopbackPort();
        auto mapper = std::make_shared<RecordingMapper>(closedPort);
        FileTransfer::setPortMapper(mapper);
        auto fake = std::make_shared<FakeClock>();
        // A new clock for each case, so the count starts at zero and does not include the pauses
        // of the case before.
        Clock::set(fake);
        FileTransfer refused;
        refused.setObjAttr(c.mapped ? "192.0.2.10" : "127.0.0.1", c.mapped ? 22 : closedPort, server.user,
                           server.password, "SFTP", c.down, c.mapped, Json::array({"/a", "/b"}),
                           Json::array({path("local/src.bin"), path("local/src.bin")}));
        // Through a mapping the message names the server the request named.
        const std::string server = c.mapped ? "192.0.2.10:22 (through the BMC's port mapping to 127.0.0.1:" +
                                                  std::to_string(closedPort) + ")"
                                            : "127.0.0.1:" + std::to_string(closedPort);
        EXPECT_EQ(refused.transferFile("6001"),
                  Json::array({-1, c.what + " error. Connection failed: cannot connect to " + server +
                                       " (Connection refused)."}))
            << c.down << c.mapped;
        EXPECT_EQ(fake->waits(), c.waits) << c.down << c.mapped;
        EXPECT_FALSE(refused.hasCredentials());
        // A mapping that was created is released once even though the transfer failed; without a
        // mapping there is nothing to release.
        EXPECT_EQ(mapper->released.size(), c.mapped ? 1u : 0u);
    }
    // The downloads name this existing file as their target, so a failed connection must leave its
    // content untouched.
    EXPECT_EQ(read("local/src.bin"), payload());
    EXPECT_EQ(server.clientConnections(), 0) << server.log();
}

TEST_F(tasksSftp, FileTransferThroughPortMapping) {
    putRemote("a.txt", "A");
    // The key is looked up under the server the request names, not under the
    // loopback port the mapping chose.
    trust("192.0.2.10 " + SftpServer::read(server.dir + "/hostkey.pub"));
    // The mapping leads to the real server, so the file can arrive only if the client connects to
    // the mapped address and not to 192.0.2.10.
    auto mapper = std::make_shared<RecordingMapper>(server.port);
    FileTransfer::setPortMapper(mapper);
    FileTransfer ft;
    ft.setObjAttr("192.0.2.10", 22, server.user, server.password, "SFTP", true, true,
                  Json::array({remote("a.txt")}), Json::array({path("local/a")}));
    EXPECT_EQ(ft.transferFile("6002"), Json::array({200, "Load file by SFTP successfully."}));
    EXPECT_EQ(read("local/a"), "A");
    EXPECT_EQ(mapper->created, std::vector<std::string>{"192.0.2.10:22"});
    // The task id is a JSON string, hence the quotes around 6002; the port is a number and has
    // none.
    EXPECT_EQ(mapper->released, std::vector<std::string>{"192.0.2.10:22:\"6002\""});
    // The address of the request has to survive both the mapping and the clearing of the login.
    EXPECT_EQ(ft.originIP(), "192.0.2.10");

    // A watching caller releases the mapping itself.
    FileTransfer watched;
    watched.setObjAttr("192.0.2.10", 22, server.user, server.password, "SFTP", true, true,
                       Json::array({remote("a.txt")}), Json::array({path("local/a2")}));
    EXPECT_EQ(watched.transferFile("6002", true)[0], 200);
    // Still the one release of the first transfer: with the second argument true, transferFile()
    // leaves the mapping in place.
    EXPECT_EQ(mapper->released.size(), 1u);

    mapper->fail = true;
    FileTransfer failing;
    failing.setObjAttr("192.0.2.10", 22, server.user, server.password, "SFTP", true, true,
                       Json::array({remote("a.txt")}), Json::array({path("local/a3")}));
    // The mapper's code 500 is passed on, but its text "mapping refused" is replaced by a fixed
    // one. No mapping came about, so the release count below stays at 1.
    EXPECT_EQ(failing.transferFile("6002"), Json::array({500, "Create mapping port failed."}));
    EXPECT_EQ(mapper->released.size(), 1u);
}

// Address handling needs no server.
class tasksSftpAttr : public TaskRootTest {};

// Only a link-local address gets a zone, that of the BMC's host interface
// when it exists; loopback, unique local and global addresses are used as
// given (in character-device mode there is no such interface).
TEST_F(tasksSftpAttr, Ipv6ZoneOnlyForLinkLocalOnAnExistingInterface) {
    // Link-local is fe80::/10, so only the first ten bits count: febf still matches fe80 in them,
    // while fec0 differs in the tenth. With no interface name the index is used, giving "%1" for
    // index 1 and no zone for an index that does not exist. A name that is set but absent does not
    // fall back to the index.
    struct Case {
        std::string nic, nicIndex, host, connected;
    } cases[] = {
        {"lo", "1", "fe80::1", "fe80::1%lo"},
        {"lo", "1", "fe80::1%2", "fe80::1%2"},  // a zone given is kept
        {"lo", "1", "febf::1", "febf::1%lo"},
        {"lo", "1", "::1", "::1"},
        {"lo", "1", "fd00::5", "fd00::5"},
        {"lo", "1", "2001:db8::5", "2001:db8::5"},
        {"lo", "1", "fec0::1", "fec0::1"},
        {"", "1", "fe80::1", "fe80::1%1"},
        {"olvu-absent0", "1", "fe80::1", "fe80::1"},
        {"olvu-absent0", "1", "fd00::5", "fd00::5"},
        {"", "", "fe80::1", "fe80::1"},
        {"", "4000000", "fe80::1", "fe80::1"},
    };
    SftpProcess s;
    for (const auto& c : cases) {
        // The same object serves all cases, so setAttr() has to read the configuration each time
        // and replace the address it held before.
        write("config/Olvu.ini", "[Olvu_System]\nOlvu_nic = " + c.nic + "\nOlvu_nicIndex = " + c.nicIndex + "\n");
        EXPECT_TRUE(s.setAttr(c.host, 22, "u", "p")) << c.nic << " " << c.host;
        EXPECT_EQ(s.host(), c.connected) << c.nic << " " << c.host;
        EXPECT_TRUE(s.hasSockaddr()) << c.host;
        EXPECT_EQ(s.ipVersion(), 6);
    }
    // A port that is not a number is answered with false for an IPv6 address, but with an
    // exception for the IPv4 address below.
    EXPECT_FALSE(s.setAttr("::1", "abc", "u", "p"));

    EXPECT_TRUE(s.setAttr("192.0.2.1", "22", "u", "p"));
    EXPECT_EQ(s.host(), "192.0.2.1");
    // Only the IPv6 addresses above come with a prepared socket address; an IPv4 address is kept
    // as text alone.
    EXPECT_FALSE(s.hasSockaddr());
    EXPECT_EQ(s.ipVersion(), 4);
    EXPECT_THROW(s.setAttr("192.0.2.1", "abc", "u", "p"), std::invalid_argument);
}

// The name a host key is looked up under, on every road: the address alone
// for port 22, "[address]:port" otherwise, an IPv6 zone dropped.
TEST_F(tasksSftpAttr, KnownHostsNames) {
    struct Case {
        std::string host;
        int port;
        std::string name;
    } cases[] = {
        {"192.0.2.10", 22, "192.0.2.10"},
        {"192.0.2.10", 2222, "[192.0.2.10]:2222"},
        {"sftp.example.org", 22, "sftp.example.org"},
        {"fe80::1%eth0", 22, "fe80::1"},
        {"fd00::5%lo", 2222, "[fd00::5]:2222"},
        {"[fd00::5]", 22, "fd00::5"},
    };
    // For example "fd00::5%lo" with port 2222 first loses its zone and then becomes
    // "[fd00::5]:2222", while "[fd00::5]" with port 22 loses the brackets it came with.
    for (const auto& c : cases) EXPECT_EQ(SftpProcess::knownHostsName(c.host, c.port), c.name) << c.host;
}

// An IPv6 server on a unique local address, with the shipped configuration
// (character-device mode: the BMC's host interface does not exist).
class tasksSftpIpv6 : public TaskRootTest {
protected:
    void SetUp() override {
        TaskRootTest::SetUp();
        Clock::set(std::make_shared<FakeClock>());
        // why() holds a reason to skip, whereas a text from fault() is a test failure. Both are
        // looked at before the server starts, since it listens on the address the namespace
        // provides.
        if (!netns.why().empty()) GTEST_SKIP() << netns.why();
        ASSERT_EQ(netns.fault(), "");
        std::string why = server.start("fd00::5");
        if (!why.empty()) {
            server.stop();
            GTEST_SKIP() << "SFTP server unavailable: " << why;
        }
        // The shipped file is copied into the test's own configuration, so the client runs with
        // the interface settings delivered to users.
        write("config/Olvu.ini", SftpServer::read(std::string(OLVU_SOURCE_DIR) + "/config/Olvu.ini"));
        write("config/known_hosts", server.knownHostsLine());
        write("local/src.bin", "payload");
    }
    void TearDown() override {
        // Also reached after a skip that came before start(); pid is then -1 and dir empty, and
        // nothing is done.
        server.stop();
        TaskRootTest::TearDown();
    }
    // Declared before the server, so it is built first and destroyed last.
    OwnNetns netns{{"fd00::5"}};
    SftpServer server;
};

TEST_F(tasksSftpIpv6, UniqueLocalAddressWorksWithoutTheLinkInterface) {
    SftpProcess s;
    ASSERT_TRUE(s.setAttr("fd00::5", server.port, server.user, server.password));
    // No zone is added, because fd00::5 is not link-local.
    EXPECT_EQ(s.host(), "fd00::5");
    EXPECT_EQ(s.sftpDownloadFile(server.dir + "/remote/up.bin", path("local/src.bin"), false),
              Json::array({0, "Upload file successfully."}));
    EXPECT_EQ(SftpServer::read(server.dir + "/remote/up.bin"), "payload");
    // 7 is the length of "payload", read back from the server after the upload.
    EXPECT_EQ(s.getRemoteFileSize(server.dir + "/remote/up.bin"), Json::array({7, "Get remote file size successuflly."}));
    s.clearAttr();
}

}  // namespace
