// The generated third-party notice (notices_text.cpp) as the installer's
// notice text.
#include <cstddef>

#include "internal/installer/run_dependencies.h"

namespace vemo::installer {
extern const unsigned char kThirdPartyNotices[];
extern const std::size_t kThirdPartyNoticesSize;
std::string_view installerThirdPartyNotices() {
  return {reinterpret_cast<const char*>(kThirdPartyNotices), kThirdPartyNoticesSize};
}
}  // namespace vemo::installer
