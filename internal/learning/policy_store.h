// The rulebook store: the one current Policy of a run, kept in the policy
// file, with every saved version kept as "v<N>.json" in the history folder.
// It seeds the default, migrates the older layout, copies a damaged file
// aside instead of overwriting it, saves each change as a new version, can
// switch the evidence mode of the current version in place, and rolls back
// by saving an old version's content as a new one. The first failed write,
// or a stored state that cannot be read at load, makes the store unhealthy
// (sticky): reads go on, every change is refused until the next start.
//
// Thread-safe: one mutex guards the current record and the health, and is
// held through each change's file writes, so two changes never interleave
// or share a version number. Versions and Version read files only and take
// no lock. The store's lock is never held together with another lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"
#include "internal/learning/policy.h"
#include "internal/persist/persist.h"

namespace vemo::learning {

// One entry of the version list. JSON: "version", "saved_at" (RFC 3339).
struct VersionInfo {
  int64_t Version = 0;
  core::Time SavedAt;  // the history file's modification time; zero when unknown
};

// A change's outcome: the current record afterwards, and the failure.
struct PolicyResult {
  Policy policy;
  core::Error err;
};

// UpdateIfChanged's outcome: as PolicyResult, and whether a version was
// written.
struct PolicyChange {
  Policy policy;
  bool changed = false;
  core::Error err;
};

// The replaceable steps of a store. ops carries every file step (reads,
// listing, examination, writes, renames, removals); its empty slots take the
// operating system's. writeJSON and quarantine, when left empty, are
// persist's durable writer and copy-aside over ops.
struct PolicyStoreHooks {
  persist::fileOps ops;
  std::function<core::Error(const std::string& path, const Policy& value, mode_t perm)> writeJSON;
  std::function<core::Result<std::string>(const std::string& path, std::string_view raw)> quarantine;
};

class PolicyStore {
 public:
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  // A copy of the current record.
  Policy Get() const;
  // The first recorded persistence failure; empty while healthy.
  core::Error PersistenceError() const;

  // Saves p's content as a new version: the lowest number above the current
  // one without a history file (p.Version is ignored). A new version is
  // written also when nothing changed. Refused, leaving the store as it
  // was, while unhealthy ("policy persistence is unhealthy: %w"), for a
  // layout other than 0 or 1, an invalid mode or invalid values (these
  // three refusals of the record sent also answer Is(ErrPolicyRefused),
  // their texts unchanged). A failed
  // history write ("archive policy v%d: %w") or policy-file write ("save
  // policy v%d: %w") makes the store unhealthy; the record returned is the
  // current one (the new one only when the policy file's write reports the
  // committed kind).
  PolicyResult Update(Policy p);
  // As Update, but writes nothing (changed false) when the prepared record
  // equals the current one apart from the numbers.
  PolicyChange UpdateIfChanged(Policy p);
  // Changes the evidence mode of the current version without a new number;
  // nothing is written when the normalised mode is already in force. The
  // history file of the current number is rewritten only when it is missing
  // or holds the current rulebook apart from the mode; a history file that
  // holds other content is left alone and the policy file is written alone.
  // Failures: "rewrite policy v%d in place: %w", "save policy v%d in place:
  // %w" (unhealthy afterwards), and the refusals of Update.
  PolicyResult SetEvidenceMode(std::string_view mode);

  // The history files ("v<N>.json", read with the v%d.json scan, so
  // "v7.json.old" counts as 7), highest number first; empty when the folder
  // is missing or unreadable.
  std::vector<VersionInfo> Versions() const;
  // The decoded record of history file n: "version %d not found" when it
  // cannot be read, "version %d is invalid: %w" when it cannot be decoded.
  core::Result<Policy> Version(int64_t n) const;
  // Saves version n's content as a new version (see Update); an unreadable
  // or invalid version changes nothing.
  PolicyResult Rollback(int64_t n);

  // The policy file and the history folder.
  const std::string& Path() const { return path_; }
  const std::string& VersionDir() const { return verDir_; }

 private:
  friend std::shared_ptr<PolicyStore> LoadPolicyStoreWithHooks(const std::string& path, const std::string& dataDir,
                                                               PolicyStoreHooks hooks);
  PolicyStore() = default;

  void load();
  void markCorrupt(std::string_view raw, core::Error cause);
  void setPersistenceError(core::Error err);
  std::string historyPath(int64_t n) const;
  // True when path exists; an examination failure other than absence is
  // returned as the error.
  core::Result<bool> exists(const std::string& path) const;
  core::Error archiveCurrentIfMissing();
  core::Error writeCurrent(const Policy& p);
  core::Result<int64_t> nextVersion() const;
  core::Result<Policy> prepareUpdateLocked(Policy p) const;
  PolicyResult updateLocked(Policy p);
  core::Result<bool> historyHoldsCurrentLocked(int64_t n) const;

  mutable std::mutex mu_;
  std::string path_;
  std::string verDir_;
  Policy current_;
  core::Error persistenceErr_;
  PolicyStoreHooks hooks_;
};

// Loads the policy file at path with its history in dataDir/policy_versions.
// Never fails; problems become the store's PersistenceError: a missing file
// is replaced by the default (written as the policy file and, when absent,
// as v1.json); an unreadable one leaves the strict fallback in memory; an
// undecodable one is copied aside (its error names the copy) and left as it
// is; a layout-0 or non-canonical mode is rewritten; the current version's
// history file is written when missing.
std::shared_ptr<PolicyStore> LoadPolicyStore(const std::string& path, const std::string& dataDir);
std::shared_ptr<PolicyStore> LoadPolicyStoreWithHooks(const std::string& path, const std::string& dataDir,
                                                      PolicyStoreHooks hooks);

}  // namespace vemo::learning

namespace vemo::core::json {

template <>
struct Record<learning::VersionInfo> {
  static constexpr std::string_view Name = "VersionInfo";
  static auto Fields() {
    return std::tuple{Field("version", &learning::VersionInfo::Version),
                      Field("saved_at", &learning::VersionInfo::SavedAt)};
  }
};

}  // namespace vemo::core::json
