#include "internal/launcher/server_serve.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/agent/telemetry.h"
#include "internal/agent/working_knowledge.h"
#include "internal/appmanifest/appmanifest.h"
#include "internal/config/config.h"
#include "internal/core/filepath.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
#include "internal/indexer/concept_recovery.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/systems.h"
#include "internal/launcher/folder_qdrant.h"
#include "internal/launcher/index_words.h"
#include "internal/launcher/launcher_log.h"
#include "internal/launcher/library_recovery.h"
#include "internal/launcher/manifest_preload.h"
#include "internal/launcher/pid_record.h"
#include "internal/launcher/qdrant_service.h"
#include "internal/launcher/qdrant_watch.h"
#include "internal/launcher/server_lifecycle.h"
#include "internal/launcher/version.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/platform/dial.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/service_process.h"
#include "internal/server/attention.h"
#include "internal/server/backup.h"
#include "internal/server/first_run.h"
#include "internal/server/learning_reembed.h"
#include "internal/server/recovery.h"
#include "internal/server/search_index.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::launcher {

namespace {

using namespace std::chrono_literals;

// The web server as the life cycle drives it.
class serverLifecycle final : public lifecycleServer {
 public:
  explicit serverLifecycle(server::Server& srv) : srv_(srv) {}
  core::Error ListenAndServe() override { return srv_.ListenAndServe(); }
  core::Error Shutdown(const core::Context& ctx) override { return srv_.Shutdown(ctx); }

 private:
  server::Server& srv_;
};

// Step 22: the indexing engine's working-knowledge note, prepared by the
// answer engine and stored in the learning store.
core::Result<learning::Pattern> prepareSourcePattern(const agent::Agent& engine, const core::Context& ctx,
                                                     const indexer::CandidatePattern& c) {
  auto plan = agent::PrepareWorkingDraftWithBasis(engine, ctx, c.Topic, "source_derived", "", "", "sources", c.DocIDs);
  if (!plan) return std::unexpected(plan.error());
  learning::Pattern note;
  note.Topic = c.Topic;
  note.Text = c.Text;
  note.Systems = c.Systems;
  note.DocIDs = c.DocIDs;
  note.Category = c.Category;
  for (const agent::WorkingSource& s : plan->Sources) note.SourceRefs.push_back(s);
  return note;
}

core::Error storeSourcePattern(const agent::Agent& engine, learning::Learning& learned, const core::Context& ctx,
                               std::string_view topic, std::string_view text, std::string_view category,
                               const std::vector<std::string>& systems, const std::vector<std::string>& docIDs) {
  auto note = prepareSourcePattern(engine, ctx,
                                   {std::string(topic), std::string(text), std::string(category), systems, docIDs});
  if (!note) return note.error();
  return learned.AddPattern(ctx, std::move(*note)).err;
}

// A batch's notes, prepared one by one and stored in one transaction.
std::vector<core::Error> storeSourcePatterns(const agent::Agent& engine, learning::Learning& learned,
                                             const core::Context& ctx,
                                             const std::vector<indexer::CandidatePattern>& candidates) {
  std::vector<core::Error> errs(candidates.size());
  std::vector<learning::Pattern> notes;
  std::vector<size_t> prepared;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto note = prepareSourcePattern(engine, ctx, candidates[i]);
    if (!note) {
      errs[i] = note.error();
      continue;
    }
    notes.push_back(std::move(*note));
    prepared.push_back(i);
  }
  std::vector<learning::PatternResult> stored = learned.AddPatterns(ctx, std::move(notes));
  for (size_t j = 0; j < prepared.size() && j < stored.size(); ++j) errs[prepared[j]] = stored[j].err;
  return errs;
}

// The answer engine's reading of Macedonian typed with Latin letters, from
// the capability list.
agent::MacedonianReading macedonianFromLatinica(std::string_view question) {
  appmanifest::MacedonianText t = appmanifest::MacedonianFromLatinica(question);
  return {std::move(t.Text), t.Macedonian};
}

// How long the re-import after a repair waits for the local AI to answer.
constexpr std::chrono::milliseconds recoveryModelWait = std::chrono::minutes(10);

// How long the start waits for the search index to make its collection:
// a store that is down or does not answer is only a warning.
constexpr std::chrono::milliseconds startEnsureTimeout = std::chrono::seconds(10);

