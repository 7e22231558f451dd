/*
 * Builds, checks, converts and stores the machine description. ParseDescription turns a
 * property-list document into a MachineDescription, stopping with a message at the first field of
 * the wrong type. DescriptionToProperty turns one back into a document. LoadDescription and
 * SaveDescription add reading and writing the XML file under a root. CreateMachineRoot makes a
 * fresh root in a fixed order: check users, make folders, install tools, build DefaultDescription,
 * hash the passwords, make the images and save the description last. ParseUserArgument and
 * MakeUser turn a user given as text into a stored user with a salt and a hash.
 */
#include "sim/machine/machine_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/authority.h"
#include "platform/plist.h"
#include "platform/sim/machine_protocol.h"
#include "sim/machine/driver_bundle.h"
#include "sim/machine/passwords.h"
#include "sim/tools/install.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using platform::PropertyArray;

Property Text(std::string_view s) { return Property::String(s); }
Property Number(int64_t v) { return Property::Integer(v); }
// OpenFirmware properties are NUL-terminated bytes.
Property OfText(std::string_view s) {
  // The result is a Data property, not a String. For example "ata" becomes the four bytes of the
  // text plus the zero.
  std::vector<uint8_t> bytes(s.begin(), s.end());
  bytes.push_back(0);
  return Property::Data(std::move(bytes));
}
// Unlike OfText, no terminating zero is added. "USB Port" becomes exactly 8 bytes of data.
Property Location(std::string_view s) { return Property::Data(s.data(), s.size()); }

// Assembles one registry entry from `properties`. The reserved keys are written over whatever
// `properties` held for them. The location is left out when empty (as for the root) and the
// children key only when there are children. `device_tree` adds the IODeviceTree flag and an
// OpenFirmware copy of the name.
Property Entry(std::string name, std::string location, std::string class_name, bool device_tree,
               PropertyDictionary properties, PropertyArray children = {}) {
  properties["IORegistryEntryName"] = Text(name);
  if (!location.empty()) properties["IORegistryEntryLocation"] = Text(location);
  properties["IOObjectClass"] = Text(class_name);
  if (device_tree) {
    properties["IODeviceTree"] = Property::Boolean(true);
    properties["name"] = OfText(name);
  }
  if (!children.empty()) properties["IORegistryEntryChildren"] = Property::Array(std::move(children));
  return Property::Dictionary(std::move(properties));
}

// Checks an entry and then each child recursively, stopping at the first bad one with *error set.
// Depth is 0 at the root and over 64 is refused, so at most 65 levels are accepted and recursion
// stays bounded.
bool CheckEntry(const Property& entry, int depth, std::string* error) {
  const PropertyDictionary* d = entry.AsDictionary();
  if (d == nullptr || depth > 64) {
    *error = "a registry entry is not a dictionary (or the tree is too deep)";
    return false;
  }
  // Gives true when the key is present as a string, or is absent and not required.
  auto text = [&](const char* key, bool required) {
    const Property* p = entry.Find(key);
    if (p == nullptr) return !required;
    return p->is_string();
  };
  if (!text("IORegistryEntryName", true) || !text("IOObjectClass", true) ||
      !text("IORegistryEntryLocation", false)) {
    *error = "a registry entry lacks a text IORegistryEntryName or IOObjectClass";
    return false;
  }
  // Keys other than the reserved ones are not checked. They pass through as the entry's
  // properties.
  if (const Property* tree = entry.Find("IODeviceTree"); tree != nullptr && !tree->is_boolean()) {
    *error = "IODeviceTree must be a boolean";
    return false;
  }
  if (const Property* children = entry.Find("IORegistryEntryChildren")) {
    if (!children->is_array()) {
      *error = "IORegistryEntryChildren must be an array";
      return false;
    }
    for (const Property& child : *children->AsArray()) {
      if (!CheckEntry(child, depth + 1, error)) return false;
    }
  }
  return true;
}

