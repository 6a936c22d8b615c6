// Serves a small FUSE directory whose regular files behave like message devices: one host write is
// one message in, and host reads take queued messages out. A single loop thread receives kernel
// requests and passes them through the op functions to the Device with that inode, while other
// threads call pushToHost, popFromHost or setPresent. Reads that find no data are parked and
// answered later by whichever call brings data, absence, an interrupt or shutdown. State changes
// happen under a device's mutex, but replies and poll notifications are collected there and sent
// after it is released. DevFs::start must mount before requests flow, and stop joins the loop
// before it answers what is left.
#define FUSE_USE_VERSION 35
#include "sim/devfs/DevFs.h"

#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace sim::devfs {

namespace {

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;

DevFs* fsOf(fuse_req_t req) { return static_cast<DevFs*>(fuse_req_userdata(req)); }

// The file type is always a regular file, so a caller's stat shows no character device; only the
// permission bits of mode are kept. For a directory mode is ignored.
void fillAttr(struct stat* st, fuse_ino_t ino, mode_t mode, bool dir) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | (mode & 07777));
  st->st_nlink = dir ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_blksize = 4096;
}

void opInit(void*, struct fuse_conn_info* conn) {
  // Plain reads and writes only: one request carries one whole message.
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Bounds the payload of one write request; a max_read of zero leaves reads without a limit of
  // their own.
  conn->max_write = kMaxMessage;
  conn->max_read = 0;
}

// The tree is flat, so a name under any parent but the root does not exist. An absent device is
// reported as missing although it keeps its inode.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != kRootIno) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  auto dev = fsOf(req)->deviceByName(name);
  if (!dev || !dev->present()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct fuse_entry_param e;
  std::memset(&e, 0, sizeof(e));
  e.ino = dev->ino();
  fillAttr(&e.attr, e.ino, dev->mode(), false);
  // Zero timeouts keep the kernel from caching the name or the attributes, so a change made by
  // setPresent shows at the next lookup.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

// Unlike opLookup this does not test present(), so a device that has gone still yields attributes
// to a holder of its inode.
void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  struct stat st;
  if (ino == kRootIno) {
    fillAttr(&st, ino, 0, true);
    fuse_reply_attr(req, &st, 0);
    return;
  }
  auto dev = fsOf(req)->deviceByIno(ino);
  if (!dev) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fillAttr(&st, ino, dev->mode(), false);
  fuse_reply_attr(req, &st, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, struct fuse_file_info* fi) {
  // Truncation and time changes are accepted and have no effect.
  opGetattr(req, ino, fi);
}

// The offset is an index into the entries, and each entry carries the index of its successor. With
// ".", ".." and one device, a buffer that fits two entries ends at offset 2, and the next call
// starts at the device. An offset past the end gives an empty reply, which ends the listing.
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  if (ino != kRootIno) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> entries;
  struct stat st;
  fillAttr(&st, kRootIno, 0, true);
  entries.push_back({".", st});
  entries.push_back({"..", st});
  for (const auto& dev : fsOf(req)->devices()) {
    if (!dev->present()) continue;
    fillAttr(&st, dev->ino(), dev->mode(), false);
    entries.push_back({dev->name(), st});
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                    &entries[i].second, static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the space it needs even when the entry does not fit, and then
    // writes nothing, so the entry is left for the next call.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (ino == kRootIno) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  auto dev = fsOf(req)->deviceByIno(ino);
  if (!dev) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  uint64_t fh = 0;
  int err = dev->onOpen(&fh);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = fh;
  // Direct I/O bypasses the page cache, so reads reach the device with the caller's size and a
  // short or empty answer is passed on as it is. Messages have no position, hence nonseekable.
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  // When the open reply cannot be delivered the kernel sends no release for this handle, so the
  // open is undone here to keep openCount_ right.
  if (fuse_reply_open(req, fi) != 0) dev->onRelease(fh);
}

void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (auto dev = fsOf(req)->deviceByIno(ino)) dev->onRelease(fi->fh);
  fuse_reply_err(req, 0);
}

void opFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, struct fuse_file_info* fi) {
  auto dev = fsOf(req)->deviceByIno(ino);
  if (!dev) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  dev->onRead(req, size, (fi->flags & O_NONBLOCK) != 0);
}

