/*
 * Turns an error chain into a short code for the person, by searching the chain for a staged error
 * and for a system error number.
 */
#include "internal/launcher/ownership.h"

#include <fmt/format.h>

namespace vemo::launcher {

int ownershipOSError(const core::Error& err) {
  if (!err) return 0;
  // The error's own number wins over those of its causes, which are searched in order, each to its
  // full depth.
  if (err.errnum() != 0) return err.errnum();
  for (const core::Error& cause : err.causes()) {
    if (int n = ownershipOSError(cause); n != 0) return n;
  }
  return 0;
}

std::string launcherOwnershipCodeAndOS(std::string_view stage, const core::Error& err) {
  const int os = ownershipOSError(err);
  if (os == 0) return std::string(stage);
  return fmt::format("{} / OS error {}", stage, os);
}

core::Error stageLauncherOwnership(std::string_view stage, const core::Error& err) {
  if (!err) return {};
  // Wrapping again would hide the step that failed first behind an outer one.
  if (err.As<launcherOwnershipError>() != nullptr) return err;
  return core::NewTypedError(launcherOwnershipError{std::string(stage)}, launcherOwnershipCodeAndOS(stage, err), {err});
}

std::string launcherOwnershipSupportCode(const core::Error& err) {
  const launcherOwnershipError* staged = err.As<launcherOwnershipError>();
  return launcherOwnershipCodeAndOS(staged != nullptr ? std::string_view(staged->stage) : ownStage::Unknown, err);
}

}  // namespace vemo::launcher
