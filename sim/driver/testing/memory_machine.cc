/*
 * Simulates the host machine for driver tests. It keeps numbered in-memory disks, builds partition
 * maps, status areas and map journals on them, and serves the driver's disk and member I/O with
 * optional injected failures. It also forwards user-client calls, publishes volume media and runs
 * a simulated clock of timers. The driver gets a reference to this object at construction and
 * calls back into it. Tests lay out disks, call Load, then drive the machine with Plug, Unplug,
 * Call and Run.
 */
#include "sim/driver/testing/memory_machine.h"

#include <algorithm>
#include <cstring>

#include "platform/big_endian.h"
#include "sim/apm/apm_reader.h"
#include "sim/apm/map_journal.h"

namespace sim::testing {
namespace {

constexpr uint64_t kBlock = 512;
constexpr uint64_t kMapBlocks = 64;
constexpr uint64_t kStatusBlock = 65;
constexpr uint64_t kStatusBlocks = 54;
constexpr char kBundle[] = "/System/Library/Extensions/Mirovane.kext/Contents/Info.plist";

// Writes one 512-byte partition map entry at block `index` with its signature, the table's entry
// count, the start block, the length in blocks and the type string. Start and length are truncated
// to 32 bits.
void PutEntry(std::vector<uint8_t>& disk, int index, uint32_t entries, uint64_t start, uint64_t blocks,
              const char* type) {
  uint8_t* e = &disk[kBlock * static_cast<uint64_t>(index)];
  std::memset(e, 0, kBlock);
  StoreBe16(e, 0x504D);
  StoreBe32(e + 4, entries);
  StoreBe32(e + 8, static_cast<uint32_t>(start));
  StoreBe32(e + 12, static_cast<uint32_t>(blocks));
  std::memcpy(e + 48, type, std::strlen(type));
}

}  // namespace

MemoryMachine::MemoryMachine() {
  // The driver is built against root_, so a minimal empty property list must exist at the bundle
  // path before it is constructed.
  platform::testing::WriteFile(root_.path() + kBundle,
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
  driver_ = std::make_unique<Driver>(root_.path(), *this);
}

// Destroys the driver first, because it holds a reference to this machine and must go while every
// other member still exists.
MemoryMachine::~MemoryMachine() { driver_.reset(); }

bool MemoryMachine::Load() {
  std::string error;
  // The error text is discarded; only a zero return counts as loaded.
  return driver_->Load(&error) == 0;
}

int MemoryMachine::AddDisk(int64_t bytes) {
  // Numbers one past the highest existing disk, or 0 for the first. Every disk starts zero-filled
  // and its attached flag keeps its default.
  const int number = disks_.empty() ? 0 : disks_.rbegin()->first + 1;
  disks_[number].bytes.assign(static_cast<size_t>(bytes), 0);
  return number;
}

// Builds a partition map and a status area on an existing disk, then places each member and writes
// its status record into both copies. The disk must be at least (65 + 54) * 512 = 60928 bytes,
// because that prefix is zeroed first.
void MemoryMachine::Lay(int disk, const std::vector<MemberLayout>& members) {
  std::vector<uint8_t>& d = disks_.at(disk).bytes;
  std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>((kStatusBlock + kStatusBlocks) * kBlock), 0);
  StoreBe16(&d[0], 0x4552);
  StoreBe16(&d[2], kBlock);
  StoreBe32(&d[4], static_cast<uint32_t>(d.size() / kBlock));
  // Entries 1 and 2 are the map and the status area, so members take entries 3 onward.
  const auto entries = static_cast<uint32_t>(2 + members.size());
  PutEntry(d, 1, entries, 1, kMapBlocks, "Apple_partition_map");
  PutEntry(d, 2, entries, kStatusBlock, kStatusBlocks, "Apple_Boot_Mirovane_Status");
  const uint64_t status = kStatusBlock * kBlock;
  // Both status copies get the same header, except the field at offset 4, which is 0 for copy A
  // and 1 for copy B.
  for (uint64_t copy : {uint64_t{0}, kStatusCopyB}) {
    StoreBe32(&d[status + copy], 2);
    StoreBe32(&d[status + copy + 4], copy == 0 ? 0 : 1);
    StoreBe64(&d[status + copy + 8], 0xD15C0000ull + static_cast<uint64_t>(disk));
    StoreBe32(&d[status + copy + 32], entries);
  }
  uint64_t next = kFirstMemberBlock;
  for (size_t i = 0; i < members.size(); ++i) {
    const MemberLayout& m = members[i];
    // A negative start_block means the member is placed after the furthest member so far. For
    // example, two unplaced members of 1 MiB get 2048 blocks each, at kFirstMemberBlock and
    // kFirstMemberBlock + 2048.
    const uint64_t start = m.start_block >= 0 ? static_cast<uint64_t>(m.start_block) : next;
    const uint64_t blocks = m.blocks != 0 ? m.blocks : m.size / kBlock;
    const int index = static_cast<int>(3 + i);
    PutEntry(d, index, entries, start, blocks, "Apple_Boot_Mirovane_Volume");
    next = std::max(next, start + blocks);
    StatusRecord r;
    r.volume_id = m.volume_id;
    r.level = m.level;
    r.state = m.state;
    // A level-1 member with state 0 gets its role bit from its index: the primary bit for index 0
    // and the secondary bit otherwise.
    if (m.level == 1 && m.state == 0) r.state = m.index == 0 ? kMirrorPrimaryBit : kMirrorSecondaryBit;
    r.partition_size = m.size;
    r.name = m.name;
    r.index = m.index;
    r.count = m.count;
    r.chunk = m.chunk;
    r.generation = m.generation;
    r.history = m.history;
    const auto encoded = EncodeStatusRecord(r);
    for (uint64_t copy : {uint64_t{0}, kStatusCopyB}) {
      // A record's slot is its entry number minus one, matching how Record reads it back. Member i
      // therefore lands in slot 2 + i.
      std::memcpy(&d[status + copy + kStatusHeaderBytes + static_cast<uint64_t>(index - 1) * kStatusRecordBytes],
                  encoded.data(), encoded.size());
    }
  }
}

void MemoryMachine::Unplug(int disk) {
  // Marking the disk detached first makes InRange reject any further I/O to it. The driver then
  // hears about this specific disk before the general change.
  disks_.at(disk).attached = false;
  driver_->DiskDetached(disk);
  driver_->DisksChanged();
}

void MemoryMachine::Plug(int disk) {
  disks_.at(disk).attached = true;
  driver_->DisksChanged();
}

void MemoryMachine::PlantMapJournal(int disk) {
  std::vector<uint8_t>& d = disks_.at(disk).bytes;
  // The map entry count is taken from the first entry, at block 1.
  const uint32_t n = LoadBe32(&d[kBlock + 4]);
  uint64_t hash = kFnv1a64Basis;
  for (uint32_t i = 0; i < n; ++i) {
    // Copies entries 1..n into the blocks just below the journal header at block 64. For n = 4
    // that is blocks 60..63. Each copy gets its own signature, and one FNV-1a hash is chained
    // across the copies in order.
    uint8_t* copy = &d[(1 + kMapBlocks - 1 - n + i) * kBlock];
    std::memcpy(copy, &d[(1 + i) * kBlock], kBlock);
    StoreBe16(copy, 0x4D4A);
    hash = Fnv1a64(copy, kBlock, hash);
  }
  uint8_t* h = &d[kMapBlocks * kBlock];
  std::memset(h, 0, kBlock);
  std::memcpy(h, kMapJournalMagic, sizeof kMapJournalMagic);
  StoreBe32(h + 8, 1);
  StoreBe32(h + 12, n);
  StoreBe32(h + 16, kBlock);
  StoreBe32(h + 20, kMapBlocks);
  StoreBe64(h + 24, kStatusBlock * kBlock);
  StoreBe64(h + 40, hash);
  // The header's own hash covers its first 48 bytes, so every field above, including the copies'
  // hash, must be stored before it.
  StoreBe64(h + 48, Fnv1a64(h, 48));
}

void MemoryMachine::ClearMapJournal(int disk) {
  std::vector<uint8_t>& d = disks_.at(disk).bytes;
  // Zeroes only the journal header; the entry copies below it stay on disk.
  std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(kMapBlocks * kBlock), kBlock, 0);
}