// A message is taken whole or refused with an error; a partial count is never reported.
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t,
             struct fuse_file_info*) {
  auto dev = fsOf(req)->deviceByIno(ino);
  if (!dev) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  int err = dev->onWrite(buf, size);
  if (err != 0)
    fuse_reply_err(req, err);
  else
    fuse_reply_write(req, size);
}

// The poll handle belongs to the callee, so it must be destroyed or stored on every path. It is
// null when the kernel wants no later notification.
void opPoll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct fuse_pollhandle* ph) {
  auto dev = fsOf(req)->deviceByIno(ino);
  if (!dev) {
    if (ph) fuse_pollhandle_destroy(ph);
    fuse_reply_poll(req, POLLERR | POLLHUP);
    return;
  }
  dev->onPoll(req, fi->fh, ph);
}

// Runs on libfuse's interrupt path; data is the Device that onRead registered with the request.
void interruptRead(fuse_req_t req, void* data) { static_cast<Device*>(data)->onInterrupt(req); }

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readdir = opReaddir;
  ops.open = opOpen;
  ops.release = opRelease;
  ops.flush = opFlush;
  ops.read = opRead;
  ops.write = opWrite;
  ops.poll = opPoll;
  return ops;
}();

}  // namespace

// ---------------------------------------------------------------- Device

Device::Device(DevFs* owner, DeviceOptions options, uint64_t ino)
    : owner_(owner), options_(std::move(options)), ino_(ino) {}

// Handles still registered are owned here and are freed without a notification.
Device::~Device() {
  for (auto& [fh, ph] : pollHandles_) fuse_pollhandle_destroy(ph);
}

std::string Device::path() const { return owner_->mountPoint() + "/" + options_.name; }

// A pending empty read counts as readable, otherwise a poller would never come to collect it. The
// caller holds mu_.
bool Device::readableLocked() const { return pendingEnd_ || !toHost_.empty(); }

// Takes the result of one read from the queue. No value with *err at 0 means nothing is there and
// the reader may wait; no value with *err set is a failure; an empty value is a real zero-length
// read.
std::optional<Bytes> Device::takeLocked(size_t size, int* err) {
  *err = 0;
  if (pendingEnd_) {
    pendingEnd_ = false;
    return Bytes{};
  }
  if (toHost_.empty()) return std::nullopt;
  Bytes& front = toHost_.front();
  size_t remaining = front.size() - toHostOffset_;
  // The message stays at the front, so a later read with a larger buffer can still get it.
  if (options_.readMode == ReadMode::TooBig && remaining > size) {
    *err = EMSGSIZE;
    return std::nullopt;
  }
  size_t n = std::min(size, remaining);
  Bytes out(front.begin() + static_cast<std::ptrdiff_t>(toHostOffset_),
            front.begin() + static_cast<std::ptrdiff_t>(toHostOffset_ + n));
  // In Split mode a 10-byte message read 4 bytes at a time gives 4, 4 and 2, and the short last
  // piece marks its end. An 8-byte message gives 4 and 4, which leaves the end unclear, so
  // pendingEnd_ makes the next read return nothing. In the other modes what does not fit is
  // dropped with the message.
  if (options_.readMode == ReadMode::Split && n < remaining) {
    toHostOffset_ += n;
  } else {
    bool filled = n == size && n > 0;
    toHost_.pop_front();
    toHostOffset_ = 0;
    if (options_.readMode == ReadMode::Split && filled) pendingEnd_ = true;
  }
  return out;
}

// Answers waiting readers in arrival order until the data runs out. It only collects the replies,
// as the caller holds mu_ and must send them after unlocking. With the device absent it empties
// the whole list with ENODEV.
void Device::serveParkedLocked(std::vector<Reply>* replies) {
  while (!parked_.empty()) {
    if (!present_) {
      replies->push_back({parked_.front().req, ENODEV, {}});
      parked_.pop_front();
      continue;
    }
    int err = 0;
    auto data = takeLocked(parked_.front().size, &err);
    if (err != 0) {
      replies->push_back({parked_.front().req, err, {}});
      parked_.pop_front();
      continue;
    }
    if (!data) break;
    replies->push_back({parked_.front().req, 0, std::move(*data)});
    parked_.pop_front();
  }
}

