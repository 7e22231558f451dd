// The machine's disks and media: plugging disks in and out, publishing their media
// and partitions, looking at a disk again, and the registry notifications of it.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/apm/apm_reader.h"
#include "sim/fs/block_store.h"
#include "sim/fs/image_file.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;
// ---------------------------------------------------------------------------------
// Registry notifications.

void Machine::NotifyFirstMatch(const std::vector<RegistryNode*>& published) {
  // Media whose notification a hold keeps back, with the hold's id.
  std::map<const RegistryNode*, int64_t> holds;
  // Holds are looked up only while faults_ has entries. A published IOMedia node with a string
  // "BSD Name" is held when HoldOf returns a nonzero id for that name, and zero means no hold.
  if (!faults_.empty()) {
    for (const RegistryNode* n : published) {
      auto bsd = n->properties.find("BSD Name");
      if (n->class_name != "IOMedia" || bsd == n->properties.end() || bsd->second.AsString() == nullptr) {
        continue;
      }
      if (int64_t hold = faults_.HoldOf(*bsd->second.AsString())) holds[n] = hold;
    }
  }
  // Collects every node kept back from any subscription. Each node's hold is then reported fired
  // once, after all subscriptions have been handled, even when several subscriptions matched it.
  std::set<const RegistryNode*> held_back;
  // Each first-match subscription gets one event listing its unheld matches. Its held matches are
  // grouped by hold id, in the order each hold is first met, and each group is handed to Hold with
  // this subscription's id.
  for (const auto& [id, sub] : subscriptions_) {
    if (!sub.first_match) continue;
    std::vector<RegistryNode*> hits;
    std::vector<std::pair<int64_t, std::vector<uint64_t>>> held;  // by hold, in order
    for (RegistryNode* n : published) {
      if (!tree_.Matches(*n, sub.matching)) continue;
      auto hold = holds.find(n);
      if (hold == holds.end()) {
        hits.push_back(n);
        continue;
      }
      held_back.insert(n);
      auto group = std::find_if(held.begin(), held.end(),
                                [&](const auto& g) { return g.first == hold->second; });
      // The first node met under a hold id opens a new group at the end, which keeps the groups in
      // first-seen order.
      if (group == held.end()) group = held.emplace(held.end(), hold->second, std::vector<uint64_t>{});
      group->second.push_back(n->id);
    }
    // A subscription whose matches were all held, or that matched nothing, is sent no event at
    // all.
    if (!hits.empty()) {
      env_.Send(sub.client, {{m::kEvent, Property::String(m::kRegistryNotifyEvent)},
                             {"sub", Property::Integer(static_cast<int64_t>(id))},
                             {"entries", Ids(hits)}});
    }
    for (auto& [hold, entries] : held) Hold(hold, id, std::move(entries));
  }
  // Fired runs once per held-back node. A held medium that no first-match subscription matched is
  // not in held_back, so its hold is not reported fired here.
  for (const RegistryNode* n : held_back) faults_.Fired(holds[n]);
}

// ---------------------------------------------------------------------------------
// Disks and media.

std::string Machine::ImageHostPath(const std::string& spec) const {
  // An absolute spec is used as it stands. Anything else is taken relative to root_, so "a.img"
  // with root_ "/m" becomes "/m/a.img".
  return !spec.empty() && spec.front() == '/' ? spec : root_ + "/" + spec;
}

// Returns the lowest number that neither disks_ nor raid_media_ uses, so plain and RAID media
// share one "diskN" numbering. For example, with disks 0 and 1 and RAID medium 2 it returns 3.
int Machine::NextDiskNumber() const {
  int n = 0;
  while (disks_.count(n) != 0 || raid_media_.count(n) != 0) ++n;
  return n;
}

Disk* Machine::FindDiskByImage(const std::string& host_path) {
  std::error_code ec;
  for (auto& [number, disk] : disks_) {
    // A disk matches by exact path string or by refering to the same file. The error_code overload
    // makes a missing file compare unequal instead of throwing.
    if (disk->image == host_path || std::filesystem::equivalent(disk->image, host_path, ec)) {
      return disk.get();
    }
  }
  return nullptr;
}

// media_ holds non-owning pointers keyed by BSD name; each Medium is owned through its Disk's
// media map. An unknown name gives nullptr.
Medium* Machine::FindMedium(const std::string& bsd) {
  auto it = media_.find(bsd);
  return it == media_.end() ? nullptr : it->second;
}

