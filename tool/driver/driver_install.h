#pragma once
// The driver's bundle as the tool installs and reads it: where it lives, the keys of
// its property list, and the conversion of DriverPrefsRec to and from the
// "DriverPreferences" dictionary. TDriverInterface's installation, version and
// preference methods (driver_install.cc, driver_preferences.cc) are built on these.
//
// Every path here is a machine path, resolved through the platform before use.

#include <optional>

#include "framework/mac_types.h"
#include "platform/property.h"
#include "tool/driver/driver_records.h"

inline constexpr char kInstalledDriverBundle[] = "/System/Library/Extensions/Mirovane.kext";
inline constexpr char kExtensionsFolder[] = "/System/Library/Extensions";
inline constexpr char kExtensionsBelowMountPoint[] = "System/Library/Extensions";
inline constexpr char kDriverBundleName[] = "Mirovane.kext";
inline constexpr char kStagedDriverBundle[] = "/tmp/Mirovane.kext";
inline constexpr char kOldDriverBundle[] = "/tmp/OldMirovane.kext";
// Private staging folders of installations: kStagingFolderPrefix + six random
// characters, made with mkdtemp (mode 0700).
inline constexpr char kStagingFolderPrefix[] = "/tmp/Mirovane.install.";
// Inside the destination folder while the installed bundle is swapped.
inline constexpr char kIncomingBundleName[] = ".Mirovane.kext.new";
inline constexpr char kOutgoingBundleName[] = ".Mirovane.kext.old";
inline constexpr char kBundleInfoPlist[] = "/Contents/Info.plist";

inline constexpr char kPersonalitiesKey[] = "IOKitPersonalities";
inline constexpr char kBootPersonalityKey[] = "Mirovane_Boot_Status";
inline constexpr char kStatusPersonalityKey[] = "Mirovane_Status";
inline constexpr char kDriverPreferencesKey[] = "DriverPreferences";
inline constexpr char kDriverInterfaceVersionKey[] = "DriverInterfaceVersion";
inline constexpr char kDriverVersionKey[] = "DriverVersion";
inline constexpr char kInstallerSupportKey[] = "InstallerSupport";
inline constexpr char kBundleVersionKey[] = "CFBundleVersion";

// The application-driver interface version written at installation: 1.2 final.
inline constexpr NumVersion kDriverInterfaceVersion{0x01, 0x20, finalStage, 0x00};

// Paths are built as in fixed 1024-byte buffers: a longer one is refused.
inline constexpr size_t kInstallPathLimit = 1024;

// Whether the two numbers hold allowed values: "SaveCountersPeriod" one of 60, 600,
// 3600, 86400 seconds, "MirrorSecondaryTimeout" one of 15, 60, 120 seconds.
bool ArePreferencesValid(const DriverPrefsRec& preferences);

// The record as the driver and the bundle take it: every Boolean 0 or 1, the reserved
// bytes zero, a number outside its allowed values replaced by its default (3600, 15).
DriverPrefsRec NormalizePreferences(const DriverPrefsRec& preferences);

// The "DriverPreferences" dictionary of `preferences`: the fourteen Booleans as
// Booleans, the two numbers as integers, each under the key of its field.
platform::Property MakePreferencesDictionary(const DriverPrefsRec& preferences);

// Reads a "DriverPreferences" dictionary over the defaults: each key present with the
// right type (a Boolean; an integer within 32 bits) replaces the default, others keep
// it; numbers outside their allowed values become their defaults (3600, 15).
DriverPrefsRec ReadPreferencesDictionary(const platform::Property& dictionary);

// The driver's personality of a bundle's information dictionary:
// "IOKitPersonalities" / "Mirovane_Boot_Status", or else "Mirovane_Status"; nullptr
// when there is none.
const platform::Property* FindDriverPersonality(const platform::Property& info);
