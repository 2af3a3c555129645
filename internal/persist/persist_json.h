// The JSON entry points of the durable state files: a value is encoded as
// Go's MarshalIndent with two spaces (no trailing newline) and then written
// through writeFile or createExclusive of persist.h. An encoding failure
// touches nothing on disk. Kept apart from persist.h so that only the users
// of the JSON writer pay for its templates. Functions are pure; callers
// serialise writes to one path.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/core/error.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/persist/persist.h"

namespace vemo::persist {

// The bytes of a state file: value as JSON indented by two spaces. Failure:
// "marshal <base name of path>: <encoding error>", the cause wrapped.
template <class T>
core::Result<std::string> MarshalState(const std::string& path, const T& value) {
  auto bytes = core::json::MarshalIndent(value, "", "  ");
  if (!bytes) return std::unexpected(core::Errorf("marshal {}: {}", core::filepath::Base(path), bytes.error()));
  return std::move(*bytes);
}

// Replaces the file at path with value as JSON (see writeFile), through ops.
// An encoding failure creates nothing, not even the folder.
template <class T>
core::Error WriteJSON(const std::string& path, const T& value, mode_t perm, const fileOps& ops = osFileOps()) {
  auto bytes = MarshalState(path, value);
  if (!bytes) return bytes.error();
  return writeFile(path, *bytes, perm, ops);
}

// Creates the marker path exclusively with value as JSON (see
// createExclusive), through ops: a plain error means nothing was created, a
// committed one (IsCommitted) that the marker exists. An encoding failure
// creates nothing.
template <class T>
core::Error CreateJSONExclusive(const std::string& path, const T& value, mode_t perm,
                                const fileOps& ops = osFileOps()) {
  auto bytes = MarshalState(path, value);
  if (!bytes) return bytes.error();
  return createExclusive(path, *bytes, perm, ops);
}

}  // namespace vemo::persist
