/*
 * Keeps the current rulebook in memory in step with one policy file and a folder of numbered
 * history files. Changes take the mutex, are checked, go to the history file first and then to the
 * policy file, and reach memory last. Loading follows the same order, archiving the current
 * version before it rewrites the policy file. A failed write is recorded once in persistenceErr_,
 * and from then on both change paths refuse before touching the disk. Rollback is a read of an old
 * version followed by an ordinary update.
 */
#include "internal/learning/policy_store.h"

#include <algorithm>
#include <limits>

#include "internal/core/filepath.h"
#include "internal/core/strconv.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/walk.h"

namespace vemo::learning {

namespace {

// Read and write for the owning user only, on the policy file and history files alike.
constexpr mode_t kPolicyFileMode = 0600;

core::Error unhealthy(const core::Error& cause) { return core::Errorf("policy persistence is unhealthy: {}", cause); }

// Removes the temporary files of writers killed mid-write: the policy file's
// and those of the history files ("v<n>.json"), whose bases are read off the
// leftover names themselves. The store is loaded once at start, before
// anything can write it, so none of them is live. Failures are ignored: a
// leftover is only clutter.
void removeStaleTemps(const std::string& path, const std::string& verDir) {
  (void)persist::RemoveStaleTemps(std::string(core::filepath::Dir(path)), {std::string(core::filepath::Base(path))});
  // History temporaries can belong to different version numbers, so the set of base names is
  // collected from the folder before one removal call.
  std::vector<std::string> bases;
  for (const platform::DirEntry& e : platform::ReadDir(verDir).entries) {
    std::string_view name = e.Name();
    if (!name.starts_with(".v")) continue;
    size_t tmp = name.find(".json.tmp-");
    if (tmp == std::string_view::npos) continue;
    // Drops the leading dot and keeps everything through ".json". For ".v12.json.tmp-x", tmp is 4,
    // so 8 characters from index 1 give "v12.json".
    bases.emplace_back(name.substr(1, tmp + 5 - 1));
  }
  if (!bases.empty()) (void)persist::RemoveStaleTemps(verDir, bases);
}

}  // namespace

std::shared_ptr<PolicyStore> LoadPolicyStore(const std::string& path, const std::string& dataDir) {
  return LoadPolicyStoreWithHooks(path, dataDir, PolicyStoreHooks{});
}

std::shared_ptr<PolicyStore> LoadPolicyStoreWithHooks(const std::string& path, const std::string& dataDir,
                                                      PolicyStoreHooks hooks) {
  // The constructor is private and open to this friend function only, which rules out
  // std::make_shared.
  std::shared_ptr<PolicyStore> s(new PolicyStore());
  s->path_ = path;
  s->verDir_ = core::filepath::Join(dataDir, "policy_versions");
  // The defaults must be filled in before the two closures below are made, because each captures
  // its own copy of ops.
  hooks.ops = persist::withOSDefaults(std::move(hooks.ops));
  if (!hooks.writeJSON) {
    hooks.writeJSON = [ops = hooks.ops](const std::string& p, const Policy& value, mode_t perm) {
      return persist::WriteJSON(p, value, perm, ops);
    };
  }
  if (!hooks.quarantine) {
    hooks.quarantine = [ops = hooks.ops](const std::string& p, std::string_view raw) {
      return persist::quarantineCopy(p, raw, ops);
    };
  }
  s->hooks_ = std::move(hooks);
  // Has to come before load, which may itself start writing files.
  removeStaleTemps(s->path_, s->verDir_);
  s->load();
  return s;
}

// Runs before the store is shared: no lock.
void PolicyStore::load() {
  auto raw = hooks_.ops.readFile(path_);
  if (!raw) {
    // Only a file that is truly absent may be replaced by the default. Any other read failure may
    // hide a real rulebook, so nothing is written and the strict fallback stays in memory.
    if (!raw.error().Is(core::ErrNotExist)) {
      current_ = strictFallbackPolicy();
      setPersistenceError(core::Errorf("read policy state: {}", raw.error()));
      return;
    }
    current_ = DefaultPolicy();
    // If the archive step fails, the policy file is not created, so a later start finds it missing
    // again and repeats the seeding.
    if (core::Error err = archiveCurrentIfMissing()) {
      setPersistenceError(core::Errorf("seed policy history: {}", err));
      return;
    }
    if (core::Error err = writeCurrent(current_)) setPersistenceError(core::Errorf("create default policy: {}", err));
    return;
  }
  auto decoded = decodePersistedPolicy(*raw);
  if (!decoded) {
    // The fallback lives in memory only. The recorded error blocks later changes, so it cannot
    // overwrite the damaged file.
    current_ = strictFallbackPolicy();
    markCorrupt(*raw, core::Errorf("decode policy state: {}", decoded.error()));
    return;
  }
  current_ = std::move(decoded->policy);
  // The history copy is already in the current layout and canonical mode, since decoding converted
  // it. A failure here also skips the migration below, leaving the policy file as it was.
  if (core::Error err = archiveCurrentIfMissing()) {
    setPersistenceError(core::Errorf("archive current policy: {}", err));
    return;
  }
  if (decoded->needsRewrite) {
    if (core::Error err = writeCurrent(current_)) setPersistenceError(core::Errorf("migrate policy state: {}", err));
  }
}

// Ends with the store unhealthy whether or not the copy succeeds. The message names the copy's
// location, or joins the copy failure to the original cause.
void PolicyStore::markCorrupt(std::string_view raw, core::Error cause) {
  auto copy = hooks_.quarantine(path_, raw);
  if (copy) {
    setPersistenceError(core::Errorf("{} (preserved at {})", cause, *copy));
    return;
  }
  setPersistenceError(core::Join(cause, core::Errorf("preserve corrupt policy state: {}", copy.error())));
}

void PolicyStore::setPersistenceError(core::Error err) {
  // The first failure is kept, because later ones are often only its consequences.
  if (!persistenceErr_) persistenceErr_ = std::move(err);
}

std::string PolicyStore::historyPath(int64_t n) const {
  return core::filepath::Join(verDir_, "v" + std::to_string(n) + ".json");
}

// Keeps "absent" apart from "could not be examined", so that archiving does not write over a file
// it merely failed to see.
core::Result<bool> PolicyStore::exists(const std::string& path) const {
  auto st = hooks_.ops.stat(path);
  if (st) return true;
  if (st.error().Is(core::ErrNotExist)) return false;
  return std::unexpected(st.error());
}

// An existing history file is left alone without comparing its content, so it may differ from
// current_. SetEvidenceMode checks for that case.
core::Error PolicyStore::archiveCurrentIfMissing() {
  const std::string name = historyPath(current_.Version);
  auto present = exists(name);
  if (!present) return present.error();
  if (*present) return {};
  return hooks_.writeJSON(name, current_, kPolicyFileMode);
}

core::Error PolicyStore::writeCurrent(const Policy& p) { return hooks_.writeJSON(path_, p, kPolicyFileMode); }

// The lowest number above the current one without a history file; a file
// that cannot be examined counts as free. Past the largest number there is
// no successor, which refuses the change rather than wrapping around.
core::Result<int64_t> PolicyStore::nextVersion() const {
  // With version 3 current and v4.json present but v5.json absent, the result is 5.
  int64_t n = current_.Version;
  do {
    if (n == std::numeric_limits<int64_t>::max()) {
      return std::unexpected(core::Errorf("policy version {} has no successor", current_.Version));
    }
    ++n;
  } while (hooks_.ops.stat(historyPath(n)));
  return n;
}

// Changes nothing in the store. The caller must hold mu_, since current_ and persistenceErr_ are
// read here.
core::Result<Policy> PolicyStore::prepareUpdateLocked(Policy p) const {
  if (persistenceErr_) return std::unexpected(unhealthy(persistenceErr_));
  // The record's own faults keep their text and carry ErrPolicyRefused.
  auto refused = [](const core::Error& err) { return std::unexpected(core::Wrap(err.message(), {err, ErrPolicyRefused})); };
  if (p.SchemaVersion != 0 && p.SchemaVersion != policySchemaVersion) {
    return refused(core::Errorf("unsupported policy schema version {}", p.SchemaVersion));
  }
  auto mode = normalizePersistedEvidenceMode(p.EvidenceMode, false);
  if (!mode) return refused(mode.error());
  p.SchemaVersion = policySchemaVersion;
  p.EvidenceMode = std::move(*mode);
  if (p.Version <= 0) p.Version = current_.Version;
  if (core::Error err = validatePolicyValues(p)) return refused(err);
  return p;
}

// Expects a prepared record and a held mutex. If the history file is written but the policy file
// fails, v<n>.json remains, and a later nextVersion steps over that number.
PolicyResult PolicyStore::updateLocked(Policy p) {
  auto n = nextVersion();
  if (!n) return {current_, n.error()};
  p.Version = *n;
  if (core::Error err = hooks_.writeJSON(historyPath(*n), p, kPolicyFileMode)) {
    setPersistenceError(core::Errorf("archive policy v{}: {}", *n, err));
    return {current_, persistenceErr_};
  }
  if (core::Error err = writeCurrent(p)) {
    // A committed write put the new file in place: memory follows the disk.
    if (persist::IsCommitted(err)) current_ = p;
    setPersistenceError(core::Errorf("save policy v{}: {}", *n, err));
    return {current_, persistenceErr_};
  }
  current_ = std::move(p);
  return {current_, {}};
}

PolicyResult PolicyStore::Update(Policy p) {
  std::lock_guard lock(mu_);
  auto prepared = prepareUpdateLocked(std::move(p));
  if (!prepared) return {current_, prepared.error()};
  return updateLocked(std::move(*prepared));
}

PolicyChange PolicyStore::UpdateIfChanged(Policy p) {
  std::lock_guard lock(mu_);
  auto prepared = prepareUpdateLocked(std::move(p));
  if (!prepared) return {current_, false, prepared.error()};
  // Works because prepareUpdateLocked has made the mode canonical: sending "Guided" while "guided"
  // is current writes nothing.
  if (samePolicyValues(current_, *prepared)) return {current_, false, {}};
  PolicyResult r = updateLocked(std::move(*prepared));
  return {std::move(r.policy), !r.err, r.err};
}

// A history file is the current rulebook's when it decodes to the current
// values, the mode apart. A missing one counts too (it is simply written).
core::Result<bool> PolicyStore::historyHoldsCurrentLocked(int64_t n) const {
  auto raw = hooks_.ops.readFile(historyPath(n));
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return true;
    return std::unexpected(raw.error());
  }
  auto decoded = decodePersistedPolicy(*raw);
  // A history file that cannot be decoded counts as other content, so it is preserved rather than
  // overwritten.
  if (!decoded) return false;
  // Copying the current mode over the decoded one cancels that field out of the comparison.
  decoded->policy.EvidenceMode = current_.EvidenceMode;
  return samePolicyValues(decoded->policy, current_);
}