platform::IOReturn MemoryMachine::Call(uint32_t selector, const std::string& input, std::string* output) {
  constexpr char kClass[] = "com_mirovane_driver_Mirovane";
  // Opens the user-client connection on first use; a connection of 0 means none is open yet.
  if (connection_ == 0 && driver_->Open(1, kClass, &connection_) != platform::kIOReturnSuccess) {
    return platform::kIOReturnNotOpen;
  }
  std::string out;
  platform::IOReturn result = driver_->Call(1, connection_, selector, input, 4096, &out);
  // A NotOpen result after a successful reopen gets exactly one retry. Replies are capped at 4096
  // bytes, and output may be null.
  if (result == platform::kIOReturnNotOpen && driver_->Open(1, kClass, &connection_) == 0) {
    result = driver_->Call(1, connection_, selector, input, 4096, &out);  // the driver was loaded again
  }
  if (output != nullptr) *output = out;
  return result;
}

namespace {

template <typename T>
void Put(std::string* out, size_t at, T value) {
  // Values are copied in host byte order, not big-endian like the on-disk structures.
  std::memcpy(out->data() + at, &value, sizeof value);
}

void PutName(std::string* out, size_t at, const std::string& name) {
  // Names are cut to 15 bytes so each 16-byte slot keeps a terminating zero.
  std::memcpy(out->data() + at, name.data(), std::min<size_t>(name.size(), 15));
}

}  // namespace

