/*
 * The daemon's serving loop. Prepare takes the root's lock, maps a shared change-counter page,
 * starts the Machine, listens on a control socket and a machine socket, and spawns startup items.
 * Run then polls the signal pipe, both listeners, inotify and every connection, feeding bytes into
 * each connection's reader, passing decoded dictionaries to Machine::Handle and queuing replies
 * for WriteTo. Unfinished input and unsent output are summed in held_, and Shed drops the biggest
 * holder while the sum exceeds kMaxHeld. Drop only marks a connection broken; Run closes broken
 * ones after each pass, and Cleanup undoes Prepare, releasing the lock last.
 */
#include "sim/daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/child_process.h"
#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_protocol.h"

namespace sim {
namespace {

namespace m = platform::machine;
namespace wire = platform::wire;

// Queue drops a client as soon as its unsent output passes this, 64 MiB.
constexpr size_t kMaxOutput = 64u << 20;  // bytes queued for one client before it is dropped
// Connections past this count are accepted and closed at once, so the backlog does not keep waking
// poll.
constexpr size_t kMaxConnections = 512;
// Unfinished input and unsent output of all clients together. Per client they are
// bounded already (a request frame, kMaxOutput), but not times kMaxConnections.
constexpr size_t kMaxHeld = 128u << 20;
// Real seconds between a writer closing an image and ImageChanged being called for it.
constexpr double kImageSettleSeconds = 0.05;

// Self-pipe: the handler writes one byte and Run, polling the read end, sets shutdown_. It is
// global because a signal handler takes no context.
int g_signal_pipe[2] = {-1, -1};

// errno is restored because the handler can interrupt code that is about to read errno.
void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// Seconds on CLOCK_MONOTONIC, so timers, deadlines and the orphan check are not moved by
// wall-clock changes.
double Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Binds a listening socket at `path`, reaching long paths through `dir_fd`.
int Listen(const std::string& path, int dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string target = path;
  // A path too long for sun_path is reached through the run folder's O_PATH descriptor. With
  // dir_fd 5 it becomes "/proc/self/fd/5/" plus the last path component.
  if (target.size() >= sizeof address.sun_path) {
    target = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(path.rfind('/'));
  }
  // Still too long only when the final component itself is; reported as ENAMETOOLONG.
  if (target.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The terminating NUL is copied too; it fits because size is below sizeof sun_path.
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  // Non-blocking, so the accept loop in Accept ends with EAGAIN instead of blocking.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    // Saved so close cannot replace the reason the caller prints with strerror.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// Same effect as SIGTERM: one byte into the pipe, which Run turns into shutdown_.
void StopServerFromSignal() { OnSignal(0); }

// The monotonic and machine-time readings are taken once here as the fixed pair TimeAt measures
// from.
Server::Server(std::string root, ServerOptions options)
    : root_(std::move(root)),
      options_(options),
      clock_(options.time_scale),
      anchor_ns_(platform::machine::ActivityRing::MonotonicNow()),
      anchor_time_(clock_.AbsoluteTime()) {}

// Cleanup resets every descriptor to -1, so running it here after Run's own call closes nothing
// twice.
Server::~Server() { Cleanup(); }

// ---------------------------------------------------------------------------------
// Set-up and clean-up.

int Server::Prepare(std::string* error) {
  std::string run = m::RunFolder(root_);
  // EEXIST is accepted so a later daemon reuses the folder.
  if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make " + run + ": " + std::strerror(errno);
    return errno;
  }
  // The lock decides which daemon owns the root; until it is held nothing in the
  // root is touched, so a second daemon cannot disturb the first.
  lock_fd_ = ::open(m::LockPath(root_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock_fd_ < 0) {
    *error = "cannot open " + m::LockPath(root_) + ": " + std::strerror(errno);
    return errno;
  }
  if (int e = platform::LockMachineRoot(lock_fd_); e != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    *error = e == EBUSY ? "a daemon already serves " + root_
                        : "cannot lock " + m::LockPath(root_) + ": " + std::strerror(e);
    return e == EBUSY ? EBUSY : e;
  }
  // Kept open for Listen, which reaches socket paths longer than sun_path through it.
  run_dir_fd_ = ::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (run_dir_fd_ < 0) {
    *error = "cannot open " + run;
    return errno;
  }
  // Left by a daemon that did not end cleanly: the lock says none serves now.
  ::unlink(m::SocketPath(root_).c_str());
  ::unlink(m::ControlSocketPath(root_).c_str());

  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot make a pipe";
    return errno;
  }
  // sa_flags stays zero (no SA_RESTART), so a signal interrupts poll with EINTR and Run loops
  // around to see the pipe. SIGPIPE is ignored so writes to vanished clients fail with EPIPE.
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A one-page file mapped shared, so other processes mapping the same file see the change counter
  // Machine updates. ftruncate gives the mapping its backing, and the descriptor can be closed
  // because the mapping stays.
  int gen = ::open(m::GenerationPath(root_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (gen < 0 || ::ftruncate(gen, 4096) != 0) {
    *error = "cannot make " + m::GenerationPath(root_);
    if (gen >= 0) ::close(gen);
    return EIO;
  }
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, gen, 0);
  ::close(gen);
  if (page == MAP_FAILED) {
    *error = "cannot map the change counter";
    return EIO;
  }
  generation_ = static_cast<uint64_t*>(page);

  ::setenv("MIROVANE_MACHINE", root_.c_str(), 1);
  machine_ = std::make_unique<Machine>(root_, *this);
  machine_->set_generation_page(generation_);
  // On any failure from here on, Run calls Cleanup, which undoes whatever was set up.
  if (int e = machine_->Start(error); e != 0) return e;

  // The control socket first: whoever finds the machine socket can also control it.
  control_fd_ = Listen(m::ControlSocketPath(root_), run_dir_fd_);
  if (control_fd_ < 0) {
    *error = "cannot listen on " + m::ControlSocketPath(root_) + ": " + std::strerror(errno);
    return errno;
  }
  listen_fd_ = Listen(m::SocketPath(root_), run_dir_fd_);
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + m::SocketPath(root_) + ": " + std::strerror(errno);
    return errno;
  }
  // The pid file is best effort: open or write failures are ignored.
  std::string pid_text = std::to_string(::getpid()) + "\n";
  int pid_fd = ::open(m::PidPath(root_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (pid_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(pid_fd, pid_text.data(), pid_text.size());
    ::close(pid_fd);
  }
  // On failure inotify_fd_ stays -1: WatchImages returns early and poll ignores the negative
  // entry.
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  WatchImages();
  StartItems();
  return 0;
}

void Server::Cleanup() {
  StopItems();
  // What the clients held is let go first: a disk they held open for writing may then
  // take the record edits the driver held back for it before the driver goes.
  if (machine_) {
    // Ids are gathered first, then each goes to DropClient before any socket is closed.
    std::vector<uint64_t> clients;
    for (const auto& [id, c] : connections_) clients.push_back(id);
    for (uint64_t id : clients) machine_->DropClient(id);
  }
  for (auto& [id, c] : connections_) {
    for (Outgoing& o : c.out) {
      if (o.fd >= 0) ::close(o.fd);
    }
    ::close(c.fd);
  }
  connections_.clear();
  if (machine_) {
    machine_->Stop();
    machine_.reset();
  }
  // The socket and pid file are unlinked only when this daemon got as far as listening.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(m::SocketPath(root_).c_str());
    ::unlink(m::PidPath(root_).c_str());
    listen_fd_ = -1;
  }
  if (control_fd_ >= 0) {
    ::close(control_fd_);
    ::unlink(m::ControlSocketPath(root_).c_str());
    control_fd_ = -1;
  }
  if (generation_ != nullptr) {
    ::munmap(generation_, 4096);
    ::unlink(m::GenerationPath(root_).c_str());
    generation_ = nullptr;
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = -1;
  if (run_dir_fd_ >= 0) ::close(run_dir_fd_);
  run_dir_fd_ = -1;
  for (int& fd : g_signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Last: the root is another daemon's to take only once everything above is gone.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

// Each startup item is a path under the root. Items that are not executable are skipped, stdin is
// /dev/null, argv[0] is the basename, and each pid goes into items_ for reaping and StopItems.
void Server::StartItems() {
  for (const std::string& item : machine_->StartupItems()) {
    std::string host = root_ + item;
    if (::access(host.c_str(), X_OK) != 0) continue;
    platform::ChildSpec spec;
    spec.path = host;
    spec.argv = {host.substr(host.rfind('/') + 1)};
    // Never outliving the daemon, however it ends (StopItems covers the orderly end).
    spec.end_with_parent = true;
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    spec.stdin_fd = null;
    pid_t pid = platform::SpawnChild(spec);
    if (null >= 0) ::close(null);
    if (pid > 0) items_.insert(pid);
  }
}

// SIGTERM to all, then reaping every 10 ms for up to 2 s, then SIGKILL and a blocking wait for the
// rest. waitpid returning -1 also removes a pid, so one already reaped elsewhere cannot hold up
// the loop.
void Server::StopItems() {
  for (pid_t pid : items_) ::kill(pid, SIGTERM);
  double deadline = Monotonic() + 2.0;
  while (!items_.empty() && Monotonic() < deadline) {
    for (auto it = items_.begin(); it != items_.end();) {
      it = ::waitpid(*it, nullptr, WNOHANG) != 0 ? items_.erase(it) : std::next(it);
    }
    if (!items_.empty()) ::usleep(10000);
  }
  for (pid_t pid : items_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  items_.clear();
}

// Owner gone when the exit_with process no longer exists (ESRCH only; EPERM means it lives) or
// when the description file has been removed.
bool Server::Orphaned() {
  if (options_.exit_with != 0 && ::kill(options_.exit_with, 0) != 0 && errno == ESRCH) return true;
  struct stat st{};
  return ::stat(m::DescriptionPath(root_).c_str(), &st) != 0;
}

// ---------------------------------------------------------------------------------
// Images written by others.

void Server::WatchImages() {
  // Brings watches_ (watch descriptor to path) in line with Machine::ImagePaths, removing stale
  // watches and adding missing ones. IN_CLOSE_WRITE fires when a writer closes the file.
  if (inotify_fd_ < 0) return;
  std::vector<std::string> images = machine_->ImagePaths();
  std::set<std::string> wanted(images.begin(), images.end());
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.count(it->second) == 0) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = watches_.erase(it);
    } else {
      wanted.erase(it->second);
      ++it;
    }
  }
  for (const std::string& image : wanted) {
    int wd = ::inotify_add_watch(inotify_fd_, image.c_str(), IN_CLOSE_WRITE);
    if (wd >= 0) watches_[wd] = image;
  }
}

// Reads until the non-blocking descriptor has nothing left. Each record is a header plus len name
// bytes, and a watched descriptor schedules its image for kImageSettleSeconds later.
void Server::DrainInotify() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    // Stops at a header that would run past the bytes read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      auto it = watches_.find(event->wd);
      if (it != watches_.end()) pending_images_.emplace(it->second, Monotonic() + kImageSettleSeconds);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// ---------------------------------------------------------------------------------
// Timers.

uint64_t Server::After(double machine_seconds, std::function<void()> fn) {
  // Ids only grow, so cancelling a timer that already fired just erases a missing key.
  uint64_t id = next_timer_++;
  timers_[id] = Timer{Monotonic() + clock_.ToRealSeconds(machine_seconds), std::move(fn)};
  return id;
}

void Server::Cancel(uint64_t timer) { timers_.erase(timer); }

double Server::TimeAt(int64_t monotonic_ns) {
  // The clock runs machine time at 1/scale of real time; measured from one fixed
  // pair of readings, an instant gets the same time whenever it is asked for.
  const double real = static_cast<double>(monotonic_ns - anchor_ns_) / 1e9;
  // ToRealSeconds(1.0) is the real length of one machine second. If it is 2, then 10 real seconds
  // after the anchor gives anchor_time_ + 5.
  return anchor_time_ + real / clock_.ToRealSeconds(1.0);
}

// After each callback the search restarts from the beginning, because the callback may add or
// cancel timers. The function is moved out and erased before it is called, so it may cancel its
// own id harmlessly.
void Server::RunTimers() {
  double now = Monotonic();
  for (;;) {
    auto due = std::find_if(timers_.begin(), timers_.end(),
                            [now](const auto& t) { return t.second.due <= now; });
    if (due == timers_.end()) break;
    auto fn = std::move(due->second.fn);
    timers_.erase(due);
    fn();
  }
  // Images whose settle time has passed are reported once and forgotten.
  for (auto it = pending_images_.begin(); it != pending_images_.end();) {
    if (it->second <= now) {
      machine_->ImageChanged(it->first);
      it = pending_images_.erase(it);
    } else {
      ++it;
    }
  }
}

// The wait ends at the earliest of the orphan check, a timer or a pending image. The +1 rounds up
// so poll cannot wake just before the deadline and spin: 2.3 ms left waits 3 ms.
int Server::PollTimeoutMs() const {
  double next = Monotonic() + 0.5;  // the orphan check
  for (const auto& [id, t] : timers_) next = std::min(next, t.due);
  for (const auto& [image, due] : pending_images_) next = std::min(next, due);
  double wait = next - Monotonic();
  return wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
}

// ---------------------------------------------------------------------------------
// Connections.

void Server::Accept(int listen_fd, bool control) {
  // Drains the whole backlog, since poll reported readiness only once for all of it.
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    uint64_t id = next_connection_++;
    connections_[id].fd = fd;
    connections_[id].control = control;
  }
}

// Whatever happens, fd belongs to this call from now on: it is closed if the connection is gone or
// broken, and otherwise it travels with its message.
void Server::Queue(uint64_t id, std::string bytes, int fd) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.broken) {
    if (fd >= 0) ::close(fd);
    return;
  }
  Connection& c = it->second;
  c.out_bytes += bytes.size();
  held_ += bytes.size();
  c.out.push_back(Outgoing{std::move(bytes), 0, fd});
  // A client that does not read its events is not allowed to eat the daemon's memory.
  if (c.out_bytes > kMaxOutput) {
    std::fprintf(stderr, "machine: client %llu dropped: it does not read what it is sent\n",
                 static_cast<unsigned long long>(id));
    Drop(c);
  }
  Shed();
}

void Server::Send(uint64_t client, PropertyDictionary event) {
  Queue(client, wire::EncodeFrame(Property::Dictionary(std::move(event))), -1);
}

// Replaces this connection's old share of held_ with what its reader holds now.
void Server::CountInput(Connection& c) {
  held_ -= c.in_held;
  c.in_held = c.reader.held();
  held_ += c.in_held;
}

// The socket and the map entry remain until Close, so ids Run collected for this pass stay valid.
// The reader's reset memory is recounted, and Close subtracts it.
void Server::Drop(Connection& c) {
  c.broken = true;
  for (Outgoing& o : c.out) {
    if (o.fd >= 0) ::close(o.fd);
  }
  c.out.clear();
  held_ -= c.out_bytes;
  c.out_bytes = 0;
  c.reader.Reset();
  CountInput(c);
}

// Each round drops the live connection holding the most input plus output, until the total fits or
// no candidate is left.
void Server::Shed() {
  while (held_ > kMaxHeld) {
    auto most = connections_.end();
    size_t most_held = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->second.broken) continue;  // dropped already: holds nothing
      size_t held = it->second.in_held + it->second.out_bytes;
      if (held > most_held) {
        most = it;
        most_held = held;
      }
    }
    if (most == connections_.end()) return;  // held_ counts only live connections
    std::fprintf(stderr, "machine: client %llu dropped: it held %zu bytes of %zu held in all\n",
                 static_cast<unsigned long long>(most->first), most_held, held_);
    Drop(most->second);
  }
}

