// The rules that keep parts of an Obsidian vault out of the library (a
// folder or note path such as "Archive", or a pattern such as "Daily/2023-*")
// and the folder bookkeeping of the vault scan: top-level folder names,
// notes counted below a skipped folder, a stored note's vault-relative path
// and the sorted folder list of the preview. ObsidianExclusions is immutable
// once built and safe to share between threads; the functions are pure
// except countObsidianSupportedFiles, which walks a folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"

namespace vemo::sources {

inline constexpr size_t maxObsidianExclusionRules = 200;
inline constexpr size_t maxObsidianExclusionLength = 256;

class ObsidianExclusions {
 public:
  ObsidianExclusions() = default;

  // The rules in the order first given: normalised (normalizeObsidianExclusion),
  // refused and repeated ones dropped, at most 200.
  static ObsidianExclusions New(const std::vector<std::string>& raw);

  // A copy of the rules.
  std::vector<std::string> Rules() const { return rules_; }
  bool Empty() const { return rules_.empty(); }

  // Whether a vault-relative path (note or folder; either slash separates,
  // any case) falls under a rule: a plain rule covers the path it names and
  // everything below; a pattern without "/" covers a path with any element
  // it matches; a pattern with "/" one whose first k elements it matches.
  // A malformed pattern matches nothing.
  bool Match(std::string_view relative) const;
  // Match for a path read from disk, whose only separator is "/": a
  // backslash there is part of a name, so it never splits an element.
  bool MatchNative(std::string_view relative) const;

 private:
  bool matchCandidate(std::string candidate) const;
  std::vector<std::string> rules_;
};

// The Go-style constructor name, for callers that read better with it.
inline ObsidianExclusions NewObsidianExclusions(const std::vector<std::string>& raw) {
  return ObsidianExclusions::New(raw);
}

// One typed rule: trimmed, backslashes to "/", one leading "./" removed,
// leading and trailing "/" removed and trimmed again, lower-cased. Empty
// when refused: empty, longer than 256 bytes, or with a ".." element.
std::string normalizeObsidianExclusion(std::string_view entry);

// Whether one normalised rule covers a lower-case candidate whose "/"
// elements are segments.
bool matchObsidianExclusionRule(std::string_view rule, std::string_view candidate,
                                const std::vector<std::string_view>& segments);

// The first element of a path of at least two elements (either slash,
// outer slashes ignored), else "": the top-level folder of a note.
std::string obsidianTopLevelFolder(std::string_view relative);
// The first element, also of a one-element path: a skipped folder's own
// top-level name.
std::string firstObsidianSegment(std::string_view relative);

// Notes (.md or .txt in any case, names not beginning with ".") anywhere
// below dir, hidden and built-in skipped folders included; links, folders
// and special files are not counted, walk errors are passed over. Stops
// with the count so far when ctx ends.
int64_t countObsidianSupportedFiles(const core::Context& ctx, const std::string& dir);

// The vault-relative path of a stored note from its display origin:
// trimmed, backslashes to "/", outer slashes removed, and a leading
// "<vaultName>/" removed when vaultName is not empty.
std::string obsidianRecordRelativePath(std::string_view vaultName, std::string_view displayOrigin);

// The note count of one top-level folder of a vault. JSON keys: "name",
// "notes", "excluded".
struct ObsidianVaultFolder {
  std::string Name;
  int64_t Notes = 0;
  bool Excluded = false;

  friend bool operator==(const ObsidianVaultFolder&, const ObsidianVaultFolder&) = default;
};

// Every folder record, sorted by lower-cased name (stable for equal ones).
std::vector<ObsidianVaultFolder> sortedObsidianFolders(const std::map<std::string, ObsidianVaultFolder>& folders);

}  // namespace vemo::sources
