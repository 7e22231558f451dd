#pragma once
// References to folders on volumes, and aliases that find a folder again: what the
// system needs of the File Manager's file references and aliases. A reference names
// a folder by the volume that holds it and its place below the volume's root; the
// volume is named by the machine's identity of it, which belongs to the file system
// itself and so survives unmounting, mounting under another mount point and the
// conversion of its partition into a member of a RAID volume. Two references name
// the same folder exactly when they are equal.
//
// Thread-safe; plain data travels by value.

#include <string>
#include <string_view>

namespace platform {

struct FileReference {
  std::string volume;  // the volume's identity; never empty in a valid reference
  std::string path;    // below the volume's root, without a leading '/'; "" is the root
  bool operator==(const FileReference&) const = default;
};

// What an alias keeps: the reference it was made from.
struct FileAlias {
  FileReference target;
};

class FileReferences {
 public:
  virtual ~FileReferences() = default;
  // The reference of the folder at the machine path `machine_path` (absolute, on a
  // mounted volume). 0, or a positive errno value: ENOENT when no mounted volume
  // holds an existing folder there, EINVAL for a path that is not absolute or has
  // "." or ".." components, ENOTSUP when the volume has no identity, or a code of
  // the platform's own.
  virtual int MakeReference(std::string_view machine_path, FileReference* out) = 0;
  // The folder the alias names, on the volumes mounted now, without asking anyone
  // and without mounting anything. 0, or ENOENT when no mounted volume holds it.
  virtual int ResolveAlias(const FileAlias& alias, FileReference* out) = 0;
};

inline FileAlias NewAlias(const FileReference& target) { return FileAlias{target}; }

}  // namespace platform
