/*
 * Speaks to the machine's daemon over a Unix stream socket in frames that carry encoded property
 * dictionaries, each request stamped with a sequence number that its reply echoes.
 * MachineConnection makes one blocking call at a time under its mutex, connecting lazily and again
 * after a failure or a fork. MachineEventChannel shares one socket between requests and events the
 * daemon pushes: frames read either while a request waits or when the run loop reports the socket
 * readable are sorted into the awaited reply and a pending_ queue of events, which Dispatch hands
 * to the handlers registered by event name. The free functions lock a machine root, report the
 * process that holds that lock, and connect to socket paths too long for sockaddr_un.
 */
#include "platform/sim/machine_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/machine_protocol.h"

namespace platform {
namespace {

// Decodes a frame body that must be a dictionary.
std::optional<PropertyDictionary> DecodeMessage(const std::string& body) {
  auto value = wire::DecodeProperty(body);
  if (!value || !value->is_dictionary()) return std::nullopt;
  return *value->AsDictionary();
}

// The frame of a request, or E2BIG for one the daemon would refuse by dropping the
// connection: refusing it here keeps the connection and says why.
int EncodeRequest(PropertyDictionary request, std::string* frame) {
  *frame = wire::EncodeFrame(Property::Dictionary(std::move(request)));
  // The frame's first 4 bytes are left out of the comparison, so only the body is held to
  // kMaxRequestBody.
  return frame->size() - 4 > wire::kMaxRequestBody ? E2BIG : 0;
}

// The reply's status becomes the call's result, so an error code from the daemon reaches the
// caller unchanged; a reply without a status gives EPROTO.
int ReplyStatus(const PropertyDictionary& reply) {
  auto status = wire::GetInteger(reply, machine::kStatus);
  if (!status) return EPROTO;
  return static_cast<int>(*status);
}

}  // namespace

// With l_start and l_len zero, the lock covers the whole file. F_SETLK does not wait, so a lock
// held by another process gives EBUSY at once.
int LockMachineRoot(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? EBUSY : errno;
}

// F_GETLK reports only locks held by other processes, so this gives 0 in the lock holder itself,
// and also when the lock file is missing, unlocked, or cannot be queried.
pid_t MachineRootOwner(const std::string& root) {
  const int fd = ::open(machine::LockPath(root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
  ::close(fd);
  return asked && lock.l_type != F_UNLCK && lock.l_pid > 0 ? lock.l_pid : 0;
}

int ConnectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int dir_fd = -1;
  std::string target = path;
  // sun_path also needs room for the terminating NUL, so a path of exactly its size is too long as
  // well.
  if (target.size() >= sizeof address.sun_path) {
    // Too long for sun_path: go through the folder's descriptor instead.
    size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    dir_fd = ::open(target.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    // For example "/proc/self/fd/5/daemon.sock"; dir_fd stays open until connect has resolved the
    // path.
    target = "/proc/self/fd/" + std::to_string(dir_fd) + target.substr(slash);
    if (target.size() >= sizeof address.sun_path) {
      ::close(dir_fd);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  // The copy includes the NUL, which fits because target.size() was checked against sizeof
  // sun_path.
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result = -1;
  if (fd >= 0) {
    for (;;) {
      result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (result == 0 || errno != EINTR) break;
    }
  }
  // errno is saved before close can overwrite it.
  int saved = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (result != 0) {
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------------

MachineConnection::MachineConnection(std::string root, MachineSide side)
    : root_(std::move(root)), side_(side) {}

MachineConnection::~MachineConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  DisconnectLocked();
}

void MachineConnection::DisconnectLocked() {
  // A descriptor inherited across fork belongs to the parent's stream: the child
  // closes its copy and never reads from it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Resetting the reader drops any partial frame from the old stream, so the next connection
  // starts on a frame boundary.
  reader_.Reset();
}

int MachineConnection::Call(PropertyDictionary request, PropertyDictionary* reply,
                            int* received_fd) {
  // The outputs are set first, so every failure path leaves an empty reply and no descriptor.
  reply->clear();
  if (received_fd != nullptr) *received_fd = -1;
  // Without a machine root there is no machine to ask (and no socket to guess at).
  if (root_.empty()) return ENOENT;
  std::lock_guard<std::mutex> lock(mutex_);
  // A pid different from the one that connected means this is a forked child, which must not share
  // the parent's stream.
  if (fd_ >= 0 && owner_ != ::getpid()) DisconnectLocked();
  if (fd_ < 0) {
    fd_ = ConnectUnixSocket(side_ == MachineSide::kControl ? machine::ControlSocketPath(root_)
                                                           : machine::SocketPath(root_));
    if (fd_ < 0) return errno;
    owner_ = ::getpid();
  }
  // Sequence numbers keep rising across reconnects, so a reply from an older request never matches
  // a newer one.
  int64_t seq = next_seq_++;
  request.insert_or_assign(machine::kSeq, Property::Integer(seq));
  std::string frame;
  // An oversized request fails without touching the connection, which stays usable.
  if (int error = EncodeRequest(std::move(request), &frame); error != 0) return error;
  // After a failed send the stream's state is unknown, so the connection is dropped and the next
  // call reconnects.
  if (wire::SendAll(fd_, frame, -1, timeout_ms_) != 0) {
    int error = errno;
    DisconnectLocked();
    return error;
  }
  std::vector<int> fds;
  for (;;) {
    std::string body;
    if (wire::ReadFrame(fd_, &reader_, &body, &fds, timeout_ms_) != 0) {
      int error = errno;
      for (int fd : fds) ::close(fd);
      DisconnectLocked();
      return error;
    }
    auto message = DecodeMessage(body);
    if (!message) {
      for (int fd : fds) ::close(fd);
      DisconnectLocked();
      return EPROTO;
    }
    // Replies come in order; one that is not ours belongs to a request abandoned
    // after a time-out, and its descriptors go with it.
    if (wire::GetInteger(*message, machine::kSeq) != seq) {
      for (int fd : fds) ::close(fd);
      fds.clear();
      continue;
    }
    // Only the first descriptor is handed back, and only when the caller asked for one; every
    // other descriptor is closed.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (i == 0 && received_fd != nullptr) {
        *received_fd = fds[0];
      } else {
        ::close(fds[i]);
      }
    }
    *reply = std::move(*message);
    return ReplyStatus(*reply);
  }
}

// ---------------------------------------------------------------------------------

MachineEventChannel::MachineEventChannel(std::string root, RunLoop& run_loop)
    : root_(std::move(root)), run_loop_(run_loop) {}

MachineEventChannel::~MachineEventChannel() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DisconnectLocked();
}

// Connects lazily and is idempotent while a live connection exists; after a fork the descriptor is
// closed without removing the parent's run-loop source.
int MachineEventChannel::ConnectLocked() {
  if (fd_ >= 0 && owner_ != ::getpid()) {
    // Forked: the parent's run loop source is not ours to remove.
    ::close(fd_);
    fd_ = -1;
    source_id_ = -1;
  }
  if (fd_ >= 0) return 0;
  if (root_.empty()) return ENOENT;
  fd_ = ConnectUnixSocket(machine::SocketPath(root_));
  if (fd_ < 0) return errno;
  owner_ = ::getpid();
  reader_.Reset();
  // From now on, data arriving outside a Request is read by OnReadable on the run loop.
  source_id_ = run_loop_.AddDescriptorSource(fd_, [this] { OnReadable(); });
  return 0;
}

void MachineEventChannel::DisconnectLocked() {
  // The source is removed only in the process that added it.
  if (source_id_ >= 0 && owner_ == ::getpid()) run_loop_.RemoveSource(source_id_);
  source_id_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drains every complete frame in the reader. Events are queued, the first reply whose sequence
// matches awaited_seq fills *reply, and any other reply is dropped. With awaited_seq 0, as
// OnReadable passes, no reply is wanted and reply is never touched.
bool MachineEventChannel::CollectFrames(int64_t awaited_seq, PropertyDictionary* reply) {
  bool found = false;
  while (auto body = reader_.Next()) {
    auto message = DecodeMessage(*body);
    if (!message) continue;  // a damaged event is dropped, the stream stays in step
    if (message->count(machine::kEvent) != 0) {
      pending_.push_back(std::move(*message));
    } else if (!found && awaited_seq > 0 && wire::GetInteger(*message, machine::kSeq) == awaited_seq) {
      *reply = std::move(*message);
      found = true;
    }
  }
  return found;
}

int MachineEventChannel::Request(PropertyDictionary request, PropertyDictionary* reply) {
  reply->clear();
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (int error = ConnectLocked(); error != 0) return error;
    int64_t seq = next_seq_++;
    request.insert_or_assign(machine::kSeq, Property::Integer(seq));
    std::string frame;
    if (int error = EncodeRequest(std::move(request), &frame); error != 0) return error;
    if (wire::SendAll(fd_, frame, -1, 120000) != 0) {
      int error = errno;
      DisconnectLocked();
      return error;
    }
    // The reply may already sit in the reader from an earlier read, so frames are collected before
    // polling. Each poll waits up to 120 s.
    bool found = CollectFrames(seq, reply);
    while (!found) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 120000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        DisconnectLocked();
        return n == 0 ? ETIMEDOUT : errno;
      }
      ssize_t got = wire::ReadAvailable(fd_, &reader_, nullptr);
      // End of stream gives ECONNRESET, a reader that failed to frame the data gives EPROTO, and
      // any other read error passes through as errno.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || reader_.failed()) {
        int error = got == 0 ? ECONNRESET : (reader_.failed() ? EPROTO : errno);
        DisconnectLocked();
        return error;
      }
      found = CollectFrames(seq, reply);
    }
    result = ReplyStatus(*reply);
    // Events read here were taken off the socket, so the run loop will not report them as
    // readable; a dispatch is queued for them instead.
    if (!pending_.empty()) ScheduleDispatch();
  }
  return result;
}