// The start's repair tried again while serving: the same inputs as the
// start's (its search-index client bounded by the attempt, the learning
// file's repair, the person's request when one is on disk).
// A client of the served index shares its watch: while the index does not
// answer, the attempt's requests are not sent but one probe at a time.
server::RepairRetry serveRepairRetry(const libraryStartCheck& check, const config::Config& cfg,
                                     const std::shared_ptr<store::IndexWatch>& watch) {
  auto clientOf = [check, watch](const core::Context& ctx, const std::string& url, const std::string& collection) {
    store::ClientOptions o;
    o.Timeout = check.requestTimeout;
    o.APIKey = check.qdrantKey;
    o.Ctx = ctx;
    if (url == check.qdrantURL) o.Watch = watch;
    return std::make_shared<store::Client>(url, collection, std::move(o));
  };
  auto client = [check, clientOf](const core::Context& ctx) {
    return clientOf(ctx, check.qdrantURL, check.collection);
  };
  server::RepairRetry retry;
  retry.probe = [client, dim = check.vectorDim](const core::Context& ctx) {
    return client(ctx)->EnsureCollection(dim);
  };
  // A restore the start could not finish (its search index did not
  // answer) is finished first, with the attempt's bound widened for its
  // archive; the repair then reads the collection of the library it left
  // (the restored one, or the one put back), and the restart that follows
  // serves with its settings.
  const std::optional<int64_t> pending = server::PendingRestoreSize(cfg.DataDir);
  retry.inputs = [client, clientOf, check, cfg, pending](const core::Context& ctx) {
    server::RecoveryInputs in;
    in.stateRoot = check.stateRoot;
    in.dataDir = check.dataDir;
    in.store = client(ctx);
    in.storeTimeout = check.requestTimeout;
    if (pending) {
      const server::CutRestore cut = server::FinishCutRestore(ctx, check.stateRoot, cfg, nullptr, check.qdrantKey);
      if (cut.found) in.foundAtStart = cut.line;
      // Completed or undone, the repair reads the collection config.json
      // names now, not the one served.
      if (cut.settings) in.store = clientOf(ctx, cut.settings->QdrantURL, cut.settings->Collection);
    }
    in.llm = check.llm;
    in.learning = libraryLearningRepair();
    in.personAsked = server::repairRequested(check.dataDir).value_or(false);
    return in;
  };
  retry.attemptBound = check.bound;
  if (pending) retry.attemptBound += server::CutRestoreBound(*pending);
  return retry;
}

// What a failed search tells the person about the search index the
// launcher started, from the launcher's last word on it and the search's
// error: how long until the watch of the cycle (default options) stops a
// silent index and starts it again, counted from its silence.
std::function<std::string(const core::Error&)> launcherSearchIndexAdvice(
    std::shared_ptr<server::SearchIndexRestarts> said) {
  const qdrantWatchOptions watch;
  return [said = std::move(said), silentFor = watch.silentFor + watch.lastLook](const core::Error& err) {
    return ownSearchIndexAdvice(said->Read(), err, silentFor);
  };
}

// The configuration a run serves with and the one on disk as read.
struct serveConfig {
  std::string path;
  config::Config cfg;
  config::Config disk;
};

// 7-9. The working configuration (read, when given: what config.json held
// once a restore cut short was finished; else the launcher's, else
// config.json) and the disk configuration as read; relative state paths are
// under the state folder, never the working folder.
serveConfig loadServeConfig(const serverRunOptions& options, const std::string& stateRoot,
                            const std::optional<config::Config>& read = std::nullopt) {
  serveConfig c;
  c.path = core::filepath::Join(stateRoot, "config.json");
  c.cfg = read                                ? *read
          : options.launcherConfig != nullptr ? *options.launcherConfig
                                              : config::Load(c.path);
  c.disk = c.cfg;
  config::Config& cfg = c.cfg;
  if (!core::filepath::IsAbs(cfg.DataDir)) cfg.DataDir = core::filepath::Join(stateRoot, cfg.DataDir);
  if (!core::filepath::IsAbs(cfg.PolicyPath)) cfg.PolicyPath = core::filepath::Join(stateRoot, cfg.PolicyPath);
  return c;
}

// 10-11. A configuration that validates and a data folder that exists, or
// the reason the run ends.
bool prepareDataDir(const config::Config& cfg, Writer& stderr) {
  if (core::Error err = config::Validate(cfg)) {
    Fprintf(stderr, "configuration: {}\n", err.message());
    return false;
  }
  if (core::Error err = platform::MkdirAll(cfg.DataDir, 0700)) {
    Fprintf(stderr, "creating data dir: {}\n{}\n", err.message(), readOnlyDataDirHint);
    return false;
  }
  return true;
}

// The key of the Qdrant the launcher starts, which goes to every Qdrant
// caller when its file exists ("" when it does not); nullopt when it cannot
// be read.
std::optional<std::string> serveQdrantKey(const std::string& stateRoot, Writer& stderr) {
  auto key = readQdrantAPIKey(stateRoot);
  if (!key) {
    Fprintf(stderr, "VE MO could not read the private search-index key: {}\n", key.error().message());
    return std::nullopt;
  }
  return key->value_or("");
}