// Hands ownership to the caller and forgets the handles, so each is notified at most once; a
// poller registers again with its next poll.
std::vector<fuse_pollhandle*> Device::takePollHandlesLocked() {
  std::vector<fuse_pollhandle*> out;
  for (auto& [fh, ph] : pollHandles_) out.push_back(ph);
  pollHandles_.clear();
  return out;
}

void Device::sendReplies(std::vector<Reply>& replies) {
  for (auto& r : replies) {
    if (r.err != 0)
      fuse_reply_err(r.req, r.err);
    else
      fuse_reply_buf(r.req, reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  replies.clear();
}

void Device::notifyPolls(std::vector<fuse_pollhandle*>& handles) {
  for (auto* ph : handles) {
    fuse_lowlevel_notify_poll(ph);
    fuse_pollhandle_destroy(ph);
  }
  handles.clear();
}

// Queues even while the device is absent; the message then waits for its return. Parked readers
// are served first, so pollers are woken only if something is left to read.
void Device::pushToHost(Bytes message) {
  std::vector<Reply> replies;
  std::vector<fuse_pollhandle*> polls;
  {
    std::lock_guard lock(mu_);
    toHost_.push_back(std::move(message));
    serveParkedLocked(&replies);
    if (readableLocked()) polls = takePollHandlesLocked();
  }
  sendReplies(replies);
  notifyPolls(polls);
}

// Sees only messages written while no handler was set. The predicate covers spurious wakeups, and
// a zero timeout just checks the queue.
std::optional<Bytes> Device::popFromHost(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!fromHostCv_.wait_for(lock, timeout, [&] { return !fromHost_.empty(); })) return std::nullopt;
  Bytes out = std::move(fromHost_.front());
  fromHost_.pop_front();
  return out;
}

// An empty handler sends later writes back to the fromHost_ queue. Messages already queued there
// are not passed to a new handler.
void Device::setHostWriteHandler(std::function<void(Bytes)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Pollers are woken in both directions, so they poll again and see either the error bits or the
// device's return. Queued messages are kept; going absent fails parked reads with ENODEV.
void Device::setPresent(bool present) {
  std::vector<Reply> replies;
  std::vector<fuse_pollhandle*> polls;
  {
    std::lock_guard lock(mu_);
    present_ = present;
    serveParkedLocked(&replies);
    polls = takePollHandlesLocked();
  }
  sendReplies(replies);
  notifyPolls(polls);
}

bool Device::present() const {
  std::lock_guard lock(mu_);
  return present_;
}

size_t Device::openCount() const {
  std::lock_guard lock(mu_);
  return openCount_;
}

uint64_t Device::openedTotal() const {
  std::lock_guard lock(mu_);
  return openedTotal_;
}

// Counts messages, not bytes: a partly read one still counts as one, and a pending empty read is
// not counted.
size_t Device::pendingToHost() const {
  std::lock_guard lock(mu_);
  return toHost_.size();
}

size_t Device::pendingFromHost() const {
  std::lock_guard lock(mu_);
  return fromHost_.size();
}

int Device::onOpen(uint64_t* fh) {
  std::lock_guard lock(mu_);
  if (!present_) return ENOENT;
  *fh = nextFh_++;
  openFhs_.insert(*fh);
  ++openCount_;
  ++openedTotal_;
  return 0;
}

void Device::onRelease(uint64_t fh) {
  fuse_pollhandle* ph = nullptr;
  {
    std::lock_guard lock(mu_);
    // The count drops only for a handle that is still known, so a repeated release cannot lower it
    // twice.
    if (openFhs_.erase(fh) != 0 && openCount_ > 0) --openCount_;
    auto it = pollHandles_.find(fh);
    if (it != pollHandles_.end()) {
      ph = it->second;
      pollHandles_.erase(it);
    }
  }
  if (ph) fuse_pollhandle_destroy(ph);
}

// Either answers the request or parks it. The mutex is free while the interrupt function is
// registered, because libfuse may call onInterrupt at once and that locks mu_ as well.
void Device::onRead(fuse_req* req, size_t size, bool nonBlocking) {
  {
    std::lock_guard lock(mu_);
    earlyInterrupts_.erase(req);  // a stale entry of a freed request
  }
  // Registered before the request becomes visible to other threads; an
  // interrupt that already arrived calls onInterrupt right here.
  fuse_req_interrupt_func(req, interruptRead, this);
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mu_);
    // The interrupt came between the registration and this lock, when the request was not yet in
    // parked_ to be found. Parking it now would leave it waiting for a signal already spent.
    if (earlyInterrupts_.erase(req) != 0) {
      replies.push_back({req, EINTR, {}});
    } else if (!present_) {
      replies.push_back({req, ENODEV, {}});
    } else if (!parked_.empty()) {
      // Keep the order of readers.
      if (nonBlocking)
        replies.push_back({req, EAGAIN, {}});
      else
        parked_.push_back({req, size});
    } else {
      int err = 0;
      auto data = takeLocked(size, &err);
      if (err != 0)
        replies.push_back({req, err, {}});
      else if (data)
        replies.push_back({req, 0, std::move(*data)});
      else if (nonBlocking)
        replies.push_back({req, EAGAIN, {}});
      else
        parked_.push_back({req, size});
    }
  }
  sendReplies(replies);
}

