#pragma once
// A stand-in of the driver's bundle, as `mirovane-machine create --driver` installs it:
// Mirovane.kext with Contents/Info.plist (identifier, executable, version, the
// personalities "Mirovane_Boot_Status" and "Mirovane_Status" of the driver's class,
// no preferences) and a small executable in Contents/MacOS.

#include <string>

namespace sim {

// Writes the bundle into `extensions_folder` (which must exist). 0, or an errno value
// with *error set.
int WriteDriverBundle(const std::string& extensions_folder, std::string* error);

}  // namespace sim
