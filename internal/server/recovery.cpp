#include "internal/server/recovery.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/attention.h"
#include "internal/server/jobs.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {

namespace {

std::string bulletLines(const std::vector<std::string>& lines) {
  std::string out;
  // An indented line belongs to the bullet before it.
  for (const auto& l : lines) out += (l.starts_with(' ') ? "  " : "  - ") + l + "\n";
  if (lines.empty()) out += "  (nothing)\n";
  return out;
}

bool learningMarkerPresent(const std::string& dataDir) {
  const std::string marker(learning::kUnsafeMarkerFile);
  auto dir = platform::ReadDir(dataDir);
  for (const auto& e : dir.entries) {
    const std::string& name = e.Name();
    if (name == marker || name.starts_with(marker + std::string(learning::kClearingInfix))) return true;
  }
  return false;
}

// Writes the report under logs/, never over an earlier one.
core::Result<std::string> writeReport(const std::string& stateRoot, core::Time at, const std::string& text) {
  const std::string dir = core::filepath::Join(stateRoot, "logs");
  if (core::Error err = platform::MkdirAll(dir, 0700)) return std::unexpected(err);
  const std::string stem = "recovery-" + at.Local().Format("20060102-150405");
  for (int n = 1; n <= 50; ++n) {
    const std::string path =
        core::filepath::Join(dir, n == 1 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n));
    core::Error err = persist::CreateBytesExclusive(path, text, 0600);
    if (!err) return path;
    if (!err.Is(core::ErrExist)) return std::unexpected(err);
  }
  return std::unexpected(core::NewError("too many recovery reports in one second"));
}

}  // namespace


bool LibraryMarkersPresent(const std::string& dataDir) {
  return platform::Lstat(core::filepath::Join(dataDir, "manifest.json.unhealthy")).has_value() ||
         learningMarkerPresent(dataDir);
}

namespace {

std::string originOf(const indexer::RecoveryEntry& e) { return e.DisplayOrigin.empty() ? e.Origin : e.DisplayOrigin; }

RecoveryDocument documentOf(const indexer::RecoveryEntry& e) {
  return RecoveryDocument{e.Title, originOf(e), e.Reason};
}

std::string countOf(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// At most a few documents by title and path, then how many more.
constexpr size_t kSummaryDocuments = 10;

void summariseDocuments(std::vector<std::string>& lines, std::string_view heading,
                        const std::vector<RecoveryDocument>& docs) {
  if (docs.empty()) return;
  lines.push_back(fmt::format("{} ({}):", heading, countOf(docs.size(), "document", "documents")));
  for (size_t i = 0; i < docs.size() && i < kSummaryDocuments; ++i) {
    lines.push_back(fmt::format("    {} ({})", core::Quote(docs[i].title), docs[i].origin));
  }
  if (docs.size() > kSummaryDocuments) {
    lines.push_back(fmt::format("    and {} more, named in the report", docs.size() - kSummaryDocuments));
  }
}

// The repair's lines without those that name a document an earlier run
// listed (by its quoted title): it was not found anew, it still waits, as
// the report says elsewhere. A title this run also listed anew keeps its
// lines; a line that names no such title stays whatever its wording.
std::vector<std::string> withoutStillListed(const std::vector<std::string>& lines,
                                            const std::vector<RecoveryDocument>& still,
                                            const std::vector<RecoveryDocument>& now) {
  std::set<std::string> titles;
  for (const RecoveryDocument& d : still) {
    if (!d.title.empty()) titles.insert(core::Quote(d.title));
  }
  for (const RecoveryDocument& d : now) titles.erase(core::Quote(d.title));
  if (titles.empty()) return lines;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const bool names = std::any_of(titles.begin(), titles.end(), [&](const std::string& t) {
      return core::Contains(line, t);
    });
    if (!names) out.push_back(line);
  }
  return out;
}

}  // namespace

std::string RecoveryOutcomeLine(const LibraryRecovery& r) {
  if (!r.repaired) return "The library still needs attention: " + r.attention;
  const size_t now = r.listedNow.size();
  const size_t still = r.stillListed.size();
  const std::string listed =
      now == 0 ? ""
               : fmt::format("{} lost passages and {} listed to be imported again.",
                             countOf(now, "document", "documents"), now == 1 ? "is" : "are");
  if (r.changed) return listed.empty() ? "The library was repaired." : "The library was repaired; " + listed;
  // Only listed: the check found documents without their passages and
  // listed them, which repairs nothing yet.
  if (!listed.empty()) return "The library was checked: " + listed;
  if (still > 0) {
    return fmt::format("The library needed no repair; {} listed earlier still {} to be imported again.",
                       countOf(still, "document", "documents"), still == 1 ? "waits" : "wait");
  }
  return "The library needed no repair.";
}

