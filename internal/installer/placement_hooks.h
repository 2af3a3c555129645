// The record of replaceable operations through which placement and its steps
// touch the file system and run the checks of other steps: nineteen slots,
// each a function value. Every placement function takes the record by value;
// tests replace single slots (a failing Mkdir, a crash point), and a caller
// that holds more folders passes a copy with VerifyIdentity replaced. The
// record itself holds no state; its functions decide their own thread rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/payload_source.h"
#include "internal/platform/file.h"

namespace vemo::installer {

struct placementHooks {
  // 1. A path's status, a final link described, not followed.
  std::function<core::Result<platform::FileInfo>(const std::string& path)> Lstat;
  // 2. A whole file (no placement step calls it; it must still be present).
  std::function<core::Result<std::string>(const std::string& path)> ReadFile;
  // 3. One folder with exactly mode, failing when the name exists.
  std::function<core::Error(const std::string& path, mode_t mode)> Mkdir;
  // 4. One file or one empty folder.
  std::function<core::Error(const std::string& path)> Remove;
  // 5. A hard link, failing when the new name exists.
  std::function<core::Error(const std::string& existing, const std::string& created)> Link;
  // 6. The folder's entries made durable.
  std::function<core::Error(const std::string& folder)> SyncDir;
  // 7. A path that is a symbolic link refused.
  std::function<core::Error(const std::string& path)> RejectReparse;
  // 8. The payload's Qdrant executable checked before anything is placed.
  std::function<core::Error(const validatedPayload& payload)> PreflightQdrant;
  // 9. Any quarantine mark removed from the named paths.
  std::function<core::Error(const std::string& target, const quarantinePathSet& paths)> ClearQuarantine;
  // 10. No named path carries a quarantine mark.
  std::function<core::Error(const std::string& target, const quarantinePathSet& paths)> VerifyQuarantine;
  // 11. The placed Qdrant executable's digest.
  std::function<core::Error(const std::string& qdrantPath, const std::string& goos, const std::string& goarch)>
      VerifyQdrantIntegrity;
  // 12. The placed Qdrant executable run and its version checked.
  std::function<core::Error(const std::string& qdrantPath)> VerifyQdrantVersion;
  // 13. The folders above the target private to the user.
  std::function<core::Error(const std::string& target)> ValidateAnchor;
  // 14. Every folder the caller holds open is still the same folder at the
  // same path.
  std::function<core::Error()> VerifyIdentity;
  // 15. A point where the durable state lets a later run finish the job.
  std::function<void(std::string_view label)> CrashBoundary;
  // 16. Before the activation-pending marker is written.
  std::function<core::Error(const std::string& target)> BeforeMarker;
  // 17. After a payload folder was created or checked and is held open.
  std::function<core::Error(const std::string& folder, const std::string& relative)> AfterPayloadDirectory;
  // 18. Before a payload file is placed.
  std::function<core::Error(const std::string& file, const std::string& relative)> BeforePayloadFile;
  // 19. Before the activation receipt is published.
  std::function<core::Error(const std::string& receiptPath)> BeforeReceiptPublication;
};

// "placement hooks are incomplete" when any of the nineteen slots is empty.
core::Error validatePlacementHooks(const placementHooks& hooks);

}  // namespace vemo::installer
