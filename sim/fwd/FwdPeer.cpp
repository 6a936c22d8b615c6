/*
 * Plays the BMC end of a port-forwarding link whose messages are a fixed header plus payload, and
 * adds host-side clients and echo servers for exercising it. A reader thread pulls messages out of
 * the current descriptor through Transport, which in USB mode also rebuilds them from slices.
 * dispatch() then sorts them under mu_ into connection buffers, accept queues, datagram queues,
 * connect answers or the unrouted list, where callers wait with a timeout. Outgoing messages go
 * through sendMsg(), which sends one whole message at a time. Echo, bridge and tunnel threads are
 * built on acceptTcp() and connectTcp() and use short waits so that they notice stop_ and can be
 * joined.
 */
#include "FwdPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fwd {

namespace {

using Clock = std::chrono::steady_clock;

// Timeout and poll error both give false. A hangup counts as ready, so the caller's next recv() is
// what discovers the end of the stream.
bool pollIn(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    return r > 0;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever", which would turn an
// expired deadline into a hang.
int remainingMs(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

uint16_t headerPort(const MsgHeader &h) { return ntohs(h.port); }

// Copies the header struct as it lies in memory, so the caller must have put the port in network
// order already; the link ids travel in the machine's own order.
Bytes encode(const MsgHeader &h, const uint8_t *payload, size_t len) {
    Bytes out(kHeaderLen + len);
    std::memcpy(out.data(), &h, kHeaderLen);
    if (len) std::memcpy(out.data() + kHeaderLen, payload, len);
    return out;
}

// Checks only the length. The copy into a local struct avoids reading header fields through a
// possibly misaligned pointer.
std::optional<MsgHeader> decodeHeader(const Bytes &msg) {
    if (msg.size() < kHeaderLen) return std::nullopt;
    MsgHeader h;
    std::memcpy(&h, msg.data(), kHeaderLen);
    return h;
}

// Marks a slice's place in its message: 3 for an only slice, 1 for the first, 2 for the last, 0 in
// between. Four slices therefore carry 1, 0, 0, 2.
static uint32_t tokenFor(size_t index, size_t count) {
    if (count <= 1) return 3;
    if (index == 0) return 1;
    if (index == count - 1) return 2;
    return 0;
}

// Rounds the slice count up: with 450 payload bytes per slice, a 1000-byte message gives (1000 +
// 449) / 450 = 3 slices of 450, 450 and 100 bytes. An empty message still yields one slice, with
// token 3 and length 0, so the receiver sees that it was sent.
std::vector<Bytes> sliceForHost(const Bytes &msg, size_t flagOffset) {
    size_t count = msg.empty() ? 1 : (msg.size() + kUsbSlicePayload - 1) / kUsbSlicePayload;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; i++) {
        size_t off = i * kUsbSlicePayload;
        size_t len = std::min(kUsbSlicePayload, msg.size() - off);
        // Layout is flagOffset zero bytes, two 0xFF marker bytes, the slice header, then the data.
        // The packet is only as long as its content, unlike the fixed-size packets of
        // sliceAsHost().
        Bytes pkt(flagOffset + 2 + sizeof(SliceHeader) + len, 0);
        pkt[flagOffset] = 0xFF;
        pkt[flagOffset + 1] = 0xFF;
        SliceHeader sh{tokenFor(i, count), static_cast<uint32_t>(i), static_cast<uint32_t>(len)};
        std::memcpy(pkt.data() + flagOffset + 2, &sh, sizeof(sh));
        if (len) std::memcpy(pkt.data() + flagOffset + 2 + sizeof(sh), msg.data() + off, len);
        out.push_back(std::move(pkt));
    }
    return out;
}

// Cuts the message as sliceForHost() does, but without the marker and with each packet padded by
// zeros to kUsbPacketLen. The receiver relies on cut_packet_len to leave the padding out, which is
// the form UsbAssembler::push() takes.
std::vector<Bytes> sliceAsHost(const Bytes &msg) {
    size_t count = msg.empty() ? 1 : (msg.size() + kUsbSlicePayload - 1) / kUsbSlicePayload;
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; i++) {
        size_t off = i * kUsbSlicePayload;
        size_t len = std::min(kUsbSlicePayload, msg.size() - off);
        Bytes pkt(kUsbPacketLen, 0);
        SliceHeader sh{tokenFor(i, count), static_cast<uint32_t>(i), static_cast<uint32_t>(len)};
        std::memcpy(pkt.data(), &sh, sizeof(sh));
        if (len) std::memcpy(pkt.data() + sizeof(sh), msg.data() + off, len);
        out.push_back(std::move(pkt));
    }
    return out;
}

// Returns a message only when its last slice arrives. Slices must come in order: if slice 1 is
// lost, slice 2 does not match next_ (still 1) and is ignored, as are those after it, until a
// slice with token 1 or 3 starts afresh. A damaged message is thus lost whole and never delivered
// with a gap.
std::optional<Bytes> UsbAssembler::push(const Bytes &pkt) {
    if (pkt.size() < sizeof(SliceHeader)) return std::nullopt;
    SliceHeader sh;
    std::memcpy(&sh, pkt.data(), sizeof(sh));
    // The claimed length must fit both the slice limit and the bytes really received, or the
    // copies below would read past the packet.
    if (sh.cut_packet_len > kUsbSlicePayload || sizeof(sh) + sh.cut_packet_len > pkt.size()) return std::nullopt;
    const uint8_t *p = pkt.data() + sizeof(sh);
    if (sh.token == 1 || sh.token == 3) {
        if (sh.number != 0) return std::nullopt;
        // A first slice discards whatever was left of an unfinished message.
        cur_.assign(p, p + sh.cut_packet_len);
        open_ = sh.token == 1;
        next_ = 1;
        if (sh.token == 3) return std::move(cur_);
        return std::nullopt;
    }
    if (!open_ || sh.number != next_) return std::nullopt;
    cur_.insert(cur_.end(), p, p + sh.cut_packet_len);
    next_++;
    if (sh.token == 2) {
        open_ = false;
        return std::move(cur_);
    }
    return std::nullopt;
}

// The header shares the daemon's read budget with the payload, so it is subtracted: USB mode
// leaves 128 * 450 = 57600 bytes less kHeaderLen.
size_t Transport::maxPayload() const {
    // The daemon reads at most 128 parts of 1024 (cdev) or 450 (USB) bytes.
    return (mode_ == Mode::Cdev ? 128 * 1024 : 128 * kUsbSlicePayload) - kHeaderLen;
}

bool Transport::send(int fd, const Bytes &msg) {
    if (fd < 0) return false;
    if (mode_ == Mode::Cdev) return ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == (ssize_t)msg.size();
    auto slices = sliceForHost(msg, flagOffset_);
    // dropSlice_ works once: exchange() takes the index and disarms it, and the loop skips that
    // slice while still reporting success. A single-slice message leaves it armed for a later,
    // longer one.
    int64_t drop = slices.size() > 1 ? dropSlice_.exchange(-1) : -1;
    for (size_t i = 0; i < slices.size(); i++) {
        if ((int64_t)i == drop) continue;
        if (::send(fd, slices[i].data(), slices[i].size(), MSG_NOSIGNAL) != (ssize_t)slices[i].size()) return false;
    }
    return true;
}

// False means the peer closed or the descriptor failed. True with an empty `out` means that no
// whole message came in time; slices received so far stay in asm_ and the next call carries on
// from them.
bool Transport::recv(int fd, int timeoutMs, std::optional<Bytes> &out) {
    out.reset();
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!pollIn(fd, remainingMs(until))) return true;
        // Reused by later calls on the same thread. It must exceed the largest message, 128 * 1024
        // bytes in Cdev mode, since a packet socket cuts off what does not fit.
        thread_local Bytes space(256 * 1024);
        ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        Bytes buf(space.begin(), space.begin() + n);
        if (mode_ == Mode::Cdev) {
            out = std::move(buf);
            return true;
        }
        if (auto m = asm_.push(buf)) {
            out = std::move(m);
            return true;
        }
        // A steady flow of slices keeps poll() reporting data even with a timeout of 0, so the
        // deadline needs its own check here.
        if (remainingMs(until) == 0) return true;
    }
}