std::string recoveryOutOfTimeReason(std::string_view stoppedWhile, bool onStore) {
  if (onStore || stoppedWhile.empty()) {
    return "The search index did not answer in time (after an unclean stop it may still be loading a large "
           "collection), so the library's check was stopped and nothing more was changed. Repair the library once "
           "the search index answers.";
  }
  return fmt::format(
      "The library's check ran out of time while {}, so it was stopped there and nothing more was changed. Repair "
      "the library to finish it.",
      stoppedWhile);
}

namespace {

// Everything one recovery reads and decides, handed from step to step.
struct recoveryRun {
  const core::Context& ctx;
  const RecoveryInputs& in;
  core::Time started;
  // The list as it stood: a document on it is not found anew by this run.
  std::set<std::string> listedBefore;
  indexer::LibraryRepairOutcome manifest;
  LearningRepairReport learned;
  LibraryRecovery out;
};

// The documents already on the needs-re-import list, read before the
// repair changes it, so that the report tells found-anew from still-waiting.
std::set<std::string> listedDocuments(const std::string& dataDir) {
  std::set<std::string> ids;
  for (const indexer::RecoveryEntry& e : NeedsReimport(dataDir)) ids.insert(e.DocID);
  return ids;
}

// The manifest's check and repair against the search index.
indexer::LibraryRepairOutcome repairManifest(const core::Context& ctx, const RecoveryInputs& in) {
  indexer::LibraryRepairOptions mo;
  mo.DataDir = in.dataDir;
  mo.Store = in.store;
  mo.CheckSource = in.checkSource;
  mo.RequestTimeout = in.storeTimeout;
  return indexer::RepairLibraryManifest(ctx, mo);
}

// The learning file's check, only when its own marker says a change was cut
// short, the person asked, or the start's check found points of deleted
// lessons or notes: a start after an interrupted import leaves no reason to
// doubt what was taught.
LearningRepairReport repairLearning(const core::Context& ctx, const RecoveryInputs& in) {
  LearningRepairReport learned;
  if (!in.personAsked && !in.learningFoundAtStart && !learningMarkerPresent(in.dataDir)) {
    learned.repaired = true;
  } else if (in.learning) {
    learned = in.learning(
        ctx, LearningRepairRequest{in.dataDir, in.llm, in.store, in.personAsked, in.learningFoundAtStart});
  } else {
    learned.markerFound = learningMarkerPresent(in.dataDir);
    learned.repaired = !learned.markerFound;
    if (learned.markerFound) {
      learned.found.push_back("The learning file's safety marker is on disk.");
      learned.attention = fmt::format(
          "The learning file's safety marker is on disk and this repair cannot check learning.json: close VE MO "
          "and run {} in a terminal, which checks it.",
          repairLibraryCommand);
    }
  }
  return learned;
}

// The outcome from both repairs: repaired only when both are, and the one
// reason the library still needs attention when it is not.
void judgeOutcome(recoveryRun& run) {
  const indexer::LibraryRepairOutcome& manifest = run.manifest;
  const LearningRepairReport& learned = run.learned;
  LibraryRecovery& out = run.out;
  out.markersFound = manifest.MarkerFound || learned.markerFound;
  out.repaired = manifest.Repaired && learned.repaired;
  // A bound that passed is why the steps after it failed: say that, not
  // the failure of whichever request it cut short.
  out.outOfTime = !out.repaired && run.ctx.Err().Is(core::ErrDeadlineExceeded);
  if (out.outOfTime) {
    // What took the time: the manifest's step it stopped in, else the
    // learning file's check.
    out.attention = !manifest.Repaired
                        ? recoveryOutOfTimeReason(manifest.StoppedWhile, manifest.StoppedOnStore)
                        : recoveryOutOfTimeReason("checking the learning file and its points", false);
  } else if (!manifest.Repaired) {
    out.attention = manifest.Attention;
    // The learning file's own repair may still go further on a second run.
    out.retryHelps = manifest.RetryHelps || !learned.repaired;
    if (!out.retryHelps) out.wayOut = manifest.WayOut;
  } else if (!learned.repaired) {
    out.attention = learned.attention.empty()
                        ? fmt::format("The learning file could not be repaired. Read what the report names, then "
                                      "press Repair the library (or close VE MO and run {} in a terminal).",
                                      repairLibraryCommand)
                        : learned.attention;
  }
  out.changed = (manifest.Repaired && manifest.MarkerFound) || manifest.OrphanDocuments > 0 ||
                manifest.RemovalsCompleted > 0 || !learned.done.empty();
}

// The documents the repair listed, sorted into those found anew and those
// still waiting, and the unreadable ones the page shows as needing the person.
void sortListedDocuments(recoveryRun& run) {
  for (const indexer::RecoveryEntry& e : run.manifest.NeedsPerson) {
    // Listed durably, whatever stopped the run later. Readable entries are
    // imported again by themselves after start; those that cannot be read
    // wait for the person, on the list and marked on the page, and never
    // hold up the repair of the others.
    if (!e.Readable) run.out.documents.push_back(documentOf(e));
    (run.listedBefore.contains(e.DocID) ? run.out.stillListed : run.out.listedNow).push_back(documentOf(e));
  }
}

// The summary: what a person reads first, in their words, with counts
// instead of long lists.
void summarise(recoveryRun& run) {
  const RecoveryInputs& in = run.in;
  const indexer::LibraryRepairOutcome& manifest = run.manifest;
  const LearningRepairReport& learned = run.learned;
  LibraryRecovery& out = run.out;
  std::vector<std::string>& sum = out.summary;
  if (!out.attention.empty()) sum.push_back(out.attention);
  if (!in.foundAtStart.empty()) sum.push_back(in.foundAtStart);
  if (manifest.MarkerFound) {
    sum.push_back(manifest.Repaired ? "A change to the library was cut short; it was completed or undone and its "
                                      "safety marker removed."
                                    : "A change to the library was cut short; its safety marker stays.");
  }
  std::vector<RecoveryDocument> byThemselves, byPerson;
  for (const indexer::RecoveryEntry& e : manifest.NeedsPerson) {
    if (!run.listedBefore.contains(e.DocID)) (e.Readable ? byThemselves : byPerson).push_back(documentOf(e));
  }
  summariseDocuments(sum, "Lost passages; imported again by themselves once the local AI answers", byThemselves);
  summariseDocuments(sum,
                     "Lost passages and VE MO cannot read their files; on the Knowledge base, bring each file back "
                     "and press Import again, or press Remove",
                     byPerson);
  summariseDocuments(sum, "Still listed to be imported again, as an earlier repair found", out.stillListed);
  if (manifest.Unchecked > 0) {
    sum.push_back(fmt::format("{} listed without a look at their source files, as the check ran out of time; the "
                              "re-import reads them.",
                              countOf(static_cast<size_t>(manifest.Unchecked), "document was", "documents were")));
  }
  if (manifest.OrphanDocuments > 0) {
    sum.push_back(fmt::format("Deleted the passages of {} that had no record in the library.",
                              countOf(static_cast<size_t>(manifest.OrphanDocuments), "document", "documents")));
  }
  if (manifest.RemovalsCompleted > 0) {
    sum.push_back(fmt::format("Completed the removal of {} that was in flight.",
                              countOf(static_cast<size_t>(manifest.RemovalsCompleted), "document", "documents")));
  }
  if (!learned.found.empty() || !learned.done.empty()) {
    sum.push_back(fmt::format("Learning file: {}, {}{}.", countOf(learned.found.size(), "finding", "findings"),
                              countOf(learned.done.size(), "repair done", "repairs done"),
                              learned.needsPerson.empty()
                                  ? ""
                                  : fmt::format(", {} for the person", learned.needsPerson.size())));
  }
  if (out.repaired && !out.changed && out.listedNow.empty() && out.stillListed.empty() && in.foundAtStart.empty()) {
    sum.push_back("The library's record, its search index and the learning file agree.");
  }
}

// The report's "What needs the person" lines: the attention reason, the
// learning file's, then each listed document with what becomes of it.
std::vector<std::string> personLines(const recoveryRun& run) {
  std::vector<std::string> person;
  if (!run.out.attention.empty()) person.push_back(run.out.attention);
  person.insert(person.end(), run.learned.needsPerson.begin(), run.learned.needsPerson.end());
  for (const auto& e : run.manifest.NeedsPerson) {
    if (run.listedBefore.contains(e.DocID)) {
      person.push_back(fmt::format("{} ({}) is still listed to be imported again{}.", core::Quote(e.Title),
                                   originOf(e), e.Readable ? "" : ": " + e.Reason));
    } else if (e.Readable) {
      person.push_back(fmt::format("{} ({}) is imported again by itself once the local AI answers.",
                                   core::Quote(e.Title), originOf(e)));
    } else {
      person.push_back(fmt::format("{} ({}): {}", core::Quote(e.Title), originOf(e), e.Reason));
    }
  }
  return person;
}

// The whole report: heading, summary, what each repair found and did, and
// what needs the person.
std::string reportText(const recoveryRun& run) {
  const RecoveryInputs& in = run.in;
  const LibraryRecovery& out = run.out;
  std::string text;
  text += fmt::format("VE MO library recovery, {} (local time)\n", run.started.Local().Format("2006-01-02 15:04:05"));
  text += fmt::format("Asked by the person: {}\n",
                      in.personAsked               ? "yes"
                      : !in.foundAtStart.empty() ? "no, the start's check found a difference"
                                                   : "no, a safety marker was found at start");
  text += fmt::format("Outcome: {}\n", out.repaired ? "repaired" : "needs attention: " + out.attention);
  text += "\nSummary\n" + bulletLines(out.summary);
  text += "\nLibrary record and search index\n Found:\n" +
          bulletLines(withoutStillListed(run.manifest.Found, out.stillListed, out.listedNow));
  text += " Repaired:\n" + bulletLines(withoutStillListed(run.manifest.Done, out.stillListed, out.listedNow));
  text += "\nLearning file and its points\n Found:\n" + bulletLines(run.learned.found);
  text += " Repaired:\n" + bulletLines(run.learned.done);
  text += "\nWhat needs the person\n";
  text += bulletLines(personLines(run));
  return text;
}

// Writes the report whatever the outcome; a report that cannot be written
// is named in attention's place when the repair itself is done.
void fileReport(recoveryRun& run) {
  auto path = writeReport(run.in.stateRoot, run.started, reportText(run));
  if (path) {
    run.out.reportPath = *path;
  } else if (run.out.attention.empty()) {
    // The repair itself is done; only its report is missing.
    run.out.attention = fmt::format("The library was repaired, but its report could not be written: {}",
                                    path.error().message());
  }
}

}  // namespace