// Lists each disk's media in disk-number and then index order, with the whole medium at index 0
// first. RAID media come after all disks.
std::vector<Medium*> Machine::AllMedia() {
  std::vector<Medium*> out;
  for (auto& [number, disk] : disks_) {
    for (auto& [index, medium] : disk->media) out.push_back(medium.get());
  }
  for (auto& [number, medium] : raid_media_) out.push_back(medium.get());
  return out;
}

void Machine::set_generation_page(uint64_t* page) {
  generation_page_ = page;
  if (page == nullptr) return;
  // On attach, the counter moves past whatever the page already holds, so readers of the page only
  // ever see it grow. For example, generation_ 3 with a page holding 7 becomes 8, and 8 is written
  // back.
  generation_ = std::max(generation_, __atomic_load_n(page, __ATOMIC_ACQUIRE) + 1);
  __atomic_store_n(page, generation_, __ATOMIC_RELEASE);
}

void Machine::BumpGeneration() {
  // Every registry change goes through here. The release store makes the earlier writes visible to
  // a reader that loads the page with acquire.
  ++generation_;
  if (generation_page_ != nullptr) __atomic_store_n(generation_page_, generation_, __ATOMIC_RELEASE);
}

void Machine::SaveDisks() {
  // A failed save is only logged. The in-memory description keeps the change and the request still
  // succeeds.
  if (!SaveDescription(root_, description_)) {
    std::fprintf(stderr, "machine: cannot save %s\n", m::DescriptionPath(root_).c_str());
  }
}

void Machine::WriteDeviceEntries(const Medium& medium, bool present) {
  // Keeps both the block and the raw device entry under root_, for example root_/dev/disk2s3 and
  // root_/dev/rdisk2s3. Each entry is an empty file, created and closed at once.
  for (const std::string& name : {"/dev/" + medium.bsd, "/dev/r" + medium.bsd}) {
    std::string path = root_ + name;
    if (present) {
      // O_NOFOLLOW stops the open from writing through a symlink left at that path. A failure to
      // create or unlink is ignored.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
      if (fd >= 0) ::close(fd);
    } else {
      ::unlink(path.c_str());
    }
  }
}

int Machine::AttachDisk(const DiskSpec& spec, std::string* bsd, std::string* error) {
  auto bus_it = bus_nodes_.find(spec.bus);
  auto kind_it = description_.buses.find(spec.bus);
  // The bus must both have a registry node and be listed in the description, because the bus node
  // and its kind are both needed to build the disk.
  if (bus_it == bus_nodes_.end() || kind_it == description_.buses.end()) {
    *error = "no bus " + spec.bus;
    return ENOENT;
  }
  // Unit numbers run from 0 to 127 inclusive.
  if (spec.unit < 0 || spec.unit > 127) {
    *error = "unit out of range";
    return EINVAL;
  }
  // A (bus, unit) pair holds at most one disk. The error names the disk number that occupies it.
  for (auto& [number, disk] : disks_) {
    if (disk->bus == spec.bus && disk->unit == spec.unit) {
      *error = "unit " + std::to_string(spec.unit) + " of " + spec.bus + " is taken by disk" +
               std::to_string(number);
      return EBUSY;
    }
  }
  std::string image = ImageHostPath(spec.image);
  // One image file is never attached twice, even under a different path that names the same file.
  if (FindDiskByImage(image) != nullptr) {
    *error = image + " is attached already";
    return EBUSY;
  }
  // Only images of the machine's own disks folder: a request never reaches a file
  // elsewhere on the host.
  int fd = OpenMachineImage(root_, image, error);
  // The result is the errno left by the failed open.
  if (fd < 0) return errno;
  struct stat st{};
  // An image under 1024 bytes is refused, and its descriptor is closed so it does not leak.
  if (::fstat(fd, &st) != 0 || st.st_size < 1024) {
    ::close(fd);
    *error = "cannot use " + image + " as a disk image: it is smaller than 1024 bytes";
    return EINVAL;
  }
  auto disk = std::make_unique<Disk>();
  disk->number = NextDiskNumber();
  disk->image_spec = spec.image;
  disk->image = image;
  disk->fd = fd;
  disk->bus = spec.bus;
  disk->unit = spec.unit;
  disk->properties = spec.properties;
  // Rounds down to whole 512-byte sectors: a 1500-byte image gives a 1024-byte disk.
  disk->size = st.st_size / 512 * 512;
  disk->nodes = BuildDisk(tree_, bus_it->second, kind_it->second.kind, spec.unit, spec.properties);
  // Without an activity ring the disk is still attached; only the failure is logged and
  // activity_id keeps its default.
  disk->activity = platform::machine::ActivityRing::Create();
  if (disk->activity) {
    // Random, so that a client never takes the record of an earlier daemon for it.
    uint64_t id = 0;
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      id = static_cast<uint64_t>(platform::machine::ActivityRing::MonotonicNow());
    }
    // The shift clears the top bit, so the value fits a positive int64. The "| 1" makes it odd and
    // never zero; a random 0 becomes 1.
    disk->activity_id = static_cast<int64_t>(id >> 1) | 1;
  } else {
    std::fprintf(stderr, "machine: no activity record for %s: %s\n", image.c_str(), std::strerror(errno));
  }
  // The order matters. The disk is stored and the whole medium published, then partitions are read
  // with notify false, then volumes are probed. After that one first-match notification covers the
  // disk's whole live subtree, and the arbitrator is told of every medium in a single batch.
  Disk* raw = disk.get();
  disks_[raw->number] = std::move(disk);
  PublishWholeMedium(raw);
  ProbePartitions(raw, false);
  for (auto& [index, medium] : raw->media) medium->volume = ProbeMedium(*medium);
  NotifyFirstMatch(tree_.LiveEntries(raw->nodes.top));
  for (auto& [index, medium] : raw->media) arbitrator_->Appeared(*medium);
  arbitrator_->AppearedBatchDone();
  // The spec enters the description only after the attach has fully succeeded. Nothing here saves
  // it to disk.
  description_.disks.push_back(spec);
  *bsd = "disk" + std::to_string(raw->number);
  // The returned BSD name is always that of the whole disk, "disk" plus its number.
  TellDriverDisksChanged();
  return 0;
}

