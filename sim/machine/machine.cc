/*
 * Brings the simulated machine up and down and is the entry point for client requests. The
 * constructor builds the table that maps operation names to handlers. Start loads the description,
 * builds the static registry and firmware options from it, binds each bus id to its registry node,
 * attaches the disks and loads the driver when its bundle is installed. Stop takes all of that
 * down again. Handle checks each request and routes it to the arbitrator or to a handler.
 * DropClient clears a client's state and reprobes any disk the client wrote through a raw device.
 */
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/apm/apm_reader.h"
#include "sim/fs/block_store.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;

// driver_ is built from the member root_, not from the parameter that was moved from; root_ is
// declared first, so it is already set when driver_ is made.
Machine::Machine(std::string root, MachineEnv& env)
    : root_(std::move(root)),
      env_(env),
      arbitrator_(std::make_unique<Arbitrator>(*this)),
      driver_(std::make_unique<Driver>(root_, *this)) {
  // Handle finds operations here. An operation that is neither in this table nor prefixed "da."
  // gets EOPNOTSUPP. A control-only operation must also be listed in kControlOps.
  handlers_ = {
      {m::kRegistryMatch, &Machine::RegistryMatch},
      {m::kRegistryFromPath, &Machine::RegistryFromPath},
      {m::kRegistryProperty, &Machine::RegistryProperty},
      {m::kRegistrySearch, &Machine::RegistrySearch},
      {m::kRegistryProperties, &Machine::RegistryProperties},
      {m::kRegistryDescribe, &Machine::RegistryDescribe},
      {m::kRegistryChildren, &Machine::RegistryChildren},
      {m::kRegistryIterate, &Machine::RegistryIterate},
      {m::kRegistrySubscribe, &Machine::RegistrySubscribe},
      {m::kRegistryUnsubscribe, &Machine::RegistryUnsubscribe},
      {m::kRegistrySetProperty, &Machine::RegistrySetProperty},
      {m::kFirmwareGet, &Machine::FirmwareGet},
      {m::kFirmwareSet, &Machine::FirmwareSet},
      {m::kFirmwareDelete, &Machine::FirmwareDelete},
      {m::kFirmwareList, &Machine::FirmwareList},
      {m::kAuthIssue, &Machine::AuthIssue},
      {m::kAuthCheck, &Machine::AuthCheck},
      {m::kAuthCreate, &Machine::AuthCreate},
      {m::kDeviceOpen, &Machine::DeviceOpen},
      {m::kDeviceCheck, &Machine::DeviceCheck},
      {m::kDeviceRead, &Machine::DeviceRead},
      {m::kDeviceWrite, &Machine::DeviceWrite},
      {m::kDeviceSync, &Machine::DeviceSync},
      {m::kDeviceClose, &Machine::DeviceClose},
      {m::kDeviceActivity, &Machine::DeviceActivity},
      {m::kMachineStatus, &Machine::MachineStatus},
      {m::kMachineShutdown, &Machine::MachineShutdown},
      {m::kMachineAttach, &Machine::MachineAttach},
      {m::kMachineDetach, &Machine::MachineDetach},
      {m::kMachineBuses, &Machine::MachineBuses},
      {m::kMachineMedia, &Machine::MachineMedia},
      {m::kMachineVolumes, &Machine::MachineVolumes},
      {m::kMachineReprobe, &Machine::MachineReprobe},
      {m::kMachineResize, &Machine::MachineResize},
      {m::kMachineActivity, &Machine::MachineActivity},
      {m::kFaultAdd, &Machine::FaultAdd},
      {m::kFaultList, &Machine::FaultList},
      {m::kFaultClear, &Machine::FaultClear},
      {m::kDriverOpen, &Machine::DriverOpen},
      {m::kDriverCall, &Machine::DriverCall},
      {m::kDriverClose, &Machine::DriverClose},
      {m::kDriverRescan, &Machine::DriverRescan},
      {m::kDriverControl, &Machine::DriverControl},
  };
}

