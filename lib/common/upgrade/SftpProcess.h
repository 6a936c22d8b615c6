#pragma once
// The SFTP client for every file the agent fetches from, or sends to, an
// operator's server: password login, one SSH connection per operation. The
// server's host key must be listed in the agent's known-hosts file
// ("config/known_hosts" below the install root); a server whose key is
// missing there or differs is refused. Credentials never reach a log line.
#include <netinet/in.h>

#include <mutex>
#include <optional>
#include <string>

#include "lib/common/text/Json.h"

class SftpProcess {
public:
    static constexpr const char* KNOWN_HOSTS_FILE = "config/known_hosts";
    static constexpr int ATTEMPTS = 3;
    // A download is written to the local name with this suffix and renamed
    // into place when complete (the download watcher reads its size).
    static constexpr const char* PARTIAL_SUFFIX = ".filepart";

    SftpProcess() = default;
    ~SftpProcess();
    SftpProcess(const SftpProcess&) = delete;
    SftpProcess& operator=(const SftpProcess&) = delete;

    // Prepares the object; no connection is made. IPv4: throws
    // std::invalid_argument for a port that is not a number. The host key
    // is looked up under this host and port unless setTrustName names the
    // server otherwise.
    bool setAttr(const std::string& host, const Json& port, const std::string& user, const std::string& password);
    // The server the request names (its address and port) when the
    // connection goes elsewhere, through a BMC port mapping to a loopback
    // port chosen at run time: its host key is looked up under this name,
    // which an operator can list in advance. Call after setAttr.
    void setTrustName(const std::string& host, const Json& port);
    // The name looked up in the known-hosts file: "host" for port 22, else
    // "[host]:port" (an IPv6 zone is dropped).
    static std::string knownHostsName(const std::string& host, int port);
    // [size, "Get remote file size successuflly."] or [-1, "Failed to get file size."].
    Json getRemoteFileSize(const std::string& remotePath);
    // [0, "Download file successfully."] / [-1, "Download file error. <what
    // failed>"] (or "Upload file" for an upload), where what failed is one
    // sentence beginning "Connection failed:", "Host key not trusted:",
    // "Authentication failed:", "SSH failed:", "Remote path error:" or
    // "Local file error:" (never the password). The mode is set on the
    // remote file after an upload.
    Json sftpDownloadFile(const std::string& remotePath, const std::string& localPath, bool downFlag = true,
                          std::optional<int> mode = std::nullopt);
    // Forgets (and wipes) the credentials and resets every field.
    void clearAttr();

    std::string host() const;
    int port() const;
    int ipVersion() const;
    bool hasSockaddr() const;

    // The known-hosts file the agent trusts.
    static std::string knownHostsPath();
    // An IPv6 server's address as connected to: a link-local address gets
    // the zone of the BMC's host interface (`Olvu_nic`, else
    // `Olvu_nicIndex`) when that interface exists; every other address
    // (loopback, unique local, global) is used as given.
    static std::string withLinkZone(const std::string& host);

private:
    enum class Fail { None, Ssh, Unreachable, Other };
    struct Attrs {
        std::string host;
        int port = 0;
        std::string user;
        std::string password;
        std::optional<sockaddr_in6> sockaddr;
        int ipVersion = 6;
        std::string trustHost;  // empty: the host connected to
        int trustPort = 0;
    };
    Attrs snapshot() const;
    // The server as failure messages name it.
    static std::string serverText(const Attrs& a);
    template <class Op>
    Fail withConnection(const Attrs& a, bool& tcpConnected, std::string& why, Op&& op);

    mutable std::mutex mutex_;
    Attrs attrs_;
};