void Machine::PublishWholeMedium(Disk* disk) {
  // The whole medium is index 0 of disk->media. Its properties start as a copy of the disk's
  // media_properties with these keys overriding them.
  auto medium = std::make_unique<Medium>();
  medium->bsd = "disk" + std::to_string(disk->number);
  medium->disk = disk;
  medium->size = disk->size;
  PropertyDictionary props = disk->nodes.media_properties;
  props["BSD Name"] = Property::String(medium->bsd);
  props["BSD Unit"] = Property::Integer(disk->number);
  props["BSD Major"] = Property::Integer(14);
  // Each disk owns a block of 32 minor numbers. Disk 2 is minor 64, and its partition 3 is minor
  // 67.
  props["BSD Minor"] = Property::Integer(disk->number * 32);
  props["Size"] = Property::Integer(disk->size);
  props["Whole"] = Property::Boolean(true);
  props["Leaf"] = Property::Boolean(true);
  // The content stays empty until ProbePartitions sets the partition scheme.
  props["Content"] = Property::String("");
  props["Content Hint"] = Property::String("");
  medium->node = tree_.Add(disk->nodes.media_parent, disk->nodes.media_name, "", "IOMedia",
                           std::move(props), false);
  tree_.AttachToDeviceTree(medium->node, disk->nodes.tree_parent, '/', disk->nodes.tree_component);
  media_[medium->bsd] = medium.get();
  WriteDeviceEntries(*medium, true);
  // Moved into disk->media last, because medium.get() has already been stored in media_ and used
  // above.
  disk->media[0] = std::move(medium);
}

