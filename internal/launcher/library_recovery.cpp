#include "internal/launcher/library_recovery.h"

#include <algorithm>
#include <chrono>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
#include "internal/indexer/library_check.h"
#include "internal/launcher/manifest_preload.h"
#include "internal/launcher/ollama_service.h"
#include "internal/launcher/port_probe.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_repair.h"
#include "internal/learning/reembed_list.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/server/attention.h"
#include "internal/store/store.h"

namespace vemo::launcher {

using namespace std::chrono_literals;

// The longest report `vemo --repair-library` prints whole.
constexpr long kPrintedReportLines = 40;
// How long the repair command waits for its local AI to embed the lessons
// and notes the learning repair listed.
constexpr std::chrono::seconds embedListedWait{60};

server::LearningRepair libraryLearningRepair() {
  return [](const core::Context& ctx, const server::LearningRepairRequest& req) {
    server::LearningRepairReport out;
    auto r = learning::RepairLearningAgainstStore(ctx, req.dataDir, *req.store, req.personAsked || req.foundAtStart);
    if (!r) {
      out.markerFound = true;
      out.attention = "The learning file could not be checked: " + r.error().message();
      return out;
    }
    out.markerFound = r->markerFound;
    out.repaired = r->inLine();
    out.attention = r->attention;
    out.found = std::move(r->found);
    out.done = std::move(r->repaired);
    out.needsPerson = std::move(r->needsPerson);
    return out;
  };
}

qdrantStarter nativeQdrantStarter() {
  return [](const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
            std::string_view qdrantURL, Writer& stdout) -> core::Result<std::unique_ptr<qdrantShutdownController>> {
    auto started = startNativeQdrant(ctx, appRoot, stateRoot, qdrantURL, stdout);
    if (!started) return std::unexpected(started.error());
    return std::unique_ptr<qdrantShutdownController>(std::move(*started));
  };
}

namespace {

// The local AI a run of the folder starts. VEMO_OLLAMA_PATH when set (as a
// start finds it); else the folder's own bin/ollama beside its bin/qdrant,
// which is what ./scripts/run points a run of the demo folder at (the
// stand-in, or nothing there once an Ollama of this computer is used);
// else the pinned runtime, PATH and the usual places, as a start finds them.
core::Result<std::string> folderOllamaPath(const std::string& appRoot) {
  if (core::TrimSpace(platform::Getenv(setup::EnvOllamaPath)).empty()) {
    const std::string own = core::filepath::Join(appRoot, "bin", "ollama");
    if (auto info = platform::Stat(own); info && !info->IsDir()) return own;
  }
  return locateLauncherOllama(appRoot);
}

}  // namespace

ollamaStarter nativeOllamaStarter() {
  return [](const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
            std::string_view ollamaURL, Writer& stdout, Writer& stderr) -> core::Result<std::optional<ownedCommand>> {
    auto path = folderOllamaPath(appRoot);
    if (!path) {
      // No executable: one answering is used as it is, none is waited for.
      if (readOllamaModelsForPlatform(ctx, ollamaURL)) return std::optional<ownedCommand>();
      Fprintln(stdout, "VE MO found no local AI (Ollama) to start; a repair that needs it says so below.");
      return std::optional<ownedCommand>();
    }
    return ensureOllamaRunning(ctx, appRoot, stateRoot, *path, nullptr, ollamaURL, stdout, stderr);
  };
}

namespace {

// The lessons and notes the learning repair listed for a new embedding,
// embedded by the local AI this command started; what it cannot embed in
// time stays listed for the next start's job.
void embedListedLearning(const core::Context& ctx, const std::string& dataDir, const server::RecoveryInputs& in,
                         Writer& stdout) {
  auto listed = learning::ReadReembedList(dataDir);
  if (!listed || listed->empty()) return;
  auto learned = learning::LoadLearning(dataDir, in.llm, in.store);
  if (!learned || learned->PersistenceError()) return;
  Fprintf(stdout, "Embedding {} lessons and notes again with the local AI...\n", listed->size());
  learning::ReembedRun run = learning::EmbedListedEntries(ctx, *learned, embedListedWait);
  if (run.left == 0 && !run.err) {
    Fprintf(stdout, "Embedded {} lessons and notes again.\n", run.stored);
  } else {
    Fprintf(stdout,
            "Embedded {} lessons and notes again; {} wait for the local AI and are embedded at the next start.\n",
            run.stored, run.left);
  }
}

}  // namespace

int runLibraryRepairCommand(const core::Context& ctx, const std::string& appRoot, const std::string& stateRoot,
                            const config::Config& cfg, Writer& stdout, Writer& stderr, const qdrantStarter& startQdrant,
                            const ollamaStarter& startOllama) {
  const std::string dataDir =
      core::filepath::IsAbs(cfg.DataDir) ? cfg.DataDir : core::filepath::Join(stateRoot, cfg.DataDir);
  auto qdrant = startQdrant(ctx, appRoot, stateRoot, cfg.QdrantURL, stdout);
  if (!qdrant) {
    Fprintf(stderr, "The library was not repaired: the private search index did not start: {}\n",
            qdrant.error().message());
    return 1;
  }
  // The Qdrant and the local AI started here are stopped on every way out,
  // the local AI first.
  launcherServicesController services(std::move(*qdrant), true, &stderr);
  struct stopAtEnd {
    launcherServicesController& s;
    Writer& err;
    ~stopAtEnd() {
      auto [c, cancel] = core::WithTimeout(core::Context::Background(), 25s);
      core::CancelScope release(cancel);
      if (auto r = s.prepare(c); r.err) Fprintf(err, "stop the private search index: {}\n", r.err.message());
    }
  } stop{services, stderr};

  // The local AI, as a start prepares it: the lessons and notes the repair
  // lists for a new embedding are embedded before the command ends.
  bool ollamaUp = false;
  if (startOllama) {
    auto ollama = startOllama(ctx, appRoot, stateRoot, cfg.OllamaURL, stdout, stderr);
    if (ollama) {
      services.adoptOllama(std::move(*ollama));
      ollamaUp = true;
    } else {
      if (ctx.Err() || ollama.error().Is(errLauncherCancelled)) return 1;
      Fprintf(stderr, "The local AI did not start: {}\n", ollama.error().message());
    }
  }

  // The key exists once the Qdrant started (its first start makes it).
  auto key = readQdrantAPIKey(stateRoot);
  if (!key) {
    Fprintf(stderr, "VE MO could not read the private search-index key: {}\n", key.error().message());
    return 1;
  }
  store::ClientOptions storeOptions;
  storeOptions.APIKey = key->value_or("");
  server::RecoveryInputs in;
  in.stateRoot = stateRoot;
  in.dataDir = dataDir;
  in.store = std::make_shared<store::Client>(cfg.QdrantURL, cfg.Collection, storeOptions);
  in.storeTimeout = storeOptions.Timeout;
  // As every start does: the collection exists (empty when it was not there).
  if (core::Error err = in.store->EnsureCollection(cfg.VectorDim)) {
    if (httpclient::NoAnswerInTime(err)) {
      Fprintf(stderr, "The library was not repaired: {}.\n",
              httpclient::DidNotAnswerWithin("the private search index", storeOptions.Timeout));
    } else {
      Fprintf(stderr, "The library was not repaired: the private search index did not answer: {}\n", err.message());
    }
    return 1;
  }
  in.llm = llm::Client::New(cfg.OllamaURL, cfg.EmbedModel, cfg.GenModel, cfg.PlumbingModel,
                            static_cast<int>(cfg.GenCtx), static_cast<int>(cfg.GenThreads));
  in.personAsked = true;
  in.learning = libraryLearningRepair();
  server::LibraryRecovery r = server::RecoverLibrary(ctx, in);
  if (r.repaired && ollamaUp) embedListedLearning(ctx, dataDir, in, stdout);

  // A short report is printed whole; a long one (a line per lost passage
  // or learned note) by its summary, which names documents by title and
  // path and counts the rest: every line is in the report's file.
  std::string text;
  if (!r.reportPath.empty()) text = platform::ReadFile(r.reportPath).value_or("");
  if (!text.empty() && std::count(text.begin(), text.end(), '\n') <= kPrintedReportLines) {
    stdout.Write(text);
  } else {
    for (const std::string& line : r.summary) Fprintln(stdout, line);
  }
  if (r.repaired) {
    // A request from the page is fulfilled too.
    if (core::Error err = server::clearRepairRequest(dataDir)) {
      Fprintf(stderr, "VE MO could not {}; the next start repairs the library again.\n", err.message());
    }
  }
  Fprintln(stdout, server::RecoveryOutcomeLine(r));
  if (!r.reportPath.empty()) Fprintf(stdout, "Report: {}\n", r.reportPath);
  return r.repaired ? 0 : 1;
}

namespace {

// The bounded client and context of one check at start.
struct startCheckRun {
  core::Context ctx;
  core::CancelFunc cancel;
  std::shared_ptr<store::Client> store;
};

startCheckRun beginStartCheck(const libraryStartCheck& check) {
  auto [ctx, cancel] = core::WithTimeout(check.stop, check.bound);
  store::ClientOptions o;
  o.Timeout = check.requestTimeout;
  o.APIKey = check.qdrantKey;
  o.Ctx = ctx;
  return {ctx, cancel, std::make_shared<store::Client>(check.qdrantURL, check.collection, std::move(o))};
}

server::RecoveryInputs startInputs(const libraryStartCheck& check, const startCheckRun& run) {
  server::RecoveryInputs in;
  in.stateRoot = check.stateRoot;
  in.dataDir = check.dataDir;
  in.store = run.store;
  in.storeTimeout = check.requestTimeout;
  in.llm = check.llm;
  in.learning = libraryLearningRepair();
  in.finishRestore = check.finishRestore;
  return in;
}

void printStartOutcome(const server::LibraryRecovery& r, Writer& stdout) {
  if (r.repaired && r.markersFound && r.listedNow.empty()) {
    Fprintf(stdout, "The library was checked and repaired after an interrupted change; report: {}\n", r.reportPath);
  } else if (r.repaired) {
    Fprintf(stdout, "{} Report: {}\n", server::RecoveryOutcomeLine(r), r.reportPath);
  } else {
    Fprintf(stdout, "The library needs attention: {} Report: {}\n", r.attention, r.reportPath);
  }
}

}  // namespace

namespace {

// The learned side of the start's check: lessons and notes whose point the
// search index lost go to the re-embed list. What it found: the lines for
// the terminal, the sentences for the report (empty when nothing
// disagrees) and whether points of deleted lessons or notes are left, which
// the learning repair deletes. A check that cannot be made is said and
// waits for the next start.
struct lostLearning {
  std::vector<std::string> terminal;
  std::string sentence;
  bool unrecorded = false;
  void print(Writer& stdout) const {
    for (const std::string& line : terminal) Fprintln(stdout, line);
  }
};

lostLearning listLostLearningAtStart(const libraryStartCheck& check, const startCheckRun& run) {
  lostLearning out;
  auto learned = learning::ListLearningLostFromStore(check.dataDir, *run.store);
  if (!learned) {
    out.terminal.push_back(fmt::format("The lessons and notes could not be checked against the search index ({}); "
                                       "the next start checks them again.",
                                       httpclient::NoAnswerInTime(learned.error())
                                           ? httpclient::DidNotAnswerWithin("it", check.requestTimeout)
                                           : learned.error().message()));
    return out;
  }
  if (!learned->setAside.empty()) {
    out.terminal.push_back(fmt::format(
        "The damaged list of lessons and notes waiting for a new embedding was set aside at {}.", learned->setAside));
  }
  std::vector<std::string> said;
  if (!learned->listed.empty()) {
    const size_t n = learned->listed.size();
    said.push_back(fmt::format(
        "The search index had lost the points of {} {}; {} listed to be embedded again once the local AI answers.", n,
        n == 1 ? "lesson or note" : "lessons and notes", n == 1 ? "it is" : "they are"));
    out.terminal.push_back(said.back());
  }
  if (learned->unrecorded > 0) {
    // Never used for an answer, and removed by the repair that follows.
    const size_t n = learned->unrecorded;
    said.push_back(fmt::format("The search index still held the points of {} {} that {} deleted.", n,
                               n == 1 ? "lesson or note" : "lessons and notes", n == 1 ? "was" : "were"));
    out.unrecorded = true;
  }
  out.sentence = core::JoinStrings(said, " ");
  return out;
}

}  // namespace

std::optional<server::LibraryRecovery> repairLibraryAtStart(const libraryStartCheck& check, Writer& stdout) {
  if (!libraryRepairPending(check.dataDir)) return std::nullopt;
  // Said before the first request, so that a start never waits silently.
  Fprintln(stdout, "Checking the library after an interrupted change…");
  startCheckRun run = beginStartCheck(check);
  core::CancelScope release(run.cancel);
  // A repair reads the collection: a fresh folder's is made first, as the
  // start makes it later (a store that does not answer is the repair's to
  // report).
  (void)run.store->EnsureCollection(check.vectorDim);
  // The learning side is compared by the repair only for its own marker or
  // the person's request; otherwise the start's check covers it.
  const bool asked = server::repairRequested(check.dataDir).value_or(false);
  server::RecoveryInputs in = startInputs(check, run);
  // Points of deleted lessons or notes are deleted by this repair too; what
  // the check found is said after the repair's outcome.
  lostLearning learned;
  if (!asked) learned = listLostLearningAtStart(check, run);
  in.learningFoundAtStart = learned.unrecorded;
  auto r = server::RecoverLibraryAtStart(run.ctx, std::move(in));
  if (r) printStartOutcome(*r, stdout);
  learned.print(stdout);
  return r;
}

std::optional<server::LibraryRecovery> checkLibraryCountsAtStart(const libraryStartCheck& check,
                                                                 const std::vector<indexer::DocRecord>& records,
                                                                 Writer& stdout) {
  startCheckRun run = beginStartCheck(check);
  core::CancelScope release(run.cancel);
  auto found = indexer::CheckLibraryAgainstIndex(*run.store, records, server::NeedsReimport(check.dataDir));
  // A search index that does not answer is the start's own warning, given
  // next; the check waits for the next start.
  if (!found) return std::nullopt;
  const lostLearning learned = listLostLearningAtStart(check, run);
  learned.print(stdout);
  if (found->agree() && !learned.unrecorded) return std::nullopt;
  Fprintln(stdout, found->agree()
                       ? "Checking the library: its search index holds points of lessons or notes that were deleted…"
                       : "Checking the library: its search index does not hold the passages its record names…");
  server::RecoveryInputs in = startInputs(check, run);
  in.learningFoundAtStart = learned.unrecorded;
  std::vector<std::string> foundAtStart;
  if (!found->agree()) foundAtStart.push_back(found->Describe());
  if (!learned.sentence.empty()) foundAtStart.push_back(learned.sentence);
  in.foundAtStart = core::JoinStrings(foundAtStart, " ");
  // The collection is made when it was gone, as the start makes it later.
  (void)run.store->EnsureCollection(check.vectorDim);
  server::LibraryRecovery r = server::RecoverLibrary(run.ctx, in);
  printStartOutcome(r, stdout);
  return r;
}

}  // namespace vemo::launcher
