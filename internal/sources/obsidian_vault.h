// Reading Obsidian vaults: the canonical vault root, the preview scan that
// reads every note, compares it with the library and fingerprints the
// result in a token, and the confined read of one note that the import
// entry point repeats, re-checked before the note is recorded. Every read
// goes through a platform::Root pinned to the folder seen at scan time and
// never follows a link; nothing here writes into a vault.
//
// The library is reached through ObsidianLibrary, filled by the caller (the
// indexer or the server) from its manifest and id functions, so that this
// layer does not depend on the indexing engine.
//
// Functions are safe from any thread; a scan runs on its caller's thread,
// starts no task and keeps its working sets to itself. ObsidianLibrary's
// functions are called on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/sources/extract.h"
#include "internal/sources/obsidian_exclusions.h"
#include "internal/sources/source_identity.h"

namespace vemo::sources {

// Entries per path list of the preview ("excluded_paths" holds 24, "errors"
// 12).
inline constexpr size_t maxObsidianPreviewPaths = 25;
inline constexpr size_t maxObsidianExcludedPaths = 24;
inline constexpr size_t maxObsidianErrorLines = 12;

// What the scan needs of one stored document.
struct ObsidianStoredRecord {
  std::string DocID;
  std::string Title;
  std::string Origin;  // identity origin
  std::string DisplayOrigin;
  std::string Hash;
  core::Time IndexedAt;
};

// The library as the scan sees it. Every member must be set; a scan
// without them fails with "source manifest is unavailable".
struct ObsidianLibrary {
  // Every stored record; called once per scan.
  std::function<std::vector<ObsidianStoredRecord>()> List;
  // The document id of an identity origin.
  std::function<std::string(std::string_view)> DocIDFor;
  // The content hash of a (trimmed) text.
  std::function<std::string(std::string_view)> HashContent;

  bool available() const { return List && DocIDFor && HashContent; }
};

// The manifest's duplicate choice answered from a hash index built once:
// of the records with exactly this hash, the earliest indexed (ties: the
// smaller document id), never excludeDocID; nothing for a blank hash
// (trimmed before the look-up, as the manifest does). Keeps the best two
// records per hash, so that excluding one still leaves the right answer.
class obsidianHashIndex {
 public:
  explicit obsidianHashIndex(const std::vector<ObsidianStoredRecord>& records);
  std::optional<std::string> findDuplicate(std::string_view hash, std::string_view excludeDocID) const;

 private:
  struct Candidate {
    std::string docID;
    core::Time indexedAt;
  };
  struct Best {
    Candidate first;
    std::optional<Candidate> second;
  };
  std::unordered_map<std::string, Best> byHash_;
};

// One note that a refresh would import or that compares with the library.
struct ObsidianVaultFile {
  std::string Path;          // full path on disk
  std::string RelativePath;  // below the vault root, "/" between elements, not escaped
  SourceIdentity Identity;
  std::string Hash;          // of the normalised, trimmed text
  std::string PreviousHash;  // the stored hash when the library holds the note
  std::string Status;        // "new", "changed" or "unchanged"
  std::string DuplicateOf;   // another document with the same content
};

// The result of a scan. JSON (obsidian_vault_json.h): keys in declaration
// order up to SkippedUnreadableOmitted, lists omitted when empty, counters
// always written; the last four fields are not JSON.
struct ObsidianVaultPreview {
  std::string VaultName;
  int64_t Files = 0;
  int64_t New = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t Deleted = 0;
  int64_t ExactCopies = 0;
  int64_t ExcludedDirs = 0;
  int64_t ExcludedFiles = 0;
  int64_t Unsupported = 0;
  int64_t ReadErrors = 0;
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> Errors;
  std::vector<std::string> NewPaths;
  std::vector<std::string> ChangedPaths;
  std::vector<std::string> DeletedPaths;
  int64_t NewPathsOmitted = 0;
  int64_t ChangedPathsOmitted = 0;
  int64_t DeletedPathsOmitted = 0;
  bool SafeToApply = false;
  std::string Token;
  std::vector<std::string> Exclusions;
  int64_t SkippedByRule = 0;
  std::vector<std::string> SkippedByRulePaths;
  int64_t RemovedByRule = 0;
  std::vector<std::string> RemovedByRulePaths;
  int64_t RemovedByRuleOmitted = 0;
  std::vector<ObsidianVaultFolder> Folders;
  int64_t SkippedUnreadable = 0;
  std::vector<std::string> SkippedUnreadablePaths;
  int64_t SkippedUnreadableOmitted = 0;