void Machine::ProbePartitions(Disk* disk, bool notify) {
  Medium* whole = disk->media[0].get();
  int fd = disk->fd;
  ApmMap map = ReadApplePartitionMap(
      [fd](uint64_t offset, void* buffer, size_t length) {
        // Reads straight from the disk's descriptor starting at offset 0. The map reader itself is
        // bounded by disk->size.
        FileRegion region(fd, 0, UINT64_MAX / 2);
        return region.Read(offset, buffer, length);
      },
      static_cast<uint64_t>(disk->size));

  // What the map says should be published, by entry index.
  std::map<int, const ApmEntry*> wanted;
  // Entries that do not fit, have no blocks or are Apple_Free are not published. The map key is
  // the entry index, which becomes the partition number; the pointers stay valid while map lives.
  for (const ApmEntry& e : map.entries) {
    if (!e.fits || e.block_count == 0 || e.type == "Apple_Free") continue;
    wanted[e.index] = &e;
  }
  // Any change to offset, size, type or name counts as a different partition. The old medium is
  // removed and a new one is published under the same index.
  auto same = [&](const Medium& medium, const ApmEntry& e) {
    return medium.offset == static_cast<int64_t>(e.start_block * map.block_size) &&
           medium.size == static_cast<int64_t>(e.block_count * map.block_size) &&
           medium.content == e.type && medium.partition_name == e.name;
  };

  // Partitions that changed or went.
  std::vector<Medium*> gone;
  for (auto& [index, medium] : disk->media) {
    // Index 0 is the whole medium; it is never removed here.
    if (index == 0) continue;
    auto it = wanted.find(index);
    if (it == wanted.end() || !same(*medium, *it->second)) gone.push_back(medium.get());
  }
  std::vector<RegistryNode*> terminated;
  // The arbitrator hears of each medium before it is removed. RemoveMedium frees the Medium, so
  // the pointers in gone must not be used afterwards.
  for (Medium* medium : gone) {
    arbitrator_->Disappearing(*medium);
    RemoveMedium(medium, &terminated);
  }
  // The scheme node goes only when the map has vanished. A map that is still present keeps its
  // existing scheme node.
  if (!map.present && disk->scheme != nullptr) {
    auto more = tree_.Terminate(disk->scheme);
    terminated.insert(terminated.end(), more.begin(), more.end());
    disk->scheme = nullptr;
  }
  // All removals share one terminate notification and one generation bump.
  if (!terminated.empty()) {
    NotifyTerminate(terminated);
    BumpGeneration();
  }

  bool has_map = map.present;
  whole->content = has_map ? "Apple_partition_scheme" : "";
  whole->node->properties["Content"] = Property::String(whole->content);
  whole->node->properties["Content Hint"] = Property::String(whole->content);
  // A disk with a map is no longer a leaf, because the partition media hang below it.
  whole->node->properties["Leaf"] = Property::Boolean(!has_map);
  if (!has_map) return;

  std::vector<RegistryNode*> published;
  // The scheme node is created lazily and published together with the new partitions.
  if (disk->scheme == nullptr) {
    disk->scheme = tree_.Add(whole->node, "IOApplePartitionScheme", "", "IOApplePartitionScheme",
                             {{"Content Mask", Property::String("Apple_partition_scheme")}}, false);
    published.push_back(disk->scheme);
  }
  std::vector<Medium*> fresh;
  for (const auto& [index, entry] : wanted) {
    // Partitions that stayed the same keep their medium. Changed ones were erased above, so they
    // are rebuilt here.
    if (disk->media.count(index) != 0) continue;
    auto medium = std::make_unique<Medium>();
    // For example, disk2 with index 3 is "disk2s3". Start block 64 in 512-byte blocks gives offset
    // 32768.
    medium->bsd = whole->bsd + "s" + std::to_string(index);
    medium->disk = disk;
    medium->partition = index;
    medium->offset = static_cast<int64_t>(entry->start_block * map.block_size);
    medium->size = static_cast<int64_t>(entry->block_count * map.block_size);
    medium->content = entry->type;
    medium->partition_name = entry->name;
    PropertyDictionary props = disk->nodes.media_properties;
    props["BSD Name"] = Property::String(medium->bsd);
    props["BSD Unit"] = Property::Integer(disk->number);
    props["BSD Major"] = Property::Integer(14);
    props["BSD Minor"] = Property::Integer(disk->number * 32 + index);
    props["Size"] = Property::Integer(medium->size);
    props["Base"] = Property::Integer(medium->offset);
    props["Whole"] = Property::Boolean(false);
    props["Leaf"] = Property::Boolean(true);
    props["Content"] = Property::String(entry->type);
    props["Content Hint"] = Property::String(entry->type);
    props["Partition ID"] = Property::Integer(index);
    // A partition with an empty name is shown as, for example, "Untitled 3".
    std::string name = entry->name.empty() ? "Untitled " + std::to_string(index) : entry->name;
    medium->node = tree_.Add(disk->scheme, name, std::to_string(index), "IOMedia",
                             std::move(props), false);
    tree_.AttachToDeviceTree(medium->node, whole->node, ':', std::to_string(index));
    published.push_back(medium->node);
    media_[medium->bsd] = medium.get();
    WriteDeviceEntries(*medium, true);
    fresh.push_back(medium.get());
    disk->media[index] = std::move(medium);
  }
  // With notify false (the first attach), the caller probes and announces the whole disk itself,
  // so published is left unused.
  if (!notify) return;
  for (Medium* medium : fresh) medium->volume = ProbeMedium(*medium);
  NotifyFirstMatch(published);
  for (Medium* medium : fresh) arbitrator_->Appeared(*medium);
  // The batch is closed only when something appeared.
  if (!fresh.empty()) arbitrator_->AppearedBatchDone();
}

