// The vault root, the preview scan and its token, and the names derived
// from a vault.
#include "internal/sources/obsidian_vault.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/net/url.h"
#include "internal/platform/filepath.h"
#include "internal/platform/walk.h"
#include "internal/sources/obsidian_note.h"

namespace vemo::sources {

namespace {

// Values past the cap are dropped silently. Callers count separately, so totals stay exact when a
// list is cut.
void appendCapped(std::vector<std::string>& list, std::string value, size_t cap) {
  if (list.size() < cap) list.push_back(std::move(value));
}

// The first element of a path read from disk ("/" only separates there),
// when it has at least two.
std::string nativeTopLevelFolder(std::string_view relative) {
  // "a/b.md" gives "a", and "b.md" in the vault root gives "".
  size_t slash = relative.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

std::string nativeFirstSegment(std::string_view relative) {
  return std::string(relative.substr(0, relative.find('/')));
}

// The listed part of a sorted list of texts, and how many were left out.
void takeSorted(std::vector<std::string> all, std::vector<std::string>& listed, int64_t& omitted) {
  // Sorting comes before the cut, so the listed part is the alphabetical beginning whatever order
  // the texts came in. Moving strings out does not change the vector's size, so the count of
  // omitted ones is still right.
  std::sort(all.begin(), all.end());
  const size_t n = std::min(all.size(), maxObsidianPreviewPaths);
  listed.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.begin() + static_cast<long>(n)));
  omitted = static_cast<int64_t>(all.size() - n);
}

}  // namespace

// --- names derived from a vault -------------------------------------------

std::string obsidianVaultFingerprint(std::string_view root) {
  static constexpr char kHex[] = "0123456789abcdef";
  const core::Digest256 sum = core::SHA256(root);
  // The first 12 digest bytes become 24 hex digits, high half first: 0xA7 is written as "a7". Only
  // the root's text goes in, so a vault moved to another path gets another fingerprint.
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kHex[sum[i] >> 4];
    out[2 * i + 1] = kHex[sum[i] & 0xF];
  }
  return out;
}

// The closing "/" ends the fingerprint, so finish can pick out this vault's records with a plain
// prefix test.
std::string obsidianOriginPrefix(std::string_view root) {
  return std::string(ObsidianVaultOriginPrefix) + obsidianVaultFingerprint(root) + "/";
}

std::string escapedObsidianRelativePath(std::string_view relative) {
  std::string out;
  out.reserve(relative.size() + 16);
  bool first = true;
  // Split before escaping, so the slashes between elements survive while the names are escaped.
  for (std::string_view element : core::Split(relative, "/")) {
    if (!first) out += '/';
    first = false;
    out += net::PathEscape(element);
  }
  return out;
}

std::string obsidianOpenURL(std::string_view vaultName, std::string_view relative) {
  // Both values are escaped, as an "&" or "#" in a name would otherwise end the value early.
  return "obsidian://open?file=" + net::QueryEscape(relative) + "&vault=" + net::QueryEscape(vaultName);
}

bool excludedObsidianDirectory(std::string_view name) {
  // The dot test also covers ".obsidian", the settings folder that canonicalObsidianRoot asks for.
  std::string n = core::ToLower(core::TrimSpace(name));
  return n.starts_with('.') || n == "cache" || n == "caches" || n == "plugin" || n == "plugins" || n == "__pycache__" ||
         n == "node_modules";
}

// --- the library's duplicate choice ----------------------------------------

