/*
 * Implements raw disk devices over a daemon connection. Open sends an open request and builds a
 * MachineRawDevice from the reply's handle, image descriptor and layout, then attaches the shared
 * change counter and, when it has the image, the disk's activity record. Each transfer first calls
 * Refresh, which asks the daemon again only when the mapped counter differs from the generation
 * last applied. The transfer then goes either to pread/pwrite on the image at base plus position,
 * or through daemon requests one piece at a time. MachineRawDevices caches one counter mapping and
 * weak references to activity records under its mutex, so devices of one disk share them.
 */
#include "platform/sim/machine_raw_devices.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"

namespace platform {
namespace {

using machine::MakeRequest;

constexpr int64_t kSectorSize = 512;
// Transfers through the daemon go in pieces of this size (a write of one piece is
// the largest request the daemon accepts).
constexpr size_t kDaemonChunk = wire::kDeviceTransferPiece;

// Every position and length is checked with this before a transfer: 1536 passes and 1000 does not.
bool Aligned(int64_t v) { return v % kSectorSize == 0; }

// Wraps one open daemon handle. The layout comes from Apply, and position_ is kept locally, so
// Seek never talks to the daemon.
class MachineRawDevice : public RawDevice {
 public:
  MachineRawDevice(MachineConnection& connection, std::shared_ptr<ChangeCounter> counter,
                   int64_t handle, int fd, bool writable)
      : connection_(connection), counter_(std::move(counter)), handle_(handle), fd_(fd),
        writable_(writable) {}

  void set_activity(std::shared_ptr<machine::ActivityRing> activity) { activity_ = std::move(activity); }

  // The reply to the close request is ignored; the image descriptor this object owns is closed
  // afterwards.
  ~MachineRawDevice() override {
    PropertyDictionary reply;
    // The daemon drops the handle with the connection anyway; the request matters
    // for what was written (the daemon looks at the disk again before answering).
    (void)connection_.Call(MakeRequest(machine::kDeviceClose,
                                       {{"handle", Property::Integer(handle_)},
                                        {"written", Property::Boolean(written_)}}),
                           &reply);
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the layout from an open or check reply: the disk's bytes start at offset within the
  // image and run for size bytes. A missing or negative field rejects the whole reply and leaves
  // the previous layout in place. A direct mode without an image descriptor still goes through the
  // daemon.
  bool Apply(const PropertyDictionary& reply) {
    auto offset = wire::GetInteger(reply, "offset");
    auto size = wire::GetInteger(reply, "size");
    auto generation = wire::GetInteger(reply, "generation");
    const std::string* mode = wire::GetString(reply, "mode");
    if (!offset || !size || !generation || mode == nullptr || *offset < 0 || *size < 0) {
      return false;
    }
    base_ = *offset;
    size_ = *size;
    generation_ = static_cast<uint64_t>(*generation);
    direct_ = *mode == machine::kModeDirect && fd_ >= 0;
    return true;
  }

  // Only negative offsets fail. A position past the end is kept; after that, Read returns 0 and
  // Write fails with ENOSPC.
  int64_t Seek(int64_t offset) override {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    position_ = offset;
    return offset;
  }

  ssize_t Read(void* buffer, size_t length) override {
    // Refresh comes first, so a device whose medium went away reports ENXIO even for a misaligned
    // request.
    if (!Refresh()) return -1;
    if (!Aligned(position_) || !Aligned(static_cast<int64_t>(length))) {
      errno = EINVAL;
      return -1;
    }
    if (position_ >= size_ || length == 0) return 0;
    // Clamps to the disk's end: at position_ 1024 with size_ 2048, a 4096-byte read transfers 1024
    // bytes.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), size_ - position_));
    ssize_t done = direct_ ? DirectRead(static_cast<char*>(buffer), n)
                           : DaemonRead(static_cast<char*>(buffer), n);
    // position_ moves only after the helper returns, so the helpers compute image offsets and
    // activity from the start of this transfer.
    if (done > 0) position_ += done;
    return done;
  }

  ssize_t Write(const void* buffer, size_t length) override {
    // The writable check runs before Refresh, so a read-only device fails with EBADF without
    // asking the daemon.
    if (!writable_) {
      errno = EBADF;
      return -1;
    }
    if (!Refresh()) return -1;
    if (!Aligned(position_) || !Aligned(static_cast<int64_t>(length))) {
      errno = EINVAL;
      return -1;
    }
    if (length == 0) return 0;
    if (position_ >= size_) {
      errno = ENOSPC;
      return -1;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), size_ - position_));
    // Set before the transfer, so a write that fails partway still makes close and sync ask the
    // daemon to look at the disk again.
    written_ = true;
    ssize_t done = direct_ ? DirectWrite(static_cast<const char*>(buffer), n)
                           : DaemonWrite(static_cast<const char*>(buffer), n);
    if (done > 0) position_ += done;
    return done;
  }

