// The check made before the launcher starts an executable (the bundled
// Qdrant, the pinned Ollama runtime, an Ollama found elsewhere): the file
// and the folder that holds it must be owned by this user or root and not
// writable by group or others, so that no other account on the computer
// can change what runs under this user's name. A link is checked at its
// own folder and again at the file it resolves to.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace vemo::launcher {

// No error when path is safe to start as above. An unsafe path (also one
// that is not a regular file after links) fails with "VE MO will not start
// <path>: other accounts on this computer can change it."; a path that
// cannot be looked at fails with the stat error. uid is the account the
// files may belong to besides root.
core::Error checkLaunchableExecutable(const std::string& path, uint32_t uid);
core::Error checkLaunchableExecutable(const std::string& path);

}  // namespace vemo::launcher