// -restore: the archive (a path the person typed is taken from the folder
// they typed it in) put back; the exit code.
int runRestoreTask(const std::string& restorePath, const config::Config& cfg, const std::string& appRoot,
                   const std::string& stateRoot, const std::string& qdrantKey, const server::BackupLog& progress,
                   Writer& stdout, Writer& stderr) {
  std::string archive = restorePath;
  if (!core::filepath::IsAbs(archive)) {
    auto abs = platform::Abs(archive);
    if (!abs) {
      Fprintf(stderr, "restore: {}\n", abs.error().message());
      return 1;
    }
    archive = *abs;
  }
  // The archive is looked at before anything starts.
  if (auto in = platform::OpenRegularNoFollow(archive); !in) {
    if (in.error().Is(core::ErrNotExist)) {
      Fprintf(stderr, "restore: There is no file at {}. Check the path of the backup archive and run the restore "
                      "again.\n", archive);
    } else if (in.error().Is(platform::ErrNotRegular)) {
      Fprintf(stderr, "restore: {} is not a file (a folder or a link): give the path of the backup archive "
                      "itself.\n", archive);
    } else {
      Fprintf(stderr, "restore: The backup archive {} cannot be read: {}\n", archive, in.error().message());
    }
    return 1;
  }
  // A file that is no backup is told before the search index is started
  // for it: nothing was started, nothing was changed.
  if (core::Error notBackup = server::CheckBackupArchive(archive)) {
    Fprintf(stderr, "restore: {}\n", notBackup.message());
    return 1;
  }
  auto restore = [&](const folderQdrant& q) {
    server::RestoreOptions restoreOptions;
    restoreOptions.qdrantAPIKey = q.apiKey;
    return server::RestoreBackup(core::Context::Background(), stateRoot, cfg, archive, progress, restoreOptions);
  };
  // While VE MO serves this folder the restore refuses by itself; only
  // when it does not is the folder's Qdrant started when needed.
  core::Error err = !platform::AcceptsTCP(cfg.ListenAddr, 350ms)
                        ? withFolderQdrant(core::Context::Background(), appRoot, stateRoot, cfg.QdrantURL, stdout,
                                           restore)
                        : restore(folderQdrant{qdrantKey, false});
  if (err) {
    Fprintf(stderr, "restore: {}\n", err.message());
    // What the search index's client said, for whoever reads the log: the
    // person reads it in words above.
    const std::vector<std::string> details = server::IndexFailureDetails(err);
    if (!details.empty()) {
      if (auto log = openLauncherLog(stateRoot)) {
        for (const std::string& d : details) Fprintf(**log, "restore: the search index request failed: {}\n", d);
        (void)(*log)->Close();
      }
    }
    return 1;
  }
  return 0;
}

// 12-13. The maintenance task the run does instead of serving (-backup wins
// over -restore): its exit code, nullopt when none was asked.
std::optional<int> runMaintenanceTask(const serverTasks& tasks, const config::Config& cfg, const std::string& appRoot,
                                      const std::string& stateRoot, const std::string& qdrantKey,
                                      const server::BackupLog& progress, Writer& stdout, Writer& stderr) {
  if (tasks.backup) {
    // The archive's place is said once, by its whole path, below.
    const server::BackupLog steps = [&progress](std::string_view line) {
      if (!line.starts_with(server::BackupWrittenLine)) progress(line);
    };
    auto path = server::RunBackup(core::Context::Background(), stateRoot, cfg, steps, {}, {}, qdrantKey);
    if (!path) {
      Fprintf(stderr, "backup: {}\n", path.error().message());
      return 1;
    }
    Fprintf(stdout, "Backup written: {}\n", *path);
    return 0;
  }
  if (!tasks.restore.empty())
    return runRestoreTask(tasks.restore, cfg, appRoot, stateRoot, qdrantKey, progress, stdout, stderr);
  return std::nullopt;
}

// 14. The server process record at pidPath, when one is asked for; false
// when ownership cannot be recorded.
bool recordOwnership(const std::string& pidPath, std::optional<ownedPID>& owned, Writer& stderr) {
  if (pidPath.empty()) return true;
  auto w = writeOwnedPID(pidPath);
  if (!w) {
    Fprintf(stderr, "record process ownership: {}\n", w.error().message());
    return false;
  }
  owned = std::move(*w);
  return true;
}

// The server process record cleared and its file let go, when one was
// written.
void clearOwnership(const std::string& pidPath, std::optional<ownedPID>& owned, Writer& stderr) {
  if (!owned) return;
  if (core::Error err = clearOwnedPID(pidPath, owned->record)) {
    Fprintf(stderr, "clear process ownership: {}\n", err.message());
  }
  owned->held.Close();
}

// 15. The local AI's client.
std::shared_ptr<llm::Client> newLLMClient(const config::Config& cfg) {
  std::shared_ptr<llm::Client> client = llm::Client::New(cfg.OllamaURL, cfg.EmbedModel, cfg.GenModel,
                                                         cfg.PlumbingModel, static_cast<int>(cfg.GenCtx),
                                                         static_cast<int>(cfg.GenThreads));
  client->EmbedThreads = static_cast<int>(cfg.EmbedThreads);
  return client;
}

// 16. The search index's client: each request bounded by what it does, all
// of them ended by ctx (the shutdown ends it), and registered with watch,
// which every client of the served index shares (the jobs' derived ones
// keep it).
std::shared_ptr<store::Client> newStoreClient(const config::Config& cfg, const std::string& qdrantKey,
                                              const core::Context& ctx,
                                              const std::shared_ptr<store::IndexWatch>& watch) {
  store::ClientOptions storeOptions;
  storeOptions.APIKey = qdrantKey;
  storeOptions.Ctx = ctx;
  storeOptions.Watch = watch;
  return std::make_shared<store::Client>(cfg.QdrantURL, cfg.Collection, storeOptions);
}

// The manifest the launcher read ahead, when it read this data folder; a
// marker that appeared since (only the read itself can leave one) sends
// the start the usual way: the repair, then a fresh read.
std::shared_ptr<indexer::Manifest> takePreloadedManifest(const serverRunOptions& options, const config::Config& cfg) {
  std::shared_ptr<indexer::Manifest> preloaded;
  if (options.preloadedManifest != nullptr) {
    preloaded = options.preloadedManifest->take();
    if (options.preloadedManifest->dataDir() != cfg.DataDir || libraryRepairPending(cfg.DataDir)) preloaded.reset();
  }
  return preloaded;
}

