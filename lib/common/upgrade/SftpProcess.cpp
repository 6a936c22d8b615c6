/*
 * Keeps the address and login of one SFTP server and uses them to read a remote file's size or to
 * copy a file down or up. setAttr stores the target, setTrustName may then name another
 * known-hosts entry for it, and clearAttr wipes it; they share attrs_ under mutex_. An operation
 * takes a snapshot of attrs_ and hands it to withConnection, which connects, checks the host key,
 * logs in by password, opens SFTP and then calls the operation's lambda. SessionGuard takes the
 * connection down when that call ends. Failures travel back as a Fail kind plus a text in why.
 */
#include "lib/common/upgrade/SftpProcess.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/StrUtil.h"

namespace {


// Bounds only the wait for the TCP connect: 10000 ms is 10 seconds. The SSH steps after it have
// their own limit, in seconds, below.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr long SSH_TIMEOUT_S = 10;
// The transfer buffer's size, 64 * 1024 = 65536 bytes. It is the most one read asks for; a read
// may bring less, so the loops go by the count returned.
constexpr size_t CHUNK = 64 * 1024;

// Overwrites the characters before clearing, because clear() alone only resets the length and
// leaves the old bytes in memory. OPENSSL_cleanse is used since a plain memset on a buffer that is
// about to be dropped may be optimised away.
void sftpWipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
    s.shrink_to_fit();
}

// Connects a TCP socket with a bounded wait. -1 with errno set on failure.
int connectTcp(const sockaddr* addr, socklen_t len) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded
    // by poll instead of the kernel's own, much longer limit.
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) {
            // close may overwrite errno, and the caller reports the reason of the connect.
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, CONNECT_TIMEOUT_MS);
        // A writable socket only means that the attempt has ended, not that it succeeded; SO_ERROR
        // holds the outcome, with 0 for a connection made.
        int soErr = 0;
        socklen_t sl = sizeof soErr;
        if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0) {
            ::close(fd);
            // A poll that times out returns 0 and sets no errno, so ETIMEDOUT is put there by
            // hand. A refused connect is found in soErr, for example ECONNREFUSED, and is passed
            // on as errno.
            errno = r == 0 ? ETIMEDOUT : (soErr ? soErr : errno);
            return -1;
        }
    }
    // Clears just the non-blocking bit and keeps the other flags, so the caller gets an ordinary
    // blocking socket.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The key's SHA-256 fingerprint as the ssh tools print it ("SHA256:...").
std::string fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    // Falls back to a word instead of failing, because the result is only used in messages and
    // plays no part in the trust decision.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || !hash) return "unknown";
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    std::string out = text ? text : "unknown";
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
    return out;
}

// The text of an SFTP status code, for a failure message.
std::string sftpErrorText(sftp_session sftp) {
    // Reads the status of the session's last SFTP request, so call it before another request on
    // the same session replaces that status.
    switch (sftp_get_error(sftp)) {
        case SSH_FX_NO_SUCH_FILE: return "no such file";
        case SSH_FX_PERMISSION_DENIED: return "permission denied";
        case SSH_FX_NO_SUCH_PATH: return "no such directory";
        case SSH_FX_FILE_ALREADY_EXISTS: return "the file exists";
        case SSH_FX_WRITE_PROTECT: return "the file system is read-only";
        case SSH_FX_NO_MEDIA: return "no medium";
        case SSH_FX_CONNECTION_LOST: return "the connection was lost";
        case SSH_FX_OP_UNSUPPORTED: return "not supported by the server";
        default: return "the server refused it";
    }
}

// Calls `each` with every key listed under `name` in the known-hosts file
// until it answers true; answers whether one did. Marker lines (revoked,
// CA) list no trusted key.
template <class Each>
bool anyListedKey(const std::string& name, Each&& each) {
    // A file that is missing or cannot be opened gives no lines, so the answer is false and no
    // server is trusted.
    std::ifstream in(SftpProcess::knownHostsPath());
    std::string line;
    bool found = false;
    while (!found && std::getline(in, line)) {
        std::string t = text::strip(line);
        if (t.empty() || t[0] == '#' || t[0] == '@') continue;
        ssh_knownhosts_entry* entry = nullptr;
        // libssh matches the line's host patterns against the name here; a line for another host,
        // or one it cannot parse, does not give SSH_OK and is passed over.
        if (ssh_known_hosts_parse_line(name.c_str(), t.c_str(), &entry) == SSH_OK && entry && entry->publickey)
            found = each(entry->publickey);
        // The key handed to the callback belongs to this entry and is gone after this call, so a
        // callback may inspect the key but must not keep it.
        ssh_knownhosts_entry_free(entry);
    }
    return found;
}