LibraryRecovery RecoverLibrary(const core::Context& ctx, const RecoveryInputs& in) {
  recoveryRun run{ctx, in, in.now ? in.now() : core::Now(), {}, {}, {}, {}};
  run.listedBefore = listedDocuments(in.dataDir);
  run.manifest = repairManifest(ctx, in);
  run.learned = repairLearning(ctx, in);
  judgeOutcome(run);
  sortListedDocuments(run);
  summarise(run);
  fileReport(run);
  return run.out;
}

namespace {

std::string payloadString(const store::PayloadMap& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->second.IsString() ? it->second.String() : std::string();
}

// A collection that is not there holds no points: the damage the check is
// for (a search index that lost its data).
bool collectionMissing(const core::Error& err) {
  const auto* status = err.As<store::StatusError>();
  return status && status->Status == 404;
}

}  // namespace

std::string LibraryIndexCheck::Describe() const {
  std::vector<std::string> parts;
  auto docs = [](size_t n) { return countOf(n, "document", "documents"); };
  if (!unrecorded.empty())
    parts.push_back(fmt::format("passages of {} that the library no longer has", docs(unrecorded.size())));
  if (!missing.empty()) parts.push_back(fmt::format("no passages of {}", docs(missing.size())));
  if (!otherVersion.empty())
    parts.push_back(fmt::format("passages of another version of {}", docs(otherVersion.size())));
  if (!miscounted.empty())
    parts.push_back(fmt::format("more or fewer passages than recorded of {}", docs(miscounted.size())));
  if (parts.empty()) return "";
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return fmt::format(
      "The start found the search index holding {} passages where the library's record names {}, with no "
      "interrupted change to explain it: it holds {}.",
      stored, recorded, list);
}

