/*
 * Turns machine paths into file references (a volume identity plus the path below its mount point)
 * and resolves aliases back, using the daemon's machine.volumes listing for mount points and
 * identities. MakeReference splits the path, picks the mounted volume whose mount point is the
 * deepest leading part of it, and checks that the rest is a folder. ResolveAlias looks for a
 * mounted volume with the alias's identity under whose mount point that folder exists.
 * IsRealFolder walks the components from the machine root with openat and O_NOFOLLOW, so a link at
 * any step fails the check.
 */
#include "platform/sim/machine_file_references.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"

namespace platform {

bool SplitMachinePath(std::string_view path, std::vector<std::string>* components) {
  components->clear();
  if (!path.starts_with('/')) return false;
  size_t begin = 1;
  // The loop runs while begin <= size so that the part up to the end is taken too. Example:
  // "/a//b/" yields "a" and "b", and its two empty parts are dropped.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    // Dots are refused rather than resolved, so no component can climb out of a mount point or the
    // machine root.
    if (part == "." || part == "..") return false;
    if (!part.empty()) components->emplace_back(part);
    begin = end + 1;
  }
  return true;
}

namespace {

std::string Join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  // Joins the parts from index `from` on with '/', with no leading slash. A `from` at or past the
  // end gives the empty string, which names the mount point itself.
  for (size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

}  // namespace

int MachineFileReferences::ListMounted(std::vector<MountedVolume>* out) {
  out->clear();
  PropertyDictionary reply;
  if (int status = connection_.Call(machine::MakeRequest(machine::kMachineVolumes), &reply); status != 0) {
    return status;
  }
  const PropertyArray* volumes = wire::GetArray(reply, "volumes");
  if (volumes == nullptr) return EPROTO;
  for (const Property& v : *volumes) {
    const PropertyDictionary* d = v.AsDictionary();
    if (d == nullptr) continue;
    const std::string* mount = wire::GetString(*d, "mount_point");
    const std::string* identity = wire::GetString(*d, "identity");
    // Entries without a mount point are skipped. A missing identity is kept as empty, which
    // MakeReference then refuses with ENOTSUP.
    if (mount == nullptr || mount->empty()) continue;
    out->push_back({*mount, identity != nullptr ? *identity : std::string()});
  }
  return 0;
}

bool MachineFileReferences::IsRealFolder(const std::string& mount_point, const std::string& relative) {
  std::vector<std::string> parts;
  // The mount point and relative path are joined and split again, so an empty relative path and
  // doubled slashes collapse. "/" with an empty relative path gives no parts, and the machine root
  // itself is checked.
  if (!SplitMachinePath(mount_point + "/" + relative, &parts)) return false;
  int fd = ::open(paths_.MachineRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : parts) {
    if (fd < 0) return false;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    (void)::close(fd);  // a folder opened for reading only
    fd = next;
  }
  if (fd < 0) return false;
  (void)::close(fd);
  return true;
}

int MachineFileReferences::MakeReference(std::string_view machine_path, FileReference* out) {
  *out = {};
  std::vector<std::string> parts;
  if (!SplitMachinePath(machine_path, &parts)) return EINVAL;
  std::vector<MountedVolume> mounted;
  if (int status = ListMounted(&mounted); status != 0) return status;
  // The volume whose mount point is the longest leading part of the path.
  const MountedVolume* holder = nullptr;
  size_t holder_depth = 0;
  for (const MountedVolume& v : mounted) {
    std::vector<std::string> mount_parts;
    // Mount points that fail to split, or are deeper than the path, cannot hold it. Example: for
    // /Volumes/Data/x, both "/" (depth 0) and "/Volumes/Data" (depth 2) match; depth 2 wins, and
    // the relative path is "x".
    if (!SplitMachinePath(v.mount_point, &mount_parts) || mount_parts.size() > parts.size()) continue;
    if (!std::equal(mount_parts.begin(), mount_parts.end(), parts.begin())) continue;
    // With >=, a later volume of equal depth replaces an earlier one.
    if (holder == nullptr || mount_parts.size() >= holder_depth) {
      holder = &v;
      holder_depth = mount_parts.size();
    }
  }
  if (holder == nullptr) return ENOENT;
  if (holder->identity.empty()) return ENOTSUP;
  const std::string relative = Join(parts, holder_depth);
  if (!IsRealFolder(holder->mount_point, relative)) return ENOENT;
  *out = {holder->identity, relative};
  return 0;
}

int MachineFileReferences::ResolveAlias(const FileAlias& alias, FileReference* out) {
  *out = {};
  if (alias.target.volume.empty()) return ENOENT;
  std::vector<MountedVolume> mounted;
  if (int status = ListMounted(&mounted); status != 0) return status;
  for (const MountedVolume& v : mounted) {
    if (v.identity != alias.target.volume) continue;
    // The first listed volume with this identity under which the folder exists is taken, and the
    // alias's target is returned as it stands.
    if (!IsRealFolder(v.mount_point, alias.target.path)) continue;
    *out = alias.target;
    return 0;
  }
  return ENOENT;
}

}  // namespace platform
