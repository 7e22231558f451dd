#pragma once
// TDriverInterface: the tool's one connection to the kernel driver and a wrapper for
// every selector it uses (the records are in driver_records.h).
//
// Ownership and threads: the tool object owns one and keeps it for its whole life.
// Helper threads and the main thread call the connecting wrappers concurrently:
// `mutex_` guards the use count and opening or closing the connection; the structured
// call itself runs without it, on the connection handle read atomically. The batch
// buffers of selectors 5, 6 and 7 are not locked: those wrappers are called from the
// main thread only, inside a ConnectToDriver/DisconnectFromDriver bracket it holds.
// Lock order: the driver connection mutex is the last lock of the tool's order
// (nothing is taken while it is held).
//
// The current preferences and the driver version to install are set from the main
// thread and read by installations on helper threads (a volume's, a disc's):
// `settings_mutex_` guards the preferences and is held only for a copy; the version
// is atomic. Installations share the staging copy in /tmp, so `install_mutex_` runs
// them one at a time (it is taken before the connection mutex, never after).
//
// Every wrapper is virtual so that the disk, volume and front-end code can be tested
// with a fake driver.
//
// Replies are untrusted: a reply of any size but the record's own is a failure and is
// not used, and every BSD name and boot path read from a reply gets a terminator.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "framework/mac_types.h"
#include "platform/driver_client.h"
#include "tool/driver/driver_records.h"

class StagingFolder;

class TDriverInterface {
 public:
  TDriverInterface();
  virtual ~TDriverInterface();
  TDriverInterface(const TDriverInterface&) = delete;
  TDriverInterface& operator=(const TDriverInterface&) = delete;

  // Notes whether the machine's root file system is mounted read-only. 0.
  virtual OSErr Initialize();

  // The use-counted connection: every operation that needs the driver brackets itself
  // with these; nested brackets share one connection, opened by the first and closed
  // by the last. A failed open leaves the object unconnected with the count raised;
  // the next ConnectToDriver retries.
  virtual void ConnectToDriver();
  virtual void DisconnectFromDriver();

  // The structured call: KERN_FAILURE (5) without a connection, else the driver's
  // IOReturn. `outputSize` (in/out) may be null for calls without output. Neither
  // connects nor locks.
  virtual platform::IOReturn SendCommandToDriver(uint32_t selector, const void* input,
                                                 size_t inputSize, void* output,
                                                 size_t* outputSize);

  // Selector 2: true only when the driver answers with a non-zero version.
  virtual Boolean IsDriverRunning();
  // Selector 2's version word (0 when none answers). Connects.
  virtual NumVersion GetRunningDriverVersion();
  // Selector 4. Always 0: the name is empty while the volume is not published (or
  // the driver did not answer). `bsdName` holds 16 bytes and ends terminated.
  virtual OSErr GetBSDNameForVolumeID(MVUID volumeID, char bsdName[kDriverBSDNameBytes]);
  // Selector 5, in batches of 16; the records come in the order of `volumeIDs`. 0, or
  // -50 at the first failed batch (records not reached stay zero). Does not connect.
  virtual OSErr GetVolumeIOCountAndState(const MVUID* volumeIDs, VolumeIOCountAndStateRec* records,
                                         uint32_t count);
  // Selector 6, as above with whole-disk BSD names. Does not connect.
  virtual OSErr GetDiskIOAndErrorCounts(const DriverBSDName* bsdNames, DiskIOAndErrorCountRec* records,
                                        uint32_t count);
  // Selector 7 in batches; always 0 (a refused batch ends the loop). Connects.
  virtual OSErr ClearDiskIOAndErrorCounts(const DriverBSDName* bsdNames, uint32_t count);
  // Selector 19. Does not connect.
  virtual OSErr SendApplicationIsActive(Boolean active);
  // Selector 3 with the record (the answer is not examined). Connects.
  virtual OSErr SendPreferences(const DriverPrefsRec& preferences);

  // Single-record wrappers: connect, send, disconnect; 0 or -50.
  virtual OSErr ChangeVolumeNameAndInfo(MVUID volumeID, const char* name, uint32_t whatToChange,
                                        uint32_t format, uint32_t optimization);
  virtual OSErr SetMirrorPrimaryDisk(MVUID volumeID, const char* bsdName);
  // -50 without sending when the disk count is 0 or above 16.
  virtual OSErr SplitMirrorVolume(const DriverSplitMirrorRec& request);
  // -50 without sending when the member count is 0 or above 16.
  virtual OSErr AddSecondaryDisks(MVUID volumeID, uint32_t memberCount);
  virtual OSErr SetVolumeOptimization(MVUID volumeID, uint32_t optimization);
  virtual OSErr SendDriverObjectCommand(MVUID volumeID, uint32_t command, uint32_t parameter);

  // Request/reply wrappers: connect, send, disconnect; 0 or -50 (the output is then
  // zero).
  virtual OSErr GetDiskVolumeStates(const DriverGetDiskVolumeStateInputRec& request,
                                    DriverGetDiskVolumeStateOutputRec* reply);
  virtual OSErr GetNewVolumeID(MVUID volumeID, MVUID* newVolumeID);
  virtual OSErr TestForRelatedVolume(MVUID volumeID, Boolean* related);
  virtual OSErr ConvertReadOnlySecondary(const DriverConvertReadOnlySecondaryInputRec& request,
                                         DriverConvertReadOnlySecondaryOutputRec* reply);
  virtual OSErr GetVolumeLoadedDiskList(MVUID volumeID, DriverVolumeLoadedDiskListRec* reply);

