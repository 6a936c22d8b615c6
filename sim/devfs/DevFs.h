#pragma once
// Message-preserving character devices on FUSE: the host-to-BMC link driver
// as the tests see it. A mount holds one file per device; the host side opens
// the file and uses it like the driver's node:
//   write()  = one message to the BMC (the whole buffer, up to kMaxMessage),
//   read()   = one message from the BMC; blocks until one is there, or fails
//              with EAGAIN on a non-blocking descriptor,
//   poll()/epoll = POLLIN while a message waits, POLLOUT always.
// Files are regular files opened with direct I/O (FUSE cannot host character
// special files of its own), so open flags such as O_EXCL and O_APPEND are
// accepted and ignored.
//
// A read with a buffer smaller than the message (ReadMode):
//   Split (default): the read returns the first bytes and the following reads
//     return the rest of the same message; when the last piece filled the
//     buffer exactly, one more read returns 0 bytes to mark the end. A reader
//     that ends a message at the first short read (the forwarding daemon reads
//     1024 bytes at a time) thus sees every message whole. A read never
//     returns bytes of two messages.
//   Truncate: the rest of the message is dropped.
//   TooBig: the read fails with EMSGSIZE and the message stays queued.
//
// The BMC side is this in-process API: pushToHost() queues a message for the
// host, popFromHost() (or a handler) takes the messages the host wrote.
// Several openers share one device: each message from the BMC goes to
// whichever reader takes it first. Files can be reopened after close.
// setPresent(false) makes the device vanish (open fails with ENOENT, I/O on
// open descriptors with ENODEV, pollers see POLLERR|POLLHUP) until it comes
// back with setPresent(true).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct fuse_req;
struct fuse_pollhandle;
struct fuse_session;

namespace sim::devfs {

using Bytes = std::vector<uint8_t>;

enum class ReadMode { Split, Truncate, TooBig };

inline constexpr size_t kMaxMessage = 1024 * 1024;

struct DeviceOptions {
  std::string name;                 // file name under the mount point
  ReadMode readMode = ReadMode::Split;
  mode_t mode = 0660;
};

class DevFs;

class Device {
 public:
  Device(DevFs* owner, DeviceOptions options, uint64_t ino);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return options_.name; }
  std::string path() const;

  // Queues one message for the host. Wakes a blocked reader and pollers.
  void pushToHost(Bytes message);
  // Takes the next message the host wrote, waiting up to `timeout`.
  std::optional<Bytes> popFromHost(std::chrono::milliseconds timeout);
  // When set, every message the host writes goes to the handler (called on
  // the file system's thread; it must not block for long) instead of the
  // queue. Messages already queued stay queued.
  void setHostWriteHandler(std::function<void(Bytes)> handler);

  void setPresent(bool present);
  bool present() const;

  size_t openCount() const;       // descriptors open now
  uint64_t openedTotal() const;   // opens since start
  size_t pendingToHost() const;   // messages the host has not read yet
  size_t pendingFromHost() const; // messages the BMC side has not taken

  // File system callbacks (called by DevFs on its thread).
  int onOpen(uint64_t* fh);
  void onRelease(uint64_t fh);
  void onRead(fuse_req* req, size_t size, bool nonBlocking);
  int onWrite(const char* data, size_t size);
  void onPoll(fuse_req* req, uint64_t fh, fuse_pollhandle* ph);
  void onInterrupt(fuse_req* req);
  // Replies ENODEV to every parked read (at stop).
  void abortReads(int err);
  uint64_t ino() const { return ino_; }
  mode_t mode() const { return options_.mode; }

 private:
  struct Reply {
    fuse_req* req;
    int err;       // 0: data
    Bytes data;
  };
  // Takes one read's worth of data; nullopt when none is there. Sets *err
  // for EMSGSIZE. Caller holds mu_.
  std::optional<Bytes> takeLocked(size_t size, int* err);
  bool readableLocked() const;
  void serveParkedLocked(std::vector<Reply>* replies);
  std::vector<fuse_pollhandle*> takePollHandlesLocked();
  static void sendReplies(std::vector<Reply>& replies);
  static void notifyPolls(std::vector<fuse_pollhandle*>& handles);

  DevFs* owner_;
  DeviceOptions options_;
  uint64_t ino_;
  mutable std::mutex mu_;
  std::condition_variable fromHostCv_;
  std::deque<Bytes> toHost_;
  size_t toHostOffset_ = 0;
  bool pendingEnd_ = false;
  std::deque<Bytes> fromHost_;
  std::function<void(Bytes)> handler_;
  struct Parked {
    fuse_req* req;
    size_t size;
  };
  std::list<Parked> parked_;
  std::set<fuse_req*> earlyInterrupts_;
  std::map<uint64_t, fuse_pollhandle*> pollHandles_;
  bool present_ = true;
  size_t openCount_ = 0;
  uint64_t openedTotal_ = 0;
  uint64_t nextFh_ = 1;
  std::set<uint64_t> openFhs_;

  friend class DevFs;
};

class DevFs {
 public:
  // `mountPoint` must be an existing empty directory.
  explicit DevFs(std::string mountPoint);
  ~DevFs();
  DevFs(const DevFs&) = delete;
  DevFs& operator=(const DevFs&) = delete;

  // Adds a device file; allowed before and after start. A name already in
  // use returns the existing device.
  std::shared_ptr<Device> addDevice(DeviceOptions options);
  std::shared_ptr<Device> device(std::string_view name) const;
  std::vector<std::shared_ptr<Device>> devices() const;

  // Mounts and starts serving. False with a reason when FUSE is unavailable
  // or the mount fails.
  bool start(std::string* error = nullptr);
  // Fails blocked readers with ENODEV, stops serving and unmounts. Idempotent.
  void stop();
  bool running() const { return running_; }
  const std::string& mountPoint() const { return mountPoint_; }

  // True when FUSE can be used here (the device node exists and opens).
  static bool available(std::string* reason = nullptr);

  // Internal: used by the file system callbacks.
  std::shared_ptr<Device> deviceByIno(uint64_t ino) const;
  std::shared_ptr<Device> deviceByName(std::string_view name) const;
  void queueInterruptReply(fuse_req* req);

 private:
  void loop();
  void wake();

  std::string mountPoint_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Device>> devices_;
  fuse_session* session_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  std::mutex interruptMu_;
  std::vector<fuse_req*> interruptReplies_;
};

}  // namespace sim::devfs
