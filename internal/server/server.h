// The web server core: the Server record with its lifecycle (New,
// ListenAndServe, Shutdown), the route table behind the protective layers,
// tracked work with the shutdown quiesce, the status and settings routes and
// the manifest health gate. The launcher builds one Server per cycle,
// completes the fields marked "launcher" before serving, runs
// ListenAndServe on a thread of its own and calls Shutdown when the cycle
// ends.
//
// Thread-safety: the launcher's fields are set before ListenAndServe and
// not changed afterwards (DiskCfg then belongs to the settings route and is
// read and written under the server's lock). Every method is safe from any
// thread. The Server owns every thread it starts (the delayed shutdown and
// restart calls, the HTTP shutdown, each job's task and the gardener); when
// destroyed it cancels the running jobs as a stopping server and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/answer.h"
#include "internal/appmanifest/appmanifest.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/server/attention.h"
#include "internal/server/catalog.h"
#include "internal/server/connected_routes.h"
#include "internal/server/connected_session.h"
#include "internal/server/first_run.h"
#include "internal/server/jobs.h"
#include "internal/server/local_ai.h"
#include "internal/server/search_index.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/obsidian_vault.h"
#include "internal/store/index_watch.h"

namespace vemo::store {
class Client;
}
namespace vemo::httpclient {
class Client;
}
namespace vemo::httpserver {
class Router;
}
namespace vemo::indexer {
struct Indexer;
struct DocRecord;
}
namespace vemo::agent {
struct Agent;
}
namespace vemo::server {
struct ZUReply;
struct ZUTask;
struct ZUCandidate;
struct zuFacts;
class zuLedger;
struct zuLedgerFileOps;
struct ZUBase;
struct zuRuntime;
class zuLibrarySearch;
class zuSessionLog;
class zuEmbedder;
struct zuMeaningIndex;
struct zuMeaningState;
struct zuNear;
class zuTaskRun;
class zuRecall;
struct ZULearnedView;
struct zuPattern;
struct ZUSuggestion;
struct ZUSuggestions;
struct ZUExport;
struct ZUImportPlan;
struct ZUImportOutcome;

// Removing an import's temporary folder failed; a job that ends with it is
// reported by Shutdown as a clean-up failure.
inline const core::Error errImportCleanup = core::NewError("import temporary-directory cleanup failed");

// A job's technical log line in words a person reads ("indexing \"a\": 3
// chunks" is "Read “a” (3 passages)"); nothing for a line already in words.
std::optional<std::string> personJobLine(std::string_view line);

// Request body limits of the API.
inline constexpr int64_t maxJSONRequestBytes = 1 << 20;
// The demo-services banner when a stand-in answers in place of the model
// server (scripts/run sets it through VEMO_DEMO_SERVICES).
inline constexpr std::string_view simulatedModelBanner = "demo services: the model's answers are simulated";
inline constexpr int64_t maxUploadRequestBytes = int64_t{512} << 20;

// A new identifier for a Server's run: random, else (getrandom failed) the
// time with a count, which still differs from the last run's.
std::string newInstanceID();

class Server {
 public:
  // Builds a Server for the running configuration cfg (data_dir and
  // policy_path absolute). store is the vector-store client the settings
  // route asks for the point count; indexer carries the shared manifest and
  // the data folder. Either may be null. Never fails; Version is "dev".
  static std::unique_ptr<Server> New(std::shared_ptr<store::Client> store, std::shared_ptr<indexer::Indexer> indexer,
                                     config::Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The running configuration; never changed while the server runs.
  const config::Config Cfg;
  const std::shared_ptr<store::Client> Store;
  const std::shared_ptr<indexer::Indexer> Indexer;

  // --- Set by the launcher after New, before serving. ---
  std::string BaseDir;
  std::string Version = "dev";
  // A new value for each Server, reported by the status: a restart is a new
  // Server, so a page waiting for it reloads only once the new one answers.
  const std::string Instance = newInstanceID();
  // The desktop program's own path, named in the restore command the
  // backup status shows; empty reads "vemo".
  std::string ProgramPath;
  // The first-run record; null when the server runs without a launcher.
  std::shared_ptr<FirstRunSetup> FirstRun;
  // The launcher's word that its own local AI answers; jobs that need the
  // local AI wait for it first. Null when the server runs without a launcher.
  std::shared_ptr<LocalAIReadiness> LocalAI;
  // The launcher's word on the search index it started and starts again
  // when it ends; GET /api/status carries it, and GET /api/status/events
  // tells open pages of each change at once. Null without a launcher.
  std::shared_ptr<SearchIndexRestarts> SearchIndex;
  std::function<void()> Restart;
  std::function<void()> RequestShutdown;
  // Ends every request of the served search-index client (the context of
  // its store::ClientOptions), set by the launcher. Shutdown calls it once
  // half of its time has passed, so that requests a search index holds
  // without answering (and the page requests, jobs and answer tasks waiting
  // on them) end within the shutdown's bound. Unset: nothing.
  std::function<void()> EndIndexRequests;
  // The state every client of the served search index shares
  // (store::ClientOptions::Watch), set by the launcher with EndIndexRequests.
  // While it holds a request or the index does not answer, the work that
  // runs waits on it: busy() and the turn-off's quiesce do not wait for it,
  // a stop or a job's cancel ends the held requests at once, and the status
  // counts the running jobs as held. Unset: none of that.
  std::shared_ptr<store::IndexWatch> IndexWatch;
  // Stops the services the launcher owns: ("stopped" | "not_stopped" |
  // "separate_running", error).
  std::function<std::pair<std::string, core::Error>(const core::Context&)> ShutdownQdrant;
  // The configuration exactly as in config.json (relative paths kept);
  // guarded by the server's lock once serving.
  config::Config DiskCfg;
  // config.json in the state folder; empty when unknown.
  std::string CfgPath;
  // The key of the Qdrant the launcher started, sent as "api-key" by the
  // status route's check and the backup's snapshot calls; empty: none.
  std::string QdrantAPIKey;
  // The banner of the demo services (stand-ins run in place of a missing
  // model server or search index); the status route reports it as
  // "demo_services" when not empty.
  std::string DemoServices;
  // True when DemoServices says the model is simulated (a stand-in answers
  // in place of the model server).
  bool ModelSimulated() const;
  // The library's attention state found at start (a store left unhealthy
  // by an interrupted change); absent when the start found the stores
  // healthy. The status route reports it, the page offers the repair. Set
  // before serving; while serving, changed only through addAttention and
  // setAttention.
  std::optional<LibraryAttention> Attention;
  // What became of a restore cut short that the start completed or
  // undid (LibraryRecovery::restore); the status route reports it as
  // "restore_notice" until the person dismisses it (POST
  // /api/restore-notice/dismiss). Guarded by mu once serving.
  std::string RestoreNotice;
  // The status route's first-question suggestion over the manifest's
  // records (library::suggestedFirstQuestionOf, set by New); absent: "".
  // Asked again only after the manifest changed.
  std::function<std::string(const indexer::Manifest&)> suggestedFirstQuestion;

  // Validates Cfg ("invalid configuration: %w"), binds listen_addr, then
  // announces "VE MO listening on http://<listen_addr>" on standard output
  // and serves until Shutdown. A bind failure returns its error with nothing
  // announced. After a Shutdown (also one that came before it) it returns at
  // once, without binding or announcing anything: a Server shut down never
  // serves. No error after an orderly Shutdown; "VE MO server is already
  // running" while another serving of this Server is live.
  core::Error ListenAndServe();

  // Ends serving and background work within ctx: stops admission of
  // background work, lets requests in progress finish and closes the HTTP
  // server. Returns every problem joined (one per line), or success.
  core::Error Shutdown(const core::Context& ctx);

  // True while the saved embedding contract (embed_model, vector_dim,
  // collection of DiskCfg) differs from the running one.
  bool contractPending() const;

  // --- Tracked work and the shutdown quiesce. ---

  // True while an answer runs, a library transaction holds the library
  // lock, or a job runs, unless the search index holds a request or does
  // not answer (indexTroubled): what runs then waits on it, and a stop ends
  // it rather than waiting.
  bool busy() const;
  // IndexWatch is set and holds a request or finds the index not answering.
  bool indexTroubled() const;
  // Admits one unit of tracked work; false once a quiesce is in force.
  bool beginTrackedWork();
  // Ends one admitted unit. An unbalanced call changes nothing and returns
  // "server tracked-work count underflow".
  core::Error endTrackedWork();
  // Stops admitting tracked work and waits until what runs has drained
  // (jobs marked waiting for a service are not waited for): true then;
  // false when a quiesce is already in force or ctx ends first (admission
  // is open again in that case).
  bool beginShutdownQuiesce(const core::Context& ctx);
  void cancelShutdownQuiesce();

  // --- The library's attention state (attention.cpp). ---

  // Attention when set; otherwise, while the manifest or the answer
  // engine's learning store has turned unhealthy during this run, the same
  // state with that store's reason; else none.
  std::optional<LibraryAttention> currentAttention() const;
  // Adds a sentence to the attention state while serving (the state is
  // made when there is none): something found after start that the repair
  // puts right. The stores keep taking changes.
  void addAttention(std::string_view reason);
  // Replaces the attention state while serving; nullopt ends it.
  void setAttention(std::optional<LibraryAttention> state);
  // The job that tries the start's repair again once the search index
  // answers (attention.h, RepairRetry); nullptr when the attention state
  // does not come from a search index that did not answer.
  std::shared_ptr<Job> retryRepairWhenIndexAnswers(RepairRetry retry);
  // The file operations POST /api/library/repair writes its request with;
  // tests fail a step.
  persist::fileOps repairRequestOps = persist::osFileOps();

  // --- The manifest health gate. ---

  // The manifest's persistence error; "manifest service is unavailable"
  // without an indexer or manifest.
  core::Error manifestPersistenceError() const;
  // True when the manifest is healthy; otherwise answers 503 with
  // attentionLibraryRefusalFor the attention state (the store's error goes
  // to the log), or, without
  // an indexer or manifest, "library persistence is unhealthy; no index
  // mutation was attempted: <cause>".
  bool requireHealthyManifest(httpserver::ResponseWriter& w) const;

  // --- Serving, exposed for the launcher's tests and benchmarks. ---

  // The route table wrapped in the protective layers (and the security
  // headers every response carries).
  httpserver::Handler Routes();
  // The HTTP server's limits: head 10 s, whole request 900 s, idle
  // keep-alive 120 s, 1 MiB of header fields. No bound on a whole answer
  // (answers stream for minutes); the server's per-write stall bound
  // (Options::WriteTimeout) still lets go of a client that stops reading.
  // Tests shorten them.
  httpserver::Options httpLimits;
  // The options ListenAndServe serves with: httpLimits, the security
  // headers on every response, and the peer-owner look-up per connection.
  httpserver::Options httpOptions() const;
  // ListenAndServe without the validation, on addr ("127.0.0.1:0" picks a
  // port); boundAddr() tells which once bound.
  core::Error listenAndServeAt(std::string_view addr);
  std::string boundAddr() const;

  // Answers in progress (the chat route) and holders of the library lock.
  std::atomic<int32_t> activeChats{0};
  std::atomic<int32_t> activeLibrary{0};
  // The holders of the library lock that are jobs held by a search index
  // that does not answer (setJobHeldByIndex): busy() leaves them out.
  std::atomic<int32_t> waitingLibrary{0};

  // Where the start-up line goes (standard output by default).
  std::function<void(std::string_view line)> announce;
  // Where a job's technical log line goes when the job's log shows it in
  // words instead (standard error by default; the launcher's log).
  std::function<void(std::string_view line)> jobDetail;
  // Who owns the peer socket of a connection (local, remote); the platform
  // look-up by default. A connection whose owner is not this process's
  // user, or cannot be read, is refused.
  std::function<core::Result<uint32_t>(std::string_view local, std::string_view remote)> peerOwner;
  // This process's user, compared with peerOwner's answers.
  uint32_t ownUID = 0;

  // The delay before the shutdown and restart hooks are called, so that the
  // answer reaches the page first.
  std::chrono::milliseconds hookDelay{150};
  // How long the shutdown route waits for tracked work to drain.
  std::chrono::milliseconds quiesceWait{500};
  // Test seam, empty by default: called by a settings save (PUT
  // /api/settings) after it copied the saved configuration and before it
  // stores the new one, with the config-save lock held, so that a test can
  // hold a save there while another save arrives.
  std::function<void()> settingsSavePause;

  // --- Connected AI (connected_routes.cpp). ---

  // The one Connected AI session, bound to Cfg.DataDir by New; cleared by
  // Shutdown.
  const std::shared_ptr<connectedSession> Connected = std::make_shared<connectedSession>();
  // The chat payload size of a preview: the engine's own count
  // (agent::ConnectedPreviewBytes), so that a preview the engine built and
  // sized is issued and consumed under the same size. Replaceable by tests;
  // absent: the engine's count as well.
  std::function<int64_t(const agent::ConnectedPreview&)> connectedPayloadBytes = chatPreviewBytes;
  // Attaches a fresh chat approval to a reply that asks for Connected AI
  // permission and carries a preview (fixing its evidence mode, request
  // count and size first); success without a session or such a reply.
  core::Error issueChatApproval(agent::Reply& reply) const;
  // Uses up the chat approval token for exactly this preview.
  bool consumeChatApproval(const std::optional<agent::ConnectedPreview>& preview, std::string_view token) const;

  // --- The chat route (chat.cpp). ---

  // The answer engine (launcher); null: every question gets an empty reply.
  // Shutdown waits, within its deadline, for its leftover answer tasks.
  std::shared_ptr<agent::Agent> Agent;
  // The engine's budgets and heartbeat for chat answers; zero: its own.
  std::chrono::nanoseconds chatLocalAnswerBudget{0};
  std::chrono::nanoseconds chatConnectedAnswerBudget{0};
  std::chrono::nanoseconds chatHeartbeatInterval{0};
  // The guide's notice (ctx, kind, what, detail): New sets the guide's
  // zuNoticeLine; every caller ignores its result. Absent: success.
  std::function<core::Error(const core::Context&, std::string_view, std::string_view, std::string_view)> zuNotice;
  // The rulebook's evidence mode and how the question is answered:
  // "<mode>, asked with Connected AI" or "<mode>, answered on this computer".
  std::string zuQuestionMode(bool connected) const;
  // Tests: answer chats as one JSON reply, as over a channel that cannot
  // flush (the HTTP server here always can).
  bool chatSingleReply = false;

  // --- The guide's notices (library/notices.cpp): each hands one notice to
  // zuNotice (absent: nothing) and never fails its caller. ---

  // An import the person started: kind "import", what the trimmed name (a
  // name over 300 characters keeps "…" and its last 299), detail how it
  // came in; nothing for a blank name.
  void zuNoticeImport(const core::Context& ctx, std::string_view name, std::string_view how) const;
  // A filing on the Knowledge base screen: entryCollections holds, per apply
  // entry, its "collection" when it carries one. Nothing when applied is 0;
  // else one notice of kind "filing" per trimmed collection name ("no
  // collection" for an empty one) in first-seen order, detail "<n>
  // source(s), filed on the Knowledge base screen".
  void zuNoticeFiling(const core::Context& ctx, const std::vector<std::optional<std::string>>& entryCollections,
                      int64_t applied, int64_t unchanged, const std::vector<std::string>& failedIDs) const;
  // An instruction: the text trimmed ("an instruction" when blank, cut to
  // 120 characters and an ellipsis when longer), kind "instruction", detail
  // what ("added", "declined", "retired").
  void zuNoticeInstruction(const core::Context& ctx, std::string_view text, std::string_view what) const;
  // A decided card, told by the act route after the decision is recorded
  // (guide/zu_learn.cpp): kind "proposal", what the card's
  // label, detail "accepted" for exactly "confirmed" and "declined" else;
  // a confirmed "file" card with a collection also notices "filing" with
  // "<n> source(s), from a proposal ZU made".
  void zuNoticeProposal(const core::Context& ctx, const ZUCandidate& card, std::string_view decision) const;

  // --- The library API (library/). ---

  // How website imports and the crawl route's seed check reach the network;
  // the product's (system resolver, no exception) by default. Tests reach
  // the website stand-in by name through it.
  sources::crawlNetwork crawlNet;
  // The most points one removal transaction snapshots (tests lower it).
  int64_t removalGroupPoints = 25000;
  // The bounds of the file count of an import's review (POST /api/ingest
  // with "review"): at most this many files, within this time; a folder
  // past either is answered as "more than" or "at least" what was counted.
  int64_t reviewMostFiles = 50000;
  std::chrono::nanoseconds reviewCountBound = std::chrono::seconds(2);
  // Hooks of every vault scan the Obsidian routes and jobs make (tests
  // change the vault between scans).
  sources::ObsidianVaultHooks obsidianScanHooks;
  // Removes an upload's staging folder with everything in it; absent:
  // platform::RemoveAll. Tests make it fail.
  std::function<core::Error(const std::string&)> removeUploadFolder;
  // The "sources" of the result of the job with this id, copied under the
  // jobs lock (library/filing_suggestions.cpp); nullopt when no such job is
  // listed or it has no result yet.
  std::optional<std::vector<JobSource>> jobResultSources(int64_t id) const;
  // The manifest's list as the owner sees it (library::ownerVisibleDocuments),
  // shared and never changed: made once per change of the manifest, so that
  // the views of an unchanged library copy and convert nothing; an empty
  // list without a manifest (library/library_views.cpp).
  std::shared_ptr<const std::vector<indexer::DocRecord>> ownerVisibleRecords() const;
  // Guards the three below: the manifest the owner-visible list was made
  // from (held, so that no other manifest can take its address), its
  // Generation() then, and that list.
  mutable std::mutex ownerVisibleMu;
  mutable std::shared_ptr<const indexer::Manifest> ownerVisibleManifest;
  mutable uint64_t ownerVisibleGeneration = 0;
  mutable std::shared_ptr<const std::vector<indexer::DocRecord>> ownerVisibleList;
  // Held for the whole of a proposal decision, its reply included, so that
  // decisions are made one at a time; taken before the rulebook's and the
  // learning store's own locks.
  std::mutex proposalMu;
  // Guards data/imports.json and the ids of the folder imports this run has
  // in flight (library/import_records.cpp).
  mutable std::mutex importRecordsMu;
  std::set<std::string> liveImportRecords;
  // The copy a damaged data/imports.json was set aside as during this run,
  // said on the page until the person dismisses it; guarded by
  // importRecordsMu.
  mutable std::string importRecordsSetAsideAs;
  // The working-notes lock: serialises the storing of drafted notes
  // (library::addWorkingPattern, the import's candidate notes).
  std::mutex& workingNotesLock() const { return workingMu; }

  // --- The ZU guide (guide/). ---

  // The capability list the guide answers from; absent: the embedded list
  // (appmanifest::Load). Tests give small hand-made lists.
  std::function<appmanifest::Loaded()> zuCapabilities;
  // The guide's clock; absent: core::Now.
  std::function<core::Time()> zuClock;
  appmanifest::Loaded zuCapabilityList() const;
  core::Time zuNow() const;
  // The whole reply to one guide question, and the reply without the later
  // steps (writer cards, task approval, pattern shaping).
  ZUReply zuReplyForServer(std::string_view question);
  ZUReply zuAnswer(std::string_view question);
  // What the entry's live list asks for, read now, and its current setting.
  zuFacts zuFactsFor(const appmanifest::Entry& e);
  // The guide's client for the model server's status: 1 second for the
  // whole request. Created at first use.
  const httpclient::Client& zuStatusHTTP();

  // The guide's ledger (zu.json in Cfg.DataDir), loaded at the first call
  // under zuMu and the same for every later caller; never null.
  std::shared_ptr<zuLedger> zuRecords();
  // How long a writer the guide hands facts to may take, from the caller's
  // context; tests shorten it.
  std::chrono::nanoseconds zuWriteDeadline = std::chrono::seconds(120);

  // --- The guide's tasks (guide/zu_tasks.cpp, guide/zu_task_runs.cpp). ---

  // The page the import cost figures are read from; absent: indexPage().
  std::function<std::string_view()> zuPage;
  // The home folder "~/" stands for; absent: $HOME, then the user database.
  std::function<core::Result<std::string>()> zuHome;
  // Step operations by step id that replace the built-in ones (tests and
  // benchmarks put stand-ins here before any run starts).
  std::map<std::string, std::function<core::Result<std::string>(const core::Context&, zuTaskRun&, const ZUTask&)>,
           std::less<>>
      zuStepOps;
  // How often an import step polls its job, and how long it follows a job
  // after a stop before it gives up waiting.
  std::chrono::nanoseconds zuPollInterval = std::chrono::milliseconds(400);
  std::chrono::nanoseconds zuStopGrace = std::chrono::seconds(30);
  // The run with this id, looked up under zuRunMu; null when none.
  std::shared_ptr<zuTaskRun> zuRun(std::string_view id);
  // Starts the body of a run on a thread the server owns (false after
  // Shutdown began: nothing is started).
  bool zuStartRunThread(std::shared_ptr<zuTaskRun> run, std::function<void()> body);
  // Shutdown's step: stops every running run as Stop does and joins their
  // threads within ctx; false when ctx ended first.
  bool zuStopRuns(const core::Context& ctx);
  // Its first half: no run starts any more, and every run is stopped as the
  // server stops it (its import job is left to the server's own cancel).
  void zuCloseRuns();
  std::mutex zuRunMu;
  std::map<std::string, std::shared_ptr<zuTaskRun>, std::less<>> zuRuns;
  int64_t zuRunSeq = 0;
  // The ledger's file operations; tests fail chosen steps or cut power.
  persist::fileOps zuRecordFileOps = persist::osFileOps();
  // Given the ledger's whole-file operations (over zuRecordFileOps) before
  // the ledger is loaded, to wrap them: benchmarks time its writes.
  std::function<void(zuLedgerFileOps&)> zuLedgerOpsWrap = nullptr;

  // The person's base read now (guide/zu_base_read.cpp): each store's lock
  // taken alone, never two at once; never fails.
  ZUBase zuReadBase();
  // Jobs of the job list whose status is exactly "running", under mu.
  int64_t zuJobsRunning() const;
  // The base readings (guide/zu_readings.cpp): the reply for a question the
  // list resolved to a base reading, the status reading and its runtime
  // reading (one request to the model server, at most 1 second). In
  // Macedonian ("mk") the library and recent readings answer in Macedonian.
  ZUReply zuBaseReply(const appmanifest::Loaded& list, const appmanifest::Resolution& res, const ZUBase& base,
                      const zuLibrarySearch* search, std::string_view lang = "en");
  void zuAnswerStatus(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                      const appmanifest::Resolution& res);
  zuRuntime zuReadRuntime();
  // The library search over Agent's clients, or null without them
  // (guide/zu_gap.cpp); the run's gap log, created at first use.
  std::shared_ptr<zuLibrarySearch> zuSearch() const;
  zuSessionLog& zuSession();
  // The meaning index (guide/zu_meaning.cpp): the published index or null,
  // starting the one build of the run on a thread the server owns when none
  // ran yet; the nearest entries of a question (empty whenever anything is
  // missing or fails); the embedder (Agent's model-server client when an
  // embedding model is configured) and the cache path ("" without a data
  // folder).
  std::shared_ptr<const zuMeaningIndex> zuMeaningReady();
  std::vector<zuNear> zuNearestEntries(const core::Context& ctx, std::string_view question, int k);
  std::shared_ptr<zuEmbedder> zuEmbedderFor() const;
  std::string zuMeaningCachePath() const;
  core::Result<std::shared_ptr<const zuMeaningIndex>> zuMeaningLoadOrEmbed(const core::Context& ctx,
                                                                          const zuEmbedder& embedder);
  // Stops the meaning build: no build starts afterwards, a running one is
  // cancelled (publishing nothing, writing no cache) and joined. False when
  // ctx ended before it finished (the destructor joins it then).
  bool zuStopMeaningBuild(const core::Context& ctx);

  // Noticing (guide/zu_learn.cpp). The guide's notice, which New puts in
  // the zuNotice slot: refuses a kind not in the table, an empty line or one
  // too long (also while noticing is off); keeps nothing while it is off;
  // else keeps the line in the recall store and counts it in the ledger,
  // removing the point again when counting fails.
  core::Error zuNoticeLine(const core::Context& ctx, std::string_view kind, std::string_view what,
                           std::string_view detail);
  // Everything noticed, kind by kind; never fails.
  ZULearnedView zuLearned();
  // Forgets the lines and the count of kind; an empty kind forgets every
  // line, every count and every dismissal count. "ZU has nothing of the
  // kind %q" for a kind neither in the table nor counted.
  core::Error zuForget(std::string_view kind);
  // The ledger counts exactly this kind.
  bool zuLedgerKnows(std::string_view kind);
  // Forgets every line and erases the ledger (zu.json removed), for DELETE
  // /api/zu/record. A recall store that fails stops it only while the
  // ledger still counts a line.
  core::Error zuForgetEverything();
  // The folder the guide writes the person's files into: BaseDir, trimmed,
  // joined with "documents" (not created here).
  core::Result<std::string> zuDocumentFolder() const;
  // The recall store of this run, chosen at the first call under zuMu.
  std::shared_ptr<const zuRecall> zuRecalls();
  // The habits of the last seven days while noticing is on.
  zuPattern zuPatterns();
  // Reshapes the reply's cards by the habits; the last step of every reply.
  void zuShapeByPattern(ZUReply* reply);

  // Suggestions (guide/zu_suggest.cpp); never fails.
  ZUSuggestions zuSuggestions();
  // Every manifest record, newest indexed first; empty without a manifest.
  std::vector<indexer::DocRecord> zuLibraryDocs() const;
  ZUSuggestion zuSuggestLeanedOn(const ZUBase& base);
  ZUSuggestion zuSuggestGap();
  ZUSuggestion zuSuggestCompare(const ZUBase& base, const std::vector<indexer::DocRecord>& docs);
  ZUSuggestion zuSuggestUnusedInstruction(const ZUBase& base, const std::vector<indexer::DocRecord>& docs);

  // Export and import of the guide's record (guide/zu_export.cpp,
  // guide/zu_import.cpp); refusals are zuActError values.
  // Writes the ledger's lines, the noticing state and every noticed line
  // into one fingerprinted file in the documents folder.
  core::Result<ZUExport> zuExport();
  // Reads and verifies the file at path and counts what importing it would
  // add and what is already held.
  core::Result<ZUImportPlan> zuImportPlanFor(std::string_view path);
  // The single-use "zu-import" approval of plan (no Connected AI key needed).
  core::Result<std::string> zuImportApproval(const ZUImportPlan& plan);
  // Reads the file once, checks the approval against its fresh plan, and
  // imports exactly those lines: noticed lines embedded again through ctx,
  // ledger lines merged; any failure puts the added lines back out.
  core::Result<ZUImportOutcome> zuImport(const core::Context& ctx, std::string_view path, std::string_view token);
  // Removes the noticed lines with these ids; failures are ignored.
  void zuUndoImport(const std::vector<std::string>& ids);
  // Test seam: runs after an import's approval was accepted and before
  // anything is imported.
  std::function<void()> zuImportApproved;

  // --- Local models and the model catalog (models.cpp, catalog.cpp). ---

  // model-catalog.json in the running configuration's data folder.
  std::string catalogCachePath() const;
  // The built-in shelf merged with the cached catalog; never fails.
  std::vector<CatalogModel> currentCatalog() const;
  // The catalog cache's file operations and the catalog fetch's time-out;
  // tests fail chosen file steps and shorten the time-out.
  persist::fileOps catalogFileOps = persist::osFileOps();
  std::chrono::milliseconds catalogTimeout{10000};
  // The load and unload calls' time-out and the removal's; tests shorten them.
  std::chrono::milliseconds residencyTimeout{300000};
  std::chrono::milliseconds deleteTimeout{30000};
  // An import waits this long for the local model server to answer (it may
  // still be starting after a start or restart of VE MO; the launcher waits
  // as long for it), asking every modelServerPoll; tests shorten both.
  std::chrono::milliseconds modelServerStartWait{120000};
  std::chrono::milliseconds modelServerPoll{500};

  // --- The job system (jobs.cpp), the per-job indexer (job_indexer.cpp)
  // and the idle gardener (gardener.cpp). ---

  // The learning store's working-knowledge notes (when absent, the learning
  // store of Agent) and the topic study (when absent, that of Agent); tests
  // set fakes.
  std::shared_ptr<PatternStore> Learning;
  StudyTopicFunc StudyTopic;

  // The start family. Each returns the new job, never null; a refused start
  // (shutdown) has startRejected set (readable once the call returned) and
  // ends "cancelled", or "failed" when reject returned an error.
  std::shared_ptr<Job> startJobWithResultModeOnRejectProgressAdmission(std::string name, bool libraryMutation,
                                                                       jobReject reject, bool admissionHeld,
                                                                       jobBodyWithProgress body);
  std::shared_ptr<Job> startJobWithResultModeOnRejectProgress(std::string name, bool libraryMutation, jobReject reject,
                                                              jobBodyWithProgress body);
  std::shared_ptr<Job> startJobWithResultModeOnReject(std::string name, bool libraryMutation, jobReject reject,
                                                      jobBody body);
  std::shared_ptr<Job> startJobWithResultMode(std::string name, bool libraryMutation, jobBody body);
  std::shared_ptr<Job> startJobWithResult(std::string name, jobBody body);
  std::shared_ptr<Job> startJob(std::string name, jobErrBody body);
  // Library jobs: the body runs under the library transaction lock on a
  // healthy manifest; "Waiting for library" until the lock is taken.
  std::shared_ptr<Job> startLibraryJobWithProgressAdmission(std::string name, bool admissionHeld,
                                                            jobErrBodyWithProgress body);
  std::shared_ptr<Job> startLibraryJobWithProgress(std::string name, jobErrBodyWithProgress body);
  std::shared_ptr<Job> startLibraryJob(std::string name, jobErrBody body);
  // The caller already holds tracked-work admission and hands it over; on a
  // refused start it still owns it.
  std::shared_ptr<Job> startAdmittedLibraryJobWithProgress(std::string name, jobErrBodyWithProgress body);
  std::shared_ptr<Job> startAdmittedLibraryJob(std::string name, jobErrBody body);

  // The first running job named exactly name, or null.
  std::shared_ptr<Job> runningJobByName(std::string_view name) const;
  // What a backup holds while it snapshots the collection and copies the
  // state files (backup_routes.cpp): the library transaction lock, then the
  // learning store's change lock (that of Agent's store, when there is
  // one). Returns the release.
  std::function<void()> holdLibraryForBackup();
  // Takes the library transaction lock (counted in activeLibrary); the
  // returned operation releases it and must be called exactly once.
  std::function<void()> lockLibraryTransaction();
  // The same without waiting: an empty function when the lock is held.
  std::function<void()> tryLockLibraryTransaction();
  // Deep-copied snapshots, taken under the jobs lock.
  jobResponse jobSnapshot(const Job& job) const;
  std::vector<jobResponse> jobsSnapshot() const;
  // The list GET /api/jobs writes: every job in creation order with its
  // log's newest lines and its result's fixed-size parts only
  // (listedJobResult), so that its size does not grow with the jobs' work.
  std::vector<jobResponse> jobsListSnapshot() const;
  // Jobs whose status is "running", counted under the jobs lock.
  int64_t runningJobCount() const;
  // Running jobs held by a search index that does not answer their request
  // (setJobHeldByIndex).
  int64_t heldJobCount() const;
  // The snapshot of the listed job with this id; nullopt when none.
  std::optional<jobResponse> jobSnapshotByID(int64_t id) const;
  void writeJobJSON(httpserver::ResponseWriter& w, const Job& job) const;
  void writeJobsJSON(httpserver::ResponseWriter& w) const;
  // Asks a running job to stop on a person's behalf (the cancel route, the
  // guide): Cancelling, stage "Cancelling", the line "cancel requested…".
  // nullopt when no job has that id.
  std::optional<jobResponse> cancelJobByPerson(int64_t id);
  // True when the learning store lists a note whose status is "candidate".
  bool reviewInboxHasCandidate() const;
  // Learning, else the learning store of Agent, else null.
  std::shared_ptr<PatternStore> patternStore() const;

  // A copy of the shared Indexer wired to one job: reports to log, stage
  // counters to the first progress function when present, import progress
  // to the receiver in the context of the indexing call, changed sources
  // mark notes stale, and candidate storing serialised by workingMu.
  indexer::Indexer jobIndexer(jobLog log, std::vector<jobProgress> progress = {}) const;

  // The gardener's loop (runs until the stop signal) and one pass.
  void gardener();
  void gardenOnce();
  // After a full summary, queues the intake analysis of the same document.
  void queueIntakeAfterSummary(const core::Context& ctx, const core::Error& summaryErr, const jobLog& log,
                               const indexer::Enrich& task);
  // The gardener's tick and the base of a failing task's back-off (a task
  // that failed n times waits base * 2^n, at most backoffCap); tests
  // shorten them.
  std::chrono::milliseconds gardenerTick{45000};
  std::chrono::milliseconds gardenerBackoffBase{45000};
  std::chrono::milliseconds gardenerBackoffCap{3600000};

 private:
  Server(std::shared_ptr<store::Client> store, std::shared_ptr<indexer::Indexer> indexer, config::Config cfg);

  // Runs f after hookDelay on a thread the server owns; dropped when the
  // server is destroyed first.
  void callLater(std::function<void()> f);
  // GET /api/status with its own 2-second probe client.
  httpserver::Handler makeStatusHandler();
  // GET /api/status/events: an event stream with one frame when it opens and
  // one whenever SearchIndex changes, so that the page reads the status at
  // once; 204 (an event source then stops asking) without a launcher's word.
  // Ends with the request or when the server stops; it is not tracked work,
  // so an open page never holds a restart or a turn-off.
  void handleStatusEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleShutdown(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRestart(httpserver::ResponseWriter& w, httpserver::Request& r);
  // POST /api/library/repair: records the person's request for the repair
  // (data/repair-requested), then restarts as POST /api/restart does.
  void handleLibraryRepair(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleGetSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePutSettings(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Saves next as config.json and stores it as DiskCfg; on failure answers
  // 500 and returns false. Called with configSaveMu held.
  bool saveDiskCfgLocked(httpserver::ResponseWriter& w, const config::Config& next);
  // The guide's routes, in their fixed order (guide/zu.cpp).
  void registerZURoutes(const std::function<void(std::string_view, httpserver::Handler)>& add);
  void handleZUChat(httpserver::ResponseWriter& w, httpserver::Request& r);
  std::once_flag zuStatusOnce;
  std::shared_ptr<httpclient::Client> zuStatusClient;
  // Guards only the creation of the guide's stores; released before use.
  std::mutex zuMu;
  std::shared_ptr<zuLedger> zuLedgerStore;
  std::shared_ptr<zuSessionLog> zuSessionStore;
  std::shared_ptr<zuMeaningState> zuMeaning;
  std::shared_ptr<zuMeaningState> zuMeaningStateOf();
  void zuMeaningBuild(const std::shared_ptr<zuMeaningState>& st, const std::shared_ptr<zuEmbedder>& embedder);
  // GET /api/zu/base (guide/zu_base_read.cpp).
  void registerZUBaseRoute(const std::function<void(std::string_view, httpserver::Handler)>& add);
  std::shared_ptr<const zuRecall> zuRecallStore;
  // GET, PUT and DELETE /api/zu/learning, POST /api/zu/learning/event
  // (guide/zu_learn.cpp).
  void registerZULearningRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add);
  // GET /api/zu/suggestions, POST /api/zu/suggestions/dismiss
  // (guide/zu_suggest.cpp).
  void registerZUSuggestionRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add);

  // The Connected AI routes (connected_routes.cpp).
  void addConnectedRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add);
  void handleChat(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The model routes under /api/models, on the shared 2-second status client.
  void registerModelRoutes(httpserver::Router& mux, std::shared_ptr<httpclient::Client> statusHTTP);
  void handleModels(httpserver::ResponseWriter& w, httpserver::Request& r, const httpclient::Client& statusHTTP);
  void handleOllamaModels(httpserver::ResponseWriter& w, httpserver::Request& r, const httpclient::Client& statusHTTP);
  void handleRefreshCatalog(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleModelPull(httpserver::ResponseWriter& w, httpserver::Request& r);
  void setModelResidency(httpserver::ResponseWriter& w, httpserver::Request& r, const httpclient::Client& statusHTTP,
                         std::string_view keepAlive);
  void handleModelRole(httpserver::ResponseWriter& w, httpserver::Request& r, const httpclient::Client& statusHTTP);
  void handleModelDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  // POST /api/backup and GET /api/backup/status (backup_routes.cpp).
  void handleBackup(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleBackupStatus(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Guards DiskCfg (once serving), stopping, and the jobs (below).
  mutable std::mutex mu;
  bool stopping = false;
  // Held by a settings save from copying DiskCfg to storing the new one, so
  // that concurrent saves cannot interleave file and memory.
  std::mutex configSaveMu;
  // Held by POST /api/backup from its check for a running backup to the
  // start of its own, so that two requests cannot both start one.
  std::mutex backupStartMu;

  // Background work ends when this ends (Shutdown, or serving ended).
  core::Context stopCtx;
  core::CancelFunc stopCancel;

  mutable std::mutex httpMu;
  std::shared_ptr<httpserver::Server> liveHTTP;
  std::string bound;
  // Set once Shutdown began; guarded by httpMu.
  bool shutDown = false;

  std::mutex admissionMu;
  bool quiescing = false;
  int64_t activeWork = 0;
  // The units of activeWork that are jobs marked waiting for a service: a
  // quiesce does not wait for them (the stop ends them).
  int64_t waitingWork = 0;
  // Present while some tracked work is not waiting (activeWork >
  // waitingWork); ended when none is left.
  std::shared_ptr<core::WithCancelResult> idleWork;
  // Present while a quiesce is in force; ended when it is given up, so that
  // a waiting job held back from its work goes on.
  std::shared_ptr<core::WithCancelResult> quiesceOver;
  // idleWork made or ended to match the counts; admissionMu held.
  void settleIdleWorkLocked();
  // The job's waiting mark (setJobWaiting). Back to work waits while a
  // quiesce is in force: the job goes on once it is given up, or finds its
  // context ended by the stop.
  // holdsLibrary: the job holds the library lock while it waits (a job held
  // by the index), counted in waitingLibrary.
  void markJobWaiting(Job& job, const core::Context& jobCtx, bool waiting, bool holdsLibrary);
  // A job's unit of tracked work ends, its waiting mark with it.
  void endJobWork(Job& job);
  // Cancels the running jobs marked waiting with errServerStopping.
  void cancelWaitingJobsForStop();
  // Set when a restart request is accepted. A restart and a shutdown exclude
  // each other: once one is accepted the other is refused, so the launcher
  // is never asked for both (a shutdown accepted first is quiescing for good
  // and refuses the restart at admission).
  bool restartAccepted = false;
  // Accepts a restart unless a shutdown began its quiesce (false: it gives
  // way); a request that then cannot go on gives the claim back.
  bool claimRestart();
  void releaseRestartClaim();

  std::mutex tasksMu;
  std::vector<std::jthread> tasks;

  // --- Jobs and the gardener. ---
  // Guarded by mu: every job still listed (all running ones and the newest
  // finished ones), oldest first, and the next id.
  std::vector<std::shared_ptr<Job>> jobs;
  int64_t nextID = 1;
  std::mutex libraryMu;
  // Guards Attention once serving (currentAttention, addAttention,
  // setAttention).
  mutable std::mutex attentionMu;
  mutable std::mutex workingMu;
  // The job tasks, each with a flag it sets as its last step so that
  // finished ones are joined when the next job starts. Guarded by tasksMu.
  struct jobTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };
  std::vector<jobTask> jobTasks;
  // The guide's run threads, each with the flag its body sets last; joined
  // by zuStopRuns, finished ones when the next run starts. Guarded by
  // zuThreadsMu; zuRunsClosed is set once Shutdown began.
  struct zuRunThread {
    std::shared_ptr<zuTaskRun> run;
    std::jthread thread;
    std::shared_ptr<core::WithCancelResult> exited;
  };
  std::mutex zuThreadsMu;
  std::vector<zuRunThread> zuThreads;
  bool zuRunsClosed = false;
  std::once_flag gardenerStarted;
  std::jthread gardenerThread;
  // Failure counts of deferred tasks, by task identity; the gardener's own.
  struct taskBackoff {
    int failures = 0;
    std::chrono::steady_clock::time_point notBefore;
  };
  std::mutex backoffMu;
  std::map<std::string, taskBackoff> backoff;

  void runJob(std::shared_ptr<Job> job, core::Context ctx, jobBodyWithProgress body);
  void finishRejectedJob(const std::shared_ptr<Job>& job, bool admittedHere, const jobReject& reject);
  void appendJobLog(Job& job, std::string_view line);
  void pruneJobsLocked();
  jobResponse snapshotJobLocked(const Job& job) const;
  jobResponse listedJobLocked(const Job& job) const;
  bool anyJobRunning() const;
  void registerJobRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add);
  // Shutdown's job steps: cancel the running jobs with errServerStopping
  // (stopping set), then wait for them and report.
  std::vector<std::shared_ptr<Job>> cancelJobsForShutdown();
  // True when ctx ended before every cancelled job finished (and the
  // manifest was marked unhealthy when a library job was left).
  bool waitForCancelledJobs(const core::Context& ctx, const std::vector<std::shared_ptr<Job>>& cancelled,
                            std::vector<core::Error>& recorded, bool& markedManifest);
  void stopJobsAndGardener();
  bool backedOff(const std::string& key);
  void recordTaskOutcome(const std::string& key, bool failed);
  core::Error runEnrichJob(const core::Context& ctx, const jobLog& log, const jobProgress& progress,
                           const indexer::Enrich& task);
  core::Error runStudyJob(const core::Context& ctx, const jobLog& log, const indexer::Curiosity& c);
};

// Writes v as a successful JSON answer: Content-Type "application/json",
// Go's encoding (HTML characters escaped) and a line feed; status 200 unless
// set before. An encoding failure is not reported (the answer may be cut).
template <class T>
void writeJSON(httpserver::ResponseWriter& w, const T& v) {
  std::string out;
  (void)core::json::AppendMarshal(out, v);
  (void)httpserver::WriteJSON(w, out);
}

// Decodes the first JSON value of the body into dest by Go's rules (unknown
// members ignored unless refused, names matched exactly then by case);
// what follows is not read. Returns the decoder's or the body's error
// unchanged (bad syntax, wrong type, empty body, body over its limit).
template <class T>
core::Error readJSON(httpserver::Request& r, T& dest, bool disallowUnknownFields = false) {
  core::json::Decoder dec([&r](char* buf, size_t size) { return r.Read(std::span<char>(buf, size)); });
  if (disallowUnknownFields) dec.DisallowUnknownFields();
  return dec.Decode(dest);
}

// --- The protective checks (security.cpp). ---

// A Host value that names this computer: localhost (any case) or a
// loopback IP (127/8, ::1, mapped 127/8), bracketed IPv6 without a port or
// host:port with a port 1-65535. Names are never resolved.
bool isLoopbackAuthority(std::string_view authority);
// No Origin, or exactly one that is "http://" + the request's Host (any
// case), with no path, query, fragment or user information.
bool requestOriginMatches(const httpserver::Request& r);
// No Sec-Fetch-Site, or exactly one reading same-origin or none.
bool requestFetchSiteSafe(const httpserver::Request& r);
// Exactly one Content-Type: application/json, or for /api/upload
// multipart/form-data with a boundary.
bool validMutationMediaType(const httpserver::Request& r);
// PUT, POST, PATCH or DELETE of /api or a path below it.
bool isAPIMutation(const httpserver::Request& r);

// What Server::httpOptions learns once per connection and attaches to each
// of its requests (Request::ConnValue): whether the peer socket belongs to
// the user this server runs as. A request without it counts as foreign.
struct PeerOwner {
  bool sameUser = false;
};
bool peerIsSameUser(const httpserver::Request& r);
// True when the request's remote address is a loopback address and its
// connection's peer socket belongs to this server's user.
bool isLoopbackRequest(const httpserver::Request& r);
// isLoopbackRequest, or answers 403 "Connected AI is available only from
// this computer's local VE MO session. Keep the API key private." and gives
// false.
bool requireLoopback(httpserver::ResponseWriter& w, const httpserver::Request& r);
// X-Frame-Options DENY, Referrer-Policy no-referrer and the page's
// Content-Security-Policy (pageContentSecurityPolicy of indexPage()):
// carried by every response of the server.
net::Header securityHeaders();
void setSecurityHeaders(httpserver::ResponseWriter& w);

// --- Library summaries (status.cpp). ---

struct LibraryActivity {
  int64_t Sources = 0;
  int64_t Passages = 0;  // chunk counts above zero
  core::Time First;      // earliest non-zero indexing time; zero when none
  core::Time Last;       // latest
};
LibraryActivity libraryActivity(const std::vector<indexer::DocRecord>& records);
// "" for the zero time; else UTC RFC 3339 with whole seconds and "Z".
std::string indexedAtText(const core::Time& t);

// The built-in page served at GET /: one HTML document with its style and
// scripts inline, generated into the program from ui/index.html.
std::string_view indexPage();
// The text of every element <tag>…</tag> of page (the tag written exactly
// so, without attributes), in page order.
std::vector<std::string_view> inlineBlocks(std::string_view page, std::string_view tag);
// The Content-Security-Policy for page: its own origin only, no framing, data
// images and fonts, and inline style and script elements only by the SHA-256
// hashes of the ones page holds; no 'unsafe-inline'.
std::string pageContentSecurityPolicy(std::string_view page);

}  // namespace vemo::server