core::Result<LibraryIndexCheck> CheckLibraryAgainstIndex(const store::Client& st,
                                                         const std::vector<indexer::DocRecord>& records,
                                                         const std::vector<indexer::RecoveryEntry>& listed) {
  std::set<std::string, std::less<>> skip;
  for (const indexer::RecoveryEntry& e : listed) skip.insert(e.DocID);
  LibraryIndexCheck out;
  // The passages held per document, per version (content_hash).
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> held;
  std::set<std::string, std::less<>> summarised;
  core::Error err = st.EachPayloadPage(
      indexer::LevelLeaf, {std::string(indexer::payload::DocID), std::string(indexer::payload::ContentHash)},
      [&](std::vector<store::PayloadMap>& page) -> core::Error {
        for (const store::PayloadMap& p : page) {
          // A point without a document id is no document's: the repair
          // leaves it, so the check does too.
          std::string doc = payloadString(p, indexer::payload::DocID);
          if (doc.empty() || skip.contains(doc)) continue;
          ++out.stored;
          ++held[std::move(doc)][payloadString(p, indexer::payload::ContentHash)];
        }
        return {};
      },
      kIndexCheckPage);
  if (!err) {
    err = st.EachPayloadPage(
        indexer::LevelDocSummary, {std::string(indexer::payload::DocID)},
        [&](std::vector<store::PayloadMap>& page) -> core::Error {
          for (const store::PayloadMap& p : page) summarised.insert(payloadString(p, indexer::payload::DocID));
          return {};
        },
        kIndexCheckPage);
  }
  if (err && !collectionMissing(err)) return std::unexpected(err);
  if (err) {
    held.clear();
    summarised.clear();
    out.stored = 0;
  }

  std::set<std::string, std::less<>> recorded;
  for (const indexer::DocRecord& r : records) {
    if (skip.contains(r.DocID)) continue;
    recorded.insert(r.DocID);
    out.recorded += r.Chunks;
    auto it = held.find(r.DocID);
    if (it == held.end()) {
      if (r.Chunks > 0) out.missing.push_back(r.DocID);
      continue;
    }
    int64_t ofVersion = 0, ofOthers = 0;
    for (const auto& [hash, n] : it->second) (hash == r.Hash ? ofVersion : ofOthers) += n;
    if (ofOthers > 0) {
      out.otherVersion.push_back(r.DocID);
    } else if (ofVersion != r.Chunks) {
      out.miscounted.push_back(r.DocID);
    }
  }
  std::set<std::string> unrecorded;
  for (const auto& [doc, versions] : held) {
    if (!recorded.contains(doc)) unrecorded.insert(doc);
  }
  for (const std::string& doc : summarised) {
    if (!doc.empty() && !skip.contains(doc) && !recorded.contains(doc)) unrecorded.insert(doc);
  }
  out.unrecorded.assign(unrecorded.begin(), unrecorded.end());
  std::sort(out.missing.begin(), out.missing.end());
  std::sort(out.otherVersion.begin(), out.otherVersion.end());
  std::sort(out.miscounted.begin(), out.miscounted.end());
  return out;
}

