/*
 * Decides which vault paths are excluded and derives folder names, relative paths and file counts
 * for a vault. User entries pass through normalizeObsidianExclusion once, in New, which leaves
 * lower-case, slash-separated rules without repeats. Match and MatchNative bring a path to the
 * same form before matchCandidate tries the rules in turn, so case never matters. A rule that hits
 * a folder also covers what lies beneath it.
 */
#include "internal/sources/obsidian_exclusions.h"

#include <algorithm>
#include <unordered_set>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/platform/walk.h"

namespace vemo::sources {

namespace {

bool isPattern(std::string_view rule) { return rule.find_first_of("*?[") != std::string_view::npos; }

// A malformed pattern matches nothing.
bool patternMatches(std::string_view pattern, std::string_view name) {
  auto m = core::filepath::Match(pattern, name);
  return m && *m;
}

std::string_view trimSlashes(std::string_view s) { return core::Trim(s, "/"); }

std::string_view firstElement(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace

std::string normalizeObsidianExclusion(std::string_view entry) {
  std::string rule = core::ReplaceAll(core::TrimSpace(entry), "\\", "/");
  std::string_view r = rule;
  if (r.starts_with("./")) r.remove_prefix(2);
  r = core::TrimSpace(trimSlashes(r));
  if (r.empty() || r.size() > maxObsidianExclusionLength) return {};
  for (std::string_view element : core::Split(r, "/")) {
    if (element == "..") return {};
  }
  return core::ToLower(r);
}

ObsidianExclusions ObsidianExclusions::New(const std::vector<std::string>& raw) {
  ObsidianExclusions out;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : raw) {
    // The limit counts accepted rules, so blank, rejected and repeated entries use up no place.
    if (out.rules_.size() >= maxObsidianExclusionRules) break;
    std::string rule = normalizeObsidianExclusion(entry);
    if (rule.empty() || !seen.insert(rule).second) continue;
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

bool matchObsidianExclusionRule(std::string_view rule, std::string_view candidate,
                                const std::vector<std::string_view>& segments) {
  if (!isPattern(rule)) {
    // The character after the prefix must be "/": "archive" covers "archive/old.md" but not
    // "archives/old.md".
    return candidate == rule ||
           (candidate.size() > rule.size() && candidate.starts_with(rule) && candidate[rule.size()] == '/');
  }
  // A pattern without a slash is tried on each path element alone, so "temp*" excludes
  // "notes/temp1/a.md" through its middle element.
  if (rule.find('/') == std::string_view::npos) {
    return std::any_of(segments.begin(), segments.end(),
                       [&](std::string_view segment) { return patternMatches(rule, segment); });
  }
  // The first k elements joined by "/" are a prefix of the candidate.
  size_t end = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    end = k == 0 ? segments[0].size() : end + 1 + segments[k].size();
    if (patternMatches(rule, candidate.substr(0, end))) return true;
  }
  return false;
}

bool ObsidianExclusions::matchCandidate(std::string candidate) const {
  // The vault root itself is never excluded, even by a rule such as "*".
  if (candidate.empty() || candidate == ".") return false;
  std::vector<std::string_view> segments = core::Split(candidate, "/");
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const std::string& rule) { return matchObsidianExclusionRule(rule, candidate, segments); });
}

bool ObsidianExclusions::Match(std::string_view relative) const {
  if (rules_.empty()) return false;
  return matchCandidate(core::ToLower(trimSlashes(core::ReplaceAll(relative, "\\", "/"))));
}

// Unlike Match, this leaves backslashes alone, so one inside a name is not taken as a separator.
bool ObsidianExclusions::MatchNative(std::string_view relative) const {
  if (rules_.empty()) return false;
  return matchCandidate(core::ToLower(trimSlashes(relative)));
}

std::string obsidianTopLevelFolder(std::string_view relative) {
  std::string path = core::ReplaceAll(relative, "\\", "/");
  std::string_view p = trimSlashes(path);
  // Without a slash the path names something directly in the root, so there is no folder to
  // return.
  if (p.find('/') == std::string_view::npos) return {};
  return std::string(firstElement(p));
}

std::string firstObsidianSegment(std::string_view relative) {
  std::string path = core::ReplaceAll(relative, "\\", "/");
  return std::string(firstElement(trimSlashes(path)));
}

int64_t countObsidianSupportedFiles(const core::Context& ctx, const std::string& dir) {
  int64_t count = 0;
  (void)platform::WalkDir(dir, [&](const std::string&, const platform::DirEntry* d, const core::Error& err) {
    // Cancelling ends the walk, and the count reached so far is returned with nothing to mark it
    // as partial.
    if (ctx.Done()) return platform::SkipAll;
    // Unreadable entries are passed over, so they lower the count instead of ending the walk.
    if (err || d == nullptr || d->Type() != platform::FileType::Regular) return core::Error();
    const std::string& name = d->Name();
    if (name.starts_with('.')) return core::Error();
    std::string ext = core::ToLower(core::filepath::Ext(name));
    if (ext == ".md" || ext == ".txt") ++count;
    return core::Error();
  });
  return count;
}

std::string obsidianRecordRelativePath(std::string_view vaultName, std::string_view displayOrigin) {
  std::string_view trimmed = core::TrimSpace(displayOrigin);
  if (trimmed.empty()) return {};
  std::string path = core::ReplaceAll(trimmed, "\\", "/");
  std::string_view p = trimSlashes(path);
  // The vault name goes only as a whole first element, compared with case: for "Work",
  // "Work/a/b.md" gives "a/b.md" while "Workshop/b.md" stays as it is.
  if (!vaultName.empty() && p.size() > vaultName.size() && p.starts_with(vaultName) && p[vaultName.size()] == '/') {
    p.remove_prefix(vaultName.size() + 1);
  }
  return std::string(p);
}

std::vector<ObsidianVaultFolder> sortedObsidianFolders(const std::map<std::string, ObsidianVaultFolder>& folders) {
  std::vector<std::pair<std::string, ObsidianVaultFolder>> keyed;
  keyed.reserve(folders.size());
  for (const auto& [_, folder] : folders) keyed.emplace_back(core::ToLower(folder.Name), folder);
  // Names that differ only in case compare equal here, and the stable sort keeps them in the map's
  // key order, so the result is the same each time.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ObsidianVaultFolder> out;
  out.reserve(keyed.size());
  for (auto& [_, folder] : keyed) out.push_back(std::move(folder));
  return out;
}

}  // namespace vemo::sources