std::string ObjectCommandInput(uint64_t id, uint32_t command, uint32_t parameter) {
  std::string in(16, '\0');
  Put(&in, 0, id);
  Put(&in, 8, command);
  Put(&in, 12, parameter);
  return in;
}

std::string RenameInput(uint64_t id, const std::string& name) {
  std::string in(88, '\0');
  Put(&in, 0, id);
  // At most 63 name bytes end at offset 71, so the 88-byte buffer always keeps a zero after the
  // name.
  std::memcpy(in.data() + 8, name.data(), std::min<size_t>(name.size(), 63));
  return in;
}

std::string SplitInput(uint64_t id, uint64_t new_id, const std::vector<std::string>& disks) {
  std::string in(280, '\0');
  Put(&in, 0, id);
  Put(&in, 8, new_id);
  // The count is stored at offset 20, and names follow in 16-byte slots from offset 24. The
  // 280-byte buffer therefore holds at most 16 names.
  Put(&in, 20, static_cast<uint32_t>(disks.size()));
  for (size_t i = 0; i < disks.size(); ++i) PutName(&in, 24 + i * 16, disks[i]);
  return in;
}

std::string ConvertReadOnlyInput(uint64_t id, bool split_off, bool to_non_raid) {
  std::string in(24, '\0');
  Put(&in, 0, id);
  Put(&in, 8, static_cast<uint32_t>(split_off));
  Put(&in, 16, static_cast<uint32_t>(to_non_raid));
  return in;
}

std::string PreferencesInput(bool autostart_rebuilds, int32_t secondary_timeout) {
  // Starts from the driver's 24-byte default preferences and overrides only byte 7 and the 32-bit
  // timeout at offset 20.
  const std::array<uint8_t, 24> defaults = DefaultDriverPreferences();
  std::string in(defaults.begin(), defaults.end());
  in[7] = autostart_rebuilds ? 1 : 0;
  Put(&in, 20, secondary_timeout);
  return in;
}

StatusRecord MemoryMachine::Record(int disk, int entry) {
  // Reads go through ReadDisk, so a detached disk yields no status area.
  DiskReader read = [&](uint64_t offset, void* buffer, size_t length) {
    return ReadDisk(disk, static_cast<int64_t>(offset), buffer, length);
  };
  const uint64_t size = disks_.at(disk).bytes.size();
  std::optional<StatusArea> area = ReadStatusArea(read, size, ReadApplePartitionMap(read, size));
  // `entry` is a 1-based partition entry number. A default StatusRecord is returned when no status
  // area parses.
  return area ? area->Record(static_cast<size_t>(entry - 1)) : StatusRecord{};
}

std::optional<StatusRecord> MemoryMachine::RecordOf(int disk, uint64_t volume_id) {
  // Scans entries 3 to 63 and returns the first record with a matching id.
  for (int entry = 3; entry < 64; ++entry) {
    StatusRecord r = Record(disk, entry);
    if (r.volume_id == volume_id) return r;
  }
  return std::nullopt;
}

int64_t MemoryMachine::PartitionOffset(int disk, int entry) {
  // Takes the entry's 32-bit start block at offset 8 and converts it to bytes.
  return static_cast<int64_t>(LoadBe32(&disks_.at(disk).bytes[kBlock * static_cast<uint64_t>(entry) + 8]) * kBlock);
}

void MemoryMachine::Run(double seconds) {
  const double until = now_ + seconds;
  // Fires due timers in order of due time, capped at 100000 firings so timers that keep
  // rescheduling cannot loop forever.
  for (int fired = 0; fired < 100000; ++fired) {
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (next == timers_.end() || next->second.due > until) break;
    now_ = std::max(now_, next->second.due);
    // The callback is moved out and its timer erased before it runs, so it can add or cancel
    // timers freely.
    std::function<void()> fn = std::move(next->second.fn);
    timers_.erase(next);
    fn();
  }
  // The clock never moves backward and ends at least at the requested time.
  now_ = std::max(now_, until);
}

