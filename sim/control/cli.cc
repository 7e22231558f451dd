/*
 * Runs the mirovane-machine command line: RunCommand takes the command word, makes the root
 * absolute and passes the rest to one handler in a Context. Option and Flag remove what they match
 * from the arguments, so each handler takes its options first and treats any argument left over
 * beyond its positionals as a usage error. Commands that work on files, on the daemon's start and
 * stop or on the registry run before a MachineControl is built, and the others go through it. Exit
 * status is 0 on success, 1 for usage and 2 when the machine or the file system refused.
 */
#include "sim/control/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>

#include "platform/sim/machine_host.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/control/machine_control.h"
#include "sim/daemon/server.h"
#include "sim/machine/machine_description.h"

namespace sim {
namespace {

namespace wire = platform::wire;

// Printed for every malformed command line; Usage returns 1 after it.
constexpr char kUsage[] =
    "usage: mirovane-machine COMMAND ROOT [ARGUMENTS]\n"
    "  create ROOT [--disks N] [--disk-size SIZE] [--tools DIR] [--driver]   make a default machine\n"
    "         [--user NAME:PASSWORD[:admin]]...   (--driver: with the driver's bundle installed;\n"
    "                                    --user: a user besides the administrator \"admin\",\n"
    "                                    password \"mirovane\"; :admin makes an administrator)\n"
    "  up ROOT [--time-scale X]          start the machine's daemon\n"
    "  down ROOT                         stop it\n"
    "  serve ROOT [--time-scale X] [--exit-with PID]   run the daemon in the foreground\n"
    "  status ROOT\n"
    "  image ROOT NAME SIZE              make a blank sparse image ROOT/disks/NAME\n"
    "  attach ROOT IMAGE BUS [--unit N] [--set KEY=VALUE]...   plug a disk in\n"
    "  detach ROOT DISK                  unplug a disk (diskN or its image)\n"
    "  buses ROOT | media ROOT | volumes ROOT\n"
    "  registry ROOT [--devicetree] [--properties]\n"
    "  set-property ROOT BSD KEY VALUE   VALUE: string:T integer:N bool:true data:HEX\n"
    "  remove-property ROOT BSD KEY\n"
    "  authorize ROOT [RIGHT...]         print a new authorisation's external form in hex\n"
    "  nvram ROOT [NAME[=VALUE]] | nvram ROOT -d NAME\n"
    "  fault ROOT io-error DEVICE [--start N] [--length N] [--reads-only|--writes-only]\n"
    "  fault ROOT fail-write DEVICE --nth N\n"
    "  fault ROOT tear-write DEVICE --nth N --sectors S\n"
    "  fault ROOT refuse-unmount BSD\n"
    "  fault ROOT refuse-rename BSD\n"
    "  fault ROOT hold-registry-notifications [BSD] [--seconds X]   (every new medium without BSD)\n"
    "  fault ROOT driver-refuse SELECTOR [--command N] [--code N]   (default code kIOReturnError)\n"
    "  fault ROOT driver-short-reply SELECTOR --bytes N\n"
    "  release-registry-notifications ROOT [BSD]\n"
    "  faults ROOT | clear-faults ROOT\n"
    "  reprobe ROOT BSD                  look at a disk again\n"
    "  resize ROOT DISK SIZE             resize a disk image (diskN or its path)\n"
    "  startup-volume ROOT read-only|writable   the machine started from a disc, or not\n"
    "  driver ROOT load|unload|status|volumes   the kernel driver\n"
    "  driver ROOT rebuild-rate BYTES    mirror rebuild speed, bytes per machine second\n"
    "  activity ROOT DISK [--since SEQ] [--since-time T]   a disk's recent transfers, one a line:\n"
    "                                    TIME read|write OFFSET LENGTH SEQ\n";

struct Context {
  std::vector<std::string> args;  // after the command and the root
  std::string root;
  std::string self;
  std::ostream& out;
  std::ostream& err;

  // Takes "--name value" out of args.
  std::optional<std::string> Option(const std::string& name) {
    // A trailing "--name" with no value is not taken and stays in args, where the handler's
    // leftover check turns it into usage. Each call takes only the first match, so a repeated
    // option such as --user is read by calling in a loop.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) {
        std::string v = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return v;
      }
    }
    return std::nullopt;
  }
  bool Flag(const std::string& name) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == name) {
        args.erase(args.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }
  int Usage() {
    err << kUsage;
    return 1;
  }
  // Status 2 sets a refusal apart from a usage error, which returns 1.
  int Failed(const std::string& what) {
    err << "mirovane-machine: " << what << "\n";
    return 2;
  }
};