// The host key algorithms that verify a key of the types listed under
// `name`, in libssh's order of preference; empty when none is listed. The
// server then shows a key of a listed type whatever it prefers, so that any
// of its keys in the file is accepted (without this, libssh negotiates its
// own first choice, and a server that also has that type is refused).
std::string listedHostKeyAlgorithms(const std::string& name) {
    // The order of this table, not that of the file, decides the result. With an RSA and an
    // Ed25519 key listed, in either order, the text becomes
    // "ssh-ed25519,rsa-sha2-512,rsa-sha2-256". An RSA key stands for two signature algorithms, as
    // the key type and the signature's hash are chosen separately.
    static const std::vector<std::pair<ssh_keytypes_e, const char*>> order{
        {SSH_KEYTYPE_ED25519, "ssh-ed25519"},
        {SSH_KEYTYPE_ECDSA_P521, "ecdsa-sha2-nistp521"},
        {SSH_KEYTYPE_ECDSA_P384, "ecdsa-sha2-nistp384"},
        {SSH_KEYTYPE_ECDSA_P256, "ecdsa-sha2-nistp256"},
        {SSH_KEYTYPE_SK_ED25519, "sk-ssh-ed25519@openssh.com"},
        {SSH_KEYTYPE_SK_ECDSA, "sk-ecdsa-sha2-nistp256@openssh.com"},
        {SSH_KEYTYPE_RSA, "rsa-sha2-512,rsa-sha2-256"},
    };
    std::vector<ssh_keytypes_e> listed;
    anyListedKey(name, [&](ssh_key key) {
        listed.push_back(ssh_key_type(key));
        // Answering false keeps the scan going, so that the types of all matching lines are
        // collected and not just the first.
        return false;
    });
    std::string out;
    for (const auto& [type, algorithms] : order) {
        // A type listed several times still adds its algorithms once, since the loop runs over the
        // table and only asks whether the type occurs.
        if (std::find(listed.begin(), listed.end(), type) == listed.end()) continue;
        if (!out.empty()) out += ",";
        out += algorithms;
    }
    return out;
}

// True when the server's key is listed under `name` in the known-hosts
// file; a refused key is logged with its fingerprint and that name, and
// described in `why`.
bool hostKeyTrusted(ssh_session session, const std::string& name, const std::string& connected,
                    std::string& why) {
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(session, &serverKey) != SSH_OK || !serverKey) {
        why = "Host key not trusted: the server showed no host key.";
        return false;
    }
    // Only the public parts are compared, and one equal key among several under the name is
    // enough. The scan stops at that key.
    const bool trusted = anyListedKey(
        name, [&](ssh_key listed) { return ssh_key_cmp(listed, serverKey, SSH_KEY_CMP_PUBLIC) == 0; });
    if (!trusted) {
        const char* type = ssh_key_type_to_char(ssh_key_type(serverKey));
        const std::string fp = fingerprint(serverKey);
        LOG_ERROR(log(), text::format("The host key of %s is not trusted: %s key %s is not listed under \"%s\" in %s.",
                                      connected.c_str(), type ? type : "unknown", fp.c_str(), name.c_str(),
                                      SftpProcess::knownHostsPath().c_str()));
        // This text goes back to the caller and names the file by its constant, while the log line
        // above gives the full path and the name of the address connected to.
        why = text::format("Host key not trusted: the %s key %s of the server is not listed under \"%s\" in %s.",
                           type ? type : "unknown", fp.c_str(), name.c_str(), SftpProcess::KNOWN_HOSTS_FILE);
    }
    ssh_key_free(serverKey);
    return trusted;
}