// Sends without waiting; the sequence number is used up, and its reply, when it arrives, matches
// no awaited sequence and is dropped in CollectFrames.
int MachineEventChannel::Send(PropertyDictionary request) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (int error = ConnectLocked(); error != 0) return error;
  request.insert_or_assign(machine::kSeq, Property::Integer(next_seq_++));
  std::string frame;
  if (int error = EncodeRequest(std::move(request), &frame); error != 0) return error;
  if (wire::SendAll(fd_, frame, -1, 120000) != 0) {
    int error = errno;
    DisconnectLocked();
    return error;
  }
  return 0;
}

void MachineEventChannel::SetHandler(const std::string& event, Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An empty handler removes the registration for that event.
  if (handler) {
    handlers_[event] = std::move(handler);
  } else {
    handlers_.erase(event);
  }
}

// Run-loop callback for the socket. Reading and sorting happen under the lock, and Dispatch runs
// after it is released. Events already queued are still dispatched even when the read found the
// connection closed.
void MachineEventChannel::OnReadable() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (fd_ < 0) return;
    ssize_t got = wire::ReadAvailable(fd_, &reader_, nullptr);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || reader_.failed()) {
      DisconnectLocked();
    } else {
      CollectFrames(0, nullptr);
    }
  }
  Dispatch();
}

// At most one dispatch is queued at a time. The weak pointer skips the dispatch if the channel is
// gone by then; weak_from_this requires the channel to be owned by a shared_ptr.
void MachineEventChannel::ScheduleDispatch() {
  if (dispatch_scheduled_) return;
  dispatch_scheduled_ = true;
  std::weak_ptr<MachineEventChannel> weak = weak_from_this();
  run_loop_.Perform([weak] {
    if (auto self = weak.lock()) {
      self->dispatch_scheduled_ = false;
      self->Dispatch();
    }
  });
}

// Takes one event at a time under the lock and copies its handler, then calls the handler with the
// lock released. Events without a name, or with no handler registered, are dropped.
void MachineEventChannel::Dispatch() {
  for (;;) {
    PropertyDictionary event;
    Handler handler;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (pending_.empty()) return;
      event = std::move(pending_.front());
      pending_.pop_front();
      const std::string* name = wire::GetString(event, machine::kEvent);
      if (name == nullptr) continue;
      auto it = handlers_.find(*name);
      if (it == handlers_.end() || !it->second) continue;
      handler = it->second;
    }
    // Handlers may send requests (acknowledgements), which queue further events.
    handler(event);
  }
}

}  // namespace platform
