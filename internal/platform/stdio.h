// The process's standard streams: whole writes to standard output and
// standard error, reads from standard input, and whether a stream is a
// terminal. The descriptors 0, 1 and 2 are used as they are and never
// closed. Safe from any thread; concurrent writes to one stream are not
// ordered with each other beyond what write(2) gives.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::platform {

enum class StdStream { In = 0, Out = 1, Err = 2 };

// Writes every byte to the stream (retrying short writes and EINTR).
// "write /dev/stdout: …" / "write /dev/stderr: …".
core::Error WriteStd(StdStream stream, std::string_view data);

// One read(2) from standard input of up to out.size() bytes; 0 at the end
// of input. "read /dev/stdin: …".
core::Result<size_t> ReadStdin(std::span<char> out);

// True when the stream is open and is a character device (a terminal, or
// /dev/null); false when it is closed or its status cannot be read.
bool IsCharDevice(StdStream stream);

}  // namespace vemo::platform