// ---------------------------------------------------------------- Conn

bool Conn::send(const Bytes &data) {
    // Splits data into messages the daemon can read whole; 60000 bytes in USB mode become two. The
    // loop body runs once even for empty data, which sends a bare header. When false is returned,
    // earlier pieces may already have gone out.
    size_t max = bmc_->maxPayload();
    size_t off = 0;
    do {
        size_t len = std::min(max, data.size() - off);
        MsgHeader h;
        h.type = kData;
        h.port = htons(port_);
        // The names follow the host's view: local_ is the id the host side chose and peer_ is
        // ours, taken from nextId().
        h.peer_link_id = peer_;
        h.local_link_id = local_;
        if (!bmc_->sendMsg(encode(h, data.data() + off, len))) return false;
        off += len;
    } while (off < data.size());
    return true;
}

// Returns as soon as there are bytes, at most `max` of them. An empty result means either a
// timeout or a remote close, so callers ask closed() to tell them apart; bytes buffered before the
// close can still be read after it.
Bytes Conn::recv(size_t max, int timeoutMs) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !in_.empty() || remoteClosed_; });
    size_t n = std::min(max, in_.size());
    Bytes out(in_.begin(), in_.begin() + n);
    in_.erase(in_.begin(), in_.begin() + n);
    return out;
}