obsidianHashIndex::obsidianHashIndex(const std::vector<ObsidianStoredRecord>& records) {
  // The earlier indexed record wins, and the smaller id breaks a tie, so the choice does not
  // depend on the order of the records. Two candidates per hash are enough, because findDuplicate
  // leaves out a single document.
  auto better = [](const Candidate& a, const Candidate& b) {
    return a.indexedAt.Before(b.indexedAt) || (a.indexedAt.Equal(b.indexedAt) && a.docID < b.docID);
  };
  for (const ObsidianStoredRecord& r : records) {
    Candidate c{r.DocID, r.IndexedAt};
    auto [it, inserted] = byHash_.try_emplace(r.Hash, Best{c, std::nullopt});
    if (inserted) continue;
    Best& best = it->second;
    if (better(c, best.first)) {
      // The former best moves down to second. It beats whatever stood there, so that one can be
      // forgotten.
      best.second = std::move(best.first);
      best.first = std::move(c);
    } else if (!best.second || better(c, *best.second)) {
      best.second = std::move(c);
    }
  }
}

std::optional<std::string> obsidianHashIndex::findDuplicate(std::string_view hash,
                                                            std::string_view excludeDocID) const {
  std::string_view want = core::TrimSpace(hash);
  // An empty hash never finds a duplicate, even if stored records have one.
  if (want.empty()) return std::nullopt;
  auto it = byHash_.find(std::string(want));
  if (it == byHash_.end()) return std::nullopt;
  if (it->second.first.docID != excludeDocID) return it->second.first.docID;
  if (it->second.second) return it->second.second->docID;
  return std::nullopt;
}

// --- the vault root ----------------------------------------------------------

core::Result<std::string> canonicalObsidianRoot(std::string_view submitted) {
  std::string cleaned = core::filepath::Clean(core::TrimSpace(submitted));
  // An empty path is cleaned to ".", so this refuses both.
  if (cleaned == ".") return std::unexpected(core::NewError("Obsidian vault path required"));
  if (!core::filepath::IsAbs(cleaned)) {
    return std::unexpected(core::NewError("enter the full path to the Obsidian vault folder"));
  }
  // Links are resolved before the root is used for the fingerprint, so a vault reached through a
  // link and through its real path gets the same origins.
  auto resolved = platform::EvalSymlinks(cleaned);
  if (!resolved) return std::unexpected(core::Errorf("open Obsidian vault: {}", resolved.error()));
  auto info = platform::Stat(*resolved);
  if (!info) return std::unexpected(core::Errorf("open Obsidian vault: {}", info.error()));
  if (!info->IsDir()) return std::unexpected(core::NewError("the Obsidian vault path is not a folder"));
  auto settings = platform::Stat(core::filepath::Join(*resolved, ".obsidian"));
  if (!settings || !settings->IsDir()) {
    return std::unexpected(core::NewError(
        "this folder has no .obsidian directory; choose an Obsidian vault, or use ordinary folder import"));
  }
  return core::filepath::Clean(*resolved);
}

core::Result<std::string> CanonicalObsidianVaultRoot(std::string_view submitted) {
  return canonicalObsidianRoot(submitted);
}

// --- the scan ----------------------------------------------------------------

namespace {

// Holds the state of one scan. The walk calls visit for each entry, visit hands supported files to
// note, and finish derives the deletions, lists and token once the walk is over. run moves the
// preview out, so an instance serves for a single run.
class vaultScan {
 public:
  vaultScan(const core::Context& ctx, const ObsidianLibrary& library, const ObsidianExclusions& exclusions,
            const ObsidianVaultHooks& hooks, std::string root, platform::FileInfo rootInfo,
            std::vector<ObsidianStoredRecord> stored)
      : ctx_(ctx),
        library_(library),
        exclusions_(exclusions),
        hooks_(hooks),
        rootInfo_(std::move(rootInfo)),
        stored_(std::move(stored)),
        index_(stored_) {
    // The root is set first because the name and the origin prefix are derived from it.
    preview_.Root = std::move(root);
    preview_.VaultName = core::filepath::Base(preview_.Root);
    preview_.OriginPrefix = obsidianOriginPrefix(preview_.Root);
    preview_.Exclusions = exclusions_.Rules();
    // Stores pointers into stored_, which must not change afterwards.
    for (const ObsidianStoredRecord& r : stored_) byID_.emplace(r.DocID, &r);
  }

