// The thread bodies of commands that concern one disk: information, initialise,
// convert, zero, blink, partitions, and the disk's share of updating status records.
// Each runs on the disk's helper thread; each step runs only while the ones before it
// succeeded, and the first error is the one logged.

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/host.h"
#include "tool/disks/disk.h"
#include "tool/disks/volume_barrier.h"
#include "tool/model/user_event_log.h"

namespace {

constexpr int kZeroOpenFlags = platform::kBsdOpenReadWrite | platform::kBsdOpenAppend;  // 0x0A
constexpr int kBlinkOpenFlags = platform::kBsdOpenReadOnly | platform::kBsdOpenAppend;  // 8

}  // namespace

bool TDisk::UnmountAllVolumesOnDisk() {
  platform::Host& host = *services_.host;
  for (const VolumeSnapshot& volume : services_.volumes->VolumesOnDisk(ReturnObjectRef())) {
    if (volume.bsdName.empty()) continue;
    if (!platform::MachinePathExists(host, "/dev/r" + volume.bsdName)) continue;
    state_ = kDiskUnmountingVolumes;
    if (!services_.fileSystem->UnmountVolume(volume.bsdName.c_str())) return false;
  }
  return true;
}

void TDisk::DeleteAllVolumePartitionsOnDisk() {
  for (MVUID id : services_.volumes->VolumeIDsOnDisk(ReturnObjectRef())) {
    services_.volumes->DeleteVolumePartition(id, this);
  }
}

void TDisk::SpinUp() {
  TPartitionMap map(this, nullptr);
  if (map.Open(true) == 0) (void)map.Read(false);
  (void)map.Close();
}

bool TDisk::ZeroDiskBlock(uint64_t offset, uint64_t length) {
  static const uint8_t kZeros[kIOBufferBytes] = {};
  std::unique_ptr<platform::RawDevice> device =
      services_.host->raw_devices().Open(ReturnBSDPathname(), kZeroOpenFlags);
  if (!device) return false;
  if (device->Seek(static_cast<int64_t>(offset)) != static_cast<int64_t>(offset)) return false;
  for (uint64_t done = 0; done < length;) {
    if (Cancelled()) return true;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, kIOBufferBytes));
    // A short write left bytes unzeroed: that is a failure, not progress.
    if (device->Write(kZeros, piece) != static_cast<ssize_t>(piece)) return false;
    done += piece;
  }
  return true;
}

void TDisk::ReadDiskInfoThread() {
  SetStep(kDiskReadingInfo, 50);
  TPartitionMap map(this, services_.volumes);
  MapResult result = map.Open(true);
  if (result == 0) result = map.Read(true);
  if (result == 0) {
    const int32_t type = map.ReturnDriverType();
    driver_type_ = type;
    map_block_size_ = map.ReturnDiskBlockSize();
    SetIsMirovane(type == kDriverTypeMirovane);
    SetIsAppleRAID(type == kDriverTypeAppleBootRAID || type == kDriverTypeAppleRAID);
    if (map.ReturnEntryCount() == 0) {
      // No map: the whole disk is free, but nothing can be placed before it has one.
      free_bytes_ = ReturnTotalBytes();
      largest_free_ = 0;
    } else {
      TakeSpaceFrom(map);
    }
    services_.volumes->UpdateConnectionRecsOf(this);
  }
  (void)map.Close();
}

