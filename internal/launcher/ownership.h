// Staged ownership errors: the short support code (OWN-…) that names the
// step of an ownership proof that failed. The code is the whole text of
// the error, with " / OS error <n>" when a system error number is in its
// chain, so that no path or system message leaks into what the person
// reports; the cause stays reachable by unwrapping. Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::launcher {

// The support codes, by the step that failed.
namespace ownStage {
inline constexpr std::string_view Unknown = "OWN-UNKNOWN";
inline constexpr std::string_view CurrentExecutable = "OWN-CURRENT-EXECUTABLE";
inline constexpr std::string_view ExpectedImage = "OWN-EXPECTED-IMAGE";
inline constexpr std::string_view OpenProcess = "OWN-OPEN-PROCESS";
inline constexpr std::string_view QueryImage = "OWN-QUERY-IMAGE";
inline constexpr std::string_view CanonicalImage = "OWN-CANONICAL-IMAGE";
inline constexpr std::string_view ProcessTime = "OWN-PROCESS-TIME";
inline constexpr std::string_view ImageMismatch = "OWN-IMAGE-MISMATCH";
inline constexpr std::string_view RecordDirectory = "OWN-RECORD-DIRECTORY";
inline constexpr std::string_view RecordToken = "OWN-RECORD-TOKEN";
inline constexpr std::string_view RecordOpen = "OWN-RECORD-OPEN";
inline constexpr std::string_view RecordWrite = "OWN-RECORD-WRITE";
inline constexpr std::string_view RecordSync = "OWN-RECORD-SYNC";
inline constexpr std::string_view RecordClose = "OWN-RECORD-CLOSE";
inline constexpr std::string_view RecordPublish = "OWN-RECORD-PUBLISH";
inline constexpr std::string_view RecordScan = "OWN-RECORD-SCAN";
inline constexpr std::string_view RecordRead = "OWN-RECORD-READ";
inline constexpr std::string_view RecordParse = "OWN-RECORD-PARSE";
inline constexpr std::string_view ProcessHandle = "OWN-PROCESS-HANDLE";
}  // namespace ownStage

// The typed payload of a staged error (err.As<launcherOwnershipError>()).
struct launcherOwnershipError {
  std::string stage;  // the support code
};

// The first non-zero system error number in err's chain (depth first), or 0.
int ownershipOSError(const core::Error& err);

// The stage, with " / OS error <n>" when err's chain holds a system error
// number other than 0.
std::string launcherOwnershipCodeAndOS(std::string_view stage, const core::Error& err);

// No error for no error; err unchanged when its chain already holds a
// staged error (the first-staged code wins); otherwise a new staged error
// with that stage, wrapping err, whose text is
// launcherOwnershipCodeAndOS(stage, err).
core::Error stageLauncherOwnership(std::string_view stage, const core::Error& err);

// The code of the first staged error in err's chain, else "OWN-UNKNOWN",
// with the OS error suffix taken from the whole chain.
std::string launcherOwnershipSupportCode(const core::Error& err);

}  // namespace vemo::launcher