std::string MemoryMachine::MediumOf(uint64_t volume_id) {
  for (const auto& [bsd, spec] : published_) {
    if (spec.volume_id == volume_id) return bsd;
  }
  // An empty name means no published medium has this volume id.
  return {};
}

int MemoryMachine::WriteVolume(uint64_t volume_id, int64_t offset, const std::string& bytes) {
  return driver_->Write(MediumOf(volume_id), offset, bytes.data(), bytes.size());
}

std::string MemoryMachine::ReadVolume(uint64_t volume_id, int64_t offset, size_t length) {
  std::string out(length, '\0');
  // A failed read returns an empty string rather than a partly filled buffer.
  if (driver_->Read(MediumOf(volume_id), offset, out.data(), length) != 0) out.clear();
  return out;
}

bool MemoryMachine::ProbeRead(const std::string& bsd) const {
  auto it = probes_.find(bsd);
  return it != probes_.end() && it->second;
}

bool MemoryMachine::Logged(const std::string& text) const {
  return std::any_of(log_.begin(), log_.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string MemoryMachine::LogText() const {
  std::string all;
  for (const std::string& line : log_) all += line + "\n";
  return all;
}

std::vector<DriverDiskView> MemoryMachine::AttachedDisks() {
  std::vector<DriverDiskView> out;
  for (const auto& [number, disk] : disks_) {
    if (disk.attached) {
      out.push_back({number, "disk" + std::to_string(number), static_cast<int64_t>(disk.bytes.size())});
    }
  }
  return out;
}

bool MemoryMachine::InRange(int disk, int64_t offset, size_t length) {
  auto it = disks_.find(disk);
  // Checks the bounds without computing offset + length, so it cannot overflow. For a 1024-byte
  // disk, offset 1024 with length 0 passes, and offset 1000 with length 25 fails.
  return it != disks_.end() && it->second.attached && offset >= 0 &&
         static_cast<uint64_t>(offset) <= it->second.bytes.size() &&
         length <= it->second.bytes.size() - static_cast<uint64_t>(offset);
}

bool MemoryMachine::ReadDisk(int disk, int64_t offset, void* buffer, size_t length) {
  if (!InRange(disk, offset, length)) return false;
  std::memcpy(buffer, disks_[disk].bytes.data() + offset, length);
  return true;
}

bool MemoryMachine::WriteDisk(int disk, int64_t offset, const void* buffer, size_t length) {
  // Disks in failing_disk_writes reject whole-disk writes even when in range.
  if (!InRange(disk, offset, length) || failing_disk_writes.count(disk) != 0) return false;
  std::memcpy(disks_[disk].bytes.data() + offset, buffer, length);
  return true;
}

bool MemoryMachine::ReadMember(int disk, int64_t offset, void* buffer, size_t length) {
  // failing_member_reads only affects member reads; WriteMember does not consult either failure
  // set.
  return failing_member_reads.count(disk) == 0 && ReadDisk(disk, offset, buffer, length);
}

bool MemoryMachine::WriteMember(int disk, int64_t offset, const void* buffer, size_t length) {
  if (!InRange(disk, offset, length)) return false;
  std::memcpy(disks_[disk].bytes.data() + offset, buffer, length);
  return true;
}

std::string MemoryMachine::PublishVolume(const VolumeMediumSpec& spec,
                                         const std::function<void(const std::string& bsd)>& named) {
  // Medium names come from their own counter, separate from physical disk numbers.
  const std::string bsd = "disk" + std::to_string(next_medium_++);
  published_[bsd] = spec;
  // The caller learns the name before the probe read below reaches the driver.
  named(bsd);
  // Disk Arbitration probes a medium as it appears.
  uint8_t header[1024];
  // The probe is attempted only on media of at least 1024 bytes. Its outcome is kept for
  // ProbeRead.
  probes_[bsd] = spec.size >= 1024 && driver_->Read(bsd, 0, header, sizeof header) == 0;
  return bsd;
}

void MemoryMachine::SetVolumeWritable(const std::string& bsd, bool writable) {
  // Unknown names are ignored.
  if (auto it = published_.find(bsd); it != published_.end()) it->second.writable = writable;
}

void MemoryMachine::DiskRewritten(int disk) {
  // Records the disk in rewritten, then notifies the driver.
  rewritten.insert(disk);
  driver_->DisksChanged();
}

uint64_t MemoryMachine::After(double machine_seconds, std::function<void()> fn) {
  const uint64_t id = next_timer_++;
  // Negative delays are clamped to zero, so the timer is due no earlier than now. The returned id
  // identifies the timer.
  timers_[id] = Timer{now_ + std::max(0.0, machine_seconds), std::move(fn)};
  return id;
}

}  // namespace sim::testing
