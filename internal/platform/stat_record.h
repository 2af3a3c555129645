// The FileInfo of a stat(2) result, shared by the sources of
// internal/platform (file.cpp, walk.cpp); nothing outside the folder uses
// it. A pure function, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "internal/platform/file.h"

namespace vemo::platform {

// name with st's device, inode, mode, size and modification time.
FileInfo fileInfoOf(std::string name, const struct stat& st);

}  // namespace vemo::platform
