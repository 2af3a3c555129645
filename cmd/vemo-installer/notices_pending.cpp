// The notice of the first link of the installer, whose only use is to read
// the libraries the program needs; the programs people run carry the notice
// generated from that list.
#include "internal/installer/run_dependencies.h"

namespace vemo::installer {
std::string_view installerThirdPartyNotices() { return "VE MO Installer — third-party notice\n"; }
}  // namespace vemo::installer
