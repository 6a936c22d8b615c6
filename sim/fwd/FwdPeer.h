// BMC side of the connection forwarding protocol spoken by cdev_agent over
// the BMC device: the 32-byte message header, connect/data/close requests,
// init and heartbeat, and the 468-byte USB packets.
//
// A FwdBmc plays the BMC on one end of a message-preserving device (a
// SOCK_SEQPACKET socket standing in for "/dev/net_cdev" or "/dev/lcd1"):
//   - connectTcp(port): the BMC opens a TCP connection to a local port of
//     the host through the daemon;
//   - listenTcp(port) / acceptTcp(port): host clients (through the daemon's
//     listen port) open connections to a BMC-side port;
//   - sendUdp / recvUdp: datagrams in both directions.
// Host-side helpers play the local relay clients of the daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fwd {

using Bytes = std::vector<uint8_t>;

enum class Mode { Cdev, Usb };

enum MsgType : uint8_t {
    kConnectRequest = 0,
    kConnectResponse = 1,
    kClose = 2,
    kData = 3,
    kHeartbeat = 4,
    kInit = 5,
};

constexpr size_t kHeaderLen = 32;
constexpr size_t kUsbPacketLen = 468;
constexpr size_t kUsbSlicePayload = 450;

#pragma pack(push, 1)
struct MsgHeader {
    uint8_t type = 0;
    uint8_t source = 0;
    uint16_t port = 0;  // network order
    uint8_t protocol = 0;
    uint8_t reserved = 0;
    uint16_t ret_code = 0;
    uint32_t peer_link_id = 0;
    uint32_t local_link_id = 0;
    uint8_t reserved2[16] = {};
};
struct SliceHeader {
    uint32_t token;
    uint32_t number;
    uint32_t cut_packet_len;
};
#pragma pack(pop)
static_assert(sizeof(MsgHeader) == kHeaderLen);

uint16_t headerPort(const MsgHeader &h);
Bytes encode(const MsgHeader &h, const uint8_t *payload = nullptr, size_t len = 0);
std::optional<MsgHeader> decodeHeader(const Bytes &msg);

// Packet slicing as the BMC side sends (flag 0xFF 0xFF, slice header,
// payload) and as the host side writes (468-byte packets without flag).
std::vector<Bytes> sliceForHost(const Bytes &msg, size_t flagOffset = 0);
std::vector<Bytes> sliceAsHost(const Bytes &msg);

// Reassembles the host's 468-byte packets into messages.
class UsbAssembler {
public:
    // Returns a whole message when pkt completes one.
    std::optional<Bytes> push(const Bytes &pkt);

private:
    Bytes cur_;
    bool open_ = false;
    uint32_t next_ = 0;
};

// One message per send/recv on a message-preserving descriptor.
class Transport {
public:
    Transport(Mode mode) : mode_(mode) {}
    Mode mode() const { return mode_; }
    // Largest payload behind a header that one message may carry to the host.
    size_t maxPayload() const;
    bool send(int fd, const Bytes &msg);
    // One message or nothing within timeoutMs; false on a closed device.
    bool recv(int fd, int timeoutMs, std::optional<Bytes> &out);
    // Drops the slice with this number of the next message of several slices.
    void dropNextSlice(uint32_t number) { dropSlice_ = number; }
    void setFlagOffset(size_t off) { flagOffset_ = off; }

private:
    Mode mode_;
    UsbAssembler asm_;
    std::atomic<int64_t> dropSlice_{-1};
    size_t flagOffset_ = 0;
};

class FwdBmc;

// One forwarded TCP connection as the BMC sees it.
class Conn {
public:
    bool send(const Bytes &data);
    bool send(const std::string &s) { return send(Bytes(s.begin(), s.end())); }
    // Up to max bytes that have arrived, waiting up to timeoutMs for some;
    // empty when none came (see closed()).
    Bytes recv(size_t max, int timeoutMs);
    // Exactly n bytes unless the connection closes or timeoutMs passes.
    Bytes recvExact(size_t n, int timeoutMs);
    void close();
    bool closed() const;            // the host side closed it
    bool waitClosed(int timeoutMs);
    uint32_t localId() const { return local_; }
    uint32_t peerId() const { return peer_; }
    uint16_t port() const { return port_; }

private:
    friend class FwdBmc;
    FwdBmc *bmc_ = nullptr;
    uint32_t local_ = 0, peer_ = 0;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> in_;
    bool remoteClosed_ = false;
    bool localClosed_ = false;
};

struct Datagram {
    uint16_t port = 0;
    uint32_t linkId = 0;  // the daemon's id: a reply goes back with it
    Bytes data;
};

class FwdBmc {
public:
    explicit FwdBmc(Mode mode);
    ~FwdBmc();
    FwdBmc(const FwdBmc &) = delete;
    FwdBmc &operator=(const FwdBmc &) = delete;