// What the start's library repair and check work with; a restore cut short
// is finished with this run's configuration (the references outlive the
// check: they are the run's own).
libraryStartCheck startCheckFor(const std::string& stateRoot, const config::Config& cfg, const std::string& qdrantKey,
                                const std::shared_ptr<llm::Client>& llmClient,
                                const std::optional<server::CutRestore>& cut, const core::Context& stop) {
  libraryStartCheck check;
  check.stop = stop;
  check.stateRoot = stateRoot;
  check.dataDir = cfg.DataDir;
  check.vectorDim = cfg.VectorDim;
  check.qdrantURL = cfg.QdrantURL;
  check.collection = cfg.Collection;
  check.qdrantKey = qdrantKey;
  check.llm = llmClient;
  // The restore was finished (or undone) before the check: what became
  // of it leads the check's report.
  if (cut) check.finishRestore = [cut = *cut](const core::Context&) { return cut; };
  return check;
}

// A needs-re-import list that does not decode, or a link in its place, is
// set aside before the start reads it; the library's check then lists its
// documents again.
void setAsideDamagedList(const config::Config& cfg, Writer& stdout, Writer& stderr) {
  if (auto aside = indexer::SetAsideDamagedRecoveryList(cfg.DataDir); !aside) {
    Fprintf(stderr, "check the needs-re-import list: {}\n", aside.error().message());
  } else if (!aside->empty()) {
    Fprintln(stdout, *aside);
  }
}

// 17. The manifest to serve: the one read ahead when no repair ran, else a
// fresh read. Damage no marker tells of (a search index that lost its
// data): one count of its passages against the records; a difference is
// repaired as an interrupted change is, and the manifest read again after
// it.
std::shared_ptr<indexer::Manifest> loadServedManifest(std::shared_ptr<indexer::Manifest> preloaded,
                                                      std::optional<server::LibraryRecovery>& recovery,
                                                      const libraryStartCheck& startCheck, const config::Config& cfg,
                                                      Writer& stdout) {
  std::shared_ptr<indexer::Manifest> manifest =
      preloaded && !recovery ? std::move(preloaded) : indexer::LoadManifest(cfg.DataDir);
  if (!recovery && !manifest->PersistenceError()) {
    recovery = checkLibraryCountsAtStart(startCheck, *manifest->Records(), stdout);
    if (recovery) manifest = indexer::LoadManifest(cfg.DataDir);
  }
  return manifest;
}

// 18. The stores' health, checked before any health check of the services.
// An unhealthy manifest or learning store (an interrupted change left its
// marker) does not end the start: the page is served in the attention
// state, and the stores, still unhealthy, refuse every change themselves.
// An unhealthy rulebook ends it (false).
bool checkStoresHealth(const indexer::Manifest& manifest, const learning::PolicyStore& policies,
                       const learning::Learning& learned, std::optional<server::LibraryAttention>& attention,
                       Writer& stderr) {
  if (core::Error err = manifest.PersistenceError()) {
    Fprintf(stderr, "manifest state is unsafe; no index reconciliation was attempted: {}\n", err.message());
    attention.emplace().reason = std::string(server::attentionManifestReason);
  }
  if (core::Error err = policies.PersistenceError()) {
    Fprintf(stderr, "rulebook state is unsafe; the existing file was preserved: {}\n", err.message());
    return false;
  }
  if (core::Error err = learned.PersistenceError()) {
    Fprintf(stderr, "learning state is unsafe; the existing file was preserved: {}\n", err.message());
    if (!attention) attention.emplace();
    if (!attention->reason.empty()) attention->reason += " ";
    attention->reason += server::attentionLearningReason;
  }
  return true;
}

// A repair that did not complete leaves the library in the attention state
// even when no store is unhealthy (it ran on the person's request or the
// start's count): the stores then still take changes. What the repair found
// goes with the state: why it stopped, the documents that need the person,
// and its report.
void addRepairOutcome(std::optional<server::LibraryAttention>& attention,
                      const std::optional<server::LibraryRecovery>& recovery, const config::Config& cfg) {
  if (recovery && !recovery->repaired && !attention) attention.emplace();
  // A repair the person asked for keeps its request on disk when it could
  // not finish: the page says so.
  if (recovery && !recovery->repaired && server::repairRequested(cfg.DataDir).value_or(false)) {
    attention->repairFailed =
        recovery->attention.empty()
            ? fmt::format("VE MO could not prove the library whole. Read what the report names, then press Repair "
                          "the library (or close VE MO and run {} in a terminal).",
                          server::repairLibraryCommand)
            : recovery->attention;
  }
  // A cause every repair stops on alike: the page offers no repair again.
  if (attention && recovery && !recovery->repaired) {
    server::followRepairOutcome(*attention, recovery->retryHelps, recovery->wayOut);
  }
  if (attention && recovery) {
    // (Said once: after the person's request, as what the repair could not
    // finish.)
    if (!recovery->attention.empty() && attention->repairFailed.empty()) {
      attention->reason += (attention->reason.empty() ? "" : " ") + recovery->attention;
    }
    for (const server::RecoveryDocument& d : recovery->documents) {
      attention->documents.push_back({d.title, d.origin, d.why});
    }
    attention->reportPath = recovery->reportPath;
  }
}

