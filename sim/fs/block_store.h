#pragma once
// Byte access to a volume: a region of a disk image file, or bytes in memory. The
// file-system code reads and writes volumes only through this.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/big_endian.h"

namespace sim {

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // Reads or writes exactly `length` bytes at `offset`; false when any of it lies
  // outside the store or the transfer fails.
  virtual bool Read(uint64_t offset, void* buffer, size_t length) = 0;
  virtual bool Write(uint64_t offset, const void* buffer, size_t length) = 0;
  virtual uint64_t Size() const = 0;
};

// [base, base + size) of an open file (the descriptor is not owned).
class FileRegion : public BlockStore {
 public:
  FileRegion(int fd, uint64_t base, uint64_t size) : fd_(fd), base_(base), size_(size) {}
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t base_;
  uint64_t size_;
};

// A string used as a volume (not owned).
class MemoryStore : public BlockStore {
 public:
  explicit MemoryStore(std::string& bytes) : bytes_(bytes) {}
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string& bytes_;
};

// A window [base, base + size) of another store.
class SubStore : public BlockStore {
 public:
  SubStore(BlockStore& parent, uint64_t base, uint64_t size)
      : parent_(parent), base_(base), size_(size) {}
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  uint64_t Size() const override { return size_; }

 private:
  BlockStore& parent_;
  uint64_t base_;
  uint64_t size_;
};

}  // namespace sim