Machine::~Machine() {
  // The driver's volumes go before the disks they live on.
  driver_.reset();
  // A descriptor below zero means no image is open for that disk; the Disk objects themselves are
  // freed with disks_.
  for (auto& [number, disk] : disks_) {
    if (disk->fd >= 0) ::close(disk->fd);
  }
}

// ---------------------------------------------------------------------------------
// Start and stop.

int Machine::Start(std::string* error) {
  auto description = LoadDescription(root_, error);
  // The message in *error is the one LoadDescription left there.
  if (!description) return EINVAL;
  description_ = std::move(*description);
  // The class hierarchy is added before any node that names those classes is built.
  for (const auto& [name, super] : description_.classes) tree_.classes().Add(name, super);
  BuildStaticRegistry(description_.registry, nullptr, 0);
  PublishOptions();
  // A bus whose path is not in the static registry stops the start with EINVAL; whatever was built
  // up to that point stays.
  for (const auto& [id, bus] : description_.buses) {
    RegistryNode* node = tree_.FromPath(bus.path);
    if (node == nullptr) {
      *error = "bus " + id + " names " + bus.path + ", which is not in the registry";
      return EINVAL;
    }
    bus_nodes_[id] = node;
  }
  // Failures to create these folders are ignored here.
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/dev", ec);
  std::filesystem::create_directories(root_ + "/Volumes", ec);
  std::vector<DiskSpec> disks = description_.disks;
  description_.disks.clear();
  for (const DiskSpec& spec : disks) {
    std::string bsd, why;
    if (AttachDisk(spec, &bsd, &why) != 0) {
      // A disk that cannot be plugged in leaves the machine without it, as a dead
      // disk would; the description keeps it for the next start.
      std::fprintf(stderr, "machine: disk %s not attached: %s\n", spec.image.c_str(), why.c_str());
      description_.disks.push_back(spec);
    }
  }
  // The driver loads at start-up when its bundle is installed.
  if (driver_->BundleInstalled()) {
    std::string why;
    // A driver that fails to load is only logged; Start still returns 0.
    if (LoadDriver(&why) != 0) std::fprintf(stderr, "machine: driver not loaded: %s\n", why.c_str());
  }
  return 0;
}

void Machine::Stop() {
  // A loaded driver is unloaded; otherwise only the edits it held back are written. Unmounting
  // comes next, then the device entries of every live medium are removed.
  if (driver_->loaded()) {
    UnloadDriver();
  } else {
    driver_->WriteHeldBackEdits();  // of a driver unloaded before
  }
  arbitrator_->UnmountAll();
  for (auto& [bsd, medium] : media_) WriteDeviceEntries(*medium, false);
}

// Recursive. The registry bookkeeping keys are removed from the properties. The top entry (parent
// null) fills the existing tree root in place; every other entry becomes a new child, marked as
// device tree only when IODeviceTree is true.
void Machine::BuildStaticRegistry(const Property& entry, RegistryNode* parent, int depth) {
  const PropertyDictionary& d = *entry.AsDictionary();  // checked by ParseDescription
  PropertyDictionary properties;
  for (const auto& [key, value] : d) {
    if (key == "IORegistryEntryName" || key == "IORegistryEntryLocation" ||
        key == "IOObjectClass" || key == "IORegistryEntryChildren" || key == "IODeviceTree") {
      continue;
    }
    properties[key] = value;
  }
  RegistryNode* node = nullptr;
  if (parent == nullptr) {
    node = tree_.root();
    node->name = Text(d, "IORegistryEntryName");
    node->class_name = Text(d, "IOObjectClass");
    node->properties = std::move(properties);
  } else {
    bool device_tree = wire::GetBoolean(d, "IODeviceTree").value_or(false);
    node = tree_.Add(parent, Text(d, "IORegistryEntryName"), Text(d, "IORegistryEntryLocation"),
                     Text(d, "IOObjectClass"), std::move(properties), device_tree);
  }
  if (const PropertyArray* children = wire::GetArray(d, "IORegistryEntryChildren")) {
    for (const Property& child : *children) BuildStaticRegistry(child, node, depth + 1);
  }
}