// At most 64 reads per wake, so one busy client cannot starve others; poll is level-triggered and
// reports the rest next pass.
void Server::ReadFrom(uint64_t id) {
  Connection& c = connections_[id];
  // Frames are handled after each read, so the reader never holds more than one
  // unfinished frame and one read's worth of what follows it.
  for (int round = 0; round < 64 && !c.broken && !shutdown_; ++round) {
    // errno is taken right away, before CountInput or Shed can change it.
    ssize_t n = wire::ReadAvailable(c.fd, &c.reader, nullptr);
    int error = errno;
    CountInput(c);
    if (n == 0 || (n < 0 && error != EAGAIN && error != EWOULDBLOCK)) {
      Drop(c);
      break;
    }
    if (n < 0) break;
    // Shed may drop this very connection; HandleFrames then stops at once because it checks
    // broken.
    Shed();
    HandleFrames(id, c);
  }
}

// Every complete frame gets exactly one queued reply: Machine's reply, or E2BIG when decoding
// would exceed kRequestLimits, or EINVAL for anything else undecodable or not a dictionary.
void Server::HandleFrames(uint64_t id, Connection& c) {
  while (!c.broken && !shutdown_) {
    auto body = c.reader.Next();
    if (!body) break;
    CountInput(c);
    Reply reply;
    Property message;
    int error = wire::DecodePropertyWithin(*body, wire::kRequestLimits, &message);
    if (error == 0 && message.is_dictionary()) {
      machine_->Handle(id, *message.AsDictionary(), &reply, c.control);
    } else {
      // Answered under the request's number when it can be found, so that the
      // client is not left waiting for a reply that never comes.
      reply.body = {{m::kStatus, Property::Integer(error == E2BIG ? E2BIG : EINVAL)},
                    {m::kError, Property::String(error == E2BIG ? "request too large"
                                                                : "malformed request")}};
      // The sequence number is read straight from the raw body, so even a request that does not
      // decode gets its answer matched.
      if (auto seq = wire::PeekInteger(*body, m::kSeq)) reply.body[m::kSeq] = Property::Integer(*seq);
    }
    body.reset();
    Queue(id, wire::EncodeFrame(Property::Dictionary(std::move(reply.body))), reply.fd);
  }
  // The stream cannot be resynchronised after a frame that is too large.
  if (c.reader.failed() && !c.broken) {
    std::fprintf(stderr, "machine: client %llu dropped: a frame above %u bytes\n",
                 static_cast<unsigned long long>(id), wire::kMaxRequestBody);
    Drop(c);
  }
  CountInput(c);
}

