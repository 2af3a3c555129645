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
  int failed = 0;
  int unsupported = 0;
};

Discovery discover(const std::string& dir) {
  Discovery d;
  core::Error walkErr = platform::WalkDir(
      dir, [&](const std::string& path, const platform::DirEntry* e, const core::Error& err) -> core::Error {
        if (err) {
          ++d.failed;
          d.errors.push_back(core::Errorf("discover {}: {}", path, err));
          if (e != nullptr && e->IsDir()) return platform::SkipDir;
          return {};
        }
        if (e->IsDir()) return {};
        if (e->Type() != platform::FileType::Regular || !supportedFile(path)) {
          ++d.unsupported;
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
