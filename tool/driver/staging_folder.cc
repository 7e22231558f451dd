/*
 * Makes a private folder with mkdtemp from a template resolved to a host path, keeps both that
 * host path and the matching machine path, and removes the folder with its contents when the
 * object is destroyed.
 */
#include "tool/driver/staging_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/host.h"
#include "tool/driver/driver_install.h"

StagingFolder::~StagingFolder() {
  if (host_path_.empty()) return;
  std::error_code ignored;  // what cannot be removed stays private to root
  std::filesystem::remove_all(host_path_, ignored);
}

OSErr StagingFolder::Make() {
  const std::string machine_template = std::string(kStagingFolderPrefix) + "XXXXXX";
  const std::string host_template = platform::GetHost().paths().Resolve(machine_template);
  if (host_template.empty()) return paramErr;
  // mkdtemp writes into its argument, so the template goes into a writable, terminated copy.
  std::vector<char> buffer(host_template.begin(), host_template.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return paramErr;
  host_path_ = buffer.data();
  // mkdtemp replaced the last six characters of the same text.
  machine_path_ = machine_template.substr(0, machine_template.size() - 6) +
                  host_path_.substr(host_path_.size() - 6);
  return noErr;
}