  // Refresh runs first so a gone medium fails with ENXIO; a failing daemon status becomes errno.
  int SynchronizeCache() override {
    if (!Refresh()) return -1;
    PropertyDictionary reply;
    int status = connection_.Call(MakeRequest(machine::kDeviceSync,
                                              {{"handle", Property::Integer(handle_)},
                                               {"written", Property::Boolean(written_)}}),
                                  &reply);
    if (status != 0) {
      errno = status;
      return -1;
    }
    return 0;
  }

  int64_t Size() override {
    (void)Refresh();  // a medium that went away keeps its last size
    return size_;
  }

 private:
  // Asks the daemon again when the machine changed since the last look.
  bool Refresh() {
    // gone_ stays set: once a check returned ENXIO or EBADF, no further request is made for this
    // device.
    if (gone_) {
      errno = ENXIO;
      return false;
    }
    // No request is made while the counter still equals the generation from the last applied
    // reply. Without a counter mapping, every call asks the daemon.
    if (counter_ && counter_->Load() == generation_) return true;
    PropertyDictionary reply;
    int status = connection_.Call(
        MakeRequest(machine::kDeviceCheck, {{"handle", Property::Integer(handle_)}}), &reply);
    if (status == ENXIO || status == EBADF) gone_ = true;
    // A successful check may move base_, size_ and direct_, so transfers can switch between the
    // image and the daemon from one call to the next; an unusable reply reports EIO.
    if (status != 0 || !Apply(reply)) {
      errno = status != 0 ? status : EIO;
      return false;
    }
    return true;
  }

  // Loops over short preads and retries on EINTR; any other error returns -1.
  ssize_t DirectRead(char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buffer + done, n - done, base_ + position_ + static_cast<int64_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) {
        // A sparse image shorter than its disk reads as zeros.
        std::memset(buffer + done, 0, n - done);
        done = n;
        break;
      }
      done += static_cast<size_t>(got);
    }
    // Recorded before the caller advances position_, so the record starts at base_ plus the first
    // position of this transfer.
    Record(machine::ActivityKind::kRead, done);
    return static_cast<ssize_t>(done);
  }

  // Bytes that reached the image at the current position.
  void Record(machine::ActivityKind kind, size_t bytes) {
    if (activity_ && bytes > 0) activity_->Record(kind, base_ + position_, static_cast<int64_t>(bytes));
  }

  // After an error, returns the partial count if bytes were written and records only those; -1
  // only when nothing was written.
  ssize_t DirectWrite(const char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::pwrite(fd_, buffer + done, n - done, base_ + position_ + static_cast<int64_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        Record(machine::ActivityKind::kWrite, done);
        return done > 0 ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<size_t>(put);
    }
    Record(machine::ActivityKind::kWrite, done);
    return static_cast<ssize_t>(done);
  }

  // Splits the transfer into requests of at most kDaemonChunk bytes. For two and a half chunks it
  // sends three requests, the last one for half a chunk.
  ssize_t DaemonRead(char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t piece = std::min(kDaemonChunk, n - done);
      PropertyDictionary reply;
      int status = connection_.Call(
          MakeRequest(machine::kDeviceRead,
                      {{"handle", Property::Integer(handle_)},
                       {"offset", Property::Integer(position_ + static_cast<int64_t>(done))},
                       {"length", Property::Integer(static_cast<int64_t>(piece))}}),
          &reply);
      const PropertyData* data = wire::GetData(reply, "data");
      // A reply carrying more than was asked would not fit this piece of the buffer, so it counts
      // as a failure. A failure after earlier pieces returns what was already copied.
      if (status != 0 || data == nullptr || data->size() > piece) {
        if (done > 0) break;
        errno = status != 0 ? status : EIO;
        return -1;
      }
      std::memcpy(buffer + done, data->data(), data->size());
      done += data->size();
      // A short piece is the end of what the daemon could supply, so no further request is sent.
      if (data->size() < piece) break;
    }
    return static_cast<ssize_t>(done);
  }

  // Uses the same piece-by-piece scheme as DaemonRead. Each reply's count tells how much of its
  // piece the daemon took, and a count beyond the piece is rejected.
  ssize_t DaemonWrite(const char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t piece = std::min(kDaemonChunk, n - done);
      PropertyDictionary reply;
      int status = connection_.Call(
          MakeRequest(machine::kDeviceWrite,
                      {{"handle", Property::Integer(handle_)},
                       {"offset", Property::Integer(position_ + static_cast<int64_t>(done))},
                       {"data", Property::Data(buffer + done, piece)}}),
          &reply);
      auto count = wire::GetInteger(reply, "count");
      if (status != 0 || !count || *count < 0 || static_cast<size_t>(*count) > piece) {
        if (done > 0) break;
        errno = status != 0 ? status : EIO;
        return -1;
      }
      done += static_cast<size_t>(*count);
      if (static_cast<size_t>(*count) < piece) break;
    }
    return static_cast<ssize_t>(done);
  }

  MachineConnection& connection_;
  std::shared_ptr<ChangeCounter> counter_;
  std::shared_ptr<machine::ActivityRing> activity_;  // null when the disk's is not mapped
  const int64_t handle_;
  const int fd_;  // the disk image, or -1 when only the daemon may touch it
  const bool writable_;
  bool direct_ = false;
  bool written_ = false;
  bool gone_ = false;
  int64_t base_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
  // The counter value from the last applied reply; Refresh compares the mapped counter against it.
  uint64_t generation_ = 0;
};

}  // namespace

