#pragma once
// Control of a simulated machine from outside: starting and stopping its daemon, and
// the requests of the control command and of test fixtures (disks, registry
// properties, authorisations, faults, listings). Each MachineControl has its own
// connection; it may be used from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/authority.h"
#include "platform/property.h"
#include "platform/sim/machine_connection.h"

namespace sim {

using platform::Property;
using platform::PropertyArray;
using platform::PropertyDictionary;

// One transfer that reached a disk's image (see MachineControl::Activity).
struct DiskActivity {
  uint64_t sequence = 0;
  double time = 0;  // machine time (seconds since 2001)
  bool write = false;
  int64_t offset = 0;  // bytes into the disk
  int64_t length = 0;
};

struct StartOptions {
  std::string executable;  // the mirovane-machine program, which serves with "serve"
  double time_scale = 1.0;
  pid_t exit_with = 0;  // the daemon ends when this process has gone
  bool detach = true;   // a session of its own, not a child of the caller
  double timeout_seconds = 20;
};

// Starts the daemon of `root` and waits until it answers. 0 with *pid, the daemon
// that serves the root now; EBUSY when another daemon serves it (its pid in *error);
// otherwise an errno value with *error (including the end of the daemon's log).
int StartDaemon(const std::string& root, const StartOptions& options, pid_t* pid, std::string* error);
// Asks the daemon that holds the root's lock to stop and waits until it let the lock
// go and ended; one that still holds the lock after `timeout_seconds` is killed. 0 once no daemon owns the root
// (also when none did). A pid file alone never makes a process a target.
int StopDaemon(const std::string& root, double timeout_seconds, std::string* error);
// The pid in <root>/run/machine.pid, or 0 (what a daemon wrote; it may be long gone).
pid_t DaemonPid(const std::string& root);
// The pid of the daemon that answers on the root's control socket, or 0 when none does.
pid_t ServingDaemonPid(const std::string& root);

class MachineControl {
 public:
  explicit MachineControl(std::string root)
      : connection_(std::move(root), platform::MachineSide::kControl) {}

  // Any request: 0 with *reply, or the status with *error set.
  int Call(const std::string& op, PropertyDictionary arguments, PropertyDictionary* reply,
           std::string* error);

  int Attach(const std::string& image, const std::string& bus, std::optional<int64_t> unit,
             const PropertyDictionary& properties, std::string* bsd, std::string* error);
  // `disk` is a whole disk's BSD name or an image path.
  int Detach(const std::string& disk, std::string* error);
  // Sets (or with no value removes) a registry property of the medium `bsd`.
  int SetProperty(const std::string& bsd, const std::string& key, std::optional<Property> value,
                  std::string* error);
  int IssueAuthorization(const std::vector<std::string>& rights,
                         platform::AuthorizationExternalForm* form, std::string* error);
  // `spec`: "kind" (io-error, fail-write, tear-write, refuse-unmount, refuse-rename,
  // hold-registry-notifications), "device", and "start"/"length", "reads"/"writes",
  // "nth", "sectors", "seconds" as the kind needs. A hold without a device holds
  // every new medium's first-match notifications.
  int AddFault(const PropertyDictionary& spec, int64_t* id, std::string* error);
  // Releases the holds armed on exactly `device` (every hold when none is given):
  // what they kept back is sent, in its order. ENOENT when no such hold is armed.
  int ReleaseRegistryNotifications(const std::optional<std::string>& device, std::string* error);
  // Every armed fault with its "fired" count.
  PropertyArray Faults();
  int ClearFaults(std::string* error);
  int Reprobe(const std::string& bsd, std::string* error);
  int Resize(const std::string& disk, int64_t size, std::string* error);
  // The recent transfers of the whole disk `disk` ("disk2"), oldest first: those
  // after sequence number `since` and, when given, after machine time `since_time`.
  // ENOENT for anything but an attached disk.
  int Activity(const std::string& disk, uint64_t since, std::optional<double> since_time,
               std::vector<DiskActivity>* entries, std::string* error);
  PropertyArray Media();
  PropertyArray Volumes();
  PropertyArray Buses();

  platform::MachineConnection& connection() { return connection_; }

 private:
  PropertyArray List(const std::string& op, const char* key);
  platform::MachineConnection connection_;
};

// Text forms for people: an external form in hex, and property values as the
// control command takes them ("integer:5", "string:x", "bool:true", "data:00ff").
std::string ToHex(const uint8_t* bytes, size_t n);
std::optional<Property> ParseTypedValue(const std::string& text);
std::string DescribeValue(const Property& value);

}  // namespace sim