// Waits for n bytes, but on a timeout or remote close it hands over the shorter rest, which is
// then gone from the buffer.
Bytes Conn::recvExact(size_t n, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return in_.size() >= n || remoteClosed_; });
    size_t take = std::min(n, in_.size());
    Bytes out(in_.begin(), in_.begin() + take);
    in_.erase(in_.begin(), in_.begin() + take);
    return out;
}

// Only the first call sends kClose. mu_ is released before bmc_->mu_ is taken because stop() locks
// them in the opposite order, and holding both here could deadlock. Once the entry is erased, late
// messages for this id end up in the unrouted list.
void Conn::close() {
    {
        std::lock_guard lk(mu_);
        if (localClosed_) return;
        localClosed_ = true;
    }
    MsgHeader h;
    h.type = kClose;
    h.port = htons(port_);
    h.peer_link_id = peer_;
    h.local_link_id = local_;
    bmc_->sendMsg(encode(h));
    std::lock_guard lk(bmc_->mu_);
    bmc_->byLocal_.erase(local_);
}

// Reports the remote side's close, or the end of the FwdBmc, but not our own close(). Unread bytes
// may still be buffered.
bool Conn::closed() const {
    std::lock_guard lk(mu_);
    return remoteClosed_;
}

bool Conn::waitClosed(int timeoutMs) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return remoteClosed_; });
}

// -------------------------------------------------------------- FwdBmc

FwdBmc::FwdBmc(Mode mode) : tr_(mode) { reader_ = std::thread([this] { readerLoop(); }); }

FwdBmc::~FwdBmc() { stop(); }

