#include "internal/server/recovery.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/learning/transaction.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/jobs.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

std::string bulletLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  - " + l + "\n";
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

LibraryRecovery RecoverLibrary(const core::Context& ctx, const RecoveryInputs& in) {
  LibraryRecovery out;
  const core::Time started = in.now ? in.now() : core::Now();

  indexer::LibraryRepairOptions mo;
  mo.DataDir = in.dataDir;
  mo.Store = in.store;
  mo.PersonAsked = in.personAsked;
  mo.CheckSource = in.checkSource;
  indexer::LibraryRepairOutcome manifest = indexer::RepairLibraryManifest(ctx, mo);

  // The learning file is compared only when its own marker says a change
  // was cut short, or the person asked: a start after an interrupted import
  // leaves no reason to doubt what was taught.
  LearningRepairReport learned;
  if (!in.personAsked && !learningMarkerPresent(in.dataDir)) {
    learned.repaired = true;
  } else if (in.learning) {
    learned = in.learning(ctx, LearningRepairRequest{in.dataDir, in.llm, in.store, in.personAsked});
  } else {
    learned.markerFound = learningMarkerPresent(in.dataDir);
    learned.repaired = !learned.markerFound;
    if (learned.markerFound) {
      learned.found.push_back("The learning file's safety marker is on disk.");
      learned.attention = "The learning file's safety marker is on disk and this repair cannot check learning.json.";
    }
  }

  out.markersFound = manifest.MarkerFound || learned.markerFound;
  out.repaired = manifest.Repaired && learned.repaired;
  if (!manifest.Repaired) {
    out.attention = manifest.Attention;
  } else if (!learned.repaired) {
    out.attention = learned.attention.empty() ? "The learning file could not be repaired." : learned.attention;
  }
  for (const indexer::RecoveryEntry& e : manifest.NeedsPerson) {
    // Readable entries are imported again by themselves after start; only
    // those that cannot be read (or that stopped the repair) need the person.
    if (manifest.Repaired && e.Readable) continue;
    out.documents.push_back(RecoveryDocument{e.Title, e.DisplayOrigin.empty() ? e.Origin : e.DisplayOrigin, e.Reason});
  }

  std::string text;
  text += fmt::format("VE MO library recovery, {} (local time)\n", started.Local().Format("2006-01-02 15:04:05"));
  text += fmt::format("Asked by the person: {}\n", in.personAsked ? "yes" : "no, a safety marker was found at start");
  text += fmt::format("Outcome: {}\n\n", out.repaired ? "repaired" : "needs attention: " + out.attention);
  text += "Library record and search index\n Found:\n" + bulletLines(manifest.Found);
  text += " Repaired:\n" + bulletLines(manifest.Done);
  text += "\nLearning file and its points\n Found:\n" + bulletLines(learned.found);
  text += " Repaired:\n" + bulletLines(learned.done);
  text += "\nWhat needs the person\n";
  std::vector<std::string> person;
  if (!out.attention.empty()) person.push_back(out.attention);
  person.insert(person.end(), learned.needsPerson.begin(), learned.needsPerson.end());
  for (const auto& e : manifest.NeedsPerson) {
    if (manifest.Repaired && e.Readable) {
      person.push_back(fmt::format("{} ({}) is imported again by itself once the local AI answers.",
                                   core::Quote(e.Title), e.DisplayOrigin.empty() ? e.Origin : e.DisplayOrigin));
    } else {
      person.push_back(fmt::format("{} ({}): {}", core::Quote(e.Title),
                                   e.DisplayOrigin.empty() ? e.Origin : e.DisplayOrigin, e.Reason));
    }
  }
  text += bulletLines(person);

  auto path = writeReport(in.stateRoot, started, text);
  if (path) {
    out.reportPath = *path;
  } else if (out.attention.empty()) {
    // The repair itself is done; only its report is missing.
    out.attention = fmt::format("The library was repaired, but its report could not be written: {}",
                                path.error().message());
  }
  return out;
}

std::optional<LibraryRecovery> RecoverLibraryAtStart(const core::Context& ctx, RecoveryInputs in) {
  const std::string request = repairRequestPath(in.dataDir);
  const bool asked = platform::Lstat(request).has_value();
  if (!asked && !LibraryMarkersPresent(in.dataDir)) return std::nullopt;
  in.personAsked = asked;
  LibraryRecovery r = RecoverLibrary(ctx, in);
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
      struct Release {
        std::function<void()> f;
        ~Release() { f(); }
      } release{unlock};
      if (core::Error perr = s.manifestPersistenceError()) {
        if (round > 0) record();
        out.err = core::Errorf("manifest persistence is unhealthy: {}", perr);
        return out;
      }
      indexer::Indexer ix = s.jobIndexer(log, {progress});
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
  return s.startJobWithResultModeOnRejectProgress("re-import recovered documents", true, std::move(reject),
                                                  std::move(body));
}

}  // namespace vemo::server