void Machine::RemoveMedium(Medium* medium, std::vector<RegistryNode*>* terminated) {
  // Device handles that point at this medium are cleared, so no open device keeps the pointer
  // after it is freed.
  for (auto& [handle, device] : devices_) {
    if (device.medium == medium) device.medium = nullptr;
  }
  WriteDeviceEntries(*medium, false);
  auto more = tree_.Terminate(medium->node);
  terminated->insert(terminated->end(), more.begin(), more.end());
  // Must run before the last line: the erase from disk->media frees the medium whose bsd and
  // partition are read here.
  media_.erase(medium->bsd);
  medium->disk->media.erase(medium->partition);  // frees it
}

void Machine::Reprobe(Disk* disk) {
  std::map<int, VolumeInfo> before;
  // Remembers the volume recorded for each index before the partition map is read again.
  for (auto& [index, medium] : disk->media) before[index] = medium->volume;
  ProbePartitions(disk, true);
  // Every index that existed before is probed again, including one that ProbePartitions replaced.
  // The arbitrator is told only when the volume differs, and it is given the old value.
  for (auto& [index, medium] : disk->media) {
    auto it = before.find(index);
    if (it == before.end()) continue;  // new: probed and announced already
    VolumeInfo now = ProbeMedium(*medium);
    if (now == it->second) continue;
    medium->volume = now;
    arbitrator_->VolumeChanged(*medium, it->second);
  }
  TellDriverDisksChanged();
}

void Machine::ImageChanged(const std::string& host_path) {
  // Does nothing when no attached disk uses that image.
  if (Disk* disk = FindDiskByImage(host_path)) Reprobe(disk);
}

int Machine::DetachDisk(Disk* disk) {
  // Copied now, because the media pointers are no longer used after the registry is torn down.
  std::string whole = disk->media[0]->bsd;
  // Partitions first, then the whole disk, each taken down before it goes.
  std::vector<Medium*> order;
  // Reverse index order puts the highest partition first and the whole medium at index 0 last.
  for (auto it = disk->media.rbegin(); it != disk->media.rend(); ++it) order.push_back(it->second.get());
  // Every medium is announced as disappearing before any registry or device change is made.
  for (Medium* medium : order) arbitrator_->Disappearing(*medium);
  std::vector<RegistryNode*> subtree = tree_.LiveEntries(disk->nodes.top);
  // Only handles, device entries and media_ are cleared here. The Medium objects stay owned by the
  // disk until disks_.erase.
  for (Medium* medium : order) {
    for (auto& [handle, device] : devices_) {
      if (device.medium == medium) device.medium = nullptr;
    }
    WriteDeviceEntries(*medium, false);
    media_.erase(medium->bsd);
  }
  // Terminating the top node takes down the whole disk subtree at once, including the scheme and
  // partition nodes.
  std::vector<RegistryNode*> terminated = tree_.Terminate(disk->nodes.top);
  NotifyTerminate(terminated);
  arbitrator_->Ejected(whole);
  BumpGeneration();
  // Removes the first description spec whose resolved path equals the disk's image as a string.
  auto spec = std::find_if(description_.disks.begin(), description_.disks.end(),
                           [&](const DiskSpec& s) { return ImageHostPath(s.image) == disk->image; });
  if (spec != description_.disks.end()) description_.disks.erase(spec);
  ::close(disk->fd);
  // The number is read before the erase, which frees the disk.
  const int number = disk->number;
  disks_.erase(number);
  driver_->DiskDetached(number);
  TellDriverDisksChanged();
  return 0;
}

}  // namespace sim