  core::Result<ObsidianVaultPreview> run() {
    core::Error walkErr =
        platform::WalkDir(preview_.Root, [this](const std::string& path, const platform::DirEntry* d,
                                                const core::Error& err) { return visit(path, d, err); });
    // Checked before walkErr: a cancelled scan stops the walk with SkipAll, which is no error of
    // the walk itself, and would otherwise pass for a complete one.
    if (failure_) return std::unexpected(failure_);
    if (walkErr) return std::unexpected(walkErr);
    finish();
    return std::move(preview_);
  }

 private:
  // Any error counted here makes SafeToApply false in finish, even when its line no longer fits in
  // the list.
  void readError(std::string line) {
    ++preview_.ReadErrors;
    appendCapped(preview_.Errors, std::move(line), maxObsidianErrorLines);
  }

  // Creates the record on first use. References into a std::map stay valid when others are added.
  ObsidianVaultFolder& folder(const std::string& name) {
    auto [it, _] = folders_.try_emplace(name, ObsidianVaultFolder{name, 0, false});
    return it->second;
  }

  void countForFolder(std::string_view relative) {
    std::string top = nativeTopLevelFolder(relative);
    if (!top.empty()) ++folder(top).Notes;
  }

  // Sorts one entry into its class. After an error a folder is skipped whole, while after a file
  // the walk goes on with the next entry, so one bad place does not end the scan.
  core::Error visit(const std::string& path, const platform::DirEntry* d, const core::Error& err) {
    if (core::Error done = ctx_.Err()) {
      failure_ = done;
      return platform::SkipAll;
    }
    const bool isDir = d != nullptr && d->IsDir();
    auto rel = core::filepath::Rel(preview_.Root, path);
    if (!rel) {
      readError("could not derive a vault-relative path");
      return isDir ? platform::SkipDir : core::Error();
    }
    const std::string& relative = *rel;
    if (err) {
      readError(relative + ": " + err.message());
      return isDir ? platform::SkipDir : core::Error();
    }
    if (relative == "." || d == nullptr) return {};

    if (isDir) {
      // Rules are tested before the built-in list, so a folder that both would skip is reported
      // under the rules with its notes counted. A skipped "Work/Old" with 7 notes adds 7 to
      // SkippedByRule and to the folder "Work", which is marked excluded.
      if (exclusions_.MatchNative(relative)) {
        // The walk won't enter this folder, so its notes have to be counted here.
        int64_t notes = countObsidianSupportedFiles(ctx_, path);
        preview_.SkippedByRule += notes;
        appendCapped(preview_.SkippedByRulePaths, relative + "/", maxObsidianPreviewPaths);
        ObsidianVaultFolder& f = folder(nativeFirstSegment(relative));
        f.Notes += notes;
        f.Excluded = true;
        return platform::SkipDir;
      }
      // Skipped without counting the notes inside; only the folder itself is recorded.
      if (excludedObsidianDirectory(d->Name())) {
        ++preview_.ExcludedDirs;
        appendCapped(preview_.ExcludedPaths, relative + "/", maxObsidianExcludedPaths);
        return platform::SkipDir;
      }
      // A fault from the hook is handled like a folder that can't be listed.
      if (hooks_.listFolder) {
        if (core::Error fault = hooks_.listFolder(relative)) {
          readError(relative + ": " + fault.message());
          return platform::SkipDir;
        }
      }
      return {};
    }

    if (d->Type() != platform::FileType::Regular || d->Name().starts_with('.')) {
      ++preview_.ExcludedFiles;
      return {};
    }
    std::string ext = core::ToLower(core::filepath::Ext(d->Name()));
    if (ext != ".md" && ext != ".txt") {
      ++preview_.Unsupported;
      return {};
    }
    // Only ".md" notes get the Markdown rewrite; ".txt" files keep their wording.
    note(path, relative, ext == ".md");
    return {};
  }

