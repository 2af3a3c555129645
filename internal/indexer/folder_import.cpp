#include "internal/indexer/folder_import.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import_batch.h"
#include "internal/platform/walk.h"
#include "internal/store/store.h"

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

// The files and refusals of the tree at dir, in walk order. enough, when
// given, is asked before each entry and ends the walk there once it says so.
Discovery discover(const std::string& dir, const std::function<bool(const Discovery&)>& enough = nullptr) {
  Discovery d;
  core::Error walkErr = platform::WalkDir(
      dir, [&](const std::string& path, const platform::DirEntry* e, const core::Error& err) -> core::Error {
        if (enough && enough(d)) return platform::SkipAll;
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
  // The callback returns no error of its own (SkipAll ends the walk
  // quietly), so the walk ends without one.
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

// Whether a file's failure came from a search index that stopped answering
// rather than from the file: the file found the index not running, or the
// index held the file's request past its bound, or the index, asked at
// once, gives no answer (no connection, a cut or timed-out request, a 5xx
// status). A file that failed while the index was down is
// not judged: it belongs to the rest of the import.
bool searchIndexStopped(const Indexer& ix, const core::Error& fileErr) {
  if (fileErr.Is(ErrSearchIndexUnavailable)) return true;
  // A request the index held past its bound: asking again would only wait
  // as long once more.
  if (fileErr.Is(store::ErrHeld)) return true;
  // A write the index never answered (refused, cut off): it stopped, even
  // when it answers again by now (the launcher starts a search index that
  // ended again at once), since the file's change did not finish.
  if (fileErr.Is(store::ErrNoAnswer)) return true;
  if (!ix.Store) return false;
  auto points = ix.Store->Count();
  if (points) return false;
  const auto* status = points.error().As<store::StatusError>();
  return status == nullptr || status->Status >= 500;
}

// Whether the served search index counts as not answering now, as every
// client sharing its watch finds it (a later step of a file that was
// imported, such as its analysis, may have met it and gone on without it).
bool searchIndexNotAnswering(const Indexer& ix) {
  if (!ix.Store) return false;
  const std::shared_ptr<store::IndexWatch>& watch = ix.Store->Options().Watch;
  return watch && watch->Now().NotAnswering;
}

}  // namespace

ImportableCount CountImportableFiles(const core::Context& ctx, const std::string& dir, int64_t most) {
  ImportableCount out;
  Discovery d = discover(dir, [&](const Discovery& sofar) {
    if (static_cast<int64_t>(sofar.files.size()) > most) {
      out.MoreThanMost = true;
      return true;
    }
    if (ctx.Err()) {
      out.Cut = true;
      return true;
    }
    return false;
  });
  // The last entry of a walk is asked about by no later one.
  if (static_cast<int64_t>(d.files.size()) > most) out.MoreThanMost = true;
  out.Files = out.MoreThanMost ? most : static_cast<int64_t>(d.files.size());
  return out;
}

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

  // Each file's identity, or why it has none, formed before the first
  // import so that a batch's marker can name the documents it may change.
  struct Planned {
    std::optional<sources::SourceIdentity> identity;
    std::string rel;      // for the log
    std::string shown;    // for OnRefusedFile
    std::string refusal;
  };
  std::vector<Planned> plan(static_cast<size_t>(n));
  std::vector<std::string> ids(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string& path = disc.files[static_cast<size_t>(i)];
    Planned& p = plan[static_cast<size_t>(i)];
    auto rel = safeRelative(dir, path);
    if (!rel) {
      p.rel = path;
      p.shown = shownName(dir, path);
      p.refusal = "could not derive a safe relative upload path";
      continue;
    }
    p.rel = p.shown = *rel;
    sources::SourceIdentity identity;
    if (sourceRoot != nullptr) {
      identity.IdentityOrigin = path;
      identity.DisplayOrigin = sources::FolderFileDisplayOrigin(sourceRoot->displayOrigin(), *rel);
    } else {
      auto it = sources.find(*rel);
      if (it == sources.end() || core::TrimSpace(it->second.IdentityOrigin).empty()) {
        p.refusal = "upload source identity was not provided";
        continue;
      }
      identity = it->second;
    }
    ids[static_cast<size_t>(i)] = DocIDFor(identity.IdentityOrigin);
    p.identity = std::move(identity);
  }

  // The files go in batches that share their durable points; every way out
  // of the loop ends the batch in progress, so that what was stored stays.
  ImportBatch batch(ix, std::move(ids), ix.BatchLimits);
  ImportBatch* const outer = std::exchange(ix.batch, &batch);
  auto finish = [&]() -> IngestOutcome& {
    ix.batch = outer;
    if (core::Error err = batch.Commit()) out.Err = core::Join(out.Err, err);
    return out;
  };
  for (int i = 0; i < n; ++i) {
    const std::string& path = disc.files[static_cast<size_t>(i)];
    const Planned& p = plan[static_cast<size_t>(i)];
    if (core::Error cerr = ctx.Err()) {
      res.Cancelled += n - i;
      out.Err = cerr;
      return finish();
    }
    // An index that stopped answering during the files before ends the
    // import before this one: it would only meet it again, request after
    // request. This file and the rest are left for a later run.
    if (i > 0 && searchIndexNotAnswering(ix)) {
      ix.report("stopped before {}: the search index does not answer", p.rel);
      out.Err = core::Errorf("{} before {}", ErrSearchIndexStopped, p.rel);
      return finish();
    }
    if (!p.identity) {
      ++res.Failed;
      ix.report("error on {}: {}", p.rel, p.refusal);
      refuse({p.shown, p.refusal});
      continue;
    }
    batch.Next(static_cast<size_t>(i));
    ix.beginImportFile(i + 1, n, *p.identity);
    // A library that refused changes before the file refuses it without
    // asking the index: the index is not asked then either.
    const bool libraryTookChanges = !ix.Manifest->PersistenceError();
    IngestOutcome file = IngestFileResultAtSource(ix, ctx, path, *p.identity);
    // A search index that stopped answering ends the import here, cut
    // short: this file and the rest are left for a later run, none of them
    // counted or refused as a file that failed.
    if (file.Err && file.Result.Failed > 0 && libraryTookChanges && !file.Err.Is(core::ErrCanceled) &&
        !ctx.Done() && searchIndexStopped(ix, file.Err)) {
      file.Result.Failed = 0;
      res += file.Result;
      ix.report("stopped at {}: the search index does not answer: {}", p.rel, file.Err.message());
      out.Err = core::Errorf("{} at {}: {}", ErrSearchIndexStopped, p.rel, file.Err);
      return finish();
    }
    res += file.Result;
    if (batch.FileDone()) {
      if (core::Error err = batch.Commit()) {
        // The manifest is unhealthy now: nothing more can be imported.
        out.Err = core::Join(file.Err, err);
        ix.batch = outer;
        return out;
      }
    }
    if (!file.Err || file.Result.Skipped > 0) continue;
    if (file.Err.Is(core::ErrCanceled) || ctx.Done()) {
      res.Cancelled += n - i - 1;
      out.Err = file.Err;
      return finish();
    }
    // The file was imported, and a later step of it (its analysis or its
    // connection notes) got no answer from the index: the import stops
    // here, and the file counts as imported, never as one that failed.
    if (file.Result.Succeeded > 0 && file.Err.Is(store::ErrNoAnswer)) {
      ix.report("stopped after {}: the search index does not answer: {}", p.rel, file.Err.message());
      out.Err = core::Errorf("{} after {}: {}", ErrSearchIndexStopped, p.rel, file.Err);
      return finish();
    }
    ix.report("error on {}: {}", p.rel, file.Err.message());
    if (file.Result.Failed > 0 || file.Result.Unsupported > 0) refuse({p.rel, file.Err.message()});
    if (file.Err.Is(ErrReplacementRollback) || ix.Manifest->PersistenceError()) {
      out.Err = file.Err;
      return finish();
    }
  }
  finish();

  if (res.Succeeded > 0 || out.Err) return out;
  std::vector<core::Error> errs;
  errs.push_back(core::Errorf("{} ({} failed, {} skipped, {} unsupported)", ErrNoFilesImported, res.Failed, res.Skipped,
                              res.Unsupported));
  for (core::Error& e : disc.errors) errs.push_back(std::move(e));
  out.Err = core::Join(std::move(errs));
  return out;
}

}  // namespace vemo::indexer