void Device::onInterrupt(fuse_req* req) {
  std::lock_guard lock(mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->req == req) {
      parked_.erase(it);
      // Replied from the loop once libfuse has released the request's locks.
      owner_->queueInterruptReply(req);
      return;
    }
  }
  // The request is not parked: either onRead has yet to decide, and will find this entry, or it
  // was already answered. In the second case the entry goes stale and is erased when a new read
  // has the same address.
  earlyInterrupts_.insert(req);
}

int Device::onWrite(const char* data, size_t size) {
  std::function<void(Bytes)> handler;
  Bytes message(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
  {
    std::lock_guard lock(mu_);
    if (!present_) return ENODEV;
    if (size > kMaxMessage) return E2BIG;
    // The handler is copied under the lock and called after it, so it can call pushToHost on this
    // device without deadlock. It runs on the loop thread, and other requests wait until it
    // returns.
    handler = handler_;
    if (!handler) {
      fromHost_.push_back(std::move(message));
      fromHostCv_.notify_all();
      return 0;
    }
  }
  handler(std::move(message));
  return 0;
}

// A present device is always writable. A handle is stored only when there is nothing to read yet,
// one per open file, and a newer one replaces the older, which is freed.
void Device::onPoll(fuse_req* req, uint64_t fh, fuse_pollhandle* ph) {
  unsigned revents = 0;
  fuse_pollhandle* old = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!present_) {
      revents = POLLERR | POLLHUP;
    } else {
      revents = POLLOUT | POLLWRNORM;
      if (readableLocked()) revents |= POLLIN | POLLRDNORM;
    }
    if (ph) {
      if (revents & (POLLIN | POLLERR)) {
        old = ph;  // already ready: nothing to notify later
      } else {
        auto it = pollHandles_.find(fh);
        if (it != pollHandles_.end()) old = it->second;
        pollHandles_[fh] = ph;
      }
    }
  }
  if (old) fuse_pollhandle_destroy(old);
  fuse_reply_poll(req, revents);
}

// Used by DevFs::stop once the loop has ended, so poll handles are freed without notifying. Unlike
// setPresent it leaves the presence flag and the queues alone.
void Device::abortReads(int err) {
  std::vector<Reply> replies;
  std::vector<fuse_pollhandle*> polls;
  {
    std::lock_guard lock(mu_);
    for (auto& p : parked_) replies.push_back({p.req, err, {}});
    parked_.clear();
    polls = takePollHandlesLocked();
  }
  sendReplies(replies);
  for (auto* ph : polls) fuse_pollhandle_destroy(ph);
}

// ---------------------------------------------------------------- DevFs

DevFs::DevFs(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {
  while (mountPoint_.size() > 1 && mountPoint_.back() == '/') mountPoint_.pop_back();
}

DevFs::~DevFs() { stop(); }

// A name already in use returns the existing device and ignores the new options.
std::shared_ptr<Device> DevFs::addDevice(DeviceOptions options) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d->name() == options.name) return d;
  // The first device gets inode 2, just above the root's 1, and deviceByIno turns 2 back into
  // index 0. This holds only while devices_ is never reordered or shrunk.
  uint64_t ino = FUSE_ROOT_ID + 1 + devices_.size();
  auto dev = std::make_shared<Device>(this, std::move(options), ino);
  devices_.push_back(dev);
  return dev;
}