// If the path cannot be made absolute it is kept as typed. Trailing slashes are stripped except
// for a lone "/", which stays "/" so that RunCommand can refuse it.
std::string AbsoluteRoot(const std::string& root) {
  std::error_code ec;
  auto p = std::filesystem::absolute(root, ec);
  std::string s = ec ? root : p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Empty when the key is absent or holds no string.
std::string TextOf(const Property& p, const char* key) {
  const Property* v = p.Find(key);
  return v != nullptr && v->AsString() != nullptr ? *v->AsString() : std::string();
}

// Zero when the key is absent or holds no integer.
int64_t IntegerOf(const Property& p, const char* key) {
  const Property* v = p.Find(key);
  return v != nullptr ? v->AsInteger().value_or(0) : 0;
}

int Create(Context& c) {
  CreateOptions options;
  // atoi yields 0 for text that is not a number, which passes the disk_count check below.
  if (auto n = c.Option("--disks")) options.disk_count = std::atoi(n->c_str());
  // ParseSize returns -1 for text it cannot read, which fails the 1024-byte minimum below.
  if (auto s = c.Option("--disk-size")) options.disk_size = ParseSize(*s);
  std::filesystem::path self_dir = std::filesystem::path(c.self).parent_path();
  // Without --tools, the folder named tools beside this program's own executable.
  options.tools_folder = c.Option("--tools").value_or((self_dir / "tools").string());
  options.driver = c.Flag("--driver");
  while (auto text = c.Option("--user")) {
    std::optional<NewUser> user = ParseUserArgument(*text);
    if (!user) return c.Usage();
    options.users.push_back(std::move(*user));
  }
  // Leftover arguments here are options nobody took.
  if (!c.args.empty() || options.disk_size < 1024 || options.disk_count < 0) return c.Usage();
  std::string error;
  if (CreateMachineRoot(c.root, options, &error) != 0) return c.Failed(error);
  c.out << "created machine " << c.root << "\n";
  return 0;
}

int Up(Context& c) {
  StartOptions options;
  options.executable = c.self;
  // Passed on as atof read it; a non-number becomes 0.
  if (auto s = c.Option("--time-scale")) options.time_scale = std::atof(s->c_str());
  if (!c.args.empty()) return c.Usage();
  pid_t pid = 0;
  std::string error;
  if (StartDaemon(c.root, options, &pid, &error) != 0) return c.Failed(error);
  c.out << "machine " << c.root << " is up (daemon " << pid << ")\n";
  return 0;
}

int Down(Context& c) {
  if (!c.args.empty()) return c.Usage();
  std::string error;
  if (StopDaemon(c.root, 15, &error) != 0) return c.Failed(error);
  c.out << "machine " << c.root << " is down\n";
  return 0;
}

int Serve(Context& c) {
  ServerOptions options;
  if (auto s = c.Option("--time-scale")) {
    options.time_scale = std::atof(s->c_str());
    // The negated comparison also catches NaN, so zero, negative and unreadable scales all fall
    // back to 1.0.
    if (!(options.time_scale > 0)) options.time_scale = 1.0;
  }
  if (auto p = c.Option("--exit-with")) options.exit_with = static_cast<pid_t>(std::atol(p->c_str()));
  if (!c.args.empty()) return c.Usage();
  Server server(c.root, options);
  std::string error;
  if (server.Run(&error) != 0) return c.Failed(error);
  return 0;
}

int Status(Context& c, MachineControl& control) {
  PropertyDictionary reply;
  std::string error;
  // Any failed call is reported as the machine being down, on out rather than err, with status 2.
  if (control.Call(platform::machine::kMachineStatus, {}, &reply, &error) != 0) {
    c.out << "machine " << c.root << " is down\n";
    return 2;
  }
  c.out << "machine " << c.root << " is up: daemon " << wire::GetInteger(reply, "pid").value_or(0)
        << ", " << wire::GetInteger(reply, "disks").value_or(0) << " disks, "
        << wire::GetInteger(reply, "media").value_or(0) << " media\n";
  return 0;
}

int Image(Context& c) {
  if (c.args.size() != 2) return c.Usage();
  int64_t size = ParseSize(c.args[1]);
  // A name with '/' is refused, so the image is made directly inside ROOT/disks; sizes below 1024
  // include the -1 of an unreadable size.
  if (size < 1024 || c.args[0].find('/') != std::string::npos) return c.Usage();
  std::string path = c.root + "/disks/" + c.args[0];
  std::filesystem::create_directories(c.root + "/disks");
  // CreateBlankImage returns an errno value, hence strerror.
  if (int e = CreateBlankImage(path, size); e != 0) return c.Failed(path + ": " + std::strerror(e));
  c.out << path << "\n";
  return 0;
}

int Attach(Context& c, MachineControl& control) {
  std::optional<int64_t> unit;
  if (auto u = c.Option("--unit")) unit = std::atoll(u->c_str());
  PropertyDictionary properties;
  while (auto set = c.Option("--set")) {
    size_t eq = set->find('=');
    if (eq == std::string::npos) return c.Usage();
    auto value = ParseTypedValue(set->substr(eq + 1));
    if (!value) return c.Usage();
    properties[set->substr(0, eq)] = *value;
  }
  if (c.args.size() != 2) return c.Usage();
  std::string image = c.args[0];
  std::error_code ec;
  // A path that exists from here is sent absolute; anything else, such as a name the daemon
  // resolves itself, is sent as typed.
  if (std::filesystem::exists(image, ec)) image = std::filesystem::absolute(image, ec).string();
  std::string bsd, error;
  if (control.Attach(image, c.args[1], unit, properties, &bsd, &error) != 0) return c.Failed(error);
  c.out << bsd << "\n";
  return 0;
}

int Detach(Context& c, MachineControl& control) {
  if (c.args.size() != 1) return c.Usage();
  std::string error;
  if (control.Detach(c.args[0], &error) != 0) return c.Failed(error);
  return 0;
}

int Buses(Context& c, MachineControl& control) {
  for (const Property& bus : control.Buses()) {
    c.out << TextOf(bus, "id") << "\t" << TextOf(bus, "kind") << "\t" << TextOf(bus, "path") << "\n";
    if (const Property* disks = bus.Find("disks")) {
      for (const Property& d : *disks->AsArray()) {
        c.out << "\t" << TextOf(d, "bsd") << " unit " << IntegerOf(d, "unit") << "  "
              << TextOf(d, "image") << "\n";
      }
    }
  }
  return 0;
}

int Media(Context& c, MachineControl& control) {
  c.out << "BSD\tSIZE\tCONTENT\tFS\tNAME\tMOUNT POINT\n";
  for (const Property& m : control.Media()) {
    c.out << TextOf(m, "bsd") << "\t" << IntegerOf(m, "size") << "\t" << TextOf(m, "content") << "\t"
          << TextOf(m, "fs_type") << "\t" << TextOf(m, "name") << "\t" << TextOf(m, "mount_point")
          << "\n";
  }
  return 0;
}

int Volumes(Context& c, MachineControl& control) {
  c.out << "BSD\tFS\tNAME\tMOUNT POINT\n";
  for (const Property& v : control.Volumes()) {
    // Entries without a file system type are left out of this listing.
    if (TextOf(v, "fs_type").empty()) continue;
    c.out << TextOf(v, "bsd") << "\t" << TextOf(v, "fs_type") << "\t" << TextOf(v, "name") << "\t"
          << TextOf(v, "mount_point") << "\n";
  }
  return 0;
}

void PrintEntry(Context& c, platform::Registry& registry, platform::RegistryEntry entry,
                platform::Plane plane, bool properties, int depth) {
  // Recursion stops past 64 levels.
  if (depth > 64) return;
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  auto path = registry.GetPath(entry, plane).value_or("?");
  auto cls = registry.GetClassName(entry).value_or("?");
  // The text after the last '/' or ':'; with neither, npos + 1 wraps to 0 and the whole path is
  // kept. The root's path, such as "IOService:/", leaves an empty component, so depth 0 uses the
  // entry's name.
  std::string component = path.substr(path.find_last_of("/:") + 1);
  if (depth == 0) component = registry.GetName(entry).value_or("?");
  c.out << indent << "+-o " << component << "  <class " << cls << ">\n";
  if (properties) {
    if (auto props = registry.GetProperties(entry)) {
      for (const auto& [key, value] : *props) {
        c.out << indent << "  |   \"" << key << "\" = " << DescribeValue(value) << "\n";
      }
    }
  }
  for (platform::RegistryEntry child : registry.GetChildren(entry, plane)) {
    PrintEntry(c, registry, child, plane, properties, depth + 1);
  }
}

int Registry(Context& c) {
  bool tree = c.Flag("--devicetree");
  bool properties = c.Flag("--properties");
  if (!c.args.empty()) return c.Usage();
  // The registry is read through a host on the machine root, not through MachineControl; a root
  // entry that cannot be found is taken to mean the daemon is not running.
  platform::MachineHost host(c.root, 1.0);
  platform::Plane plane = tree ? platform::Plane::kDeviceTree : platform::Plane::kService;
  platform::RegistryEntry root = host.registry().EntryFromPath(tree ? "IODeviceTree:/" : "IOService:/");
  if (!root) return c.Failed("the machine is not up");
  PrintEntry(c, host.registry(), root, plane, properties, 0);
  return 0;
}

int SetProperty(Context& c, MachineControl& control, bool remove) {
  // Removing takes BSD KEY and setting BSD KEY VALUE; an empty value tells SetProperty to remove.
  if (c.args.size() != (remove ? 2u : 3u)) return c.Usage();
  std::optional<Property> value;
  if (!remove) {
    value = ParseTypedValue(c.args[2]);
    if (!value) return c.Usage();
  }
  std::string error;
  if (control.SetProperty(c.args[0], c.args[1], value, &error) != 0) return c.Failed(error);
  return 0;
}

int Authorize(Context& c, MachineControl& control) {
  std::vector<std::string> rights = c.args;
  // No rights on the command line asks for the administrator right alone.
  if (rights.empty()) rights.push_back(platform::kRightAdmin);
  platform::AuthorizationExternalForm form{};
  std::string error;
  if (control.IssueAuthorization(rights, &form, &error) != 0) return c.Failed(error);
  c.out << ToHex(form.data(), form.size()) << "\n";
  return 0;
}

int Nvram(Context& c, MachineControl& control) {
  PropertyDictionary reply;
  std::string error;
  if (c.args.empty()) {
    if (control.Call(platform::machine::kFirmwareList, {}, &reply, &error) != 0) return c.Failed(error);
    if (const PropertyDictionary* vars = wire::GetDictionary(reply, "variables")) {
      for (const auto& [name, value] : *vars) {
        c.out << name << "\t" << (value.AsString() ? *value.AsString() : "") << "\n";
      }
    }
    return 0;
  }
  // Forms handled in turn: no argument lists every variable, "-d NAME" deletes one, NAME prints
  // one and NAME=VALUE sets one.
  if (c.args.size() == 2 && c.args[0] == "-d") {
    if (control.Call(platform::machine::kFirmwareDelete, {{"name", Property::String(c.args[1])}},
                     &reply, &error) != 0) {
      return c.Failed(error);
    }
    return 0;
  }
  if (c.args.size() != 1) return c.Usage();
  size_t eq = c.args[0].find('=');
  if (eq == std::string::npos) {
    if (control.Call(platform::machine::kFirmwareGet, {{"name", Property::String(c.args[0])}}, &reply,
                     &error) != 0) {
      return c.Failed(error);
    }
    c.out << c.args[0] << "\t" << *wire::GetString(reply, "value") << "\n";
    return 0;
  }
  // Split at the first '=', so a value may itself contain '='.
  if (control.Call(platform::machine::kFirmwareSet,
                   {{"name", Property::String(c.args[0].substr(0, eq))},
                    {"value", Property::String(c.args[0].substr(eq + 1))}},
                   &reply, &error) != 0) {
    return c.Failed(error);
  }
  return 0;
}

int AddFaultCommand(Context& c, MachineControl& control) {
  PropertyDictionary spec;
  // Every option is taken whatever the fault kind, so an option that kind does not use is still
  // sent in the spec rather than left over.
  if (auto v = c.Option("--start")) spec["start"] = Property::Integer(ParseSize(*v));
  if (auto v = c.Option("--length")) spec["length"] = Property::Integer(ParseSize(*v));
  if (auto v = c.Option("--nth")) spec["nth"] = Property::Integer(std::atoll(v->c_str()));
  if (auto v = c.Option("--sectors")) spec["sectors"] = Property::Integer(std::atoll(v->c_str()));
  // Each flag turns off the other direction: --reads-only sends writes false and --writes-only
  // sends reads false.
  if (c.Flag("--reads-only")) spec["writes"] = Property::Boolean(false);
  if (c.Flag("--writes-only")) spec["reads"] = Property::Boolean(false);
  if (auto v = c.Option("--seconds")) {
    char* end = nullptr;
    double seconds = std::strtod(v->c_str(), &end);
    if (end == v->c_str() || *end != '\0') return c.Usage();
    spec["seconds"] = Property::Real(seconds);
  }
  if (auto v = c.Option("--command")) spec["command"] = Property::Integer(std::atoll(v->c_str()));
  // Base 0 accepts a 0x-prefixed hex code as well as decimal.
  if (auto v = c.Option("--code")) spec["code"] = Property::Integer(std::strtoll(v->c_str(), nullptr, 0));
  if (auto v = c.Option("--bytes")) spec["bytes"] = Property::Integer(std::atoll(v->c_str()));
  // Driver faults name a selector rather than a device.
  if (!c.args.empty() && (c.args[0] == "driver-refuse" || c.args[0] == "driver-short-reply")) {
    if (c.args.size() != 2) return c.Usage();
    char* end = nullptr;
    // Base 0 again, and the whole argument must be the number.
    const long long selector = std::strtoll(c.args[1].c_str(), &end, 0);
    if (end == c.args[1].c_str() || *end != '\0') return c.Usage();
    spec["kind"] = Property::String(c.args[0]);
    spec["selector"] = Property::Integer(selector);
    int64_t id = 0;
    std::string error;
    if (control.AddFault(spec, &id, &error) != 0) return c.Failed(error);
    c.out << "fault " << id << "\n";
    return 0;
  }
  // Only a hold may go without a device: it then holds every new medium.
  bool hold = !c.args.empty() && c.args[0] == "hold-registry-notifications";
  // Every other kind needs exactly KIND DEVICE; a hold also takes KIND alone.
  if (c.args.size() != 2 && !(hold && c.args.size() == 1)) return c.Usage();
  spec["kind"] = Property::String(c.args[0]);
  if (c.args.size() == 2) spec["device"] = Property::String(c.args[1]);
  int64_t id = 0;
  std::string error;
  if (control.AddFault(spec, &id, &error) != 0) return c.Failed(error);
  c.out << "fault " << id << "\n";
  return 0;
}

int ListFaultsCommand(Context& c, MachineControl& control) {
  for (const Property& f : control.Faults()) {
    std::string device = TextOf(f, "device");
    c.out << IntegerOf(f, "id") << "\t" << TextOf(f, "kind") << "\t"
          << (device.empty() ? "(every medium)" : device) << "\tfired " << IntegerOf(f, "fired")
          << "\n";
  }
  return 0;
}

std::string StateText(int64_t state) {
  // Bit positions in the 64-bit state word; the cast lets bit 32 be tested. A state with bits 25
  // and 27 set prints "primary,rebuilding", and one with none of these bits prints "-".
  static const std::pair<int, const char*> kBits[] = {
      {4, "read-only"},    {16, "missing-stripe-disk"}, {24, "waiting"},        {25, "primary"},
      {26, "secondary"},   {27, "rebuilding"},          {28, "out-of-sync"},    {29, "failed"},
      {30, "missing-secondary"}, {31, "missing-secondaries"}, {32, "no-secondary"}};
  std::string text;
  for (const auto& [bit, name] : kBits) {
    if ((static_cast<uint64_t>(state) >> bit) & 1) text += (text.empty() ? "" : ",") + std::string(name);
  }
  return text.empty() ? "-" : text;
}

int DriverCommand(Context& c, MachineControl& control) {
  if (c.args.empty()) return c.Usage();
  const std::string action = c.args[0];
  // rebuild-rate goes out as action "set" with a rebuild_rate; every other action word is sent as
  // is, for the daemon to accept or refuse.
  PropertyDictionary args = {{"action", Property::String(action == "rebuild-rate" ? "set" : action)}};
  if (action == "rebuild-rate") {
    if (c.args.size() != 2) return c.Usage();
    // Sizes with suffixes are accepted, so "4M" sets 4194304 bytes per machine second; zero and
    // unreadable text are usage errors.
    const int64_t rate = ParseSize(c.args[1]);
    if (rate <= 0) return c.Usage();
    args["rebuild_rate"] = Property::Integer(rate);
  } else if (c.args.size() != 1) {
    return c.Usage();
  }
  PropertyDictionary reply;
  std::string error;
  if (control.Call(platform::machine::kDriverControl, std::move(args), &reply, &error) != 0) {
    return c.Failed(error);
  }
  if (action == "volumes") {
    if (const platform::PropertyArray* volumes = wire::GetArray(reply, "volumes")) {
      for (const Property& v : *volumes) {
        const std::string bsd = TextOf(v, "bsd");
        c.out << "volume " << IntegerOf(v, "id") << " \"" << TextOf(v, "name") << "\" level "
              << IntegerOf(v, "level") << ", " << IntegerOf(v, "count") << " members, "
              << IntegerOf(v, "size") << " bytes, " << (bsd.empty() ? "not published" : bsd)
              << ", state " << StateText(IntegerOf(v, "state")) << ", reference count "
              << IntegerOf(v, "refcount") << "\n";
        if (const Property* members = v.Find("members"); members != nullptr && members->AsArray()) {
          for (const Property& m : *members->AsArray()) {
            // A member counts as present only when its "present" entry is a true boolean.
            const bool present = m.Find("present") != nullptr && m.Find("present")->AsBoolean().value_or(false);
            c.out << "  member " << IntegerOf(m, "index") << ": "
                  << (present ? TextOf(m, "bsd") + " " + StateText(IntegerOf(m, "state")) : "missing")
                  << "\n";
          }
        }
      }
    }
    return 0;
  }
  const PropertyDictionary* status = wire::GetDictionary(reply, "driver");
  // A reply with no driver dictionary prints nothing and still succeeds.
  if (status == nullptr) return 0;
  // Wrapped as a Property so that Find, IntegerOf and the flag lambda can read it.
  const Property all = Property::Dictionary(*status);
  auto flag = [&](const char* key) {
    const Property* p = all.Find(key);
    return p != nullptr && p->AsBoolean().value_or(false);
  };
  c.out << "driver " << (flag("loaded") ? "loaded" : "not loaded") << " (bundle "
        << (flag("bundle") ? "installed" : "not installed") << "), " << IntegerOf(all, "volumes")
        << " volumes, " << IntegerOf(all, "connections") << " connections\n"
        << "application active: " << (flag("application_active") ? "yes" : "no") << "\n"
        << "time offset: "
        << (flag("gmt_delta_set") ? std::to_string(IntegerOf(all, "gmt_delta")) + " s" : "not sent") << "\n"
        << "mirror secondary time-out: " << IntegerOf(all, "mirror_secondary_timeout") << " s\n";
  return 0;
}

// One line per transfer, oldest first: "TIME KIND OFFSET LENGTH SEQ", TIME in machine
// seconds since 2001 with six decimals.
int ActivityCommand(Context& c, MachineControl& control) {
  uint64_t since = 0;
  std::optional<double> since_time;
  if (auto v = c.Option("--since")) {
    char* end = nullptr;
    errno = 0;
    since = std::strtoull(v->c_str(), &end, 10);
    // strtoull would read "-1" as a huge count, so a leading '-' is refused; errno catches values
    // past 64 bits.
    if (end == v->c_str() || *end != '\0' || errno != 0 || v->front() == '-') return c.Usage();
  }
  if (auto v = c.Option("--since-time")) {
    char* end = nullptr;
    since_time = std::strtod(v->c_str(), &end);
    // The time must be a whole number text; nothing else is checked here.
    if (end == v->c_str() || *end != '\0') return c.Usage();
  }
  if (c.args.size() != 1) return c.Usage();
  std::vector<DiskActivity> entries;
  std::string error;
  if (control.Activity(c.args[0], since, since_time, &entries, &error) != 0) return c.Failed(error);
  char line[128];
  for (const DiskActivity& e : entries) {
    std::snprintf(line, sizeof line, "%.6f %s %lld %lld %llu\n", e.time, e.write ? "write" : "read",
                  static_cast<long long>(e.offset), static_cast<long long>(e.length),
                  static_cast<unsigned long long>(e.sequence));
    c.out << line;
  }
  return 0;
}

}  // namespace

