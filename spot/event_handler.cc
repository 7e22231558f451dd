/*
 * Turns registry media notifications and Disk Arbitration volume callbacks into fixed-size
 * SpotEventRec records written to one output descriptor. Start builds the tracker and volume cache
 * and arms first-match and terminate notifications on non-ejectable media, draining each iterator
 * once so media already present are reported. It then registers the Disk Arbitration callbacks,
 * and Initialize runs the host's run loop. Media and volumes can arrive in either order, and the
 * volume cache joins them by BSD name: whichever side comes second writes the volume-appeared
 * record. The tracker, the cache and every callback are reached only through the one handler
 * instance.
 */
#include "spot/event_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/registry_lookup.h"
#include "platform/host.h"

using platform::RegistryEntry;

// Set by the constructor. Cleared by the destructor only while it still names that instance, so
// destroying an older handler does not unpublish a newer one.
TEventHandler* TEventHandler::gEventHandlerPtr = nullptr;

namespace {

// Which of the watcher's kinds of media an object is.
enum class MediumKind { kNone, kRAIDVolume, kDisk };

// Maps Disk Arbitration's file-system type text to a record format. Any other text, including an
// empty one, gives kVolumeFormatUnknown. HFS volumes are refined afterwards from their header.
VolumeFormat FormatOfFileSystem(std::string_view fsType) {
  if (fsType == "hfs") return kVolumeFormatHFSPlus;
  if (fsType == "ufs") return kVolumeFormatUFS;
  if (fsType == "msdos") return kVolumeFormatMSDOS;
  return kVolumeFormatUnknown;
}

// The cache keeps the format as a plain number. Any value above kVolumeFormatUnknown comes back as
// kVolumeFormatUnknown, so this function returns only values up to that enumerator.
VolumeFormat CachedFormat(const CachedVolumeInfoRec& cached) {
  return cached.format <= kVolumeFormatUnknown ? static_cast<VolumeFormat>(cached.format)
                                               : kVolumeFormatUnknown;
}

}  // namespace

// A second instance replaces the first in gEventHandlerPtr.
TEventHandler::TEventHandler(int outputFD) : fOutputFD(outputFD) { gEventHandlerPtr = this; }

TEventHandler::~TEventHandler() {
  // Ending the notifications first: nothing may reach a half-destroyed handler.
  fFirstMatchIterator.reset();
  fTerminateIterator.reset();
  fTracker.reset();  // saves the bus numbering
  fVolumeCache.reset();
  if (gEventHandlerPtr == this) gEventHandlerPtr = nullptr;
}

