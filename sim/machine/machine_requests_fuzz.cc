// Requests to the daemon's machine built from fuzz input: operations, argument names
// and values of every type (and of the wrong types) drawn from the input, sent from
// a few clients that come and go, with timers fired now and then. The machine holds
// one partitioned disk so that device, registry and Disk Arbitration paths are live.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/sim/machine_protocol.h"
#include "sim/machine/machine.h"

namespace {

namespace m = platform::machine;
using platform::Property;
using platform::PropertyArray;
using platform::PropertyDictionary;

// Env keeps the machine running with nothing real behind it. Sent events are dropped and the clock
// always reads zero. Timers wait in a map until Fire runs them, which the fuzz loop does on action
// bytes 240..249.
class Env : public sim::MachineEnv {
 public:
  void Send(uint64_t, PropertyDictionary) override {}
  // The delay is ignored. Ids start at 1 and only grow, so each timer gets a fresh key, and
  // cancelling an id that already ran erases nothing.
  uint64_t After(double, std::function<void()> fn) override {
    timers[next] = std::move(fn);
    return next++;
  }
  void Cancel(uint64_t timer) override { timers.erase(timer); }
  double Now() override { return 0; }
  void RequestShutdown() override {}
  void Fire() {
    // The pending map is moved out before any callback runs. Timers a callback arms through After
    // then land in the emptied map and wait for the next Fire, instead of running in this pass.
    auto due = std::move(timers);
    // A moved-from map is valid but its contents are unspecified, so it is cleared to make sure
    // only new timers remain.
    timers.clear();
    for (auto& [id, fn] : due) fn();
  }
  std::map<uint64_t, std::function<void()>> timers;
  uint64_t next = 1;
};

// A single input byte taken modulo the array size picks one entry as the request's op. kDriverCall
// is listed three times so it is drawn more often, and "nonsense" sends an op the machine does not
// know.
const char* const kOps[] = {
    m::kRegistryMatch, m::kRegistryFromPath, m::kRegistryProperty, m::kRegistrySearch,
    m::kRegistryProperties, m::kRegistryDescribe, m::kRegistryChildren, m::kRegistryIterate,
    m::kRegistrySubscribe, m::kRegistryUnsubscribe, m::kRegistrySetProperty, m::kFirmwareGet,
    m::kFirmwareSet, m::kFirmwareDelete, m::kFirmwareList, m::kAuthIssue, m::kAuthCheck, m::kAuthCreate,
    m::kDeviceOpen, m::kDeviceCheck, m::kDeviceRead, m::kDeviceWrite, m::kDeviceSync,
    m::kDeviceClose, m::kMachineStatus, m::kMachineBuses, m::kMachineMedia, m::kMachineVolumes,
    m::kMachineReprobe, m::kMachineActivity, m::kDeviceActivity, m::kFaultAdd, m::kFaultList, m::kFaultClear, m::kDaStart, m::kDaCallbacks,
    m::kDaUpdateFlags, m::kDaClaim, m::kDaWillHandle, m::kDaMount, m::kDaUnmount, m::kDaChange,
    m::kDaUnmountAck, m::kDaEjectAck, m::kDriverOpen, m::kDriverCall, m::kDriverCall,
    m::kDriverCall, m::kDriverClose, m::kDriverRescan, m::kDriverControl, "nonsense"};
// These are argument names, used both as top-level request keys and as keys inside generated
// dictionaries.
const char* const kKeys[] = {"entry", "key", "plane", "options", "matching", "path", "bsd", "name",
                             "value", "form", "right", "handle", "offset", "length", "data", "bus",
                             "unit", "properties", "kind", "device", "start", "nth", "sectors", "id",
                             "sub", "callbacks", "mask", "priority", "yes", "flags", "writable",
                             "first", "rights", "reads", "writes", "seconds", "class",
                             "connection", "selector", "input", "capacity", "action", "code",
                             "bytes", "command", "rebuild_rate", "since", "since_time", "user", "password"};
// These are string values naming devices, paths, planes, fault kinds, callbacks and rights, plus
// an empty string, so that string arguments often hit names the machine recognises.
const char* const kTexts[] = {"disk0", "disk0s2", "disk0s1", "disk9", "/dev/rdisk0s2", "/dev/disk0",
                              "IOService:/", "IODeviceTree:/options", "service", "devicetree",
                              "IOMedia", "first-match", "terminate", "io-error", "fail-write",
                              "tear-write", "refuse-unmount", "refuse-rename", "hold-registry-notifications",
                              "boot-device", "Name", "",
                              m::kDaUnmountPre, m::kDaUnrecognized, "system.privilege.admin",
                              "com_mirovane_driver_Mirovane", "driver-refuse", "driver-short-reply",
                              "load", "unload", "status", "volumes", "set", "admin", "mirovane"};

// Input is a cursor over the fuzz bytes. Once the bytes run out, Byte returns 0, so every
// generator still finishes and a value started near the end is padded with zeros.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  bool empty() const { return at >= size; }
};

