#pragma once
// A private folder in the machine's /tmp for one installation: made with mkdtemp
// (mode 0700, a name no one could have prepared) and removed with what it holds when
// the object goes. Owned by the one thread that made it.

#include <string>

#include "framework/mac_types.h"

class StagingFolder {
 public:
  StagingFolder() = default;
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // 0, or -50 when the folder cannot be made.
  OSErr Make();
  // Its machine path ("/tmp/Mirovane.install.XXXXXX"); empty before Make.
  const std::string& machine_path() const { return machine_path_; }

 private:
  std::string machine_path_;
  std::string host_path_;
};
