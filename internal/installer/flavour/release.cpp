// The release flavour: the file set and build settings compiled into the
// build, nothing read from the environment.
#include "internal/installer/build_settings.h"
#include "internal/installer/payload_source.h"

namespace vemo::installer {

payloadSource compiledPayloadSource() { return embeddedPayloadSource(); }

BuildSettings CompiledBuildSettings() { return buildSettingsFromCache(); }

}  // namespace vemo::installer
