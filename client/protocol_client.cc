/*
 * Runs the tool as a child process over three pipes. Each request is a header of three native
 * words (command, payload size, reply capacity) followed by the payload, written to the tool's
 * stdin. A command that replies sends a 4-byte length and then that many bytes on stdout, read
 * against a deadline. GetList asks again with a larger capacity when the first reply is only a
 * header, and ParseDiskVolumeList checks every count against the byte size before copying records.
 * Quit and CloseAndWait close stdin and reap the child; the destructor kills a child that was
 * never reaped.
 */
#include "client/protocol_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/child_process.h"

extern char** environ;

namespace client {

namespace {

// A monotonic clock keeps deadlines fixed when the wall clock is changed.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Header(uint32_t command, uint32_t payloadSize, uint32_t capacity) {
  const uint32_t words[3] = {command, payloadSize, capacity};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

template <typename T>
bool TakeRecords(const std::string& bytes, size_t* at, uint64_t count, std::vector<T>* out) {
  // Dividing instead of multiplying keeps count * sizeof(T) from overflowing. With 100 bytes left
  // and 24-byte records, at most 4 can be taken.
  if (count > (bytes.size() - *at) / sizeof(T)) return false;
  out->resize(static_cast<size_t>(count));
  if (count > 0) std::memcpy(out->data(), bytes.data() + *at, static_cast<size_t>(count) * sizeof(T));
  *at += static_cast<size_t>(count) * sizeof(T);
  return true;
}

}  // namespace

bool ParseDiskVolumeList(const std::string& bytes, DiskVolumeList* out) {
  *out = DiskVolumeList{};
  if (bytes.size() < sizeof(DiskVolumeListHeaderRec)) return false;
  std::memcpy(&out->header, bytes.data(), sizeof(out->header));
  const DiskVolumeListHeaderRec& h = out->header;
  // The connection counts are added in 64 bits so that two large 32-bit counts cannot wrap.
  const uint64_t total = ListReplyBytes(h.diskCount, h.volumeCount,
                                        uint64_t{h.diskConnectionCount} + h.volumeConnectionCount,
                                        h.eventCount);
  // The recomputed size must match both the header's own total and the bytes actually received.
  if (total != h.totalBytes || total != bytes.size()) return false;
  size_t at = sizeof(h);
  return TakeRecords(bytes, &at, h.diskCount, &out->disks) &&
         TakeRecords(bytes, &at, h.volumeCount, &out->volumes) &&
         TakeRecords(bytes, &at, h.diskConnectionCount, &out->diskConnections) &&
         TakeRecords(bytes, &at, h.volumeConnectionCount, &out->volumeConnections) &&
         TakeRecords(bytes, &at, h.eventCount, &out->events) && at == bytes.size();
}

// The listed commands never reply, so Request returns right after writing them. Any other command
// replies only when it is an assigned command.
bool CommandHasReply(uint32_t command) {
  switch (command) {
    case kCmdGetEvents:
    case kCmdSetPathname:
    case kCmdStartSpot:
    case kCmdQuit:
    case kCmdSetApplicationActive:
    case kCmdUninstall:
    case kCmdCreateSystemLogFile:
    case kCmdSetPreferences:
    case kCmdSetDriverVersion:
    case kCmdStopBlinkingDisks:
    case kCmdGetVolumePartitions:
      return false;
    default:
      return IsAssignedCommand(command);
  }
}

std::string RefBytes(const DriverObjectRef& ref) { return Bytes(ref); }

ProtocolClient::~ProtocolClient() {
  // Closing stdin first lets the tool see the end of its input. A child that is still unreaped is
  // then killed and waited for up to 30 seconds.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)WaitForExit(30);
  }
  // out_ stays open until after the wait, because WaitForExit polls it.
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool ProtocolClient::Start(const ToolOptions& options) {
  int in[2], out[2], err[2];
  if (platform::MakePipe(in) != 0 || platform::MakePipe(out) != 0 ||
      platform::MakePipe(err, /*nonblocking_read=*/true) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  platform::ChildSpec spec;
  spec.path = options.toolPath;
  spec.argv = {options.toolPath, "-b"};
  spec.argv.insert(spec.argv.end(), options.extraArguments.begin(), options.extraArguments.end());
  std::map<std::string, std::string> environment;
  // The client's own environment is split at the first '=' into a map; entries without '=' are
  // dropped, and the options' entries then override it.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [key, value] : options.environment) environment[key] = value;
  spec.environment = std::move(environment);
  spec.working_directory = options.workingDirectory;
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  pid_ = platform::SpawnChild(spec);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ <= 0) {
    error_ = std::string("cannot start the tool: ") + std::strerror(errno);
    return false;
  }
  // A tool that went away must not end the client with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool ProtocolClient::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("writing to the tool: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ProtocolClient::ReadExactly(size_t n, std::string* out, double timeoutSeconds) {
  out->clear();
  const double deadline = Now() + timeoutSeconds;
  while (out->size() < n) {
    const double left = deadline - Now();
    if (left <= 0) {
      error_ = "the tool did not answer in time";
      return false;
    }
    pollfd p = {out_, POLLIN, 0};
    // The added millisecond keeps a deadline under 1 ms away from becoming a zero timeout. For
    // example, 0.0004 s left gives a 1 ms poll.
    const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    // The read never takes more than this reply still needs, so any later bytes stay in the pipe
    // for the next read.
    const ssize_t got = ::read(out_, buffer, std::min(sizeof(buffer), n - out->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = "the tool ended its output";
      return false;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool ProtocolClient::Request(uint32_t command, const std::string& payload, uint32_t replyCapacity,
                             std::string* reply, double timeoutSeconds) {
  if (reply) reply->clear();
  if (!WriteAll(Header(command, static_cast<uint32_t>(payload.size()), replyCapacity) + payload)) {
    return false;
  }
  if (!CommandHasReply(command)) return true;
  std::string lengthBytes;
  if (!ReadExactly(4, &lengthBytes, timeoutSeconds)) return false;
  uint32_t length = 0;
  std::memcpy(&length, lengthBytes.data(), 4);
  // Never more than was asked for (a list header alone is 24 bytes).
  if (length > replyCapacity && length > sizeof(DiskVolumeListHeaderRec) && length > 4) {
    error_ = "the tool's reply is larger than asked for";
    return false;
  }
  std::string bytes;
  if (!ReadExactly(length, &bytes, timeoutSeconds)) return false;
  if (reply) *reply = std::move(bytes);
  return true;
}

bool ProtocolClient::RequestRaw(const std::string& bytes) { return WriteAll(bytes); }

std::optional<int32_t> ProtocolClient::Command(ApplicationCommandID command, const std::string& params,
                                               uint32_t replyCapacity, std::string* reply) {
  std::string bytes;
  if (!Request(command, params, replyCapacity, &bytes)) return std::nullopt;
  if (reply) *reply = bytes;
  int32_t word = 0;
  // The reply word is the first four bytes; a shorter reply gives 0.
  if (bytes.size() >= 4) std::memcpy(&word, bytes.data(), 4);
  return word;
}

std::optional<int32_t> ProtocolClient::AuthorizedCommand(ApplicationCommandID command,
                                                         const platform::AuthorizationExternalForm& form,
                                                         const std::string& params,
                                                         uint32_t replyCapacity, std::string* reply) {
  // The authorisation form's raw bytes come directly before the command's parameters.
  const std::string auth(reinterpret_cast<const char*>(form.data()), form.size());
  return Command(command, auth + params, replyCapacity, reply);
}

bool ProtocolClient::GetList(DiskVolumeList* list, uint32_t firstCapacity) {
  std::string bytes;
  if (!Request(kCmdGetList, "", firstCapacity, &bytes)) return false;
  // Only a reply that is exactly one header, and whose header claims more bytes, leads to a second
  // request. For example, a total of 10,000 gives a second request with a capacity of 10,000.
  if (bytes.size() == sizeof(DiskVolumeListHeaderRec)) {
    DiskVolumeListHeaderRec header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (header.totalBytes > bytes.size()) {
      if (!Request(kCmdGetList, "", header.totalBytes, &bytes)) return false;
    }
  }
  if (!ParseDiskVolumeList(bytes, list)) {
    error_ = "the list reply does not add up";
    return false;
  }
  return true;
}

bool ProtocolClient::SetPathname(const std::string& folder) {
  // The folder is sent with a terminating zero byte, and no reply is read.
  return Request(kCmdSetPathname, folder + std::string(1, '\0'), 0, nullptr);
}

bool ProtocolClient::StartSpot() { return Request(kCmdStartSpot, "", 0, nullptr); }

int ProtocolClient::WaitForExit(double timeoutSeconds) {
  const double deadline = Now() + timeoutSeconds;
  for (;;) {
    int status = 0;
    // WNOHANG keeps each check from blocking; between checks the 10 ms poll on the output pipe
    // serves as the pause.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      // A child ended by a signal, as after the destructor's SIGKILL, gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (got < 0 && errno != EINTR) return -1;
    if (Now() > deadline) return -1;
    // The child's end is not an event this process can wait on with a bound; the
    // poll on its output is (it closes when the tool ends).
    pollfd p = {out_, POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
}

int ProtocolClient::Quit(double timeoutSeconds) {
  (void)Request(kCmdQuit, "", 0, nullptr);
  return CloseAndWait(timeoutSeconds);
}

int ProtocolClient::CloseAndWait(double timeoutSeconds) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  return WaitForExit(timeoutSeconds);
}

std::string ProtocolClient::TakeErrorOutput() {
  std::string text;
  char buffer[4096];
  for (;;) {
    // On the non-blocking pipe, reading stops at the first read that returns no bytes or an error,
    // which covers an empty pipe as well as a closed one.
    const ssize_t got = ::read(err_, buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace client