void TDisk::InitializeDiskThread() {
  SetStep(kDiskUnmountingVolumes, 0);
  std::unique_ptr<TVolumeRemounter> remounter = services_.volumes->CreateRemounter();
  if (remounter) remounter->SaveVolumeMountStates();
  int32_t error = 0;
  bool cancelled = false;
  bool forgotVolumes = false;
  if (!UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  if (error == 0) {
    SetStep(kDiskDeletingVolumePartitions, 10);
    if (IsMirovane()) {
      DeleteAllVolumePartitionsOnDisk();
      forgotVolumes = true;
    }
  }
  TPartitionMap map(this, services_.volumes);
  if (error == 0 && map.Open(false) != 0) error = kMirovaneErrUnmountFailed;
  for (uint32_t step : {13u, 15u, 18u, 20u}) {
    if (error != 0 || cancelled) break;
    // Nothing is written yet: a cancel here leaves the disk as it was.
    cancelled = ReturnThreadControl()->SleepAndTestForCancel(1);
    progress_ = step;
  }
  if (error == 0 && !cancelled) error = map.Create();
  if (error == 0 && !cancelled) error = map.Write(&state_, &progress_, 80);
  // The saved mirrors come back only once the new map is on the disk.
  if (remounter) remounter->RestoreVolumeMountStates();
  remounter.reset();
  if (error == 0 && !cancelled) {
    driver_type_ = kDriverTypeMirovane;
    SetIsMirovane(true);
    SetIsAppleRAID(false);
    map_block_size_ = map.ReturnDiskBlockSize();
    TakeSpaceFrom(map);
  }
  (void)map.Close();
  if ((error != 0 || cancelled) && forgotVolumes) {
    // The old layout is still on the disk (a failed write leaves the old map or the
    // new one, never a mixture): read it again so its volumes are known again.
    ReadDiskInfoThread();
  } else {
    services_.volumes->UpdateConnectionRecsOf(this);
  }
  if (error != 0) LogEvent(kCmdInitializeDisk, nullptr, error, 0, nullptr);
}

void TDisk::ConvertDiskThread() {
  SetStep(kDiskUnmountingVolumes, 0);
  SpinUp();
  int32_t error = 0;
  // A disk of this system already has its status partition and volume records; a
  // conversion would add a second one and lose every record.
  if (driver_type_ == kDriverTypeMirovane) error = kMirovaneErrConversionFailed;
  const bool restorerHeld = error == 0 && services_.bootPath != nullptr;
  if (restorerHeld) services_.bootPath->StartConversionOnDisk(ReturnBSDName());
  if (error == 0 && !UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  if (error == 0) SetStep(kDiskConverting, 50);
  TPartitionMap map(this, services_.volumes);
  {
    // From the map's read to its write no other disk converts: two members of one
    // mirror converted at once would each find the other still AppleRAID.
    std::unique_lock<std::mutex> converting;
    if (services_.disks != nullptr) converting = services_.disks->HoldConversionLock();
    if (error == 0 && map.Open(false) != 0) error = kMirovaneErrUnmountFailed;
    if (error == 0) error = map.Read(false);
    if (error == 0 && map.ReturnDriverType() == kDriverTypeMirovane) {
      error = kMirovaneErrConversionFailed;
    }
    if (error == 0) error = map.Convert();
    if (error == 0) error = map.Write(nullptr, nullptr, 0);
    if (error == 0) {
      TakeSpaceFrom(map);
      driver_type_ = kDriverTypeMirovane;
      SetIsMirovane(true);
    }
  }
  // Whatever happened, the restorer hears the end of what it was told began.
  if (restorerHeld) services_.bootPath->EndConversion(error == 0);
  (void)map.Close();
  if (error == 0) {
    // The converted volumes' members are read back like any disk's.
    ReadDiskInfoThread();
  } else {
    SetIsMirovane(driver_type_ == kDriverTypeMirovane);
    LogEvent(kCmdConvertDisk, nullptr, error, 0, nullptr);
  }
}

void TDisk::UpdateStatusRecordsThread() {
  const std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  if (!barrier) return;
  SetStep(kDiskUnmountingVolumes, 0);
  int32_t error = 0;
  if (!IsMirovane() || driver_type_ != kDriverTypeMirovane) {
    // A disk without status records cannot take part; it says why.
    error = kMirovaneErrNotFound;
  } else if (!UnmountAllVolumesOnDisk()) {
    error = kMirovaneErrUnmountFailed;
  }
  bool ok = barrier->ArriveAndWait(error == 0 && !Cancelled()).allSucceeded;
  TPartitionMap map(this, services_.volumes);
  bool read = false;
  if (ok) {
    SetStep(kDiskUpdatingStatusRecords, 50);
    if (map.Open(false) != 0) error = kMirovaneErrUnmountFailed;
  }
  ok = barrier->ArriveAndWait(ok && error == 0 && !Cancelled()).allSucceeded;
  if (ok) {
    MapResult result = map.Read(false);
    read = result == 0;
    if (result == 0) result = map.Update();
    if (result != 0) error = result;
  }
  ok = barrier->ArriveAndWait(ok && error == 0 && !Cancelled()).allSucceeded;
  if (ok) {
    const MapResult result = map.Write(nullptr, nullptr, 0);
    if (result != 0) {
      error = result;
    } else {
      TakeSpaceFrom(map);
    }
  }
  if (read) SetStep(kDiskFinishing, 75);
  (void)map.Close();
  if (error != 0) LogEvent(kCmdUpdateStatusRecords, nullptr, error, 0, nullptr);
}

void TDisk::ZeroDiskThread(bool quick) {
  progress_ = 0;
  int32_t error = 0;
  if (!UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  if (error == 0 && (IsMirovane() || IsAppleRAID())) DeleteAllVolumePartitionsOnDisk();
  if (error == 0) {
    state_ = kDiskZeroing;
    if (quick) progress_ = 50;
    if (!ZeroDiskBlock(0, kQuickZeroBytes)) error = kMirovaneErrWriteFailed;
  }
  if (error == 0 && !Cancelled()) {
    // The map is gone: the disk forgets its layout.
    driver_type_ = kDriverTypeNone;
    free_bytes_ = ReturnTotalBytes();
    largest_free_ = 0;
    SetIsMirovane(false);
    SetIsAppleRAID(false);
    status_version_ = 0;
    services_.volumes->UpdateConnectionRecsOf(this);
  }
  if (error == 0 && !quick) {
    const uint64_t total = ReturnTotalBytes();
    uint64_t chunk = (total / 100 + 511) / 512 * 512;
    if (chunk == 0) chunk = 512;
    for (uint64_t offset = kQuickZeroBytes; offset < total && !Cancelled();) {
      const uint64_t length = std::min(chunk, total - offset);
      if (!ZeroDiskBlock(offset, length)) {
        error = kMirovaneErrWriteFailed;
        break;
      }
      offset += length;
      if (progress_ < 99) progress_ = progress_ + 1;
    }
  }
  if (error != 0) {
    LogEvent(kCmdZeroDisk, nullptr, error, 0, nullptr);
  } else if (!quick && !Cancelled()) {
    LogEvent(kCmdZeroDisk, nullptr, kMirovaneZeroComplete, 0, nullptr);
  }
}

void TDisk::BlinkDiskThread() {
  std::shared_ptr<uint8_t[]> buffer = blink_buffer_;
  if (!buffer) return;
  state_ = kDiskBlinking;
  std::unique_ptr<platform::RawDevice> device =
      services_.host->raw_devices().Open(ReturnBSDPathname(), kBlinkOpenFlags);
  if (!device) return;
  platform::Clock& clock = services_.host->clock();
  const uint64_t total = ReturnTotalBytes();
  const uint64_t stride = total > 512 ? (total - 512) / 256 : 0;
  double start = clock.AbsoluteTime();
  while (!Cancelled()) {
    const double now = clock.AbsoluteTime();
    const uint64_t micros = static_cast<uint64_t>((now - std::floor(now)) * 1e6) % 1000000;
    const uint64_t offset = stride * (micros % 256) / 512 * 512;
    if (device->Seek(static_cast<int64_t>(offset)) < 0) return;
    if (device->Read(buffer.get(), kIOBufferBytes) < 0) return;
    if (now > start + 1.0) {
      if (ReturnThreadControl()->SleepAndTestForCancel(1)) return;
      start += 2.0;
    }
  }
}

void TDisk::GetPartitionInfoThread() {
  TPartitionMap map(this, nullptr);
  MapResult result = map.Open(true);
  if (result == 0) result = map.Read(false);
  std::vector<PartitionInfoRec> info;
  if (result == 0) {
    const uint32_t count = map.ReturnNumberPartitions();
    try {
      info.resize(count);
    } catch (const std::bad_alloc&) {
      result = memFullErr;
    }
    if (result == 0 && count > 0) map.FillInPartitionInfoArray(info.data(), count);
  }
  (void)map.Close();
  {
    std::lock_guard<std::mutex> lock(info_mutex_);
    if (result == 0) partition_info_.swap(info);
    partition_info_ready_ = result == 0;
  }
  LogEvent(kCmdGetPartitionInfo, nullptr, result == 0 ? kMirovanePartitionInfoReady : result, 0,
           nullptr);
}
