/*
 * Controls a simulated machine's daemon from outside through its root directory. StartDaemon
 * spawns the given executable with "serve", sends its output to the root's log, and polls the
 * control socket until the spawned pid answers. StopDaemon finds the process by the root's lock
 * rather than the pid file, asks it to shut down, and waits for the lock to be released and the
 * process to end, killing it after the timeout. MachineControl wraps each request as a named
 * operation over its one connection, and Call turns failures into an errno status plus text. The
 * text helpers read "type:value" forms and print property values.
 */
#include "sim/control/machine_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"

namespace sim {
namespace {

namespace m = platform::machine;
namespace wire = platform::wire;

// Deadlines use the monotonic clock, so a change of the wall clock cannot stretch or cut short a
// wait.
double Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string LogTail(const std::string& root) {
  std::ifstream in(root + "/var/log/machine.log");
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Keeps only the last 2000 bytes of the log for error messages; a missing or unreadable log
  // gives an empty tail.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Whether `pid` is gone (reaped).
bool Ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// A missing or non-numeric file, zero, a negative number, or a value above INT32_MAX all give 0.
pid_t DaemonPid(const std::string& root) {
  std::ifstream in(m::PidPath(root));
  long pid = 0;
  in >> pid;
  return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// Any failed or timed-out status call, or a reply without a usable "pid", counts as no daemon
// serving.
pid_t ServingDaemonPid(const std::string& root) {
  platform::MachineConnection connection(root, platform::MachineSide::kControl);
  connection.set_timeout_ms(2000);
  PropertyDictionary reply;
  if (connection.Call(m::MakeRequest(m::kMachineStatus), &reply) != 0) return 0;
  auto pid = wire::GetInteger(reply, "pid");
  return pid && *pid > 0 && *pid <= INT32_MAX ? static_cast<pid_t>(*pid) : 0;
}

int StartDaemon(const std::string& root, const StartOptions& options, pid_t* pid, std::string* error) {
  // Checked first, so starting an already-served root fails with EBUSY and spawns nothing.
  if (pid_t serving = ServingDaemonPid(root); serving != 0) {
    *error = "a daemon already serves " + root + " (pid " + std::to_string(serving) + ")";
    return EBUSY;
  }
  ::mkdir((root + "/var").c_str(), 0755);
  ::mkdir((root + "/var/log").c_str(), 0755);
  platform::ChildSpec spec;
  spec.path = options.executable;
  // The scale goes through std::to_string, so 0.01 is passed as "0.010000".
  spec.argv = {options.executable, "serve", root, "--time-scale", std::to_string(options.time_scale)};
  if (options.exit_with != 0) {
    spec.argv.push_back("--exit-with");
    spec.argv.push_back(std::to_string(options.exit_with));
  }
  spec.new_session = options.detach;
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = ::open((root + "/var/log/machine.log").c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  spec.stdin_fd = null;
  spec.stdout_fd = spec.stderr_fd = log;
  const pid_t daemon = platform::SpawnChild(spec);
  // Saved at once, because the close calls below may overwrite errno.
  const int spawn_error = errno;
  if (null >= 0) ::close(null);
  if (log >= 0) ::close(log);
  if (daemon < 0) {
    *error = std::string("cannot start the daemon: ") + std::strerror(spawn_error);
    return spawn_error;
  }
  // Another daemon may win the root's lock meanwhile: only the one that answers
  // counts, and ours then ends by itself.
  double deadline = Monotonic() + options.timeout_seconds;
  bool ended = false;
  pid_t serving = 0;
  // Polls every 20 ms until the spawned pid itself answers. It stops early if that child has
  // ended, for instance after losing the lock to another daemon or failing at startup.
  while (Monotonic() < deadline) {
    serving = ServingDaemonPid(root);
    if (serving == daemon) {
      *pid = daemon;
      return 0;
    }
    ended = platform::ChildHasEnded(daemon);
    if (ended) break;
    ::usleep(20000);
  }
  // A child still running at the deadline is killed and reaped, so no stray process is left
  // behind.
  if (!ended) {
    ::kill(daemon, SIGKILL);
    (void)platform::WaitForChild(daemon);
  }
  // A failed start can still leave the root served by the daemon that won the lock; that case is
  // reported as EBUSY rather than EIO.
  serving = ServingDaemonPid(root);
  if (serving != 0) {
    *error = "a daemon already serves " + root + " (pid " + std::to_string(serving) + ")";
    return EBUSY;
  }
  *error = "the daemon did not come up; its log says:\n" + LogTail(root);
  // EIO is the remaining case, and the log tail explains why the daemon never answered.
  return EIO;
}

int StopDaemon(const std::string& root, double timeout_seconds, std::string* error) {
  // Only the lock on run/lock says which process owns the root: the pid file may be
  // left by a daemon long gone, its pid taken by another process since.
  const pid_t owner = platform::MachineRootOwner(root);
  if (owner == 0) return 0;  // nothing runs
  platform::MachineConnection connection(root, platform::MachineSide::kControl);
  connection.set_timeout_ms(5000);
  PropertyDictionary reply;
  (void)connection.Call(m::MakeRequest(m::kMachineShutdown), &reply);
  double deadline = Monotonic() + timeout_seconds;
  bool released = false;
  while (Monotonic() < deadline) {
    // A daemon that is our child is reaped (a no-op for any other process).
    (void)platform::ChildHasEnded(owner);
    // The daemon lets the lock go last and then only has to end; once it let go it
    // is waited for, never signalled.
    released = released || platform::MachineRootOwner(root) != owner;
    // Success needs both conditions: the lock has left `owner`, and kill reports that no such
    // process exists.
    if (released && Ended(owner)) return 0;
    ::usleep(20000);
  }
  // Once the lock has been released, the process is never signalled, even if it still exists at
  // the deadline.
  if (released) return 0;
  // Asked again just before: the process still holds the lock, so it is the daemon.
  if (platform::MachineRootOwner(root) == owner) {
    ::kill(owner, SIGKILL);
    (void)platform::ChildHasEnded(owner);
  }
  *error = "the daemon did not stop in time and was killed";
  return ETIMEDOUT;
}

int MachineControl::Call(const std::string& op, PropertyDictionary arguments,
                         PropertyDictionary* reply, std::string* error) {
  int status = connection_.Call(m::MakeRequest(op, std::move(arguments)), reply);
  if (status != 0) {
    // The reply is read even on failure, so `reply` must point at a valid dictionary. A daemon's
    // error text wins; ECONNREFUSED and ENOENT are reported as the machine not being up.
    const std::string* text = wire::GetString(*reply, m::kError);
    *error = text != nullptr ? *text
             : (status == ECONNREFUSED || status == ENOENT)
                 ? "the machine is not up"
                 : std::strerror(status);
  }
  return status;
}

int MachineControl::Attach(const std::string& image, const std::string& bus,
                           std::optional<int64_t> unit, const PropertyDictionary& properties,
                           std::string* bsd, std::string* error) {
  PropertyDictionary args = {{"image", Property::String(image)},
                             {"bus", Property::String(bus)},
                             {"properties", Property::Dictionary(properties)}};
  // "unit" is sent only when the caller gives one.
  if (unit) args["unit"] = Property::Integer(*unit);
  PropertyDictionary reply;
  int status = Call(m::kMachineAttach, std::move(args), &reply, error);
  if (status == 0) {
    const std::string* name = wire::GetString(reply, "bsd");
    *bsd = name != nullptr ? *name : std::string();
  }
  return status;
}

int MachineControl::Detach(const std::string& disk, std::string* error) {
  PropertyDictionary reply;
  // A name with no slash that starts with "disk" is sent as a BSD name, anything else as an image
  // path. "disk2" is a BSD name and "imgs/disk.img" is an image, but "disk.img" also counts as a
  // BSD name.
  bool is_bsd = disk.find('/') == std::string::npos && disk.starts_with("disk");
  return Call(m::kMachineDetach, {{is_bsd ? "bsd" : "image", Property::String(disk)}}, &reply, error);
}

int MachineControl::SetProperty(const std::string& bsd, const std::string& key,
                                std::optional<Property> value, std::string* error) {
  PropertyDictionary args = {{"bsd", Property::String(bsd)}, {"key", Property::String(key)}};
  // Leaving out "value" is what asks the daemon to remove the property.
  if (value) args["value"] = *value;
  PropertyDictionary reply;
  return Call(m::kRegistrySetProperty, std::move(args), &reply, error);
}

int MachineControl::IssueAuthorization(const std::vector<std::string>& rights,
                                       platform::AuthorizationExternalForm* form, std::string* error) {
  PropertyArray list;
  for (const std::string& r : rights) list.push_back(Property::String(r));
  PropertyDictionary reply;
  int status = Call(m::kAuthIssue, {{"rights", Property::Array(std::move(list))}}, &reply, error);
  if (status != 0) return status;
  const platform::PropertyData* data = wire::GetData(reply, "form");
  // The form has a fixed size, and a reply whose data is shorter or longer is refused with EPROTO
  // rather than copied partly.
  if (data == nullptr || data->size() != form->size()) {
    *error = "the daemon gave no form";
    return EPROTO;
  }
  std::copy(data->begin(), data->end(), form->begin());
  return 0;
}

int MachineControl::AddFault(const PropertyDictionary& spec, int64_t* id, std::string* error) {
  PropertyDictionary reply;
  int status = Call(m::kFaultAdd, spec, &reply, error);
  // A successful reply without "id" yields 0.
  if (status == 0) *id = wire::GetInteger(reply, "id").value_or(0);
  return status;
}

int MachineControl::ReleaseRegistryNotifications(const std::optional<std::string>& device,
                                                 std::string* error) {
  // A release uses the fault-clear operation narrowed to the hold kind, and by device when one is
  // given.
  PropertyDictionary request = {{"kind", Property::String("hold-registry-notifications")}};
  if (device) request["device"] = Property::String(*device);
  PropertyDictionary reply;
  return Call(m::kFaultClear, std::move(request), &reply, error);
}

PropertyArray MachineControl::List(const std::string& op, const char* key) {
  PropertyDictionary reply;
  std::string error;
  // Any failure is swallowed, so an error looks the same as an empty listing.
  if (Call(op, {}, &reply, &error) != 0) return {};
  const PropertyArray* a = wire::GetArray(reply, key);
  return a != nullptr ? *a : PropertyArray();
}

PropertyArray MachineControl::Faults() { return List(m::kFaultList, "faults"); }
PropertyArray MachineControl::Media() { return List(m::kMachineMedia, "media"); }
PropertyArray MachineControl::Volumes() { return List(m::kMachineVolumes, "volumes"); }
PropertyArray MachineControl::Buses() { return List(m::kMachineBuses, "buses"); }

int MachineControl::ClearFaults(std::string* error) {
  PropertyDictionary reply;
  // Unlike ReleaseRegistryNotifications, no kind or device is sent.
  return Call(m::kFaultClear, {}, &reply, error);
}

int MachineControl::Reprobe(const std::string& bsd, std::string* error) {
  PropertyDictionary reply;
  return Call(m::kMachineReprobe, {{"bsd", Property::String(bsd)}}, &reply, error);
}

int MachineControl::Resize(const std::string& disk, int64_t size, std::string* error) {
  PropertyDictionary reply;
  // The same BSD-name-or-image rule as Detach decides the argument key.
  bool is_bsd = disk.find('/') == std::string::npos && disk.starts_with("disk");
  return Call(m::kMachineResize,
              {{is_bsd ? "bsd" : "image", Property::String(disk)}, {"size", Property::Integer(size)}},
              &reply, error);
}

int MachineControl::Activity(const std::string& disk, uint64_t since, std::optional<double> since_time,
                             std::vector<DiskActivity>* entries, std::string* error) {
  PropertyDictionary arguments = {{"bsd", Property::String(disk)},
                                  {"since", Property::Integer(static_cast<int64_t>(since))}};
  if (since_time) arguments["since_time"] = Property::Real(*since_time);
  PropertyDictionary reply;
  // Cleared before the call, so a failed request leaves no stale entries.
  entries->clear();
  if (int e = Call(m::kMachineActivity, std::move(arguments), &reply, error); e != 0) return e;
  const PropertyArray* list = wire::GetArray(reply, "entries");
  if (list == nullptr) {
    *error = "the daemon sent no entries";
    return EPROTO;
  }
  for (const Property& item : *list) {
    const Property* seq = item.Find("seq");
    const Property* time = item.Find("time");
    const Property* kind = item.Find("kind");
    const Property* offset = item.Find("offset");
    const Property* length = item.Find("length");
    // Each entry must have all five fields with the right types. One bad entry fails the whole
    // call with EPROTO, but the entries already appended stay in *entries.
    if (seq == nullptr || time == nullptr || kind == nullptr || offset == nullptr || length == nullptr ||
        !seq->AsInteger() || !time->AsReal() || kind->AsString() == nullptr || !offset->AsInteger() ||
        !length->AsInteger()) {
      *error = "the daemon sent a malformed entry";
      return EPROTO;
    }
    // Any kind other than "write" is recorded as a read.
    entries->push_back({static_cast<uint64_t>(*seq->AsInteger()), *time->AsReal(), *kind->AsString() == "write",
                        *offset->AsInteger(), *length->AsInteger()});
  }
  return 0;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xa5 becomes "a5".
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::optional<Property> ParseTypedValue(const std::string& text) {
  size_t colon = text.find(':');
  // Text with no colon is taken whole as a string.
  if (colon == std::string::npos) return Property::String(text);
  std::string type = text.substr(0, colon);
  std::string value = text.substr(colon + 1);
  if (type == "string") return Property::String(value);
  if (type == "integer") {
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts 0x hex and leading-zero octal. For "0xfedcba9876543210", strtoll fails with
    // ERANGE and the strtoull retry below keeps the bits.
    long long v = std::strtoll(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || errno != 0) {
      // Values above INT64_MAX (64-bit identifiers) keep their bits.
      errno = 0;
      unsigned long long u = std::strtoull(value.c_str(), &end, 0);
      // strtoull would negate "-5" into a large value, so a leading minus is refused here.
      // Negatives within range already succeeded through strtoll.
      if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-') return std::nullopt;
      v = static_cast<long long>(u);
    }
    return Property::Integer(v);
  }
  if (type == "bool") {
    if (value == "true") return Property::Boolean(true);
    if (value == "false") return Property::Boolean(false);
    return std::nullopt;
  }
  if (type == "data") {
    // Two hex digits per byte, so an odd count such as "0" is refused.
    if (value.size() % 2 != 0) return std::nullopt;
    platform::PropertyData bytes;
    for (size_t i = 0; i < value.size(); i += 2) {
      char* end = nullptr;
      std::string pair = value.substr(i, 2);
      long b = std::strtol(pair.c_str(), &end, 16);
      // A pair that does not parse whole, such as "zz", leaves `end` short of the terminator and
      // fails.
      if (*end != '\0') return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(b));
    }
    return Property::Data(std::move(bytes));
  }
  // An unknown type keeps the whole text, prefix included: "a:b" becomes the string "a:b".
  return Property::String(text);
}

std::string DescribeValue(const Property& value) {
  switch (value.type()) {
    case Property::Type::kString: return "\"" + *value.AsString() + "\"";
    case Property::Type::kData: {
      const auto& d = *value.AsData();
      return "<" + ToHex(d.data(), d.size()) + ">";
    }
    case Property::Type::kInteger: {
      char text[48];
      // Shows the signed value and the hex of the same bits, e.g. "-1 (0xffffffffffffffff)". The
      // longest form, 41 characters, fits in 48.
      std::snprintf(text, sizeof text, "%lld (0x%llx)", static_cast<long long>(*value.AsInteger()),
                    static_cast<unsigned long long>(*value.AsInteger()));
      return text;
    }
    case Property::Type::kBoolean: return *value.AsBoolean() ? "Yes" : "No";
    case Property::Type::kReal: return std::to_string(*value.AsReal());
    case Property::Type::kArray: {
      std::string out = "(";
      // A comma goes before every element but the first, since `out` is longer than "(" only after
      // one is appended; nested values recurse.
      for (const Property& p : *value.AsArray()) out += (out.size() > 1 ? "," : "") + DescribeValue(p);
      return out + ")";
    }
    case Property::Type::kDictionary: {
      std::string out = "{";
      for (const auto& [k, v] : *value.AsDictionary()) {
        out += (out.size() > 1 ? "," : "") + ("\"" + k + "\"=") + DescribeValue(v);
      }
      return out + "}";
    }
  }
  return "?";
}

}  // namespace sim