// Shuts down in dependency order: acceptor and reader first, so no new connections or messages
// appear, then waiters are woken and connections marked closed, which lets the helper and bridge
// threads end and be joined. The descriptors are closed last. A second call returns at once, even
// while the first is still working.
void FwdBmc::stop() {
    if (stop_.exchange(true)) return;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lk(mu_);
        // stop_ is set without mu_, so notifying with mu_ held makes sure that a waiter which has
        // just seen stop_ as false is already asleep and gets the wakeup.
        cv_.notify_all();
        for (auto &[id, c] : byLocal_) {
            std::lock_guard l2(c->mu_);
            c->remoteClosed_ = true;
            c->cv_.notify_all();
        }
    }
    for (auto &t : helpers_)
        if (t.joinable()) t.join();
    std::map<uint16_t, std::thread> bridges;
    {
        std::lock_guard ml(mapMu_);
        // Bridge threads lock mapMu_ to look up their target, so joining them with it held would
        // deadlock. They are moved out first and joined afterwards.
        bridges.swap(mapBridges_);
    }
    for (auto &[port, t] : bridges)
        if (t.joinable()) t.join();
    std::lock_guard lk(fdMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (!listenPath_.empty()) ::unlink(listenPath_.c_str());
}

// Takes ownership of fd and closes the one it replaces, so the link has one descriptor at a time.
void FwdBmc::attachFd(int fd) {
    std::lock_guard lk(fdMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    attaches_++;
}

// Counts the attachments made so far, not the descriptors open now.
int FwdBmc::connections() const { return attaches_; }

bool FwdBmc::serveSocket(const std::string &path) {
    // A SEQPACKET socket keeps message boundaries, so one send is one message, as on the character
    // device.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that strcpy() writes.
    if (path.size() >= sizeof(sun.sun_path)) {
        ::close(fd);
        return false;
    }
    std::strcpy(sun.sun_path, path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, (sockaddr *)&sun, sizeof(sun)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0666);
    listenFd_ = fd;
    listenPath_ = path;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// A new client takes over the link, since attachFd() closes the previous one. The 50 ms wait
// bounds how long stop() waits for this thread.
void FwdBmc::acceptLoop() {
    while (!stop_) {
        if (!pollIn(listenFd_, 50)) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) attachFd(c);
    }
}

size_t FwdBmc::maxPayload() const { return tr_.maxPayload(); }

// sendMu_ is held for the whole message, because slices of two messages mixed together could not
// be put back together. fdMu_ is held only to copy the descriptor, so a blocked send does not hold
// up attachFd() or the reader. Returns false while nothing is attached.
bool FwdBmc::sendMsg(const Bytes &msg) {
    std::lock_guard lk(sendMu_);
    int fd;
    {
        std::lock_guard l2(fdMu_);
        fd = fd_;
    }
    return tr_.send(fd, msg);
}

bool FwdBmc::sendRaw(const Bytes &msg) { return sendMsg(msg); }

void FwdBmc::readerLoop() {
    while (!stop_) {
        int fd;
        {
            std::lock_guard lk(fdMu_);
            fd = fd_;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::optional<Bytes> msg;
        if (!tr_.recv(fd, 50, msg)) {
            // the host closed its end of the device: forget it
            std::lock_guard lk(fdMu_);
            // attachFd() may have put in a new descriptor during the recv, having closed the old
            // one itself. Only a descriptor that is still current is closed and cleared.
            if (fd_ == fd) {
                ::close(fd_);
                fd_ = -1;
            }
            continue;
        }
        if (msg) dispatch(*msg);
    }
}

// Runs on the reader thread, and the order of the tests decides where a message goes: too short
// for a header, init, heartbeat, answer to connectTcp(), traffic of a known connection, new TCP
// request, datagram for a listened port. What matches none of these goes to unrouted_.
void FwdBmc::dispatch(const Bytes &msg) {
    auto h = decodeHeader(msg);
    std::unique_lock lk(mu_);
    if (!h) {
        unrouted_.push_back(msg);
        cv_.notify_all();
        return;
    }
    if (h->type == kInit) {
        inits_++;
        cv_.notify_all();
        return;
    }
    if (h->type == kHeartbeat) {
        heartbeats_++;
        return;
    }
    // Answer to one of our connect requests: keyed by our id.
    if (h->local_link_id == 0 || (pendingConnect_.count(h->peer_link_id) && !pendingConnect_[h->peer_link_id])) {
        auto it = pendingConnect_.find(h->peer_link_id);
        // Only the first response or close fills the slot; a close here means that the host
        // refused the connection.
        if (it != pendingConnect_.end() && !it->second &&
            (h->type == kConnectResponse || h->type == kClose)) {
            it->second = msg;
            cv_.notify_all();
            return;
        }
    }
    auto cit = byLocal_.find(h->local_link_id);
    if (cit != byLocal_.end() && (h->type == kData || h->type == kClose)) {
        // The shared_ptr copy keeps the connection alive once its map entry is erased and mu_ is
        // released.
        auto c = cit->second;
        if (h->type == kClose) byLocal_.erase(cit);
        lk.unlock();
        std::lock_guard l2(c->mu_);
        if (h->type == kData)
            c->in_.insert(c->in_.end(), msg.begin() + kHeaderLen, msg.end());
        else
            c->remoteClosed_ = true;
        c->cv_.notify_all();
        return;
    }
    uint16_t port = headerPort(*h);
    if (h->type == kConnectRequest && h->protocol == 0) {
        // The answer starts as a copy of the request, so the port, still in network order, and the
        // host's link id go back unchanged.
        MsgHeader ans = *h;
        ans.source = 0;
        if (tcpPorts_.count(port)) {
            auto c = std::make_shared<Conn>();
            c->bmc_ = this;
            c->local_ = h->local_link_id;
            c->peer_ = nextId();
            c->port_ = port;
            ans.type = kConnectResponse;
            ans.peer_link_id = c->peer_;
            // Registered before the answer is sent, so that data the host sends right after it
            // finds the connection.
            byLocal_[c->local_] = c;
            accepted_[port].push_back(c);
            cv_.notify_all();
        } else {
            ans.type = kClose;
            ans.ret_code = 1;
        }
        // Sending can block, so mu_ is released first; otherwise a slow host would stall each
        // caller that needs the queues.
        lk.unlock();
        sendMsg(encode(ans));
        return;
    }
    if (h->type == kData && h->protocol != 0 && udpPorts_.count(port)) {
        datagrams_[port].push_back(Datagram{port, h->local_link_id, Bytes(msg.begin() + kHeaderLen, msg.end())});
        cv_.notify_all();
        return;
    }
    unrouted_.push_back(msg);
    cv_.notify_all();
}

// Tests a counter, so it returns true at once when an init message came earlier. stop() does not
// cut the wait short.
bool FwdBmc::waitInit(int timeoutMs) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return inits_ > 0; });
}