  // Installation, versions and preferences (driver_install.cc, driver_preferences.cc).
  // The installed bundle lives at kInstalledDriverBundle (driver_install.h); its
  // property list carries the preferences the driver loads with.
  //
  // The host path of the installed bundle when something lies there, else nullopt.
  virtual std::optional<std::string> CreateDriverBundleURLRef();
  // *installed = whether the bundle is installed. 0 (-50 for a null argument).
  virtual OSErr IsDriverInstalled(Boolean* installed);
  // Marks the extensions folder changed: touch's exit code, -50 when it could not be
  // started or was killed.
  virtual OSErr TouchExtensionsFolder();
  // The installed, running and interface versions. 0, also without an installed
  // bundle (then all zero); -50 when the bundle is not the driver's (no personality).
  virtual OSErr GetDriverVersions(DriverVersionRec* versions);
  // The driver version the next installation writes into the bundle.
  virtual void SetDriverVersion(NumVersion version);
  // The preferences of the installed bundle (the defaults without one), validated;
  // they become the current preferences. 0, or -50 when the bundle is not the
  // driver's; on failure neither *preferences nor the current ones change.
  virtual OSErr GetPreferences(DriverPrefsRec* preferences);
  // Stores the record, normalised (NormalizePreferences), as the current preferences
  // and sends it to the running driver (selector 3; its answer is not examined). 0, or
  // -50 for a null record.
  virtual OSErr SetPreferences(const DriverPrefsRec* preferences);
  // Installs the bundle `toolFolder` + "Mirovane.kext" (the tool's own folder, a host
  // path) onto `target`: "/" (the running system), a mount point ending in "/" or a
  // folder below "/tmp" (machine paths), with `preferences` (normalised) and, when
  // `installerSupport`, the installer flag in its property list. 0, or the status of
  // the first failing step. The new bundle is made whole in a private staging folder
  // before anything installed is touched, and a failure after it replaced the
  // installed bundle puts that one back (driver_install.cc).
  virtual OSErr InstallDriver(const DriverPrefsRec* preferences, const char* target,
                              Boolean installerSupport, const char* toolFolder);

  // Machine paths of one installation onto a folder.
  struct InstallPlaces {
    std::string destination;  // the extensions folder, or the folder below /tmp
    std::string installed;    // destination + "/Mirovane.kext"
    std::string incoming;     // the new bundle beside it until the swap
    std::string outgoing;     // the old bundle beside it after the swap
  };

  DriverPrefsRec ReturnPreferences() const;
  void StorePreferences(const DriverPrefsRec& preferences);
  NumVersion ReturnDriverVersion() const {
    const uint32_t word = driver_version_.load();
    NumVersion version;
    std::memcpy(&version, &word, sizeof(version));
    return version;
  }
  void StoreDriverVersion(NumVersion version) {
    uint32_t word;
    std::memcpy(&word, &version, sizeof(word));
    driver_version_.store(word);
  }
  Boolean IsRootReadOnly() const { return root_read_only_; }
  // For tests: a machine that runs from a disc.
  void StoreRootReadOnly(Boolean readOnly) { root_read_only_ = readOnly; }
  // For tests: the connection count and whether a connection is open.
  int32_t ReturnUseCount();
  bool IsConnected() const { return connection_.load() != 0; }

 private:
  // One call whose reply must be exactly `outputSize` bytes (0: none); -50 otherwise,
  // with the output zeroed. Connects and disconnects around it.
  OSErr CallExact(uint32_t selector, const void* input, size_t inputSize, void* output,
                  size_t outputSize);
  // The last steps of InstallDriver once the bundle in `staging` is complete;
  // install_mutex_ is held.
  OSErr ReplaceStagedBundle(const StagingFolder& staging);
  OSErr InstallIntoTmpFolder(const StagingFolder& staging, const InstallPlaces& places);
  OSErr InstallOntoVolume(const StagingFolder& staging, const std::string& target, const InstallPlaces& places,
                          bool rootTarget);
  void KeepOldBundle(const StagingFolder& staging, int extensions, const InstallPlaces& places);
  // The loop of selectors 5, 6 and 7.
  OSErr Batch(uint32_t selector, const void* entries, size_t entryBytes, void* records,
              size_t recordBytes, uint32_t count);

  std::mutex install_mutex_;           // held for a whole InstallDriver
  mutable std::mutex settings_mutex_;  // guards preferences_ only
  DriverPrefsRec preferences_{};
  std::atomic<uint64_t> connection_{0};
  // The version's four bytes as one word: a packed record is not lock-free on every
  // compiler, and a word is.
  std::atomic<uint32_t> driver_version_{InitialDriverVersionWord()};
  static uint32_t InitialDriverVersionWord() {
    const NumVersion version{0x01, 0x00, finalStage, 0x00};
    uint32_t word;
    std::memcpy(&word, &version, sizeof(word));
    return word;
  }
  DriverVolumeCountsRequest volume_request_{};
  VolumeIOCountAndStateRec volume_reply_[kDriverBatchCount]{};
  DriverDiskCountsRequest disk_request_{};
  DiskIOAndErrorCountRec disk_reply_[kDriverBatchCount]{};
  pthread_mutex_t mutex_;
  bool mutex_ready_ = false;
  int32_t use_count_ = 0;  // guarded by mutex_
  Boolean root_read_only_ = 0;
};
