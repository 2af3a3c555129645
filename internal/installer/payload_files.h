// Placing payload files without ever overwriting anything, proving a file on
// disk is exactly the manifest's, the payload's folders, and the access
// modes of the whole payload. A file is written complete to a stage beside
// its final name, then published by a hard link, which fails when the name
// is taken; a file found at its final name is never replaced, only accepted
// when byte-exact. Runs on the placement task under the placement lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/payload_tree.h"
#include "internal/installer/placement_hooks.h"
#include "internal/payloadformat/payloadformat.h"

namespace vemo::installer {

// ".vemo-installer-b2-file-stage-" and the hex SHA-256 of the record's path,
// one zero byte and its digest text: the same file of the same build always
// gets the same name.
std::string payloadFileStageName(const payloadformat::File& record);

// Called after each step of writePayloadStageWithHook ("created", "private",
// "copied", "synced", "linked") for crash tests.
using stageStepHook = std::function<void(std::string_view step)>;

// Writes the stage: an unnamed file (O_TMPFILE) in the stage's folder made
// private (0600) before its first byte, copied from the source and hashed in
// one pass (1 MiB slices, at most MaxFileBytes + 1 bytes), compared with the
// record, flushed, then linked to stagePath, which fails when the name
// exists. The stage name thus only ever holds complete, verified bytes.
// Without O_TMPFILE the stage is created exclusively under its name and
// removed on failure.
core::Error writePayloadStage(const rootPayloadTree& source, const std::string& stagePath,
                              const payloadformat::File& record);
core::Error writePayloadStageWithHook(const rootPayloadTree& source, const std::string& stagePath,
                                      const payloadformat::File& record, const stageStepHook& onStep);

// The file at path is a regular file (no link) of the record's size and
// digest, and the file hashed is the one lstat saw.
core::Error verifyPlacedRegularFile(const std::string& path, const payloadformat::File& record,
                                    const placementHooks& hooks);

// After the final file was found: a byte-exact stage is removed; any other
// stage is refused and left.
core::Error cleanupMatchingPayloadStage(const std::string& stagePath, const payloadformat::File& record,
                                        const placementHooks& hooks);

// Puts one payload file at target/record.Path: verified when present, else
// staged (or a complete stage reused), linked, the stage removed, verified.
core::Error placeOnePayloadFile(const std::string& target, const rootPayloadTree& source,
                                const payloadformat::File& record, const placementHooks& hooks);

// verifyPlacedRegularFile of each record under target, in the given order.
core::Error verifyPayloadFileSet(const std::string& target, const std::vector<payloadformat::File>& records,
                                 const placementHooks& hooks);

// The folders above the payload's files (root excluded), each once,
// shallower first, then in byte order.
std::vector<std::string> payloadDirectories(const payloadformat::Manifest& manifest);

// Identity guards of the payload folders, in payloadDirectories order; on a
// failure the ones opened are closed, last first: "hold payload directory
// %s: %w".
core::Result<std::vector<std::unique_ptr<directoryIdentityGuard>>> openPayloadDirectoryGuards(
    const std::string& target, const payloadformat::Manifest& manifest);

// payloadDirectories followed by every file path in manifest order.
std::vector<std::string> payloadRelativePaths(const payloadformat::Manifest& manifest);

// Modes made exact: target and folders 0700, executables 0700, other files
// 0600; then verifyPayloadModes.
core::Error applyAndVerifyPayloadModes(const std::string& target, const payloadformat::Manifest& manifest,
                                       const placementHooks& hooks);
core::Error verifyPayloadModes(const std::string& target, const payloadformat::Manifest& manifest,
                               const placementHooks& hooks);

}  // namespace vemo::installer