// The terminal's line when the page opens in the attention state, with the
// ways to repair.
void announceAttention(const std::optional<server::LibraryAttention>& attention, bool storesRefuse, Writer& stderr) {
  if (!attention) return;
  const std::string_view refuses = storesRefuse ? "; nothing will be changed until it is repaired" : "";
  // A cause no repair can act on has its own way out, said with the
  // repair's outcome: a repair again is not offered.
  if (!attention->repairHelps) {
    Fprintf(stderr, "VE MO opens its page with the library marked as needing attention{}.\n", refuses);
    return;
  }
  Fprintf(stderr,
          "VE MO opens its page with the library marked as needing attention{} (the page's Repair button, or {} "
          "in a terminal).\n",
          refuses, server::repairLibraryCommand);
}

// 19. The search index's collection made, bounded by a short wait: a store
// down at start is only a warning. Its request ends with stop (the start's
// stop), which says nothing more. It shares the served clients' watch, so an
// index that holds it unanswered counts as not answering from then on (the
// launcher's watch of an index it started counts its silence from there).
// ownIndex: the launcher started the index. Returns its error.
core::Error ensureCollectionAtStart(const config::Config& cfg, const std::string& qdrantKey, const core::Context& stop,
                                    const std::shared_ptr<store::IndexWatch>& watch, bool ownIndex, Writer& stdout) {
  store::ClientOptions ensureOptions;
  ensureOptions.Timeout = startEnsureTimeout;
  ensureOptions.APIKey = qdrantKey;
  ensureOptions.Ctx = stop;
  ensureOptions.Watch = watch;
  const core::Error ensureErr =
      store::Client(cfg.QdrantURL, cfg.Collection, std::move(ensureOptions)).EnsureCollection(cfg.VectorDim);
  if (ensureErr && !stop.Done()) Fprintln(stdout, startIndexWarning(ensureErr, startEnsureTimeout, ownIndex));
  return ensureErr;
}

// The answer engine and the indexing engine that feeds it.
struct engines {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<indexer::Indexer> indexer;
};

// 22-24. The indexing engine and the answer engine; the engine's notes go
// through the answer engine, built right after it.
engines buildEngines(const config::Config& cfg, const std::shared_ptr<llm::Client>& llmClient,
                     const std::shared_ptr<store::Client>& storeClient,
                     const std::shared_ptr<indexer::Manifest>& manifest,
                     const std::shared_ptr<indexer::Systems>& systems,
                     const std::shared_ptr<learning::PolicyStore>& policies,
                     const std::shared_ptr<learning::Learning>& learned,
                     const std::shared_ptr<server::SearchIndexRestarts>& searchIndex) {
  auto engine = std::make_shared<agent::Agent>();
  auto idx = std::make_shared<indexer::Indexer>();
  idx->LLM = llmClient;
  idx->Store = storeClient;
  idx->Manifest = manifest;
  idx->Systems = systems;
  idx->ChunkTokens = cfg.ChunkTokens;
  idx->ChunkOverlap = cfg.ChunkOverlap;
  idx->DataDir = cfg.DataDir;
  idx->ImportMode = cfg.ImportMode;
  idx->ImportPaceFactor = cfg.ImportPaceFactor;
  idx->OnPattern = [engine, learned](const core::Context& ctx, std::string_view topic, std::string_view text,
                                     std::string_view category, const std::vector<std::string>& systemNames,
                                     const std::vector<std::string>& docIDs) {
    return storeSourcePattern(*engine, *learned, ctx, topic, text, category, systemNames, docIDs);
  };
  idx->OnPatterns = [engine, learned](const core::Context& ctx,
                                      const std::vector<indexer::CandidatePattern>& candidates) {
    return storeSourcePatterns(*engine, *learned, ctx, candidates);
  };
  std::shared_ptr<agent::Telemetry> telemetry = agent::LoadTelemetry(cfg.DataDir);
  engine->LLM = llmClient;
  engine->Store = storeClient;
  engine->Policies = policies;
  engine->Learning = learned;
  engine->Manifest = manifest;
  engine->Telemetry = telemetry;
  engine->MacedonianFromLatinica = macedonianFromLatinica;
  if (searchIndex) engine->SearchIndexAdvice = launcherSearchIndexAdvice(searchIndex);
  return {engine, idx};
}

// 25. The web server and the launcher's fields.
std::unique_ptr<server::Server> newWebServer(const serverRunOptions& options, const serveConfig& served,
                                             const std::string& stateRoot, const std::string& qdrantKey,
                                             const std::shared_ptr<store::Client>& storeClient, const engines& built,
                                             std::optional<server::LibraryAttention> attention,
                                             const std::optional<server::LibraryRecovery>& recovery) {
  std::unique_ptr<server::Server> srv = server::Server::New(storeClient, built.indexer, served.cfg);
  srv->Agent = built.agent;
  srv->DiskCfg = served.disk;
  srv->CfgPath = served.path;
  srv->BaseDir = stateRoot;
  if (auto exe = canonicalExecutable()) srv->ProgramPath = *exe;
  srv->Version = std::string(version);
  srv->FirstRun = options.firstRun;
  srv->LocalAI = options.localAI;
  srv->SearchIndex = options.searchIndex;
  srv->QdrantAPIKey = qdrantKey;
  srv->DemoServices = options.launcherMode ? options.demoServices : platform::Getenv("VEMO_DEMO_SERVICES");
  srv->Attention = std::move(attention);
  // Kept on disk until the person dismisses it, across restarts.
  srv->RestoreNotice = server::ReadRestoreNotice(served.cfg.DataDir);
  if (srv->RestoreNotice.empty() && recovery) srv->RestoreNotice = recovery->restore;
  return srv;
}