  void unreadable(const std::string& relative) {
    // Counted apart from ReadErrors, so a single unreadable note does not make SafeToApply false.
    ++preview_.SkippedUnreadable;
    appendCapped(preview_.SkippedUnreadablePaths, relative, maxObsidianPreviewPaths);
  }

  void note(const std::string& path, const std::string& relative, bool markdown) {
    // Returns before the note enters present_. If the library holds a record of it, finish
    // therefore lists that record as deleted and, by its path, as removed by a rule.
    if (exclusions_.MatchNative(relative)) {
      ++preview_.SkippedByRule;
      appendCapped(preview_.SkippedByRulePaths, relative, maxObsidianPreviewPaths);
      countForFolder(relative);
      return;
    }
    countForFolder(relative);
    SourceIdentity identity;
    identity.DisplayOrigin = preview_.VaultName + "/" + relative;
    // The identity comes from the fingerprint and the relative path, so a renamed note gets
    // another origin.
    identity.IdentityOrigin = preview_.OriginPrefix + escapedObsidianRelativePath(relative);
    const std::string docID = library_.DocIDFor(identity.IdentityOrigin);
    // Recorded before the read: a note that can't be read still exists, and its stored record must
    // not appear among the deleted ones.
    present_.insert(docID);

    auto read = extractObsidianFileAtDisplayOriginWithHooks(ctx_, preview_.Root, rootInfo_, path, hooks_);
    if (!read) {
      unreadable(relative);
      return;
    }
    std::string normalized = markdown ? NormalizeObsidianMarkdown(read->Text) : std::move(read->Text);
    std::string_view text = core::TrimSpace(normalized);
    // A note with nothing left after the rewrite and trimming is listed with the unreadable ones
    // and gets no entry.
    if (text.empty()) {
      unreadable(relative);
      return;
    }

    ObsidianVaultFile entry;
    entry.Path = path;
    entry.RelativePath = relative;
    // Hashes the rewritten, trimmed text, so editing a display-only key such as "cssclass" leaves
    // the note unchanged.
    entry.Hash = library_.HashContent(text);
    auto stored = byID_.find(docID);
    if (stored == byID_.end()) {
      entry.Status = "new";
      ++preview_.New;
    } else if (stored->second->Hash == entry.Hash) {
      entry.Status = "unchanged";
      ++preview_.Unchanged;
    } else {
      entry.Status = "changed";
      entry.PreviousHash = stored->second->Hash;
      ++preview_.Changed;
    }
    // A copy in the library is preferred to one in this scan. If "a.md" and then "b.md" hold the
    // same new text, "a.md" has no duplicate and "b.md" names the id of "a.md".
    if (auto dup = index_.findDuplicate(entry.Hash, docID)) {
      entry.DuplicateOf = std::move(*dup);
    } else if (auto planned = planned_.find(entry.Hash); planned != planned_.end() && planned->second != docID) {
      entry.DuplicateOf = planned->second;
    }
    // Copies keep their entry and status, so this number overlaps with New, Unchanged and Changed.
    if (!entry.DuplicateOf.empty()) ++preview_.ExactCopies;
    // Does nothing when the hash is already present, so the first note of the scan stays the one
    // that later copies refer to.
    planned_.try_emplace(entry.Hash, docID);

    identity.OpenURL = obsidianOpenURL(preview_.VaultName, relative);
    identity.ObsidianMarkdown = markdown;
    identity.ReadOnlyVault = true;
    identity.VaultRoot = preview_.Root;
    identity.VaultRootInfo = rootInfo_;
    identity.ExpectedHash = entry.Hash;
    entry.Identity = std::move(identity);
    ++preview_.Files;
    preview_.Entries.push_back(std::move(entry));
  }

