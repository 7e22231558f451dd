#pragma once
// MirovaneBless: installed on prepared discs as /usr/sbin/bless, with the system's
// own bless moved to /usr/sbin/bless_orig. Every call goes to bless_orig unchanged
// and its exit status is the wrapper's. After a successful "-setboot" with a
// "-folder" on a mounted volume the wrapper also puts bless_orig onto that volume in
// place of the volume's own bless and, when the partition map of the volume's disk
// holds a "Mirovane_VolumeLocation" partition, writes the device path stored there
// into the firmware's "boot-device" with nvram.
//
// Plain functions on one thread; machine paths are resolved through the platform
// host, Disk Arbitration and raw devices are the host's. Nothing here writes a
// message: failures after bless_orig ran only end the extra work.

#include <optional>
#include <string>
#include <vector>


inline constexpr char kBoot_Device_Option[] = "boot-device";
// Comma, two backslashes, colon, "tbxi": the boot file of the blessed folder.
inline constexpr char kTBXI_Path[] = ",\\\\:tbxi";
static_assert(sizeof(kTBXI_Path) == 9);

inline constexpr char kOriginalBlessTool[] = "/usr/sbin/bless_orig";
inline constexpr char kNvramTool[] = "/usr/sbin/nvram";

// Seconds (machine time) the wrapper waits for Disk Arbitration to report the volume.
inline constexpr double kDiskArbitrationWaitSeconds = 5.0;

// The whole program: runs bless_orig and does the extra work; bless_orig's status.
int MirovaneBlessMain(const std::vector<std::string>& argv);

// Runs bless_orig with `argv` unchanged (argument zero included). Its exit status; 1
// when no child was made or it ended by a signal; a bless_orig that cannot be started
// ends its child with 127, which is returned like any failure.
int CallOriginalBlessTool(const std::vector<std::string>& argv);

// Whether any word is "-setboot", ignoring ASCII case.
bool IsCallSettingBootDevice(const std::vector<std::string>& argv);

// The volume part of the word after the first "-folder": the text before its third
// '/' ("/Volumes/Target/System/Library/CoreServices" gives "/Volumes/Target"). None
// without "-folder", without a word after it, with fewer than three '/', or when
// the folder is not an absolute path of plain components (no "." or "..", no empty
// component): such a path would reach outside the volume.
std::optional<std::string> GetMountPointForBootDevice(const std::vector<std::string>& argv);

// Puts bless_orig onto the volume at `mountPoint` as its usr/sbin/bless: a new file
// is written beside the volume's bless and renamed over it, so the volume keeps its
// own tool when anything fails. False (nothing changed) when the volume has no bless,
// when usr or usr/sbin is not a real folder (a link is never followed), or when the
// copy fails.
bool CopyOriginalBlessToolToVolume(const std::string& mountPoint);

// The raw device ("/dev/r" and the BSD name) of the volume that Disk Arbitration
// reports mounted at `mountPoint`; none when it reports every volume without that
// one, or does not answer within kDiskArbitrationWaitSeconds.
std::optional<std::string> GetBSDNodePathWithVolumeMountpoint(const std::string& mountPoint);

// The device path stored in the "Mirovane_VolumeLocation" partition of the map of
// the disk that holds the partition `nodePath` ("/dev/rdisk4s3": the map of
// /dev/rdisk4). None for a device that is not a partition (a RAID volume is a bare
// medium), a disk without a map or without that partition, or a content that is not
// a usable device path; see location_partition.h for what is read and trusted.
std::optional<std::string> GetBootPathWithBSDNode(const std::string& nodePath);

// Runs nvram with "boot-device=" + `bootPath` + kTBXI_Path. Whether nvram succeeded
// (the wrapper itself does not look).
bool SetBootDevice(const std::string& bootPath);

// 0 when the texts are equal ignoring ASCII case ('A'-'Z' only); otherwise 1 or -1
// as the first differing character (signed) of `first` is greater or smaller.
int CaseInsensitiveStrCmp(const char* first, const char* second);