  std::string Root;
  std::string OriginPrefix;
  std::vector<ObsidianVaultFile> Entries;            // sorted by RelativePath
  std::vector<ObsidianStoredRecord> DeletedRecords;  // sorted by DocID
};

// Fault and timing hooks for tests; empty members do nothing.
struct ObsidianVaultHooks {
  // Called for every folder below the root before the walk enters it; an
  // error is reported as that folder's listing error (the folder is
  // skipped), as for a folder that cannot be read.
  std::function<core::Error(std::string_view relative)> listFolder;
  // Called with a note's full path after it was opened and checked, right
  // before its bytes are read.
  std::function<void(const std::string& path)> beforeRead;
};

// The vault root of a typed path: trimmed, cleaned, absolute, every link
// resolved, a folder holding a ".obsidian" folder. Errors: "Obsidian vault
// path required", "enter the full path to the Obsidian vault folder",
// "open Obsidian vault: %w", "the Obsidian vault path is not a folder",
// "this folder has no .obsidian directory; choose an Obsidian vault, or use
// ordinary folder import".
core::Result<std::string> CanonicalObsidianVaultRoot(std::string_view submitted);
core::Result<std::string> canonicalObsidianRoot(std::string_view submitted);

// The preview scan of the vault at submitted against the library, skipping
// what exclusions cover. Fails (and returns no preview) for a missing
// library, the root's errors, a root that is not a folder any more, or an
// ended ctx; problems with single entries only count. Writes nothing.
core::Result<ObsidianVaultPreview> ScanObsidianVaultExcluding(const core::Context& ctx, std::string_view submitted,
                                                              const ObsidianLibrary& library,
                                                              const ObsidianExclusions& exclusions);
core::Result<ObsidianVaultPreview> ScanObsidianVaultExcludingWithHooks(const core::Context& ctx,
                                                                       std::string_view submitted,
                                                                       const ObsidianLibrary& library,
                                                                       const ObsidianExclusions& exclusions,
                                                                       const ObsidianVaultHooks& hooks);

// Reads one note of the vault rootPath (identified by rootInfo at scan
// time) through the pinned root: the note must be a regular file reached
// without links, unchanged while it is read, at most 512 MB and readable
// text. Title is the file's name without its extension; Text is not
// normalised. The snapshot's validate re-checks the note
// (verifyRootedObsidianSnapshot) before the pipeline records it.
core::Result<Extracted> extractObsidianFileAtDisplayOrigin(const core::Context& ctx, const std::string& rootPath,
                                                           const platform::FileInfo& rootInfo,
                                                           const std::string& filePath);
core::Result<Extracted> extractObsidianFileAtDisplayOriginWithHooks(const core::Context& ctx,
                                                                    const std::string& rootPath,
                                                                    const platform::FileInfo& rootInfo,
                                                                    const std::string& filePath,
                                                                    const ObsidianVaultHooks& hooks);

// SHA-256 (64 lower-case hex digits) over the root, the counters, the rules,
// every entry and every deleted record, in a fixed byte layout: equal for
// two scans that would refresh alike, different otherwise.
std::string obsidianPreviewToken(const ObsidianVaultPreview& preview);

// Building blocks.

// The first 12 bytes of SHA-256(root) as 24 lower-case hex digits.
std::string obsidianVaultFingerprint(std::string_view root);
// "obsidian-vault://<fingerprint>/".
std::string obsidianOriginPrefix(std::string_view root);
// Every "/" element percent-encoded as a URL path segment and joined with
// "/". A backslash read from disk is part of a name on Linux (%5C).
std::string escapedObsidianRelativePath(std::string_view relative);
// "obsidian://open?file=<relative>&vault=<vaultName>", both form-encoded.
std::string obsidianOpenURL(std::string_view vaultName, std::string_view relative);
// Folders the scan never enters: names beginning with ".", cache, caches,
// plugin, plugins, __pycache__, node_modules (trimmed, any case).
bool excludedObsidianDirectory(std::string_view name);
// The cleaned path of filePath below root. Errors: "vault note is outside
// the selected vault", "vault note path is not local to the selected vault".
core::Result<std::string> obsidianRelativeWithinRoot(std::string_view root, std::string_view filePath);
// The confining handle of rootPath, proved to be the folder expected (by
// the handle and by the path without following a final link). Errors:
// "selected vault identity is unavailable", the open's error, "selected
// vault boundary changed", "selected vault path changed".
core::Result<platform::Root> openPinnedObsidianRoot(const std::string& rootPath, const platform::FileInfo& expected);
// Walks relative element by element through root without links; the last
// element's attributes. Errors: "vault note path contains an empty
// component", the attribute query's error, "vault note path contains a
// symlink", "vault note ancestor is not a directory", errNonRegularSource.
core::Result<platform::FileInfo> rootedObsidianRegularFile(const platform::Root& root, std::string_view relative);
// The re-check before recording: the pinned root still leads through
// relative to the file read, with that size and modification time; else
// errFileChangedDuringImport (with the cause when the vault or the path
// is gone).
core::Error verifyRootedObsidianSnapshot(const std::string& rootPath, const std::string& relative,
                                         const platform::FileInfo& rootInfo, const platform::FileInfo& fileInfo,
                                         int64_t size, core::Time modTime);

}  // namespace vemo::sources