// Sends queued messages in order, resuming partial sends at o.sent, and returns on EAGAIN to wait
// for POLLOUT. An attached descriptor rides as SCM_RIGHTS on the first send of its message only.
// Once any byte is sent the receiver has its copy, so the local one is closed.
void Server::WriteTo(uint64_t id) {
  Connection& c = connections_[id];
  while (!c.out.empty() && !c.broken) {
    Outgoing& o = c.out.front();
    msghdr message{};
    iovec io{o.bytes.data() + o.sent, o.bytes.size() - o.sent};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (o.fd >= 0 && o.sent == 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&message);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &o.fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a vanished peer into an error and a Drop rather than a signal.
    ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Drop(c);
      return;
    }
    if (n > 0 && o.fd >= 0) {
      ::close(o.fd);
      o.fd = -1;
    }
    o.sent += static_cast<size_t>(n);
    if (o.sent == o.bytes.size()) {
      c.out_bytes -= o.bytes.size();
      held_ -= o.bytes.size();
      c.out.pop_front();
    }
  }
}

// Drop leaves the reset reader's own bytes counted, so they are subtracted here. Machine hears of
// the client only after the entry is gone, so anything it queues for that id is discarded by
// Queue.
void Server::Close(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Drop(it->second);
  held_ -= it->second.in_held;  // what even an empty reader holds
  ::close(it->second.fd);
  connections_.erase(it);
  machine_->DropClient(id);
}