// Returns null on a failed send, a timeout, stop() or a refusal. retCode is written only when an
// answer came, so a refusal can be told from silence.
std::shared_ptr<Conn> FwdBmc::connectTcp(uint16_t port, int timeoutMs, uint16_t *retCode) {
    uint32_t id = nextId();
    {
        std::lock_guard lk(mu_);
        // The empty slot must exist before the request goes out, or a quick answer would find
        // nothing to fill and land in the unrouted list.
        pendingConnect_[id] = std::nullopt;
    }
    MsgHeader h;
    h.type = kConnectRequest;
    h.port = htons(port);
    h.peer_link_id = id;
    if (!sendMsg(encode(h))) {
        std::lock_guard lk(mu_);
        pendingConnect_.erase(id);
        return nullptr;
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pendingConnect_[id].has_value() || stop_; });
    auto answer = pendingConnect_[id];
    pendingConnect_.erase(id);
    if (!answer) return nullptr;
    // dispatch() stores only messages whose header it could decode, so this result always holds a
    // value.
    auto a = decodeHeader(*answer);
    if (retCode) *retCode = a->ret_code;
    if (a->type != kConnectResponse) return nullptr;
    auto c = std::make_shared<Conn>();
    c->bmc_ = this;
    c->local_ = a->local_link_id;
    c->peer_ = id;
    c->port_ = port;
    byLocal_[c->local_] = c;
    return c;
}