// Parses a byte count: base-0 number and an optional k, m or g suffix (either case) as a shift of
// 10, 20 or 30. "2M" gives 2 << 20 = 2097152, "0x10" gives 16, and "010" reads as octal 8. Empty,
// negative, unreadable or out-of-range text, and any other suffix, give -1.
int64_t ParseSize(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || v < 0 || end == text.c_str()) return -1;
  std::string unit(end);
  int shift = unit.empty() ? 0 : unit == "k" || unit == "K" ? 10 : unit == "m" || unit == "M" ? 20
            : unit == "g" || unit == "G" ? 30 : -1;
  // Refuses any value whose shift would pass INT64_MAX.
  if (shift < 0 || v > (INT64_MAX >> shift)) return -1;
  return static_cast<int64_t>(v) << shift;
}

// The switch lives in the run folder, where the machine's programs look for it.
int StartupVolume(Context& c) {
  // writable removes the marker file and read-only creates it empty; its presence is the whole
  // state.
  if (c.args.size() != 1 || (c.args[0] != "read-only" && c.args[0] != "writable")) return c.Usage();
  const std::string marker = platform::machine::RootReadOnlyPath(c.root);
  std::error_code ec;
  // Errors here are ignored; a missing folder makes the open below fail and report.
  std::filesystem::create_directories(platform::machine::RunFolder(c.root), ec);
  if (c.args[0] == "writable") {
    // A marker already gone counts as success.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return c.Failed("cannot remove " + marker);
    return 0;
  }
  // O_NOFOLLOW makes the open fail when the marker path's last component is a symbolic link.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return c.Failed("cannot write " + marker);
  ::close(fd);
  return 0;
}