namespace {

// A restore cut short, finished or undone before the repair reads the
// library; nullopt when no restore was in flight.
std::optional<CutRestore> finishCutRestoreAtStart(const core::Context& ctx, RecoveryInputs& in) {
  if (!in.finishRestore) return std::nullopt;
  CutRestore cut = in.finishRestore(ctx);
  if (!cut.found) return std::nullopt;
  in.foundAtStart = in.foundAtStart.empty() ? cut.line : cut.line + " " + in.foundAtStart;
  return cut;
}

}  // namespace

std::optional<LibraryRecovery> RecoverLibraryAtStart(const core::Context& ctx, RecoveryInputs in) {
  const std::string request = repairRequestPath(in.dataDir);
  const bool asked = platform::Lstat(request).has_value();
  const std::optional<CutRestore> restore = finishCutRestoreAtStart(ctx, in);
  if (!asked && !restore && !LibraryMarkersPresent(in.dataDir)) return std::nullopt;
  in.personAsked = asked;
  LibraryRecovery r = RecoverLibrary(ctx, in);
  if (restore && !restore->completed && !restore->wentBack && !r.repaired) r.attention = restore->line;
  if (restore && (restore->completed || restore->wentBack)) r.restore = restore->line;
  if (asked && r.repaired) {
    if (core::Error err = persist::RemoveDurable(request); err && !err.Is(core::ErrNotExist)) {
      r.attention = fmt::format("The repair request {} could not be removed: {}", request, err.message());
    }
  }
  return r;
}

std::vector<indexer::RecoveryEntry> NeedsReimport(const std::string& dataDir) {
  return indexer::ReadRecoveryList(dataDir).value_or(std::vector<indexer::RecoveryEntry>{});
}

