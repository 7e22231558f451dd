#pragma once
// File references over a table of mounted volumes that a test keeps: each mount
// point with the identity of the volume there. Folders below a mount point are
// taken to exist. Counts the calls. Thread-safe.

#include <map>
#include <mutex>
#include <string>

#include "platform/file_references.h"

namespace platform::testing {

class FakeFileReferences : public FileReferences {
 public:
  void Mount(const std::string& mount_point, const std::string& identity);
  void Unmount(const std::string& mount_point);
  // Every call fails with `error` (0: calls work again).
  void FailWith(int error);

  int MakeReference(std::string_view machine_path, FileReference* out) override;
  int ResolveAlias(const FileAlias& alias, FileReference* out) override;

  int references_made() const;
  int aliases_resolved() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> mounted_;  // mount point -> identity
  int fail_with_ = 0;
  int references_made_ = 0;
  int aliases_resolved_ = 0;
};

}  // namespace platform::testing
