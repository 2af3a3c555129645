#include "internal/indexer/library_repair.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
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
                      Field("readable", &T::Readable),
                      Field("lost_record", &T::LostRecord, OmitEmpty),
                      Field("summarize", &T::Summarize, OmitEmpty),
                      Field("analyze", &T::Analyze, OmitEmpty),
                      Field("perspective", &T::Perspective, OmitEmpty),
                      Field("collection", &T::Collection, OmitEmpty),
                      Field("tags", &T::Tags, OmitEmpty),
                      Field("intake", &T::Intake, OmitEmpty),
                      Field("record_hash", &T::RecordHash, OmitEmpty),
                      Field("record_indexed_at", &T::RecordIndexedAt, OmitEmpty)};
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

// The leaves of one document as the store holds them.
struct docPoints {
  std::set<int64_t> leavesWithHash;  // chunk_index of leaves carrying the record's hash
  int64_t leaves = 0;
  std::set<std::string> hashes;
  int64_t summaries = 0;
  // What the leaves carry of the document itself (the first leaf's), to
  // name a document that has no record.
  std::string title, origin, perspective, collection;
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
      LevelLeaf,
      {std::string(payload::DocID), std::string(payload::ContentHash), std::string(payload::ChunkIndex),
       std::string(payload::Title), std::string(payload::Origin), std::string(payload::Perspective),
       std::string(payload::Collection)},
      [&](std::vector<store::PayloadMap>& page) -> core::Error {
        for (const auto& p : page) {
          const std::string doc = payloadText(p, payload::DocID);
          if (doc.empty()) continue;
          docPoints& d = out[doc];
          if (d.leaves == 0) {
            d.title = payloadText(p, payload::Title);
            d.origin = payloadText(p, payload::Origin);
            d.perspective = payloadText(p, payload::Perspective);
            d.collection = payloadText(p, payload::Collection);
          }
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

// "1 passage", "3 passages".
std::string passages(int64_t n) { return fmt::format("{} {}", n, n == 1 ? "passage" : "passages"); }

// What the search index holds of a record's passages, in a clause.
constexpr std::string_view kNoPassages = "the search index holds none of its passages";
std::string describeLeaves(const DocRecord& r, const docPoints* d) {
  const int64_t have = d ? d->leaves : 0;
  if (have == 0) return std::string(kNoPassages);
  const int64_t other = d ? have - static_cast<int64_t>(d->leavesWithHash.size()) : 0;
  if (other > 0) {
    return fmt::format("{} in the search index {} to an older or newer version of it", passages(other),
                       other == 1 ? "belongs" : "belong");
  }
  if (have < r.Chunks) return fmt::format("the search index holds {} of its {}", have, passages(r.Chunks));
  return fmt::format("the search index holds {} for it where its record names {}", passages(have),
                     passages(r.Chunks));
}

std::string titleOf(const DocRecord& r) { return r.Title.empty() ? r.DisplayOrigin : r.Title; }

}  // namespace

std::string RecoveryListPath(const std::string& dataDir) { return core::filepath::Join(dataDir, "recovery.json"); }

namespace {

// The list's bytes, never through a link.
core::Result<std::string> readListNoFollow(const std::string& path) {
  auto opened = platform::OpenRegularNoFollow(path);
  if (!opened) return std::unexpected(opened.error());
  auto raw = opened->file.ReadAll();
  core::Error closed = opened->file.Close();
  if (!raw) return std::unexpected(raw.error());
  if (closed) return std::unexpected(closed);
  return raw;
}

// Moves a link (or another file that is not a regular one) standing in the
// list's place aside without reading through it, under a name no file has,
// and flushes the folder. Returns the new name.
core::Result<std::string> setAsideNonRegular(const std::string& path, const persist::fileOps& ops) {
  for (int n = 1; n <= 50; ++n) {
    const std::string aside = fmt::format("{}.link-set-aside-{}", path, n);
    core::Error err = platform::RenameNoReplace(path, aside);
    if (err && err.Is(core::ErrExist)) continue;
    if (err) return std::unexpected(err);
    if (core::Error serr = persist::syncFiles(core::filepath::Dir(path), {}, ops)) return std::unexpected(serr);
    return aside;
  }
  return std::unexpected(core::Errorf("set aside {}: too many files set aside before", path));
}

// Group or others may read the list (it names the person's documents).
bool openToOthers(const platform::FileInfo& info) { return (info.Perm() & 077) != 0; }

// The list's bytes decoded. A list that holds an entry without a document
// id cannot be true (such an entry names nothing to import again), so it
// fails as a list that does not decode does.
core::Error decodeRecoveryList(std::string_view raw, recoveryListDisk& disk) {
  if (core::Error err = core::json::Unmarshal(raw, disk)) return err;
  for (const RecoveryEntry& e : disk.Documents) {
    if (core::TrimSpace(e.DocID).empty()) return core::NewError("an entry names no document");
  }
  return {};
}

}  // namespace

core::Result<std::vector<RecoveryEntry>> ReadRecoveryList(const std::string& dataDir) {
  const std::string path = RecoveryListPath(dataDir);
  auto raw = readListNoFollow(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return std::vector<RecoveryEntry>{};
    return std::unexpected(raw.error());
  }
  recoveryListDisk disk;
  if (core::Error err = decodeRecoveryList(*raw, disk))
    return std::unexpected(core::Errorf("read needs-re-import list {}: {}", path, err));
  return std::move(disk.Documents);
}

core::Result<std::string> SetAsideDamagedRecoveryList(const std::string& dataDir) {
  const persist::fileOps& ops = persist::osFileOps();
  const std::string path = RecoveryListPath(dataDir);
  auto info = platform::Lstat(path);
  if (!info) {
    if (info.error().Is(core::ErrNotExist)) return std::string();
    return std::unexpected(info.error());
  }
  if (!info->IsRegular()) {
    auto aside = setAsideNonRegular(path, ops);
    if (!aside) return std::unexpected(aside.error());
    return fmt::format(
        "The list of documents that need re-importing ({}) was not a regular file, so it was not read; it was moved "
        "aside as {}, and the library's check lists again the documents that lost passages.",
        path, *aside);
  }
  auto raw = readListNoFollow(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return std::string();
    return std::unexpected(raw.error());
  }
  recoveryListDisk disk;
  core::Error err = decodeRecoveryList(*raw, disk);
  if (!err) {
    if (openToOthers(*info)) {
      if (core::Error werr = persist::writeFile(path, *raw, 0600, ops)) return std::unexpected(werr);
    }
    return std::string();
  }
  auto copy = persist::quarantineCopy(path, *raw, ops);
  if (!copy) return std::unexpected(copy.error());
  if (core::Error rerr = persist::removeDurable(path, ops); rerr && !rerr.Is(core::ErrNotExist)) {
    return std::unexpected(rerr);
  }
  if (core::Error serr = persist::syncFiles(dataDir, {}, ops)) return std::unexpected(serr);
  return fmt::format(
      "The list of documents that need re-importing ({}) was damaged ({}); it was set aside as {}, and the "
      "library's check lists again the documents that lost passages.",
      path, err.message(), *copy);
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

bool ImportedSinceListed(const RecoveryEntry& e, const DocRecord& rec) {
  if (e.LostRecord) return true;
  if (!e.RecordIndexedAt) return false;
  return rec.Hash != e.RecordHash || rec.IndexedAt != *e.RecordIndexedAt;
}

core::Error DropEntryStoredWhole(const std::string& dataDir, const std::string& docID) {
  auto list = ReadRecoveryList(dataDir);
  if (!list) return list.error();
  const size_t before = list->size();
  std::erase_if(*list, [&docID](const RecoveryEntry& e) {
    return e.DocID == docID && e.Tags.empty() && e.Intake.empty();
  });
  if (list->size() == before) return {};
  return WriteRecoveryList(dataDir, *list);
}

namespace {

// A local file an import can read again: an absolute path, not an upload,
// of a kind imports read.
bool localSource(const std::string& path) {
  return !path.empty() && core::filepath::IsAbs(path) && !sources::isUploadOrigin(path) && supportedFile(path);
}

}  // namespace

std::string UnreadableAdvice(const std::string& origin, const std::string& displayOrigin, bool empty) {
  const std::string shown = displayOrigin.empty() ? origin : displayOrigin;
  // Named as the person knows it: an upload by its file's name, a vault
  // note by its name in the vault, a web page by its address.
  auto lastName = [](std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  };
  constexpr std::string_view remove = "or press Remove to take it out of the library.";
  if (sources::isUploadOrigin(origin)) {
    return fmt::format("VE MO keeps no copy of the file {} you uploaded: upload it again on Add sources, which "
                       "imports it whole and takes it off this list, {}",
                       lastName(origin), remove);
  }
  if (origin.starts_with(sources::ObsidianVaultOriginPrefix)) {
    return fmt::format("VE MO cannot read the note {} of your Obsidian vault here: refresh the vault on Add sources, "
                       "which imports the note again, {}",
                       lastName(origin), remove);
  }
  if (origin.starts_with("http://") || origin.starts_with("https://")) {
    return fmt::format("VE MO keeps no copy of the web page {}: import the page again on Add sources, which takes "
                       "it off this list, {}",
                       shown, remove);
  }
  if (empty) {
    return fmt::format("Its file {} is now empty: put its content back and press Import again, {}", shown, remove);
  }
  return fmt::format("VE MO cannot read its file {} any more: bring the file back to where it was and press Import "
                     "again, {}",
                     shown, remove);
}

SourceCheck CheckLocalSource(const core::Context& ctx, const DocRecord& record) {
  SourceCheck out;
  if (ctx.Done()) {
    out.Unchecked = true;
    return out;
  }
  if (!localSource(record.Origin)) return out;
  core::Error err = sources::ProbeFileKind(record.Origin);
  out.Readable = !err;
  out.Empty = err.Is(sources::errEmptySource);
  return out;
}

namespace {

// What reading a source whole, as an import reads it, found.
enum class wholeRead { reads, empty, unreadable };

wholeRead readSourceWhole(const core::Context& ctx, const DocRecord& record) {
  if (!localSource(record.Origin)) return wholeRead::unreadable;
  if (core::Error err = sources::ProbeFileKind(record.Origin)) {
    return err.Is(sources::errEmptySource) ? wholeRead::empty : wholeRead::unreadable;
  }
  auto read = sources::extractFileAtDisplayOrigin(ctx, record.Origin, record.DisplayOrigin);
  if (!read) return wholeRead::unreadable;
  return core::TrimSpace(read->Text).empty() ? wholeRead::empty : wholeRead::reads;
}

}  // namespace

namespace {

// What the marker's operation says was in flight.
struct inFlightChange {
  // The documents of a removal (nullopt: none, or an older form naming none).
  std::optional<std::set<std::string>> removing;
  // The documents whose import was in flight: one, or those a batch may
  // have changed. A record of a batch's document written before the batch
  // began was not changed by it.
  std::set<std::string> importing;
  std::optional<core::Time> batchBegan;
  // What that import asked for.
  bool summaryAsked = true;
  bool analysisAsked = true;
  // The document whose filing change was in flight.
  std::string refiling;
};

// Everything one repair reads before it changes anything, and its outcome.
struct repairRun {
  repairRun(const core::Context& c, const LibraryRepairOptions& o)
      : ctx(c), options(o), ops(persist::withOSDefaults(o.Ops)) {}

  const core::Context& ctx;
  const LibraryRepairOptions& options;
  persist::fileOps ops;
  LibraryRepairOutcome out;

  std::string markerPath;
  std::optional<ManifestMarker> marker;
  std::string markerBytes;
  std::shared_ptr<Manifest> manifest;
  std::shared_ptr<const std::vector<DocRecord>> records;
  std::map<std::string, std::string> hashes;  // doc id -> the record's content hash
  std::map<std::string, docPoints> points;
  inFlightChange flight;

  // The decided steps.
  std::vector<std::string> orphans;
  std::vector<std::string> completeRemoval;
  std::vector<RecoveryEntry> listed;

  // What the run is doing, for the outcome when it stops; whether that is
  // a request to the search index.
  std::string phase = "reading the library's safety marker";
  bool phaseOnStore = false;
  void during(std::string what, bool onStore) {
    phase = std::move(what);
    phaseOnStore = onStore;
  }

  // Ends the run with nothing (more) changed; the outcome says why.
  void stop(std::string sentence) {
    out.Attention = std::move(sentence);
    out.Repaired = false;
    out.RetryHelps = true;
    out.StoppedWhile = phase;
    out.StoppedOnStore = phaseOnStore;
  }
  // The same, for a cause every run stops on alike: the sentence names its
  // own way out, and no repair again is offered.
  void stopForGood(std::string sentence, std::string_view wayOut) {
    stop(std::move(sentence));
    out.RetryHelps = false;
    out.WayOut = std::string(wayOut);
  }

  // Sources are looked at only while the run has time left for its own
  // steps after them; the rest is left unchecked, for the re-import.
  static constexpr auto kStepsReserve = std::chrono::seconds(5);
  std::optional<core::Clock::time_point> checkUntil;
  void reserveTime() {
    auto deadline = ctx.Deadline();
    if (!deadline) return;
    const auto now = core::Clock::now();
    const auto left = *deadline > now ? *deadline - now : core::Clock::duration::zero();
    checkUntil = *deadline - std::min<core::Clock::duration>(kStepsReserve, left / 4);
  }
  SourceCheck check(const DocRecord& r) {
    if (ctx.Done() || (checkUntil && core::Clock::now() >= *checkUntil)) {
      SourceCheck unchecked;
      unchecked.Unchecked = true;
      return unchecked;
    }
    return options.CheckSource ? options.CheckSource(r) : CheckLocalSource(ctx, r);
  }
};

// A failed request to the search index in a person's words: one that got
// no answer in its time says so and in what time, any other keeps its text.
std::string indexNoAnswer(const repairRun& run, std::string_view who) {
  // The run's own bound cut the request short: its time-out was not what
  // passed.
  const std::chrono::milliseconds within = run.ctx.Err() ? std::chrono::milliseconds::zero() : run.options.RequestTimeout;
  return httpclient::DidNotAnswerWithin(who, within);
}

std::string indexFailure(const repairRun& run, const core::Error& err) {
  if (httpclient::NoAnswerInTime(err)) return indexNoAnswer(run, "the search index");
  return err.message();
}


RecoveryEntry entryOf(std::string doc, std::string title, std::string origin, std::string displayOrigin,
                      std::string reason, bool readable) {
  RecoveryEntry e;
  e.DocID = std::move(doc);
  e.Title = std::move(title);
  e.Origin = std::move(origin);
  e.DisplayOrigin = std::move(displayOrigin);
  e.Reason = std::move(reason);
  e.Readable = readable;
  return e;
}

// What is missing of a listed document, in one sentence: none of it, or
// the part the clause names.
std::string missingSentence(std::string_view leaves) {
  if (leaves == kNoPassages) return "None of its passages are in the search index.";
  return leaves.empty() ? std::string("Part of it is missing.") : fmt::format("Part of it is missing: {}.", leaves);
}

// Why a document waits for the person, and what they can do: its source is
// empty or cannot be read, so only they can bring it back.
std::string unreadableReason(std::string_view leaves, const std::string& origin, const std::string& displayOrigin,
                             bool empty) {
  return missingSentence(leaves) + " " + UnreadableAdvice(origin, displayOrigin, empty);
}

// The entry says which version of the record it was made for.
void madeFor(RecoveryEntry& e, const DocRecord& r) {
  e.RecordHash = r.Hash;
  e.RecordIndexedAt = r.IndexedAt;
}

// The way out of a stop that trying again can fix once what check names is
// put right: the page's button, or the command with VE MO closed. Said only
// where a second run can go further than this one did.
std::string thenRepairAgain(std::string_view check) {
  return fmt::format("{}, then press Repair the library (or close VE MO and run vemo --repair-library in a "
                     "terminal).",
                     check);
}

// What to check before a write in the data folder is tried again.
std::string writableFolder(const std::string& dataDir) {
  return fmt::format("Check that the disk holding {} has free space and that VE MO may write there", dataDir);
}

// What to check before a request to the search index is tried again.
constexpr std::string_view kIndexAnswers =
    "Check that the search index answers (VE MO starts it; after an unclean stop a large one can take minutes) "
    "and that its disk has free space";

// A marker of a form this version does not read was written by another
// version of VE MO (its schema version says which form, when it has one):
// only a version that reads it knows what was in flight, so repairing
// again here cannot help.
std::string unknownMarkerSentence(const std::string& path, std::string_view raw) {
  std::string form;
  core::json::Value v;
  if (!core::json::Unmarshal(raw, v) && v.IsObject()) {
    // Said as the person knows versions: which of the two is the newer.
    if (const core::json::Value* sv = v.Find("schema_version"); sv && sv->IsNumber() && sv->Int64() != 1) {
      form = sv->Int64() > 1 ? " (a newer version of VE MO wrote it)" : " (an older version of VE MO wrote it)";
    }
  }
  return fmt::format(
      "The library's safety marker {} has a form this version of VE MO does not know{}, so nothing was changed: "
      "another version of VE MO wrote it, and only a version that knows it can tell what change was cut short. "
      "This version's repair stops here each time it runs: start the version of VE MO that wrote it (usually the "
      "newer one you used last) and let it repair the library.",
      path, form);
}

// The marker: what was in flight. False when nothing can be proved from it.
bool readMarker(repairRun& run) {
  run.markerPath = core::filepath::Join(run.options.DataDir, "manifest.json.unhealthy");
  auto raw = run.ops.readFile(run.markerPath);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return true;
    run.stop(fmt::format("The library's safety marker {} could not be read ({}), so nothing was changed. {}",
                         run.markerPath, raw.error().message(),
                         thenRepairAgain("Check that the account VE MO runs as may read it")));
    return false;
  }
  run.out.MarkerFound = true;
  run.markerBytes = *raw;
  run.marker = ParseManifestMarker(*raw);
  switch (run.marker->kind) {
    case ManifestMarker::Kind::Transaction:
      run.out.Found.push_back(fmt::format("The library's safety marker says this change was in flight: {}.",
                                          QuotedOperation(run.marker->Operation)));
      // A restore replaces the records and the search index together: the
      // index may hold the archive's documents and the records the
      // replaced library's. Only the restore can finish or undo it; read as
      // a change to documents it would delete the archive's passages.
      if (run.marker->Operation.starts_with(RestoreOperation)) {
        run.stopForGood("A restore of a backup was cut short and is not finished, so nothing was changed: only the "
                 "restore can finish or undo it. Restart VE MO, whose start finishes it from the backup; if the "
                 "backup is gone, restore it or another backup again.",
                 "the restore that was cut short is finished: restart VE MO, whose start finishes it from the backup, "
                 "or restore a backup again");
        return false;
      }
      return true;
    case ManifestMarker::Kind::Health:
      run.out.Found.push_back(fmt::format("The library's safety marker says a change failed: {}",
                                          core::TrimSpace(run.marker->Reason)));
      return true;
    case ManifestMarker::Kind::Torn:
      run.out.Found.push_back(
          "The library's safety marker is empty or cut off: a change was only beginning when VE MO stopped, "
          "before it touched the search index.");
      return true;
    case ManifestMarker::Kind::Unknown:
      break;
  }
  run.out.Found.push_back(
      fmt::format("The library's safety marker {} has a form this version does not know.", run.markerPath));
  run.stopForGood(unknownMarkerSentence(run.markerPath, *raw),
                  "the version of VE MO that wrote its safety marker has repaired it: start that version (usually "
                  "the newer one you used last) and let it repair the library");
  return false;
}

// The records through the ordinary loader, then the document points of the
// store. False when either cannot be read whole.
bool readLibrary(repairRun& run) {
  run.during("reading the library's record", false);
  run.manifest = LoadManifestWithHooks(run.options.DataDir, run.options.Ops);
  if (core::Error perr = run.manifest->PersistenceError(); perr && !run.manifest->BlockedOnlyByMarker()) {
    run.out.Found.push_back(fmt::format("The library's record could not be read whole: {}", perr.message()));
    run.stopForGood("The library's record (manifest.json) is damaged beyond its safety marker, so nothing was changed: "
             "the repair cannot tell which documents it holds. Repairing again gives the same result: restore the "
             "library from a backup (Settings, Backups), which puts back the record and the search index together.",
             "it is restored from a backup (Settings, Backups)");
    return false;
  }
  run.records = run.manifest->Records();
  for (const DocRecord& r : *run.records) run.hashes[r.DocID] = r.Hash;

  const auto& st = run.options.Store;
  if (!st) {
    run.stop("The search index is not configured, so nothing was changed: the repair compares the library with "
             "it. Set the search index up again, then press Repair the library.");
    return false;
  }
  run.during("reading the search index", true);
  if (auto n = st->Count(); !n) {
    run.out.Found.push_back(httpclient::NoAnswerInTime(n.error())
                                ? indexNoAnswer(run, "The search index") + "."
                                : fmt::format("The search index did not answer: {}", n.error().message()));
    run.stop("The search index did not answer, so nothing was changed. Once it answers (VE MO starts it; a large "
             "one can take minutes after an unclean stop), press Repair the library; the repair also runs again at "
             "the next start.");
    return false;
  }
  auto scanned = scanDocumentPoints(*st, run.hashes);
  if (!scanned) {
    run.out.Found.push_back(fmt::format("The search index could not be read: {}", indexFailure(run, scanned.error())));
    run.stop("The search index could not be read whole, so nothing was changed. Once it answers normally again, "
             "press Repair the library; the repair also runs again at the next start.");
    return false;
  }
  run.points = std::move(*scanned);
  return true;
}

// The operation's words after its prefix: the ids, and the import choices
// that may stand among them.
std::set<std::string> operationIDs(std::string_view words, inFlightChange* choices) {
  std::set<std::string> ids;
  for (const auto& f : core::Fields(words)) {
    if (f == ImportWithoutSummary || f == ImportWithoutAnalysis) {
      if (choices && f == ImportWithoutSummary) choices->summaryAsked = false;
      if (choices && f == ImportWithoutAnalysis) choices->analysisAsked = false;
      continue;
    }
    ids.insert(std::string(f));
  }
  return ids;
}

inFlightChange inFlightOf(const std::optional<ManifestMarker>& marker) {
  inFlightChange flight;
  if (!marker || marker->kind != ManifestMarker::Kind::Transaction) return flight;
  const std::string_view op = marker->Operation;
  if (op.starts_with(RemoveOperation)) {
    auto ids = operationIDs(op.substr(RemoveOperation.size()), nullptr);
    if (!ids.empty()) flight.removing = std::move(ids);
  } else if (op.starts_with(ImportOperation)) {
    flight.importing = operationIDs(op.substr(ImportOperation.size()), &flight);
  } else if (op.starts_with(ImportBatchOperation)) {
    flight.importing = operationIDs(op.substr(ImportBatchOperation.size()), &flight);
    flight.batchBegan = marker->RecordedAt;
  } else if (op.starts_with(MetadataOperation)) {
    flight.refiling = std::string(core::TrimSpace(op.substr(MetadataOperation.size())));
  }
  return flight;
}

// A document of the import in flight has its passages and its record; its
// last steps (the summary, or the deferred task that makes it) are proved
// only by a summary point or a task of this version, when the import asked
// for a summary at all. Without either it is listed to be imported again.
void decideImportedRecord(repairRun& run, const DocRecord& r, const docPoints* d) {
  const inFlightChange& flight = run.flight;
  if (!flight.importing.contains(r.DocID) || (flight.batchBegan && r.IndexedAt.Before(*flight.batchBegan)) ||
      !flight.summaryAsked || (d && d->summaries > 0) || EnrichPendingFor(run.options.DataDir, r.DocID, r.Hash))
    return;
  run.out.Found.push_back(fmt::format("{}: its import was interrupted after its passages were stored, before its "
                                      "summary was made or queued.",
                                      core::Quote(titleOf(r))));
  const SourceCheck src = run.check(r);
  if (!src.Readable && !src.Unchecked) return;  // searchable as it is; nothing to import it from
  RecoveryEntry e = entryOf(r.DocID, titleOf(r), r.Origin, r.DisplayOrigin,
                            "Its import was cut off before its summary was made; VE MO imports it again by itself.",
                            true);
  madeFor(e, r);
  if (src.Unchecked) ++run.out.Unchecked;
  e.Summarize = flight.summaryAsked;
  e.Analyze = flight.analysisAsked;
  run.listed.push_back(std::move(e));
}

// A record whose passages are missing or of another version is listed: to
// be imported again when its source is there (or was not looked at in
// time), held for the person when it is gone or empty. Either way the
// record stays and the repair goes on with the others.
void decideIncompleteRecord(repairRun& run, const DocRecord& r, const docPoints* d) {
  const std::string leaves = describeLeaves(r, d);
  run.out.Found.push_back(fmt::format("{}: {}.", core::Quote(titleOf(r)), leaves));
  const SourceCheck src = run.check(r);
  RecoveryEntry e = entryOf(r.DocID, titleOf(r), r.Origin, r.DisplayOrigin, "", src.Readable || src.Unchecked);
  madeFor(e, r);
  if (run.flight.importing.contains(r.DocID)) {
    e.Summarize = run.flight.summaryAsked;
    e.Analyze = run.flight.analysisAsked;
  }
  if (src.Unchecked) {
    ++run.out.Unchecked;
    e.Reason = missingSentence(leaves) +
               " The repair ran out of time before it looked at its file, so VE MO imports it again by itself, "
               "which reads the file.";
  } else if (src.Readable) {
    e.Reason = missingSentence(leaves) + " Its file is on this computer, so VE MO imports it again by itself.";
  } else {
    e.Reason = unreadableReason(leaves, r.Origin, r.DisplayOrigin, src.Empty);
  }
  run.listed.push_back(std::move(e));
}

// How the report names a document that has points but no record: by the
// title and origin its points carry, by its id when they carry none.
std::string orphanName(const std::string& doc, const docPoints& d) {
  if (d.title.empty()) return "document " + doc;
  if (d.origin.empty()) return core::Quote(d.title);
  return fmt::format("{} ({})", core::Quote(d.title), d.origin);
}

// Points without a record are deleted. When the import in flight made
// them (its record was lost, as a power cut takes a batch's unflushed
// journal lines) and the local file they came from can still be read, the
// document is listed to be imported again: the person saw it imported.
void decideOrphan(repairRun& run, const std::string& doc, const docPoints& d) {
  run.orphans.push_back(doc);
  run.out.Found.push_back(
      fmt::format("{} of {} {} no record in the library.", passages(d.leaves), orphanName(doc, d),
                  d.leaves == 1 ? "has" : "have"));
  if (!run.flight.importing.contains(doc) || d.title.empty() || d.origin.empty()) return;
  // The origin the points carry is the document's identity only when it
  // names the document: a local file's path.
  if (!core::filepath::IsAbs(d.origin) || DocIDFor(d.origin) != doc) return;
  DocRecord lost;
  lost.DocID = doc;
  lost.Title = d.title;
  lost.Origin = d.origin;
  lost.DisplayOrigin = d.origin;
  if (!d.hashes.empty()) lost.Hash = *d.hashes.begin();
  const SourceCheck src = run.check(lost);
  if (!src.Readable && !src.Unchecked) return;
  RecoveryEntry e = entryOf(doc, d.title, d.origin, d.origin,
                            "Its import was cut off before its record was saved; it will be imported again.", true);
  if (src.Unchecked) ++run.out.Unchecked;
  e.Summarize = run.flight.summaryAsked;
  e.Analyze = run.flight.analysisAsked;
  e.LostRecord = true;
  e.Perspective = d.perspective;
  e.Collection = d.collection;
  run.listed.push_back(std::move(e));
}

// Decides every step before anything changes.
void decideSteps(repairRun& run) {
  run.during("looking at the documents' source files", false);
  run.reserveTime();
  for (const DocRecord& r : *run.records) {
    if (run.flight.removing && run.flight.removing->contains(r.DocID)) {
      run.completeRemoval.push_back(r.DocID);
      continue;
    }
    auto it = run.points.find(r.DocID);
    const docPoints* d = it == run.points.end() ? nullptr : &it->second;
    if (wholePassages(r, d)) {
      decideImportedRecord(run, r, d);
    } else {
      decideIncompleteRecord(run, r, d);
    }
  }
  for (const auto& [doc, d] : run.points) {
    if (!run.hashes.contains(doc)) decideOrphan(run, doc, d);
  }
  if (run.out.Unchecked > 0) {
    run.out.Found.push_back(fmt::format(
        "The repair's time ran out before it looked at the files of {} {}; {} listed to be imported again, and the "
        "re-import reads {}.",
        run.out.Unchecked, run.out.Unchecked == 1 ? "document" : "documents", run.out.Unchecked == 1 ? "it is" : "they are",
        run.out.Unchecked == 1 ? "it" : "them"));
  }
}

// The list as it stands on disk. A list that does not decode is set aside
// (a copy beside it) and rebuilt from what this run lists; nullopt when it
// cannot be read at all, or the copy cannot be made.
std::optional<std::vector<RecoveryEntry>> readListForRepair(repairRun& run, bool& rewrite) {
  const std::string path = RecoveryListPath(run.options.DataDir);
  // Never read through a link: it is moved aside unread.
  auto info = platform::Lstat(path);
  if (info && !info->IsRegular()) {
    auto aside = setAsideNonRegular(path, run.ops);
    if (!aside) {
      run.out.Found.push_back(fmt::format("The needs-re-import list {} is not a regular file.", path));
      run.stop(fmt::format("The list of documents that need re-importing ({}) is not a regular file and could not "
                           "be set aside ({}), so nothing was changed. {}",
                           path, aside.error().message(),
                           thenRepairAgain("Move it out of the folder yourself (the repair then lists those "
                                           "documents again)")));
      return std::nullopt;
    }
    run.out.Found.push_back(fmt::format(
        "The needs-re-import list {} was not a regular file; it was moved aside unread as {} and is rebuilt from "
        "what this repair finds.",
        path, *aside));
    rewrite = true;
    return std::vector<RecoveryEntry>{};
  }
  // A list others may read is written again, 0600.
  if (info && openToOthers(*info)) rewrite = true;
  auto raw = run.ops.readFile(path);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return std::vector<RecoveryEntry>{};
    run.out.Found.push_back(fmt::format("The needs-re-import list could not be read: {}", raw.error().message()));
    run.stop(fmt::format("The list of documents that need re-importing ({}) could not be read, so nothing was "
                         "changed. Give the account VE MO runs as the right to read it (or move it out of the "
                         "folder: the repair then lists those documents again), then press Repair the library.",
                         path));
    return std::nullopt;
  }
  recoveryListDisk disk;
  core::Error err = decodeRecoveryList(*raw, disk);
  if (!err) return std::move(disk.Documents);
  auto copy = persist::quarantineCopy(path, *raw, run.ops);
  if (!copy) {
    run.out.Found.push_back(fmt::format("The needs-re-import list {} is damaged ({}).", path, err.message()));
    run.stop(fmt::format("The damaged list of documents that need re-importing ({}) could not be set aside ({}), "
                         "so nothing was changed. {}",
                         path, copy.error().message(), thenRepairAgain(writableFolder(run.options.DataDir))));
    return std::nullopt;
  }
  run.out.Found.push_back(fmt::format(
      "The needs-re-import list {} is damaged ({}); it was set aside as {} and is rebuilt from what this repair "
      "finds.",
      path, err.message(), *copy));
  rewrite = true;
  return std::vector<RecoveryEntry>{};
}

// The list first, durably, so that no document is forgotten once the
// marker is gone.
bool writeList(repairRun& run) {
  run.during("saving the list of documents that need re-importing", false);
  bool rewrite = false;
  auto existing = readListForRepair(run, rewrite);
  if (!existing) return false;
  const std::set<std::string> removal(run.completeRemoval.begin(), run.completeRemoval.end());
  std::set<std::string> newly;
  for (const auto& e : run.listed) newly.insert(e.DocID);
  std::vector<RecoveryEntry> merged;
  for (const auto& e : *existing) {
    // Kept while its record stays, or until a document that lost its
    // record is imported again.
    const bool known = run.hashes.contains(e.DocID) ? !removal.contains(e.DocID) : e.LostRecord;
    if (newly.contains(e.DocID) || !known) continue;
    merged.push_back(e);
  }
  merged.insert(merged.end(), run.listed.begin(), run.listed.end());
  if (rewrite || merged != *existing) {
    if (core::Error err = writeRecoveryList(run.options.DataDir, merged, run.ops)) {
      run.stop(fmt::format("The list of documents that need re-importing could not be saved ({}); the safety "
                           "marker was kept. {}",
                           err.message(), thenRepairAgain(writableFolder(run.options.DataDir))));
      return false;
    }
  }
  for (const auto& e : run.listed) {
    run.out.Done.push_back(fmt::format("{} was listed as needing re-import. {}", core::Quote(e.Title), e.Reason));
  }
  run.out.NeedsPerson = run.listed;
  return true;
}

bool deleteOrphans(repairRun& run) {
  run.during("deleting passages that have no record", true);
  for (const auto& doc : run.orphans) {
    const docPoints& d = run.points.at(doc);
    if (core::Error err = run.options.Store->DeleteByDoc(doc)) {
      run.stop(fmt::format("Deleting the passages of {} failed ({}); the safety marker was kept. {}",
                           orphanName(doc, d), indexFailure(run, err), thenRepairAgain(kIndexAnswers)));
      return false;
    }
    ++run.out.OrphanDocuments;
    const int64_t n = d.leaves + d.summaries;
    run.out.Done.push_back(fmt::format("Deleted the {} {} of {}, which has no record.", n, n == 1 ? "point" : "points",
                                       orphanName(doc, d)));
  }
  return true;
}

// A removal in flight: the person asked for it, so it is completed.
bool completeRemoval(repairRun& run) {
  if (run.completeRemoval.empty()) return true;
  run.during("completing the removal that was in flight", true);
  for (const auto& doc : run.completeRemoval) {
    if (core::Error err = run.options.Store->DeleteByDoc(doc)) {
      run.stop(fmt::format("Completing the removal of document {} failed ({}); the safety marker was kept. {}", doc,
                           indexFailure(run, err), thenRepairAgain(kIndexAnswers)));
      return false;
    }
  }
  Indexer ix;
  ix.Store = run.options.Store;
  if (auto links = RemoveReverseEdgesToDocuments(ix, run.completeRemoval); !links) {
    run.stop(fmt::format("Removing links to the removed documents failed ({}); the safety marker was kept. {}",
                         indexFailure(run, links.error()), thenRepairAgain(kIndexAnswers)));
    return false;
  }
  if (core::Error err = run.manifest->RemoveUnderMarker(run.completeRemoval)) {
    run.stop(fmt::format("Removing the records of the removed documents failed ({}); the safety marker was kept. {}",
                         err.message(), thenRepairAgain(writableFolder(run.options.DataDir))));
    return false;
  }
  for (const auto& doc : run.completeRemoval) {
    std::string title = doc;
    for (const DocRecord& r : *run.records) {
      if (r.DocID == doc) title = titleOf(r);
    }
    run.out.Done.push_back(fmt::format("Completed the removal of {}, which was in flight.", core::Quote(title)));
  }
  run.out.RemovalsCompleted = static_cast<int>(run.completeRemoval.size());
  return true;
}

// A filing change in flight: the points take the record's filing.
bool restoreFiling(repairRun& run) {
  if (run.flight.refiling.empty()) return true;
  run.during("giving a document's passages its record's filing again", true);
  auto rec = run.manifest->Get(run.flight.refiling);
  if (!rec) return true;
  store::PayloadMap kv;
  kv[std::string(payload::System)] = core::json::Value(rec->PerspectiveName());
  kv[std::string(payload::Perspective)] = core::json::Value(rec->PerspectiveName());
  kv[std::string(payload::Collection)] = core::json::Value(rec->CollectionName());
  if (core::Error err = run.options.Store->SetPayloadByDoc(run.flight.refiling, kv)) {
    run.stop(fmt::format("Restoring the filing of {} failed ({}); the safety marker was kept. {}",
                         core::Quote(titleOf(*rec)), indexFailure(run, err), thenRepairAgain(kIndexAnswers)));
    return false;
  }
  run.out.Done.push_back(
      fmt::format("The passages of {} take the filing of its record again.", core::Quote(titleOf(*rec))));
  return true;
}

// Journal lines the load dropped under the marker (a batch's, damaged by a
// power cut) would read as a corrupt journal once the marker is gone, so
// manifest.json is written whole with a fresh journal first.
bool foldJournal(repairRun& run) {
  if (!run.out.MarkerFound) return true;
  run.during("writing the library's record whole", false);
  if (core::Error err = run.manifest->FoldUnderMarker()) {
    run.stop(fmt::format("The library's record could not be written whole ({}); the safety marker was kept. {}",
                         err.message(), thenRepairAgain(writableFolder(run.options.DataDir))));
    return false;
  }
  return true;
}

// Last: the marker, only when it still holds what was read.
bool removeMarker(repairRun& run) {
  if (!run.out.MarkerFound) return true;
  run.during("removing the library's safety marker", false);
  auto again = run.ops.readFile(run.markerPath);
  if (!again || *again != run.markerBytes) {
    run.stop("The library's safety marker changed during the repair, so it was kept: another change to the library "
             "ran beside it. " +
             thenRepairAgain("Make sure no other VE MO uses this library"));
    return false;
  }
  if (core::Error err = persist::removeDurable(run.markerPath, run.ops)) {
    run.stop(fmt::format("The library's safety marker could not be removed ({}). {}", err.message(),
                         thenRepairAgain(writableFolder(run.options.DataDir))));
    return false;
  }
  run.out.Done.push_back("Removed the library's safety marker.");
  return true;
}

}  // namespace

LibraryRepairOutcome RepairLibraryManifest(const core::Context& ctx, const LibraryRepairOptions& options) {
  repairRun run(ctx, options);
  if (!readMarker(run) || !readLibrary(run)) return run.out;
  run.flight = inFlightOf(run.marker);
  decideSteps(run);
  if (!writeList(run) || !deleteOrphans(run) || !completeRemoval(run) || !restoreFiling(run) ||
      !foldJournal(run) || !removeMarker(run))
    return run.out;
  if (run.out.Found.empty() && !run.out.MarkerFound) run.out.Found.push_back("The library's record and search index agree.");
  run.out.Repaired = true;
  run.out.StoppedWhile.clear();
  return run.out;
}

namespace {

// Changes the entry of docID in the list as it stands now (another run may
// have changed it): change returns false to drop it.
core::Error updateListEntry(const std::string& dataDir, const std::string& docID,
                            const std::function<bool(RecoveryEntry&)>& change) {
  auto now = ReadRecoveryList(dataDir);
  if (!now) return now.error();
  std::vector<RecoveryEntry> next;
  for (RecoveryEntry& x : *now) {
    if (x.DocID == docID && !change(x)) continue;
    next.push_back(std::move(x));
  }
  if (next == *now) return {};
  return WriteRecoveryList(dataDir, next);
}

// Puts e in the list as it stands now: in place of the entry of its
// document, or added when it has none.
core::Error putListEntry(const std::string& dataDir, const RecoveryEntry& e) {
  auto now = ReadRecoveryList(dataDir);
  if (!now) return now.error();
  auto it = std::find_if(now->begin(), now->end(), [&e](const RecoveryEntry& x) { return x.DocID == e.DocID; });
  if (it == now->end()) {
    now->push_back(e);
  } else {
    *it = e;
  }
  return WriteRecoveryList(dataDir, *now);
}

// An entry of a document that lost its record, whose origin names it.
bool lostRecord(const RecoveryEntry& e) {
  return e.LostRecord && !e.Origin.empty() && core::filepath::IsAbs(e.Origin) && DocIDFor(e.Origin) == e.DocID;
}

// Whether the store holds the record's whole passages.
bool storedWhole(const Indexer& ix, const DocRecord& after) {
  auto chunks = ix.Store->DocChunks(after.DocID);
  if (!chunks) return false;
  int64_t match = 0;
  for (const auto& p : *chunks) match += payloadText(p, payload::ContentHash) == after.Hash ? 1 : 0;
  return match == after.Chunks && static_cast<int64_t>(chunks->size()) == after.Chunks;
}

}  // namespace

ReimportOutcome ReimportRecoveryList(Indexer& ix, const core::Context& ctx) {
  ReimportOutcome out;
  auto list = ReadRecoveryList(ix.DataDir);
  if (!list) {
    out.Failures.push_back(list.error().message());
    return out;
  }
  auto listFailure = [&](const RecoveryEntry& e, const core::Error& err) {
    out.Failures.push_back(
        fmt::format("{}: the list of documents that need re-importing could not be updated: {}", e.Title, err.message()));
  };
  for (const RecoveryEntry& e : *list) {
    if (ctx.Done()) break;
    if (!e.Readable) continue;
    auto rec = ix.Manifest->Get(e.DocID);
    // A document that lost its record is imported from the local file its
    // entry names; any other entry without a record was removed since (the
    // list drops it below).
    if (!rec && !lostRecord(e)) continue;
    ++out.Tried;
    // One job's Indexer for this document: the filing of its record (or of
    // its lost points), the choices of the import it repeats when they are
    // known, indexed again even when its content is unchanged.
    Indexer one = ix;
    one.ReindexUnchanged = true;
    one.seen.clear();  // every passage of this document is stored again
    if (e.Summarize) one.SkipSummary = !*e.Summarize;
    if (e.Analyze) one.SkipAnalysis = !*e.Analyze;
    one.Perspective = rec ? rec->PerspectiveName() : e.Perspective;
    one.System = one.Perspective;
    one.Collection = rec ? rec->CollectionName() : e.Collection;
    sources::SourceIdentity id;
    id.IdentityOrigin = rec ? rec->Origin : e.Origin;
    id.DisplayOrigin = rec ? rec->DisplayOrigin : e.DisplayOrigin;
    IngestOutcome res = IngestFileResultAtSource(one, ctx, id.IdentityOrigin, id);
    // Done only when the store holds the record's whole passages.
    auto after = ix.Manifest->Get(e.DocID);
    if (!after || !storedWhole(ix, *after)) {
      out.Failures.push_back(
          fmt::format("{}: {}", e.Title, res.Err ? res.Err.message() : "its passages are still incomplete"));
      // A source that can no longer be read is left to the person.
      DocRecord source;
      if (rec) {
        source = *rec;
      } else {
        source.DocID = e.DocID;
        source.Origin = e.Origin;
        source.DisplayOrigin = e.DisplayOrigin;
      }
      // Read whole, as the import reads it: the repair only looked at it.
      const wholeRead read = ctx.Done() ? wholeRead::reads : readSourceWhole(ctx, source);
      if (read != wholeRead::reads && !ctx.Done()) {
        core::Error err = updateListEntry(ix.DataDir, e.DocID, [read](RecoveryEntry& x) {
          x.Readable = false;
          x.Reason = unreadableReason("", x.Origin, x.DisplayOrigin, read == wholeRead::empty);
          return true;
        });
        if (err) listFailure(e, err);
      }
      continue;
    }
    // An import starts a record without tags or intake note; the same
    // content keeps the ones the person had (or those an earlier re-import
    // could not put back).
    std::vector<std::string> tags = rec ? rec->Tags : std::vector<std::string>{};
    std::string intake = rec ? rec->Intake : std::string();
    bool sameContent = rec && after->Hash == rec->Hash;
    if (!e.Tags.empty() || !e.Intake.empty()) {
      tags = e.Tags;
      intake = e.Intake;
      sameContent = true;
    }
    if (sameContent && (after->Tags != tags || (after->Intake.empty() && !intake.empty()))) {
      DocRecord kept = *after;
      kept.Tags = tags;
      if (kept.Intake.empty()) kept.Intake = intake;
      if (core::Error err = ix.Manifest->Record(kept)) {
        // Imported, but not whole for the person: it stays listed with what
        // is still to be put back.
        // The import dropped the entry once the passages were whole: it is
        // written again, for the version now stored.
        out.Failures.push_back(fmt::format("{}: its tags could not be put back: {}", e.Title, err.message()));
        RecoveryEntry again = e;
        again.Tags = tags;
        again.Intake = intake;
        madeFor(again, *after);
        if (core::Error lerr = putListEntry(ix.DataDir, again)) listFailure(e, lerr);
        continue;
      }
    }
    ++out.Reimported;
    if (core::Error err = updateListEntry(ix.DataDir, e.DocID, [](RecoveryEntry&) { return false; })) {
      listFailure(e, err);
    }
  }
  // Entries whose record is gone (and that name no lost document) are
  // dropped too.
  if (auto now = ReadRecoveryList(ix.DataDir); now) {
    const size_t before = now->size();
    std::erase_if(*now, [&](const RecoveryEntry& x) {
      return !ix.Manifest->Get(x.DocID) && !lostRecord(x);
    });
    if (now->size() != before) {
      if (core::Error err = WriteRecoveryList(ix.DataDir, *now)) {
        out.Failures.push_back(fmt::format(
            "the list of documents that need re-importing could not drop removed documents: {}", err.message()));
      }
    }
  }
  return out;
}

}  // namespace vemo::indexer