std::shared_ptr<Job> startRecoveryReimport(Server& s, std::chrono::milliseconds modelWait) {
  if (!s.Indexer || !s.Indexer->Manifest || !s.Indexer->LLM) return nullptr;
  const auto list = NeedsReimport(s.Indexer->DataDir);
  if (std::none_of(list.begin(), list.end(), [](const indexer::RecoveryEntry& e) { return e.Readable; }))
    return nullptr;
  jobReject reject = [] { return JobOutcome{}; };
  jobBodyWithProgress body = [&s, modelWait](const core::Context& ctx, const jobLog& log,
                                             const jobProgress& progress) -> JobOutcome {
    JobOutcome out;
    bool first = true;
    // Until the local AI of this run embeds, outside the library lock: the
    // launcher's word first (an earlier run's service may still answer and
    // be replaced by the launcher's own), then an embedding, not only the
    // model list: after a start the model may still be loading while the
    // server answers.
    auto waitForModel = [&]() -> core::Error {
      progress("waiting for the local AI to start", 0, 0);
      // Nothing is touched while waiting: a restart or turn-off need not wait.
      setJobWaiting(ctx, true);
      const auto until = std::chrono::steady_clock::now() + modelWait;
      auto announce = [&] {
        if (first) log("waiting for the local AI to start");
        first = false;
      };
      if (s.LocalAI && !s.LocalAI->Settled()) {
        announce();
        if (!s.LocalAI->Wait(ctx, until - std::chrono::steady_clock::now())) {
          if (core::Error err = ctx.Err()) return err;
          return core::NewError(
              "the local AI did not start, so the documents that lost passages were not imported again yet; they "
              "stay listed and are tried at the next start");
        }
      }
      for (;;) {
        auto probe = s.Indexer->LLM->Embed(ctx, "ready");
        if (probe) break;
        if (ctx.Done()) return ctx.Err();
        announce();
        if (std::chrono::steady_clock::now() >= until) {
          return core::Errorf(
              "the local AI did not answer, so the documents that lost passages were not imported again yet; they "
              "stay listed and are tried at the next start: {}",
              probe.error().message());
        }
        if (core::Error err = core::Sleep(ctx, std::chrono::milliseconds(500))) return err;
      }
      setJobWaiting(ctx, false);
      return {};
    };
    // A document whose import failed is tried again, twice at most, once the
    // local AI embeds again: a refused connection while the service is being
    // replaced is waited out, never a document left without passages.
    constexpr int retries = 2;
    int tried = 0, reimported = 0;
    std::string lastFailure = "re-import failed";
    auto record = [&] {
      indexer::IngestResult counts{.Succeeded = reimported, .Failed = tried - reimported};
      JobResult result;
      result.Counts = library::importCounts(counts);
      result.Completion = library::importCompletion(counts);
      out.result = std::move(result);
    };
    for (int round = 0;; ++round) {
      if (core::Error err = waitForModel()) {
        if (round > 0) record();
        out.err = err;
        return out;
      }
      progress("Waiting for library", 0, 0);
      auto unlock = s.lockLibraryTransaction();
      core::ScopeExit release(unlock);
      if (core::Error perr = s.manifestPersistenceError()) {
        if (round > 0) record();
        out.err = core::Errorf("manifest persistence is unhealthy: {}", perr);
        return out;
      }
      indexer::Indexer ix = s.jobIndexer(log, {progress});
      // As an import's: its requests end with the job, and one the index
      // holds lets a restart or turn-off end the job.
      if (ix.Store) ix.Store = ix.Store->Derive(ctx, [ctx](bool held) { setJobHeldByIndex(ctx, held); });
      indexer::ReimportOutcome r = indexer::ReimportRecoveryList(ix, ctx);
      for (const auto& f : r.Failures) log("could not import again: " + f);
      if (!r.Failures.empty()) lastFailure = r.Failures.front();
      if (round == 0) tried = r.Tried;
      reimported += r.Reimported;
      log(fmt::format("imported again: {} of {}", reimported, tried));
      if (r.Reimported == r.Tried) break;
      // A stop or a cancel stays one: the shutdown and the launcher tell it
      // by its kind.
      if (ctx.Done()) {
        record();
        out.err = ctx.Err();
        return out;
      }
      if (round == retries) break;
      log("the documents that could not be imported again are tried once more when the local AI answers");
    }
    record();
    // Those left (a source that can no longer be read is marked so in the
    // list and not tried again) stay listed for the person.
    if (reimported < tried) out.err = core::NewError(lastFailure);
    return out;
  };
  return s.startJobWithResultModeOnRejectProgress(std::string(recoveryReimportJobName), true, std::move(reject),
                                                  std::move(body));
}

}  // namespace vemo::server
