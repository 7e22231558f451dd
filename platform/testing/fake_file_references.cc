/*
 * Stands in for FileReferences in tests. MakeReference maps a machine path to the volume at its
 * longest matching mount point plus the rest of the path, and ResolveAlias accepts an alias whose
 * target volume is mounted. Mount, Unmount and FailWith change the table and the forced error
 * under the same mutex that every call takes.
 */
#include "platform/testing/fake_file_references.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/sim/machine_file_references.h"

namespace platform::testing {

void FakeFileReferences::Mount(const std::string& mount_point, const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  mounted_[mount_point] = identity;
}

void FakeFileReferences::Unmount(const std::string& mount_point) {
  std::lock_guard<std::mutex> lock(mutex_);
  mounted_.erase(mount_point);
}

void FakeFileReferences::FailWith(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_with_ = error;
}

int FakeFileReferences::MakeReference(std::string_view machine_path, FileReference* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before any check, so failed calls count too; *out is cleared before any early return.
  ++references_made_;
  *out = {};
  if (fail_with_ != 0) return fail_with_;
  std::vector<std::string> parts;
  if (!SplitMachinePath(machine_path, &parts)) return EINVAL;
  size_t best = 0;
  const std::string* identity = nullptr;
  for (const auto& [mount, id] : mounted_) {
    std::vector<std::string> mount_parts;
    if (!SplitMachinePath(mount, &mount_parts) || mount_parts.size() > parts.size()) continue;
    if (!std::equal(mount_parts.begin(), mount_parts.end(), parts.begin())) continue;
    // The mount matching the most parts wins, and ties go to the later mount in map order. For
    // example, over a path of three parts, a one-part mount and a two-part mount both match; the
    // two-part mount is chosen and one part is left as the path.
    if (identity == nullptr || mount_parts.size() >= best) {
      identity = &id;
      best = mount_parts.size();
    }
  }
  if (identity == nullptr) return ENOENT;
  // A mount with an empty identity is present but cannot be referenced.
  if (identity->empty()) return ENOTSUP;
  out->volume = *identity;
  for (size_t i = best; i < parts.size(); ++i) out->path += (out->path.empty() ? "" : "/") + parts[i];
  return 0;
}

int FakeFileReferences::ResolveAlias(const FileAlias& alias, FileReference* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++aliases_resolved_;
  *out = {};
  if (fail_with_ != 0) return fail_with_;
  for (const auto& [mount, id] : mounted_) {
    // Only the volume is compared; the target, path included, is returned exactly as stored.
    if (!id.empty() && id == alias.target.volume) {
      *out = alias.target;
      return 0;
    }
  }
  return ENOENT;
}

int FakeFileReferences::references_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return references_made_;
}

int FakeFileReferences::aliases_resolved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aliases_resolved_;
}

}  // namespace platform::testing