  void finish() {
    std::unordered_set<std::string> removedByRule;
    std::vector<std::string> removedPaths;
    for (const ObsidianStoredRecord& r : stored_) {
      // Records of other vaults and other sources lack this prefix and are left alone.
      if (!r.Origin.starts_with(preview_.OriginPrefix) || present_.contains(r.DocID)) continue;
      preview_.DeletedRecords.push_back(r);
      std::string relative = obsidianRecordRelativePath(preview_.VaultName, r.DisplayOrigin);
      // Uses Match, as the path comes from a stored display origin and not from disk. The insert
      // makes an id that occurs twice count once.
      if (!relative.empty() && exclusions_.Match(relative) && removedByRule.insert(r.DocID).second) {
        removedPaths.push_back(std::move(relative));
      }
    }
    preview_.Deleted = static_cast<int64_t>(preview_.DeletedRecords.size());
    preview_.RemovedByRule = static_cast<int64_t>(removedByRule.size());

    // Both sorts must come before the path lists and the token, which follow the order of these
    // vectors.
    std::sort(preview_.Entries.begin(), preview_.Entries.end(),
              [](const ObsidianVaultFile& a, const ObsidianVaultFile& b) { return a.RelativePath < b.RelativePath; });
    std::sort(preview_.DeletedRecords.begin(), preview_.DeletedRecords.end(),
              [](const ObsidianStoredRecord& a, const ObsidianStoredRecord& b) { return a.DocID < b.DocID; });

    for (const ObsidianVaultFile& e : preview_.Entries) {
      if (e.Status == "new") appendCapped(preview_.NewPaths, e.RelativePath, maxObsidianPreviewPaths);
      if (e.Status == "changed") appendCapped(preview_.ChangedPaths, e.RelativePath, maxObsidianPreviewPaths);
    }
    std::vector<std::string> deletedPaths;
    deletedPaths.reserve(preview_.DeletedRecords.size());
    const std::string vaultPrefix = preview_.VaultName + "/";
    for (const ObsidianStoredRecord& r : preview_.DeletedRecords) {
      // A record without a display origin has no path to show, so its title stands in.
      std::string_view shown = core::TrimSpace(r.DisplayOrigin);
      if (shown.empty()) {
        deletedPaths.push_back("Stored note: " + std::string(core::TrimSpace(r.Title)));
      } else {
        std::string slashed = core::ReplaceAll(shown, "\\", "/");
        deletedPaths.emplace_back(core::TrimPrefix(slashed, vaultPrefix));
      }
    }
    takeSorted(std::move(deletedPaths), preview_.DeletedPaths, preview_.DeletedPathsOmitted);
    takeSorted(std::move(removedPaths), preview_.RemovedByRulePaths, preview_.RemovedByRuleOmitted);
    // The total less what was listed: with New at 130 and 100 paths listed, 30 were omitted.
    preview_.NewPathsOmitted = preview_.New - static_cast<int64_t>(preview_.NewPaths.size());
    preview_.ChangedPathsOmitted = preview_.Changed - static_cast<int64_t>(preview_.ChangedPaths.size());
    preview_.SkippedUnreadableOmitted =
        preview_.SkippedUnreadable - static_cast<int64_t>(preview_.SkippedUnreadablePaths.size());
    preview_.Folders = sortedObsidianFolders(folders_);
    // A folder that failed to list leaves its notes out of present_, so their records look
    // deleted. Hence one read error is enough to make this false, as is a scan with neither notes
    // nor deletions.
    preview_.SafeToApply = preview_.ReadErrors == 0 && preview_.Files + preview_.Deleted > 0;
    // Comes last, because the token covers RemovedByRule and the sorted entries set above.
    preview_.Token = obsidianPreviewToken(preview_);
  }