// Value reads one byte and takes it modulo 9 to choose the kind of Property. Depth limits nesting:
// containers at depths 0..2 get 0..3 children, and a container at depth 3 is always empty.
Property Value(Input& in, int depth) {
  switch (in.Byte() % 9) {
    // Casting through int8_t gives small signed integers from -128 to 127, so negative lengths and
    // offsets are produced.
    case 0: return Property::Integer(static_cast<int8_t>(in.Byte()));
    case 1: {
      uint64_t v = 0;
      // Eight bytes are read most significant first. For example, a 0x01 followed by seven zeros
      // gives 0x0100000000000000, and a leading 0xFF gives a negative int64.
      for (int i = 0; i < 8; ++i) v = (v << 8) | in.Byte();
      return Property::Integer(static_cast<int64_t>(v));
    }
    // This yields sector-aligned sizes from 0 to 255*512 = 130560; a byte of 8 gives 4096.
    case 2: return Property::Integer(static_cast<int64_t>(in.Byte()) * 512);
    case 3: return Property::String(kTexts[in.Byte() % std::size(kTexts)]);
    case 4: return Property::Boolean(in.Byte() & 1);
    case 5: {
      // The data blob is 0 to 39 bytes long.
      size_t n = in.Byte() % 40;
      std::vector<uint8_t> d;
      for (size_t i = 0; i < n; ++i) d.push_back(in.Byte());
      return Property::Data(std::move(d));
    }
    case 6: {
      PropertyArray a;
      if (depth < 3) {
        for (int i = in.Byte() % 4; i > 0; --i) a.push_back(Value(in, depth + 1));
      }
      return Property::Array(std::move(a));
    }
    case 7: {
      PropertyDictionary d;
      if (depth < 3) {
        for (int i = in.Byte() % 4; i > 0; --i) {
          // One byte decides whether the key comes from kKeys (picked by a second byte) or is
          // "class" or "bsd" (picked by a second byte). This weights nested dictionaries toward
          // matching dictionaries. A repeated key overwrites the earlier value.
          const char* key = in.Byte() & 1 ? kKeys[in.Byte() % std::size(kKeys)]
                                          : (in.Byte() & 1 ? "class" : "bsd");
          d[key] = Value(in, depth + 1);
        }
      }
      return Property::Dictionary(std::move(d));
    }
    default: return Property::Integer(0x1000 + in.Byte() % 64);  // likely registry entries
  }
}

struct World {
  std::string root;
  Env env;
  std::unique_ptr<sim::Machine> machine;
};

// The world is built only on the first call, because static local initialisation runs once. The
// machine and its disk therefore persist across fuzz inputs, and each input starts from whatever
// state earlier inputs left.
World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    char pattern[] = "/tmp/mirovane-machine-fuzz-XXXXXX";
    w->root = ::mkdtemp(pattern);
    // The path is kept in a static because the atexit callback must be captureless and cannot hold
    // w.
    static std::string to_remove = w->root;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(to_remove, ignored);
    });
    std::string error;
    sim::CreateOptions options;
    options.disk_count = 1;
    // The single disk is 8 MiB.
    options.disk_size = 8 << 20;
    options.driver = true;
    if (sim::CreateMachineRoot(w->root, options, &error) != 0) std::abort();
    std::string image = w->root + "/disks/disk-1.img";
    // Before the machine starts, parted writes a Mac partition map with one hfs+ partition from 1
    // MiB to 4 MiB into the image CreateMachineRoot made. This gives the machine a partitioned
    // disk. Any setup failure aborts the whole run.
    std::string command = "parted -s " + image + " mklabel mac mkpart a hfs+ 1MiB 4MiB >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    w->machine = std::make_unique<sim::Machine>(w->root, w->env);
    if (w->machine->Start(&error) != 0) std::abort();
    return w;
  }();
  return *world;
}

}  // namespace

// Each loop turn reads one action byte. Its value modulo 3, plus 1, names client 1..3; for
// example, 251 gives client 3. Bytes 250..255 drop that client, 240..249 fire the pending timers,
// and any other byte builds and sends one request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Input in{data, size};
  while (!in.empty()) {
    uint8_t action = in.Byte();
    uint64_t client = 1 + action % 3;
    if (action >= 250) {
      world.machine->DropClient(client);
      continue;
    }
    if (action >= 240) {
      world.env.Fire();
      continue;
    }
    PropertyDictionary request;
    // The op name is set first, then 0 to 5 arguments with drawn names follow. A name drawn twice
    // keeps its last value.
    request[m::kOp] = Property::String(kOps[in.Byte() % std::size(kOps)]);
    for (int i = in.Byte() % 6; i > 0; --i) request[kKeys[in.Byte() % std::size(kKeys)]] = Value(in, 0);
    sim::Reply reply;
    // Client 1 is the control side, so that control requests are fuzzed too.
    world.machine->Handle(client, request, &reply, client == 1);
    // Some replies carry a descriptor, with -1 meaning none. Closing it here keeps the process
    // from running out of descriptors over many inputs.
    if (reply.fd >= 0) ::close(reply.fd);
  }
  return 0;
}