int RunCommand(const std::vector<std::string>& args, const std::string& self_path,
               std::ostream& out, std::ostream& err) {
  // The command word and the root are both required.
  if (args.size() < 2) {
    err << kUsage;
    return 1;
  }
  Context c{std::vector<std::string>(args.begin() + 2, args.end()), AbsoluteRoot(args[1]), self_path,
            out, err};
  const std::string& command = args[0];
  // Refuses a root that came out as "/" or empty, whatever was typed.
  if (c.root == "/" || c.root.empty()) {
    err << "mirovane-machine: the host's own root is not a machine root\n";
    return 1;
  }
  // These commands do not use MachineControl, so none is built for them.
  if (command == "create") return Create(c);
  if (command == "up") return Up(c);
  if (command == "down") return Down(c);
  if (command == "serve") return Serve(c);
  if (command == "image") return Image(c);
  if (command == "registry") return Registry(c);
  if (command == "startup-volume") return StartupVolume(c);
  MachineControl control(c.root);
  if (command == "status") return Status(c, control);
  if (command == "attach") return Attach(c, control);
  if (command == "detach") return Detach(c, control);
  if (command == "buses") return Buses(c, control);
  if (command == "media") return Media(c, control);
  if (command == "volumes") return Volumes(c, control);
  if (command == "set-property") return SetProperty(c, control, false);
  if (command == "remove-property") return SetProperty(c, control, true);
  if (command == "authorize") return Authorize(c, control);
  if (command == "nvram") return Nvram(c, control);
  if (command == "fault") return AddFaultCommand(c, control);
  if (command == "driver") return DriverCommand(c, control);
  if (command == "faults") return ListFaultsCommand(c, control);
  if (command == "activity") return ActivityCommand(c, control);
  if (command == "clear-faults") {
    std::string error;
    return control.ClearFaults(&error) == 0 ? 0 : c.Failed(error);
  }
  // These commands check their argument count inline; a wrong count falls through to usage.
  if (command == "release-registry-notifications" && c.args.size() <= 1) {
    std::string error;
    std::optional<std::string> device;
    if (!c.args.empty()) device = c.args[0];
    return control.ReleaseRegistryNotifications(device, &error) == 0 ? 0 : c.Failed(error);
  }
  if (command == "reprobe" && c.args.size() == 1) {
    std::string error;
    return control.Reprobe(c.args[0], &error) == 0 ? 0 : c.Failed(error);
  }
  if (command == "resize" && c.args.size() == 2) {
    std::string error;
    int64_t size = ParseSize(c.args[1]);
    if (size < 0) return c.Usage();
    return control.Resize(c.args[0], size, &error) == 0 ? 0 : c.Failed(error);
  }
  return c.Usage();
}

}  // namespace sim