// The name must be 1 to kMaxAuthorizationUserName bytes, with no colon and no byte below 0x20 or
// 0x7f. The colon is excluded because ParseUserArgument splits at the first colon. The password
// only has a length range and may hold colons or any other byte.
bool IsUsableNewUser(const NewUser& user) {
  if (user.name.empty() || user.name.size() > platform::kMaxAuthorizationUserName ||
      user.name.find(':') != std::string::npos || user.password.empty() ||
      user.password.size() > platform::kMaxAuthorizationPassword) {
    return false;
  }
  for (unsigned char c : user.name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Only Registry is required. A missing section leaves the MachineDescription default, so AutoMount
// stays true and containers stay empty. Any type error returns nullopt, and the partly filled
// result is dropped.
std::optional<MachineDescription> ParseDescription(const Property& document, std::string* error) {
  const PropertyDictionary* top = document.AsDictionary();
  if (top == nullptr) {
    *error = "the description is not a dictionary";
    return std::nullopt;
  }
  MachineDescription out;
  const Property* registry = document.Find("Registry");
  if (registry == nullptr || !CheckEntry(*registry, 0, error)) {
    // CheckEntry has already written its own message; a message is set here only when Registry is
    // absent.
    if (registry == nullptr) *error = "the description has no Registry";
    return std::nullopt;
  }
  out.registry = *registry;
  if (const Property* classes = document.Find("Classes")) {
    if (!classes->is_dictionary()) {
      *error = "Classes must be a dictionary";
      return std::nullopt;
    }
    for (const auto& [name, super] : *classes->AsDictionary()) {
      if (!super.is_string()) {
        *error = "the superclass of " + name + " is not a text";
        return std::nullopt;
      }
      out.classes[name] = *super.AsString();
    }
  }
  if (const Property* buses = document.Find("Buses")) {
    if (!buses->is_dictionary()) {
      *error = "Buses must be a dictionary";
      return std::nullopt;
    }
    for (const auto& [id, bus] : *buses->AsDictionary()) {
      const Property* kind = bus.Find("Kind");
      const Property* path = bus.Find("Path");
      if (kind == nullptr || path == nullptr || !kind->is_string() || !path->is_string()) {
        *error = "bus " + id + " needs a text Kind and Path";
        return std::nullopt;
      }
      const std::string& k = *kind->AsString();
      // Only the Kind is validated. The Path is not looked up in the registry tree.
      if (k != kBusATA && k != kBusSCSI && k != kBusFireWire && k != kBusUSB) {
        *error = "bus " + id + " has an unknown Kind " + k;
        return std::nullopt;
      }
      out.buses[id] = BusSpec{k, *path->AsString()};
    }
  }
  if (const Property* disks = document.Find("Disks")) {
    if (!disks->is_array()) {
      *error = "Disks must be an array";
      return std::nullopt;
    }
    for (const Property& disk : *disks->AsArray()) {
      const Property* image = disk.Find("Image");
      const Property* bus = disk.Find("Bus");
      const Property* unit = disk.Find("Unit");
      const Property* properties = disk.Find("Properties");
      // Unit defaults to 0 and Properties to an empty dictionary. The Bus id is not checked
      // against the Buses section.
      if (image == nullptr || bus == nullptr || !image->is_string() || !bus->is_string() ||
          (unit != nullptr && !unit->is_integer()) ||
          (properties != nullptr && !properties->is_dictionary())) {
        *error = "a disk needs a text Image and Bus, an integer Unit and a dictionary of Properties";
        return std::nullopt;
      }
      DiskSpec spec{*image->AsString(), *bus->AsString(), unit ? *unit->AsInteger() : 0,
                    properties ? *properties->AsDictionary() : PropertyDictionary()};
      out.disks.push_back(std::move(spec));
    }
  }
  if (const Property* firmware = document.Find("Firmware")) {
    if (!firmware->is_dictionary()) {
      *error = "Firmware must be a dictionary";
      return std::nullopt;
    }
    for (const auto& [name, value] : *firmware->AsDictionary()) {
      if (!value.is_string()) {
        *error = "firmware variable " + name + " is not a text";
        return std::nullopt;
      }
      out.firmware[name] = *value.AsString();
    }
  }
  if (const Property* items = document.Find("StartupItems")) {
    if (!items->is_array()) {
      *error = "StartupItems must be an array";
      return std::nullopt;
    }
    for (const Property& item : *items->AsArray()) {
      if (!item.is_string()) {
        *error = "a startup item is not a text";
        return std::nullopt;
      }
      out.startup_items.push_back(*item.AsString());
    }
  }
  if (const Property* mount = document.Find("AutoMount")) {
    if (!mount->is_boolean()) {
      *error = "AutoMount must be a boolean";
      return std::nullopt;
    }
    out.auto_mount = *mount->AsBoolean();
  }
  if (const Property* users = document.Find("Users")) {
    if (!users->is_array()) {
      *error = "Users must be an array";
      return std::nullopt;
    }
    for (const Property& user : *users->AsArray()) {
      const Property* name = user.Find("Name");
      const Property* admin = user.Find("Administrator");
      const Property* salt = user.Find("Salt");
      const Property* hash = user.Find("PasswordHash");
      // Administrator may be absent (false). Salt must be data of any length. PasswordHash must be
      // data of exactly sizeof(Sha256Digest) bytes.
      if (name == nullptr || !name->is_string() || name->AsString()->empty() ||
          (admin != nullptr && !admin->is_boolean()) || salt == nullptr ||
          salt->AsData() == nullptr || hash == nullptr || hash->AsData() == nullptr ||
          hash->AsData()->size() != sizeof(Sha256Digest)) {
        *error = "a user needs a text Name, a boolean Administrator, a data Salt and a "
                 "32-byte data PasswordHash";
        return std::nullopt;
      }
      // `out.users` holds only the users accepted so far, so a second entry with the same name is
      // refused. This keeps the unique-names rule of MachineDescription::users.
      if (out.FindUser(*name->AsString()) != nullptr) {
        *error = "user " + *name->AsString() + " is listed twice";
        return std::nullopt;
      }
      out.users.push_back(UserSpec{*name->AsString(), admin ? *admin->AsBoolean() : false,
                                   *salt->AsData(), *hash->AsData()});
    }
  }
  return out;
}

// A linear scan that returns the first user whose name matches exactly.
const UserSpec* MachineDescription::FindUser(std::string_view name) const {
  for (const UserSpec& user : users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// Examples: "bob:pa:ss:admin" gives name "bob", password "pa:ss" and administrator. "bob:admin"
// gives password "admin", not an administrator, since the suffix needs its colon. "bob::admin"
// leaves an empty password and is refused.
std::optional<NewUser> ParseUserArgument(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  NewUser user;
  user.name = std::string(text.substr(0, colon));
  std::string_view password = text.substr(colon + 1);
  constexpr std::string_view kAdmin = ":admin";
  if (password.ends_with(kAdmin)) {
    user.administrator = true;
    password.remove_suffix(kAdmin.size());
  }
  user.password = std::string(password);
  if (!IsUsableNewUser(user)) return std::nullopt;
  return user;
}

// Works on a local UserSpec and assigns *out only on success, so a failing NewPasswordSalt leaves
// *out untouched. Only the salt and SaltedPasswordHash's digest are kept, never the password.
int MakeUser(const NewUser& user, UserSpec* out) {
  UserSpec made;
  made.name = user.name;
  made.administrator = user.administrator;
  if (int error = NewPasswordSalt(&made.salt); error != 0) return error;
  const Sha256Digest hash = SaltedPasswordHash(made.salt, user.password);
  made.password_hash.assign(hash.begin(), hash.end());
  *out = std::move(made);
  return 0;
}

// Every section is written, even when empty, in the keys and types ParseDescription reads. The
// registry is stored as it stands.
Property DescriptionToProperty(const MachineDescription& d) {
  PropertyDictionary top;
  top["Registry"] = d.registry;
  PropertyDictionary classes;
  for (const auto& [name, super] : d.classes) classes[name] = Text(super);
  top["Classes"] = Property::Dictionary(std::move(classes));
  PropertyDictionary buses;
  for (const auto& [id, bus] : d.buses) {
    buses[id] = Property::Dictionary({{"Kind", Text(bus.kind)}, {"Path", Text(bus.path)}});
  }
  top["Buses"] = Property::Dictionary(std::move(buses));
  PropertyArray disks;
  for (const DiskSpec& disk : d.disks) {
    disks.push_back(Property::Dictionary({{"Image", Text(disk.image)},
                                          {"Bus", Text(disk.bus)},
                                          {"Unit", Number(disk.unit)},
                                          {"Properties", Property::Dictionary(disk.properties)}}));
  }
  top["Disks"] = Property::Array(std::move(disks));
  PropertyDictionary firmware;
  for (const auto& [name, value] : d.firmware) firmware[name] = Text(value);
  top["Firmware"] = Property::Dictionary(std::move(firmware));
  PropertyArray items;
  for (const std::string& item : d.startup_items) items.push_back(Text(item));
  top["StartupItems"] = Property::Array(std::move(items));
  top["AutoMount"] = Property::Boolean(d.auto_mount);
  PropertyArray users;
  for (const UserSpec& user : d.users) {
    users.push_back(Property::Dictionary({{"Name", Text(user.name)},
                                          {"Administrator", Property::Boolean(user.administrator)},
                                          {"Salt", Property::Data(user.salt)},
                                          {"PasswordHash", Property::Data(user.password_hash)}}));
  }
  top["Users"] = Property::Array(std::move(users));
  return Property::Dictionary(std::move(top));
}

// The tree is built from the leaves up because Entry takes finished children. Each bus path names
// entries of this tree as name@location. The slots table caps disks at 4, and a count of zero or
// less gives none. With disk_count 3 you get disk-1.img on ata0 unit 0, disk-2.img on ata1 unit 0
// and disk-3.img on scsi0 unit 1, with serials MV4200 to MV4202.
MachineDescription DefaultDescription(int disk_count) {
  MachineDescription d;
  Property ata_channel0 =
      Entry("channel", "0", "ATAChannel", true,
            {{"Channel", Number(0)}, {"io-device-location", Location("Internal ATA Bus 0")}});
  Property ata_channel1 =
      Entry("channel", "1", "ATAChannel", true,
            {{"Channel", Number(1)}, {"io-device-location", Location("Internal ATA Bus 1")}});
  Property ata = Entry("ata-6", "d", "AppleKauaiATA", true,
                       {{"device_type", OfText("ata")}, {"compatible", OfText("kauai-ata")}},
                       {ata_channel0, ata_channel1});
  Property firewire = Entry("firewire", "e", "AppleFWOHCI", true,
                            {{"device_type", OfText("ieee1394")},
                             {"io-device-location", Location("FireWire Port")}});
  Property usb = Entry("usb", "1b", "AppleUSBOHCI", true,
                       {{"device_type", OfText("usb")},
                        {"USBBusNumber", Number(0x1b)},
                        {"io-device-location", Location("USB Port")}});
  Property scsi = Entry("scsi", "4", "IOSCSIParallelController", true,
                        {{"device_type", OfText("scsi")},
                         {"AAPL,slot-name", OfText("SLOT-4")},
                         {"io-device-location", Location("PCI Slot 4")}});
  Property macio = Entry("mac-io", "17", "AppleMacIODevice", true,
                         {{"device_type", OfText("mac-io")}});
  Property pci1 = Entry("pci", "f2000000", "AppleMacRiscPCI", true,
                        {{"device_type", OfText("pci")}}, {macio, scsi});
  Property pci2 = Entry("pci", "f4000000", "AppleMacRiscPCI", true,
                        {{"device_type", OfText("pci")}}, {ata, firewire, usb});
  // The root has no location and is not a device-tree node, so it gets neither
  // IORegistryEntryLocation nor the OpenFirmware name.
  d.registry = Entry("PowerMac3,6", "", "IOPlatformExpertDevice", false,
                     {{"model", OfText("PowerMac3,6")},
                      {"compatible", OfText("PowerMac3,6")},
                      {"IOPlatformSerialNumber", Text("MV310000001")}},
                     {pci1, pci2});
  d.buses["ata0"] = {kBusATA, "IOService:/pci@f4000000/ata-6@d/channel@0"};
  d.buses["ata1"] = {kBusATA, "IOService:/pci@f4000000/ata-6@d/channel@1"};
  d.buses["scsi0"] = {kBusSCSI, "IOService:/pci@f2000000/scsi@4"};
  d.buses["firewire0"] = {kBusFireWire, "IOService:/pci@f4000000/firewire@e"};
  d.buses["usb0"] = {kBusUSB, "IOService:/pci@f4000000/usb@1b"};
  // Row i gives disk i its bus id and its unit as text; stoll turns the unit text into the
  // integer.
  const char* slots[][2] = {{"ata0", "0"}, {"ata1", "0"}, {"scsi0", "1"}, {"firewire0", "0"}};
  for (int i = 0; i < disk_count && i < 4; ++i) {
    DiskSpec disk;
    disk.image = "disks/disk-" + std::to_string(i + 1) + ".img";
    disk.bus = slots[i][0];
    disk.unit = std::stoll(slots[i][1]);
    disk.properties["Serial Number"] = Text("MV" + std::to_string(4200 + i));
    d.disks.push_back(std::move(disk));
  }
  d.firmware["boot-device"] = "/pci@f4000000/ata-6@d/channel@0/@0:3,\\\\:tbxi";
  d.firmware["boot-args"] = "";
  d.firmware["auto-boot?"] = "true";
  d.firmware["boot-command"] = "mac-boot";
  // The monitor starts with the machine once it is installed at its place.
  d.startup_items = {"/usr/sbin/kextd",
                     "/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer",
                     "/Library/StartupItems/Mirovane/MirovaneMonitor"};
  return d;
}

// O_EXCL makes an existing file fail with EEXIST. ftruncate sets the length without writing data,
// so the file is sparse. The size is rounded down to 512, so 1000 becomes 512, and anything under
// 512 is refused with EINVAL before the file is opened. errno is saved before close so that close
// cannot change it.
int CreateBlankImage(const std::string& path, int64_t size) {
  if (size < 512) return EINVAL;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = ::ftruncate(fd, size / 512 * 512) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Users are all checked before anything is written, so bad options leave the root untouched. The
// description is saved last, after folders, tools, the driver bundle, users and images.
int CreateMachineRoot(const std::string& root, const CreateOptions& options, std::string* error) {
  std::error_code ec;
  // If the existence check itself fails, `ec` is set and the path is treated as absent.
  if (fs::exists(platform::machine::DescriptionPath(root), ec)) {
    *error = root + " already holds a machine";
    return EEXIST;
  }
  // The default administrator starts the list, and options.users are applied after it in order.
  std::vector<NewUser> users = {{kDefaultAdminName, kDefaultAdminPassword, true}};
  for (size_t i = 0; i < options.users.size(); ++i) {
    const NewUser& user = options.users[i];
    if (!IsUsableNewUser(user)) {
      *error = "user " + user.name + " needs a name and a password of 1 to 255 bytes";
      return EINVAL;
    }
    // Each name is compared only with the earlier given users, so any repeat among them is
    // refused. A repeat of the default administrator's name is allowed once.
    for (size_t j = 0; j < i; ++j) {
      if (options.users[j].name == user.name) {
        *error = "user " + user.name + " is given twice";
        return EINVAL;
      }
    }
    // A given user named like the default administrator replaces it. For example, given {admin,
    // bob}, the list ends as the given admin followed by bob.
    std::erase_if(users, [&](const NewUser& u) { return u.name == user.name; });
    users.push_back(user);
  }
  // The empty entry makes the root itself. create_directories accepts folders that already exist.
  for (const char* dir :
       {"", "/Volumes", "/tmp", "/var/log", "/var/run", "/dev", "/disks", "/run", "/sbin",
        "/bin", "/usr/sbin", "/usr/bin", "/System/Library/Extensions",
        "/System/Library/CoreServices", "/Library/Preferences"}) {
    fs::create_directories(root + dir, ec);
    if (ec) {
      *error = "cannot make " + root + dir + ": " + ec.message();
      return ec.value();
    }
  }
  ::chmod((root + "/tmp").c_str(), 01777);
  // The system tools the programs run: stand-ins from the tools folder when one is
  // given, and the Linux tools that behave as the system's own.
  std::string tools_error;
  int linked = options.tools_folder.empty()
                   ? InstallLinuxTools(root, &tools_error)
                   : InstallStandInTools(root, options.tools_folder, &tools_error);
  if (linked != 0) {
    *error = tools_error;
    return linked;
  }
  if (options.driver) {
    // Written into the Extensions folder made above. WriteDriverBundle sets *error itself, so it
    // is passed through untouched.
    if (int e = WriteDriverBundle(root + "/System/Library/Extensions", error); e != 0) return e;
  }
  MachineDescription d = DefaultDescription(options.disk_count);
  // Each password is hashed with a fresh salt, in list order, and only the resulting UserSpec
  // enters the description.
  for (const NewUser& user : users) {
    UserSpec made;
    if (int e = MakeUser(user, &made); e != 0) {
      *error = "cannot make user " + user.name + ": " + std::strerror(e);
      return e;
    }
    d.users.push_back(std::move(made));
  }
  for (const DiskSpec& disk : d.disks) {
    // Image paths are relative, so each lands under the root's disks folder made above, at the
    // size from the options.
    if (int e = CreateBlankImage(root + "/" + disk.image, options.disk_size); e != 0) {
      *error = "cannot make " + disk.image + ": " + std::strerror(e);
      return e;
    }
  }
  // The description file is written last, and the check at the top looks for it. A run that stops
  // earlier therefore leaves no machine.plist.
  if (!SaveDescription(root, d)) {
    *error = "cannot write " + platform::machine::DescriptionPath(root);
    return EIO;
  }
  return 0;
}

std::optional<MachineDescription> LoadDescription(const std::string& root, std::string* error) {
  // A file that cannot be read or parsed as XML gets this message. A document of the wrong shape
  // gets the one ParseDescription sets instead.
  auto document = platform::ReadXmlPropertyListFile(platform::machine::DescriptionPath(root));
  if (!document) {
    *error = "cannot read " + platform::machine::DescriptionPath(root);
    return std::nullopt;
  }
  return ParseDescription(*document, error);
}

bool SaveDescription(const std::string& root, const MachineDescription& description) {
  // The result is only whether the property-list writer succeeded; no error text is produced.
  return platform::WriteXmlPropertyListFile(platform::machine::DescriptionPath(root),
                                            DescriptionToProperty(description));
}

}  // namespace sim
