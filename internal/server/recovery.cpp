#include "internal/server/recovery.h"

#include <algorithm>
#include <set>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/attention.h"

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
  // Ended by its caller (VE MO stopping): what cut its last step short was
  // the stop, not the search index.
  const bool stopped = !out.repaired && run.ctx.Err().Is(core::ErrCanceled);
  out.indexDidNotAnswer = !stopped && (out.outOfTime || (!manifest.Repaired && manifest.StoppedOnStore));
  if (stopped) {
    out.attention =
        "VE MO was stopped during the library's check, so the check ended there and nothing more was changed; it "
        "runs again at the next start.";
  } else if (out.outOfTime) {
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

}  // namespace vemo::server
