// Owned service commands: the small operations the service Parts share.
// Built so far: the cancellable pause, the environment merge, and the
// writer that keeps a child's output off the launcher log. The start of
// an owned command with its exit watcher and the stop of its process tree
// come with the service ownership records they depend on.
//
// Pure functions; consoleOnly returns a writer that lives as long as the
// one given (or for the whole process). Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/launcher/io.h"

namespace vemo::launcher {

// Waits delay; no error when it passed, ctx's error as soon as ctx ends first.
core::Error waitContext(const core::Context& ctx, core::Duration delay);

// A new list: env without every entry that begins with exactly a name of
// values followed by "=" (letter case counts), in its order, then one
// "name=value" per pair of values (in name order).
std::vector<std::string> withEnvironment(const std::vector<std::string>& env,
                                         const std::map<std::string, std::string>& values);

// For the launcher's diagnostic tee: its console writer, or a writer that
// discards everything when it has none; any other writer unchanged. A
// started service's output and model downloads go there, so they reach a
// visible console but never the launcher log.
Writer& consoleOnly(Writer& w);

}  // namespace vemo::launcher