// Each firmware variable becomes a string property of a device-tree-only "options" node of class
// IODTNVRAM under the root; options_ keeps that node.
void Machine::PublishOptions() {
  PropertyDictionary properties;
  for (const auto& [name, value] : description_.firmware) properties[name] = Property::String(value);
  options_ = tree_.AddDeviceTreeOnly(tree_.root(), "options", "IODTNVRAM", std::move(properties));
}

std::vector<std::string> Machine::ImagePaths() const {
  // In disk number order, because disks_ is an ordered map.
  std::vector<std::string> out;
  for (const auto& [number, disk] : disks_) out.push_back(disk->image);
  return out;
}

// ---------------------------------------------------------------------------------
// Requests.

namespace {

// A linear search over the nine control-only operations.
bool IsControlRequest(std::string_view op) {
  static constexpr std::string_view kControlOps[] = {
      m::kMachineShutdown, m::kMachineAttach, m::kMachineDetach, m::kMachineResize,
      m::kFaultAdd,        m::kFaultClear,    m::kAuthIssue,     m::kRegistrySetProperty,
      m::kDriverControl};
  return std::find(std::begin(kControlOps), std::end(kControlOps), op) != std::end(kControlOps);
}

}  // namespace

void Machine::Handle(uint64_t client, const PropertyDictionary& request, Reply* reply,
                     bool from_control) {
  // The status is preset to 0 and the sequence number is echoed, so a handler changes the status
  // only by calling Fail.
  reply->body.clear();
  if (auto seq = wire::GetInteger(request, m::kSeq)) reply->body[m::kSeq] = Property::Integer(*seq);
  reply->body[m::kStatus] = Property::Integer(0);
  const std::string* op = wire::GetString(request, m::kOp);
  if (op == nullptr) {
    Fail(reply, EINVAL, "the request names no operation");
    return;
  }
  // The control check runs before routing, so it covers both the arbitrator branch and the handler
  // table.
  if (!from_control && IsControlRequest(*op)) {
    Fail(reply, EPERM, *op + " is served only to the machine's control side");
    return;
  }
  if (op->starts_with("da.")) {
    if (!arbitrator_->Handle(client, *op, request, reply)) {
      Fail(reply, EOPNOTSUPP, "unknown request " + *op);
    }
    return;
  }
  auto it = handlers_.find(*op);
  if (it == handlers_.end()) {
    Fail(reply, EOPNOTSUPP, "unknown request " + *op);
    return;
  }
  (this->*(it->second))(client, request, reply);
}

void Machine::DropClient(uint64_t client) {
  // Subscriptions are erased first so that ForgetOrphanedHeld sees the held notifications of this
  // client's subscriptions as orphaned.
  std::erase_if(subscriptions_, [client](const auto& s) { return s.second.client == client; });
  ForgetOrphanedHeld();
  driver_->DropClient(client);
  std::vector<OpenDevice> closed;
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->second.client == client) {
      // A copy is kept because DeviceClosed needs it after the map entry is gone.
      closed.push_back(it->second);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  arbitrator_->DropClient(client);
  // The set ensures each disk is reprobed once, however many of its devices the client wrote
  // through. RAID volumes and media already gone are left out.
  std::set<Disk*> written;
  for (const OpenDevice& device : closed) {
    if (device.written && device.medium != nullptr && !device.medium->raid()) {
      written.insert(device.medium->disk);
    }
  }
  // Before the disks are looked at again: that may take closed media away.
  for (const OpenDevice& device : closed) DeviceClosed(device);
  for (Disk* disk : written) Reprobe(disk);
}

}  // namespace sim
