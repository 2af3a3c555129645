#include "internal/indexer/library_repair.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "internal/indexer/links.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/source_basis.h"
#include "internal/persist/persist.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"
#include "internal/sources/extract.h"
#include "internal/sources/source_identity.h"

namespace vemo::indexer {
namespace {

struct recoveryListDisk {
  int SchemaVersion = 1;
  std::vector<RecoveryEntry> Documents;
};

}  // namespace
}  // namespace vemo::indexer

namespace vemo::core::json {
template <>
struct Record<indexer::RecoveryEntry> {
  using T = indexer::RecoveryEntry;
  static constexpr std::string_view Name = "RecoveryEntry";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID),
                      Field("title", &T::Title),
                      Field("origin", &T::Origin),
                      Field("display_origin", &T::DisplayOrigin, OmitEmpty),
                      Field("reason", &T::Reason),
                      Field("readable", &T::Readable)};
  }
};
template <>
struct Record<indexer::recoveryListDisk> {
  using T = indexer::recoveryListDisk;
  static constexpr std::string_view Name = "recoveryListDisk";
  static auto Fields() {
    return std::tuple{Field("schema_version", &T::SchemaVersion), Field("documents", &T::Documents)};
  }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

constexpr std::string_view kRemoveOperation = "remove documents";
constexpr std::string_view kMetadataOperation = "update metadata ";
constexpr std::string_view kImportOperation = "import or replace ";

// The leaves of one document as the store holds them.
struct docPoints {
  std::set<int64_t> leavesWithHash;  // chunk_index of leaves carrying the record's hash
  int64_t leaves = 0;
  std::set<std::string> hashes;
  int64_t summaries = 0;
};

std::string payloadText(const store::PayloadMap& p, std::string_view key) {
  auto it = p.find(std::string(key));
  if (it == p.end() || !it->second.IsString()) return "";
  return it->second.String();
}

// Reads the document points of both levels, chosen keys only.
core::Result<std::map<std::string, docPoints>> scanDocumentPoints(const store::Client& st,
                                                                  const std::map<std::string, std::string>& hashes) {
  std::map<std::string, docPoints> out;
  core::Error err = st.EachPayloadPage(
      LevelLeaf, {std::string(payload::DocID), std::string(payload::ContentHash), std::string(payload::ChunkIndex)},
      [&](std::vector<store::PayloadMap>& page) -> core::Error {
        for (const auto& p : page) {
          const std::string doc = payloadText(p, payload::DocID);
          if (doc.empty()) continue;
          docPoints& d = out[doc];
          ++d.leaves;
          const std::string hash = payloadText(p, payload::ContentHash);
          d.hashes.insert(hash);
          auto want = hashes.find(doc);
          auto idx = p.find(std::string(payload::ChunkIndex));
          if (want != hashes.end() && hash == want->second && idx != p.end() && idx->second.IsNumber()) {
            d.leavesWithHash.insert(payloadInt(idx->second));
          }
        }
        return {};
      });
  if (err) return std::unexpected(err);
  err = st.EachPayloadPage(LevelDocSummary, {std::string(payload::DocID)},
                           [&](std::vector<store::PayloadMap>& page) -> core::Error {
                             for (const auto& p : page) {
                               const std::string doc = payloadText(p, payload::DocID);
                               if (!doc.empty()) ++out[doc].summaries;
                             }
                             return {};
                           });
  if (err) return std::unexpected(err);
  return out;
}

bool wholePassages(const DocRecord& r, const docPoints* d) {
  if (!d) return r.Chunks == 0;
  return d->leaves == r.Chunks && static_cast<int64_t>(d->leavesWithHash.size()) == r.Chunks;
}

std::string describeLeaves(const DocRecord& r, const docPoints* d) {
  const int64_t have = d ? d->leaves : 0;
  if (have == 0) return fmt::format("none of its {} passages are in the search index", r.Chunks);
  if (d && static_cast<int64_t>(d->leavesWithHash.size()) != have)
    return fmt::format("{} of its passages belong to another version (the record names {} passages)",
                       have - static_cast<int64_t>(d->leavesWithHash.size()), r.Chunks);
  return fmt::format("{} of its {} passages are in the search index", have, r.Chunks);
}

std::string titleOf(const DocRecord& r) { return r.Title.empty() ? r.DisplayOrigin : r.Title; }

// The ids a removal marker names; nullopt for any other operation (and for
// a removal of an older form that named none).
std::optional<std::set<std::string>> removalIDs(std::string_view operation) {
  if (!operation.starts_with(kRemoveOperation)) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& f : core::Fields(operation.substr(kRemoveOperation.size()))) ids.insert(std::string(f));
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace

std::string RecoveryListPath(const std::string& dataDir) { return core::filepath::Join(dataDir, "recovery.json"); }

core::Result<std::vector<RecoveryEntry>> ReadRecoveryList(const std::string& dataDir) {
  const std::string path = RecoveryListPath(dataDir);
  auto raw = platform::ReadFile(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return std::vector<RecoveryEntry>{};
    return std::unexpected(raw.error());
  }
  recoveryListDisk disk;
  if (core::Error err = core::json::Unmarshal(*raw, disk))
    return std::unexpected(core::Errorf("read needs-re-import list {}: {}", path, err));
  return std::move(disk.Documents);
}

namespace {
core::Error writeRecoveryList(const std::string& dataDir, const std::vector<RecoveryEntry>& entries,
                              const persist::fileOps& ops) {
  const std::string path = RecoveryListPath(dataDir);
  if (entries.empty()) {
    core::Error err = persist::removeDurable(path, ops);
    if (err && !err.Is(core::ErrNotExist)) return err;
    return {};
  }
  return persist::WriteJSON(path, recoveryListDisk{1, entries}, 0600, ops);
}
}  // namespace

core::Error WriteRecoveryList(const std::string& dataDir, const std::vector<RecoveryEntry>& entries) {
  return writeRecoveryList(dataDir, entries, persist::osFileOps());
}

SourceCheck CheckLocalSource(const core::Context& ctx, const DocRecord& record) {
  SourceCheck out;
  const std::string& path = record.Origin;
  if (path.empty() || !core::filepath::IsAbs(path) || sources::isUploadOrigin(path) || !supportedFile(path))
    return out;
  auto info = platform::Stat(path);
  if (!info || !info->IsRegular()) return out;
  auto read = sources::extractFileAtDisplayOrigin(ctx, path, record.DisplayOrigin);
  if (!read) return out;
  const std::string text(core::TrimSpace(read->Text));
  if (text.empty()) return out;
  out.Readable = true;
  out.Changed = HashContent(text) != record.Hash;
  return out;
}

LibraryRepairOutcome RepairLibraryManifest(const core::Context& ctx, const LibraryRepairOptions& options) {
  LibraryRepairOutcome out;
  const persist::fileOps ops = persist::withOSDefaults(options.Ops);
  auto stop = [&](std::string sentence) {
    out.Attention = std::move(sentence);
    out.Repaired = false;
    return out;
  };

  // The marker: what was in flight.
  const std::string markerPath = core::filepath::Join(options.DataDir, "manifest.json.unhealthy");
  std::optional<ManifestMarker> marker;
  std::string markerBytes;
  if (auto raw = ops.readFile(markerPath)) {
    out.MarkerFound = true;
    markerBytes = *raw;
    marker = ParseManifestMarker(*raw);
    switch (marker->kind) {
      case ManifestMarker::Kind::Transaction:
        out.Found.push_back(fmt::format("The library's safety marker says this change was in flight: {}.",
                                        core::Quote(marker->Operation)));
        break;
      case ManifestMarker::Kind::Health:
        out.Found.push_back(fmt::format("The library's safety marker says a change failed: {}",
                                        core::TrimSpace(marker->Reason)));
        break;
      case ManifestMarker::Kind::Torn:
        out.Found.push_back(
            "The library's safety marker is empty or cut off: a change was only beginning when VE MO stopped, "
            "before it touched the search index.");
        break;
      case ManifestMarker::Kind::Unknown:
        out.Found.push_back(fmt::format("The library's safety marker {} has a form this version does not know.",
                                        markerPath));
        return stop(fmt::format(
            "The library's safety marker {} has a form this version of VE MO does not know, so nothing was changed.",
            markerPath));
    }
  } else if (!raw.error().Is(core::ErrNotExist)) {
    return stop(fmt::format("The library's safety marker {} could not be read ({}), so nothing was changed.",
                            markerPath, raw.error().message()));
  }

  // The records, read through the ordinary loader.
  auto manifest = LoadManifestWithHooks(options.DataDir, options.Ops);
  if (core::Error perr = manifest->PersistenceError(); perr && !manifest->BlockedOnlyByMarker()) {
    out.Found.push_back(fmt::format("The library's record could not be read whole: {}", perr.message()));
    return stop("The library's record (manifest.json) is damaged beyond its safety marker, so nothing was changed.");
  }
  const auto records = manifest->Records();
  std::map<std::string, std::string> hashes;
  for (const DocRecord& r : *records) hashes[r.DocID] = r.Hash;

  if (!options.Store) return stop("The search index is not configured, so nothing was changed.");
  if (auto n = options.Store->Count(); !n) {
    out.Found.push_back(fmt::format("The search index did not answer: {}", n.error().message()));
    return stop("The search index did not answer, so nothing was changed; the repair runs again at the next start.");
  }
  auto scanned = scanDocumentPoints(*options.Store, hashes);
  if (!scanned) {
    out.Found.push_back(fmt::format("The search index could not be read: {}", scanned.error().message()));
    return stop("The search index could not be read, so nothing was changed; the repair runs again at the next start.");
  }
  const auto& points = *scanned;

  const std::optional<std::set<std::string>> removing =
      marker && marker->kind == ManifestMarker::Kind::Transaction ? removalIDs(marker->Operation) : std::nullopt;
  // The documents whose import was in flight: one, or those a batch may
  // have changed. A record of a batch's document written before the batch
  // began was not changed by it.
  std::set<std::string> importing;
  std::optional<core::Time> batchBegan;
  if (marker && marker->kind == ManifestMarker::Kind::Transaction) {
    if (marker->Operation.starts_with(kImportOperation)) {
      importing.insert(std::string(core::TrimSpace(marker->Operation.substr(kImportOperation.size()))));
    } else if (marker->Operation.starts_with(ImportBatchOperation)) {
      const std::string_view ids = std::string_view(marker->Operation).substr(ImportBatchOperation.size());
      for (const auto& f : core::Fields(ids)) importing.insert(std::string(f));
      batchBegan = marker->RecordedAt;
    }
  }
  std::string refiling;
  if (marker && marker->kind == ManifestMarker::Kind::Transaction && marker->Operation.starts_with(kMetadataOperation))
    refiling = std::string(core::TrimSpace(marker->Operation.substr(kMetadataOperation.size())));

  // Decide every step before changing anything.
  std::vector<std::string> orphans;
  for (const auto& [doc, d] : points) {
    if (!hashes.contains(doc)) orphans.push_back(doc);
  }
  std::vector<std::string> completeRemoval;
  std::vector<RecoveryEntry> listed;
  std::vector<RecoveryEntry> unprovable;
  for (const DocRecord& r : *records) {
    if (removing && removing->contains(r.DocID)) {
      completeRemoval.push_back(r.DocID);
      continue;
    }
    auto it = points.find(r.DocID);
    const docPoints* d = it == points.end() ? nullptr : &it->second;
    if (wholePassages(r, d)) {
      // The import in flight stored its passages and its record; its last
      // steps (the summary, or the deferred task that makes it) are proved
      // only by a summary point or a task of this version. Without either,
      // the import is done again.
      if (!importing.contains(r.DocID) || (batchBegan && r.IndexedAt.Before(*batchBegan)) ||
          (d && d->summaries > 0) || EnrichPendingFor(options.DataDir, r.DocID, r.Hash))
        continue;
      out.Found.push_back(fmt::format("{}: its import was interrupted after its passages were stored, before its "
                                      "summary was made or queued.",
                                      core::Quote(titleOf(r))));
      SourceCheck src = options.CheckSource ? options.CheckSource(r) : CheckLocalSource(ctx, r);
      if (!src.Readable) continue;  // searchable as it is; nothing to import it from
      listed.push_back(RecoveryEntry{r.DocID, titleOf(r), r.Origin, r.DisplayOrigin,
                                     "Its import was interrupted before its summary was made; it will be imported "
                                     "again.",
                                     true});
      continue;
    }
    const std::string leaves = describeLeaves(r, d);
    out.Found.push_back(fmt::format("{}: {}.", core::Quote(titleOf(r)), leaves));
    SourceCheck src = options.CheckSource ? options.CheckSource(r) : CheckLocalSource(ctx, r);
    RecoveryEntry e{r.DocID, titleOf(r), r.Origin, r.DisplayOrigin, "", src.Readable};
    if (!src.Readable) {
      e.Reason = fmt::format("Its passages are incomplete ({}) and its source can no longer be read; import it again.",
                             leaves);
      unprovable.push_back(e);
    } else if (src.Changed) {
      e.Reason = fmt::format("Its passages are incomplete ({}); its source has changed since and will be imported again.",
                             leaves);
    } else {
      e.Reason = fmt::format("Its passages are incomplete ({}); its source is unchanged and will be imported again.",
                             leaves);
    }
    listed.push_back(std::move(e));
  }
  for (const auto& doc : orphans) {
    out.Found.push_back(
        fmt::format("{} passage(s) of document {} have no record in the library.", points.at(doc).leaves, doc));
  }
  if (!unprovable.empty() && !options.PersonAsked) {
    out.NeedsPerson = unprovable;
    return stop(fmt::format(
        "{} document(s) lost passages and their source can no longer be read, so nothing was changed; "
        "repair the library to keep them listed as needing re-import.",
        unprovable.size()));
  }

  // The list first, durably, so that no document is forgotten once the
  // marker is gone.
  auto existing = ReadRecoveryList(options.DataDir);
  if (!existing) {
    out.Found.push_back(fmt::format("The needs-re-import list could not be read: {}", existing.error().message()));
    return stop("The list of documents that need re-importing could not be read, so nothing was changed.");
  }
  const std::set<std::string> removal(completeRemoval.begin(), completeRemoval.end());
  std::vector<RecoveryEntry> merged;
  std::set<std::string> newly;
  for (const auto& e : listed) newly.insert(e.DocID);
  for (const auto& e : *existing) {
    if (newly.contains(e.DocID) || removal.contains(e.DocID) || !hashes.contains(e.DocID)) continue;
    merged.push_back(e);
  }
  merged.insert(merged.end(), listed.begin(), listed.end());
  if (merged != *existing) {
    if (core::Error err = writeRecoveryList(options.DataDir, merged, ops)) {
      return stop(fmt::format("The list of documents that need re-importing could not be saved ({}); the safety "
                              "marker was kept.",
                              err.message()));
    }
  }
  for (const auto& e : listed) {
    out.Done.push_back(fmt::format("{} was listed as needing re-import. {}", core::Quote(e.Title), e.Reason));
  }
  out.NeedsPerson = listed;

  // Points without a record.
  for (const auto& doc : orphans) {
    if (core::Error err = options.Store->DeleteByDoc(doc)) {
      return stop(fmt::format("Deleting the passages of document {} failed ({}); the safety marker was kept.", doc,
                              err.message()));
    }
    ++out.OrphanDocuments;
    out.Done.push_back(fmt::format("Deleted the {} point(s) of document {}, which has no record.",
                                   points.at(doc).leaves + points.at(doc).summaries, doc));
  }

  // A removal in flight: the person asked for it, so it is completed.
  if (!completeRemoval.empty()) {
    for (const auto& doc : completeRemoval) {
      if (core::Error err = options.Store->DeleteByDoc(doc)) {
        return stop(fmt::format("Completing the removal of document {} failed ({}); the safety marker was kept.", doc,
                                err.message()));
      }
    }
    Indexer ix;
    ix.Store = options.Store;
    if (auto links = RemoveReverseEdgesToDocuments(ix, completeRemoval); !links) {
      return stop(fmt::format("Removing links to the removed documents failed ({}); the safety marker was kept.",
                              links.error().message()));
    }
    if (core::Error err = manifest->RemoveUnderMarker(completeRemoval)) {
      return stop(fmt::format("Removing the records of the removed documents failed ({}); the safety marker was kept.",
                              err.message()));
    }
    for (const auto& doc : completeRemoval) {
      std::string title = doc;
      for (const DocRecord& r : *records) {
        if (r.DocID == doc) title = titleOf(r);
      }
      out.Done.push_back(fmt::format("Completed the removal of {}, which was in flight.", core::Quote(title)));
    }
    out.RemovalsCompleted = static_cast<int>(completeRemoval.size());
  }

  // A filing change in flight: the points take the record's filing.
  if (!refiling.empty()) {
    if (auto rec = manifest->Get(refiling)) {
      store::PayloadMap kv;
      kv[std::string(payload::System)] = core::json::Value(rec->PerspectiveName());
      kv[std::string(payload::Perspective)] = core::json::Value(rec->PerspectiveName());
      kv[std::string(payload::Collection)] = core::json::Value(rec->CollectionName());
      if (core::Error err = options.Store->SetPayloadByDoc(refiling, kv)) {
        return stop(fmt::format("Restoring the filing of {} failed ({}); the safety marker was kept.",
                                core::Quote(titleOf(*rec)), err.message()));
      }
      out.Done.push_back(fmt::format("The passages of {} take the filing of its record again.",
                                     core::Quote(titleOf(*rec))));
    }
  }

  // Last: the marker, only when it still holds what was read.
  if (out.MarkerFound) {
    auto again = ops.readFile(markerPath);
    if (!again || *again != markerBytes) {
      return stop("The library's safety marker changed during the repair, so it was kept.");
    }
    if (core::Error err = persist::removeDurable(markerPath, ops)) {
      return stop(fmt::format("The library's safety marker could not be removed ({}).", err.message()));
    }
    out.Done.push_back("Removed the library's safety marker.");
  }
  if (out.Found.empty() && !out.MarkerFound) out.Found.push_back("The library's record and search index agree.");
  out.Repaired = true;
  return out;
}

ReimportOutcome ReimportRecoveryList(Indexer& ix, const core::Context& ctx) {
  ReimportOutcome out;
  auto list = ReadRecoveryList(ix.DataDir);
  if (!list) {
    out.Failures.push_back(list.error().message());
    return out;
  }
  for (const RecoveryEntry& e : *list) {
    if (ctx.Done()) break;
    if (!e.Readable) continue;
    auto rec = ix.Manifest->Get(e.DocID);
    if (!rec) continue;  // removed since; the list drops it below
    ++out.Tried;
    // One job's Indexer for this document: its filing, indexed again even
    // when its content is unchanged.
    Indexer one = ix;
    one.ReindexUnchanged = true;
    one.seen.clear();  // every passage of this document is stored again
    one.Perspective = rec->PerspectiveName();
    one.System = rec->PerspectiveName();
    one.Collection = rec->CollectionName();
    sources::SourceIdentity id;
    id.IdentityOrigin = rec->Origin;
    id.DisplayOrigin = rec->DisplayOrigin;
    IngestOutcome res = IngestFileResultAtSource(one, ctx, rec->Origin, id);
    // Done only when the store holds the record's whole passages.
    auto after = ix.Manifest->Get(e.DocID);
    bool whole = false;
    if (after) {
      auto chunks = ix.Store->DocChunks(e.DocID);
      if (chunks) {
        int64_t match = 0;
        for (const auto& p : *chunks) match += payloadText(p, payload::ContentHash) == after->Hash ? 1 : 0;
        whole = match == after->Chunks && static_cast<int64_t>(chunks->size()) == after->Chunks;
      }
    }
    if (!whole) {
      out.Failures.push_back(
          fmt::format("{}: {}", e.Title, res.Err ? res.Err.message() : "its passages are still incomplete"));
      // A source that can no longer be read is left to the person.
      if (!CheckLocalSource(ctx, *rec).Readable && !ctx.Done()) {
        if (auto now = ReadRecoveryList(ix.DataDir); now) {
          for (auto& x : *now) {
            if (x.DocID != e.DocID) continue;
            x.Readable = false;
            x.Reason = "Its passages are incomplete and its source can no longer be read; import it again.";
          }
          (void)WriteRecoveryList(ix.DataDir, *now);
        }
      }
      continue;
    }
    // An import starts a record without tags or intake note; the same
    // content keeps the ones the person had.
    if (after->Hash == rec->Hash && (after->Tags != rec->Tags || (after->Intake.empty() && !rec->Intake.empty()))) {
      DocRecord kept = *after;
      kept.Tags = rec->Tags;
      if (kept.Intake.empty()) kept.Intake = rec->Intake;
      (void)ix.Manifest->Record(kept);
    }
    ++out.Reimported;
    // Dropped from the list as it stands now (another run may have changed it).
    auto now = ReadRecoveryList(ix.DataDir);
    if (!now) continue;
    std::erase_if(*now, [&](const RecoveryEntry& x) { return x.DocID == e.DocID; });
    (void)WriteRecoveryList(ix.DataDir, *now);
  }
  // Entries whose record is gone are dropped too.
  if (auto now = ReadRecoveryList(ix.DataDir); now) {
    const size_t before = now->size();
    std::erase_if(*now, [&](const RecoveryEntry& x) { return !ix.Manifest->Get(x.DocID); });
    if (now->size() != before) (void)WriteRecoveryList(ix.DataDir, *now);
  }
  return out;
}

}  // namespace vemo::indexer