void FwdBmc::listenTcp(uint16_t port) {
    std::lock_guard lk(mu_);
    tcpPorts_.insert(port);
}

// Affects new requests only; connections already open or waiting in the accept queue stay.
void FwdBmc::unlistenTcp(uint16_t port) {
    std::lock_guard lk(mu_);
    tcpPorts_.erase(port);
}

// Looks at the queue after the wait whatever ended it, so a connection already queued is still
// handed out after stop().
std::shared_ptr<Conn> FwdBmc::acceptTcp(uint16_t port, int timeoutMs) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !accepted_[port].empty() || stop_; });
    if (accepted_[port].empty()) return nullptr;
    auto c = accepted_[port].front();
    accepted_[port].pop_front();
    return c;
}

void FwdBmc::serveEcho(uint16_t port) {
    listenTcp(port);
    helpers_.emplace_back([this, port] {
        std::vector<std::thread> per;
        while (!stop_) {
            auto c = acceptTcp(port, 50);
            if (!c) continue;
            per.emplace_back([this, c] {
                while (!stop_) {
                    // Looks at closed() only when nothing was read, so bytes already buffered when
                    // the close is seen are echoed first.
                    Bytes b = c->recv(1 << 20, 20);
                    if (!b.empty()) c->send(b);
                    else if (c->closed()) break;
                }
                c->close();
            });
        }
        for (auto &t : per) t.join();
    });
}

namespace {

// Carries bytes both ways between a forwarded connection and a socket until
// either side closes or the peer stops; closes both.
void joinConnection(const std::atomic<bool> &stop, const std::shared_ptr<Conn> &c, int fd) {
    // An extra thread carries connection to socket while the calling thread carries socket to
    // connection. Whichever ends first sets `done`, and the other sees it within about 20 ms
    // unless it is blocked in a send.
    std::atomic<bool> done{false};
    std::thread toSocket([&] {
        while (!stop && !done) {
            Bytes b = c->recv(1 << 16, 20);
            if (!b.empty()) {
                if (!sendAll(fd, b.data(), b.size())) break;
            } else if (c->closed()) {
                break;
            }
        }
        done = true;
        ::shutdown(fd, SHUT_RDWR);
    });
    uint8_t buf[1 << 16];
    while (!stop && !done) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r == 0) continue;
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = r > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0 || !c->send(Bytes(buf, buf + n))) break;
    }
    done = true;
    // The writer thread uses fd and local variables of this function, so it has to end before fd
    // is closed and the function returns.
    toSocket.join();
    c->close();
    ::close(fd);
}

int loopbackConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to address:port (IPv4 or IPv6 text) within timeoutMs;
// -1 when it cannot be made.
int connectTo(const std::string &address, uint16_t port, int timeoutMs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Both pointers view the same storage; the family is set only once the text has parsed as that
    // kind of address.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return -1;
    }
    // Non-blocking so that poll() can limit the connect time, which a blocking connect() would
    // leave to the kernel.
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t elen = sizeof err;
        // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
        if (errno != EINPROGRESS || ::poll(&p, 1, timeoutMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Back to blocking mode, because sendAll() treats EAGAIN as a failure and would end the
    // connection when the socket buffer fills.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// Calling it again for a port swaps the target: connections accepted later use the new one while
// open ones keep theirs. The bridge thread outlives unmapTcp() and is reused by the next mapping.
void FwdBmc::mapTcp(uint16_t port, const std::string &address, uint16_t targetPort) {
    std::lock_guard ml(mapMu_);
    // Checked under mapMu_, which stop() takes after setting stop_. Either the flag is seen here,
    // or the new thread is in the map when stop() collects the threads to join.
    if (stop_) return;
    mapTargets_[port] = {address, targetPort};
    listenTcp(port);
    if (mapBridges_.count(port)) return;
    mapBridges_[port] = std::thread([this, port] {
        std::vector<std::thread> per;
        while (!stop_) {
            auto c = acceptTcp(port, 50);
            if (!c) continue;
            // The target is copied out so that a connect of up to 5 seconds does not hold mapMu_.
            // It is missing when the port was unmapped after the connection was queued, and the
            // connection is then closed.
            std::optional<std::pair<std::string, uint16_t>> target;
            {
                std::lock_guard l(mapMu_);
                auto it = mapTargets_.find(port);
                if (it != mapTargets_.end()) target = it->second;
            }
            int fd = target ? connectTo(target->first, target->second, 5000) : -1;
            if (fd < 0) {
                c->close();
                continue;
            }
            per.emplace_back([this, c, fd] { joinConnection(stop_, c, fd); });
        }
        for (auto &t : per) t.join();
    });
}

void FwdBmc::unmapTcp(uint16_t port) {
    std::lock_guard ml(mapMu_);
    mapTargets_.erase(port);
    unlistenTcp(port);
}

void FwdBmc::bridgeTcp(uint16_t port, uint16_t target) {
    listenTcp(port);
    helpers_.emplace_back([this, port, target] {
        std::vector<std::thread> per;
        while (!stop_) {
            auto c = acceptTcp(port, 50);
            if (!c) continue;
            int fd = loopbackConnect(target);
            if (fd < 0) {
                c->close();
                continue;
            }
            per.emplace_back([this, c, fd] { joinConnection(stop_, c, fd); });
        }
        for (auto &t : per) t.join();
    });
}

// The reverse of bridgeTcp(): local TCP clients are carried to a port on the host. Binding with
// port 0 lets the kernel choose a free one, which getsockname() reads back for the caller; 0 is
// returned on failure.
uint16_t FwdBmc::tunnelToHost(uint16_t hostPort) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(lfd);
        return 0;
    }
    helpers_.emplace_back([this, lfd, hostPort] {
        std::vector<std::thread> per;
        while (!stop_) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto c = connectTcp(hostPort);
            if (!c) {
                ::close(fd);
                continue;
            }
            per.emplace_back([this, c, fd] { joinConnection(stop_, c, fd); });
        }
        for (auto &t : per) t.join();
        ::close(lfd);
    });
    return ntohs(a.sin_port);
}

// The data goes out as one message, not split as in Conn::send(), so it must fit in maxPayload().
bool FwdBmc::sendUdp(uint16_t port, const Bytes &data) {
    MsgHeader h;
    h.type = kData;
    h.protocol = 1;
    h.port = htons(port);
    h.peer_link_id = nextId();
    return sendMsg(encode(h, data.data(), data.size()));
}

// Must come before the datagrams do; those for a port not listed here go to the unrouted list.
void FwdBmc::listenUdp(uint16_t port) {
    std::lock_guard lk(mu_);
    udpPorts_.insert(port);
}

std::optional<Datagram> FwdBmc::recvUdp(uint16_t port, int timeoutMs) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !datagrams_[port].empty() || stop_; });
    if (datagrams_[port].empty()) return std::nullopt;
    auto d = datagrams_[port].front();
    datagrams_[port].pop_front();
    return d;
}

bool FwdBmc::replyUdp(const Datagram &d, const Bytes &data) {
    MsgHeader h;
    h.type = kData;
    h.protocol = 1;
    h.port = htons(d.port);
    h.peer_link_id = nextId();
    // The link id saved from the received datagram goes back in the reply, so the host can match
    // it to the sender.
    h.local_link_id = d.linkId;
    return sendMsg(encode(h, data.data(), data.size()));
}

void FwdBmc::serveUdpEcho(uint16_t port) {
    listenUdp(port);
    helpers_.emplace_back([this, port] {
        while (!stop_) {
            if (auto d = recvUdp(port, 50)) replyUdp(*d, d->data);
        }
    });
}