PolicyResult PolicyStore::SetEvidenceMode(std::string_view mode) {
  std::lock_guard lock(mu_);
  if (persistenceErr_) return {current_, unhealthy(persistenceErr_)};
  auto normalized = normalizePersistedEvidenceMode(mode, false);
  if (!normalized) return {current_, normalized.error()};
  // Comes after the health and spelling checks, so an unhealthy store reports its error even when
  // the requested mode is already in force.
  if (current_.NormalizedEvidenceMode() == *normalized) return {current_, {}};
  Policy p = current_;
  p.EvidenceMode = std::move(*normalized);
  if (p.Version <= 0) p.Version = 1;

  // When the policy file was missing at load beside an older history file of
  // the same number, that file holds a different rulebook saved earlier; it
  // is history and stays as it is, and only the policy file changes.
  auto rewrite = historyHoldsCurrentLocked(p.Version);
  if (!rewrite) {
    setPersistenceError(core::Errorf("rewrite policy v{} in place: {}", p.Version, rewrite.error()));
    return {current_, persistenceErr_};
  }
  if (*rewrite) {
    if (core::Error err = hooks_.writeJSON(historyPath(p.Version), p, kPolicyFileMode)) {
      setPersistenceError(core::Errorf("rewrite policy v{} in place: {}", p.Version, err));
      return {current_, persistenceErr_};
    }
  }
  // History goes first here too, but under the same number: switching version 4 from guided to
  // open rewrites v4.json and the policy file and creates no v5.json.
  if (core::Error err = writeCurrent(p)) {
    if (persist::IsCommitted(err)) current_ = p;
    setPersistenceError(core::Errorf("save policy v{} in place: {}", p.Version, err));
    return {current_, persistenceErr_};
  }
  current_ = std::move(p);
  return {current_, {}};
}