// Maps the first eight bytes of the counter file read-only and shared, so the daemon's later bumps
// are visible here; the file must hold at least that many bytes. The descriptor is closed right
// after mmap, since the mapping stays valid without it. Device and inode are kept so SameFileAs
// can tell when the path names another file.
std::shared_ptr<ChangeCounter> ChangeCounter::Map(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* page = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(uint64_t))) {
    page = ::mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (page == MAP_FAILED) return nullptr;
  std::shared_ptr<ChangeCounter> counter(new ChangeCounter());
  counter->page_ = page;
  counter->device_ = st.st_dev;
  counter->inode_ = st.st_ino;
  return counter;
}

ChangeCounter::~ChangeCounter() {
  if (page_ != nullptr) ::munmap(page_, sizeof(uint64_t));
}

uint64_t ChangeCounter::Load() const {
  // Uses an atomic acquire load because the word changes while it is mapped here.
  return __atomic_load_n(static_cast<const uint64_t*>(page_), __ATOMIC_ACQUIRE);
}

bool ChangeCounter::SameFileAs(const std::string& path) const {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// Remaps when nothing is mapped or the generation path now names a different file. If mapping
// fails, counter_ becomes null: devices opened then ask the daemon on every transfer, and later
// calls here retry the mapping.
std::shared_ptr<ChangeCounter> MachineRawDevices::Counter() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string path = machine::GenerationPath(connection_.root());
  if (!counter_ || !counter_->SameFileAs(path)) counter_ = ChangeCounter::Map(path);
  return counter_;
}

std::shared_ptr<machine::ActivityRing> MachineRawDevices::Activity(int64_t id, int64_t handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = activity_.find(id);
    if (it != activity_.end()) {
      if (auto ring = it->second.lock()) return ring;
    }
  }
  PropertyDictionary reply;
  int fd = -1;
  int status = connection_.Call(MakeRequest(machine::kDeviceActivity, {{"handle", Property::Integer(handle)}}),
                                &reply, &fd);
  std::shared_ptr<machine::ActivityRing> ring;
  // The record is used only when the reply names the id the open reply gave. The passed descriptor
  // is closed whether or not it was mapped.
  if (status == 0 && fd >= 0 && wire::GetInteger(reply, "activity") == id) ring = machine::ActivityRing::Map(fd);
  if (fd >= 0) ::close(fd);
  if (!ring) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries whose devices all closed are pruned only here, when a new record is stored.
  std::erase_if(activity_, [](const auto& entry) { return entry.second.expired(); });
  activity_[id] = ring;
  return ring;
}

std::unique_ptr<RawDevice> MachineRawDevices::Open(std::string_view device_path, int bsd_flags) {
  // With neither write bit set the device is read-only, one bit makes it writable, and both at
  // once is invalid.
  int access = bsd_flags & (kBsdOpenWriteOnly | kBsdOpenReadWrite);
  if (access == (kBsdOpenWriteOnly | kBsdOpenReadWrite)) {
    errno = EINVAL;
    return nullptr;
  }
  bool writable = access != kBsdOpenReadOnly;
  PropertyDictionary reply;
  int fd = -1;
  int status = connection_.Call(MakeRequest(machine::kDeviceOpen,
                                            {{"path", Property::String(device_path)},
                                             {"writable", Property::Boolean(writable)},
                                             {"pid", Property::Integer(::getpid())}}),
                                &reply, &fd);
  if (status != 0) {
    if (fd >= 0) ::close(fd);
    // No daemon: the device does not exist on this machine.
    errno = (status == ECONNREFUSED || status == ENOENT) && reply.empty() ? ENODEV : status;
    return nullptr;
  }
  auto handle = wire::GetInteger(reply, "handle");
  if (!handle) {
    if (fd >= 0) ::close(fd);
    errno = EIO;
    return nullptr;
  }
  // The device takes ownership of fd here. If Apply rejects the reply, destroying the device sends
  // the close request and closes the descriptor.
  auto device = std::make_unique<MachineRawDevice>(connection_, Counter(), *handle, fd, writable);
  if (!device->Apply(reply)) {
    errno = EIO;
    return nullptr;
  }
  // Only transfers straight to the image are the client's to record.
  if (auto activity = wire::GetInteger(reply, "activity"); activity && fd >= 0) {
    device->set_activity(Activity(*activity, *handle));
  }
  return device;
}

}  // namespace platform