// The jobs the start leaves to serving: documents that lost passages
// imported again once the local AI answers, learning re-embedded, and a
// repair the search index cut short tried again once it answers.
void startRecoveryJobs(server::Server& srv, const libraryStartCheck& startCheck, const config::Config& cfg) {
  (void)server::startRecoveryReimport(srv, recoveryModelWait);
  (void)server::startLearningReembed(srv, recoveryModelWait);
  (void)srv.retryRepairWhenIndexAnswers(serveRepairRetry(startCheck, cfg, srv.IndexWatch));
}

// 28-29. The stop controller: the launcher's, or in a direct run the
// coordinator of a Qdrant container an earlier setup recorded (held in
// coordinator).
qdrantShutdownController* stopControllerFor(const serverRunOptions& options, const std::string& stateRoot,
                                            const config::Config& cfg,
                                            std::unique_ptr<qdrantShutdownController>& coordinator) {
  qdrantShutdownController* controller = options.qdrantShutdown;
  if (controller == nullptr) {
    coordinator = std::make_unique<shutdownQdrantCoordinator>(stateRoot, cfg.QdrantURL);
    controller = coordinator.get();
  }
  return controller;
}

// The server's job log and its stop of the owned Qdrant before shutdown.
// The technical line behind each job line the page shows in words goes to
// logs/jobs.log: never to the terminal, and never into launcher.log, whose
// budget keeps the starts, stops and errors of the session.
void wireJobLogAndQdrantStop(server::Server& srv, const std::string& stateRoot, qdrantShutdownController* controller,
                             Writer& stdout, Writer& stderr) {
  if (auto jobsLog = openStateLog(stateRoot, "jobs.log")) {
    srv.jobDetail = [log = *jobsLog](std::string_view line) { (void)log->Write(line); };
  }
  // Called only by the page's Turn off, once it was accepted: the terminal
  // says why VE MO stops before its services do.
  srv.ShutdownQdrant = [controller, &stdout, &stderr](const core::Context& ctx) {
    Fprintln(stdout, "Turned off from the page.");
    qdrantShutdownController::prepareResult r = controller->prepare(ctx);
    if (r.err) Fprintf(stderr, "stop launcher-owned Qdrant before app shutdown: {}\n", r.err.message());
    return std::pair{r.state, r.err};
  };
}

// 30. Serve until the run ends, a restart is asked or serving fails. The
// serve task is joined before the server is destroyed.
lifecycleResult serveUntilStopped(server::Server& srv, const serverRunContext& run, const restartQueue& restart) {
  serverLifecycle lifecycle(srv);
  core::TaskGroup serveTask;
  return coordinateServerLifecycle(run.ctx, lifecycle, restart, 15s, 2s, serveTask);
}

// 31. The owned Qdrant stopped, bounded; false when a restart cannot go on
// because it did not stop.
bool stopOwnedQdrant(const serverRunOptions& options, const std::string& stateRoot, bool restartRequested,
                     Writer& stdout, Writer& stderr);

// A stop asked while the start was on its way, seen between its steps:
// said, then the owned Qdrant stopped as after serving. The exit code.
int endStartOnStop(const serverRunOptions& options, const std::string& stateRoot, Writer& stdout, Writer& stderr) {
  Fprintln(stdout, stoppedBeforeServingLine);
  (void)stopOwnedQdrant(options, stateRoot, false, stdout, stderr);
  return 0;
}

bool stopOwnedQdrant(const serverRunOptions& options, const std::string& stateRoot, bool restartRequested,
                     Writer& stdout, Writer& stderr) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 25s);
  core::CancelScope release(cancel);
  bool stopped = false;
  core::Error stopErr;
  if (options.qdrantShutdown != nullptr) {
    qdrantShutdownController::prepareResult r = options.qdrantShutdown->prepare(ctx);
    stopped = r.state == "stopped";
    stopErr = r.err;
  } else {
    containerStop r = stopLauncherOwnedQdrant(ctx, stateRoot);
    stopped = r.stopped;
    stopErr = r.err;
  }
  if (stopErr) {
    Fprintf(stderr, "stop launcher-owned Qdrant: {}\n", stopErr.message());
  } else if (stopped) {
    Fprintln(stdout, "VE MO-owned Qdrant stopped.");
  }
  if (restartRequested && (stopErr || !stopped)) {
    Fprintln(stderr, "VE MO could not safely restart because its private search index did not stop.");
    return false;
  }
  return true;
}