  // The four references are borrowed, so what they refer to must outlive the scan.
  const core::Context& ctx_;
  const ObsidianLibrary& library_;
  const ObsidianExclusions& exclusions_;
  const ObsidianVaultHooks& hooks_;
  platform::FileInfo rootInfo_;
  std::vector<ObsidianStoredRecord> stored_;
  // Members are built in order of declaration, so stored_ has to stay above this index, which is
  // made from it.
  obsidianHashIndex index_;
  std::unordered_map<std::string, const ObsidianStoredRecord*> byID_;
  std::unordered_set<std::string> present_;
  std::unordered_map<std::string, std::string> planned_;
  std::map<std::string, ObsidianVaultFolder> folders_;
  ObsidianVaultPreview preview_;
  core::Error failure_;
};

}  // namespace

core::Result<ObsidianVaultPreview> ScanObsidianVaultExcluding(const core::Context& ctx, std::string_view submitted,
                                                              const ObsidianLibrary& library,
                                                              const ObsidianExclusions& exclusions) {
  return ScanObsidianVaultExcludingWithHooks(ctx, submitted, library, exclusions, {});
}

core::Result<ObsidianVaultPreview> ScanObsidianVaultExcludingWithHooks(const core::Context& ctx,
                                                                       std::string_view submitted,
                                                                       const ObsidianLibrary& library,
                                                                       const ObsidianExclusions& exclusions,
                                                                       const ObsidianVaultHooks& hooks) {
  // Asked before the disk is touched, since no note can be compared without the stored records.
  if (!library.available()) return std::unexpected(core::NewError("source manifest is unavailable"));
  auto root = canonicalObsidianRoot(submitted);
  if (!root) return std::unexpected(root.error());
  // This identity is checked again for each note read, through openPinnedObsidianRoot. If the
  // vault folder is replaced during the scan, the reads fail instead of mixing two vaults.
  auto rootInfo = platform::Stat(*root);
  if (!rootInfo) return std::unexpected(core::Errorf("open Obsidian vault identity: {}", rootInfo.error()));
  if (!rootInfo->IsDir()) {
    return std::unexpected(core::NewError("open Obsidian vault identity: selected path is not a directory"));
  }
  // The stored records are fetched once, so the whole scan compares against the same list.
  vaultScan scan(ctx, library, exclusions, hooks, std::move(*root), std::move(*rootInfo), library.List());
  return scan.run();
}

// Condenses a preview into one hash, so two previews can be compared by their tokens. Note texts
// enter through their hashes and paths through the identity origins. Error lines and per-folder
// counts are left out.
std::string obsidianPreviewToken(const ObsidianVaultPreview& p) {
  core::Sha256Hasher h;
  // The zero byte after each field keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise
  // hash alike.
  auto field = [&h](std::string_view s) {
    h.Write(s);
    // The length is given because a view made from "\0" alone would be empty.
    h.Write(std::string_view("\0", 1));
  };
  auto number = [&field](int64_t n) { field(std::to_string(n)); };
  field(p.Root);
  number(p.ExcludedDirs);
  number(p.ExcludedFiles);
  number(p.Unsupported);
  number(p.ReadErrors);
  h.Write("rules:");
  // The number of rules goes in ahead of them, so it is fixed where the rules end and the next
  // part begins.
  number(static_cast<int64_t>(p.Exclusions.size()));
  for (const std::string& rule : p.Exclusions) field(rule);
  h.Write("skipped:");
  number(p.SkippedByRule);
  h.Write("removed:");
  number(p.RemovedByRule);
  h.Write("unreadable:");
  number(p.SkippedUnreadable);
  // The order of entries counts, which is why finish sorts them by path first; otherwise the walk
  // order could change the token.
  for (const ObsidianVaultFile& e : p.Entries) {
    field(e.Identity.IdentityOrigin);
    field(e.Hash);
    field(e.PreviousHash);
    field(e.Status);
    field(e.DuplicateOf);
  }
  for (const ObsidianStoredRecord& r : p.DeletedRecords) {
    // Marks each deleted record, which has fewer fields than an entry.
    field("deleted");
    field(r.DocID);
    field(r.Hash);
  }
  return h.SumHex();
}

}  // namespace vemo::sources
