/*
 * Writes a kernel extension bundle into an existing extensions folder: the folder tree, an XML
 * Info.plist naming identifier, executable, version and two IOKit personalities, and a shell
 * script that exits 0 as the executable. Each step returns the first errno it meets and puts a
 * message in *error. Steps already done are left in place, so after a failure the message says
 * which step stopped.
 */
#include "sim/machine/driver_bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/plist.h"
#include "platform/property.h"

namespace sim {
namespace {

using platform::Property;

// Both personalities in Info.plist are built from this one dictionary, so they match the same
// provider and class and differ only by their key.
Property Personality() {
  return Property::Dictionary({{"CFBundleIdentifier", Property::String("com.mirovane.driver.Mirovane")},
                               {"IOClass", Property::String("com_mirovane_driver_Mirovane")},
                               {"IOProviderClass", Property::String("IOResources")},
                               {"IOMatchCategory", Property::String("com_mirovane_driver_Mirovane")}});
}

}  // namespace

int WriteDriverBundle(const std::string& extensions_folder, std::string* error) {
  const std::string bundle = extensions_folder + "/Mirovane.kext";
  // Parents come before children in this list, so each mkdir finds its parent. An existing folder
  // (EEXIST) is accepted, so writing over an earlier bundle works.
  for (const std::string& folder : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS"}) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make " + folder + ": " + std::strerror(errno);
      return errno;
    }
  }
  const Property info = Property::Dictionary(
      {{"CFBundleDevelopmentRegion", Property::String("English")},
       {"CFBundleExecutable", Property::String("Mirovane")},
       {"CFBundleIdentifier", Property::String("com.mirovane.driver.Mirovane")},
       {"CFBundleInfoDictionaryVersion", Property::String("6.0")},
       {"CFBundleName", Property::String("Mirovane")},
       {"CFBundlePackageType", Property::String("KEXT")},
       {"CFBundleShortVersionString", Property::String("3.2")},
       {"CFBundleVersion", Property::String("3.2")},
       {"IOKitPersonalities",
        Property::Dictionary({{"Mirovane_Boot_Status", Personality()}, {"Mirovane_Status", Personality()}})},
       {"OSBundleRequired", Property::String("Local-Root")}});
  // The plist writer reports only success or failure, with no errno, so EIO is returned in its
  // place.
  if (!platform::WriteXmlPropertyListFile(bundle + "/Contents/Info.plist", info)) {
    *error = "cannot write " + bundle + "/Contents/Info.plist";
    return EIO;
  }
  // The machine's driver lives in its daemon; the executable only has to be there.
  if (int e = platform::ReplaceFileAtomically(bundle + "/Contents/MacOS/Mirovane",
                                              "#!/bin/sh\nexit 0\n", 0755);
      e != 0) {
    *error = "cannot write the bundle's executable: " + std::string(std::strerror(e));
    return e;
  }
  return 0;
}

}  // namespace sim