// Owns what withConnection builds up, so each early return there can simply leave. The members are
// released in reverse order of their making: the SFTP session first, as it runs over a channel of
// the SSH session, then the SSH session, then the descriptor.
struct SessionGuard {
    ssh_session session = nullptr;
    sftp_session sftp = nullptr;
    // The connection's descriptor, closed exactly once. Until it is handed
    // to libssh (SSH_OPTIONS_FD, then ssh_connect) it is ours alone. After
    // that, libssh 0.10 closes it itself on a socket error (a handshake the
    // peer resets, a connection dropped later on), and then no longer
    // answers it from ssh_get_fd; while it still answers it, ssh_disconnect
    // lets go of it without closing it (ssh_free alone would close it), and
    // it is closed here. Closing it after libssh did would close whatever
    // another thread has opened under that number since.
    int fd = -1;
    // Set just before ssh_connect. From then on the destructor must ask libssh whether the
    // descriptor is still open before closing it.
    bool handed = false;
    ~SessionGuard() {
        if (sftp) {
            try {
                sftp_free(sftp);
            } catch (...) {
                LOG_EXCEPTION(log(), "SF close has exception.");
            }
        }
        // Covers a connection that failed before the hand-over, such as when ssh_new gave nothing.
        // After the hand-over it turns true only if libssh still answers with the same descriptor.
        bool ours = fd >= 0 && !handed;
        if (session) {
            try {
                if (handed && fd >= 0 && ssh_get_fd(session) == fd) {
                    ssh_disconnect(session);
                    ours = true;
                }
                ssh_free(session);
            } catch (...) {
                LOG_EXCEPTION(log(), "SSH close has exception.");
            }
        }
        if (ours && ::close(fd) != 0) LOG_ERROR(log(), "Transport close has exception.");
    }
};

}  // namespace

SftpProcess::~SftpProcess() { clearAttr(); }

// Completes a link-local IPv6 address with the interface it is reached through, as such an address
// alone does not say which link is meant. With "eth0" configured and present, "%eth0" is appended;
// any other host comes back unchanged.
std::string SftpProcess::withLinkZone(const std::string& host) {
    const size_t pct = host.find('%');
    const std::string addr = host.substr(0, pct);
    in6_addr a{};
    // Tests for the prefix fe80::/10, whose last two bits lie in the second byte. A second byte of
    // 0x80 or 0xbf masks to 0x80 and matches; 0xc0 masks to 0xc0 and does not.
    const bool linkLocal = ::inet_pton(AF_INET6, addr.c_str(), &a) == 1 && a.s6_addr[0] == 0xfe &&
                           (a.s6_addr[1] & 0xc0) == 0x80;
    // Only a link-local address has a zone; one the caller gave is kept.
    if (!linkLocal || pct != std::string::npos) return host;
    // The interface's name is preferred, and its index is read only when the name is absent or
    // empty.
    std::string zone = CommonMethods::getConfigValue("Olvu_System", "Olvu_nic").value_or("");
    if (zone.empty()) zone = CommonMethods::getConfigValue("Olvu_System", "Olvu_nicIndex").value_or("");
    zone = text::strip(zone);
    if (zone.empty()) return addr;
    // The BMC's host interface exists only in the link modes that make it
    // (a virtual Ethernet link); without it the address is used as given.
    bool exists = false;
    // A zone made of digits alone is taken as an interface index, anything else as an interface
    // name.
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        char name[IF_NAMESIZE] = {};
        // At most nine digits are let through, so the largest value is 999999999, which fits an
        // unsigned int and keeps stoul from throwing.
        exists = zone.size() < 10 && ::if_indextoname(static_cast<unsigned>(std::stoul(zone)), name) != nullptr;
    } else {
        exists = ::if_nametoindex(zone.c_str()) != 0;
    }
    return exists ? addr + "%" + zone : addr;
}

std::string SftpProcess::knownHostsPath() { return CommonMethods::joinRoot(KNOWN_HOSTS_FILE); }

// Builds the name as known-hosts files write it: the bare host for port 22, otherwise bracketed
// with the port, so "bmc" with port 2222 gives "[bmc]:2222". The zone is cut off because it is
// local to this machine.
std::string SftpProcess::knownHostsName(const std::string& host, int port) {
    std::string h = host.substr(0, host.find('%'));
    // Brackets already around the host are removed first, or another port would give them twice.
    if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (port == 22) return h;
    return "[" + h + "]:" + std::to_string(port);
}

