#pragma once
// Names shared by the simulated machine's daemon and its clients: where the daemon
// listens, the request and event names, and the keys of their messages.
//
// Every request is a dictionary with "op" and "seq"; its reply carries the same "seq"
// and "status" (0, or a positive errno value such as ENOENT) and, on failure, "error"
// (a text for people). Events carry "event" instead of "seq".

#include <string>

namespace platform::machine {

// Files under the machine root.
inline std::string RunFolder(const std::string& root) { return root + "/run"; }
// Programs of the machine connect to the machine socket; the control command and
// test fixtures to the control socket, the only one that serves control requests.
inline std::string SocketPath(const std::string& root) { return root + "/run/machine.sock"; }
inline std::string ControlSocketPath(const std::string& root) { return root + "/run/control.sock"; }
// Locked by the daemon that owns the root for its whole life.
inline std::string LockPath(const std::string& root) { return root + "/run/lock"; }
inline std::string PidPath(const std::string& root) { return root + "/run/machine.pid"; }
// A shared page whose first 8 bytes count changes that open devices must notice
// (faults armed or cleared, media that went away); clients map it read-only.
inline std::string GenerationPath(const std::string& root) { return root + "/run/generation"; }
inline std::string DescriptionPath(const std::string& root) { return root + "/machine.plist"; }
// Present while the machine's startup volume is read-only (a machine started from a
// disc); every path outside /Volumes/ lies on it.
inline std::string RootReadOnlyPath(const std::string& root) { return root + "/run/root-read-only"; }

// Message keys.
inline constexpr char kOp[] = "op";
inline constexpr char kSeq[] = "seq";
inline constexpr char kStatus[] = "status";
inline constexpr char kError[] = "error";
inline constexpr char kEvent[] = "event";

// Registry requests. Entries travel as integer ids ("entry"); planes as "service" or
// "devicetree"; a matching as a dictionary with optional "class", "bsd", "of" and
// "properties".
inline constexpr char kRegistryMatch[] = "registry.match";          // matching, first -> entries
inline constexpr char kRegistryFromPath[] = "registry.from_path";   // path -> entry
inline constexpr char kRegistryProperty[] = "registry.property";    // entry, key -> value
inline constexpr char kRegistrySearch[] = "registry.search";        // entry, key, plane, options -> value
inline constexpr char kRegistryProperties[] = "registry.properties";  // entry -> properties
inline constexpr char kRegistryDescribe[] = "registry.describe";    // entry, plane -> name, class, path, parent
inline constexpr char kRegistryChildren[] = "registry.children";    // entry, plane -> entries
inline constexpr char kRegistryIterate[] = "registry.iterate";      // plane, options -> entries
inline constexpr char kRegistrySubscribe[] = "registry.subscribe";  // kind, matching -> sub, entries
inline constexpr char kRegistryUnsubscribe[] = "registry.unsubscribe";  // sub
inline constexpr char kRegistrySetProperty[] = "registry.set_property";  // (control) bsd|entry, key, value
inline constexpr char kRegistryNotifyEvent[] = "registry.notify";        // sub, entries

// Firmware and authority.
inline constexpr char kFirmwareGet[] = "firmware.get";        // name -> value
inline constexpr char kFirmwareSet[] = "firmware.set";        // name, value
inline constexpr char kFirmwareDelete[] = "firmware.delete";  // name
inline constexpr char kFirmwareList[] = "firmware.list";      // -> variables
inline constexpr char kAuthIssue[] = "auth.issue";            // (control) rights -> form
inline constexpr char kAuthCheck[] = "auth.check";            // form, right -> holds
// A program authenticates a user of the machine: "user", "password" and "rights" (an
// array of texts) -> "form", holding those rights. Refused with EACCES (unknown user,
// wrong password, or the administrator right for a user who is not an administrator;
// the reply does not say which) or EINVAL (outside the limits of platform/authority.h).
inline constexpr char kAuthCreate[] = "auth.create";          // user, password, rights -> form

// Raw devices.
inline constexpr char kDeviceOpen[] = "dev.open";    // path, flags -> handle, mode, offset, size (+ fd)
inline constexpr char kDeviceCheck[] = "dev.check";  // handle -> mode, offset, size
inline constexpr char kDeviceRead[] = "dev.read";    // handle, offset, length -> data
inline constexpr char kDeviceWrite[] = "dev.write";  // handle, offset, data -> count
inline constexpr char kDeviceSync[] = "dev.sync";    // handle, written
inline constexpr char kDeviceClose[] = "dev.close";  // handle, written
// The activity record of an open device's disk (platform/sim/activity_ring.h), into
// which the client records the transfers it makes straight to the image. The open's
// reply names the record ("activity", an integer unique to one attachment of one disk)
// when the device is on a disk, so that a client asks only for records it has not
// mapped yet.
inline constexpr char kDeviceActivity[] = "dev.activity";  // handle -> activity (+ fd)
inline constexpr char kModeDirect[] = "direct";      // the client reads and writes the image itself
inline constexpr char kModeDaemon[] = "daemon";      // every transfer goes through the daemon

// Disk Arbitration (requests on the event connection of the session).
inline constexpr char kDaStart[] = "da.start";                // pid, callbacks -> session
inline constexpr char kDaCallbacks[] = "da.callbacks";        // callbacks
inline constexpr char kDaUpdateFlags[] = "da.update_flags";
inline constexpr char kDaClaim[] = "da.claim";                // mask, priority
inline constexpr char kDaWillHandle[] = "da.will_handle";     // bsd, yes
inline constexpr char kDaMount[] = "da.mount";                // bsd
inline constexpr char kDaUnmount[] = "da.unmount";            // bsd, flags
inline constexpr char kDaChange[] = "da.change";              // bsd, name, flags
inline constexpr char kDaUnmountAck[] = "da.unmount_ack";     // bsd, error
inline constexpr char kDaEjectAck[] = "da.eject_ack";         // bsd, error
// Disk Arbitration events (and the callback names a session registers for).
inline constexpr char kDaAppearedComplete[] = "da.appeared_complete";
inline constexpr char kDaAppearedWithMountpoint[] = "da.appeared_mountpoint";
inline constexpr char kDaChanged[] = "da.changed";
inline constexpr char kDaUnmountPre[] = "da.unmount_pre";
inline constexpr char kDaUnmountPost[] = "da.unmount_post";
inline constexpr char kDaEjectPre[] = "da.eject_pre";
inline constexpr char kDaEjectPost[] = "da.eject_post";
inline constexpr char kDaComplete[] = "da.complete";
inline constexpr char kDaUnrecognized[] = "da.unrecognized";

// Machine requests. Those marked (control) are served only on the control socket.
inline constexpr char kMachineStatus[] = "machine.status";      // -> pid, root, disks
inline constexpr char kMachineShutdown[] = "machine.shutdown";  // (control)
inline constexpr char kMachineAttach[] = "machine.attach";      // (control) image, bus, unit?, properties -> bsd
inline constexpr char kMachineDetach[] = "machine.detach";      // (control) bsd | image
inline constexpr char kMachineBuses[] = "machine.buses";        // -> buses
inline constexpr char kMachineMedia[] = "machine.media";        // -> media
inline constexpr char kMachineVolumes[] = "machine.volumes";    // -> volumes (bsd, mount_point, identity, ...)
inline constexpr char kMachineReprobe[] = "machine.reprobe";    // bsd
inline constexpr char kMachineResize[] = "machine.resize";      // (control) bsd | image, size
// A whole disk's recent transfers, oldest first: "entries", each with "seq", "time"
// (machine time, a real), "kind" ("read" or "write"), "offset" (bytes into the disk)
// and "length"; only those after sequence number "since" and after machine time
// "since_time" when given. "last": the last sequence number returned (else "since").
inline constexpr char kMachineActivity[] = "machine.activity";  // bsd, since?, since_time? -> entries, last
inline constexpr char kFaultAdd[] = "fault.add";                // (control) kind, device, ... -> id
inline constexpr char kFaultList[] = "fault.list";              // -> faults
inline constexpr char kFaultClear[] = "fault.clear";            // (control) id? (all when absent)

// The kernel driver's user client. Replies carry "result", the driver's IOReturn
// (0 for success); "status" is about the request itself.
inline constexpr char kDriverOpen[] = "driver.open";    // class -> result, connection
inline constexpr char kDriverCall[] = "driver.call";    // connection, selector, input, capacity -> result, output
inline constexpr char kDriverClose[] = "driver.close";  // connection -> result
// kextd was told to look at the extensions again (SIGHUP): the driver is loaded when
// its bundle is installed and it is not loaded yet.
inline constexpr char kDriverRescan[] = "driver.rescan";
// (control) action: "load", "unload", "status", "set" (with "rebuild_rate", bytes per
// machine second) -> driver (a dictionary); "volumes" -> volumes.
inline constexpr char kDriverControl[] = "driver.control";

}  // namespace platform::machine