// ---------------------------------------------------------------------------------

int Server::Run(std::string* error) {
  if (int e = Prepare(error); e != 0) {
    Cleanup();
    return e;
  }
  std::fprintf(stderr, "machine: serving %s (pid %d)\n", root_.c_str(), ::getpid());
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!shutdown_) {
    fds.clear();
    ids.clear();
    // Entries 0 to 3 are fixed; entry 4 + i is the connection ids[i].
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({inotify_fd_, POLLIN, 0});
    fds.push_back({control_fd_, POLLIN, 0});
    for (auto& [id, c] : connections_) {
      // POLLOUT is asked for only with output queued; otherwise a writable socket would wake poll
      // constantly.
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    int n = ::poll(fds.data(), fds.size(), PollTimeoutMs());
    // EINTR from a signal just loops; the pipe byte is then seen as readable.
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      if (fds[0].revents != 0) shutdown_ = true;
      if (fds[1].revents != 0) Accept(listen_fd_, false);
      if (fds[2].revents != 0) DrainInotify();
      if (fds[3].revents != 0) Accept(control_fd_, true);
      for (size_t i = 0; i < ids.size(); ++i) {
        short revents = fds[4 + i].revents;
        if (revents == 0 || connections_.count(ids[i]) == 0) continue;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadFrom(ids[i]);
        // Runs after reading too, so replies just queued go out in the same pass; it does nothing
        // on a broken connection.
        if (connections_.count(ids[i]) != 0) WriteTo(ids[i]);
      }
    }
    RunTimers();
    // Replies and events queued by timers or other clients go out now.
    for (auto& [id, c] : connections_) {
      if (!c.out.empty()) WriteTo(id);
    }
    // Closing waits until here, so no step earlier in the pass loses a connection entry it is
    // using.
    std::vector<uint64_t> broken;
    for (auto& [id, c] : connections_) {
      if (c.broken) broken.push_back(id);
    }
    for (uint64_t id : broken) Close(id);
    // Startup items that have exited are reaped without blocking.
    for (auto it = items_.begin(); it != items_.end();) {
      it = ::waitpid(*it, nullptr, WNOHANG) != 0 ? items_.erase(it) : std::next(it);
    }
    // Repeated each pass so watches follow images as they are attached or removed.
    WatchImages();
    double now = Monotonic();
    if (now >= next_orphan_check_) {
      next_orphan_check_ = now + 0.5;
      if (Orphaned()) {
        std::fprintf(stderr, "machine: the machine's owner has gone; stopping\n");
        shutdown_ = true;
      }
    }
  }
  // The reply to a shutdown request (and anything else queued) gets a moment to go.
  double deadline = Monotonic() + 1.0;
  // One shared second for all connections together, waiting up to 20 ms at a time for each socket
  // to become writable.
  for (auto& [id, c] : connections_) {
    while (!c.out.empty() && !c.broken && Monotonic() < deadline) {
      WriteTo(id);
      if (!c.out.empty()) {
        pollfd p{c.fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  }
  std::fprintf(stderr, "machine: stopped\n");
  // Returns 0 even when the loop ended on a poll error.
  Cleanup();
  return 0;
}

}  // namespace sim