// Makes the host key check look under this host and port instead of the ones connected to, for a
// server reached through a port mapping. Call it after setAttr, which clears the pair. An empty
// host or an unusable port also clears it, and the check goes back to the connected address.
void SftpProcess::setTrustName(const std::string& host, const Json& port) {
    std::optional<long long> p;
    if (port.is_number_integer()) p = port.get<long long>();
    if (port.is_string()) p = text::parseInt(port.get<std::string>());
    std::lock_guard<std::mutex> lk(mutex_);
    if (host.empty() || !p || *p < 0 || *p > 65535) {
        attrs_.trustHost.clear();
        attrs_.trustPort = 0;
        return;
    }
    attrs_.trustHost = host;
    attrs_.trustPort = static_cast<int>(*p);
}

// A host containing a colon is handled as IPv6 and resolved here; any other host is only stored,
// and its name is looked up at connect time. The two paths differ on a bad port: the IPv6 one logs
// it and returns false, the other lets the exception out.
bool SftpProcess::setAttr(const std::string& host, const Json& port, const std::string& user,
                          const std::string& password) {
    auto portNumber = [](const Json& p) -> int {
        if (p.is_number_integer()) return p.get<int>();
        if (p.is_string()) {
            // A string must parse as a number from 0 to 65535: "22" gives 22, while "70000" or
            // "ssh" ends in the exception below.
            std::optional<long long> n = text::parseInt(p.get<std::string>());
            if (n && *n >= 0 && *n <= 65535) return static_cast<int>(*n);
        }
        throw std::invalid_argument("invalid literal for int() with base 10: " + (p.is_string() ? p.get<std::string>() : p.dump()));
    };
    // The new target, with no resolved address yet.
    auto store = [&](const std::string& target, int p, int ipVersion) {
        std::lock_guard<std::mutex> lk(mutex_);
        attrs_.host = target;
        attrs_.port = p;
        attrs_.user = user;
        attrs_.password = password;
        attrs_.ipVersion = ipVersion;
        attrs_.sockaddr.reset();
        attrs_.trustHost.clear();
        attrs_.trustPort = 0;
    };
    if (host.find(':') != std::string::npos) {
        try {
            const std::string full = withLinkZone(host);
            // Parsed before anything is stored, so a bad port leaves the previous target as it
            // was.
            int p = portNumber(port);
            // Stored ahead of the lookup: if that fails, host and port can still be read, and
            // withConnection reports the address as not resolved because sockaddr is empty.
            store(full, p, 6);
            LOG_DEBUG(log(), text::format("SftpProcess setAttr host:%s, port:%d", full.c_str(), p));
            addrinfo hints{};
            hints.ai_family = AF_INET6;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* res = nullptr;
            int rc = ::getaddrinfo(full.c_str(), std::to_string(p).c_str(), &hints, &res);
            if (rc != 0 || !res) {
                if (res) ::freeaddrinfo(res);
                LOG_ERROR(log(), text::format("There is no IPv6 address configured for %s", full.c_str()));
                return false;
            }
            // Copied out before the result list is freed. The copy already holds the port and the
            // zone's scope id, so withConnection can connect with it as it stands.
            sockaddr_in6 sa{};
            std::memcpy(&sa, res->ai_addr, std::min<size_t>(sizeof sa, res->ai_addrlen));
            ::freeaddrinfo(res);
            std::lock_guard<std::mutex> lk(mutex_);
            attrs_.sockaddr = sa;
            return true;
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), "SftpProcess setAttr has exception.");
            return false;
        }
    }
    store(host, portNumber(port), 4);  // a bad port is raised to the caller
    return true;
}

// Besides wiping the credentials this disables transfers: withConnection refuses an empty host or
// user until setAttr is called again.
void SftpProcess::clearAttr() {
    std::lock_guard<std::mutex> lk(mutex_);
    sftpWipe(attrs_.password);
    sftpWipe(attrs_.user);
    attrs_.host.clear();
    attrs_.port = 0;
    attrs_.sockaddr.reset();
    attrs_.ipVersion = 6;
    attrs_.trustHost.clear();
    attrs_.trustPort = 0;
}

// Copies all fields under one lock, so an operation works with a consistent target even if another
// thread calls setAttr meanwhile. The copy includes the password, which the operations here wipe
// when they finish.
SftpProcess::Attrs SftpProcess::snapshot() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attrs_;
}

// The single-field reads take the one field, not a copy of the credentials.
std::string SftpProcess::host() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attrs_.host;
}
int SftpProcess::port() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attrs_.port;
}
int SftpProcess::ipVersion() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attrs_.ipVersion;
}
bool SftpProcess::hasSockaddr() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attrs_.sockaddr.has_value();
}