    // The device end: an open descriptor, or a listening SOCK_SEQPACKET
    // socket at path that the daemon connects to (and reconnects to).
    void attachFd(int fd);
    bool serveSocket(const std::string &path);
    void stop();

    Transport &transport() { return tr_; }
    size_t maxPayload() const;

    // BMC -> host TCP. Null when the host refused (retCode set) or no answer.
    std::shared_ptr<Conn> connectTcp(uint16_t port, int timeoutMs = 5000, uint16_t *retCode = nullptr);
    // host -> BMC TCP
    void listenTcp(uint16_t port);
    void unlistenTcp(uint16_t port);
    std::shared_ptr<Conn> acceptTcp(uint16_t port, int timeoutMs = 5000);
    // Echoes every connection to this port in a thread of its own.
    void serveEcho(uint16_t port);
    // Joins every host connection to this BMC-side port with a new TCP
    // connection to 127.0.0.1:target (a BMC service such as its HTTPS).
    void bridgeTcp(uint16_t port, uint16_t target);
    // A port mapping of the BMC: every host connection to the BMC-side port
    // is joined with a new TCP connection to address:targetPort (IPv4 or
    // IPv6 text), as a BMC forwards the ports it maps to the outside. A new
    // mapping of the port replaces the target; unmapTcp refuses connections
    // to it again.
    void mapTcp(uint16_t port, const std::string &address, uint16_t targetPort);
    void unmapTcp(uint16_t port);
    // The other way: a listener on 127.0.0.1 (ephemeral port, returned; 0
    // when it cannot be made) whose connections are carried to the host's
    // local port hostPort through the daemon (connectTcp).
    uint16_t tunnelToHost(uint16_t hostPort);

    // UDP both ways
    bool sendUdp(uint16_t port, const Bytes &data);
    void listenUdp(uint16_t port);
    std::optional<Datagram> recvUdp(uint16_t port, int timeoutMs = 5000);
    bool replyUdp(const Datagram &d, const Bytes &data);
    void serveUdpEcho(uint16_t port);

    // Raw access for protocol tests.
    bool sendRaw(const Bytes &msg);
    std::optional<Bytes> recvUnrouted(int timeoutMs);

    int inits() const { return inits_; }
    int heartbeats() const { return heartbeats_; }
    bool waitInit(int timeoutMs);
    int connections() const;  // devices attached so far

private:
    friend class Conn;
    void readerLoop();
    void acceptLoop();
    void dispatch(const Bytes &msg);
    bool sendMsg(const Bytes &msg);
    uint32_t nextId() { return ++idCounter_; }

    Transport tr_;
    std::mutex fdMu_;
    std::mutex sendMu_;
    int fd_ = -1;
    int listenFd_ = -1;
    std::string listenPath_;
    std::atomic<bool> stop_{false};
    std::thread reader_, acceptor_;
    std::vector<std::thread> helpers_;
    // Port mappings (mapTcp): targets by BMC-side port, one bridge thread per
    // port ever mapped; made and joined under mapMu_.
    std::mutex mapMu_;
    std::map<uint16_t, std::pair<std::string, uint16_t>> mapTargets_;
    std::map<uint16_t, std::thread> mapBridges_;
    std::atomic<int> inits_{0}, heartbeats_{0}, attaches_{0};
    std::atomic<uint32_t> idCounter_{0xB0000000u};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, std::shared_ptr<Conn>> byLocal_;        // daemon id -> conn
    std::map<uint32_t, std::optional<Bytes>> pendingConnect_;  // our id -> answer
    std::set<uint16_t> tcpPorts_;
    std::map<uint16_t, std::deque<std::shared_ptr<Conn>>> accepted_;
    std::set<uint16_t> udpPorts_;
    std::map<uint16_t, std::deque<Datagram>> datagrams_;
    std::deque<Bytes> unrouted_;
};

// ---- host-side clients of the daemon's listen port -------------------

// A relay-style TCP client: connects to 127.0.0.1:listenPort, asks for
// bmcPort, and returns the socket once the 32-byte answer came; -1 when the
// daemon closed the connection instead.
int relayTcpConnect(uint16_t listenPort, uint16_t bmcPort, int timeoutMs = 8000, MsgHeader *answer = nullptr);
// A relay-style UDP exchange: one datagram out, at most one answer back.
std::optional<Bytes> relayUdp(uint16_t listenPort, uint16_t bmcPort, const Bytes &data, int timeoutMs = 8000);

// Small socket helpers for tests.
bool sendAll(int fd, const uint8_t *p, size_t n);
Bytes recvExact(int fd, size_t n, int timeoutMs);
// A loopback TCP echo server on an ephemeral port, in a thread; stops with the object.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread th_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};
// A loopback UDP socket bound to an ephemeral port.
int udpBind(uint16_t *port);

}  // namespace fwd