Policy PolicyStore::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

core::Error PolicyStore::PersistenceError() const {
  std::lock_guard lock(mu_);
  return persistenceErr_;
}

std::vector<VersionInfo> PolicyStore::Versions() const {
  std::vector<VersionInfo> out;
  auto names = hooks_.ops.readDir(verDir_);
  if (!names) return out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    auto n = core::ScanVersionFileName(name);
    if (!n) continue;
    VersionInfo info;
    info.Version = *n;
    // A file that cannot be examined still appears in the list, with SavedAt left at its zero
    // value.
    if (auto st = hooks_.ops.stat(core::filepath::Join(verDir_, name))) info.SavedAt = st->ModTime.Local();
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const VersionInfo& a, const VersionInfo& b) { return a.Version > b.Version; });
  return out;
}

core::Result<Policy> PolicyStore::Version(int64_t n) const {
  auto raw = hooks_.ops.readFile(historyPath(n));
  // Every read failure is reported as not found, including one on a file that exists.
  if (!raw) return std::unexpected(core::Errorf("version {} not found", n));
  auto decoded = decodePersistedPolicy(*raw);
  if (!decoded) return std::unexpected(core::Errorf("version {} is invalid: {}", n, decoded.error()));
  return std::move(decoded->policy);
}

// Takes no lock itself: Update locks mu_, which is not recursive. With version 5 current and no
// v6.json, Rollback(2) saves the content of v2.json as version 6 and leaves v2.json in place. If
// the old version cannot be loaded, the returned policy is an empty one, not the current record.
PolicyResult PolicyStore::Rollback(int64_t n) {
  auto old = Version(n);
  if (!old) return {Policy{}, old.error()};
  return Update(std::move(*old));
}

}  // namespace vemo::learning
