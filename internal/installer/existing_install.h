// The read-only description of what lies at an install folder
// (--inspect-existing): the folder's state with respect to the placement
// transaction, whether an app data folder is there, where Ollama programs and
// model stores are likely to lie, and cleanup guidance. It reads attributes
// and small records, holds folder guards while it hashes payload files, and
// creates, changes, removes, starts and stops nothing; it takes no lock.
// Only missing dependencies, a target that is not absolute and a failed look
// at the target end it with an error; every other finding is a state with a
// one-line detail. One task; nothing is kept between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/placement_hooks.h"
#include "internal/platform/file.h"

namespace vemo::installer {

struct inspectionDependencies {
  std::string GOOS;
  std::function<core::Result<platform::FileInfo>(const std::string& path)> Lstat;
  std::function<core::Result<std::string>(const std::string& path)> ReadFile;
  std::function<core::Error(const std::string& path)> RejectReparse;
  std::function<std::string(std::string_view name)> Getenv;
  std::function<core::Result<std::string>()> UserHomeDir;
  std::shared_ptr<const validatedPayload> Payload;  // may be empty
  core::Error PayloadError;                         // why there is no payload
  std::function<core::Error(const std::string& target, const quarantinePathSet& paths)> VerifyQuarantine;
  std::function<core::Error(const std::string& path, const std::string& goos, const std::string& goarch)>
      VerifyQdrantIntegrity;
};

// The production values for goos; loads the embedded payload once.
inspectionDependencies defaultInspectionDependencies(const std::string& goos);

// "present", "not detected" or "unknown".
struct locationPresence {
  std::string Path;
  std::string State;
  std::string Detail;  // only for "unknown"
};

struct existingInspection {
  std::string Target;
  std::string State;
  std::string StateDetail;
  bool AppDataPresent = false;
  bool AppDataUnsafe = false;
  std::vector<locationPresence> OllamaPrograms;
  std::vector<locationPresence> ModelStores;
};

core::Result<existingInspection> inspectExisting(const std::string& target, const inspectionDependencies& dependencies);

struct inspectionState {
  std::string State;
  std::string Detail;
};
inspectionState classifyReservationWithoutTarget(const std::string& target, const placementHooks& hooks);
inspectionState classifyExistingManagedTarget(const std::string& target, const placementHooks& hooks,
                                              const inspectionDependencies& dependencies);
core::Error verifyInspectionPayload(const std::string& target, const validatedPayload& payload,
                                    const inspectionDependencies& dependencies);
void inspectDataPresence(const std::string& dataPath, const inspectionDependencies& dependencies, bool& present,
                         bool& unsafe);
void inspectOllamaLocations(const inspectionDependencies& dependencies, std::vector<locationPresence>& programs,
                            std::vector<locationPresence>& stores);
std::vector<locationPresence> locationPresences(
    const std::vector<std::string>& candidates,
    const std::function<core::Result<platform::FileInfo>(const std::string&)>& lstat);

// The printed inspection, each line ending in a line feed.
std::string renderExistingInspection(const existingInspection& inspection);
std::string renderLocationPresence(std::string_view heading, const std::vector<locationPresence>& locations);

}  // namespace vemo::installer