void TEventHandler::WriteRecord(const SpotEventRec& record) {
  // One write of the whole record, so that records never interleave on the pipe. A
  // signal or a short write (output that is not a pipe) must not put the reader out of
  // step, so the rest follows; a failed write loses the record, as nothing else can be
  // done with it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  // Counts bytes already written, so a partial write resumes where it stopped. Example: a 252-byte
  // record written as 100 and then 152 bytes ends with done == 252.
  size_t done = 0;
  while (done < sizeof record) {
    const ssize_t n = ::write(fOutputFD, bytes + done, sizeof record - done);
    // An interrupted write is retried over the same remaining span.
    if (n < 0 && errno == EINTR) continue;
    // A zero result also ends the loop, so a descriptor that accepts nothing cannot keep it
    // spinning.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Both objects are allocated without throwing. A null allocation or a nonzero Initialize returns
// 1, and whatever was already built stays owned by the handler for the destructor to free.
int TEventHandler::InitializeTrackerAndCache() {
  fTracker.reset(new (std::nothrow) TObjectIDTracker());
  if (fTracker == nullptr || fTracker->Initialize() != 0) return 1;
  fVolumeCache.reset(new (std::nothrow) TCachedVolumeInfoArray());
  if (fVolumeCache == nullptr || fVolumeCache->Initialize() != 0) return 1;
  return 0;
}

int TEventHandler::Start() {
  if (InitializeTrackerAndCache() != 0) return 1;

  // Ejectable media (optical discs and the like) are never reported.
  platform::Matching media = platform::Matching::ServiceMatching("IOMedia");
  // The match dictionary requires Ejectable to be false, so only fixed media produce
  // notifications. The same dictionary serves both notification kinds.
  media.properties["Ejectable"] = platform::Property::Boolean(false);
  platform::Registry& registry = platform::GetHost().registry();
  // The callbacks capture this, which is why the destructor releases both iterators before
  // anything else.
  fFirstMatchIterator = registry.AddNotification(
      platform::NotificationKind::kFirstMatch, media,
      [this](platform::RegistryIterator& iterator) { DiskAppeared(iterator); });
  // A null iterator means the registration failed. Returning here leaves the earlier steps in
  // place for the destructor.
  if (fFirstMatchIterator == nullptr) return 1;
  fTerminateIterator = registry.AddNotification(
      platform::NotificationKind::kTerminate, media,
      [this](platform::RegistryIterator& iterator) { DiskDisappeared(iterator); });
  if (fTerminateIterator == nullptr) return 1;
  // Reports every medium present now and arms both notifications.
  DiskAppeared(*fFirstMatchIterator);
  DiskDisappeared(*fTerminateIterator);

  platform::DiskArbitration& diskArb = platform::GetHost().disk_arbitration();
  // Disk Arbitration starts only after the present media are reported, so a failure here still
  // leaves those disk records written.
  if (diskArb.Start() != 0) return 1;
  // Registration order is appeared, changed, unmount-post and eject-post, then the client flags,
  // the unrecognised-disk offer and its callback.
  diskArb.OnDiskAppearedComplete([this](const platform::DiskAppearedComplete& disk) {
    VolumeAppeared(disk.bsd_name.c_str(), disk.volume_name.c_str(), disk.mount_point.c_str(),
                   disk.fs_type.c_str());
  });
  diskArb.OnDiskChanged([this](const platform::DiskChanged& change) {
    // Only a change reported as successful (nonzero) touches the cached volume.
    if (change.success != 0) {
      VolumeChanged(change.bsd_name.c_str(), change.volume_name.c_str(),
                    change.mount_point.c_str());
    }
  });
  diskArb.OnUnmountPost([this](const std::string& bsdName, int32_t error, int32_t) {
    // A nonzero error means the unmount failed and the volume is still mounted, so nothing is
    // reported.
    if (error == 0) VolumeUnmounted(bsdName.c_str());
  });
  // An eject writes no record.
  diskArb.OnEjectPost([](const std::string&, int32_t, int32_t) {});
  // Neither result stops the watcher: without them it merely takes no unrecognised disks.
  (void)diskArb.UpdateClientFlags();
  (void)diskArb.ClientHandlesUnrecognizedDisks(kUnrecognizedDiskMask, kUnrecognizedDiskPriority);
  diskArb.OnUnrecognizedDisk([this](const platform::UnrecognizedDisk& disk) {
    // Only the low byte of is_removable is passed on as the flag, so 0x100 arrives as 0.
    HandleUnrecognizedDisk(disk.bsd_name.c_str(), static_cast<uint8_t>(disk.is_removable & 0xFF));
  });
  return 0;
}

// Returns 1 when Start fails or the run loop returns nonzero, and 0 only after the run loop ends
// cleanly.
int TEventHandler::Initialize() {
  if (Start() != 0) return 1;
  return platform::GetHost().run_loop().Run() == 0 ? 0 : 1;
}

// Shared by the registry path and the Disk Arbitration path, so the name, mount point, format and
// flags always come from the cache entry. The caller passes volumeID and size because the medium
// side writes this before storing them in the entry.
void TEventHandler::WriteVolumeAppeared(const char* bsdName, const CachedVolumeInfoRec& cached,
                                        MVUID volumeID, uint64_t size) {
  WriteRecord(MakeVolumeAppearedEvent(bsdName, volumeID, FieldText(cached.volumeName),
                                      FieldText(cached.mountPoint), CachedFormat(cached),
                                      cached.journaled != 0, cached.bootable != 0, size));
}

// Classifies each medium as a RAID volume of either kind, a disk on a supported bus, or neither,
// testing in that order. A RAID volume above a supported bus therefore still counts as a RAID
// volume. A medium that is neither gets no record and no cache entry.
void TEventHandler::DiskAppeared(platform::RegistryIterator& iterator) {
  for (RegistryEntry object = iterator.Next(); object; object = iterator.Next()) {
    Boolean isPartition = 0;
    char bsdName[kBSDNameSize];
    uint64_t size = 0;
    uint32_t blockSize = 0;
    GetBSDNameAndSizes(object, &isPartition, bsdName, &size, &blockSize);
    // Non-null when Disk Arbitration reported the volume first, or when an earlier notification
    // left an entry.
    CachedVolumeInfoRec* cached = fVolumeCache->FindRecWithBSDName(bsdName);

    MediumKind kind = MediumKind::kNone;
    MVUID volumeID = 0;
    BusType busType = kBusTypeUnknown;
    if (IsDiskMirovane(object)) {
      kind = MediumKind::kRAIDVolume;
      volumeID = GetMirovaneVolumeIDWithObjectPtr(object);
    } else if (IsDiskAppleRAID(object)) {
      kind = MediumKind::kRAIDVolume;
      volumeID = GetAppleRAIDVolumeIDWithObjectPtr(object);
    } else if (TestForDiskOnSupportedBus(object, &busType)) {
      kind = MediumKind::kDisk;
    }

    // A RAID volume never gets a disk record. If its volume is already cached, the volume record
    // is written with the medium's identity and size, and these are stored afterwards. Otherwise
    // an empty entry holding them waits for VolumeAppeared.
    if (kind == MediumKind::kRAIDVolume) {
      if (cached != nullptr) {
        WriteVolumeAppeared(bsdName, *cached, volumeID, size);
        cached->volumeID = volumeID;
        cached->size = size;
      } else {
        fVolumeCache->AddNewRecToArray(bsdName, "", "", kVolumeFormatUnknown, 0, 0, size,
                                       volumeID);
      }
    } else if (kind == MediumKind::kDisk) {
      // The disk record goes out before any volume record, so a reader sees the disk before a
      // volume on it.
      SpotEventRec record = MakeSpotEvent(kSpotDiskAppeared, bsdName);
      FillInDiskRecord(object, busType, isPartition, size, blockSize, &record.payload.diskAppeared);
      WriteRecord(record);
      if (cached != nullptr) {
        cached->size = size;
        // A non-empty name shows that Disk Arbitration already filled the entry. An entry this
        // function added has an empty name, so nothing more is written for it.
        if (cached->volumeName[0] != '\0') {
          WriteVolumeAppeared(bsdName, *cached, cached->volumeID, cached->size);
        }
      } else {
        // A placeholder with the size and volume ID 0, from which VolumeAppeared later takes the
        // size.
        fVolumeCache->AddNewRecToArray(bsdName, "", "", kVolumeFormatUnknown, 0, 0, size, 0);
      }
    }
  }
}

// Bus-specific identification is filled in only for whole disks. Partitions get just the bus type,
// the location and the sizes.
void TEventHandler::FillInDiskRecord(RegistryEntry object, BusType busType, Boolean isPartition,
                                     uint64_t size, uint32_t blockSize, DiskAppearedRec* disk) {
  if (!isPartition) {
    switch (busType) {
      case kBusTypeATA: FillInATADiskInfo(object, disk); break;
      case kBusTypeFireWire: FillInFireWireDiskInfo(object, disk); break;
      case kBusTypeSCSI: FillInSCSIDiskInfo(object, disk); break;
      case kBusTypeUSB: FillInUSBDiskInfo(object, disk); break;
      // The unknown bus fills in nothing here but is still stored as the bus type below.
      case kBusTypeUnknown: break;
    }
  }
  disk->ident.busType = busType;
  FillInDeviceLocation(object, disk);
  disk->isPartition = isPartition != 0 ? 1 : 0;
  disk->size = size;
  disk->blockSize = blockSize;
}

// Finds the disk by BSD name instead of through a notification and applies the same filters as
// DiskAppeared. The record is zeroed before it is filled, so nothing from its earlier contents
// remains.
bool TEventHandler::DescribeWholeDisk(const char* bsdName, DiskAppearedRec* record) {
  // The name test comes first, so a partition name needs no registry lookup.
  if (bsdName == nullptr || record == nullptr || IsDiskAPartition(bsdName)) return false;
  const RegistryEntry object =
      platform::GetHost().registry().GetMatchingService(platform::Matching::BSDNameMatching(bsdName));
  BusType busType = kBusTypeUnknown;
  if (!object || IsDiskMirovane(object) || IsDiskAppleRAID(object) ||
      !TestForDiskOnSupportedBus(object, &busType)) {
    return false;
  }
  Boolean isPartition = 0;
  char name[kBSDNameSize];
  uint64_t size = 0;
  uint32_t blockSize = 0;
  GetBSDNameAndSizes(object, &isPartition, name, &size, &blockSize);
  // The registry's own partition flag is checked as well, because the name test looks only at the
  // text.
  if (isPartition) return false;
  std::memset(record, 0, sizeof *record);
  FillInDiskRecord(object, busType, isPartition, size, blockSize, record);
  return true;
}

// Each terminated medium loses its cache entry and gets a disk-disappeared record holding only its
// name, partition flag and size. No block size is fetched.
void TEventHandler::DiskDisappeared(platform::RegistryIterator& iterator) {
  for (RegistryEntry object = iterator.Next(); object; object = iterator.Next()) {
    const MVUID volumeID = GetMirovaneVolumeIDWithObjectPtr(object);
    // A RAID volume of this system is reported only when a supported bus lies above it.
    if (!TestForDiskOnSupportedBus(object, nullptr) && volumeID != 0) continue;
    Boolean isPartition = 0;
    char bsdName[kBSDNameSize];
    uint64_t size = 0;
    GetBSDNameAndSizes(object, &isPartition, bsdName, &size, nullptr);
    // The entry goes even if a volume on it was mounted, so a later volume callback for the same
    // name starts from nothing.
    fVolumeCache->RemoveRecWithBSDName(bsdName);
    WriteRecord(MakeDiskDisappearedEvent(bsdName, isPartition != 0, size));
  }
}

// Reports a volume on a fixed medium that has both a name and a file-system type, or any volume
// whose cache entry carries a RAID identity. A RAID volume whose medium is marked removable
// therefore passes through the second case.
void TEventHandler::VolumeAppeared(const char* bsdName, const char* volumeName,
                                   const char* mountPoint, const char* fsType) {
  Boolean journaled = 0;
  Boolean bootable = 0;
  const Boolean removable = IsDiskRemovable(bsdName);
  CachedVolumeInfoRec* cached = fVolumeCache->FindRecWithBSDName(bsdName);
  const bool named = volumeName != nullptr && *volumeName != '\0' && fsType != nullptr &&
                     *fsType != '\0';
  // Example: a removable card volume with no cached identity fails both sides and returns here. A
  // removable RAID volume cached with volume ID 77 passes.
  if (!((!removable && named) || (cached != nullptr && cached->volumeID != 0))) return;

  char rootDirectory[kPathBufferSize];
  // Example: "/Volumes/Data" becomes "/Volumes/Data/". An empty mount point stays empty.
  ConvertToVolumeRootDirectory(mountPoint, rootDirectory, sizeof rootDirectory);
  VolumeFormat format = FormatOfFileSystem(fsType != nullptr ? fsType : "");
  // Only HFS volumes have their header read, and that read may change the format and sets
  // journaled.
  if (format == kVolumeFormatHFSPlus) FillInHFSHeaderInfo(bsdName, &format, &journaled);
  // Bootability needs a mount point, so an unmounted volume keeps bootable at 0.
  if (mountPoint != nullptr && *mountPoint != '\0') bootable = IsBootable(rootDirectory, format);
  // This runs after IsBootable, which still receives the full path even when the record cannot
  // hold it.
  RefuseMountPointThatDoesNotFit(rootDirectory);

  // The medium came first: the entry is updated, and the record carries the medium's volume ID and
  // size.
  if (cached != nullptr) {
    SetFieldText(cached->volumeName, volumeName != nullptr ? volumeName : "");
    SetFieldText(cached->mountPoint, rootDirectory);
    cached->format = format;
    cached->journaled = journaled;
    cached->bootable = bootable;
    WriteVolumeAppeared(bsdName, *cached, cached->volumeID, cached->size);
  } else {
    // The medium's registry notification has not come yet; it writes the record. The
    // mount point is kept in its root-directory form, as when that notification came
    // first, so the tool sees one form whatever the order.
    fVolumeCache->AddNewRecToArray(bsdName, volumeName, rootDirectory, format, journaled,
                                   bootable, 0, 0);
  }
}

// Only names already in the cache are reported. Format and journaled keep the values found when
// the volume appeared.
void TEventHandler::VolumeChanged(const char* bsdName, const char* volumeName,
                                  const char* mountPoint) {
  CachedVolumeInfoRec* cached = fVolumeCache->FindRecWithBSDName(bsdName);
  if (cached == nullptr) return;
  char rootDirectory[kPathBufferSize];
  ConvertToVolumeRootDirectory(mountPoint, rootDirectory, sizeof rootDirectory);
  RefuseMountPointThatDoesNotFit(rootDirectory);
  SetFieldText(cached->volumeName, volumeName != nullptr ? volumeName : "");
  SetFieldText(cached->mountPoint, rootDirectory);
  // The tool takes this byte as the volume's bootable state: a renamed volume that is
  // still mounted keeps what was found when it was mounted.
  const bool bootable = cached->bootable != 0 && rootDirectory[0] != '\0';
  WriteRecord(MakeVolumeChangedEvent(bsdName, FieldText(cached->volumeName), rootDirectory,
                                     CachedFormat(*cached), cached->journaled != 0, bootable,
                                     cached->size));
}

// Clears the cached mount point but keeps the entry, so a later rename or remount still finds it.
// The record reports bootable as false.
void TEventHandler::VolumeUnmounted(const char* bsdName) {
  CachedVolumeInfoRec* cached = fVolumeCache->FindRecWithBSDName(bsdName);
  if (cached == nullptr) return;
  std::memset(cached->mountPoint, 0, sizeof cached->mountPoint);
  WriteRecord(MakeVolumeChangedEvent(bsdName, FieldText(cached->volumeName), "",
                                     CachedFormat(*cached), cached->journaled != 0, false,
                                     cached->size));
}

// Claims the disk only when the flag byte is 0 and the object found for the name is on a supported
// bus or has its own Mirovane Volume ID property. An unknown name is refused. An answer is sent in
// every case, with an empty name in place of null.
void TEventHandler::HandleUnrecognizedDisk(const char* bsdName, uint8_t flag) {
  bool claim = false;
  const RegistryEntry object = GetIOKitObjectWithBSDName(bsdName);
  if (object) {
    const bool supported = TestForDiskOnSupportedBus(object, nullptr) != 0;
    const bool raidVolume =
        platform::GetHost().registry().GetProperty(object, "Mirovane Volume ID").has_value();
    claim = flag == 0 && (supported || raidVolume);
  }
  (void)platform::GetHost().disk_arbitration().ClientWillHandleUnrecognizedDisk(
      bsdName != nullptr ? bsdName : "", claim ? 1 : 0);
}