// 34. A direct restart: a new copy of this program with the same
// arguments, in its own session so that it outlives this process, which
// then hands the process record over to it. The exit code.
int restartDirect(const serverTasks& tasks, const std::string& appRoot, const std::string& pidPath,
                  const std::optional<ownedPID>& owned, const serverRunContext& run, Writer& stderr) {
  auto exe = canonicalExecutable();
  if (!exe) {
    Fprintf(stderr, "restart: locate VE MO: {}\n", exe.error().message());
    return 1;
  }
  platform::ServiceCommand cmd;
  cmd.Path = *exe;
  cmd.Args.push_back(*exe);
  cmd.Args.insert(cmd.Args.end(), tasks.args.begin(), tasks.args.end());
  cmd.Dir = appRoot;
  cmd.StdoutFd = 1;
  cmd.StderrFd = 2;
  if (owned) cmd.Env = restartChildEnv(platform::Environ(), owned->record.Generation);
  auto child = platform::ServiceProcess::Start(cmd);
  if (!child) {
    Fprintf(stderr, "restart: {}\n", child.error().message());
    return 1;
  }
  if (!owned) return 0;
  // The run context ends before the wait, as on every other way out.
  run.stop();
  if (core::Error err = waitForPIDSuccessor(pidPath, owned->record, (*child)->Pid(), 5 * core::Second)) {
    (void)(*child)->Signal(SIGKILL);
    (void)(*child)->Wait();
    Fprintf(stderr, "restart ownership handoff: {}\n", err.message());
    return 1;
  }
  return 0;
}

}  // namespace

std::vector<std::string> restartChildEnv(const std::vector<std::string>& base, const std::string& generation) {
  std::vector<std::string> env;
  env.reserve(base.size() + 1);
  for (const std::string& e : base) {
    if (!e.starts_with(std::string(pidParentGenerationEnv) + "=")) env.push_back(e);
  }
  return platform::MergeEnv(env, {{std::string(pidParentGenerationEnv), generation}});
}

// A restore cut short, finished from its archive or undone before anything
// reads the library, bounded by the archive's size; nullopt when none was
// pending.
std::optional<server::CutRestore> finishRestoreAtStart(const std::string& stateRoot, const config::Config& cfg,
                                                       const std::string& qdrantKey,
                                                       const server::BackupLog& progress) {
  const std::optional<int64_t> size = server::PendingRestoreSize(cfg.DataDir);
  if (!size) {
    (void)server::FinishCutRestore(core::Context::Background(), stateRoot, cfg, progress, qdrantKey);
    return std::nullopt;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), server::CutRestoreBound(*size));
  core::CancelScope release(cancel);
  server::CutRestore cut = server::FinishCutRestore(ctx, stateRoot, cfg, progress, qdrantKey);
  if (!cut.found) return std::nullopt;
  return cut;
}

