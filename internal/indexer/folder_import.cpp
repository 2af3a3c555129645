#include "internal/indexer/folder_import.h"

#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/platform/walk.h"

namespace vemo::indexer {

namespace {

struct Discovery {
  std::vector<std::string> files;
  std::vector<core::Error> errors;
  std::vector<RefusedFile> refused;  // names relative to the folder
  int failed = 0;
  int unsupported = 0;
};

// The path relative to dir for a person to read: the path itself when it
// cannot be formed.
std::string shownName(const std::string& dir, const std::string& path) {
  auto rel = core::filepath::Rel(dir, path);
  return rel && *rel != "." ? *rel : path;
}

Discovery discover(const std::string& dir) {
  Discovery d;
  core::Error walkErr = platform::WalkDir(
      dir, [&](const std::string& path, const platform::DirEntry* e, const core::Error& err) -> core::Error {
        if (err) {
          ++d.failed;
          d.errors.push_back(core::Errorf("discover {}: {}", path, err));
          d.refused.push_back({shownName(dir, path), "could not be read: " + err.message()});
          if (e != nullptr && e->IsDir()) return platform::SkipDir;
          return {};
        }
        if (e->IsDir()) return {};
        std::string reason = refusedEntryReason(path, e->Type() == platform::FileType::Regular,
                                                e->Type() == platform::FileType::Symlink);
        if (!reason.empty()) {
          ++d.unsupported;
          d.refused.push_back({shownName(dir, path), std::move(reason)});
          return {};
        }
        d.files.push_back(path);
        return {};
      });
  // The callback returns no error of its own, so the walk ends without one.
  (void)walkErr;
  return d;
}

// The path relative to dir, or nullopt when it cannot be formed or leaves
// dir (names dir itself, is absolute, or climbs to a parent).
std::optional<std::string> safeRelative(const std::string& dir, const std::string& path) {
  auto rel = core::filepath::Rel(dir, path);
  if (!rel) return std::nullopt;
  const std::string& r = *rel;
  if (r == "." || r.starts_with('/') || r == ".." || r.starts_with("../")) return std::nullopt;
  return r;
}

}  // namespace

IngestOutcome ingestDirResultAtSources(Indexer& ix, const core::Context& ctx, const std::string& dir,
                                       const std::map<std::string, sources::SourceIdentity>& sources,
                                       const sources::SourceIdentity* sourceRoot) {
  Discovery disc = discover(dir);
  IngestOutcome out;
  IngestResult& res = out.Result;
  res.Failed += disc.failed;
  res.Unsupported += disc.unsupported;
  // An upload's file is named as the browser sent it (its staged name may
  // carry a number that kept it apart from a namesake).
  auto refuse = [&ix, &sources, sourceRoot](RefusedFile f) {
    if (!ix.OnRefusedFile) return;
    if (sourceRoot == nullptr) {
      auto it = sources.find(f.Name);
      if (it != sources.end() && it->second.DisplayOrigin.starts_with(sources::UploadStableOriginPrefix)) {
        f.Name = it->second.DisplayOrigin.substr(sources::UploadStableOriginPrefix.size());
      }
    }
    ix.OnRefusedFile(f);
  };
  for (RefusedFile& f : disc.refused) refuse(std::move(f));
  const int n = static_cast<int>(disc.files.size());

  for (int i = 0; i < n; ++i) {
    const std::string& path = disc.files[static_cast<size_t>(i)];
    if (core::Error cerr = ctx.Err()) {
      res.Cancelled += n - i;
      out.Err = cerr;
      return out;
    }
    auto rel = safeRelative(dir, path);
    if (!rel) {
      ++res.Failed;
      ix.report("error on {}: could not derive a safe relative upload path", path);
      refuse({shownName(dir, path), "could not derive a safe relative upload path"});
      continue;
    }
    sources::SourceIdentity identity;
    if (sourceRoot != nullptr) {
      identity.IdentityOrigin = path;
      identity.DisplayOrigin = sources::FolderFileDisplayOrigin(sourceRoot->displayOrigin(), *rel);
    } else {
      auto it = sources.find(*rel);
      if (it == sources.end() || core::TrimSpace(it->second.IdentityOrigin).empty()) {
        ++res.Failed;
        ix.report("error on {}: upload source identity was not provided", *rel);
        refuse({*rel, "upload source identity was not provided"});
        continue;
      }
      identity = it->second;
    }
    ix.beginImportFile(i + 1, n, identity);
    IngestOutcome file = IngestFileResultAtSource(ix, ctx, path, identity);
    res += file.Result;
    if (!file.Err || file.Result.Skipped > 0) continue;
    if (file.Err.Is(core::ErrCanceled) || ctx.Done()) {
      res.Cancelled += n - i - 1;
      out.Err = file.Err;
      return out;
    }
    ix.report("error on {}: {}", *rel, file.Err.message());
    if (file.Result.Failed > 0 || file.Result.Unsupported > 0) refuse({*rel, file.Err.message()});
    if (file.Err.Is(ErrReplacementRollback) || ix.Manifest->PersistenceError()) {
      out.Err = file.Err;
      return out;
    }
  }

  if (res.Succeeded > 0) return out;
  std::vector<core::Error> errs;
  errs.push_back(core::Errorf("{} ({} failed, {} skipped, {} unsupported)", ErrNoFilesImported, res.Failed, res.Skipped,
                              res.Unsupported));
  for (core::Error& e : disc.errors) errs.push_back(std::move(e));
  out.Err = core::Join(std::move(errs));
  return out;
}

}  // namespace vemo::indexer