std::shared_ptr<Device> DevFs::device(std::string_view name) const { return deviceByName(name); }

std::vector<std::shared_ptr<Device>> DevFs::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

std::shared_ptr<Device> DevFs::deviceByIno(uint64_t ino) const {
  std::lock_guard lock(mu_);
  // Without this check inode 0 or 1 would wrap around in the unsigned subtraction below.
  if (ino <= FUSE_ROOT_ID) return nullptr;
  size_t idx = ino - FUSE_ROOT_ID - 1;
  return idx < devices_.size() ? devices_[idx] : nullptr;
}

std::shared_ptr<Device> DevFs::deviceByName(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d->name() == name) return d;
  return nullptr;
}

bool DevFs::available(std::string* reason) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (reason) *reason = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool DevFs::start(std::string* error) {
  if (running_) return true;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!available(error)) return false;
  std::vector<std::string> argv = {"sim_devfs", "-o", "fsname=sim_devfs,subtype=sim_devfs"};
  // As root the mount is opened to other users, with the kernel checking the mode bits. This
  // append must come before the pointers are taken, as it may move the string's buffer.
  if (geteuid() == 0) argv.back() += ",allow_other,default_permissions";
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
  session_ = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);
  if (!session_) return fail("fuse_session_new failed");
  if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return fail("cannot mount FUSE file system on " + mountPoint_);
  }
  // The loop waits in poll, so the session descriptor must not block: a request can vanish between
  // poll and receive, and a blocking read would then miss a stop.
  int fd = fuse_session_fd(session_);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

// Wakes the loop out of its poll. The eventfd is a counter, so several wakes may merge into one,
// which a single read clears.
void DevFs::wake() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  }
}

// Called with the device's mu_ held, so the lock order is mu_ before interruptMu_; code holding
// interruptMu_ must not take a device lock.
void DevFs::queueInterruptReply(fuse_req* req) {
  {
    std::lock_guard lock(interruptMu_);
    interruptReplies_.push_back(req);
  }
  wake();
}

void DevFs::loop() {
  struct fuse_buf buf;
  std::memset(&buf, 0, sizeof(buf));
  int fd = fuse_session_fd(session_);
  auto flushInterrupts = [&] {
    std::vector<fuse_req*> reqs;
    {
      std::lock_guard lock(interruptMu_);
      reqs.swap(interruptReplies_);
    }
    // The list was swapped out first, so these replies are sent with no lock held.
    for (auto* r : reqs) fuse_reply_err(r, EINTR);
  };
  try {
    while (true) {
      struct pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(pfds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof(v));
      }
      flushInterrupts();
      {
        // stop sets the flag before it wakes the loop, so the pass that the wake causes sees it.
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      if (pfds[0].revents & (POLLERR | POLLHUP)) break;
      if (!(pfds[0].revents & POLLIN)) continue;
      int res = fuse_session_receive_buf(session_, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res <= 0) {
        if (fuse_session_exited(session_)) break;
        continue;
      }
      fuse_session_process_buf(session_, &buf);
      // The request just processed may itself have been an interrupt that queued a reply; it is
      // answered now, before the next poll.
      flushInterrupts();
    }
  } catch (...) {
    // Nothing in the callbacks throws on purpose; keep the process alive.
  }
  flushInterrupts();
  // libfuse allocated this memory on the first receive and reused it for later ones; the caller
  // has to free it.
  free(buf.mem);
}

// The order matters: the loop is joined first so that nothing new is parked, then waiting requests
// are answered while the session they belong to still exists, and only then is it unmounted and
// destroyed. A second call returns at once, so the destructor may follow an explicit stop.
void DevFs::stop() {
  if (!running_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& d : devices()) d->abortReads(ENODEV);
  {
    std::lock_guard lock(interruptMu_);
    for (auto* r : interruptReplies_) fuse_reply_err(r, EINTR);
    interruptReplies_.clear();
  }
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  ::close(wakeFd_);
  wakeFd_ = -1;
  running_ = false;
}

}  // namespace sim::devfs