int serveAssembled(const serverRunOptions& options, const serverTasks& tasks, const std::string& appRoot,
                   const std::string& stateRoot, Writer& stdout, Writer& stderr) {
  serveConfig loaded = loadServeConfig(options, stateRoot);
  if (!prepareDataDir(loaded.cfg, stderr)) return 1;
  const std::optional<std::string> key = serveQdrantKey(stateRoot, stderr);
  if (!key) return 1;
  const std::string& qdrantKey = *key;

  const server::BackupLog progress = [&stdout](std::string_view line) { Fprintln(stdout, line); };
  if (std::optional<int> code =
          runMaintenanceTask(tasks, loaded.cfg, appRoot, stateRoot, qdrantKey, progress, stdout, stderr))
    return *code;

  // 14. The server process record, cleared on every way out after the run
  // context's stop.
  const std::string pidPath(core::TrimSpace(options.launcherMode ? options.pidFile : platform::Getenv(pidFileEnv)));
  std::optional<ownedPID> owned;
  if (!recordOwnership(pidPath, owned, stderr)) return 1;
  core::ScopeExit clearRecord([&] { clearOwnership(pidPath, owned, stderr); });

  // 27. The run context, made before the start's long steps: a stop asked
  // while they run ends the start between them (the check, the repair and
  // the collection's request end with it too), never followed by serving.
  // Its stop runs first on every way out (before the record's clean-up,
  // declared earlier and so run later).
  serverRunContext run = newServerRunContext(options.runContext);
  core::ScopeExit stopRun(run.stop);
  auto stopAsked = [&run] { return run.ctx.Done(); };

  // A restore cut short is finished first, with a bound of its own; the
  // run then serves with the config.json it left (the archive's when
  // completed, the replaced library's when undone: its collection, models,
  // vector size), never the one read before, set up before anything below.
  const std::optional<server::CutRestore> cut = finishRestoreAtStart(stateRoot, loaded.cfg, qdrantKey, progress);
  if (cut && cut->settings) {
    loaded = loadServeConfig(options, stateRoot, cut->settings);
    if (!prepareDataDir(loaded.cfg, stderr)) return 1;
  }
  const config::Config& cfg = loaded.cfg;

  std::shared_ptr<llm::Client> llmClient = newLLMClient(cfg);
  core::WithCancelResult indexRequests = core::WithCancel(core::Context::Background());
  core::CancelScope endIndexRequests(indexRequests.cancel);
  const std::shared_ptr<store::IndexWatch> indexWatch =
      options.indexWatch ? options.indexWatch : store::IndexWatch::New();
  std::shared_ptr<store::Client> storeClient = newStoreClient(cfg, qdrantKey, indexRequests.ctx, indexWatch);
  // What the launcher read ahead describes the library before the restore.
  std::shared_ptr<indexer::Manifest> preloaded = cut ? nullptr : takePreloadedManifest(options, cfg);

  // The library repair, before the stores are loaded below: only when a
  // safety marker was left or the person asked for it. Bounded: a search
  // index that does not answer leaves the library in the attention state.
  const libraryStartCheck startCheck = startCheckFor(stateRoot, cfg, qdrantKey, llmClient, cut, run.ctx);
  if (stopAsked()) return endStartOnStop(options, stateRoot, stdout, stderr);
  setAsideDamagedList(cfg, stdout, stderr);
  std::optional<server::LibraryRecovery> recovery = repairLibraryAtStart(startCheck, stdout);
  if (stopAsked()) return endStartOnStop(options, stateRoot, stdout, stderr);
  // What killed backups and restores left (their temporary folders and
  // downloads, snapshots on the search index) goes now, not only at the
  // next backup or restore.
  server::SweepEndedBackupWork(stateRoot, cfg, qdrantKey);

  // 17-18. The state stores, each checked for health before any health
  // check of the services.
  std::shared_ptr<indexer::Manifest> manifest =
      loadServedManifest(std::move(preloaded), recovery, startCheck, cfg, stdout);
  if (stopAsked()) return endStartOnStop(options, stateRoot, stdout, stderr);
  std::shared_ptr<learning::PolicyStore> policies = learning::LoadPolicyStore(cfg.PolicyPath, cfg.DataDir);
  std::shared_ptr<learning::Learning> learned = learning::LoadLearning(cfg.DataDir, llmClient, storeClient);
  std::optional<server::LibraryAttention> attention;
  if (!checkStoresHealth(*manifest, *policies, *learned, attention, stderr)) return 1;
  const bool storesRefuse = attention.has_value();
  addRepairOutcome(attention, recovery, cfg);
  announceAttention(attention, storesRefuse, stderr);

  const core::Error ensureErr =
      ensureCollectionAtStart(cfg, qdrantKey, run.ctx, indexWatch, options.searchIndex != nullptr, stdout);
  if (stopAsked()) return endStartOnStop(options, stateRoot, stdout, stderr);
  // A repair stopped by a search index that did not answer is tried again
  // while serving, once it answers (below), also when the index answered
  // again before this point: the retry finds it answering at its first look.
  if (attention && recovery && !recovery->repaired && (recovery->indexDidNotAnswer || ensureErr)) {
    attention->indexDidNotAnswer = true;
  }
  // 20-21.
  if (core::Error err = indexer::RecoverConceptSwap(cfg.DataDir, storeClient.get())) {
    Fprintf(stderr, "concept layer recovery failed; startup stopped before routing: {}\n", err.message());
    return 1;
  }
  std::shared_ptr<indexer::Systems> systems = indexer::LoadSystems(cfg.DataDir, llmClient);

  const engines built =
      buildEngines(cfg, llmClient, storeClient, manifest, systems, policies, learned, options.searchIndex);
  std::unique_ptr<server::Server> srv =
      newWebServer(options, loaded, stateRoot, qdrantKey, storeClient, built, std::move(attention), recovery);

  // 26. Restart requests: a queue of one, never waited on by a request.
  restartQueue restart = newRestartQueue();
  srv->Restart = [restart] { requestRestart(restart); };
  srv->EndIndexRequests = [end = indexRequests.cancel] { end(); };
  srv->IndexWatch = indexWatch;

  srv->RequestShutdown = run.stop;

  std::unique_ptr<qdrantShutdownController> coordinator;
  qdrantShutdownController* controller = stopControllerFor(options, stateRoot, cfg, coordinator);
  wireJobLogAndQdrantStop(*srv, stateRoot, controller, stdout, stderr);
  // The recovery jobs start once every hook they use (the job log, the
  // restart hand-off, the shutdown) is in place: they run on threads of
  // their own from the moment they start.
  startRecoveryJobs(*srv, startCheck, cfg);

  // A stop asked from here on reaches the server before or while it
  // serves: one that came first leaves it nothing to serve.
  const lifecycleResult life = serveUntilStopped(*srv, run, restart);
  if (!life.restart && stopAsked() && srv->boundAddr().empty()) Fprintln(stdout, stoppedBeforeServingLine);
  if (life.err) {
    Fprintf(stderr, "{}\n", life.err.message());
    // A restart asked for (a repair too) still follows: the next start
    // reads what is on disk and repairs what was left open.
    if (!life.restart) return 1;
  }
  const bool restartRequested = life.restart;

  // Stop the owned Qdrant, unless a direct run restarts or the shutdown
  // route already tried.
  const bool direct = !options.launcherMode;
  if (!(restartRequested && direct) && !controller->attemptedBeforeAppShutdown()) {
    if (!stopOwnedQdrant(options, stateRoot, restartRequested, stdout, stderr)) return 1;
  }
  // 32-33.
  if (!restartRequested) return 0;
  if (!direct) return launcherRestart;
  return restartDirect(tasks, appRoot, pidPath, owned, run, stderr);
}

}  // namespace vemo::launcher