// Brackets an address that contains colons, so that the port after it can be told apart. With a
// trust name set, that name comes first and the address really connected to follows in
// parentheses.
std::string SftpProcess::serverText(const Attrs& a) {
    const std::string shown = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    std::string out = text::format("%s:%d", shown.c_str(), a.port);
    if (!a.trustHost.empty())
        out = text::format("%s:%d (through the BMC's port mapping to %s)",
                           (a.trustHost.find(':') != std::string::npos ? "[" + a.trustHost + "]" : a.trustHost).c_str(),
                           a.trustPort, out.c_str());
    return out;
}

// Runs op once on a ready SFTP session and returns its verdict; an earlier failure returns its own
// Fail kind with the reason in why. The sessions are freed on return, so op must not keep them.
// tcpConnected tells whether the TCP stage was passed, whatever happened afterwards.
template <class Op>
SftpProcess::Fail SftpProcess::withConnection(const Attrs& a, bool& tcpConnected, std::string& why, Op&& op) {
    tcpConnected = false;
    if (a.host.empty() || a.user.empty()) {
        why = "No server: the transfer's settings are cleared.";
        return Fail::Other;
    }
    const std::string server = serverText(a);
    SessionGuard g;
    if (a.ipVersion == 6) {
        if (!a.sockaddr) {
            why = text::format("Connection failed: the address of %s is not resolved.", server.c_str());
            return Fail::Unreachable;
        }
        g.fd = connectTcp(reinterpret_cast<const sockaddr*>(&*a.sockaddr), sizeof(sockaddr_in6));
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(a.port));
        // A dotted address is used directly, and only other text goes to the resolver. The lookup
        // gives just the address, since the port is already set in sa.
        if (::inet_pton(AF_INET, a.host.c_str(), &sa.sin_addr) != 1) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (::getaddrinfo(a.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
                why = text::format("Connection failed: the name of %s does not resolve.", server.c_str());
                return Fail::Unreachable;
            }
            sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            ::freeaddrinfo(res);
        }
        g.fd = connectTcp(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (g.fd < 0) {
        why = text::format("Connection failed: cannot connect to %s (%s).", server.c_str(), std::strerror(errno));
        return Fail::Unreachable;
    }
    tcpConnected = true;

    g.session = ssh_new();
    if (!g.session) {
        why = "SSH failed: no SSH session could be made.";
        return Fail::Ssh;
    }
    long timeout = SSH_TIMEOUT_S;
    // Keeps libssh from reading the system's and user's ssh configuration files, which could
    // otherwise alter the options set here.
    int noConfig = 0;
    unsigned port = static_cast<unsigned>(a.port);
    std::string hostOnly = a.host.substr(0, a.host.find('%'));
    // Both of libssh's own known-hosts files are pointed at nothing, so that trust rests solely on
    // hostKeyTrusted and the file it reads.
    std::string nowhere = "/dev/null";
    ssh_options_set(g.session, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(g.session, SSH_OPTIONS_HOST, hostOnly.c_str());
    ssh_options_set(g.session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(g.session, SSH_OPTIONS_USER, a.user.c_str());
    ssh_options_set(g.session, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(g.session, SSH_OPTIONS_KNOWNHOSTS, nowhere.c_str());
    ssh_options_set(g.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere.c_str());
    const std::string name = a.trustHost.empty() ? knownHostsName(a.host, a.port)
                                                 : knownHostsName(a.trustHost, a.trustPort);
    // Must be set before ssh_connect, as the handshake settles the key type. If the name has no
    // line in the file, libssh's defaults stand and hostKeyTrusted refuses the server afterwards.
    const std::string algorithms = listedHostKeyAlgorithms(name);
    if (!algorithms.empty() && ssh_options_set(g.session, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK)
        LOG_WARNING(log(), text::format("The host key types listed for \"%s\" (%s) are not supported here.",
                                        name.c_str(), algorithms.c_str()));
    // Makes libssh use the socket already connected above instead of opening one of its own.
    socket_t sfd = g.fd;
    ssh_options_set(g.session, SSH_OPTIONS_FD, &sfd);

    // Set before the call and not after it, since a handshake that fails may already have closed
    // the descriptor.
    g.handed = true;
    if (ssh_connect(g.session) != SSH_OK) {
        why = text::format("SSH failed: the SSH handshake with %s failed (%s).", server.c_str(),
                           ssh_get_error(g.session));
        return Fail::Ssh;
    }
    // This has to come before the login: the password is sent to the server, so a server with an
    // unlisted key must be turned away first.
    if (!hostKeyTrusted(g.session, name, knownHostsName(a.host, a.port), why)) return Fail::Ssh;
    // The null user name makes libssh take the one set through SSH_OPTIONS_USER.
    const int auth = ssh_userauth_password(g.session, nullptr, a.password.c_str());
    if (auth != SSH_AUTH_SUCCESS) {
        // SSH_AUTH_ERROR means that the exchange itself broke, so libssh's error text is added.
        // Other results mean that the server answered but did not grant the login.
        why = auth == SSH_AUTH_ERROR
                  ? text::format("Authentication failed: the login of user \"%s\" at %s broke off (%s).",
                                 a.user.c_str(), server.c_str(), ssh_get_error(g.session))
                  : text::format("Authentication failed: %s refused the login of user \"%s\" with the password given.",
                                 server.c_str(), a.user.c_str());
        return Fail::Ssh;
    }
    g.sftp = sftp_new(g.session);
    // sftp_new only opens the channel; sftp_init then agrees on the protocol version, and file
    // requests need both.
    if (!g.sftp || sftp_init(g.sftp) != SSH_OK) {
        why = text::format("SSH failed: %s opened no SFTP channel (%s).", server.c_str(), ssh_get_error(g.session));
        return Fail::Ssh;
    }
    return op(g.session, g.sftp);
}

// Returns a pair, [size, text] on success and [-1, text] on failure. It makes a single attempt,
// and the detailed reason goes to the log only.
Json SftpProcess::getRemoteFileSize(const std::string& remotePath) {
    Attrs a = snapshot();
    long long size = -1;
    bool tcp = false;
    std::string why;
    Fail f = Fail::Other;
    try {
        f = withConnection(a, tcp, why, [&](ssh_session, sftp_session sftp) {
            sftp_attributes at = sftp_stat(sftp, remotePath.c_str());
            if (!at) {
                why = text::format("Remote path error: %s on %s (%s).", remotePath.c_str(), serverText(a).c_str(),
                                   sftpErrorText(sftp).c_str());
                return Fail::Other;
            }
            size = static_cast<long long>(at->size);
            // The size is copied out first, because libssh allocated this structure and the caller
            // has to free it.
            sftp_attributes_free(at);
            return Fail::None;
        });
    } catch (const std::exception& e) {
        f = Fail::Other;
        why = e.what();
    }
    sftpWipe(a.password);
    if (f == Fail::None) return Json::array({size, "Get remote file size successuflly."});
    LOG_ERROR(log(), text::format("Get remote file size has exception. %s", why.c_str()));
    return Json::array({-1, "Failed to get file size."});
}

// Returns [0, text] or [-1, reason]. downFlag true copies remote to local, false copies local to
// remote; mode is used for an upload only. Each attempt opens a new connection and starts the file
// again from its beginning.
Json SftpProcess::sftpDownloadFile(const std::string& remotePath, const std::string& localPath, bool downFlag,
                                   std::optional<int> mode) {
    const std::string what = downFlag ? "Download file" : "Upload file";
    Attrs a = snapshot();
    Fail f = Fail::Other;
    bool tcp = false;
    std::string why;
    const std::string server = serverText(a);
    // Decides whether a failed remote step is worth another attempt: with the connection gone it
    // is Fail::Ssh, which the loop retries, while a refusal over a live connection is Fail::Other
    // and ends the transfer.
    auto remoteError = [&](sftp_session sftp, const char* doing) {
        why = text::format("Remote path error: %s cannot be %s on %s (%s).", remotePath.c_str(), doing,
                           server.c_str(), sftpErrorText(sftp).c_str());
        return ssh_is_connected(sftp->session) ? Fail::Other : Fail::Ssh;
    };
    // Reads errno, so call it straight after the failing call, before any clean-up that could
    // change the value.
    auto localError = [&](const std::string& file, const char* doing) {
        why = text::format("Local file error: %s cannot be %s (%s).", file.c_str(), doing, std::strerror(errno));
        return Fail::Other;
    };
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        why.clear();
        try {
            f = withConnection(a, tcp, why, [&](ssh_session, sftp_session sftp) {
                std::vector<char> buf(CHUNK);
                if (downFlag) {
                    sftp_file rf = sftp_open(sftp, remotePath.c_str(), O_RDONLY, 0);
                    if (!rf) return remoteError(sftp, "opened for reading");
                    // Written beside the target and renamed into place, so a
                    // broken transfer leaves no half file under the real name.
                    std::string tmp = localPath + PARTIAL_SUFFIX;
                    // O_TRUNC discards what an earlier broken run may have left, and O_NOFOLLOW
                    // makes the open fail if the partial name is a symbolic link, instead of
                    // writing to its target.
                    int lfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
                    if (lfd < 0) {
                        Fail lf = localError(tmp, "created");
                        sftp_close(rf);
                        return lf;
                    }
                    Fail res = Fail::None;
                    for (;;) {
                        ssize_t n = sftp_read(rf, buf.data(), buf.size());
                        if (n == 0) break;
                        if (n < 0) {
                            res = remoteError(sftp, "read");
                            break;
                        }
                        ssize_t off = 0;
                        // write may take less than it was given. If n is 32768 and the first call
                        // takes 20000, the next one starts at offset 20000 with the remaining
                        // 12768.
                        while (off < n) {
                            ssize_t w = ::write(lfd, buf.data() + off, n - off);
                            if (w < 0 && errno == EINTR) continue;
                            if (w <= 0) {
                                // A write that returns 0 sets no errno, so a value is supplied for
                                // the message that localError builds.
                                if (w == 0) errno = ENOSPC;
                                res = localError(tmp, "written");
                                break;
                            }
                            off += w;
                        }
                        // The break inside the write loop leaves that loop only; this one ends the
                        // reading too.
                        if (res != Fail::None) break;
                    }
                    sftp_close(rf);
                    // close can report a write error that was held back, so it counts as a failure
                    // and prevents the rename. An earlier failure keeps its own message.
                    if (::close(lfd) != 0 && res == Fail::None) res = localError(tmp, "written");
                    if (res == Fail::None && ::rename(tmp.c_str(), localPath.c_str()) != 0)
                        res = localError(localPath, "put in place");
                    if (res != Fail::None) ::unlink(tmp.c_str());
                    return res;
                }
                // Opened before the remote file, so an unreadable local file is noticed while the
                // remote one is still untouched; opening that one truncates it.
                int lfd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (lfd < 0) return localError(localPath, "read");
                sftp_file rf = sftp_open(sftp, remotePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
                if (!rf) {
                    Fail rf_fail = remoteError(sftp, "created");
                    ::close(lfd);
                    return rf_fail;
                }
                Fail res = Fail::None;
                for (;;) {
                    ssize_t n = ::read(lfd, buf.data(), buf.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n == 0) break;
                    if (n < 0) {
                        res = localError(localPath, "read");
                        break;
                    }
                    // A count short of n is treated as a failure, not continued from where it
                    // stopped.
                    if (sftp_write(rf, buf.data(), static_cast<size_t>(n)) != n) {
                        res = remoteError(sftp, "written");
                        break;
                    }
                }
                ::close(lfd);
                // The server may report a failed write only on closing, so the upload does not
                // count as done until this succeeds.
                if (sftp_close(rf) != SSH_OK && res == Fail::None) res = remoteError(sftp, "written");
                // Runs after the close, once the content is complete. Without a mode, a new file
                // keeps what the server made of the 0640 requested at its creation.
                if (res == Fail::None && mode) {
                    if (sftp_chmod(sftp, remotePath.c_str(), static_cast<mode_t>(*mode)) != SSH_OK)
                        res = remoteError(sftp, "given its mode");
                }
                return res;
            });
        } catch (const std::exception& e) {
            f = Fail::Other;
            why = e.what();
        }
        if (f == Fail::None) break;
        // Only Fail::Ssh is tried again, which includes a refused host key or login. An
        // unreachable server, a path error or a local error ends the loop at once.
        if (f == Fail::Ssh && attempt < ATTEMPTS) continue;
        break;
    }
    sftpWipe(a.password);
    if (f == Fail::None) return Json::array({0, what + " successfully."});
    // What failed (the connection, the host key, the login, the remote path
    // or the local file), never the password.
    const std::string message = why.empty() ? what + " error." : what + " error. " + why;
    LOG_ERROR(log(), message);
    return Json::array({-1, message});
}