std::optional<Bytes> FwdBmc::recvUnrouted(int timeoutMs) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !unrouted_.empty() || stop_; });
    if (unrouted_.empty()) return std::nullopt;
    auto m = unrouted_.front();
    unrouted_.pop_front();
    return m;
}

// ------------------------------------------------------- host helpers

bool sendAll(int fd, const uint8_t *p, size_t n) {
    // send() may take only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The timeout covers the whole read, not each piece; on expiry, end of stream or error the result
// is shorter than n. The read size is capped at what is missing, so later bytes stay in the
// socket.
Bytes recvExact(int fd, size_t n, int timeoutMs) {
    Bytes out;
    out.reserve(n);
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        if (!pollIn(fd, remainingMs(until))) break;
        uint8_t buf[65536];
        ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

static int tcpConnectLoopback(uint16_t port) {
    int fd = loopbackConnect(port);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// Opens a relayed connection as a host program would: a header naming the BMC port goes first, and
// one header comes back. A valid descriptor only means that an answer came, so the caller must
// look at its type to learn whether the BMC accepted. The descriptor is the caller's to close, and
// its next bytes are connection data.
int relayTcpConnect(uint16_t listenPort, uint16_t bmcPort, int timeoutMs, MsgHeader *answer) {
    int fd = tcpConnectLoopback(listenPort);
    if (fd < 0) return -1;
    MsgHeader h;
    h.source = 1;
    h.port = htons(bmcPort);
    if (!sendAll(fd, reinterpret_cast<uint8_t *>(&h), kHeaderLen)) {
        ::close(fd);
        return -1;
    }
    Bytes a = recvExact(fd, kHeaderLen, timeoutMs);
    if (a.size() != kHeaderLen) {
        ::close(fd);
        return -1;
    }
    if (answer) std::memcpy(answer, a.data(), kHeaderLen);
    return fd;
}

// The relay closing the connection marks the end of the reply, so bytes are collected until then.
// If the time runs out first, what came is dropped and nullopt returned; a close without data
// gives an empty reply.
std::optional<Bytes> relayUdp(uint16_t listenPort, uint16_t bmcPort, const Bytes &data, int timeoutMs) {
    int fd = tcpConnectLoopback(listenPort);
    if (fd < 0) return std::nullopt;
    MsgHeader h;
    h.type = kData;
    h.source = 1;
    h.protocol = 1;
    h.port = htons(bmcPort);
    Bytes msg = encode(h, data.data(), data.size());
    if (!sendAll(fd, msg.data(), msg.size())) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out;
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool eof = false;
    while (!eof && pollIn(fd, remainingMs(until))) {
        uint8_t buf[65536];
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) eof = true;
        else out.insert(out.end(), buf, buf + r);
    }
    ::close(fd);
    if (!eof) return std::nullopt;
    return out;
}

// Listens on a loopback port picked by the kernel and gives each client its own thread, which
// sends back what it reads.
EchoServer::EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, (sockaddr *)&a, sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
        while (!stop_) {
            if (!pollIn(fd_, 20)) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            accepted_++;
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, c] {
                uint8_t buf[65536];
                while (!stop_) {
                    if (!pollIn(c, 20)) continue;
                    ssize_t r = ::recv(c, buf, sizeof(buf), 0);
                    if (r <= 0) break;
                    if (!sendAll(c, buf, (size_t)r)) break;
                }
                ::close(c);
            });
        }
    });
}

// The accepting thread is joined first, so workers_ can no longer grow while its threads are
// joined.
EchoServer::~EchoServer() {
    stop_ = true;
    th_.join();
    std::lock_guard lk(mu_);
    for (auto &t : workers_) t.join();
    ::close(fd_);
}

// Binds to a free loopback port and reports it through `port`, which must not be null. The caller
// owns the socket.
int udpBind(uint16_t *port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace fwd
